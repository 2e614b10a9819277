// sched/sys_scheduler.h: CSysScheduler, the process-wide task scheduler.
//
// One thread sleeps until the next task of table tasks is due, at most an hour, or
// until it is woken (a page's RestartSheduler). Each time it wakes it takes the
// scheduler lock and runs
//   - once an hour the housekeeping: idle web sessions, old files in Temp and
//     Reports, the automatic backup when it is on, and the script's "OnHourPassed";
//   - when a task is due a block run: "OnBlockStart", one "ProcessTask" per due
//     task (with a CMapObj of the task's columns), the booking of each task's next
//     run, and "OnBlockEnd".
// What a task does is up to the scheduler script (the web root's scheduler.js),
// which runs in a CLegacyBasicHost beside "System", "Server", "Request" and
// "Response".
//
// Times: tasks.LastRun and tasks.StartDate are local seconds, the UTC seconds minus
// the time-zone bias.
//
// Start-up:   CSysScheduler* s = CSysScheduler::GetInstance(); s->LoadSettings(); s->Start();
// Restart:    CSysScheduler::GetInstance()->Restart();   (settings again, then wake)
// Restore:    CSysScheduler::Guard guard(*CSysScheduler::GetInstance());   (no run meanwhile)
// Shut-down:  CSysScheduler::Shutdown();   (stops and joins the thread)
//
// Threads: the script host belongs to the scheduler thread; Start, Wake, Restart,
// Stop, the lock and the settings may be used from any thread.
#pragma once

#include <platform/strmap.h>

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "script/object.h"
#include "script/script_host.h"
#include "storage/main_db.h"

class CMapObj;
class CSchedulerHost;

/// The scheduler's settings, read from the profile at start and on every restart.
struct SchedulerSettings {
  int backupPeriodDays = 7;    ///< Backup, Period
  bool backupEnabled = false;  ///< Backup, Enabled (nonzero = on)
  int sessionTimeout = 3600;   ///< Session, Timeout (seconds)
  std::string scriptPath;      ///< Web Root + "/scheduler.js"
  std::string backupFolder;    ///< CBackup::GetBackupFolder(); "" refuses backups

  /// The profile's values; paths with "/" separators.
  static SchedulerSettings FromProfile();
};

/// What the scheduler uses of the rest of the program. An empty member is skipped
/// (for dumpDatabaseTo: no automatic backup is made).
struct SchedulerServices {
  /// Seconds since 1970, UTC.
  std::function<time_t()> now;
  /// The time-zone bias at that time: UTC minus local time, in seconds.
  std::function<long(time_t now)> bias;
  /// A connection of its own on the main database; throws sqlw::CSQLError.
  std::function<CMainDBPtr()> openDatabase;
  /// The host's "System" object and its "Server"/"Request"/"Response" proxy.
  HostObjectFactory makeSystemObject;
  HostObjectFactory makeProxy;
  /// Removes the web sessions idle that many seconds or longer.
  std::function<void(int timeoutSeconds)> expireSessions;
  /// Deletes the files of the web root's Temp and Reports folders older than ageMs.
  std::function<bool(int64_t ageMs)> purgeOldFiles;
  /// Writes the compressed database dump target + ".gz"; true on success.
  std::function<bool(const std::string& target)> dumpDatabaseTo;
  /// Removes the backup's progress entry ("All", "BACKUP").
  std::function<void()> clearBackupProgress;
  /// One record in the main log.
  std::function<void(const std::string& text)> log;
};

/// The services of the running program: the system clock and zone, CStorage,
/// CSessManObj, CServerObj, a CDialServerProxy of the host's own, the application's
/// progress map and main log. The maintenance helpers come from the hooks below.
SchedulerServices DefaultSchedulerServices();

/// The maintenance helpers that the default services call (maintenance sets them
/// through ConnectMaintenanceToScheduler). Read at each use, so they may be set at
/// any time; unset, no files are purged and no automatic backup is made.
struct SchedulerHooks {
  std::function<bool(int64_t ageMs)> purgeOldFiles;
  std::function<bool(const std::string& target)> dumpDatabaseTo;
};
void SetSchedulerHooks(SchedulerHooks hooks);

/// UTC minus local time at now, in seconds (negative east of Greenwich).
long LocalTimeBias(time_t now);

class CSysScheduler {
public:
  static constexpr int kInitialWait = 60;
  static constexpr int kMaxWait = 3600;
  /// From this wait on the script host is freed until it is needed again.
  static constexpr int kFreeHostWait = 2400;
  static constexpr int kHousekeepingPeriod = 3600;
  static constexpr int64_t kPurgeAgeMs = 900000;
  /// Tasks with this period or a longer one step by months.
  static constexpr int kMonthPeriod = 2678400;
  /// The answer of GetNextRunTime, past now, when no task is enabled.
  static constexpr int kNoTaskDelay = 86400;
  /// A wake this close to the next run makes a block run; it selects the tasks due
  /// within kSelectLead.
  static constexpr int kDueLead = 60;
  static constexpr int kSelectLead = 20;
  static constexpr int kBackupSystemId = 10000;

  /// The one scheduler, made (with its settings read) on first call.
  static CSysScheduler* GetInstance();
  /// Shut-down: stops and joins the thread of the one scheduler, if it was made. The
  /// object itself stays for the rest of the process, since a restore on another
  /// thread may still hold its lock.
  static void Shutdown();

  explicit CSysScheduler(SchedulerServices services);
  /// Stops and joins the thread.
  ~CSysScheduler();
  CSysScheduler(const CSysScheduler&) = delete;
  CSysScheduler& operator=(const CSysScheduler&) = delete;

  void LoadSettings();
  void SetSettings(SchedulerSettings settings);
  SchedulerSettings GetSettings() const;

  /// Starts the thread; with runNow it wakes at once rather than after its first
  /// wait. False when a thread runs already or cannot be made.
  bool Start(bool runNow = false);
  /// Wakes the thread; false when none runs.
  bool Wake();
  /// Reads the settings again and wakes the thread (the script method RestartSheduler).
  bool Restart();
  /// Sets the stop flag, wakes the thread and joins it: the current run ends first.
  /// Does nothing on the scheduler thread itself or when no thread runs.
  void Stop();
  bool IsRunning() const;

  /// The scheduler lock: no housekeeping or block run happens while another thread
  /// holds it. Re-entrant, so a script of the scheduler may call what takes it.
  void Lock() { lock_.lock(); }
  /// False when another thread holds the lock.
  bool TryLock() { return lock_.try_lock(); }
  void Unlock() { lock_.unlock(); }
  /// Holds the scheduler lock while it lives.
  class Guard {
  public:
    explicit Guard(CSysScheduler& scheduler) : lock_(scheduler.lock_) {}

  private:
    std::lock_guard<std::recursive_mutex> lock_;
  };

  /// The smallest LastRun of the enabled tasks (local seconds); now + kNoTaskDelay
  /// when no task is enabled or the database fails (logged).
  time_t GetNextRunTime();

  // ---- The steps of the thread's loop. They run on the thread that owns the
  // script host: the scheduler thread, or a test's own thread when none runs.

  /// Seconds to wait for the next run (at most kMaxWait); also keeps that as the
  /// current wait. An overdue task gives 0 and 60 by turns.
  int ComputeWait();
  /// Under the lock: the hourly housekeeping, and a block run when a task is due.
  /// Nothing escapes.
  void RunCycle();
  /// The housekeeping, when an hour has passed since the last. Throws when the
  /// script host cannot be made.
  void Housekeeping();
  /// One block run. Throws when the script host cannot be made.
  void BlockRun();
  void FreeScriptHost();
  /// The script host, null when none is made.
  CLegacyBasicHost* GetScriptHost() const;

private:
  enum class WaitResult { TimedOut, Woken, Stopped };

  void ThreadProc();
  WaitResult WaitForWake(int seconds);
  bool EnsureScriptHost();
  void AutoBackup(time_t now, const SchedulerSettings& settings);
  void BookTasks(const std::string& succeeded, const std::vector<CMapStringToString>& failed, time_t nowLocal);
  void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
  time_t Now() const;
  long Bias(time_t now) const;

  const SchedulerServices services_;

  mutable std::mutex settingsLock_;
  SchedulerSettings settings_;

  std::recursive_mutex lock_;  // the scheduler lock

  // The wake event (auto-reset), the stop flag and whether a thread runs. Wake
  // takes only this lock, so a script may wake the scheduler while Stop joins it.
  mutable std::mutex waitLock_;
  std::condition_variable wakeCond_;
  bool woken_ = false;
  bool stop_ = false;
  bool running_ = false;

  std::mutex threadLock_;  // Start and Stop against each other
  std::thread thread_;

  // State of the scheduler thread.
  time_t lastHousekeeping_ = 0;
  time_t nextRun_ = 0;
  int wait_ = kInitialWait;
  scr::CRef<CSchedulerHost> host_;
  scr::CRef<CMapObj> taskMap_;
};
