// gridcore's side of the XLS benchmark: 65,000 rows x 10 columns written into
// the blank fixture through TWorkbook/TWorkSheet and saved, then the saved file
// loaded and every cell read back. Run by bench/xls_bench.sh beside the
// python3-xlwt/xlrd anchor (bench/xls_bench.py), which uses the same data.
//
//   xls_bench TEMPLATE OUT.xls
//   xls_bench --handle TEMPLATE OUT.xls     the same cells through the handle functions
//   xls_bench --generate TEMPLATE OUT.xls   the same rows from a typed provider through gridcoreGenerate
//
// Prints one line per figure: write_s, read_s, size, peak_kb, checksum, expected
// (the two roads print write_s and peak_kb).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "gridcore/dataprov.h"
#include "gridcore/gridcore.h"
#include "storage/compound_file.h"
#include "workbook/workbook.h"

using namespace gridcore;

namespace {

// Measures three ways of filling one sheet from the same computed grid, with Value(r, c) as the
// shared source of data. main picks the road from its arguments: HandleRoad pushes cells through
// the exported functions, GenerateRoad lets the library pull rows from BenchProvider, and the
// plain run writes through TWorkbook and reads the saved file back. The plain run checks itself by
// comparing Add's total over the generated values with its total over the cells read. The other
// two roads report the library's own success or failure. kRows stays under the 65,536 rows an XLS
// sheet can hold.
constexpr int kRows = 65000, kCols = 10;

// The same values as xls_bench.py's value().
Variant Value(int r, int c) {
  char buf[64];
  switch (c) {
    case 0: return Variant::Int(r * 7);
    // The remainder keeps the amount between 0 and 9999.99: row 1000 gives 1301000, then 301000,
    // then 3010.00.
    case 1: return Variant::Double(static_cast<double>((static_cast<long long>(r) * 1301) % 1000000) / 100.0);
    case 2: return Variant::String("Region " + std::to_string(r % 200));
    case 3: return Variant::String("+4930" + std::to_string(1000000 + r * 37));
    case 4:
      // Row 61 gives 61 % 5 = 1, 61 % 60 = 1 and 427 % 60 = 7, so the text is 1:01:07.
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
  // VmHWM is the process's peak resident memory. substr(6) drops the tag, and stol skips the
  // blanks and stops at the unit, so "VmHWM:   5120 kB" gives 5120. Without such a line the result
  // is 0.
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

double Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The spreadsheet reports' road: every cell through the exported handle functions.
int HandleRoad(const char* tmpl, const char* out) {
  auto t0 = std::chrono::steady_clock::now();
  gridcore_handle h = gridcore_create();
  int ok = gridcore_openfile(h, tmpl);
  // Both loops test ok, so the first failed call ends them, the save is skipped, and no later call
  // can replace the error message.
  for (int r = 0; r < kRows && ok; ++r)
    for (int c = 0; c < kCols && ok; ++c) {
      // The handle functions count rows and columns from 1, while Value and the TWorkSheet calls
      // in main count from 0.
      Variant v = Value(r, c);
      if (v.type() == Variant::kString)
        ok = gridcore_set_cellvalue(h, r + 1, c + 1, v.Str().c_str());
      else if (v.type() == Variant::kI4)
        ok = gridcore_set_cellvalueint(h, r + 1, c + 1, static_cast<int32_t>(v.AsDouble()));
      else
        ok = gridcore_set_cellvaluefloat(h, r + 1, c + 1, v.AsDouble());
    }
  ok = ok && gridcore_save(h, out);
  if (!ok) std::fprintf(stderr, "xls_bench: %s\n", gridcore_getlasterror(h));
  // The handle goes only after its last error has been printed; the time below includes this
  // teardown.
  gridcore_destroy(h);
  std::printf("write_s %.3f\npeak_kb %ld\n", Since(t0), PeakKb());
  return ok ? 0 : 1;
}

// The template reports' road: a typed-mode provider serving the rows as text.
class BenchProvider : public IDataProv {
 public:
  BenchProvider(std::string tmpl, std::string out) : tmpl_(std::move(tmpl)), out_(std::move(out)) {}
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    *out = iid == IID_IDataProv || iid == IID_IUnknown ? this : nullptr;
    if (!*out) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return ++refs_; }
  // Release just counts down and deletes nothing, because GenerateRoad keeps the provider on its
  // stack.
  uint32_t Release() override { return --refs_; }
  HRESULT FieldCount(int32_t* n) override {
    *n = kCols;
    return S_OK;
  }
  HRESULT ColumnWidth(int32_t, int32_t* w) override {
    *w = 10;
    return S_OK;
  }
  HRESULT Reserved() override { return E_NOTIMPL; }
  HRESULT RecordCount(int32_t* n) override {
    *n = kRows;
    return S_OK;
  }
  HRESULT FieldName(int32_t i, std::string* s) override {
    if (i < 0 || i >= kCols) return E_INVALIDARG;
    *s = kNames[i];
    return S_OK;
  }
  HRESULT BodyName(std::string* s) override {
    *s = "ReportBodyEx";
    return S_OK;
  }
  HRESULT TemplatePath(std::string* s) override {
    *s = tmpl_;
    return S_OK;
  }
  HRESULT OutputPath(std::string* s) override {
    *s = out_;
    return S_OK;
  }
  HRESULT ValueText(const std::string& field, std::string* v) override {
    // The field name is turned back into a column index, and the number or text comes from Value
    // for the current row. An unknown field gets an error and leaves the output untouched.
    for (int c = 0; c < kCols; ++c)
      if (field == kNames[c]) {
        Variant x = Value(row_, c);
        *v = x.type() == Variant::kString ? x.Str() : FormatDouble(x.AsDouble());
        return S_OK;
      }
    return E_NOINTERFACE;
  }
  // Steps first and tests afterwards: from row 64999 the index becomes 65000 and the answer is
  // E_ABORT, which ends the rows.
  HRESULT NextRow() override { return ++row_ < kRows ? S_OK : E_ABORT; }
  HRESULT Parameter(const std::string&, std::string*) override { return E_INVALIDARG; }
  HRESULT FirstRow() override {
    row_ = 0;
    return S_OK;
  }
  HRESULT LastRow() override { return E_NOTIMPL; }
  HRESULT TypedValue(const std::string&, Variant*) override { return E_NOTIMPL; }

 private:
  // The position in this list is the column number passed to Value, so the order must follow its
  // cases. The letter goes with the type there: n for Int, m for Double, t for String.
  static constexpr const char* kNames[kCols] = {"n0", "m1", "t2", "t3", "t4", "m5", "n6", "t7", "m8", "m9"};
  std::string tmpl_, out_;
  int row_ = 0;
  uint32_t refs_ = 1;
};

int GenerateRoad(const char* tmpl, const char* out) {
  auto t0 = std::chrono::steady_clock::now();
  BenchProvider p(tmpl, out);
  int32_t hr = gridcoreGenerate(&p);
  std::printf("write_s %.3f\npeak_kb %ld\n", Since(t0), PeakKb());
  return hr == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--handle") return HandleRoad(argv[2], argv[3]);
  if (argc == 4 && std::string(argv[1]) == "--generate") return GenerateRoad(argv[2], argv[3]);
  if (argc != 3) {
    std::fprintf(stderr, "usage: xls_bench [--handle|--generate] TEMPLATE OUT.xls\n");
    return 2;
  }
  try {
    // The expected total is built before the clock starts, so generating the values for it does
    // not count as write time.
    double expected = 0;
    for (int r = 0; r < kRows; ++r)
      for (int c = 0; c < kCols; ++c) Add(expected, Value(r, c));

    // The block ends before the time is taken, so write_s includes freeing the workbook, and its
    // memory is released before the read starts.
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
      // Same row and column order as for expected: floating-point sums depend on the order, and
      // the totals are compared for exact equality.
      for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kCols; ++c) Add(sum, s.GetCellValue(r, c).value);
    }
    double read_s = Since(t1);

    // Opened at the end, so tellg gives the file size.
    std::ifstream f(argv[2], std::ios::binary | std::ios::ate);
    std::printf("write_s %.3f\nread_s %.3f\nsize %lld\npeak_kb %ld\nchecksum %.6f\nexpected %.6f\n", write_s, read_s,
                static_cast<long long>(f.tellg()), PeakKb(), sum, expected);
    return sum == expected ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "xls_bench: %s\n", e.what());
    return 1;
  }
}
