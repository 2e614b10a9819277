// fixed/catalogue.cpp: the report catalogue.
#include "fixed/catalogue.h"

#include <stdexcept>
#include <string>

#include "fixed/families.h"
#include "fixed/leg_rep.h"

namespace folioprint {

// Maps a report name to its title, column widths and family, and turns an entry into a report
// object. The table is built once, on the first call, and lives until the program ends, so the
// pointers and references the lookups hand out stay valid. findReport answers null for a strange
// name, while catalogueEntry builds on it and throws. createReport takes the entry found and
// passes its name to the factory of its family.
const std::vector<CatalogueEntry>& reportCatalogue() {
  using F = ReportFamily;
  static const std::vector<CatalogueEntry> table = {
      {"DepartmentDetail", "Detailed Call Listing By Department", {50, 50, 40, 80, 120, 60, 50}, F::DetailedListing},
      {"DepartmentTotal", "Summary Department Report", {220, 100, 100, 100}, F::Summary},
      {"UserDetail", "Detailed Call Listing By User", {50, 50, 40, 80, 120, 60, 50}, F::DetailedListing},
      {"UserTotal", "Summary User Report", {220, 100, 100, 100}, F::Summary},
      {"DestinationDetail", "Detailed Call Listing By Destination", {50, 50, 40, 80, 120, 60, 50}, F::DetailedListing},
      {"DestinationTotal", "Summary Destination Report", {220, 100, 100, 100}, F::Summary},
      {"RawData", "Raw SMDR data report", {30, 370, 40}, F::RawAndUnknown},
      {"TopNCalls", "Top %s Users Report", {220, 100, 100, 100}, F::TopN},
      {"TopNCalls2", "Top %s Numbers Report", {220, 100, 100, 100}, F::TopN},
      {"AccountDetail", "Accounts Code Detailed Call Listing", {40, 43, 40, 80, 120, 50, 40, 40}, F::DetailedListing},
      {"AccountDetailWClass", "Accounts Code Detailed Call Listing", {40, 50, 40, 100, 150, 50, 40}, F::DetailedListing},
      {"AccountTotal", "Accounts Code Summary Report", {220, 100, 100, 100}, F::Summary},
      {"UnknownDetail", "Detailed Unknown Call Listing", {38, 43, 35, 110, 80, 115, 50}, F::RawAndUnknown},
      {"ExtensionDetail", " Detailed Call Listing By Extension", {40, 40, 40, 70, 105, 40, 40, 95}, F::DetailedListing},
      {"ExtensionTotal", "Summary Extension Report", {120, 100, 100, 100}, F::Summary},
      {"DailyStat", "Daily Traffic Statistics", {120, 80, 80, 80, 80}, F::Traffic},
      {"DailyStatByDept", "Daily Traffic Statistics for %s", {120, 80, 80, 80, 80}, F::Traffic},
      {"MonthlyStat", "Monthly Traffic Statistics", {120, 80, 80, 80, 80}, F::Traffic},
      {"MonthlyStatByDept", "Monthly Traffic Statistics for %s", {120, 80, 80, 80, 80}, F::Traffic},
      {"CustomerGrouped", "Grouped Call Listing For Contacts", {45, 45, 40, 0, 190, 60, 50}, F::Contacts},
      {"CustomerOrdered", "Ordered Call Listing For Contacts", {45, 45, 40, 90, 120, 60, 50}, F::Contacts},
      {"CustomerOutsideDet", "Calls Outside Registered Contacts", {50, 50, 40, 80, 120, 60, 50}, F::Contacts},
      {"CustomerTotal", "Contacts Summary Report", {210, 90, 90, 90}, F::Summary},
      {"OutsideCustomerTotal", "Calls Outside Contacts Summary Report", {210, 90, 90, 90}, F::Summary},
      {"TopContactCalls", "Top %s Contact Calls Report", {220, 100, 100, 100}, F::TopN},
      {"ContactList", "Contacts List", {190, 280}, F::Contacts},
  };
  return table;
}

// Walks the table from the top and returns the first match. The comparison is exact, so "rawdata"
// does not find "RawData".
const CatalogueEntry* findReport(std::string_view name) {
  for (const CatalogueEntry& e : reportCatalogue())
    if (name == e.name) return &e;
  return nullptr;
}

// For callers that hold a name known to be in the table; the throw means the returned reference is
// never null.
const CatalogueEntry& catalogueEntry(std::string_view name) {
  const CatalogueEntry* e = findReport(name);
  if (!e) throw std::out_of_range("No fixed report " + std::string(name));
  return *e;
}

// The family column picks the factory, not the look of the name: "CustomerTotal" goes to the
// summary factory although "CustomerGrouped" goes to the contact one. The name travels along
// because a factory serves several reports, such as "TopNCalls" and "TopNCalls2". A null from a
// factory is passed on, so the caller has to test the result.
std::unique_ptr<CLegRep> createReport(const CatalogueEntry& entry) {
  switch (entry.family) {
    case ReportFamily::DetailedListing: return createDetailedListing(entry.name);
    case ReportFamily::Summary: return createSummaryReport(entry.name);
    case ReportFamily::RawAndUnknown: return createRawOrUnknown(entry.name);
    case ReportFamily::TopN: return createTopNReport(entry.name);
    case ReportFamily::Traffic: return createTrafficReport(entry.name);
    case ReportFamily::Contacts: return createContactReport(entry.name);
  }
  // Reached only when family holds a value outside the enumerators above.
  return nullptr;
}

}  // namespace folioprint
