// sched/sys_scheduler.cpp: the scheduler thread, its housekeeping, the block runs
// of the scheduler script and the booking of each task's next run.
#include "sched/sys_scheduler.h"

#include <basekit/sqlw.h>
#include <platform/profile.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "app/rodi_app.h"
#include "http/request.h"
#include "maint/backup.h"
#include "maint/maint_paths.h"
#include "sched/map_obj.h"
#include "som/dial_server_proxy.h"
#include "som/progid/server_obj.h"
#include "som/sess_man_obj.h"
#include "storage/storage.h"

using scr::CRef;
using scr::Variant;

// The scheduler's host: a CLegacyBasicHost whose error text can be cleared, so that a
// failure logged after a call is that call's and not an earlier one's.
class CSchedulerHost : public CLegacyBasicHost {
public:
  using CLegacyBasicHost::CLegacyBasicHost;
  void ClearErrorText() { SetErrorText(""); }
};

namespace {

/// A value for an SQL text: an integer as it is, anything else as a quoted literal.
/// Task ids come from the table, and the table is edited through pages.
std::string SqlValue(const std::string& text) {
  size_t digits = text.size() > 1 && text[0] == '-' ? 1 : 0;
  if (digits < text.size() && text.find_first_not_of("0123456789", digits) == std::string::npos) return text;
  char* quoted = sqlite3_mprintf("%Q", text.c_str());
  if (!quoted) throw std::bad_alloc();
  std::string result = quoted;
  sqlite3_free(quoted);
  return result;
}

std::string MapValue(const CMapStringToString& map, const char* key, const char* def = "") {
  const std::string* value = map.Find(key);
  return value ? *value : def;
}

std::string Formatted(const char* format, va_list args) {
  char buffer[2048];
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  return n > 0 ? std::string(buffer) : std::string();
}

// The maintenance helpers, read at each use.
std::mutex& HooksLock() {
  static std::mutex lock;
  return lock;
}
SchedulerHooks& Hooks() {
  static SchedulerHooks hooks;
  return hooks;
}
SchedulerHooks CurrentHooks() {
  std::lock_guard<std::mutex> guard(HooksLock());
  return Hooks();
}

std::mutex& InstanceLock() {
  static std::mutex lock;
  return lock;
}
CSysScheduler*& Instance() {
  static CSysScheduler* instance = nullptr;
  return instance;
}

// The task's next regular run, as local seconds. Daily steps (a period below a month)
// count whole periods from StartDate past the given time; the division is made in
// floating point, as the SQL engine the tasks were first written for did.
constexpr char kNextRegularRun[] = "StartDate+Period*(round((%lld-StartDate)/(Period*1.0)+0.5))";
// Monthly steps keep the day and the wall-clock time of LastRun (both local) and take
// the month after the current one. The zone-free conversion keeps local seconds
// local, so the time of day does not move when daylight saving changes in between.
constexpr char kNextMonthlyRun[] =
    "MakeGMTDatetime(printdatetime(LastRun, '%%d'), %d+round(Period/2678400.0), %d, printdatetime(LastRun, '%%H'), "
    "printdatetime(LastRun, '%%M'), printdatetime(LastRun, '%%S'), '')";

}  // namespace

// ---- Settings and services ------------------------------------------------------

SchedulerSettings SchedulerSettings::FromProfile() {
  SchedulerSettings s;
  s.backupPeriodDays = platform::GetProfileInt("Backup", "Period", 7);
  s.backupEnabled = platform::GetProfileInt("Backup", "Enabled", 0) != 0;
  s.sessionTimeout = platform::GetProfileInt("Session", "Timeout", 3600);
  s.scriptPath = maint::WebRoot() + "/scheduler.js";
  // Outside the web root, which serves every file it holds.
  s.backupFolder = CBackup::GetBackupFolder();
  return s;
}

void SetSchedulerHooks(SchedulerHooks hooks) {
  std::lock_guard<std::mutex> guard(HooksLock());
  Hooks() = std::move(hooks);
}

long LocalTimeBias(time_t now) {
  struct tm local {};
  if (localtime_r(&now, &local)) return -local.tm_gmtoff;
  tzset();
  return timezone - (daylight ? 3600 : 0);
}

SchedulerServices DefaultSchedulerServices() {
  SchedulerServices s;
  s.now = [] { return time(nullptr); };
  s.bias = LocalTimeBias;
  s.openDatabase = [] { return CStorage::GetInstance()->GetMainDB(); };
  s.makeSystemObject = MakeServerObj;
  s.makeProxy = [](CScriptHost& owner) -> CRef<scr::CDispObject> {
    // Bound to a request of its own, which carries no header, query or body, and to
    // the scheduler's host, through which its script files load.
    auto proxy = scr::MakeRef<CDialServerProxy>();
    proxy->Bind(std::make_shared<CRequest>(), nullptr);
    proxy->BindScriptHost(&owner);
    return CRef<scr::CDispObject>(proxy);
  };
  s.expireSessions = [](int timeout) { CSessManObj::ExpireSessions(timeout); };
  s.purgeOldFiles = [](int64_t ageMs) {
    SchedulerHooks hooks = CurrentHooks();
    return hooks.purgeOldFiles && hooks.purgeOldFiles(ageMs);
  };
  s.dumpDatabaseTo = [](const std::string& target) {
    SchedulerHooks hooks = CurrentHooks();
    return hooks.dumpDatabaseTo && hooks.dumpDatabaseTo(target);
  };
  s.clearBackupProgress = [] { GetApp()->KillProgressBar("All", "BACKUP"); };
  s.log = [](const std::string& text) { LogMain("%s", text.c_str()); };
  return s;
}

// ---- The singleton and the thread -------------------------------------------------

CSysScheduler* CSysScheduler::GetInstance() {
  std::lock_guard<std::mutex> guard(InstanceLock());
  CSysScheduler*& instance = Instance();
  if (!instance) {
    instance = new CSysScheduler(DefaultSchedulerServices());
    instance->LoadSettings();
  }
  return instance;
}

void CSysScheduler::Shutdown() {
  CSysScheduler* instance;
  {
    std::lock_guard<std::mutex> guard(InstanceLock());
    instance = Instance();
  }
  // Joined without the instance lock: the script may still reach GetInstance meanwhile.
  if (instance) instance->Stop();
}

CSysScheduler::CSysScheduler(SchedulerServices services) : services_(std::move(services)) {}

CSysScheduler::~CSysScheduler() {
  Stop();
  FreeScriptHost();
}

void CSysScheduler::LoadSettings() { SetSettings(SchedulerSettings::FromProfile()); }

void CSysScheduler::SetSettings(SchedulerSettings settings) {
  std::lock_guard<std::mutex> guard(settingsLock_);
  settings_ = std::move(settings);
}

SchedulerSettings CSysScheduler::GetSettings() const {
  std::lock_guard<std::mutex> guard(settingsLock_);
  return settings_;
}

bool CSysScheduler::Start(bool runNow) {
  std::lock_guard<std::mutex> guard(threadLock_);
  if (thread_.joinable()) return false;
  {
    std::lock_guard<std::mutex> wait(waitLock_);
    stop_ = false;
    woken_ = runNow;
    running_ = true;
  }
  try {
    thread_ = std::thread(&CSysScheduler::ThreadProc, this);
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> wait(waitLock_);
    running_ = false;
    return false;
  }
  return true;
}

bool CSysScheduler::Wake() {
  {
    std::lock_guard<std::mutex> guard(waitLock_);
    if (!running_) return false;
    woken_ = true;
  }
  wakeCond_.notify_all();
  return true;
}

bool CSysScheduler::Restart() {
  LoadSettings();
  return Wake();
}

void CSysScheduler::Stop() {
  std::lock_guard<std::mutex> guard(threadLock_);
  if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
  {
    std::lock_guard<std::mutex> wait(waitLock_);
    stop_ = true;
  }
  wakeCond_.notify_all();
  thread_.join();
  std::lock_guard<std::mutex> wait(waitLock_);
  running_ = false;
  stop_ = false;
  woken_ = false;
}

bool CSysScheduler::IsRunning() const {
  std::lock_guard<std::mutex> guard(waitLock_);
  return running_;
}

CSysScheduler::WaitResult CSysScheduler::WaitForWake(int seconds) {
  std::unique_lock<std::mutex> guard(waitLock_);
  bool signalled = wakeCond_.wait_for(guard, std::chrono::seconds(seconds), [this] { return stop_ || woken_; });
  if (stop_) return WaitResult::Stopped;
  if (!signalled) return WaitResult::TimedOut;
  woken_ = false;
  return WaitResult::Woken;
}

void CSysScheduler::ThreadProc() {
  for (;;) {
    int wait = ComputeWait();
    // A long sleep ahead: the host is made again when it is needed.
    if (wait >= kFreeHostWait) FreeScriptHost();
    WaitResult woke = WaitForWake(wait);
    if (woke == WaitResult::Stopped) break;
    if (woke == WaitResult::Woken) ComputeWait();
    RunCycle();
  }
  // The host's engine belongs to this thread: it goes here.
  FreeScriptHost();
}

// ---- The steps of the loop --------------------------------------------------------

time_t CSysScheduler::Now() const { return services_.now ? services_.now() : time(nullptr); }

long CSysScheduler::Bias(time_t now) const { return services_.bias ? services_.bias(now) : LocalTimeBias(now); }

void CSysScheduler::Log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = Formatted(format, args);
  va_end(args);
  if (services_.log) services_.log(text);
}

time_t CSysScheduler::GetNextRunTime() {
  time_t now = Now();
  try {
    CMainDBPtr db = services_.openDatabase();
    sqlw::SQLQuery q(db.get());
    q.SQLCompile("select ifnull(min(LastRun), 'null') from tasks where State='true'");
    if (q.SQLNext()) {
      const char* value = q.SQLValue(0);
      std::string text = value ? value : "";
      long long next = std::strtoll(text.c_str(), nullptr, 10);
      if (next != 0 || text.starts_with("0")) return static_cast<time_t>(next);
    }
  } catch (sqlw::CSQLError& e) {
    Log("Error in CSysScheduler::GetNextRunTime(): %.200s", e.getDescription());
  } catch (...) {
    Log("Unknown error in CSysScheduler::GetNextRunTime()");
  }
  return now + kNoTaskDelay;
}

int CSysScheduler::ComputeWait() {
  nextRun_ = GetNextRunTime();
  time_t now = Now();
  long long wait = static_cast<long long>(nextRun_) + Bias(now) - now;
  wait = std::min<long long>(wait, kMaxWait);
  // Overdue: at once after a long wait, else a minute, so that a task that stays due
  // (no script host) is tried every other minute rather than in a tight loop.
  if (wait < 1) wait = wait_ > 59 ? 0 : 60;
  wait_ = static_cast<int>(wait);
  return wait_;
}

void CSysScheduler::RunCycle() {
  try {
    Guard guard(*this);
    Housekeeping();
    time_t now = Now();
    if (now - Bias(now) + kDueLead >= nextRun_) BlockRun();
  } catch (...) {
    // Nothing stops the scheduler; the guard has released the lock.
  }
}

CLegacyBasicHost* CSysScheduler::GetScriptHost() const { return host_.get(); }

bool CSysScheduler::EnsureScriptHost() {
  if (host_ && taskMap_) return true;
  FreeScriptHost();
  const std::string path = GetSettings().scriptPath;
  auto host = scr::MakeRef<CSchedulerHost>(services_.makeSystemObject, services_.makeProxy);
  std::string text;
  if (!host->Init() || !host->LoadScriptFile(path.c_str(), text) || !host->RunScriptText(text, path) ||
      !host->Connect())
    return false;
  host_ = std::move(host);
  taskMap_ = scr::MakeRef<CMapObj>();
  return true;
}

void CSysScheduler::FreeScriptHost() {
  // The engine first: its script values hold counts on the task map.
  host_ = nullptr;
  taskMap_ = nullptr;
}

void CSysScheduler::Housekeeping() {
  time_t now = Now();
  if (now - lastHousekeeping_ < kHousekeepingPeriod) return;
  const SchedulerSettings settings = GetSettings();
  // Each step on its own: one that fails must not keep the others, or the tasks, from running.
  try {
    if (services_.expireSessions) services_.expireSessions(settings.sessionTimeout);
  } catch (...) {
  }
  try {
    if (services_.purgeOldFiles) services_.purgeOldFiles(kPurgeAgeMs);
  } catch (...) {
  }
  if (settings.backupEnabled && !settings.backupFolder.empty()) {
    try {
      AutoBackup(now, settings);
    } catch (...) {
    }
  }

  lastHousekeeping_ = now;
  if (!EnsureScriptHost()) throw std::runtime_error("No script host allocated");
  host_->ClearErrorText();
  if (scr::FAILED(host_->CallFunction("OnHourPassed", {Variant()}, nullptr)))
    Log("Error in Scheduler::OnHourPassed: %.256s", host_->GetErrorText().c_str());
}

void CSysScheduler::AutoBackup(time_t now, const SchedulerSettings& settings) {
  CMainDBPtr db;
  try {
    db = services_.openDatabase();
    bool known = false;
    long long last = 0;
    {
      sqlw::SQLQuery q(db.get());
      q.SQLCompileF("select value from system where id=%d", kBackupSystemId);
      if (q.SQLNext()) {
        known = true;
        const char* value = q.SQLValue(0);
        last = value ? std::strtoll(value, nullptr, 10) : 0;
      }
    }
    if (known && last != 0 && last + static_cast<long long>(settings.backupPeriodDays) * 86400 >= now) return;

    std::error_code ec;
    std::filesystem::create_directories(settings.backupFolder, ec);
    char stamp[64] = "";
    ctime_r(&now, stamp);
    std::string name = stamp;
    if (!name.empty() && name.back() == '\n') name.pop_back();
    std::replace(name.begin(), name.end(), ':', '_');
    bool dumped = services_.dumpDatabaseTo && services_.dumpDatabaseTo(settings.backupFolder + "/backup " + name);
    if (services_.clearBackupProgress) services_.clearBackupProgress();
    if (dumped)
      db->ExecSQLF("begin; delete from system where id=%d;insert into system(id, value) values(%d, %lld); commit;",
                   kBackupSystemId, kBackupSystemId, static_cast<long long>(now));
  } catch (sqlw::CSQLError& e) {
    Log("%s", e.getDescription());
    if (db) db->ExecSQL_("rollback", nullptr, nullptr, 0);
  }
}

void CSysScheduler::BlockRun() {
  if (!EnsureScriptHost()) throw std::runtime_error("No script host or xmap allocated");
  host_->ClearErrorText();
  if (scr::FAILED(host_->CallFunction("OnBlockStart", {Variant()}, nullptr)))
    Log("Error in Scheduler::OnBlockStart: %.256s", host_->GetErrorText().c_str());

  const time_t now = Now();
  const time_t nowLocal = now - Bias(now);
  std::vector<CMapStringToString> due;
  try {
    CMainDBPtr db = services_.openDatabase();
    sqlw::SQLQuery q(db.get());
    q.SQLCompileF(
        "select ID, Name, Period, StartDate, Type, Prop1, Prop2, Prop3, Schedule, State, Executor, Template, "
        "DispTemplate, Prop4, Prop5, MaxTries, TriesMade, ResetFlag from tasks where State='true' and LastRun<=%lld",
        static_cast<long long>(nowLocal + kSelectLead));
    while (q.SQLNext()) {
      CMapStringToString task;
      for (int i = 0; i < q.SQLColCount(); ++i) {
        const char* value = q.SQLValue(i);
        task.SetAt(q.SQLName(i), value ? value : "");
      }
      due.push_back(std::move(task));
    }
  } catch (sqlw::CSQLError& e) {
    // No task this time; the script still sees its block end.
    Log("Error in Scheduler::BlockRun: %.256s", e.getDescription());
    due.clear();
  }

  std::string succeeded = "-1";
  std::vector<CMapStringToString> failed;
  try {
    for (CMapStringToString& task : due) {
      taskMap_->Assign(task);
      host_->ClearErrorText();
      scr::HRESULT hr = host_->CallFunction("ProcessTask", {Variant(taskMap_)}, nullptr);
      if (scr::SUCCEEDED(hr)) {
        succeeded.append(",").append(SqlValue(MapValue(task, "ID")));
        continue;
      }
      if (!host_->GetErrorText().empty()) task.SetAt("LastErrorDesc", host_->GetErrorText());
      char code[16];
      std::snprintf(code, sizeof code, "0x%x", static_cast<unsigned>(hr));
      task.SetAt("LastError", code);
      failed.push_back(std::move(task));
    }
  } catch (...) {
    Log("Unknown error in Scheduler::ProcessTask basic cycle.");
  }
  if (succeeded != "-1" || !failed.empty()) BookTasks(succeeded, failed, nowLocal);

  host_->ClearErrorText();
  if (scr::FAILED(host_->CallFunction("OnBlockEnd", {Variant()}, nullptr)))
    Log("Error in Scheduler::OnBlockEnd: %.256s", host_->GetErrorText().c_str());
}

void CSysScheduler::BookTasks(const std::string& succeeded, const std::vector<CMapStringToString>& failed,
                              time_t nowLocal) {
  struct tm today {};
  gmtime_r(&nowLocal, &today);  // local seconds read as UTC give the local date
  const int month = today.tm_mon + 1;
  const int year = today.tm_year + 1900;
  const long long selectTime = static_cast<long long>(nowLocal) + kSelectLead;
  const long long runTime = nowLocal;
  const std::string regular = kNextRegularRun;
  const std::string monthly = kNextMonthlyRun;

  CMainDBPtr db;
  try {
    db = services_.openDatabase();
  } catch (...) {
    return;
  }
  db->BeginTrans();
  try {
    if (succeeded != "-1") {
      db->ExecSQLF(("update tasks set LastRun=" + regular +
                    ", LastError=0, LastErrorDesc='', LastRunTime=%lld, TriesMade=1, ResetFlag=1 "
                    "where ID in (%s) and Period<2678400")
                       .c_str(),
                   selectTime, runTime, succeeded.c_str());
      db->ExecSQLF(("update tasks set LastRun=" + monthly +
                    ", LastError=0, LastErrorDesc='', LastRunTime=%lld, TriesMade=1, ResetFlag=1 "
                    "where ID in (%s) and Period>=2678400")
                       .c_str(),
                   month, year, runTime, succeeded.c_str());
    }
    for (const CMapStringToString& task : failed) {
      const int maxTries = std::atoi(MapValue(task, "MaxTries").c_str());
      const int triesMade = std::atoi(MapValue(task, "TriesMade").c_str());
      const long long period = std::atoll(MapValue(task, "Period").c_str());
      const bool reset = std::atoi(MapValue(task, "ResetFlag").c_str()) != 0;
      const std::string id = SqlValue(MapValue(task, "ID"));
      std::string code = MapValue(task, "LastError");
      if (code.empty()) code = "-1";
      std::string desc = MapValue(task, "LastErrorDesc");
      if (desc.empty()) desc = "Unknow Error";
      const int tries = reset ? 1 : triesMade + 1;
      if (tries < maxTries) {
        db->ExecSQLF(
            "update tasks set LastRun=%lld+RetryWait, ResetFlag=0, LastError='%q', LastErrorDesc='%q', "
            "LastRunTime=%lld, TriesMade=%d where ID=%s",
            runTime, code.c_str(), desc.c_str(), runTime, tries, id.c_str());
      } else if (period > kMonthPeriod - 1) {
        db->ExecSQLF(("update tasks set LastRun=" + monthly +
                      ", LastError='%q', LastErrorDesc='%q', LastRunTime=%lld, TriesMade=%d, ResetFlag=1 where ID=%s")
                         .c_str(),
                     month, year, code.c_str(), desc.c_str(), runTime, tries, id.c_str());
      } else {
        db->ExecSQLF(("update tasks set LastRun=" + regular +
                      ", LastError='%q', LastErrorDesc='%q', LastRunTime=%lld, TriesMade=%d, ResetFlag=1 where ID=%s")
                         .c_str(),
                     selectTime, code.c_str(), desc.c_str(), runTime, tries, id.c_str());
      }
    }
  } catch (sqlw::CSQLError&) {
    // A database error ends the booking; what was booked so far is committed.
  }
  db->CommitTrans();
}
