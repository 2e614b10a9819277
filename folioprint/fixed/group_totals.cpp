// fixed/group_totals.cpp: the sums of the grouped call listings.
#include "group_totals.h"

namespace folioprint {

// Adds a call to the sums of its group and of the report together, so the report total needs no
// second pass over the groups. Closing copies the sums into closed first and zeroes them
// afterwards; the report sums run on. A row of a new group may be added only after the close.
void GroupTotals::addRow(double cost, long long seconds) {
  groupCost += cost;
  groupDuration += seconds;
  ++groupCalls;
  reportCost += cost;
  reportDuration += seconds;
  ++reportCalls;
}

void GroupTotals::closeGroup() {
  closed.push_back({groupName, groupCost, groupDuration, groupCalls, link});
  groupCost = 0;
  groupDuration = 0;
  groupCalls = 0;
}

void TwoLevelTotals::addRow(double cost, long long seconds) {
  innerCost += cost;
  innerDuration += seconds;
  ++innerCalls;
  outerCost += cost;
  outerDuration += seconds;
  ++outerCalls;
  reportCost += cost;
  reportDuration += seconds;
  ++reportCalls;
}

void TwoLevelTotals::closeOuter() {
  closed.push_back({outerName, outerCost, outerDuration, outerCalls, {}});
  outerCost = 0;
  outerDuration = 0;
  outerCalls = 0;
  // The inner sums belong to the outer group just recorded and must not leak into the next.
  resetInner();
}

void TwoLevelTotals::resetInner() {
  innerCost = 0;
  innerDuration = 0;
  innerCalls = 0;
}

}  // namespace folioprint
