// repman/rep_man.cpp: the report manager, its name table and the generateReport3 export.
#include "repman/rep_man.h"

#include <basekit/sqlw.h>
#include <basekit/textlog.h>
#include <som/report_libs.h>

#include <exception>
#include <memory>
#include <string>

#include "repman/folioprint_rep.h"
#include "repman/rep_context.h"
#include "repman/rep_error.h"
#include "repman/reports/listing_reports.h"
#include "repman/reports/busy_lines.h"
#include "repman/reports/group_summary.h"
#include "repman/reports/template_summary.h"
#include "repman/reports/user_activity.h"

namespace folioprint {

namespace {

// Turns a report name into a finished run and an integer code. The export at the end hands its
// three maps to the one manager, whose dispatchCall wraps them in a context, looks the context's
// report name up here and calls run on what the factory made. Errors are logged and become return
// codes inside nested try blocks. The test name and factory are shared by the whole process and
// have no lock.
constexpr ReportRow kReports[] = {
    {"DetailedUserActivity", createDetailedUserActivity},
    {"DetailedSumUserActivity", createDetailedSumUserActivity},
    {"DetailedRegions", createDetailedRegions},
    {"DetailedCustom", createDetailedCustom},
    {"DetailedCustom2", createDetailedCustom2},
    {"DetailedUsers", createDetailedUsers},
    {"DetailedExtentions", createDetailedExtentions},
    {"DetailedDepts", createDetailedDepts},
    {"DetailedDeptAcc", createDetailedDeptAcc},
    {"SummaryDeptAcc", createSummaryDeptAcc},
    {"DetailedContacts", createDetailedContacts},
    {"DetailedContacts1", createDetailedContacts1},
    {"LoadStatistics", createLoadStatistics},
    {"LoadStatistics2", createLoadStatistics2},
    {"DetailedCats", createDetailedCats},
    {"DetailedTopNNum", createDetailedTopNNum},
    {"DetailedTopNUser", createDetailedTopNUser},
    {"DetailedAcc", createDetailedAcc},
    {"DetailedAccClass", createDetailedAccClass},
    {"DetailedAccSum", createDetailedAccSum},
    {"DetailedDepartsum", createDetailedDepartsum},
    {"DetailedUsSum", createDetailedUsSum},
    {"DetailedRegSum", createDetailedRegSum},
    {"rlSummary1", createRlSummary1},
};

std::string g_testName;
ReportFactory g_testFactory = nullptr;

// Exact, case-sensitive match. Null comes back both for an unknown name and for a row whose
// factory is null; dispatchCall treats the two alike.
ReportFactory findFactory(const std::string& name) {
  if (g_testFactory && name == g_testName) return g_testFactory;
  for (const ReportRow& row : kReports)
    if (name == row.name) return row.create;
  return nullptr;
}

}  // namespace

// Hands out the static table itself, so the caller must not free it. count is written without a
// check and must not be null.
const ReportRow* reportTable(size_t* count) {
  *count = std::size(kReports);
  return kReports;
}

CRepMan& CRepMan::getInstance() {
  // Held through a pointer so that no destructor runs at process exit; code that still logs or
  // dispatches then finds the manager in place.
  static CRepMan* manager = new CRepMan();
  return *manager;
}

void CRepMan::log(const std::string& text) {
  // The text goes in as an argument, not as the format, so a percent sign in an error message is
  // printed and not read as a directive.
  CSingleton<bsv::CMainLog, CSimplePtr<bsv::CMainLog>>::getIt().Write("%s", text.c_str());
}

void CRepMan::setTestReport(const char* name, ReportFactory create) {
  // A std::string must not be built from a null pointer, hence the empty name.
  g_testName = name ? name : "";
  g_testFactory = create;
}

int32_t CRepMan::dispatchCall(CMapStringToPtr* objects, CMapStringToString* params, CMapStringToString* settings) {
  // Stays -2 unless a report object was made; each later path overwrites it with 0 or -1.
  int32_t result = -2;
  try {
    // The holder and later the report keep raw pointers to the context. Declared first, it is
    // destroyed last.
    auto ctx = std::make_unique<CRepContext>(params, settings, objects);
    auto holder = std::make_unique<CRepParamHolder>(ctx.get());
    try {
      const ReportFactory create = findFactory(ctx->reportName());
      // Owns the report. It ends before the holder and the context it points to.
      std::unique_ptr<CFolioprintRep> report(create ? create(ctx.get(), holder.get()) : nullptr);
      if (report) {
        try {
          // These handlers cover the run alone, so a failure here can log the error's own text.
          report->run();
          result = 0;
        } catch (const rl::CRepError& e) {
          log(e.getMessage());
          result = -1;
        } catch (sqlw::CSQLError& e) {
          log(e.getDescriptionEx());
          result = -1;
        } catch (const std::exception& e) {
          log(e.what());
          result = -1;
        } catch (...) {
          log("First chance unhandled exception in CRepMan::dispatchCall.");
          result = -1;
        }
      }
    } catch (...) {
      // Reached when the name lookup or the factory throws, or when one of the handlers above
      // throws while logging.
      log("Last chance unhandled exception in CRepMan::dispatchCall.");
      result = -1;
    }
  } catch (...) {
    // Reached when the context or the holder can't be built.
    log("Last chance unhandled exception in CRepMan::dispatchCall.");
    result = -1;
  }
  return result;
}

}  // namespace folioprint

int32_t generateReport3(CMapStringToPtr* objects, CMapStringToString* params, CMapStringToString* settings) {
  try {
    // The outer barrier of the export: what still escapes, such as a throw while the last handler
    // logs, becomes -1.
    return folioprint::CRepMan::getInstance().dispatchCall(objects, params, settings);
  } catch (...) {
    return -1;
  }
}
