// som/sess_man_obj.cpp: web sessions: the process's session database, logins,
// session checks, the XML list and expiry. Their report files: report_files.cpp.
#include "som/sess_man_obj.h"

#include <basekit/keyed_digest.h>
#include <basekit/session_grant.h>
#include <basekit/sqlaccess.h>
#include <basekit/sqlw.h>
#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <vector>

#include "app/utils.h"
#include "http/page_fiber.h"
#include "som/case_fold.h"
#include "som/login_throttle.h"
#include "som/page_text.h"
#include "som/report_files.h"
#include "som/session_db.h"
#include "storage/storage.h"

using sessdb::CBoundQuery;
using sessdb::CSessionDB;
using sessdb::OpenSessions;
using sessdb::SessionDB;

namespace {

// A session belongs to the login that started it: besides its number (which a later
// login can take over once the row is deleted), its name and a digest of its password
// (PassDigest, sqlw::ProcessDigest) are kept, and the session ends when they no longer
// match. The password itself is not kept.
constexpr char kCreateTable[] =
    "create table sessions(ID, UserID, privs, LastAccessTime, IPAddress, StartedAt, UserName, PassDigest)";
constexpr char kCreateIndex[] = "create index IX_SESSIONS_ID on sessions(ID)";
// The main database's row, which the report libraries read a session's rights from
// (sqlw::ReadSessionLogin); the check reads it back the same way.
constexpr char kInsertSession[] =
    "insert into sessions(ID, UserID, privs, LastAccessTime, IPAddress, StartedAt, UserName, PassDigest) "
    "values(?, ?, ?, CurDate(), ?, CurDate(), ?, ?)";
constexpr char kInsertOwnSession[] =
    "insert into sessions(ID, UserID, privs, LastAccessTime, IPAddress, StartedAt, UserName, PassDigest) "
    "values(?, ?, ?, CurDate(), ?, CurDate(), ?, ?)";

// A login's privilege (acc_code) when the column holds a whole number that fits; a NULL,
// a text or a real decides no rights.
bool KnownPrivilege(sqlite3_stmt* stmt, int column, int32_t& privs) {
  if (sqlite3_column_type(stmt, column) != SQLITE_INTEGER) return false;
  const int64_t value = sqlite3_column_int64(stmt, column);
  if (value < INT32_MIN || value > INT32_MAX) return false;
  privs = static_cast<int32_t>(value);
  return true;
}

// A main database made before sessions kept a digest of their login's password has no
// column PassDigest in table sessions: it gets one. False when it had one.
bool AddDigestColumn(sqlite3* main) {
  CBoundQuery q(main, "select count(*) from pragma_table_info('sessions') where lower(name)='passdigest'");
  if (!q.Step() || q.Int(0) != 0) return false;
  CBoundQuery(main, "alter table sessions add column PassDigest INTEGER").Step();
  return true;
}

}  // namespace

namespace sessdb {

CSessionDB& SessionDB() {
  static CSessionDB sessions;
  return sessions;
}

sqlite3* OpenSessions(CSessionDB& s, CStorage* storage) {
  if (s.db.IsOpened()) return s.db.handle();
  sqlw::SQLDB db;
  db.Open(":memory:", 2);
  db.initEx();
  db.ExecSQL(kCreateTable);
  db.ExecSQL(kCreateIndex);
  reportfiles::CreateTables(db.handle());
  s.db = std::move(db);
  // Rows a former run left in the main database name sessions that no longer exist;
  // a report must not take rights from them. Their report files go too: no session of
  // this run exists yet.
  try {
    CMainDBPtr main = storage->GetMainDB();
    main->ExecSQL("delete from sessions");
  } catch (sqlw::CSQLError&) {
  }
  reportfiles::RemoveAllSessionFiles();
  return s.db.handle();
}

}  // namespace sessdb

namespace {

std::string XmlEscaped(const std::string& text) { return pagetext::MarkupText(text, "&apos;"); }

}  // namespace

const scr::DispatchMap& CSessManObj::ClassDispatchMap() {
  using S = CSessManObj;
  static const scr::DispatchMap map = scr::DispatchBuilder<S, scr::CDispObject>("CSessManObj")
                                          .Property("IsLogged", &S::IsLogged)
                                          .Property("PrivCode", &S::GetPrivCode)
                                          .Property("UserName", &S::GetUserName)
                                          .Property("SessID", &S::GetSessID)
                                          .Property("LoginID", &S::GetLoginID)
                                          .Property("LoginDelay", &S::GetLoginDelay)
                                          .Property("LoginUnchecked", &S::GetLoginUnchecked)
                                          .Method("Start", &S::Start)
                                          .Method("Check", &S::Check)
                                          .Method("Abandon", &S::Abandon)
                                          .Method("ReportFile", &S::ReportFile)
                                          .Method("toXML", &S::toXML, scr::Defaults(""));
  return map;
}

CSessManObj::CSessManObj(CStorage* storage) : storage_(storage ? storage : CStorage::GetInstance()) {}

int32_t CSessManObj::SecondsOf(std::chrono::milliseconds delay) {
  return static_cast<int32_t>((delay.count() + 999) / 1000);
}

void CSessManObj::Reset() {
  logged_ = false;
  privCode_ = -1;
  userName_ = kNotLogged;
  sessId_ = "null";
  loginId_ = "null";
}

bool CSessManObj::Start(const std::string& user, const std::string& password, const std::string& address) {
  Reset();
  loginUnchecked_ = false;
  // Guessing is slowed per address. The answer waits before the password is looked at,
  // so that a guess cannot be told right before its wait is over. A guess queued beyond
  // the longest wait, or a wait cut short (the server stops, the client has gone, or the
  // page cannot step aside), refuses the attempt unchecked.
  CLoginThrottle& throttle = CLoginThrottle::Get();
  const CLoginThrottle::Duration hold = throttle.Attempt(address);
  if (hold == CLoginThrottle::kRefused ||
      (hold > CLoginThrottle::Duration::zero() && !http::CPageFiber::Sleep(hold))) {
    loginDelay_ = SecondsOf(throttle.NextDelay(address));
    loginUnchecked_ = true;
    return false;
  }
  const bool logged = StartChecked(user, password, address);
  if (logged) throttle.Forget(address);
  loginDelay_ = logged ? 0 : SecondsOf(throttle.NextDelay(address));
  return logged;
}

bool CSessManObj::StartChecked(const std::string& user, const std::string& password, const std::string& address) {
  try {
    std::string name, loginId;
    int32_t privs = 0;
    int64_t passDigest = 0;
    CMainDBPtr main = storage_->GetMainDB();
    {
      // The same name in any letter case of any script (FoldCase: SQLite's lower() knows
      // ASCII alone), but no LIKE patterns. The login whose name is the one typed comes
      // first; a name that matches only without case goes to a login only when it is the
      // one login of that password to match, or two logins whose names differ in case
      // alone would hand out each other's rights.
      CBoundQuery q(main->handle(), "select name, acc_code, id, passw from logins where passw = ?");
      q.Bind(password);
      const std::optional<std::string> typed = FoldCase(user);
      struct Candidate {
        int rows = 0;  // logins of this kind of match; the first is kept
        std::string name, id;
        int32_t privs = 0;
        int64_t passDigest = 0;
        bool privsKnown = false;
      };
      Candidate exact, other;
      while (q.Step()) {
        if (sqlite3_column_type(q.Statement(), 0) == SQLITE_NULL) continue;
        const bool same = q.Text(0) == user;
        if (!same) {
          const std::optional<std::string> folded = typed ? FoldCase(q.Text(0)) : std::nullopt;
          if (!folded || *folded != *typed) continue;
        }
        Candidate& c = same ? exact : other;
        if (c.rows++ > 0) continue;
        c.name = q.Text(0);
        c.privsKnown = KnownPrivilege(q.Statement(), 1, c.privs);
        c.id = q.Text(2);
        // As the check reads it back.
        c.passDigest = sqlw::SessionPassDigest(q.Text(3));
      }
      if (exact.rows > 1 || (exact.rows == 0 && other.rows != 1)) return false;
      const Candidate& chosen = exact.rows ? exact : other;
      // A privilege that is no whole number is not known: such a login gets no session.
      if (!chosen.privsKnown) return false;
      name = chosen.name;
      privs = chosen.privs;
      loginId = chosen.id;
      passDigest = chosen.passDigest;
    }
    const std::string id = CreateGuidString();
    const int64_t loginNumber = std::stoll(loginId);
    CSessionDB& s = SessionDB();
    {
      std::lock_guard<std::mutex> guard(s.lock);
      CBoundQuery insert(OpenSessions(s, storage_), kInsertOwnSession);
      insert.Bind(id).Bind(loginNumber).Bind(int64_t{privs}).Bind(address).Bind(name).Bind(passDigest).Step();
    }
    try {
      const auto insert = [&] {
        CBoundQuery(main->handle(), kInsertSession)
            .Bind(id)
            .Bind(loginNumber)
            .Bind(int64_t{privs})
            .Bind(address)
            .Bind(name)
            .Bind(passDigest)
            .Step();
      };
      try {
        insert();
      } catch (sqlw::CSQLError&) {
        if (!AddDigestColumn(main->handle())) throw;
        insert();
      }
    } catch (...) {
      // Without its row in the main database the reports would not see the session's
      // rights: no session then.
      std::lock_guard<std::mutex> guard(s.lock);
      CBoundQuery drop(OpenSessions(s, storage_), "delete from sessions where ID=?");
      drop.Bind(id).Step();
      throw;
    }
    logged_ = true;
    userName_ = name;
    privCode_ = privs;
    loginId_ = loginId;
    sessId_ = id;
    return true;
  } catch (sqlw::CSQLError& e) {
    throw scr::CDispException(e.getDescription());
  } catch (scr::CDispException&) {
    throw;
  } catch (...) {
    throw scr::CDispException("Unknown error in CSessManObj::Start");
  }
}

bool CSessManObj::Check(const std::string& id) {
  if (logged_) return true;
  Reset();
  try {
    int64_t loginNumber = 0, passDigest = 0;
    int32_t privs = 0;
    std::string name;
    {
      CSessionDB& s = SessionDB();
      std::lock_guard<std::mutex> guard(s.lock);
      sqlite3* db = OpenSessions(s, storage_);
      static constexpr char kSelect[] = "select ID, UserID, privs, UserName, PassDigest from sessions where ID=?";
      static constexpr char kTouch[] = "update sessions set LastAccessTime=CurDate() where ID=?";
      CBoundQuery q(db, s.Kept(kSelect));
      q.Bind(id);
      if (!q.Step()) return false;
      loginNumber = q.Int(1);
      privs = static_cast<int32_t>(q.Int(2));
      name = q.Text(3);
      passDigest = q.Int(4);
      CBoundQuery touch(db, s.Kept(kTouch));
      touch.Bind(id).Step();
    }
    // The session's row of the main database and its login as they stand now, read as
    // the report libraries read them, so that a report runs for no other session than
    // the one accepted here. A login that is gone, renamed or given another password is
    // no longer the one that logged in, whichever row holds its number now; a row that
    // is missing, names another login, or has a second row of its id (whichever comes
    // first) is not this session's: its sessions end.
    sqlw::SessionLogin now;
    const sqlw::SessionRow row = ReadMainSession(id, now);
    if (row != sqlw::SessionRow::kOwn || now.number != loginNumber || now.name != name ||
        now.passDigest != passDigest) {
      RemoveSessions({id}, storage_);
      return false;
    }
    // A privilege that is no whole number decides nothing: the check fails, and the
    // session waits for its login to be put right.
    if (!now.privsKnown) return false;
    // Its privilege now, not as it stood at the login: a lowered one holds from the
    // next request on, for pages, logs and reports alike.
    if (now.privs != privs && !ChangePrivilege(id, now.privs)) return false;
    sessId_ = id;
    loginId_ = std::to_string(loginNumber);
    userName_ = name;
    privCode_ = now.privs;
    logged_ = true;
    return true;
  } catch (...) {
    // Whatever failed, the page learns only that its login could not be checked: the
    // object stays "Not logged in", and the database's message stays out of the page.
    Reset();
    throw scr::CDispException(kMsgCheckFailed);
  }
}

sqlw::SessionRow CSessManObj::ReadMainSession(const std::string& id, sqlw::SessionLogin& login) const {
  CMainDBPtr main = storage_->GetMainDB();
  return sqlw::ReadSessionLogin(*main.get(), id, login);
}

bool CSessManObj::ChangePrivilege(const std::string& id, int32_t privs) {
  // The main database's row gives reports their rights: a session whose row cannot
  // follow the change ends.
  try {
    CMainDBPtr main = storage_->GetMainDB();
    CBoundQuery(main->handle(), "update sessions set privs=? where ID=?").Bind(int64_t{privs}).Bind(id).Step();
    CSessionDB& s = SessionDB();
    std::lock_guard<std::mutex> guard(s.lock);
    CBoundQuery(OpenSessions(s, storage_), "update sessions set privs=? where ID=?")
        .Bind(int64_t{privs})
        .Bind(id)
        .Step();
    return true;
  } catch (sqlw::CSQLError&) {
  }
  RemoveSessions({id}, storage_);
  return false;
}

std::string CSessManObj::toXML(const std::string&) {
  try {
    CSessionDB& s = SessionDB();
    std::lock_guard<std::mutex> guard(s.lock);
    CBoundQuery q(OpenSessions(s, storage_),
                  "select UserName as Name, s.LastAccessTime as LastAccessTime, s.IPAddress as IPAddress, "
                  "s.StartedAt as StartedAt from sessions s");
    std::string xml = "<sessions>";
    while (q.Step()) {
      xml += "<row>";
      for (int c = 0; c < q.Columns(); ++c) {
        const std::string name = q.Name(c);
        xml += "<" + name + ">" + XmlEscaped(q.Text(c)) + "</" + name + ">";
      }
      xml += "</row>";
    }
    return xml + "</sessions>";
  } catch (sqlw::CSQLError& e) {
    throw scr::CDispException(e.getDescription(), e.getCode());
  } catch (...) {
    throw scr::CDispException("Unknown error in CSessManObj::toXML");
  }
}

bool CSessManObj::Abandon() {
  if (!logged_) return false;
  const std::string id = sessId_;
  Reset();
  try {
    return RemoveSessions({id}, storage_);
  } catch (sqlw::CSQLError& e) {
    throw scr::CDispException(e.getDescription());
  } catch (...) {
    throw scr::CDispException("Unknown error in CSessManObj::Abandon");
  }
}

bool CSessManObj::RemoveSessions(const std::vector<std::string>& ids, CStorage* storage) {
  if (ids.empty()) return false;
  std::set<std::string> files;
  {
    CSessionDB& s = SessionDB();
    std::lock_guard<std::mutex> guard(s.lock);
    sqlite3* db = OpenSessions(s, storage);
    for (const std::string& id : ids) {
      CBoundQuery(db, "delete from sessions where ID=?").Bind(id).Step();
      files.merge(reportfiles::ForgetSession(db, id));
    }
  }
  reportfiles::RemoveFiles(ids, files);
  // The main database's row gives reports their rights: it goes too.
  CMainDBPtr main = storage->GetMainDB();
  main->BeginTrans();
  for (const std::string& id : ids) CBoundQuery(main->handle(), "delete from sessions where ID=?").Bind(id).Step();
  main->CommitTrans();
  return true;
}

bool CSessManObj::CookiesHaveFullRights(const std::string& cookies, CStorage* storage) {
  return AnyCookieSession(cookies, storage, [](const CSessManObj& s) { return s.GetPrivCode() != 1; });
}

std::string CSessManObj::ReportFile(const std::string& report, const std::string& extension) {
  if (!logged_) return "";
  return reportfiles::ReportFile(sessId_, report, extension, storage_);
}

std::optional<uint64_t> CSessManObj::ReportGrant(const std::string& sessionId, CStorage* storage) {
  if (!storage) storage = CStorage::GetInstance();
  try {
    CMainDBPtr main = storage->GetMainDB();
    TSQLAccess<sqlw::RSQLite28> access;
    access.Open(main.get());
    // Read as the report libraries read them, so that the digest changes whenever what
    // a report of the session may show changes.
    CMapStringToString rights;
    if (sessionId.empty() || !sqlw::ApplySessionGrant(access, 0, sessionId, rights)) return std::nullopt;
    std::string text;
    for (const char* key : {"_privs", "_loginID", "_exts", "_depts"}) {
      std::string value;
      rights.Lookup(key, value);
      text += value + '\n';
    }
    return sqlw::ProcessDigest(text);
  } catch (...) {
    return std::nullopt;
  }
}

bool CSessManObj::IsLive(const std::string& sessionId, CStorage* storage) {
  if (sessionId.empty()) return false;
  try {
    return scr::MakeRef<CSessManObj>(storage)->Check(sessionId);
  } catch (...) {
    return false;
  }
}

void CSessManObj::ClearFormerRun(CStorage* storage) {
  if (!storage) storage = CStorage::GetInstance();
  {
    CSessionDB& s = SessionDB();
    std::lock_guard<std::mutex> guard(s.lock);
    try {
      OpenSessions(s, storage);
    } catch (...) {
    }
  }
  reportfiles::RemoveTemporaryFiles();
}

bool CSessManObj::AnyCookieSession(const std::string& cookies, CStorage* storage,
                                   const std::function<bool(const CSessManObj&)>& accept) {
  // Any cookie may carry the session: its name is the web root's own choice.
  size_t start = 0;
  while (start < cookies.size()) {
    size_t end = cookies.find(';', start);
    if (end == std::string::npos) end = cookies.size();
    const std::string part = cookies.substr(start, end - start);
    start = end + 1;
    const size_t eq = part.find('=');
    if (eq == std::string::npos || eq + 1 >= part.size()) continue;
    try {
      auto session = scr::MakeRef<CSessManObj>(storage);
      if (session->Check(part.substr(eq + 1)) && accept(*session)) return true;
    } catch (...) {
    }
  }
  return false;
}

void CSessManObj::ExpireSessions(int timeoutSeconds, CStorage* storage) {
  if (!storage) storage = CStorage::GetInstance();
  std::vector<std::string> expired;
  try {
    CSessionDB& s = SessionDB();
    std::lock_guard<std::mutex> guard(s.lock);
    sqlite3* db = OpenSessions(s, storage);
    CBoundQuery q(db, "select ID from sessions where LastAccessTime<=(CurDate()-?)");
    q.Bind(int64_t{timeoutSeconds});
    while (q.Step()) expired.push_back(q.Text(0));
  } catch (...) {
    return;
  }
  try {
    RemoveSessions(expired, storage);
  } catch (...) {
  }
}
