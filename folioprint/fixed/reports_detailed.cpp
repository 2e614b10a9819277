// fixed/reports_detailed.cpp: the detailed call listings (classes in detail_reports.cpp).
#include "fixed/detail_reports.h"
#include "fixed/families.h"

namespace folioprint {

// Picks a detailed call listing by its exact name and gives the caller ownership of a new object;
// whole names are compared, so "AccountDetail" cannot catch "AccountDetailWClass", and a name not
// listed here gives null.
std::unique_ptr<CLegRep> createDetailedListing(std::string_view name) {
  if (name == "UserDetail") return std::make_unique<UserDetail>();
  if (name == "DepartmentDetail") return std::make_unique<DepartmentDetail>();
  if (name == "DestinationDetail") return std::make_unique<DestinationDetail>();
  if (name == "ExtensionDetail") return std::make_unique<ExtensionDetail>();
  if (name == "AccountDetail") return std::make_unique<AccountDetail>();
  if (name == "AccountDetailWClass") return std::make_unique<AccountDetailWClass>();
  return nullptr;
}

}  // namespace folioprint
