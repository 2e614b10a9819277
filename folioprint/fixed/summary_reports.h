// fixed/summary_reports.h: the factories of the summary, Top-N and traffic statistics
// reports, which the family factories of fixed/families.h call.
#pragma once

#include <memory>
#include <string_view>

namespace folioprint {

class CLegRep;

std::unique_ptr<CLegRep> makeSummaryReport(std::string_view name);  // summary_reports.cpp
std::unique_ptr<CLegRep> makeTopNReport(std::string_view name);     // topn_reports.cpp
std::unique_ptr<CLegRep> makeTrafficReport(std::string_view name);  // traffic_reports.cpp

}  // namespace folioprint
