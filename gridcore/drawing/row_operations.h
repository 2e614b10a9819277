// Row insertion, copying and deletion across the workbook: rows and cells,
// formulas on every sheet and in names, merged cells, conditional formats,
// drawings with their notes and pictures, and page breaks.
//
// Every check that can fail runs before the first change, so a refused call
// leaves the workbook as it was.
#pragma once

namespace gridcore {

class TWorkbook;

// Inserts count copies of rows first..last of a worksheet at destination
// (all 0-based). With formulasOnly the copies hold only FORMULA cells.
// Bad arguments: "Ivalid arguments to call InsertAndCopyRows".
void InsertAndCopyRows(TWorkbook& book, int sheet, int first, int last, int destination, int count,
                       bool formulasOnly);

// Deletes count rows of a worksheet from first on. A first row outside the
// sheet, or a negative count: "Invalid Row (%d)". A block past row 65535 is cut there.
void DeleteRows(TWorkbook& book, int sheet, int first, int count);

}  // namespace gridcore
