// Row insertion, copying and deletion across the workbook (TWorkbook::
// InsertAndCopyRows and TWorkbook::DeleteRows, declared with the workbook):
// rows and cells, formulas on every sheet and in names, merged cells,
// conditional formats, drawings with their notes and pictures, and page breaks.
//
// InsertAndCopyRows(sheet, first, last, destination, count, formulas only)
// inserts count copies of rows first..last at destination (all 0-based); with
// formulas only the copies hold only FORMULA cells. Bad arguments raise
// "Ivalid arguments to call InsertAndCopyRows".
//
// DeleteRows(sheet, first, count): a first row outside the sheet, or a
// negative count, raises "Invalid Row (%d)"; a block past row 65535 is cut there.
//
// Every check that can fail runs before the first change, so a refused call
// leaves the workbook as it was.
#pragma once

#include "workbook/workbook.h"
