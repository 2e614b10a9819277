// gridcore's side of the XLS benchmark: 65,000 rows x 10 columns written into
// the blank fixture through TWorkbook/TWorkSheet and saved, then the saved file
// loaded and every cell read back. Run by bench/xls_bench.sh beside the
// python3-xlwt/xlrd anchor (bench/xls_bench.py), which uses the same data.
//
//   xls_bench TEMPLATE OUT.xls
//
// Prints one line per figure: write_s, read_s, size, peak_kb, checksum, expected.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "storage/compound_file.h"
#include "workbook/workbook.h"

using namespace gridcore;

namespace {

constexpr int kRows = 65000, kCols = 10;

// The same values as xls_bench.py's value().
Variant Value(int r, int c) {
  char buf[64];
  switch (c) {
    case 0: return Variant::Int(r * 7);
    case 1: return Variant::Double(static_cast<double>((static_cast<long long>(r) * 1301) % 1000000) / 100.0);
    case 2: return Variant::String("Region " + std::to_string(r % 200));
    case 3: return Variant::String("+4930" + std::to_string(1000000 + r * 37));
    case 4:
      std::snprintf(buf, sizeof buf, "%d:%02d:%02d", r % 5, r % 60, (r * 7) % 60);
      return Variant::String(buf);
    case 5: return Variant::Double(r * 0.37 + 0.001);
    case 6: return Variant::Int(-r);
    case 7: return Variant::String("Ext " + std::to_string(200 + r % 20));
    case 8: return Variant::Double((r % 1000) + 0.99);
    default: return Variant::Double(r * 1234.5678);
  }
}

// Numbers summed in row order, plus the length of every text.
void Add(double& sum, const Variant& v) {
  if (v.type() == Variant::kString)
    sum += static_cast<double>(v.Str().size());
  else
    sum += v.AsDouble();
}

long PeakKb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

double Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: xls_bench TEMPLATE OUT.xls\n");
    return 2;
  }
  try {
    double expected = 0;
    for (int r = 0; r < kRows; ++r)
      for (int c = 0; c < kCols; ++c) Add(expected, Value(r, c));

    auto t0 = std::chrono::steady_clock::now();
    {
      TXlsStorageList tmpl = LoadTemplate(argv[1]);
      TWorkbook book;
      book.LoadFromBytes(FindStream(tmpl, U16("Workbook")).stream);
      TWorkSheet& s = book.WorkSheet(0);
      for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kCols; ++c) s.SetCellValue(r, c, Value(r, c));
      WriteFileExclusive(argv[2], ComposeXls(tmpl, book.SaveToBytes()));
    }
    double write_s = Since(t0);

    auto t1 = std::chrono::steady_clock::now();
    double sum = 0;
    {
      TXlsStorageList file = LoadTemplate(argv[2]);
      TWorkbook book;
      book.LoadFromBytes(FindStream(file, U16("Workbook")).stream);
      TWorkSheet& s = book.WorkSheet(0);
      for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kCols; ++c) Add(sum, s.GetCellValue(r, c).value);
    }
    double read_s = Since(t1);

    std::ifstream f(argv[2], std::ios::binary | std::ios::ate);
    std::printf("write_s %.3f\nread_s %.3f\nsize %lld\npeak_kb %ld\nchecksum %.6f\nexpected %.6f\n", write_s, read_s,
                static_cast<long long>(f.tellg()), PeakKb(), sum, expected);
    return sum == expected ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "xls_bench: %s\n", e.what());
    return 1;
  }
}
