// The task scheduler on a real main database, with the clock and the time-zone bias
// of the test's own: the wait for the next task, the selection and booking of due
// tasks, retries, the script's callbacks, the hourly housekeeping and automatic
// backup, and the thread's wake and stop.
#include <gtest/gtest.h>

#include <platform/profile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "main_db.h"
#include "sched/sys_scheduler.h"
#include "script/dispatch.h"

using scr::CDispObject;
using scr::CRef;
using scr::MakeRef;

namespace {

/// Local seconds of a wall-clock time (they count like UTC seconds).
time_t Local(int year, int month, int day, int hour, int minute, int second = 0) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return timegm(&t);
}

// The script's calls in order, as the scheduler script reports them.
class Notes {
public:
  void Add(const std::string& text) {
    std::lock_guard<std::mutex> guard(lock_);
    notes_.push_back(text);
    changed_.notify_all();
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> guard(lock_);
    return std::exchange(notes_, {});
  }
  /// Waits until text was noted; false after a generous deadline (the test hangs
  /// no longer than that when the thread never gets there).
  bool WaitFor(const std::string& text) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(30),
                             [&] { return std::find(notes_.begin(), notes_.end(), text) != notes_.end(); });
  }

private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> notes_;
};

// "System" and "Server" of the test's host: System.Note(text) records a call.
class CNoteObj : public CDispObject {
  SCR_DECLARE_DISPATCH()
public:
  explicit CNoteObj(Notes* notes) : notes_(notes) {}
  void Note(const std::string& text) { notes_->Add(text); }

private:
  Notes* notes_;
};

const scr::DispatchMap& CNoteObj::ClassDispatchMap() {
  static const scr::DispatchMap map =
      scr::DispatchBuilder<CNoteObj, CDispObject>("CNoteObj").Method("Note", &CNoteObj::Note);
  return map;
}

const char kScript[] = R"(function OnHourPassed(a) { System.Note("hour"); }
function OnBlockStart(a) { System.Note("start"); }
function ProcessTask(task) {
  System.Note("task " + task.Get("ID") + " " + task.Get("Name"));
  if (task.Get("Prop1") == "fail") throw new Error("it's broken");
}
function OnBlockEnd(a) { System.Note("end"); }
)";

class SchedulerTest : public ::testing::Test {
protected:
  void SetUp() override {
    db = std::make_unique<smdr_test::MainDB>("rodi_sched");
    WriteScript(kScript);
    settings.scriptPath = db->dir + "/scheduler.js";
    settings.backupFolder = db->dir + "/bak";
    NewScheduler();
  }
  void TearDown() override {
    scheduler.reset();
    db.reset();
  }

  void NewScheduler() {
    scheduler.reset();
    SchedulerServices s;
    s.now = [this] {
      if (failClock) throw std::runtime_error("clock");
      return now.load();
    };
    s.bias = [this](time_t) { return bias.load(); };
    s.openDatabase = [this] {
      CMainDBPtr p(new CMainDB);
      p->Open(db->path.c_str(), 1);
      p->initEx();
      return p;
    };
    s.makeSystemObject = [this](CScriptHost&) { return CRef<CDispObject>(MakeRef<CNoteObj>(&notes)); };
    s.makeProxy = s.makeSystemObject;
    s.expireSessions = [this](int timeout) { notes.Add("expire " + std::to_string(timeout)); };
    s.purgeOldFiles = [this](int64_t age) {
      notes.Add("purge " + std::to_string(age));
      return true;
    };
    s.dumpDatabaseTo = [this](const std::string& target) {
      notes.Add("dump " + target);
      return dumpResult;
    };
    s.clearBackupProgress = [this] { notes.Add("progress"); };
    s.log = [this](const std::string& text) { logged.push_back(text); };
    scheduler = std::make_unique<CSysScheduler>(std::move(s));
    scheduler->SetSettings(settings);
  }

  void WriteScript(const std::string& text) { std::ofstream(db->dir + "/scheduler.js") << text; }

  /// One wake of the scheduler thread's loop, run here.
  void Wake() {
    scheduler->ComputeWait();
    scheduler->RunCycle();
  }

  struct Task {
    int id;
    std::string name;
    time_t lastRun;
    long long period;
    time_t startDate;
    std::string prop1 = "";
    std::string state = "true";
  };
  void AddTask(const Task& t) {
    db->exec("insert into tasks(ID, Name, LastRun, Period, StartDate, Prop1, State, RetryWait) values(" +
             std::to_string(t.id) + ", '" + t.name + "', " + std::to_string(t.lastRun) + ", " +
             std::to_string(t.period) + ", " + std::to_string(t.startDate) + ", '" + t.prop1 + "', '" + t.state +
             "', 600)");
  }
  std::string Column(int id, const std::string& column) {
    return db->value("select " + column + " from tasks where ID=" + std::to_string(id));
  }

  std::unique_ptr<smdr_test::MainDB> db;
  SchedulerSettings settings;
  std::unique_ptr<CSysScheduler> scheduler;
  Notes notes;
  std::vector<std::string> logged;
  std::atomic<time_t> now{Local(2024, 3, 4, 9, 0)};
  std::atomic<long> bias{0};
  std::atomic<bool> failClock{false};
  bool dumpResult = true;
};

TEST_F(SchedulerTest, WaitsUntilTheNextEnabledTaskAtMostAnHour) {
  const time_t t = now;
  struct Case {
    const char* what;
    std::vector<Task> tasks;
    long bias;
    int wait;
  } cases[] = {
      {"no task", {}, 0, 3600},
      {"disabled task", {{1, "A", t - 100, 86400, t, "", "false"}}, 0, 3600},
      {"task in 100 s", {{1, "A", t + 100, 86400, t}, {2, "B", t + 500, 86400, t}}, 0, 100},
      {"task in 100 s, local time an hour ahead", {{1, "A", t + 3600 + 100, 86400, t}}, -3600, 100},
      {"task in two hours", {{1, "A", t + 7200, 86400, t}}, 0, 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    db->exec("delete from tasks");
    for (const Task& task : c.tasks) AddTask(task);
    bias = c.bias;
    EXPECT_EQ(scheduler->ComputeWait(), c.wait);
  }
  db->exec("delete from tasks");
  EXPECT_EQ(scheduler->GetNextRunTime(), t + 86400);
  EXPECT_TRUE(logged.empty());
}

TEST_F(SchedulerTest, BooksTheNextRunOfEachTask) {
  struct Case {
    const char* what;
    time_t startDate, lastRun;
    long long period;
    time_t nowLocal;
    long bias;
    time_t next;
  } cases[] = {
      {"daily at 08:00, run at 08:00:05", Local(2024, 3, 1, 8, 0), Local(2024, 3, 4, 8, 0), 86400,
       Local(2024, 3, 4, 8, 0, 5), 0, Local(2024, 3, 5, 8, 0)},
      {"daily, overdue after a long stop", Local(2024, 3, 1, 8, 0), Local(2024, 3, 1, 8, 0), 86400,
       Local(2024, 3, 11, 11, 0), 0, Local(2024, 3, 12, 8, 0)},
      {"daily, first run still ahead", Local(2024, 3, 5, 8, 0), Local(2024, 3, 4, 9, 0), 86400,
       Local(2024, 3, 4, 9, 0), 0, Local(2024, 3, 5, 8, 0)},
      {"monthly on the 15th at 02:00", Local(2024, 1, 15, 2, 0), Local(2024, 3, 15, 2, 0), 2678400,
       Local(2024, 3, 15, 2, 0, 5), 0, Local(2024, 4, 15, 2, 0)},
      {"monthly, local time an hour ahead", Local(2024, 1, 15, 2, 0), Local(2024, 3, 15, 2, 0), 2678400,
       Local(2024, 3, 15, 2, 0, 5), -3600, Local(2024, 4, 15, 2, 0)},
      {"yearly", Local(2024, 3, 15, 2, 0), Local(2024, 3, 15, 2, 0), 31536000, Local(2024, 3, 15, 2, 0, 5), 0,
       Local(2025, 3, 15, 2, 0)},
      {"monthly in December", Local(2024, 1, 15, 2, 0), Local(2024, 12, 15, 2, 0), 2678400,
       Local(2024, 12, 15, 2, 0, 5), 0, Local(2025, 1, 15, 2, 0)},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NewScheduler();
    AddTask({++id, "T", c.lastRun, c.period, c.startDate});
    bias = c.bias;
    now = c.nowLocal + c.bias;
    Wake();
    EXPECT_EQ(Column(id, "LastRun"), std::to_string(c.next));
    EXPECT_EQ(Column(id, "LastRunTime"), std::to_string(c.nowLocal));
    EXPECT_EQ(Column(id, "TriesMade") + Column(id, "ResetFlag") + Column(id, "LastError"), "110");
  }
  EXPECT_TRUE(logged.empty());
}

TEST_F(SchedulerTest, DueTasksRunTogetherBetweenBlockStartAndEnd) {
  const time_t local = now;
  AddTask({1, "first", local - 7200, 86400, local - 7200});
  AddTask({2, "second", local - 86400 * 3, 86400, local - 86400 * 3});
  AddTask({3, "later", local + 7200, 86400, local + 7200});
  AddTask({4, "off", local - 60, 86400, local - 60, "", "false"});
  Wake();
  EXPECT_EQ(notes.Take(), (std::vector<std::string>{"expire 3600", "purge 900000", "hour", "start", "task 1 first",
                                                    "task 2 second", "end"}));
  // Within the hour: no housekeeping, and nothing is due any more.
  now = now + 600;
  Wake();
  EXPECT_TRUE(notes.Take().empty());
  now = now + 3000;
  Wake();
  EXPECT_EQ(notes.Take(), (std::vector<std::string>{"expire 3600", "purge 900000", "hour"}));
}

TEST_F(SchedulerTest, AWakeShortlyBeforeATaskMakesAnEmptyBlockRun) {
  const time_t local = now;
  AddTask({1, "soon", local + 40, 86400, local + 40});
  Wake();
  // The due test allows 60 s of lead, the selection only 20.
  EXPECT_EQ(notes.Take(), (std::vector<std::string>{"expire 3600", "purge 900000", "hour", "start", "end"}));
  EXPECT_EQ(Column(1, "LastRun"), std::to_string(local + 40));
  db->exec("update tasks set LastRun=" + std::to_string(local + 90));
  Wake();
  EXPECT_TRUE(notes.Take().empty());
}

TEST_F(SchedulerTest, AFailingTaskIsRetriedUntilMaxTries) {
  const time_t start = Local(2024, 3, 1, 9, 0);
  AddTask({1, "mail", now, 86400, start, "fail"});
  struct Step {
    time_t lastRun;
    const char* triesMade;
    const char* resetFlag;
  } steps[] = {
      {now + 600, "1", "0"},
      {now + 1200, "2", "0"},
      {Local(2024, 3, 5, 9, 0), "3", "1"},  // MaxTries reached: the next regular run
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.triesMade);
    Wake();
    EXPECT_EQ(Column(1, "LastRun"), std::to_string(step.lastRun));
    EXPECT_EQ(Column(1, "TriesMade"), step.triesMade);
    EXPECT_EQ(Column(1, "ResetFlag"), step.resetFlag);
    EXPECT_EQ(Column(1, "LastError"), "0x80020009");
    // The script's error text, apostrophes included.
    EXPECT_EQ(Column(1, "LastErrorDesc"),
              "Script error detected at line 5.\n"
              "Source line:   if (task.Get(\"Prop1\") == \"fail\") throw new Error(\"it's broken\");\n"
              "Description: it's broken");
    EXPECT_EQ(Column(1, "LastRunTime"), std::to_string(now.load()));
    now = now + 600;
  }
  // A success the next day clears the error and starts counting again.
  db->exec("update tasks set Prop1=''");
  now = Local(2024, 3, 5, 9, 0);
  Wake();
  EXPECT_EQ(Column(1, "LastRun"), std::to_string(Local(2024, 3, 6, 9, 0)));
  EXPECT_EQ(Column(1, "TriesMade") + Column(1, "ResetFlag") + Column(1, "LastError") + Column(1, "LastErrorDesc"),
            "110");
}

TEST_F(SchedulerTest, ScriptFailuresAreLoggedAndTheRunGoesOn) {
  WriteScript(R"(function OnHourPassed(a) { throw new Error("hour"); }
function OnBlockStart(a) { throw new Error("start"); }
function ProcessTask(task) { System.Note("task " + task.Get("Name")); }
)");
  AddTask({1, "report", now, 86400, now});
  Wake();
  EXPECT_EQ(notes.Take(), (std::vector<std::string>{"expire 3600", "purge 900000", "task report"}));
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "Error in Scheduler::OnHourPassed: Script error detected at line 1.\nSource line: "
                        "function OnHourPassed(a) { throw new Error(\"hour\"); }\nDescription: hour",
                        "Error in Scheduler::OnBlockStart: Script error detected at line 2.\nSource line: "
                        "function OnBlockStart(a) { throw new Error(\"start\"); }\nDescription: start",
                        "Error in Scheduler::OnBlockEnd: ",  // the script has none
                    }));
  EXPECT_EQ(Column(1, "LastRun"), std::to_string(now + 86400));
}

TEST_F(SchedulerTest, TheShippedScriptFailsTasksItHasNoHandlerFor) {
  settings.scriptPath = RODI_WEBROOT "/scheduler.js";
  scheduler->SetSettings(settings);
  AddTask({1, "nightly", now, 86400, now});
  db->exec("update tasks set Executor='mail'");
  Wake();
  EXPECT_TRUE(logged.empty());
  EXPECT_NE(Column(1, "LastErrorDesc").find("No handler for executor \"mail\" of task \"nightly\""), std::string::npos);
  EXPECT_EQ(Column(1, "TriesMade"), "1");
}

TEST_F(SchedulerTest, WithoutTheScriptOnlyTheHousekeepingRuns) {
  settings.scriptPath = db->dir + "/missing.js";
  scheduler->SetSettings(settings);
  AddTask({1, "due", now - 30, 86400, now - 30});
  // While the task stays overdue the waits alternate, so it is tried every other minute.
  std::vector<int> waits;
  for (int i = 0; i < 4; ++i) {
    waits.push_back(scheduler->ComputeWait());
    scheduler->RunCycle();
  }
  EXPECT_EQ(waits, (std::vector<int>{0, 60, 0, 60}));
  EXPECT_EQ(notes.Take(), (std::vector<std::string>{"expire 3600", "purge 900000"}));
  EXPECT_EQ(Column(1, "LastRun"), std::to_string(now - 30));
  EXPECT_TRUE(logged.empty());
  EXPECT_EQ(scheduler->GetScriptHost(), nullptr);
}

TEST_F(SchedulerTest, AutomaticBackup) {
  now = 1700000000;  // Tue Nov 14 22:13:20 2023 UTC
  const std::string dump = "dump " + db->dir + "/bak/backup Tue Nov 14 22_13_20 2023";
  const std::string stored = "1700000000";
  struct Case {
    const char* what;
    bool enabled;
    const char* lastBackup;  // nullptr: no row
    bool dumped;
    std::vector<std::string> backupNotes;
    const char* after;
  } cases[] = {
      {"off", false, nullptr, true, {}, "<none>"},
      {"never made", true, nullptr, true, {dump, "progress"}, "1700000000"},
      {"time 0", true, "0", true, {dump, "progress"}, "1700000000"},
      {"six days ago", true, "1699481600", true, {}, "1699481600"},
      {"eight days ago", true, "1699308800", true, {dump, "progress"}, "1700000000"},
      {"dump failed", true, nullptr, false, {dump, "progress"}, "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    db->exec("delete from system where id=10000");
    if (c.lastBackup) db->exec(std::string("insert into system(id, value) values(10000, ") + c.lastBackup + ")");
    settings.backupEnabled = c.enabled;
    dumpResult = c.dumped;
    NewScheduler();
    scheduler->Housekeeping();
    std::vector<std::string> expected{"expire 3600", "purge 900000"};
    expected.insert(expected.end(), c.backupNotes.begin(), c.backupNotes.end());
    expected.push_back("hour");
    EXPECT_EQ(notes.Take(), expected);
    EXPECT_EQ(db->value("select value from system where id=10000"), c.after);
  }
  EXPECT_TRUE(std::filesystem::is_directory(db->dir + "/bak"));
  EXPECT_TRUE(logged.empty());
}

TEST_F(SchedulerTest, TheLockIsFreeAfterARunThatThrew) {
  failClock = true;
  scheduler->RunCycle();
  failClock = false;
  bool free = false;
  std::thread other([&] {
    free = scheduler->TryLock();
    if (free) scheduler->Unlock();
  });
  other.join();
  EXPECT_TRUE(free);
  Wake();
  EXPECT_EQ(notes.Take(), (std::vector<std::string>{"expire 3600", "purge 900000", "hour"}));
}

TEST_F(SchedulerTest, ARestartReadsTheSettingsAndWakesTheThreadAndStopJoinsIt) {
  // The profile's web root holds the script (its paths in the stored form, with "\");
  // the thread would sleep an hour.
  std::filesystem::create_directory(db->dir + "/web");
  std::ofstream(db->dir + "/web/scheduler.js") << kScript;
  smdr_test::useProfile(db->dir, "[Web]\nRoot=" + db->dir + "\\web\n[Session]\nTimeout=1234\n[Backup]\nFolder=" +
                                     db->dir + "\\backups\n");
  ASSERT_TRUE(scheduler->Start());
  EXPECT_FALSE(scheduler->Start());
  EXPECT_TRUE(scheduler->IsRunning());
  EXPECT_TRUE(scheduler->Restart());
  EXPECT_TRUE(notes.WaitFor("hour"));
  scheduler->Stop();
  EXPECT_FALSE(scheduler->IsRunning());
  EXPECT_FALSE(scheduler->Wake());
  EXPECT_EQ(scheduler->GetScriptHost(), nullptr);  // freed on its own thread
  EXPECT_EQ(notes.Take(), (std::vector<std::string>{"expire 1234", "purge 900000", "hour"}));
  EXPECT_EQ(scheduler->GetSettings().scriptPath, db->dir + "/web/scheduler.js");
  EXPECT_EQ(scheduler->GetSettings().backupFolder, db->dir + "/backups");
  // It can be started again, at once, and the destructor stops it.
  now = now + 3600;
  EXPECT_TRUE(scheduler->Start(true));
  EXPECT_TRUE(notes.WaitFor("expire 1234"));
}

}  // namespace
