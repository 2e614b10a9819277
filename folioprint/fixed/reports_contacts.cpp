// fixed/reports_contacts.cpp: the contact listings.
#include "fixed/families.h"
#include "fixed/leg_rep.h"

namespace folioprint {

std::unique_ptr<CLegRep> createContactReport(std::string_view) {
  // No report of this family is built yet.
  return nullptr;
}

}  // namespace folioprint
