// repman/reports/group_summary.h: the group summaries: Top-N ("DetailedTopNNum",
// "DetailedTopNUser"), the account code summary ("DetailedAccSum") and the summaries
// by department, user and region ("DetailedDepartsum", "DetailedUsSum",
// "DetailedRegSum", "SummaryDeptAcc"). One machinery, one table row per report.
#pragma once

#include <gridcore/dataprov.h>

#include <string>

namespace folioprint {

class CFolioprintRep;
class CRepContext;
class CRepParamHolder;

CFolioprintRep* createDetailedTopNNum(CRepContext* ctx, CRepParamHolder* holder);
CFolioprintRep* createDetailedTopNUser(CRepContext* ctx, CRepParamHolder* holder);
CFolioprintRep* createDetailedAccSum(CRepContext* ctx, CRepParamHolder* holder);
CFolioprintRep* createDetailedDepartsum(CRepContext* ctx, CRepParamHolder* holder);
CFolioprintRep* createDetailedUsSum(CRepContext* ctx, CRepParamHolder* holder);
CFolioprintRep* createDetailedRegSum(CRepContext* ctx, CRepParamHolder* holder);
CFolioprintRep* createSummaryDeptAcc(CRepContext* ctx, CRepParamHolder* holder);

/// The spreadsheet provider of one of these reports, queried for iid; E_INVALIDARG for
/// another report name.
gridcore::HRESULT createGroupSummaryProv(const std::string& report, const gridcore::GUID& iid, void** out);


}  // namespace folioprint
