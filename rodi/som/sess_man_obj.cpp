// som/sess_man_obj.cpp: web sessions: the process's session database, logins,
// session checks, the XML list and expiry.
#include "som/sess_man_obj.h"

#include <basekit/sqlw.h>
#include <sqlite3.h>

#include <cctype>
#include <filesystem>
#include <map>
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

constexpr char kCreateTable[] =
    "create table sessions(ID, UserID, privs, LastAccessTime, IPAddress, StartedAt, UserName)";
constexpr char kCreateIndex[] = "create index IX_SESSIONS_ID on sessions(ID)";
// The report files that pages made for sessions: the file's name in the web root's
// Reports (a random token and the extension), its session and the name the browser
// saves it under. Nothing of the session shows in the file's name.
constexpr char kCreateReportFiles[] = "create table reportfiles(File, SessionID, SaveAs)";
constexpr char kCreateReportFilesIndex[] = "create unique index IX_REPORTFILES_FILE on reportfiles(File)";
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
  // Guessing is slowed per address. The answer waits before the password is looked at,
  // so that a guess cannot be told right before its wait is over. A guess queued beyond
  // the longest wait, or a wait cut short (the server stops, the client has gone, or the
  // page cannot step aside), refuses the attempt unchecked.
  CLoginThrottle& throttle = CLoginThrottle::Get();
  const CLoginThrottle::Duration hold = throttle.Attempt(address);
  if (hold == CLoginThrottle::kRefused ||
      (hold > CLoginThrottle::Duration::zero() && !http::CPageFiber::Sleep(hold))) {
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
    int64_t loginNumber = 0;
    int32_t privs = 0;
    {
      CSessionDB& s = SessionDB();
      std::lock_guard<std::mutex> guard(s.lock);
      sqlite3* db = OpenSessions(s, storage_);
      static constexpr char kSelect[] = "select ID, UserID, privs, UserName from sessions where ID=?";
      static constexpr char kTouch[] = "update sessions set LastAccessTime=CurDate() where ID=?";
      CBoundQuery q(db, s.Kept(kSelect));
      q.Bind(id);
      if (!q.Step()) return false;
      loginNumber = q.Int(1);
      privs = static_cast<int32_t>(q.Int(2));
      sessId_ = q.Text(0);
      loginId_ = q.Text(1);
      userName_ = q.Text(3);
      CBoundQuery touch(db, s.Kept(kTouch));
      touch.Bind(id).Step();
    }
    // The login's privilege as it stands now, not as it stood at the login: a lowered
    // one holds from the next request on, for pages, logs and reports alike.
    const int32_t current = CurrentPrivilege(loginNumber);
    if (current != privs && !ChangePrivilege(id, current)) {
      Reset();
      return false;
    }
    privCode_ = current;
    logged_ = true;
    return true;
  } catch (sqlw::CSQLError& e) {
    Reset();
    throw scr::CDispException(e.getDescription());
  } catch (...) {
    Reset();
    throw scr::CDispException("Unknown error in CSessManObj::Check");
  }
}

int32_t CSessManObj::CurrentPrivilege(int64_t loginNumber) const {
  CMainDBPtr main = storage_->GetMainDB();
  CBoundQuery q(main->handle(), "select acc_code from logins where ID=?");
  q.Bind(loginNumber);
  return q.Step() ? static_cast<int32_t>(q.Int(0)) : kNoLogin;
}

bool CSessManObj::ChangePrivilege(const std::string& id, int32_t privs) {
  // A login that is gone ends its sessions. The main database's row gives reports
  // their rights: a session whose row cannot follow the change ends too.
  bool changed = privs != kNoLogin;
  if (changed) {
    try {
      CMainDBPtr main = storage_->GetMainDB();
      CBoundQuery(main->handle(), "update sessions set privs=? where ID=?").Bind(int64_t{privs}).Bind(id).Step();
      CSessionDB& s = SessionDB();
      std::lock_guard<std::mutex> guard(s.lock);
      CBoundQuery(OpenSessions(s, storage_), "update sessions set privs=? where ID=?")
          .Bind(int64_t{privs})
          .Bind(id)
          .Step();
    } catch (sqlw::CSQLError&) {
      changed = false;
    }
  }
  if (!changed) RemoveSessions({id}, storage_);
  return changed;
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
    // The same report of a session again goes into its file: a session keeps one file
    // per report and format, as many as the pages offer.
    CBoundQuery q(db, "select File from reportfiles where SessionID=? and SaveAs=?");
    q.Bind(sessId_).Bind(saveAs);
    if (q.Step()) return "Reports/" + q.Text(0);
    const std::string file = CreateRandomToken() + "." + extension;
    CBoundQuery(db, "insert into reportfiles(File, SessionID, SaveAs) values(?, ?, ?)")
        .Bind(file)
        .Bind(sessId_)
        .Bind(saveAs)
        .Step();
    return "Reports/" + file;
  } catch (sqlw::CSQLError& e) {
    throw scr::CDispException(e.getDescription());
  }
}

namespace {

// The session and the name to save under of a token's report file; false when no
// session owns it.
bool RegisteredReportFile(const std::string& fileName, CStorage* storage, std::string* owner, std::string* saveAs) {
  try {
    CSessionDB& s = SessionDB();
    std::lock_guard<std::mutex> guard(s.lock);
    CBoundQuery q(OpenSessions(s, storage ? storage : CStorage::GetInstance()),
                  "select SessionID, SaveAs from reportfiles where File=?");
    q.Bind(fileName);
    if (!q.Step()) return false;
    if (owner) *owner = q.Text(0);
    if (saveAs) *saveAs = q.Text(1);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

bool CSessManObj::MayReadReportFile(const std::string& cookies, const std::string& fileName, CStorage* storage) {
  std::string owner;
  if (NamedByAToken(fileName)) {
    // A file no session owns (its session ended as its report was written) goes to
    // nobody.
    if (!RegisteredReportFile(fileName, storage, &owner, nullptr)) return false;
  } else if (NamedAfterASession(fileName)) {
    owner = fileName.substr(0, kSessionIdLength);
  } else {
    return true;
  }
  return AnyCookieSession(cookies, storage, [&](const CSessManObj& s) { return s.GetSessID() == owner; });
}

std::string CSessManObj::ReportFileSaveAs(const std::string& fileName, CStorage* storage) {
  std::string saveAs;
  if (NamedByAToken(fileName)) RegisteredReportFile(fileName, storage, nullptr, &saveAs);
  return saveAs;
}

bool CSessManObj::IsLive(const std::string& sessionId, CStorage* storage) {
  if (sessionId.empty()) return false;
  try {
    return scr::MakeRef<CSessManObj>(storage)->Check(sessionId);
  } catch (...) {
    return false;
  }
}

bool CSessManObj::ReportDone(const std::string& sessionId, const std::string& outputPath, CStorage* storage) {
  if (IsLive(sessionId, storage)) return false;
  // The session ended while its report ran: the files it had went with it, and what
  // the report wrote goes now. A template report writes its spreadsheet where the PDF
  // would stand, so a token's file goes in both forms.
  namespace fs = std::filesystem;
  RemoveReportFiles({sessionId});
  std::vector<fs::path> doomed = {outputPath};
  if (NamedByAToken(fs::path(outputPath).filename().string()))
    for (const char* extension : {".pdf", ".xls"}) doomed.push_back(fs::path(outputPath).replace_extension(extension));
  for (const fs::path& file : doomed) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(file, ec);
    if (!ec && (fs::is_regular_file(status) || fs::is_symlink(status))) fs::remove(file, ec);
  }
  return true;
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
