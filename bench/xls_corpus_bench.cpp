// The round trip of a corpus of real workbooks through the handle functions:
// each file opened and saved again, the whole corpus a few times over. Run by
// bench/xls_corpus_bench.sh beside xlrd reading the same files.
//
//   xls_corpus_bench DIR OUTDIR [ROUNDS]
//
// Prints: files (per round), refused, bytes (per round), seconds, files_per_s, mb_per_s.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "gridcore/gridcore.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: xls_corpus_bench DIR OUTDIR [ROUNDS]\n");
    return 2;
  }
  int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  std::vector<fs::path> files;
  uintmax_t bytes = 0;
  for (const auto& e : fs::directory_iterator(argv[1]))
    if (e.path().extension() == ".xls") {
      files.push_back(e.path());
      bytes += e.file_size();
    }
  std::sort(files.begin(), files.end());
  fs::path out = argv[2];
  int refused = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (const auto& f : files) {
      fs::path saved = out / f.filename();
      fs::remove(saved);
      gridcore_handle h = gridcore_create();
      if (!gridcore_openfile(h, f.c_str()) || !gridcore_save(h, saved.c_str())) refused += r == 0;
      gridcore_destroy(h);
    }
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double n = static_cast<double>(files.size()) * rounds;
  std::printf("files %zu\nrefused %d\nbytes %ju\nseconds %.3f\nfiles_per_s %.1f\nmb_per_s %.1f\n", files.size(),
              refused, bytes, s, n / s, static_cast<double>(bytes) * rounds / s / 1e6);
  return 0;
}
