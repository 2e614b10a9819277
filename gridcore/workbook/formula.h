// The formula token walk: moves row references when rows are inserted, copied
// or deleted, expands shared formulas and redirects sheet references of a copied
// sheet. One function serves FORMULA cells, NAME, CF and chart source formulas.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace gridcore {

// What changes, handed down by the workbook.
struct TRowMove {
  int changed_sheet = -1;  // the sheet whose rows change
  int formula_sheet = -1;  // the sheet that holds the formula being walked
  int dest_sheet = -1;     // sheet copy: the new sheet
  std::function<int(int)> extern_to_sheet;  // EXTERNSHEET index -> sheet, -1 for others
  std::function<int(int)> sheet_to_extern;  // sheet -> EXTERNSHEET index
  bool map_extern = false;
  bool map_sheet = false;
};

struct TWalk {
  int first_row = -1;   // F: rows at or after it move by offset
  int offset = 0;       // D
  int copy = 0;         // R: distance of a copied formula from its source
  bool relative_only = false;
  int shr_row = -1;     // expanding a shared formula: the cell's row and column
  int shr_col = -1;
  bool sheet_copy = false;
};

// Walks tokens[0..len). A token the walk does not know, or whose size runs past
// len, raises ETokenException with its id.
void WalkTokens(uint8_t* tokens, size_t len, const TWalk& walk, const TRowMove* move);

}  // namespace gridcore
