// som/proxy_reports.cpp: the report methods, which hand a report to folioprint or
// sheetprint (som/report_libs.h), loaded on first use.
#include <platform/profile.h>

#include <exception>

#include "app/rodi_app.h"
#include "http/request.h"
#include "maint/maint_paths.h"
#include "som/dial_server_proxy.h"
#include "som/report_libs.h"
#include "storage/storage.h"

namespace {

// What a report method returns when the library cannot be called.
constexpr int32_t kLibraryMissing = 5;
constexpr char kMsgNoFolioprint[] =
    "Unknown exception while PDF report generation: probably folioprint.dll is not loaded.";
constexpr char kMsgNoSheetprint[] =
    "Unknown exception while GRIDCORE report generation: probably folioprint.dll is not loaded.";

std::string Profile(const char* section, const char* key, const char* def = "") {
  return platform::GetProfileString(section, key, def);
}

std::string Slashes(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

}  // namespace

int32_t CDialServerProxy::GenFolioprint(const std::string& report, const std::string& outputFile,
                                        const std::string& sessionId) {
  // Report files are written below the web root and nowhere else.
  const std::string output = maint::ResolveScriptPath(webRoot_ + "/" + outputFile, webRoot_, {webRoot_});
  if (outputFile.empty() || output.empty()) {
    LogMain("Report file %.256s lies outside the web root; no report is made.", outputFile.c_str());
    return -1;
  }
  const std::string dbPath = storage_->GetDataPath();
  CMapStringToString params;
  params.SetAt("MainDBPath", dbPath);
  params.SetAt("LocaleLng", Profile("Locale", "Lng"));
  // The root this page is served from, which the output path was checked against.
  params.SetAt("WebRoot", webRoot_.empty() ? Slashes(Profile("Web", "Root")) : webRoot_);
  params.SetAt("CompressReport", Profile("Report", "Compress", "1"));
  params.SetAt("DateFormat", Profile("Settings", "DateType", "American"));
  params.SetAt("TimeFormat", Profile("Settings", "TimeType", "24hour"));
  params.SetAt("DisplaySeconds", Profile("Settings", "DisplaySeconds", "0"));
  params.SetAt("CurrencySymbol", Profile("Localisation", "CurrencySymbol", "$"));
  params.SetAt("CurrencyPosition", Profile("Localisation", "CurrencyPosition", "0"));
  // Template reports take the rights of this session, never the form's.
  params.SetAt("SessionID", sessionId);
  CMapStringToString noForm;
  CMapStringToString& fields = request_ ? request_->GetFormMap() : noForm;

  int32_t result = kLibraryMissing;
  try {
    const FolioprintLib& lib = FolioprintLib::Get();
    CMapStringToPtr objects;
    result = lib.generateReport3(&objects, &fields, &params);
    if (result == -2) {
      // Not a template report: the fixed-report entry takes the same request.
      fields.SetAt("MainDBPath", dbPath);
      CRodiApp::CProgressMapLock progress = GetApp()->GetProgressBarMap();
      result = lib.genFolioprint(report.c_str(), output.c_str(), &fields, nullptr, sessionId.c_str(), progress.get());
    }
  } catch (...) {
    LogMain("%s", kMsgNoFolioprint);
  }
  return result;
}

int32_t CDialServerProxy::GenSheetprint(const std::string& report, const std::string& templateFile,
                                        const std::string& outputFile, const std::string& sessionId) {
  const std::string templatePath = maint::ResolveScriptPath(webRoot_ + "/" + templateFile, webRoot_, {webRoot_});
  const std::string output = maint::ResolveScriptPath(webRoot_ + "/" + outputFile, webRoot_, {webRoot_});
  if (templateFile.empty() || outputFile.empty() || templatePath.empty() || output.empty()) {
    LogMain("Report file %.256s or template %.256s lies outside the web root; no report is made.", outputFile.c_str(),
            templateFile.c_str());
    return -1;
  }
  CMapStringToString noForm;
  CMapStringToString& fields = request_ ? request_->GetFormMap() : noForm;
  fields.SetAt("MainDBPath", storage_->GetDataPath());
  try {
    const SheetprintLib& lib = SheetprintLib::Get();
    CRodiApp::CProgressMapLock progress = GetApp()->GetProgressBarMap();
    return lib.genSheetprint(report.c_str(), templatePath.c_str(), output.c_str(), &fields, nullptr, sessionId.c_str(),
                             progress.get());
  } catch (...) {
    LogMain("%s", kMsgNoSheetprint);
    return kLibraryMissing;
  }
}
