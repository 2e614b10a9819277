// repman/reports/listing_reports.h: the call-listing template reports: grouped by
// user, extension, department, contact, category and region, the custom listings and
// the account-code listings.
#pragma once

#include <gridcore/dataprov.h>

namespace folioprint {

// Declares one factory per call-listing report, with the same signature throughout, so a caller
// can treat them alike: context and parameter holder go in, a report comes out as a CFolioprintRep
// pointer. Forward declarations are enough for that and keep the report classes out of this
// header. The user, department and region listings read the context again while generating, so it
// must outlive the report.
class CFolioprintRep;
class CRepContext;
class CRepParamHolder;

CFolioprintRep* createDetailedUsers(CRepContext* ctx, CRepParamHolder* holder);
CFolioprintRep* createDetailedExtentions(CRepContext* ctx, CRepParamHolder* holder);
CFolioprintRep* createDetailedDepts(CRepContext* ctx, CRepParamHolder* holder);
CFolioprintRep* createDetailedDeptAcc(CRepContext* ctx, CRepParamHolder* holder);
CFolioprintRep* createDetailedContacts(CRepContext* ctx, CRepParamHolder* holder);
CFolioprintRep* createDetailedContacts1(CRepContext* ctx, CRepParamHolder* holder);
CFolioprintRep* createDetailedCats(CRepContext* ctx, CRepParamHolder* holder);
CFolioprintRep* createDetailedRegions(CRepContext* ctx, CRepParamHolder* holder);
CFolioprintRep* createDetailedCustom(CRepContext* ctx, CRepParamHolder* holder);
CFolioprintRep* createDetailedCustom2(CRepContext* ctx, CRepParamHolder* holder);
CFolioprintRep* createDetailedAcc(CRepContext* ctx, CRepParamHolder* holder);
CFolioprintRep* createDetailedAccClass(CRepContext* ctx, CRepParamHolder* holder);

}  // namespace folioprint
