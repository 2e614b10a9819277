/*
 * Turns one input into a workbook and drives it through loading, a row copy, a row deletion,
 * picture replacement and saving. DrawingFuzzOne chooses the stream's source by the first byte and
 * hands the last six bytes to Exercise as operands. An engine exception is an accepted outcome:
 * one from a row operation or picture step doesn't stop the steps after it, one from loading or
 * saving ends the run.
 */
#include "drawing_fuzz_entry.h"

#include <vector>

#include "drawing_layer.h"
#include "row_operations.h"
#include "storage/compound_file.h"
#include "workbook/workbook.h"

using namespace gridcore;

namespace {

void Exercise(const std::vector<uint8_t>& stream, const uint8_t* tail) {
  std::vector<uint8_t> saved;
  {
    TWorkbook book(&drawing::DrawingLayer());
    book.LoadFromBytes(stream);
    if (book.SheetCount() > 0 && book.IsWorkSheet(0)) {
      // Rows take 10 bits, 0 to 1023, and the block spans one to four rows: bytes 0x05, 0x41 give
      // first 261, last 262.
      int first = tail[0] | ((tail[1] & 0x03) << 8);
      int last = first + (tail[1] >> 6);
      int dest = tail[2] | ((tail[3] & 0x03) << 8);
      int count = tail[3] >> 4;
      try {
        book.InsertAndCopyRows(0, first, last, dest, count, tail[1] & 0x20);
      } catch (const EEngineException&) {
      }
      try {
        book.DeleteRows(0, tail[4] | ((tail[5] & 0x03) << 8), tail[5] >> 2);
      } catch (const EEngineException&) {
      }
      if (auto* d = drawing::SheetDrawingOf(book.WorkSheet(0))) {
        std::vector<uint8_t> pic;
        for (size_t i = 0; i < d->Drawing().PictureCount(); ++i) {
          try {
            d->Drawing().ReadPicture(i, pic);
            d->Drawing().ReplacePicture(i, pic, drawing::TPictureKind::Png);
          } catch (const EEngineException&) {
          }
        }
      }
    }
    saved = book.SaveToBytes();
  }
  TWorkbook again(&drawing::DrawingLayer());
  again.LoadFromBytes(saved);
  again.SaveToBytes();
}

}  // namespace

int DrawingFuzzOne(const uint8_t* data, size_t size) {
  // One selector byte, six operand bytes and at least one byte of content.
  if (size < 8) return 0;
  const uint8_t* tail = data + size - 6;
  std::vector<uint8_t> rest(data + 1, data + size - 6);
  try {
    if ((data[0] & 1) == 0) {
      TXlsStorageList elements = ReadCompoundFile(rest, "fuzz.xls");
      Exercise(FindStream(elements, U16("Workbook")).stream, tail);
    } else {
      Exercise(rest, tail);
    }
  } catch (const EEngineException&) {
  }
  return 0;
}
