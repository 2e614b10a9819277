// smdr/row.h: the call row, the record one call travels in from the parsed SMDR line
// to the call tables.
//
// A row holds 76 text fields (numbers in smdr/fields.h) and one object slot that the
// library never reads. "null" in a field means "no value". A new or cleared row holds
// "null" everywhere but field 32, its creation time in decimal seconds since 1970.
// A row belongs to one thread at a time; nothing here locks.
#pragma once

#include <smdr/export.h>

#include <stdint.h>

/// Opaque to callers.
struct CallRow;

extern "C" {

/// A new cleared row that the caller owns, or null when memory runs out.
SMDR_API CallRow* CreateRow(void);
/// Frees a row and its texts; a null row is accepted and does nothing.
SMDR_API void DeleteRow(CallRow* row);
/// Back to the cleared state: every field "null", no object, field 32 the current time.
SMDR_API void ClearRow(CallRow* row);
/// Copies text (null counts as empty) into the field; an index outside 0..75 is ignored.
SMDR_API void SetField(CallRow* row, int32_t index, const char* text);
/// The field's text, valid until the field is set again or the row is cleared or
/// freed. An index outside 0..75 (or a null row) yields an empty text.
SMDR_API const char* GetField(CallRow* row, int32_t index);
/// The row's one object slot, addressed by index 0; other indexes are ignored by
/// SetObject and yield null from GetObject.
SMDR_API void SetObject(CallRow* row, int32_t index, void* object);
SMDR_API void* GetObject(CallRow* row, int32_t index);
/// Makes field 44 (a whole number; other text counts as 0) the duration correction
/// that pricing subtracts. PostRow calls it for every row.
SMDR_API void InitParameters(CallRow* row);

}  // extern "C"
