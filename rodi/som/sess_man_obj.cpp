// som/sess_man_obj.cpp: web sessions: the process's session database, logins,
// session checks, the XML list and expiry.
#include "som/sess_man_obj.h"

#include <basekit/keyed_digest.h>
#include <basekit/session_grant.h>
#include <basekit/sqlaccess.h>
#include <basekit/sqlw.h>
#include <sqlite3.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <vector>

#include "app/utils.h"
#include "http/page_fiber.h"
#include "maint/maint_paths.h"
#include "som/login_throttle.h"
#include "som/page_text.h"
#include "storage/storage.h"

namespace {

// A session belongs to the login that started it: besides its number (which a later
// login can take over once the row is deleted), its name and a digest of its password
// (PassDigest, sqlw::ProcessDigest) are kept, and the session ends when they no longer
// match. The password itself is not kept.
constexpr char kCreateTable[] =
    "create table sessions(ID, UserID, privs, LastAccessTime, IPAddress, StartedAt, UserName, PassDigest)";
constexpr char kCreateIndex[] = "create index IX_SESSIONS_ID on sessions(ID)";
// The report files that pages made for sessions: the file's name in the web root's
// Reports (a random token and the extension), its session and the name the browser
// saves it under. Nothing of the session shows in the file's name. Each run of a report
// has a file of its own; State says how far its run has come (ReportState), and Rights is
// the digest of the rights the report was made under, NULL when they changed while it
// ran: the file is served while its session's rights still give that digest.
constexpr char kCreateReportFiles[] = "create table reportfiles(File, SessionID, SaveAs, State, Rights)";
constexpr char kCreateReportFilesIndex[] = "create unique index IX_REPORTFILES_FILE on reportfiles(File)";
constexpr char kCreateReportFilesSessionIndex[] = "create index IX_REPORTFILES_SESSION on reportfiles(SessionID)";
// The main database's row, which the report libraries read a session's rights from.
constexpr char kInsertSession[] =
    "insert into sessions(ID, UserID, privs, LastAccessTime, IPAddress, StartedAt, UserName) "
    "values(?, ?, ?, CurDate(), ?, CurDate(), ?)";
constexpr char kInsertOwnSession[] =
    "insert into sessions(ID, UserID, privs, LastAccessTime, IPAddress, StartedAt, UserName, PassDigest) "
    "values(?, ?, ?, CurDate(), ?, CurDate(), ?, ?)";

// How far the run of a report file has come.
enum ReportState : int64_t {
  kIssued = 0,   // named for a page, no run yet
  kRunning = 1,  // handed to a report worker
  kMade = 2,     // the run succeeded; Rights says under which rights
};

// A login's privilege (acc_code) when the column holds a whole number that fits; a NULL,
// a text or a real decides no rights.
bool KnownPrivilege(sqlite3_stmt* stmt, int column, int32_t& privs) {
  if (sqlite3_column_type(stmt, column) != SQLITE_INTEGER) return false;
  const int64_t value = sqlite3_column_int64(stmt, column);
  if (value < INT32_MIN || value > INT32_MAX) return false;
  privs = static_cast<int32_t>(value);
  return true;
}

// The digest of a password as sessions keep it.
int64_t PassDigest(const std::string& password) {
  return static_cast<int64_t>(sqlw::ProcessDigest(password));
}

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
  CBoundQuery& Bind(std::optional<int64_t> value) {
    if (!value) {
      sqlite3_bind_null(stmt_, ++bound_);
      return *this;
    }
    return Bind(*value);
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
  sqlite3_stmt* Statement() const { return stmt_; }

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

// The login row that a session check reads, compiled once per main-database connection
// and kept with it (pooled connections serve page after page); finalized before the
// connection closes.
struct CLoginQuery : sqlw::SQLDB::Extension {
  ~CLoginQuery() override { sqlite3_finalize(stmt); }
  sqlite3_stmt* stmt = nullptr;
};

const char kLoginQueryKey = 0;

sqlite3_stmt* LoginQuery(sqlw::SQLDB& db) {
  auto* kept = static_cast<CLoginQuery*>(db.GetExtension(&kLoginQueryKey));
  if (!kept) kept = static_cast<CLoginQuery*>(db.SetExtension(&kLoginQueryKey, std::make_unique<CLoginQuery>()));
  if (!kept->stmt &&
      sqlite3_prepare_v2(db.handle(), "select acc_code, name, passw from logins where ID=?", -1, &kept->stmt,
                         nullptr) != SQLITE_OK) {
    sqlite3_finalize(kept->stmt);
    kept->stmt = nullptr;
    throw sqlw::CSQLError(sqlite3_errcode(db.handle()), sqlite3_errmsg(db.handle()));
  }
  return kept->stmt;
}

void ForgetLoginQuery(sqlw::SQLDB& db) {
  if (auto* kept = static_cast<CLoginQuery*>(db.GetExtension(&kLoginQueryKey))) {
    sqlite3_finalize(kept->stmt);
    kept->stmt = nullptr;
  }
}

// Report pages name a session's files by a token of their own below the web root's
// Reports (formerly "<session id>-<report>.<ext>"); they go with the session. Only
// regular files and links are touched.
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

// The files named after these sessions, and those named in files.
void RemoveReportFiles(const std::vector<std::string>& ids, const std::set<std::string>& files = {}) {
  RemoveReportFiles([&](const std::string& name) {
    if (files.count(name)) return true;
    for (const std::string& id : ids)
      if (!id.empty() && name.size() > id.size() + 1 && name.compare(0, id.size(), id) == 0 && name[id.size()] == '-')
        return true;
    return false;
  });
}

constexpr size_t kTokenLength = 32;

// Whether the name is that of a report file as pages get them: a token of 32 lower-case
// hex digits and ".pdf" or ".xls".
bool NamedByAToken(const std::string& name) {
  if (name.size() != kTokenLength + 4) return false;
  for (size_t i = 0; i < kTokenLength; ++i)
    if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) return false;
  const std::string ext = name.substr(kTokenLength);
  return ext == ".pdf" || ext == ".xls";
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
  db.ExecSQL(kCreateReportFiles);
  db.ExecSQL(kCreateReportFilesIndex);
  db.ExecSQL(kCreateReportFilesSessionIndex);
  s.db = std::move(db);
  // Rows a former run left in the main database name sessions that no longer exist;
  // a report must not take rights from them. Their report files go too: no session of
  // this run exists yet.
  try {
    CMainDBPtr main = storage->GetMainDB();
    main->ExecSQL("delete from sessions");
  } catch (sqlw::CSQLError&) {
  }
  RemoveReportFiles([](const std::string& name) { return NamedAfterASession(name) || NamedByAToken(name); });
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
      // "=" on lower(): the same name in any letter case, but no LIKE patterns. The login
      // whose name is the one typed comes first; a name that matches only without case
      // goes to a login only when it is the one login of that password to match, or two
      // logins whose names differ in case alone would hand out each other's rights.
      CBoundQuery q(main->handle(),
                    "select name, acc_code, id, passw from logins where passw = ? and lower(name) = lower(?)");
      q.Bind(password).Bind(user);
      struct Candidate {
        int rows = 0;  // logins of this kind of match; the first is kept
        std::string name, id;
        int32_t privs = 0;
        int64_t passDigest = 0;
        bool privsKnown = false;
      };
      Candidate exact, other;
      while (q.Step()) {
        Candidate& c = q.Text(0) == user ? exact : other;
        if (c.rows++ > 0) continue;
        c.name = q.Text(0);
        c.privsKnown = KnownPrivilege(q.Statement(), 1, c.privs);
        c.id = q.Text(2);
        // As the check reads it back.
        c.passDigest = PassDigest(q.Text(3));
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
    // The login as it stands now. One that is gone, renamed or given another password
    // is no longer the one that logged in, whichever row holds its number now: its
    // sessions end.
    const LoginNow now = CurrentLogin(loginNumber);
    if (!now.found || now.name != name || now.passDigest != passDigest) {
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

CSessManObj::LoginNow CSessManObj::CurrentLogin(int64_t loginNumber) const {
  CMainDBPtr main = storage_->GetMainDB();
  LoginNow now;
  try {
    CBoundQuery q(main->handle(), LoginQuery(*main.get()));
    q.Bind(loginNumber);
    if (!q.Step()) return now;
    now.found = true;
    now.privsKnown = KnownPrivilege(q.Statement(), 0, now.privs);
    now.name = q.Text(1);
    now.passDigest = PassDigest(q.Text(2));
  } catch (sqlw::CSQLError&) {
    // A statement whose table went away stays compiled against it: the next check
    // compiles it afresh.
    ForgetLoginQuery(*main.get());
    throw;
  }
  return now;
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
      CBoundQuery q(db, "select File from reportfiles where SessionID=?");
      q.Bind(id);
      while (q.Step()) files.insert(q.Text(0));
      CBoundQuery(db, "delete from reportfiles where SessionID=?").Bind(id).Step();
    }
  }
  RemoveReportFiles(ids, files);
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
  if (report.empty() || report.size() > 64 || (extension != "pdf" && extension != "xls"))
    throw scr::CDispException("ReportFile: a report name of letters and digits and pdf or xls");
  for (char c : report)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-')
      throw scr::CDispException("ReportFile: a report name of letters and digits and pdf or xls");
  const std::string saveAs = report + "." + extension;
  try {
    CSessionDB& s = SessionDB();
    std::lock_guard<std::mutex> guard(s.lock);
    sqlite3* db = OpenSessions(s, storage_);
    // Each run its own file, so that an earlier link never serves a later report. A
    // name handed out for a run that never started has no file: it goes, so that
    // refused forms do not pile up names.
    CBoundQuery(db, "delete from reportfiles where SessionID=? and SaveAs=? and State=?")
        .Bind(sessId_)
        .Bind(saveAs)
        .Bind(int64_t{kIssued})
        .Step();
    const std::string file = CreateRandomToken() + "." + extension;
    CBoundQuery(db, "insert into reportfiles(File, SessionID, SaveAs, State) values(?, ?, ?, ?)")
        .Bind(file)
        .Bind(sessId_)
        .Bind(saveAs)
        .Bind(int64_t{kIssued})
        .Step();
    return "Reports/" + file;
  } catch (sqlw::CSQLError& e) {
    throw scr::CDispException(e.getDescription());
  }
}

namespace {

// What the sessions know of a token's report file.
struct RegisteredFile {
  std::string owner;   // its session
  std::string saveAs;  // the name the browser saves it under
  bool made = false;   // its run succeeded
  std::optional<uint64_t> grant;  // the rights it was made under, when they held still
};

// False when no session owns the file.
bool FindReportFile(const std::string& fileName, CStorage* storage, RegisteredFile& found) {
  try {
    CSessionDB& s = SessionDB();
    std::lock_guard<std::mutex> guard(s.lock);
    CBoundQuery q(OpenSessions(s, storage ? storage : CStorage::GetInstance()),
                  "select SessionID, SaveAs, State, Rights, Rights is null from reportfiles where File=?");
    q.Bind(fileName);
    if (!q.Step()) return false;
    found.owner = q.Text(0);
    found.saveAs = q.Text(1);
    found.made = q.Int(2) == kMade;
    if (!q.Int(4)) found.grant = static_cast<uint64_t>(q.Int(3));
    return true;
  } catch (...) {
    return false;
  }
}

// Whether the file lies in the web root's report folder itself.
bool InReportFolder(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path folder = fs::weakly_canonical(fs::path(maint::WebRoot()) / "Reports", ec);
  if (ec) return false;
  const fs::path parent = fs::weakly_canonical(fs::path(path).parent_path(), ec);
  return !ec && parent == folder;
}

// The file names a token's report may stand under: a template report writes its
// spreadsheet where the PDF would stand.
std::vector<std::string> TokenFileForms(const std::string& fileName) {
  if (!NamedByAToken(fileName)) return {fileName};
  const std::string token = fileName.substr(0, kTokenLength);
  return {token + ".pdf", token + ".xls"};
}

}  // namespace

bool CSessManObj::MayReadReportFile(const std::string& cookies, const std::string& fileName, CStorage* storage) {
  // Only what a run of a session made is served from the report folder: a file no session
  // owns (put there by hand, its session ended as its report was written, or a newer run
  // took its place) goes to nobody, nor does one whose run has not succeeded.
  RegisteredFile file;
  if (!FindReportFile(fileName, storage, file) || !file.made || !file.grant) return false;
  // The session's rights as they stand after its check: a file made under other rights
  // (a wider grant since narrowed) is not served.
  return AnyCookieSession(cookies, storage, [&](const CSessManObj& s) {
    return s.GetSessID() == file.owner && ReportGrant(file.owner, storage) == file.grant;
  });
}

std::string CSessManObj::ReportFileSaveAs(const std::string& fileName, CStorage* storage) {
  RegisteredFile file;
  FindReportFile(fileName, storage, file);
  return file.saveAs;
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

void CSessManObj::ReportStarting(const std::string& sessionId, const std::string& outputPath, CStorage* storage) {
  const std::vector<std::string> forms = TokenFileForms(std::filesystem::path(outputPath).filename().string());
  try {
    CSessionDB& s = SessionDB();
    std::lock_guard<std::mutex> guard(s.lock);
    sqlite3* db = OpenSessions(s, storage ? storage : CStorage::GetInstance());
    for (const std::string& file : forms)
      CBoundQuery(db, "update reportfiles set State=? where File=? and SessionID=? and State=?")
          .Bind(int64_t{kRunning})
          .Bind(file)
          .Bind(sessionId)
          .Bind(int64_t{kIssued})
          .Step();
  } catch (...) {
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

bool CSessManObj::ReportDone(const std::string& sessionId, const std::string& outputPath, bool made,
                             std::optional<uint64_t> grantBefore, CStorage* storage) {
  namespace fs = std::filesystem;
  if (!storage) storage = CStorage::GetInstance();
  const bool live = IsLive(sessionId, storage);
  const std::string fileName = fs::path(outputPath).filename().string();
  const std::vector<std::string> forms = TokenFileForms(fileName);
  // The rights once the library has read them: equal to those before, they are the
  // ones the report was made under.
  std::optional<uint64_t> grant;
  if (live && made && grantBefore) {
    const std::optional<uint64_t> after = ReportGrant(sessionId, storage);
    if (after == grantBefore) grant = after;
  }
  std::set<std::string> doomed, olderFiles;
  bool owned = false;
  if (live) {
    try {
      CSessionDB& s = SessionDB();
      std::lock_guard<std::mutex> guard(s.lock);
      sqlite3* db = OpenSessions(s, storage);
      int64_t row = 0;
      std::string saveAs;
      for (const std::string& file : forms) {
        CBoundQuery q(db, "select rowid, SaveAs, SessionID from reportfiles where File=?");
        q.Bind(file);
        if (!q.Step()) continue;
        // Another session's file is not this run's to settle.
        if (q.Text(2) != sessionId) return false;
        row = q.Int(0);
        saveAs = q.Text(1);
        owned = true;
      }
      if (!owned && made && !NamedByAToken(fileName) && InReportFolder(outputPath)) {
        // A file the page named itself in the report folder is its session's too: served
        // to it alone, and gone with it.
        CBoundQuery(db, "insert into reportfiles(File, SessionID, SaveAs, State) values(?, ?, ?, ?)")
            .Bind(fileName)
            .Bind(sessionId)
            .Bind(fileName)
            .Bind(int64_t{kRunning})
            .Step();
        row = sqlite3_last_insert_rowid(db);
        saveAs = fileName;
        owned = true;
      }
      if (owned && !made) {
        // A failed run leaves the session's earlier file of the report as it was.
        CBoundQuery(db, "delete from reportfiles where rowid=?").Bind(row).Step();
        owned = false;
      } else if (owned) {
        // No grant (the rights changed while it ran): the file is never served.
        std::optional<int64_t> stamp;
        if (grant) stamp = static_cast<int64_t>(*grant);
        CBoundQuery(db, "update reportfiles set State=?, Rights=? where rowid=?")
            .Bind(int64_t{kMade})
            .Bind(stamp)
            .Bind(row)
            .Step();
        // The session's earlier runs of the same report go: disk stays bounded, and
        // their links answer 404 rather than another report.
        CBoundQuery older(db, "select File from reportfiles where SessionID=? and SaveAs=? and rowid<?");
        older.Bind(sessionId).Bind(saveAs).Bind(row);
        while (older.Step())
          for (const std::string& file : TokenFileForms(older.Text(0))) olderFiles.insert(file);
        CBoundQuery(db, "delete from reportfiles where SessionID=? and SaveAs=? and rowid<?")
            .Bind(sessionId)
            .Bind(saveAs)
            .Bind(row)
            .Step();
      }
    } catch (sqlw::CSQLError&) {
      owned = false;
    }
  } else {
    // The session ended while its report ran: the files it had went with it.
    RemoveReportFiles({sessionId});
  }
  // What no session owns now is served to nobody: it goes too. A file the page named
  // itself, outside the sessions' names, stays while its session lives.
  if (!owned && (!live || NamedByAToken(fileName)))
    for (const std::string& file : forms) doomed.insert(file);
  if (!olderFiles.empty()) RemoveReportFiles({}, olderFiles);
  if (!doomed.empty()) {
    const fs::path folder = fs::path(outputPath).parent_path();
    for (const std::string& file : doomed) {
      std::error_code ec;
      const fs::path path = folder / file;
      const fs::file_status status = fs::symlink_status(path, ec);
      if (!ec && (fs::is_regular_file(status) || fs::is_symlink(status))) fs::remove(path, ec);
    }
  }
  return !live;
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
