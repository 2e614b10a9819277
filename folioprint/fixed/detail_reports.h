// fixed/detail_reports.h: the six detailed call listings, each grouped by its own key.
// Each is a CGroupedListing named by its report name; its spec() is in
// detail_reports.cpp.
#pragma once

#include "fixed/grouped_listing.h"

namespace folioprint {

#define FOLIOPRINT_LISTING(Name)              \
  class Name : public CGroupedListing {       \
  public:                                     \
    Name();                                   \
                                              \
  protected:                                  \
    const ListingSpec& spec() const override; \
  };

FOLIOPRINT_LISTING(UserDetail)
FOLIOPRINT_LISTING(DepartmentDetail)
FOLIOPRINT_LISTING(DestinationDetail)
FOLIOPRINT_LISTING(ExtensionDetail)
// Both account listings hide the codes from a session whose "_privs" is below 254.
FOLIOPRINT_LISTING(AccountDetail)
FOLIOPRINT_LISTING(AccountDetailWClass)

#undef FOLIOPRINT_LISTING

}  // namespace folioprint
