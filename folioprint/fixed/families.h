// fixed/families.h: one factory per report family. Each returns a new report for the
// names of its family that it builds and null for every other name; the catalogue
// asks the factory of the entry's family.
#pragma once

#include <memory>
#include <string_view>

namespace folioprint {

class CLegRep;

std::unique_ptr<CLegRep> createDetailedListing(std::string_view name);  // reports_detailed.cpp
std::unique_ptr<CLegRep> createSummaryReport(std::string_view name);    // reports_summary.cpp
std::unique_ptr<CLegRep> createRawOrUnknown(std::string_view name);     // reports_raw.cpp
std::unique_ptr<CLegRep> createTopNReport(std::string_view name);       // reports_topn.cpp
std::unique_ptr<CLegRep> createTrafficReport(std::string_view name);    // reports_traffic.cpp
std::unique_ptr<CLegRep> createContactReport(std::string_view name);    // reports_contacts.cpp

}  // namespace folioprint
