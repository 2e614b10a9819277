// som/progid/ini_set.h: CIniSet, the settings-file object scripts create as
// "DVN.IniSet".
//   Open(path)                          keeps the file's full path
//   GetInt(section, key, default)       -> integer
//   GetString(section, key, default)    -> text of at most 255 characters
//   WriteString(section, key, value)    -> whether the file was written
// Every member but Open fails with "Ini set is not opened" before Open.
#pragma once

#include <cstdint>
#include <string>

#include "script/dispatch.h"

class CIniSet : public scr::CDispObject {
  SCR_DECLARE_DISPATCH()
public:
  static constexpr char kMsgNotOpened[] = "Ini set is not opened";

  void Open(const std::string& path);
  int32_t GetInt(const std::string& section, const std::string& key, int32_t def);
  std::string GetString(const std::string& section, const std::string& key, const std::string& def);
  bool WriteString(const std::string& section, const std::string& key, const std::string& value);
  const std::string& GetPath() const { return path_; }

private:
  const std::string& Path() const;

  std::string path_;
};
