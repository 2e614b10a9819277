// fixed/reports_detailed.cpp: the detailed call listings.
#include "fixed/families.h"
#include "fixed/leg_rep.h"

namespace folioprint {

std::unique_ptr<CLegRep> createDetailedListing(std::string_view) {
  // No report of this family is built yet.
  return nullptr;
}

}  // namespace folioprint
