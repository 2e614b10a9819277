// fixed/reports_summary.cpp: the summary reports.
#include "fixed/families.h"
#include "fixed/leg_rep.h"

namespace folioprint {

std::unique_ptr<CLegRep> createSummaryReport(std::string_view) {
  // No report of this family is built yet.
  return nullptr;
}

}  // namespace folioprint
