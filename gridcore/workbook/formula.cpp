/*
 * Rewrites the tokens of one formula in place, so the buffer never changes length. WalkTokens
 * steps from token to token by size and sends each row and column pair of a reference through
 * MoveOne, which applies up to three changes in a fixed order: the insert or delete shift, the
 * copy distance, then the shared-formula base. A reference that no longer exists gets its error id
 * from ErrorForm. TWalk holds the distances, while TRowMove tells which sheet changes and maps
 * sheet indexes.
 */
#include "workbook/formula.h"

#include "storage/bytes.h"
#include "storage/errors.h"

namespace gridcore {
namespace {

constexpr int kMaxRow = 65535;

// Tests for a row inside the deleted block. With first_row 10 and offset -3 the block is rows 10
// to 12. An insertion has a positive offset and so has no block.
bool InBlock(int v, const TWalk& w) { return w.offset < 0 && w.first_row >= 0 && v >= w.first_row && v < w.first_row - w.offset; }

// Moves v by d; false when the reference falls into a deleted block or below row 0.
bool MoveRow(int& v, int d, int f) {
  // Passing f as -1 turns the block test off, as the copy step does, since a copy deletes nothing.
  if (d < 0 && f >= 0 && v >= f && v < f - d) return false;
  long r = static_cast<long>(v) + d;
  // Rows pushed past the end stick to the last row, while a row below 0 makes the reference
  // invalid. On failure v keeps its old value.
  if (r > kMaxRow) r = kMaxRow;
  if (r < 0) return false;
  v = static_cast<int>(r);
  return true;
}

// The error form of a reference token, or throws for a token that has none.
uint8_t ErrorForm(uint8_t id) {
  // Folds the class bits away for the lookup, but the result is built from id, so the class
  // survives: 0x44 becomes 0x4A just as 0x24 becomes 0x2A.
  uint8_t base = (id & 0x1F) | 0x20;
  switch (base) {
    case 0x24: case 0x25: return static_cast<uint8_t>(id + 6);
    case 0x3A: case 0x3B: return static_cast<uint8_t>(id + 2);
    case 0x2A: case 0x2B: case 0x3C: case 0x3D: return id;
    default: throw ETokenException(id);
  }
}

struct Ctx {
  const TWalk& w;
  const TRowMove* move;
  int ref_sheet;  // the sheet the token refers to (-1 unknown)
  // The shift applies only to references to the sheet whose rows change. An unknown sheet (-1)
  // never matches, because changed_sheet must be 0 or more.
  bool MovesHere() const { return move && move->changed_sheet >= 0 && ref_sheet == move->changed_sheet; }
};

// Rows and the relative switch for one row of a reference: returns false for
// the error form.
bool MoveOne(int& row, uint16_t& colw, const Ctx& c) {
  // The top two bits of colw are the relative flags for row (0x8000) and column (0x4000), and the
  // low byte is the column.
  const TWalk& w = c.w;
  bool row_rel = colw & 0x8000, col_rel = colw & 0x4000;
  bool ok = true;
  if (c.MovesHere() && w.first_row >= 0 && row >= w.first_row) ok = MoveRow(row, w.offset, w.first_row) && ok;
  if (w.copy && (!w.relative_only || row_rel)) ok = MoveRow(row, w.copy, -1) && ok;
  if (w.shr_row >= 0) {
    // Shared formulas hold signed offsets: add modulo the row and column space.
    if (!w.relative_only || row_rel) row = (row + w.shr_row) & 0xFFFF;
    if (!w.relative_only || col_rel)
      colw = static_cast<uint16_t>((colw & 0xC000) | ((colw + w.shr_col) & 0xFF));
  }
  return ok;
}

}  // namespace

// Since the edit is in place, a throw leaves the tokens before the failing one already rewritten.
void WalkTokens(uint8_t* t, size_t len, const TWalk& w, const TRowMove* move) {
  size_t p = 0;
  auto need = [&](uint8_t id, size_t n) {
    // p never exceeds len, so the subtraction cannot wrap.
    if (n > len - p) throw ETokenException(id);
  };
  while (p < len) {
    uint8_t id = t[p];
    uint8_t base = id < 0x20 ? id : static_cast<uint8_t>((id & 0x1F) | 0x20);
    bool expanding = w.shr_row >= 0;
    if (expanding && (base == 0x2C || base == 0x2D)) {
      // Shared formulas use their own relative tokens. Expansion turns them into the plain ones,
      // 0x2C into 0x24 and 0x2D into 0x25, and they then take the reference branch below.
      id = static_cast<uint8_t>(id - 8);
      t[p] = id;
      base = static_cast<uint8_t>(base - 8);
    }
    bool is3d = base >= 0x3A && base <= 0x3D;
    if (base == 0x24 || base == 0x2A || base == 0x3A || base == 0x3C || base == 0x25 || base == 0x2B ||
        base == 0x3B || base == 0x3D) {
      bool area = base == 0x25 || base == 0x2B || base == 0x3B || base == 0x3D;
      size_t head = is3d ? 3 : 1;
      size_t size = head + (area ? 8 : 4);
      need(id, size);
      // A token without a sheet index refers to the sheet that holds the formula.
      int ref_sheet = move ? move->formula_sheet : -1;
      if (is3d) {
        uint16_t ixti = GetU16(t + p + 1);
        ref_sheet = -1;
        if (move && move->map_extern && move->extern_to_sheet) ref_sheet = move->extern_to_sheet(ixti);
        // In a sheet copy, a reference that names its own sheet is pointed at the new sheet. This
        // needs map_extern as well, or ref_sheet stays -1.
        if (w.sheet_copy && move && move->map_sheet && move->sheet_to_extern && ref_sheet >= 0 &&
            ref_sheet == move->formula_sheet) {
          PutU16(t + p + 1, static_cast<uint16_t>(move->sheet_to_extern(move->dest_sheet)));
        }
      }
      Ctx c{w, move, ref_sheet};
      uint8_t* f = t + p + head;
      bool ok = true;
      if (!area) {
        int row = GetU16(f);
        uint16_t colw = GetU16(f + 2);
        ok = MoveOne(row, colw, c);
        PutU16(f, static_cast<uint16_t>(row));
        PutU16(f + 2, colw);
      } else {
        int r1 = GetU16(f), r2 = GetU16(f + 2);
        uint16_t c1 = GetU16(f + 4), c2 = GetU16(f + 6);
        if (c.MovesHere() && w.offset < 0 && (InBlock(r1, w) || InBlock(r2, w))) {
          // Deletion: an area keeps the rows that survive; only a wholly deleted
          // area becomes an error form.
          if (InBlock(r1, w) && InBlock(r2, w)) {
            ok = false;
          } else if (InBlock(r1, w)) {
            // With rows 10 to 12 deleted, area 11 to 20 becomes 10 to 17, and area 8 to 11 becomes
            // 8 to 9.
            r1 = w.first_row;
            r2 = r2 + w.offset;
          } else {
            r2 = w.first_row - 1;
          }
          // The deletion is already applied to both ends, so it is switched off here. The copy and
          // shared-formula steps must still run.
          TWalk rest = w;
          rest.first_row = -1;
          rest.offset = 0;
          Ctx c2x{rest, move, ref_sheet};
          ok = MoveOne(r1, c1, c2x) && ok;
          ok = MoveOne(r2, c2, c2x) && ok;
        } else {
          // MoveOne stands before "&& ok" so that the second end is moved even when the first one
          // failed.
          ok = MoveOne(r1, c1, c) && ok;
          ok = MoveOne(r2, c2, c) && ok;
        }
        PutU16(f, static_cast<uint16_t>(r1));
        PutU16(f + 2, static_cast<uint16_t>(r2));
        PutU16(f + 4, c1);
        PutU16(f + 6, c2);
      }
      // Only the id changes: the error form is as long as the token it replaces, so the step by
      // size stays right.
      if (!ok) t[p] = ErrorForm(id);
      p += size;
      continue;
    }
    size_t size = 0;
    if (id == 0x02) {
      need(id, 5);
      bool plain = w.copy == 0 && w.shr_row < 0 && !w.sheet_copy;
      if (plain && move && move->changed_sheet >= 0 && move->formula_sheet == move->changed_sheet) {
        int row = GetU16(t + p + 1);
        if (row >= w.first_row && w.first_row >= 0) {
          long r = static_cast<long>(row) + w.offset;
          if (r < 0) r = 0;
          if (r > kMaxRow) r = kMaxRow;
          PutU16(t + p + 1, static_cast<uint16_t>(r));
        }
      }
      size = 5;
    } else if (id >= 0x03 && id <= 0x16) {
      size = 1;
    } else if (id == 0x17) {
      need(id, 3);
      size_t n = t[p + 1];
      size = 3 + n * ((t[p + 2] & 1) ? 2 : 1);
    } else if (id == 0x19) {
      need(id, 4);
      size = 4;
      // The optional jump table holds one more entry than its count says: a count of 2 adds 6
      // bytes, for a size of 10.
      if (t[p + 1] & 0x04) size += 2 * (static_cast<size_t>(GetU16(t + p + 2)) + 1);
    } else if (id == 0x1C || id == 0x1D) {
      size = 2;
    } else if (id == 0x1E) {
      size = 3;
    } else if (id == 0x1F) {
      size = 9;
    } else if (base == 0x21) {
      size = 3;
    } else if (base == 0x22) {
      size = 4;
    } else if (base == 0x20) {
      size = 8;
    } else if (base == 0x23) {
      size = 5;
    } else if (base == 0x39) {
      size = 7;
    } else if (base == 0x2C) {
      size = 5;
    } else if (base == 0x2D) {
      size = 9;
    } else {
      throw ETokenException(id);
    }
    need(id, size);
    p += size;
  }
}

}  // namespace gridcore
