// basekit/session_grant.h: the rights of a web session, read once before a report runs.
// The fixed, the template and the spreadsheet reports all read them here, so that a
// login sees the same calls whichever library makes its report.
#pragma once

#include <basekit/sqlaccess.h>
#include <platform/strmap.h>

#include <string>

namespace sqlw {

/// Writes the rights of the web session sessionId into params, through statement slot
/// `slot`:
/// - "_privs" and "_loginID": the privilege of the session's login as table logins holds
///   it now, and the login id;
/// - "_exts": for a restricted login (privilege "1") its extensions as a quoted SQL list
///   ("'101','102'"), "-1" for none and for every other login. They are the extensions
///   of the users of its granted departments (acl objCode 1) and of its granted users
///   (objCode 2). An empty or blank extension grants nothing: posting stores every call
///   of every user without an extension under '', whichever department the user is in,
///   so such calls are seen with full rights only;
/// - "_depts": likewise the ids of the departments its grant reaches ("1,3"): its
///   granted departments and those of its granted users.
/// An empty sessionId (a run of no web session) writes empty rights. An id that names
/// no session, a session whose login is gone or renamed, a privilege that is no whole
/// number and a statement that fails leave params as they are and answer false: such a
/// run must not go unrestricted.
BASEKIT_API bool ApplySessionGrant(TSQLAccess<RSQLite28>& db, short slot, const std::string& sessionId,
                                   CMapStringToString& params);

}  // namespace sqlw
