// repman/rep_man.cpp: the report manager and its export.
#include "repman/rep_man.h"

#include <som/report_libs.h>

namespace folioprint {

CRepMan& CRepMan::getInstance() {
  static CRepMan* manager = new CRepMan();
  return *manager;
}

int32_t CRepMan::dispatchCall(CMapStringToPtr*, CMapStringToString*, CMapStringToString*) {
  try {
    return -2;
  } catch (...) {
    return -1;
  }
}

}  // namespace folioprint

int32_t generateReport3(CMapStringToPtr* objects, CMapStringToString* params, CMapStringToString* settings) {
  try {
    return folioprint::CRepMan::getInstance().dispatchCall(objects, params, settings);
  } catch (...) {
    return -1;
  }
}
