// som/sess_man_obj.cpp: web sessions: the process's session database, logins,
// session checks, the XML list and expiry.
#include "som/sess_man_obj.h"

#include <basekit/sqlw.h>
#include <sqlite3.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "app/utils.h"
#include "http/page_fiber.h"
#include "maint/maint_paths.h"
#include "som/login_throttle.h"
#include "som/page_text.h"
#include "storage/storage.h"

namespace {

constexpr char kCreateTable[] =
    "create table sessions(ID, UserID, privs, LastAccessTime, IPAddress, StartedAt, UserName)";
constexpr char kCreateIndex[] = "create index IX_SESSIONS_ID on sessions(ID)";
constexpr char kInsertSession[] =
    "insert into sessions(ID, UserID, privs, LastAccessTime, IPAddress, StartedAt, UserName) "
    "values(?, ?, ?, CurDate(), ?, CurDate(), ?)";

// One statement with bound parameters: user names, passwords and session ids are
// data and never become SQL text. Errors throw sqlw::CSQLError.
class CBoundQuery {
public:
  CBoundQuery(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) Fail();
  }
  /// On a statement its owner keeps: reset, not finalized, when done.
  CBoundQuery(sqlite3* db, sqlite3_stmt* kept) : db_(db), stmt_(kept), kept_(true) {}
  ~CBoundQuery() {
    if (!kept_) {
      sqlite3_finalize(stmt_);
      return;
    }
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  CBoundQuery(const CBoundQuery&) = delete;
  CBoundQuery& operator=(const CBoundQuery&) = delete;

  CBoundQuery& Bind(const std::string& text) {
    sqlite3_bind_text(stmt_, ++bound_, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  CBoundQuery& Bind(int64_t value) {
    sqlite3_bind_int64(stmt_, ++bound_, value);
    return *this;
  }
  /// True while a row is ready.
  bool Step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) Fail();
    return false;
  }
  int Columns() const { return sqlite3_column_count(stmt_); }
  const char* Name(int column) const { return sqlite3_column_name(stmt_, column); }
  /// "" for NULL.
  std::string Text(int column) const {
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    return text ? std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(stmt_, column)) : "";
  }
  int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }

private:
  [[noreturn]] void Fail() { throw sqlw::CSQLError(sqlite3_errcode(db_), sqlite3_errmsg(db_)); }

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  bool kept_ = false;
  int bound_ = 0;
};

// The session database of the process. Every use holds the lock.
struct CSessionDB {
  ~CSessionDB() {
    for (auto& kept : statements) sqlite3_finalize(kept.second);
  }
  /// The statement of sql, compiled on first use and kept: every page checks its session.
  sqlite3_stmt* Kept(const char* sql) {
    sqlite3_stmt*& stmt = statements[sql];
    if (!stmt && sqlite3_prepare_v2(db.handle(), sql, -1, &stmt, nullptr) != SQLITE_OK) {
      sqlw::CSQLError error(sqlite3_errcode(db.handle()), sqlite3_errmsg(db.handle()));
      statements.erase(sql);
      throw error;
    }
    return stmt;
  }
  std::mutex lock;
  sqlw::SQLDB db;
  std::map<const char*, sqlite3_stmt*> statements;  // by the address of their text
};

CSessionDB& SessionDB() {
  static CSessionDB sessions;
  return sessions;
}

// Report pages name a session's files "Reports/<session id>-<report>.<ext>" below the
// web root, which serves them to anyone who knows the name: they go with the session.
// Only regular files and links whose names begin with an id and a "-" are touched.
template <class Owned>
void RemoveReportFiles(Owned owned) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path folder = fs::path(maint::WebRoot()) / "Reports";
  std::vector<fs::path> doomed;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!owned(it->path().filename().string())) continue;
    // A link goes itself; what it points to stays.
    std::error_code statusError;
    const fs::file_status status = it->symlink_status(statusError);
    if (!statusError && (fs::is_regular_file(status) || fs::is_symlink(status))) doomed.push_back(it->path());
  }
  for (const fs::path& file : doomed) fs::remove(file, ec);
}

void RemoveReportFiles(const std::vector<std::string>& ids) {
  RemoveReportFiles([&ids](const std::string& name) {
    for (const std::string& id : ids)
      if (!id.empty() && name.size() > id.size() + 1 && name.compare(0, id.size(), id) == 0 && name[id.size()] == '-')
        return true;
    return false;
  });
}

constexpr size_t kSessionIdLength = 36;

// Whether the name begins with a session id as sessions get them (a UUID in lower-case
// text) and a "-".
bool NamedAfterASession(const std::string& name) {
  static constexpr char kShape[] = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx-";
  static_assert(sizeof kShape == kSessionIdLength + 2);
  if (name.size() <= sizeof kShape - 1) return false;
  for (size_t i = 0; i < sizeof kShape - 1; ++i) {
    const char c = name[i];
    if (kShape[i] == '-' ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Whether the name is that of a report's file while it is written: "<file>.pdf" or
// "<file>.xls" and six letters or digits (mkstemp's).
bool TemporaryReportFile(const std::string& name) {
  if (name.size() < 12) return false;
  const std::string ext = name.substr(name.size() - 11, 5);
  if (ext != ".pdf." && ext != ".xls.") return false;
  for (size_t i = name.size() - 6; i < name.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

// The session database, opened on first use; call with its lock held.
sqlite3* OpenSessions(CSessionDB& s, CStorage* storage) {
  if (s.db.IsOpened()) return s.db.handle();
  sqlw::SQLDB db;
  db.Open(":memory:", 2);
  db.initEx();
  db.ExecSQL(kCreateTable);
  db.ExecSQL(kCreateIndex);
  s.db = std::move(db);
  // Rows a former run left in the main database name sessions that no longer exist;
  // a report must not take rights from them. Their report files go too: no session of
  // this run exists yet.
  try {
    CMainDBPtr main = storage->GetMainDB();
    main->ExecSQL("delete from sessions");
  } catch (sqlw::CSQLError&) {
  }
  RemoveReportFiles(NamedAfterASession);
  return s.db.handle();
}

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
                                          .Method("Start", &S::Start)
                                          .Method("Check", &S::Check)
                                          .Method("Abandon", &S::Abandon)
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
  // Guessing is slowed per address. The answer waits before the password is looked at,
  // so that a guess cannot be told right before its wait is over; a wait cut short (the
  // server stops, or the page cannot step aside) refuses the attempt unchecked.
  CLoginThrottle& throttle = CLoginThrottle::Get();
  const CLoginThrottle::Duration hold = throttle.Attempt(address);
  if (hold > CLoginThrottle::Duration::zero() && !http::CPageFiber::Sleep(hold)) {
    loginDelay_ = SecondsOf(throttle.NextDelay(address));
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
    CMainDBPtr main = storage_->GetMainDB();
    {
      // "=" on lower(): the same name in any letter case, but no LIKE patterns.
      CBoundQuery q(main->handle(), "select name, acc_code, id from logins where passw = ? and lower(name) = lower(?)");
      q.Bind(password).Bind(user);
      if (!q.Step()) return false;
      name = q.Text(0);
      privs = static_cast<int32_t>(q.Int(1));
      loginId = q.Text(2);
    }
    const std::string id = CreateGuidString();
    const int64_t loginNumber = std::stoll(loginId);
    CSessionDB& s = SessionDB();
    {
      std::lock_guard<std::mutex> guard(s.lock);
      CBoundQuery insert(OpenSessions(s, storage_), kInsertSession);
      insert.Bind(id).Bind(loginNumber).Bind(int64_t{privs}).Bind(address).Bind(name).Step();
    }
    try {
      CBoundQuery insert(main->handle(), kInsertSession);
      insert.Bind(id).Bind(loginNumber).Bind(int64_t{privs}).Bind(address).Bind(name).Step();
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
    CSessionDB& s = SessionDB();
    std::lock_guard<std::mutex> guard(s.lock);
    sqlite3* db = OpenSessions(s, storage_);
    static constexpr char kSelect[] = "select ID, UserID, privs, UserName from sessions where ID=?";
    static constexpr char kTouch[] = "update sessions set LastAccessTime=CurDate() where ID=?";
    CBoundQuery q(db, s.Kept(kSelect));
    q.Bind(id);
    if (!q.Step()) return false;
    sessId_ = q.Text(0);
    loginId_ = q.Text(1);
    privCode_ = static_cast<int32_t>(q.Int(2));
    userName_ = q.Text(3);
    logged_ = true;
    CBoundQuery touch(db, s.Kept(kTouch));
    touch.Bind(id).Step();
    return true;
  } catch (sqlw::CSQLError& e) {
    throw scr::CDispException(e.getDescription());
  } catch (...) {
    throw scr::CDispException("Unknown error in CSessManObj::Check");
  }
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
  {
    CSessionDB& s = SessionDB();
    std::lock_guard<std::mutex> guard(s.lock);
    sqlite3* db = OpenSessions(s, storage);
    for (const std::string& id : ids) CBoundQuery(db, "delete from sessions where ID=?").Bind(id).Step();
  }
  RemoveReportFiles(ids);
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

bool CSessManObj::MayReadReportFile(const std::string& cookies, const std::string& fileName, CStorage* storage) {
  if (!NamedAfterASession(fileName)) return true;
  const std::string owner = fileName.substr(0, kSessionIdLength);
  return AnyCookieSession(cookies, storage, [&](const CSessManObj& s) { return s.GetSessID() == owner; });
}

void CSessManObj::ReportDone(const std::string& sessionId, CStorage* storage) {
  if (sessionId.empty()) return;
  try {
    if (scr::MakeRef<CSessManObj>(storage)->Check(sessionId)) return;
  } catch (...) {
    // Not known to be live: its files go.
  }
  RemoveReportFiles({sessionId});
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
  RemoveReportFiles(TemporaryReportFile);
}

template <class Accept>
bool CSessManObj::AnyCookieSession(const std::string& cookies, CStorage* storage, Accept accept) {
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
