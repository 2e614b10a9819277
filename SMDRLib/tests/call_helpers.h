// Call rows for the tests: a default outgoing call to London on Monday 2024-03-04
// 10:00, 95 seconds, posted in mode "0" unless a case says otherwise.
#pragma once

#include <smdr/fields.h>
#include <smdr/row.h>

#include <map>
#include <memory>
#include <string>

namespace smdr_test {

struct RowDeleter {
  void operator()(CallRow* row) const { DeleteRow(row); }
};
using Row = std::unique_ptr<CallRow, RowDeleter>;

using Fields = std::map<int, std::string>;

inline Row makeCall(const Fields& changes = {}) {
  namespace f = smdr::fld;
  Row row(CreateRow());
  const Fields defaults = {
      {f::DDay, "4"},     {f::DMonth, "3"},  {f::DYear, "24"},   {f::THour, "10"},
      {f::TMin, "00"},    {f::TSec, "0"},    {f::DuHour, "0"},   {f::DuMin, "1"},
      {f::DuSec, "35"},   {f::Ext, "201"},   {f::CO, "1"},       {f::Number, "00442071234567"},
      {f::RAW_ID, "1"},   {f::PostMode, "0"}, {f::DriverName, "Generic"}, {f::CommPort, "COM1"},
  };
  for (const auto& [index, text] : defaults) SetField(row.get(), index, text.c_str());
  for (const auto& [index, text] : changes) SetField(row.get(), index, text.c_str());
  return row;
}

inline std::string field(const Row& row, int index) { return GetField(row.get(), index); }

/// The row's fields in a row of its own.
inline Row copyOf(CallRow* row) {
  Row copy(CreateRow());
  for (int i = 0; i < smdr::kRowFields; ++i) SetField(copy.get(), i, GetField(row, i));
  return copy;
}

}  // namespace smdr_test
