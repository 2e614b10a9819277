// The call row inside the library.
#pragma once

#include <smdr/fields.h>
#include <smdr/row.h>

#include <string>

namespace smdr {

/// The mode "0" inserts that posting has checked but not yet written into fields 70
/// (calls3) and 45 (calls/incoming). Most callers never read them and re-parse stores
/// them from the fields directly, so the text is made only when someone reads one of
/// those fields, or before a field the insert reads changes.
struct KeptInserts {
  bool calls3 = false;
  bool flat = false;
  bool incoming = false;  // the flat insert goes to incoming
  // calls3 takes the operator as rating left it and the call type rating decided: the
  // flat record later gets "0" as the operator of a local call.
  std::string operId;
  std::string operType;
};

}  // namespace smdr

struct CallRow {
  std::string fields[smdr::kRowFields];
  void* object = nullptr;
  smdr::KeptInserts kept;

  /// The stored text; fields 70 and 45 hold stale text while their insert is kept.
  const std::string& get(int index) const { return fields[index]; }
  const char* c(int index) const { return fields[index].c_str(); }
  void set(int index, const std::string& text) {
    beforeChange(index);
    fields[index] = text;
  }
  // Out of line: inlined with a literal, GCC 12 warns falsely about overlapping copies.
  void set(int index, const char* text);
  bool isNull(int index) const { return fields[index] == "null"; }

  /// To be called before field index changes: writes out the kept inserts that read it,
  /// and forgets the one whose own field it is.
  void beforeChange(int index) {
    if (kept.calls3 || kept.flat) settleKept(index);
  }
  /// Field index as a caller reads it: a kept insert is written out first.
  const std::string& shown(int index) {
    if ((index == smdr::fld::Calls3SQL && kept.calls3) || (index == smdr::fld::CallsSQL && kept.flat))
      writeKept(index);
    return fields[index];
  }

private:
  void settleKept(int index);
  void writeKept(int field);
};
