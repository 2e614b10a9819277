// fixed/group_totals.h: the group and report sums of the grouped call listings.
//
// A listing adds each call to its totals and closes a group when the group key
// changes; every closed group leaves one GroupRecord, in closing order, which the
// summary table and the chart of the listing read afterwards.
#pragma once

#include <string>
#include <vector>

namespace folioprint {

/// One closed group. link is the contact id a user group of "CustomerGrouped" was
/// closed in; the other listings leave it empty.
struct GroupRecord {
  std::string name;
  double cost = 0;
  long long duration = 0;  // seconds
  int calls = 0;
  std::string link;
};

/// Sums of one level of grouping plus the report sums.
class GroupTotals {
public:
  /// Adds one call to the group and the report.
  void addRow(double cost, long long seconds);
  /// Records the current group under its name (and link) and clears its sums.
  void closeGroup();

  double groupCost = 0;
  long long groupDuration = 0;
  int groupCalls = 0;
  double reportCost = 0;
  long long reportDuration = 0;
  int reportCalls = 0;
  std::string groupName;
  std::string link;
  std::vector<GroupRecord> closed;
};

/// Sums of a listing grouped twice (department and user, country and city): the
/// inner sums are only shown, the outer groups are recorded.
class TwoLevelTotals {
public:
  void addRow(double cost, long long seconds);
  /// Records the outer group and clears both the outer and the inner sums.
  void closeOuter();
  void resetInner();

  double innerCost = 0;
  long long innerDuration = 0;
  int innerCalls = 0;
  double outerCost = 0;
  long long outerDuration = 0;
  int outerCalls = 0;
  double reportCost = 0;
  long long reportDuration = 0;
  int reportCalls = 0;
  std::string outerName;
  std::string innerName;
  std::vector<GroupRecord> closed;
};

}  // namespace folioprint
