// fixed/detail_reports.h: the six detailed call listings, each grouped by its own key.
#pragma once

#include "fixed/grouped_listing.h"

namespace folioprint {

#define FOLIOPRINT_LISTING(Name)                          \
  class Name : public CGroupedListing {                   \
  public:                                                 \
    Name();                                               \
                                                          \
  protected:                                              \
    const ListingSpec& spec() const override;             \
  };

FOLIOPRINT_LISTING(UserDetail)
FOLIOPRINT_LISTING(DepartmentDetail)
FOLIOPRINT_LISTING(DestinationDetail)
FOLIOPRINT_LISTING(ExtensionDetail)

/// Both account listings hide the codes from a session whose "_privs" is below 254.
class AccountDetail : public CGroupedListing {
public:
  AccountDetail();

protected:
  const ListingSpec& spec() const override;
};

class AccountDetailWClass : public CGroupedListing {
public:
  AccountDetailWClass();

protected:
  const ListingSpec& spec() const override;
};

}  // namespace folioprint
