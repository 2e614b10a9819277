// sched/map_obj.h: CMapObj, the string map that the scheduler hands to its script's
// "ProcessTask" as the task (column name -> value as text).
//
//   task.Get("Name") -> text ("" when absent)   task.Set("Prop1", "x")   task.Reset()
//
// Names compare case-sensitively, as the column map's keys do.
#pragma once

#include <platform/strmap.h>

#include <string>

#include "script/dispatch.h"

class CMapObj : public scr::CDispObject {
  SCR_DECLARE_DISPATCH()
public:
  CMapObj() = default;

  std::string Get(const std::string& name) const;
  void Set(const std::string& name, const std::string& value);
  /// Empties the map.
  void Reset();

  /// For the owner: replaces the whole content with a copy of map.
  void Assign(const CMapStringToString& map) { map_ = map; }
  const CMapStringToString& GetMap() const { return map_; }

protected:
  ~CMapObj() override = default;

private:
  CMapStringToString map_;
};
