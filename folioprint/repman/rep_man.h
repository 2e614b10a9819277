// repman/rep_man.h: the report manager of the template reports. For now it knows no
// report: every name answers -2, so that the caller runs the fixed report instead.
#pragma once

#include <platform/strmap.h>

#include <cstdint>

namespace folioprint {

class CRepMan {
public:
  /// The process-wide manager, made on first use and never freed.
  static CRepMan& getInstance();

  /// 0 after a template report ran, -1 when it failed with an exception, -2 for a name
  /// that is none of the manager's reports. No exception leaves it.
  int32_t dispatchCall(CMapStringToPtr* objects, CMapStringToString* fields, CMapStringToString* settings);

private:
  CRepMan() = default;
};

}  // namespace folioprint
