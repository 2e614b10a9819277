// som/sess_man_obj.h: CSessManObj, the web session manager that pages see as
// "Session".
//
//   Session.Start(user, password, address) -> logged in    Session.Check(id) -> known
//   Session.IsLogged  Session.PrivCode  Session.UserName  Session.SessID  Session.LoginID
//   Session.LoginDelay: after a failed Start, the seconds the next attempt from its
//   address will wait (login_throttle.h); 0 when it will not
//   Session.LoginUnchecked: the last Start refused its attempt without looking at the
//   password (its address was held, the wait would run too long or was cut short)
//   Session.toXML("") -> "<sessions><row><Name>..</Name>...</row></sessions>"
//   Session.ReportFile(report, "pdf" | "xls") -> "Reports/<token>.pdf" (report_files.h)
//
// A session belongs to the login that started it: when that login is removed, renamed
// or given another password, its sessions end at their next check, whichever login
// takes its number later. A session's privilege is its login's as table logins holds
// it at each check: a changed privilege holds from the next request on.
//
// Sessions live in one in-memory database of the process (table sessions), so they
// end with the program. Each session is also written to table sessions of the main
// database, where the report libraries read a session's rights; that table is
// emptied when the process first uses sessions, and expired rows leave both. A check
// reads that row as the report libraries do (sqlw::ReadSessionLogin): a session whose
// id has no row there, or more than one, or a row that is not its login's, ends.
//
// Database errors raise automation exceptions with the error's text; a wrong user
// name or password is no error (Start answers false). One object per page engine;
// the session database is shared by every thread under one lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <basekit/session_grant.h>

#include "script/dispatch.h"

class CStorage;

class CSessManObj : public scr::CDispObject {
  SCR_DECLARE_DISPATCH()
public:
  static constexpr char kNotLogged[] = "Not logged in";
  /// What a page hears when its session could not be checked (the database failed).
  static constexpr char kMsgCheckFailed[] = "The login could not be checked.";

  /// storage: where main-database connections come from; null means CStorage::GetInstance().
  explicit CSessManObj(CStorage* storage = nullptr);

  bool IsLogged() const { return logged_; }
  int32_t GetPrivCode() const { return privCode_; }
  const std::string& GetUserName() const { return userName_; }
  const std::string& GetSessID() const { return sessId_; }
  const std::string& GetLoginID() const { return loginId_; }
  int32_t GetLoginDelay() const { return loginDelay_; }
  bool GetLoginUnchecked() const { return loginUnchecked_; }

  /// Logs in against table logins: the password must match exactly, the user name
  /// without regard to letter case in any script (case_fold.h). Creates a session with
  /// a new id. An address that failed too often is answered only after a wait
  /// (login_throttle.h).
  bool Start(const std::string& user, const std::string& password, const std::string& address);
  /// Takes over the session of that id and records the access. True at once when
  /// this object is logged in already.
  bool Check(const std::string& id);
  /// The open sessions as XML, every value escaped.
  std::string toXML(const std::string& unused);

  /// Ends this object's session: its entry and its row in the main database's
  /// sessions go. False when it holds none.
  bool Abandon();
  /// Whether a cookie carries a live session with full rights: any but a login
  /// restricted to some extensions (privilege code 1).
  static bool CookiesHaveFullRights(const std::string& cookies, CStorage* storage = nullptr);
  /// A report file of this session for one run of a report (reportfiles::ReportFile);
  /// "" when not logged in.
  std::string ReportFile(const std::string& report, const std::string& extension);
  /// Whether any cookie's value is the id of a live session for which accept holds.
  static bool AnyCookieSession(const std::string& cookies, CStorage* storage,
                               const std::function<bool(const CSessManObj&)>& accept);
  /// Whether the id is that of a live session.
  static bool IsLive(const std::string& sessionId, CStorage* storage = nullptr);
  /// A digest of the rights a report of the session reads (sqlw::ApplySessionGrant):
  /// equal digests, equal rights. None when the main database holds no such session.
  static std::optional<uint64_t> ReportGrant(const std::string& sessionId, CStorage* storage = nullptr);
  /// At start: the sessions of a former run and their report files go, and whatever
  /// temporary file a report killed half-way left in the web root's Reports.
  static void ClearFormerRun(CStorage* storage = nullptr);
  /// Removes the sessions idle for timeoutSeconds or longer (the scheduler's hourly
  /// housekeeping). Failures are ignored.
  static void ExpireSessions(int timeoutSeconds, CStorage* storage = nullptr);

private:
  void Reset();
  /// The session's row of the main database with its login (sqlw::ReadSessionLogin).
  sqlw::SessionRow ReadMainSession(const std::string& id, sqlw::SessionLogin& login) const;
  /// Gives the session the login's new privilege; a change the main database's row
  /// cannot follow ends the session (false).
  bool ChangePrivilege(const std::string& id, int32_t privs);
  /// Start once its wait is over.
  bool StartChecked(const std::string& user, const std::string& password, const std::string& address);
  static int32_t SecondsOf(std::chrono::milliseconds delay);
  /// Removes sessions by id, from the session database and the main database.
  static bool RemoveSessions(const std::vector<std::string>& ids, CStorage* storage);

  CStorage* storage_;
  bool logged_ = false;
  int32_t privCode_ = -1;
  std::string userName_ = kNotLogged;
  std::string sessId_ = "null";
  std::string loginId_ = "null";
  int32_t loginDelay_ = 0;
  bool loginUnchecked_ = false;
};
