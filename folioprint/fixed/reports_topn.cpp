// fixed/reports_topn.cpp: the Top-N reports.
#include "fixed/families.h"
#include "fixed/leg_rep.h"
#include "fixed/summary_reports.h"

namespace folioprint {

std::unique_ptr<CLegRep> createTopNReport(std::string_view name) { return makeTopNReport(name); }

}  // namespace folioprint
