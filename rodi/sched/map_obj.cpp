// sched/map_obj.cpp: the scheduler's task map object.
#include "sched/map_obj.h"

const scr::DispatchMap& CMapObj::ClassDispatchMap() {
  static const scr::DispatchMap map = scr::DispatchBuilder<CMapObj, scr::CDispObject>("CMapObj")
                                          .Method("Get", &CMapObj::Get)
                                          .Method("Set", &CMapObj::Set)
                                          .Method("Reset", &CMapObj::Reset);
  return map;
}

std::string CMapObj::Get(const std::string& name) const {
  const std::string* value = map_.Find(name);
  return value ? *value : std::string();
}

void CMapObj::Set(const std::string& name, const std::string& value) { map_.SetAt(name, value); }

void CMapObj::Reset() { map_.RemoveAll(); }
