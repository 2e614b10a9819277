// A stand-in for folioprint and sheetprint with the entries of som/report_libs.h, so
// that the report methods' calls can be watched. Including the header makes the
// compiler hold these definitions to the declared signatures.
//
// generateReport3 runs the report "Template" (0) and knows no other (-2); it copies
// the settings it got into the form map as "settings:<key>". GenFolioprint and
// GenSheetprint write one line naming what they got into the output file and
// succeed for every report but "Broken".
#include <cstdio>
#include <string>

#include "som/report_libs.h"

namespace {

std::string Value(const CMapStringToString* map, const char* key) {
  const std::string* value = map ? map->Find(key) : nullptr;
  return value ? *value : "<none>";
}

int32_t WriteLine(const char* path, const std::string& line) {
  FILE* out = std::fopen(path, "w");
  if (!out) return -1;
  std::fputs(line.c_str(), out);
  return std::fclose(out) == 0 ? 0 : -1;
}

}  // namespace

int32_t generateReport3(CMapStringToPtr* objects, CMapStringToString* params, CMapStringToString* settings) {
  if (!objects || !params || !settings || !objects->IsEmpty()) return -1;
  if (Value(params, "ReportName") != "Template") return -2;
  for (const auto& [key, value] : *settings) params->SetAt("settings:" + key, value);
  return 0;
}

int32_t GenFolioprint(const char* reportName, const char* outputPath, CMapStringToString* params, void* unused,
                      const char* sessionId, CMapStringToString* progress) {
  if (std::string(reportName) == "Broken" || unused || !progress) return -1;
  progress->SetAt(std::string(sessionId) + "Fake", "50");
  return WriteLine(outputPath,
                   std::string("pdf ") + reportName + " db=" + Value(params, "MainDBPath") + " session=" + sessionId);
}

int32_t GenSheetprint(const char* reportName, const char* templatePath, const char* outputPath,
                      CMapStringToString* params, void* unused, const char* sessionId, CMapStringToString* progress) {
  if (std::string(reportName) == "Broken" || unused || !progress) return -1;
  return WriteLine(outputPath, std::string("xls ") + reportName + " template=" + templatePath +
                                   " db=" + Value(params, "MainDBPath") + " session=" + sessionId);
}
