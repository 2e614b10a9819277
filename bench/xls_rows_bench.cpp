// Row copying in the spreadsheet reports' pattern, against writing the same
// cells directly, in one run:
//   growth: 20,000 calls, each copying the template row below the last filled
//           row and writing 4 values into it (the cost of a call must not grow
//           with the sheet: the last 1,000 calls against the first 1,000);
//   band:   one call copying a one-row band 64,999 times, then the values.
// The anchor writes the same cells without copying rows.
//
//   xls_rows_bench TEMPLATE
#include <chrono>
#include <cstdio>
#include <string>

#include "drawing_layer.h"
#include "row_operations.h"
#include "storage/compound_file.h"
#include "workbook/workbook.h"

using namespace gridcore;

namespace {

constexpr int kCalls = 20000, kBand = 64999, kTemplateRow = 1;

double Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void WriteRow(TWorkSheet& s, int row, int i) {
  s.SetCellValue(row, 0, Variant::Int(i));
  s.SetCellValue(row, 1, Variant::String("Ext " + std::to_string(200 + i % 20)));
  s.SetCellValue(row, 2, Variant::Double(i * 0.37));
  s.SetCellValue(row, 3, Variant::String("+4930" + std::to_string(1000000 + i * 37)));
}

std::unique_ptr<TWorkbook> Load(const TXlsStorageList& tmpl) {
  auto book = std::make_unique<TWorkbook>(&drawing::DrawingLayer());
  book->LoadFromBytes(FindStream(tmpl, U16("Workbook")).stream);
  TWorkSheet& s = book->WorkSheet(0);
  for (int c = 0; c < 4; ++c) s.SetCellValue(kTemplateRow, c, Variant::String("template"));
  return book;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: xls_rows_bench TEMPLATE\n");
    return 2;
  }
  try {
    TXlsStorageList tmpl = LoadTemplate(argv[1]);
    double first1000 = 0, last1000 = 0;
    auto t0 = std::chrono::steady_clock::now();
    {
      auto book = Load(tmpl);
      TWorkSheet& s = book->WorkSheet(0);
      for (int i = 0; i < kCalls; ++i) {
        auto t = std::chrono::steady_clock::now();
        int row = kTemplateRow + 1 + i;
        book->InsertAndCopyRows(0, kTemplateRow, kTemplateRow, row, 1, false);
        WriteRow(s, row, i);
        double d = Since(t);
        if (i < 1000) first1000 += d;
        if (i >= kCalls - 1000) last1000 += d;
      }
    }
    double growth = Since(t0);

    auto t1 = std::chrono::steady_clock::now();
    {
      auto book = Load(tmpl);
      TWorkSheet& s = book->WorkSheet(0);
      for (int i = 0; i < kCalls; ++i) WriteRow(s, kTemplateRow + 1 + i, i);
    }
    double growthAnchor = Since(t1);

    auto t2 = std::chrono::steady_clock::now();
    {
      auto book = Load(tmpl);
      TWorkSheet& s = book->WorkSheet(0);
      book->InsertAndCopyRows(0, kTemplateRow, kTemplateRow, kTemplateRow + 1, kBand, false);
      for (int i = 0; i < kBand; ++i) WriteRow(s, kTemplateRow + 1 + i, i);
    }
    double band = Since(t2);

    auto t3 = std::chrono::steady_clock::now();
    {
      auto book = Load(tmpl);
      TWorkSheet& s = book->WorkSheet(0);
      for (int i = 0; i < kBand; ++i) {
        for (int c = 0; c < 4; ++c) s.SetCellValue(kTemplateRow + 1 + i, c, Variant::String("template"));
        WriteRow(s, kTemplateRow + 1 + i, i);
      }
    }
    double bandAnchor = Since(t3);

    std::printf("                                          copying rows   direct write   ratio\n");
    std::printf("growth: 20,000 calls, total (s)           %12.3f   %12.3f   %6.2fx\n", growth, growthAnchor,
                growth / growthAnchor);
    std::printf("growth: last 1,000 calls / first 1,000    %12.3f s / %.3f s = %.2fx\n", last1000, first1000,
                last1000 / first1000);
    std::printf("band: one call x 64,999 + values (s)      %12.3f   %12.3f   %6.2fx\n", band, bandAnchor,
                band / bandAnchor);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "xls_rows_bench: %s\n", e.what());
    return 1;
  }
}
