// repman/reports/user_activity.h: "DetailedUserActivity" (Daily User Activity) and
// "DetailedSumUserActivity" (users activity summary, with its spreadsheet route).
#pragma once

#include <gridcore/dataprov.h>

#include <string>
#include <utility>
#include <vector>

namespace folioprint {

class CFolioprintRep;
class CRepContext;
class CRepParamHolder;

CFolioprintRep* createDetailedUserActivity(CRepContext* ctx, CRepParamHolder* holder);
CFolioprintRep* createDetailedSumUserActivity(CRepContext* ctx, CRepParamHolder* holder);

/// Creates the summary report's provider and queries it for iid.
gridcore::HRESULT createDetailedSumUserActivityProv(const gridcore::GUID& iid, void** out);

/// The day intervals of "Intervals": items split at "|", each at ","; an item with
/// fewer than two pieces is skipped; none gives the whole day.
std::vector<std::pair<int, int>> parseIntervals(const std::string& text);

/// The report's call query with the page's filter (the connection's bound keeps a
/// restricted session to its extensions).
std::string activityCallQuery(const CRepContext& ctx);

}  // namespace folioprint
