// fixed/contacts.h: the reports on the registered contacts (table WhiteList): the
// contact list itself and three call listings of the grouped-listing engine.
#pragma once

#include "fixed/grouped_listing.h"

namespace folioprint {

/// The contacts (OrdID 0) with their phone lists, optionally those whose list holds
/// one of the numbers of "flCode".
class ContactList : public CGroupedListing {
public:
  ContactList();
  void generate(SQLAccess* db) override;
  /// The condition that follows "OrdID=0" for a "flCode" value; empty without one.
  static std::string numberClause(const std::string& flCode);

protected:
  const ListingSpec& spec() const override;
};

/// Calls to registered contacts, one group per contact, with a bar chart.
class CustomerOrdered : public CGroupedListing {
public:
  CustomerOrdered();

protected:
  const ListingSpec& spec() const override;
  void drawContactChart(const std::vector<std::string>& names, const std::vector<double>& costs,
                        const std::vector<int>& calls) override;
};

/// Calls to numbers that are no contact's Phone, one group per user.
class CustomerOutsideDet : public CGroupedListing {
public:
  CustomerOutsideDet();

protected:
  const ListingSpec& spec() const override;
};

/// Calls to registered contacts per contact and, inside each, per user.
class CustomerGrouped : public CGroupedListing {
public:
  CustomerGrouped();
  void generate(SQLAccess* db) override;

protected:
  const ListingSpec& spec() const override;

private:
  void drawContactTable(const std::vector<GroupRecord>& contacts, const std::vector<GroupRecord>& users,
                        double reportCost, long long reportDuration);
};

}  // namespace folioprint
