// fixed/catalogue.h: the 26 fixed reports by name, and how a name becomes a report.
//
// The table holds every report's name, title and column widths. A family of reports
// builds its classes in a factory of its own (fixed/families.h); a name whose family
// factory answers null is not built yet and runs as an unknown name.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

namespace folioprint {

class CLegRep;

enum class ReportFamily { DetailedListing, Summary, RawAndUnknown, TopN, Traffic, Contacts };

struct CatalogueEntry {
  const char* name;
  /// "%s" is filled by the report (N of a Top-N report, a department).
  const char* title;
  std::vector<int> widths;
  ReportFamily family;
};

/// The catalogue in its order of comparison.
const std::vector<CatalogueEntry>& reportCatalogue();
/// The entry whose name equals name byte for byte; null for none.
const CatalogueEntry* findReport(std::string_view name);
/// The entry of a catalogue name; throws std::out_of_range for another name.
const CatalogueEntry& catalogueEntry(std::string_view name);
/// A new report object for the entry; null while its class is not built.
std::unique_ptr<CLegRep> createReport(const CatalogueEntry& entry);

}  // namespace folioprint
