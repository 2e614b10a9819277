// fixed/reports_summary.cpp: the summary reports.
#include "fixed/families.h"
#include "fixed/leg_rep.h"
#include "fixed/summary_reports.h"

namespace folioprint {

std::unique_ptr<CLegRep> createSummaryReport(std::string_view name) { return makeSummaryReport(name); }

}  // namespace folioprint
