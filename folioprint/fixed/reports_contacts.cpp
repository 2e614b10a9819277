// fixed/reports_contacts.cpp: the contact listings (classes in contacts.cpp).
#include "fixed/contacts.h"
#include "fixed/families.h"

namespace folioprint {

// Turns a contact report's name into a new object that the caller owns; the match is exact and
// case-sensitive, and a name outside this family gives null.
std::unique_ptr<CLegRep> createContactReport(std::string_view name) {
  if (name == "ContactList") return std::make_unique<ContactList>();
  if (name == "CustomerOrdered") return std::make_unique<CustomerOrdered>();
  if (name == "CustomerGrouped") return std::make_unique<CustomerGrouped>();
  if (name == "CustomerOutsideDet") return std::make_unique<CustomerOutsideDet>();
  return nullptr;
}

}  // namespace folioprint
