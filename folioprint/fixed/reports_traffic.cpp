// fixed/reports_traffic.cpp: the traffic statistics reports.
#include "fixed/families.h"
#include "fixed/leg_rep.h"
#include "fixed/summary_reports.h"

namespace folioprint {

std::unique_ptr<CLegRep> createTrafficReport(std::string_view name) { return makeTrafficReport(name); }

}  // namespace folioprint
