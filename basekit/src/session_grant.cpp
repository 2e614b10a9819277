// session_grant.cpp: the rights of a web session for the report libraries.
#include <basekit/session_grant.h>

#include <cstdlib>
#include <vector>

namespace sqlw {

namespace {

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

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

}  // namespace

bool ApplySessionGrant(TSQLAccess<RSQLite28>& db, short slot, const std::string& sessionId,
                       CMapStringToString& params) {
  std::string privs, loginId;
  if (!sessionId.empty()) {
    // The privilege is the login's as table logins holds it now, not the one the session's
    // row was written with: a restored backup or a failed update leaves an older one there.
    // (The main program ends a session whose login was removed, renamed or given another
    // password.) A login that is gone, or a privilege that is no whole number, grants
    // nothing.
    bool found = false;
    if (db.SQLCompile2(slot, ("select l.acc_code, s.UserID from sessions s join logins l on (l.ID=s.UserID) "
                              "where s.ID=" + quoted(sessionId) + " and typeof(l.acc_code)='integer'").c_str()) &&
        db.SQLNext2(slot)) {
      const char* p = db.GetSQLValue2(slot, 0);
      const char* l = db.GetSQLValue2(slot, 1);
      privs = p ? p : "";
      loginId = l ? l : "";
      found = isWholeNumber(privs) && isWholeNumber(loginId);
    }
    db.SQLDone2(slot);
    if (!found) return false;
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
