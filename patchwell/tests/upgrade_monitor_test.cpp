// Tests of the progress dialog's state and of the monitor's thread, with a view that records
// what it is told to draw.
#include <patchwell/upgrade_monitor.h>

#include "upgrade_dialog.h"

#include <basekit/textlog.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using patchwell::CDBUpgradeDialog;

TEST(UpgradeDialogTest, CommandsSetTextAndBar) {
  CDBUpgradeDialog dialog;
  EXPECT_EQ(dialog.Text(), "");
  EXPECT_EQ(dialog.Pos(), 1);
  EXPECT_EQ(dialog.TimerDelay(), 500u);
  const struct {
    unsigned command, param;
    bool handled;
    const char* text;
    int pos;
  } steps[] = {
      {1, 129, true, "Checking database integrity...", 1},
      {3, 136, true, "Checking regions table", 1},
      {4, 5015, true, "Processing summary reports default templates #2", 1},
      {1, 161, true, "Checking data integrity...", 1},
      // An operation without a title leaves the text.
      {3, 137, true, "Checking data integrity...", 1},
      {2, 10, true, "Checking data integrity...", 11},
      {5, 95, true, "Checking data integrity...", 95},
      // Boosts stop once the bar is above 95.
      {2, 3, true, "Checking data integrity...", 98},
      {2, 1, true, "Checking data integrity...", 98},
      {5, 100, true, "Checking data integrity...", 100},
      {2, 0, true, "Checking data integrity...", 100},
      // The bar keeps to its range.
      {5, 1000, true, "Checking data integrity...", 100},
      {5, 0, true, "Checking data integrity...", 1},
      {2, 500, true, "Checking data integrity...", 100},
      // Not a command of the dialog.
      {6, 136, false, "Checking data integrity...", 100},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(dialog.OnCommand(s.command, s.param), s.handled) << s.command << " " << s.param;
    EXPECT_EQ(dialog.Text(), s.text) << s.command << " " << s.param;
    EXPECT_EQ(dialog.Pos(), s.pos) << s.command << " " << s.param;
  }
}

TEST(UpgradeDialogTest, ReportsOfStateThreeStepTheBar) {
  CDBUpgradeDialog dialog;
  dialog.Report(136, 3);
  dialog.Report(138, 3);
  EXPECT_EQ(dialog.Text(), "Checking operators lookup table");
  EXPECT_EQ(dialog.Pos(), 3);
  dialog.Report(138, 4);
  dialog.Report(161, 1);
  EXPECT_EQ(dialog.Text(), "Checking data integrity...");
  EXPECT_EQ(dialog.Pos(), 3);
}

TEST(UpgradeDialogTest, TimerSlowsAsTheBarFills) {
  const struct {
    int pos, next;
    unsigned delay;
  } ticks[] = {
      {1, 3, 50},
      {29, 31, 1450},
      {30, 33, 4500},
      {54, 57, 8100},
      {55, 56, 11000},
      {85, 86, 17000},
      {86, 87, 86000},
      {95, 96, 95000},
      // Above 95 a tick changes nothing, the delay included.
      {96, 96, 500},
      {100, 100, 500},
  };
  for (const auto& t : ticks) {
    CDBUpgradeDialog dialog;
    dialog.OnCommand(CDBUpgradeDialog::kSetPos, t.pos);
    dialog.OnTimer();
    EXPECT_EQ(dialog.Pos(), t.next) << t.pos;
    EXPECT_EQ(dialog.TimerDelay(), t.delay) << t.pos;
  }

  // Left to itself the bar stops short of full.
  CDBUpgradeDialog dialog;
  for (int i = 0; i < 1000; ++i) dialog.OnTimer();
  EXPECT_EQ(dialog.Pos(), 96);
}

// What a view was told, in order: "open:<caption>", "text:<text>", "pos:<n>", "close".
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> calls;
  bool opens = true;
  int made = 0;

  void Add(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(call);
  }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    for (const std::string& c : calls)
      if (c.rfind("pos:", 0) != 0) out.push_back(c);
    return out;
  }
  std::string LastPos() {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = calls.rbegin(); it != calls.rend(); ++it)
      if (it->rfind("pos:", 0) == 0) return *it;
    return "";
  }
};

class RecordingView final : public IUpgradeView {
public:
  explicit RecordingView(Recorder& r) : r_(r) {}
  bool Open(const char* caption) override {
    r_.Add(std::string("open:") + caption);
    return r_.opens;
  }
  void SetText(const char* text) override { r_.Add(std::string("text:") + text); }
  void SetPos(int pos) override { r_.Add("pos:" + std::to_string(pos)); }
  void Close() override { r_.Add("close"); }

private:
  Recorder& r_;
};

CUpgradeMonitor::ViewFactory Factory(Recorder& r) {
  return [&r]() -> std::unique_ptr<IUpgradeView> {
    ++r.made;
    return std::make_unique<RecordingView>(r);
  };
}

// Destroy waits at most a minute for the window's thread; one with nothing to wait
// for stays far below that, however busy the machine.
constexpr double kNoWait = 30.0;

double SecondsOf(const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(UpgradeMonitorTest, ReportsReachTheWindowInOrder) {
  Recorder r;
  CUpgradeMonitor monitor(Factory(r));
  ASSERT_EQ(monitor.Create(), CUpgradeMonitor::kOk);
  monitor.ReportUpgradeOperation(136, 3);
  monitor.ReportUpgradeOperation(136, 4);
  monitor.ReportUpgradeOperation(161, 1);
  monitor.Complete();
  monitor.Destroy();
  EXPECT_EQ(r.Texts(),
            (std::vector<std::string>{"open:Checking & upgrading system database",
                                      "text:Checking database integrity...", "text:Checking regions table",
                                      "text:Processing regions table", "text:Checking data integrity...", "close"}));
  EXPECT_EQ(r.LastPos(), "pos:100");

  // Ended: reports go nowhere, and a second Destroy has nothing to wait for.
  monitor.ReportUpgradeOperation(138, 3);
  EXPECT_LT(SecondsOf([&] { monitor.Destroy(); }), kNoWait);
  EXPECT_EQ(r.Texts().size(), 6u);
}

TEST(UpgradeMonitorTest, NeverCreatedIgnoresEverything) {
  Recorder r;
  {
    CUpgradeMonitor monitor(Factory(r));
    monitor.ReportUpgradeOperation(136, 3);
    monitor.BoostProgress(10);
    monitor.Complete();
    EXPECT_LT(SecondsOf([&] { monitor.Destroy(); }), kNoWait);
  }
  EXPECT_EQ(r.made, 0);
  EXPECT_TRUE(r.calls.empty());
}

TEST(UpgradeMonitorTest, NoWindowFailsCreateAndEndsTheThread) {
  const struct {
    const char* what;
    bool makesView;
  } cases[] = {{"view that cannot open", true}, {"no view", false}};
  for (const auto& c : cases) {
    Recorder r;
    r.opens = false;
    CUpgradeMonitor monitor(c.makesView ? Factory(r) : CUpgradeMonitor::ViewFactory([] { return nullptr; }));
    EXPECT_EQ(monitor.Create(), CUpgradeMonitor::kFail) << c.what;
    monitor.ReportUpgradeOperation(136, 3);
    EXPECT_LT(SecondsOf([&] { monitor.Destroy(); }), kNoWait) << c.what;
    EXPECT_EQ(r.Texts(), c.makesView ? std::vector<std::string>{"open:Checking & upgrading system database"}
                                     : std::vector<std::string>{})
        << c.what;
  }
}

// Without a display the texts go to the main log, through the entry a dlopen caller uses.
TEST(UpgradeMonitorTest, HeadlessMonitorWritesTheMainLog) {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  char name[] = "/tmp/patchwell_monlogXXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  close(fd);
  auto& log = CSingleton<bsv::CMainLog, CSimplePtr<bsv::CMainLog>>::getIt();
  ASSERT_TRUE(log.Open(name));

  int32_t result = -1;
  CUpgradeMonitor* monitor = UpgradeMonitorCreate(&result);
  ASSERT_NE(monitor, nullptr);
  EXPECT_EQ(result, CUpgradeMonitor::kOk);
  monitor->ReportUpgradeOperation(145, 4);
  UpgradeMonitorComplete(monitor);
  UpgradeMonitorDelete(monitor);
  log.Close();

  std::ifstream in(name);
  std::stringstream text;
  text << in.rdbuf();
  std::remove(name);
  const std::string lines = text.str();
  size_t at = 0;
  for (const char* expected :
       {"Checking & upgrading system database", "Checking database integrity...", "Processing regions data"}) {
    at = lines.find(expected, at);
    EXPECT_NE(at, std::string::npos) << expected << " in\n" << lines;
  }
}

}  // namespace
