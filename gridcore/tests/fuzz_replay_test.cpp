// Replays the fuzzer's findings (gridcore/tests/data/fuzz/) and the fixtures,
// in both input modes, through the fuzzer's own entry function.
#include <gtest/gtest.h>

#include <filesystem>

#include "gc_util.h"
#include "xls_fuzz_entry.h"

using namespace gctest;

// A finding is handed over byte for byte, its own first byte included. A fixture is run twice with
// a byte put in front: 0 before the whole compound file, 1 before its bare "Workbook" stream.
TEST(FuzzReplay, FindingsAndFixturesRunClean) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(DataDir() + "/fuzz")) {
    if (!e.is_regular_file() || e.path().filename().string()[0] == '.') continue;
    auto b = Slurp(e.path());
    SCOPED_TRACE(e.path().string());
    XlsFuzzOne(b.data(), b.size());
    ++n;
  }
  for (const auto& e : std::filesystem::directory_iterator(DataDir())) {
    if (e.path().extension() != ".xls") continue;
    auto file = Slurp(e.path());
    std::vector<uint8_t> in = {0};
    in.insert(in.end(), file.begin(), file.end());
    XlsFuzzOne(in.data(), in.size());
    auto elements = gridcore::ReadCompoundFile(file, e.path());
    const auto& wb = gridcore::FindStream(elements, gridcore::U16("Workbook")).stream;
    in = {1};
    in.insert(in.end(), wb.begin(), wb.end());
    XlsFuzzOne(in.data(), in.size());
    ++n;
  }
  // Without this floor an empty data folder would pass with nothing replayed. A fixture counts
  // once, although it is run in both modes.
  EXPECT_GE(n, 4);
}
