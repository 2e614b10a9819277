// som/progid/ini_set.cpp: the settings-file object over the profile functions.
#include "som/progid/ini_set.h"

#include <limits.h>
#include <platform/profile.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "script/script_file.h"

namespace {

constexpr size_t kMaxValue = 255;
constexpr size_t kMaxMessage = 1023;

}  // namespace

const scr::DispatchMap& CIniSet::ClassDispatchMap() {
  using I = CIniSet;
  static const scr::DispatchMap map = scr::DispatchBuilder<I, scr::CDispObject>("CIniSet")
                                          .Method("Open", &I::Open)
                                          .Method("GetInt", &I::GetInt)
                                          .Method("GetString", &I::GetString)
                                          .Method("WriteString", &I::WriteString);
  return map;
}

void CIniSet::Open(const std::string& path) {
  std::string file = path;
  std::replace(file.begin(), file.end(), '\\', '/');
  std::error_code error;
  std::filesystem::path full;
  if (file.empty())
    error = std::make_error_code(std::errc::invalid_argument);
  else
    full = std::filesystem::absolute(file, error);
  // PATH_MAX stands where the settings path had its fixed buffer.
  if (!error && full.string().size() >= PATH_MAX) error = std::make_error_code(std::errc::filename_too_long);
  if (error) throw scr::CDispException(scr::CutText(error.message(), kMaxMessage));
  path_ = full.lexically_normal().string();
}

const std::string& CIniSet::Path() const {
  if (path_.empty()) throw scr::CDispException(kMsgNotOpened);
  return path_;
}

int32_t CIniSet::GetInt(const std::string& section, const std::string& key, int32_t def) {
  return platform::GetPrivateProfileInt(section, key, def, Path());
}

std::string CIniSet::GetString(const std::string& section, const std::string& key, const std::string& def) {
  return scr::CutText(platform::GetPrivateProfileString(section, key, def, Path()), kMaxValue);
}

bool CIniSet::WriteString(const std::string& section, const std::string& key, const std::string& value) {
  return platform::WritePrivateProfileString(section, key.c_str(), value.c_str(), Path());
}
