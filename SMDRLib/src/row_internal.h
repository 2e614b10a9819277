// The call row inside the library.
#pragma once

#include <smdr/fields.h>
#include <smdr/row.h>

#include <string>

struct CallRow {
  std::string fields[smdr::kRowFields];
  void* object = nullptr;

  const std::string& get(int index) const { return fields[index]; }
  const char* c(int index) const { return fields[index].c_str(); }
  void set(int index, const std::string& text) { fields[index] = text; }
  // Out of line: inlined with a literal, GCC 12 warns falsely about overlapping copies.
  void set(int index, const char* text);
  bool isNull(int index) const { return fields[index] == "null"; }
};
