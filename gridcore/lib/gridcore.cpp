// libgridcore.so: the handle functions and the generator entry. Every exported
// function runs its body through Guard, so no exception leaves the library.
#include "gridcore/gridcore.h"

#include <new>
#include <string>

#include "adapter/quillon_import.h"
#include "report/rep_gen.h"
#include "storage/errors.h"
#include "workbook/workbook.h"

// All state behind one handle. import works through adapter, which gridcore_create links by
// pointer; adapter is declared first so that it is destroyed after import.
struct TGridcore {
  gridcore::TXLSAdapter adapter;
  gridcore::TQuillonImport import;
  std::string last_error;
  std::string cell_text;  // what gridcore_get_cellvalue gave last
};

namespace {

using gridcore::Msg;
using gridcore::Variant;

// Runs body; any exception becomes the handle's last error and the result 0.
template <class F>
int32_t Guard(TGridcore* h, F&& body) {
  // Without a handle there is nowhere to keep a message, so the caller sees just the 0.
  if (!h) return 0;
  try {
    body(*h);
    return 1;
  } catch (const std::exception& e) {
    // Storing the message allocates and may throw again; the inner try keeps that inside too. A
    // later success does not clear last_error, so it is meaningful only after a 0.
    try {
      h->last_error = e.what();
    } catch (...) {
    }
  } catch (...) {
    try {
      h->last_error = gridcore::MessageText(Msg::LogicalError);
    } catch (...) {
    }
  }
  return 0;
}

void CheckCell(int32_t row, int32_t col) {
  // Arguments are 1-based, but the message gets the 0-based number: row 65537 is refused and
  // reported as 65536.
  if (row < 1 || row > 65536) gridcore::Raise(Msg::InvalidRow, {static_cast<long long>(row) - 1});
  if (col < 1 || col > 256) gridcore::Raise(Msg::InvalidColumn, {static_cast<long long>(col) - 1});
}

// make gives the value inside the guard: building it may throw too.
template <class MakeValue>
int32_t SetValue(TGridcore* h, int32_t row, int32_t col, MakeValue make) {
  return Guard(h, [&](TGridcore& g) {
    // File() comes before the cell check, so a failure there is reported ahead of a bad row or
    // column.
    gridcore::TExcelFile& f = g.import.File();
    CheckCell(row, col);
    f.SetCellValue(row, col, make());
  });
}

}  // namespace

extern "C" {

gridcore_handle gridcore_create(void) {
  try {
    auto* h = new TGridcore;
    h->import.Adapter = &h->adapter;
    return h;
  } catch (...) {
    return nullptr;
  }
}

int32_t gridcore_destroy(gridcore_handle h) {
  if (!h) return 1;
  // A failed close still frees the handle: 0 then means that the close failed, and its message is
  // gone with the handle.
  int32_t r = Guard(h, [](TGridcore& g) { g.import.CloseFile(); });
  delete h;
  return r;
}

// The pointer leads into the handle's own string, so a later failing call changes the text and
// gridcore_destroy ends it.
const char* gridcore_getlasterror(gridcore_handle h) { return h ? h->last_error.c_str() : ""; }

int32_t gridcore_openfile(gridcore_handle h, const char* path) {
  return Guard(h, [&](TGridcore& g) { g.import.OpenFile(path ? path : ""); });
}

int32_t gridcore_save(gridcore_handle h, const char* path) {
  return Guard(h, [&](TGridcore& g) { g.import.File().Save(path ? path : "", nullptr, {}, {}); });
}

int32_t gridcore_closefile(gridcore_handle h) {
  return Guard(h, [](TGridcore& g) { g.import.CloseFile(); });
}

const char* gridcore_get_cellvalue(gridcore_handle h, int32_t row, int32_t col) {
  if (!h) return "";
  int32_t ok = Guard(h, [&](TGridcore& g) {
    gridcore::TExcelFile& f = g.import.File();
    CheckCell(row, col);
    g.cell_text = gridcore::CellText(f.GetCellValue(row, col));
  });
  // Otherwise a failed call would return the text of the cell read before.
  if (!ok) h->cell_text.clear();
  return h->cell_text.c_str();
}

int32_t gridcore_set_cellvalue(gridcore_handle h, int32_t row, int32_t col, const char* text) {
  return SetValue(h, row, col, [&] { return Variant::String(text ? text : ""); });
}

int32_t gridcore_set_cellvalueint(gridcore_handle h, int32_t row, int32_t col, int32_t value) {
  return SetValue(h, row, col, [&] { return Variant::Int(value); });
}

int32_t gridcore_set_cellvaluefloat(gridcore_handle h, int32_t row, int32_t col, double value) {
  return SetValue(h, row, col, [&] { return Variant::Double(value); });
}

int32_t gridcore_insertandcopyrows(gridcore_handle h, int32_t first, int32_t last, int32_t dest, int32_t count) {
  return Guard(h, [&](TGridcore& g) { g.import.File().InsertAndCopyRows(first, last, dest, count, false); });
}

int32_t gridcore_deleterows(gridcore_handle h, int32_t row, int32_t count) {
  return Guard(h, [&](TGridcore& g) { g.import.File().DeleteRows(row, count); });
}

}  // extern "C"

extern "C" int32_t gridcoreGenerate(gridcore::IUnknown* provider) {
  try {
    return gridcore::Generate(provider);
  } catch (...) {
    // There is no handle here to hold a message, so an exception that gets this far leaves just
    // the code.
    return gridcore::E_FAIL;
  }
}
