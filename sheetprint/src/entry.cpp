// sheetprint/src/entry.cpp: GenSheetprint, the one entry of the library.
//
// A file appears only when the whole report was filled: every failure before save
// leaves the disk as it was, and gridcore never overwrites an existing file.
#include <som/report_libs.h>

#include <basekit/report_bound.h>
#include <basekit/textlog.h>

#include <memory>

#include "reports.h"

namespace sheetprint {

std::unique_ptr<CSheetRep> createReport(const char* name) {
  if (auto rep = createDetailReport(name)) return rep;
  return createSummaryReport(name);
}

namespace {

void logFailure(const char* report, const std::string& text) {
  CSingleton<bsv::CMainLog, CSimplePtr<bsv::CMainLog>>::getIt().Write("Spreadsheet report %s: %s", report,
                                                                       text.c_str());
}

int32_t runReport(const char* reportName, const char* templatePath, const char* outputPath,
                  CMapStringToString* params, const char* sessionId, CMapStringToString* status) {
  if (!reportName || !templatePath || !outputPath || !params) return -1;
  std::unique_ptr<CSheetRep> report = createReport(reportName);
  if (!report) return -1;
  std::string dbPath;
  if (!params->Lookup("MainDBPath", dbPath)) return -1;
  sqlw::TSQLDB<sqlw::RSQLite28> db;
  // The database must exist: a wrong path must not leave an empty database behind.
  try {
    db.Open(dbPath.c_str(), 1);
  } catch (const sqlw::CSQLError&) {
    return -1;
  }
  SQLAccess access;
  if (!access.Open(&db) || !db.IsOpened()) return -1;
  if (!SQLAccess::AuxInit(db.handle())) return -1;
  if (!report->open(templatePath)) return -1;
  if (!report->applySheetSessionAcl(params, sessionId, status, &access)) return -1;
  // The page's texts reach SQL from here on: the connection holds the session's bound.
  sqlw::BoundReportToSession(db, *params);
  report->boundDb = &db;
  try {
    report->generate(&access);
  } catch (const CSheetError& e) {
    logFailure(reportName, e.what());
    return -1;
  }
  int32_t result = 0;
  if (!report->save(outputPath)) {
    logFailure(reportName, report->lastError());
    result = -1;
  }
  if (!report->release()) result = -1;
  return result;
}

}  // namespace

}  // namespace sheetprint

int32_t GenSheetprint(const char* reportName, const char* templatePath, const char* outputPath,
                      CMapStringToString* params, void* /*unused*/, const char* sessionId,
                      CMapStringToString* progress) {
  try {
    return sheetprint::runReport(reportName, templatePath, outputPath, params, sessionId, progress);
  } catch (...) {
    return -1;
  }
}
