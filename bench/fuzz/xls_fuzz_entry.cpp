#include "xls_fuzz_entry.h"

#include <cstdlib>
#include <vector>

#include "storage/compound_file.h"
#include "workbook/workbook.h"

using namespace gridcore;

namespace {

void ReadEveryCell(TWorkbook& book) {
  for (int i = 0; i < book.SheetCount(); ++i) {
    if (!book.IsWorkSheet(i)) continue;
    TWorkSheet& s = book.WorkSheet(i);
    for (size_t r = 0; r < s.Cells().CellRowSlots(); ++r) {
      TCellRecordList* l = s.Cells().CellsOf(static_cast<int>(r));
      for (size_t k = 0; l && k < l->items.size(); ++k) s.GetCellValue(static_cast<int>(r), l->items[k]->Col());
    }
  }
}

// Load, save, load the saved bytes: the second save must give the same bytes.
void RoundTrip(const std::vector<uint8_t>& stream) {
  std::vector<uint8_t> first;
  {
    TWorkbook book;
    book.LoadFromBytes(stream);
    ReadEveryCell(book);
    first = book.SaveToBytes();
  }
  TWorkbook again;
  again.LoadFromBytes(first);
  if (again.SaveToBytes() != first) std::abort();
}

}  // namespace

int XlsFuzzOne(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<uint8_t> rest(data + 1, data + size);
  try {
    if ((data[0] & 1) == 0) {
      TXlsStorageList elements = ReadCompoundFile(rest, "fuzz.xls");
      const TXlsStorage& wb = FindStream(elements, U16("Workbook"));
      TWorkbook book;
      book.LoadFromBytes(wb.stream);
      std::vector<uint8_t> file = ComposeXls(elements, book.SaveToBytes());
      TXlsStorageList back = ReadCompoundFile(file, "saved.xls");
      RoundTrip(FindStream(back, U16("Workbook")).stream);
    } else {
      RoundTrip(rest);
    }
  } catch (const EEngineException&) {
  }
  return 0;
}
