// Replays every kept fuzz finding through the drawing fuzz entry.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "drawing_fuzz_entry.h"

// Nothing is asserted about the result: a finding fails the test only by crashing or throwing
// inside the entry.
TEST(DrawingFuzzReplay, KeptFindings) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(std::string(DRAWING_TEST_DATA) + "/fuzz")) {
    if (!e.is_regular_file() || e.path().filename() == "README") continue;
    std::ifstream f(e.path(), std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    DrawingFuzzOne(b.data(), b.size());
    ++n;
  }
  SUCCEED() << n << " inputs";
}
