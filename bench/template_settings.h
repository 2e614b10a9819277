// template_settings.h: the settings a bench gives the template library, as a default
// profile would.
#pragma once

#include <platform/strmap.h>

#include <string>

namespace tbench {

inline void setTemplateSettings(CMapStringToString& settings, const std::string& dbPath, const std::string& web) {
  settings.SetAt("MainDBPath", dbPath);
  settings.SetAt("WebRoot", web);
  settings.SetAt("CompressReport", "1");
  settings.SetAt("DateFormat", "American");
  settings.SetAt("TimeFormat", "24hour");
  settings.SetAt("DisplaySeconds", "0");
}

}  // namespace tbench
