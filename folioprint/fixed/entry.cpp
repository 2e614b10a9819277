// fixed/entry.cpp: GenFolioprint, the entry of the fixed reports.
//
// Every resource of a run (report, document, connection, statements) is owned by this
// frame and freed on every path; a file appears only when save succeeded.
#include <som/report_libs.h>

#include <basekit/report_bound.h>
#include <basekit/sqlaccess.h>
#include <basekit/textlog.h>

#include <exception>
#include <memory>

#include "fixed/catalogue.h"
#include "fixed/leg_rep.h"

namespace {

int32_t runReport(const char* reportName, const char* outputPath, CMapStringToString* params, const char* sessionId,
                  CMapStringToString* progress) {
  using namespace folioprint;
  if (!reportName || !outputPath || !params) return -1;
  const CatalogueEntry* entry = findReport(reportName);
  std::unique_ptr<CLegRep> report = entry ? createReport(*entry) : nullptr;
  if (!report) return -1;
  std::string dbPath;
  if (!params->Lookup("MainDBPath", dbPath)) return -1;
  sqlw::TSQLDB<sqlw::RSQLite28> db;
  db.Open(dbPath.c_str(), 2);
  SQLAccess access;
  if (!access.Open(&db)) return -1;
  if (db.IsOpened()) access.LoadFunctions();
  if (!report->open(outputPath)) return -1;
  if (!report->applySessionAcl(params, sessionId ? sessionId : "", progress, &access)) return -1;
  // The page's texts reach SQL from here on: the connection holds the session's bound.
  sqlw::BoundReportToSession(db, *params);
  report->ctx.bound = &db;
  report->generate(&access);
  return report->save() ? 0 : -1;
}

// The result stays -1 as callers expect; the log says why, so a page can show it.
void logFailure(const char* reportName, const char* text) {
  CSingleton<bsv::CMainLog, CSimplePtr<bsv::CMainLog>>::getIt().Write("PDF report %s: %s",
                                                                       reportName ? reportName : "", text);
}

}  // namespace

int32_t GenFolioprint(const char* reportName, const char* outputPath, CMapStringToString* params, void* /*unused*/,
                      const char* sessionId, CMapStringToString* progress) {
  try {
    return runReport(reportName, outputPath, params, sessionId, progress);
  } catch (sqlw::CSQLError& e) {
    logFailure(reportName, e.getDescriptionEx());
  } catch (const std::exception& e) {
    logFailure(reportName, e.what());
  } catch (...) {
    logFailure(reportName, "unknown error");
  }
  return -1;
}
