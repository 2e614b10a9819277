// fixed/reports_traffic.cpp: the traffic statistics reports.
#include "fixed/families.h"
#include "fixed/leg_rep.h"

namespace folioprint {

std::unique_ptr<CLegRep> createTrafficReport(std::string_view) {
  // No report of this family is built yet.
  return nullptr;
}

}  // namespace folioprint
