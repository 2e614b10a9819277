// basekit/priced_by.h: the operator condition of the fixed and spreadsheet reports.
//
// The operator of a report's filter is the one that priced the call, as rating chose it
// and calls3 keeps it: the call's own record in calls or incoming holds 0 for every
// local call, whoever priced it.
#pragma once

#include <string>

namespace sqlw {

/// How the condition begins; it names the call by its ID.
inline constexpr char kPricedBy[] = " ID in (select ID from calls3 where OPER_ID ";

/// The condition for a test of OPER_ID ("= 7", "is null"), an SQL literal or keyword.
inline std::string PricedByCondition(const std::string& test) { return kPricedBy + test + ") "; }

/// The clause for a query: where the calls ("c") are joined to a table that has an ID
/// too, the condition names theirs.
inline std::string CallIdFor(std::string where, const std::string& query) {
  if (query.find(" join ") == std::string::npos) return where;
  const std::string from = kPricedBy, to = std::string(" c.") + (kPricedBy + 1);
  for (size_t at = where.find(from); at != std::string::npos; at = where.find(from, at + to.size()))
    where.replace(at, from.size(), to);
  return where;
}

}  // namespace sqlw
