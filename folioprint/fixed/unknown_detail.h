// fixed/unknown_detail.h: the listing of the calls that carry no cost.
#pragma once

#include "fixed/grouped_listing.h"

namespace folioprint {

/// Outgoing calls whose Grand is NULL or empty, without groups, closed by their count
/// and duration and a pie of unknown against all other stored calls.
class UnknownDetail : public CGroupedListing {
public:
  UnknownDetail();
  void generate(SQLAccess* db) override;

protected:
  const ListingSpec& spec() const override;
};

}  // namespace folioprint
