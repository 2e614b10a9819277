// session_grant.cpp: the rights of a web session for the report libraries.
#include <basekit/session_grant.h>

#include <basekit/keyed_digest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

namespace sqlw {

namespace {

bool isWholeNumber(const std::string& text) {
  size_t i = text.size() > 1 && text[0] == '-' ? 1 : 0;
  if (i == text.size() || text.size() - i > 15) return false;
  for (; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

// Column 0 of every row; a statement that fails gives what it gave so far.
std::vector<std::string> column(TSQLAccess<RSQLite28>& db, short slot, const std::string& sql) {
  std::vector<std::string> values;
  if (db.SQLCompile2(slot, sql.c_str())) {
    while (db.SQLNext2(slot)) {
      const char* v = db.GetSQLValue2(slot, 0);
      if (v) values.emplace_back(v);
    }
  }
  db.SQLDone2(slot);
  return values;
}

std::string joined(const std::vector<std::string>& values) {
  std::string list;
  for (const std::string& v : values) list += (list.empty() ? "" : ",") + v;
  return list.empty() ? "-1" : list;
}

// The session's row joined to its login, compiled once per connection and kept with it:
// the main program checks a session at every request.
struct CSessionQuery : SQLDB::Extension {
  ~CSessionQuery() override { sqlite3_finalize(stmt); }
  sqlite3_stmt* stmt = nullptr;
};

const char kSessionQueryKey = 0;

constexpr char kSessionQuery[] =
    "select s.UserName, s.PassDigest, l.ID, l.name, l.passw, l.acc_code "
    "from sessions s left join logins l on (l.ID=s.UserID) where s.ID=?";

[[noreturn]] void failed(SQLDB& db, CSessionQuery& kept) {
  const CSQLError error(sqlite3_errcode(db.handle()), sqlite3_errmsg(db.handle()));
  // A statement whose table went away stays compiled against it: the next read
  // compiles it afresh.
  sqlite3_finalize(kept.stmt);
  kept.stmt = nullptr;
  throw error;
}

// The text of a column, or none for NULL (a row that does not say it).
std::optional<std::string> textOf(sqlite3_stmt* stmt, int column) {
  if (sqlite3_column_type(stmt, column) == SQLITE_NULL) return std::nullopt;
  const unsigned char* text = sqlite3_column_text(stmt, column);
  return std::string(text ? reinterpret_cast<const char*>(text) : "", sqlite3_column_bytes(stmt, column));
}

}  // namespace

int64_t SessionPassDigest(const std::string& password) { return static_cast<int64_t>(ProcessDigest(password)); }

SessionRow ReadSessionLogin(SQLDB& db, const std::string& sessionId, SessionLogin& login) {
  auto* kept = static_cast<CSessionQuery*>(db.GetExtension(&kSessionQueryKey));
  if (!kept) kept = static_cast<CSessionQuery*>(db.SetExtension(&kSessionQueryKey, std::make_unique<CSessionQuery>()));
  if (!kept->stmt && sqlite3_prepare_v2(db.handle(), kSessionQuery, -1, &kept->stmt, nullptr) != SQLITE_OK)
    failed(db, *kept);
  sqlite3_stmt* stmt = kept->stmt;
  // Resets the statement the connection still keeps: a failed step has finalized it
  // (failed()), and then there is nothing left to reset.
  struct Reset {
    CSessionQuery& kept;
    ~Reset() {
      if (!kept.stmt) return;
      sqlite3_reset(kept.stmt);
      sqlite3_clear_bindings(kept.stmt);
    }
  } reset{*kept};
  sqlite3_bind_text(stmt, 1, sessionId.data(), static_cast<int>(sessionId.size()), SQLITE_TRANSIENT);
  int rows = 0;
  SessionLogin found;
  bool own = false;
  for (int rc; (rc = sqlite3_step(stmt)) != SQLITE_DONE;) {
    if (rc != SQLITE_ROW) failed(db, *kept);
    // A second row, whichever comes first, decides nothing.
    if (++rows > 1) return SessionRow::kMany;
    const std::optional<std::string> rowName = textOf(stmt, 0), name = textOf(stmt, 3), password = textOf(stmt, 4);
    if (sqlite3_column_type(stmt, 1) != SQLITE_INTEGER || sqlite3_column_type(stmt, 2) != SQLITE_INTEGER ||
        !rowName || !name || !password || *rowName != *name)
      continue;
    found.number = sqlite3_column_int64(stmt, 2);
    found.name = *name;
    found.passDigest = SessionPassDigest(*password);
    if (found.passDigest != sqlite3_column_int64(stmt, 1)) continue;
    if (sqlite3_column_type(stmt, 5) == SQLITE_INTEGER) {
      const int64_t privs = sqlite3_column_int64(stmt, 5);
      found.privsKnown = privs >= INT32_MIN && privs <= INT32_MAX;
      if (found.privsKnown) found.privs = static_cast<int32_t>(privs);
    }
    own = true;
  }
  if (rows == 0) return SessionRow::kNone;
  if (!own) return SessionRow::kForeign;
  login = found;
  return SessionRow::kOwn;
}

bool ApplySessionGrant(TSQLAccess<RSQLite28>& db, short slot, const std::string& sessionId,
                       CMapStringToString& params) {
  std::string privs, loginId;
  if (!sessionId.empty()) {
    // The session the main program's check accepts, read the same way: a row that is not
    // its login's, or a second row of the id, grants nothing. The privilege is the
    // login's as table logins holds it now, not the one the session's row was written
    // with: a restored backup or a failed update leaves an older one there.
    SessionLogin login;
    SQLDB* conn = db.GetDB();
    try {
      if (!conn || ReadSessionLogin(*conn, sessionId, login) != SessionRow::kOwn || !login.privsKnown) return false;
    } catch (...) {
      return false;
    }
    privs = std::to_string(login.privs);
    loginId = std::to_string(login.number);
  }
  std::vector<std::string> exts, depts;
  // A login id that is no number matches no acl row.
  if (privs == "1" && isWholeNumber(loginId)) {
    const std::string& login = loginId;
    exts = column(db, slot,
                  "select quote(u.Ext) from acl a join users u on (a.objID=u.DeptID) where a.objCode=1 and "
                  "a.loginID=" + login + " and trim(u.Ext)<>'' union select quote(u.Ext) from acl a join users u on "
                  "(a.objID=u.ID) where a.objCode=2 and a.loginID=" + login + " and trim(u.Ext)<>''");
    for (const std::string& id : column(db, slot,
                                        "select objID from acl where objCode=1 and loginID=" + login +
                                            " union select u.DeptID from acl a join users u on (a.objID=u.ID) where "
                                            "a.objCode=2 and a.loginID=" + login))
      if (isWholeNumber(id)) depts.push_back(id);
  }
  params.SetAt("_privs", privs);
  params.SetAt("_loginID", loginId);
  params.SetAt("_exts", joined(exts));
  params.SetAt("_depts", joined(depts));
  return true;
}

}  // namespace sqlw
