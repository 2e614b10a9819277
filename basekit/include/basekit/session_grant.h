// basekit/session_grant.h: the rights of a web session, read once before a report runs.
// The fixed, the template and the spreadsheet reports all read them here, so that a
// login sees the same calls whichever library makes its report.
#pragma once

#include <basekit/sqlaccess.h>
#include <platform/strmap.h>

#include <cstdint>
#include <string>

namespace sqlw {

/// The login a web session belongs to, as table logins holds it now.
struct SessionLogin {
  int64_t number = 0;       // logins.ID
  std::string name;         // logins.name
  int64_t passDigest = 0;   // SessionPassDigest of logins.passw
  bool privsKnown = false;  // acc_code holds a whole number that fits 32 bits
  int32_t privs = 0;        // acc_code, when known
};

/// What table sessions of the main database says of a session id.
enum class SessionRow {
  kOwn,      // one row, and the login of its UserID has its UserName and PassDigest
  kNone,     // no row of that id
  kMany,     // more than one row of that id, or more than one login of its number
  kForeign,  // one row, but its login is gone, renamed, has another password, or the
             // row does not say them
};

/// The digest of a password that a session keeps of its login's (ProcessDigest: the
/// same for the life of the process); the password itself is kept nowhere.
BASEKIT_API int64_t SessionPassDigest(const std::string& password);

/// Reads the row of the web session sessionId in table sessions of db, with its login.
/// The main program's session check and the report libraries (ApplySessionGrant) read
/// a session through this alone, so that a report runs for the session the check
/// accepts and no other: a session is its login's when exactly one row holds its id
/// and table logins holds, under the row's UserID, exactly one login whose name is the
/// row's UserName and whose password gives the row's PassDigest. login is filled for
/// kOwn. Throws CSQLError when the tables cannot be read; the statement is kept with
/// the connection.
BASEKIT_API SessionRow ReadSessionLogin(SQLDB& db, const std::string& sessionId, SessionLogin& login);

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
/// An empty sessionId (a run of no web session) writes empty rights. A session that
/// ReadSessionLogin does not find its login's (no row, more than one row, a login that
/// is gone, renamed or has another password), a privilege that is no whole number and
/// a statement that fails leave params as they are and answer false: such a run must
/// not go unrestricted.
BASEKIT_API bool ApplySessionGrant(TSQLAccess<RSQLite28>& db, short slot, const std::string& sessionId,
                                   CMapStringToString& params);

}  // namespace sqlw
