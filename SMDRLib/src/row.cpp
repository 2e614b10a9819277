// The call row: 76 owned texts and one object slot, exported as plain functions.
#include "row_internal.h"

#include "cache.h"
#include "textnum.h"

#include <ctime>
#include <new>

void CallRow::set(int index, const char* text) {
  beforeChange(index);
  fields[index] = text;
}

namespace {

bool inRange(int32_t index) { return index >= 0 && index < smdr::kRowFields; }

}  // namespace

extern "C" {

CallRow* CreateRow(void) {
  CallRow* row = new (std::nothrow) CallRow;
  if (!row) return nullptr;
  try {
    ClearRow(row);
  } catch (const std::bad_alloc&) {
    delete row;
    return nullptr;
  }
  return row;
}

void DeleteRow(CallRow* row) { delete row; }

void ClearRow(CallRow* row) {
  if (!row) return;
  for (auto& field : row->fields) field = "null";
  row->object = nullptr;
  row->kept = {};
  row->fields[smdr::fld::CreationTime] = smdr::formatInt(static_cast<long long>(std::time(nullptr)));
}

void SetField(CallRow* row, int32_t index, const char* text) {
  if (!row || !inRange(index)) return;
  try {
    row->beforeChange(index);
    row->fields[index] = text ? text : "";
  } catch (const std::bad_alloc&) {
    // The field keeps its old text; nothing may escape through the C border.
  }
}

const char* GetField(CallRow* row, int32_t index) {
  if (!row || !inRange(index)) return "";
  try {
    return row->shown(index).c_str();
  } catch (const std::bad_alloc&) {
    return "";
  }
}

void SetObject(CallRow* row, int32_t index, void* object) {
  if (row && index == 0) row->object = object;
}

void* GetObject(CallRow* row, int32_t index) { return row && index == 0 ? row->object : nullptr; }

void InitParameters(CallRow* row) {
  if (!row) return;
  smdr::state().durationCorrection = smdr::parseWhole(row->c(smdr::fld::DurationCorrection));
}

}  // extern "C"
