// CServiceControl against the fake systemctl, with the framework's demo service
// as the unit, and the autostart entry in an XDG folder of the test's own.
#include <basekit/ntscm.h>
#include <platform/service.h>
#include <platform/syserror.h>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "service_control.h"
#include "test_files.h"
#include "ui.h"
#include "warden_view.h"

namespace fs = std::filesystem;

namespace {

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool WaitUntil(const std::function<bool()>& condition) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Lets a demo held in its start (DEMO_START_GATE) go on: opening the FIFO for
// writing wakes its open for reading; ENXIO while it has not reached it yet.
bool ReleaseStart(const fs::path& gate) {
  return WaitUntil([&] {
    int fd = open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) close(fd);
    return fd >= 0;
  });
}

class ServiceControlTest : public ::testing::Test {
protected:
  void SetUp() override {
    char dir[] = "/tmp/warden control XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    units_ = root_ / "units";
    fs::create_directories(units_);
    demo_ = root_ / "demo_service";
    fs::copy_file(DEMO_SERVICE_PATH, demo_);
    oldPath_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (std::string(FAKEBIN_DIR) + ":" + oldPath_).c_str(), 1);
    setenv("RODI_SYSTEMD_UNIT_DIR", units_.c_str(), 1);
    setenv("XDG_CONFIG_DIRS", ("relative:" + (root_ / "xdg").string() + ":/etc/xdg").c_str(), 1);
  }

  void TearDown() override {
    // A demo still held in its start goes on, and stops.
    close(open((root_ / "gate").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    system("systemctl stop rodi-demo.service >/dev/null 2>&1");
    setenv("PATH", oldPath_.c_str(), 1);
    unsetenv("RODI_SYSTEMD_UNIT_DIR");
    unsetenv("XDG_CONFIG_DIRS");
    unsetenv("DEMO_START_GATE");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void InstallDemo() {
    std::string command = "'" + demo_.string() + "' -install -silent";
    ASSERT_EQ(system(command.c_str()), 0);
  }

  // A unit whose program ends at once with a failure.
  void InstallDying(const char* name) {
    CNTServiceControlManager manager;
    CNTScmService service;
    platform::ServiceConfig config;
    config.command = {"/bin/false"};
    config.startType = platform::SERVICE_DEMAND_START;
    ASSERT_TRUE(manager.Open(nullptr, platform::SC_MANAGER_ALL_ACCESS));
    ASSERT_TRUE(service.Create(manager, name, platform::SERVICE_ALL_ACCESS, config, nullptr));
  }

  std::string Calls() { return ReadFile(units_ / ".fake" / "calls.log"); }

  fs::path root_, units_, demo_;
  std::string oldPath_;
};

TEST_F(ServiceControlTest, StartAndStopReachTheirStates) {
  InstallDemo();
  CServiceControl control("rodi-demo", {.firstWait = 100});
  EXPECT_TRUE(control.IsInstalled());
  EXPECT_FALSE(control.IsRunning());
  ASSERT_TRUE(control.Start()) << control.GetErrorText();
  EXPECT_TRUE(control.IsRunning());
  EXPECT_EQ(control.GetErrorText(), "");
  ASSERT_TRUE(control.Stop()) << control.GetErrorText();
  EXPECT_FALSE(control.IsRunning());

  // Stopping a stopped service fails with the system's text.
  EXPECT_FALSE(control.Stop());
  EXPECT_EQ(control.GetErrorText(), platform::ErrorText(platform::ERROR_SERVICE_NOT_ACTIVE));

  CServiceControl missing("no-such-unit");
  EXPECT_FALSE(missing.IsInstalled());
  EXPECT_EQ(missing.GetErrorText(), platform::ErrorText(platform::ERROR_SERVICE_DOES_NOT_EXIST));
}

TEST_F(ServiceControlTest, AServiceThatDiesDuringItsStartIsNoSuccess) {
  InstallDying("warden-dies");
  CServiceControl control("warden-dies", {.firstWait = 200});
  EXPECT_FALSE(control.Start());
  EXPECT_EQ(control.GetErrorText(), "Couldn't start the service.");
  EXPECT_EQ(control.GetErrorCode(), 0u);
}

TEST_F(ServiceControlTest, PendingPastTheLimitFailsAndPollingIsClamped) {
  InstallDemo();
  fs::path gate = root_ / "gate";
  ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
  setenv("DEMO_START_GATE", gate.c_str(), 1);
  // Held in its start past a shortened limit, the start is given up.
  CServiceControl hasty("rodi-demo", {.firstWait = 0, .startLimit = 300});
  EXPECT_FALSE(hasty.Start());
  EXPECT_EQ(hasty.GetErrorText(), "Couldn't start the service.");
  ASSERT_TRUE(ReleaseStart(gate));
  ASSERT_EQ(system("systemctl stop rodi-demo.service >/dev/null 2>&1"), 0);
  platform::ServiceStatus status;
  ASSERT_TRUE(hasty.QueryStatus(status));
  EXPECT_EQ(status.currentState, platform::SERVICE_STOPPED);

  // Held until its status was read five times: read a few times, not in a busy loop.
  fs::remove(units_ / ".fake" / "calls.log");
  CServiceControl control("rodi-demo", {.firstWait = 0});
  std::thread releaser([&] {
    WaitUntil([&] { return Count(Calls(), "show ") >= 5; });
    ReleaseStart(gate);
  });
  auto begin = std::chrono::steady_clock::now();
  bool started = control.Start();
  auto took = std::chrono::steady_clock::now() - begin;
  releaser.join();
  ASSERT_TRUE(started) << control.GetErrorText();
  size_t shows = Count(Calls(), "show ");
  // The start's own check, then one query per clamped wait (250 ms at least).
  EXPECT_LE(shows, 2 + static_cast<size_t>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count() / 250) + 1)
      << Calls();
}

TEST_F(ServiceControlTest, StartTypeAndAutostartEntry) {
  InstallDemo();
  CServiceControl control("rodi-demo");
  uint32_t type = 0;
  ASSERT_TRUE(control.GetStartType(type));
  EXPECT_EQ(type, 2u);  // installed for an automatic start
  ASSERT_TRUE(control.SetStartType(3));
  ASSERT_TRUE(control.GetStartType(type));
  EXPECT_EQ(type, 3u);
  EXPECT_NE(Calls().find("disable -- rodi-demo.service"), std::string::npos);

  // The first absolute folder of XDG_CONFIG_DIRS, a working folder with blanks and a "%".
  fs::path work = root_ / "my calls 100%";
  control.SetAutostartLink({"Calls", work.string(), (work / "bin dir" / "warden").string()});
  fs::path entry = root_ / "xdg" / "autostart" / "Calls service monitor.desktop";
  ASSERT_TRUE(control.SetAutostart(true)) << control.GetErrorText();
  std::string text = ReadFile(entry);
  EXPECT_EQ(text, "[Desktop Entry]\nType=Application\nName=Calls service monitor\n"
                  "Exec=\"" + root_.string() + "/my calls 100%%/bin dir/warden\" /NoBrowser\n"
                  "Path=" + root_.string() + "/my calls 100%\n");
  ASSERT_TRUE(control.GetStartType(type));
  EXPECT_EQ(type, 2u);

  ASSERT_TRUE(control.SetAutostart(false));
  EXPECT_FALSE(fs::exists(entry));
  ASSERT_TRUE(control.GetStartType(type));
  EXPECT_EQ(type, 3u);
  // Off again, with no entry there.
  ASSERT_TRUE(control.SetStartType(2));
  ASSERT_TRUE(control.SetAutostart(false)) << control.GetErrorText();
  ASSERT_TRUE(control.GetStartType(type));
  EXPECT_EQ(type, 3u);
}

TEST_F(ServiceControlTest, AnAutostartFolderThatCannotBeMadeLeavesTheBoxUnchanged) {
  InstallDemo();
  CServiceControl control("rodi-demo");
  ASSERT_TRUE(control.SetStartType(3));
  control.SetAutostartLink({"Calls", root_.string(), "/usr/bin/warden"});
  // A regular file where the folder should be: no one can make it, root included.
  std::ofstream(root_ / "xdg") << "not a folder";
  struct Box {
    std::string text, title;
  };
  class RecordingUI : public CHeadlessUI {
  public:
    std::vector<Box> boxes;
    int MessageBox(const std::string& text, const std::string& title, unsigned type) override {
      boxes.push_back({text, title});
      return UnattendedAnswer(type);
    }
  } recording;
  recording.SetAutostartCheck(false);
  CWardenView view(control, recording, [](const WardenCommand&) {}, "rodi-demo");
  view.OnAutostart(true);
  ASSERT_EQ(recording.boxes.size(), 1u);
  EXPECT_EQ(recording.boxes[0].text, "Could not setup autostart mode:\nFailed to create link\n");
  EXPECT_EQ(recording.boxes[0].title, "Error");
  EXPECT_FALSE(recording.AutostartChecked());
}

TEST(AutostartNamesTest, TheEntryStaysInsideItsFolder) {
  EXPECT_EQ(AutostartFileName("Calls"), "Calls service monitor.desktop");
  EXPECT_EQ(AutostartFileName("../x/y"), "_._x_y service monitor.desktop");
  EXPECT_EQ(AutostartFileName(".hidden"), "_hidden service monitor.desktop");
  EXPECT_EQ(QuoteExecWord("a \"b\" `c` $d \\e 5%"), "\"a \\\"b\\\" \\`c\\` \\$d \\\\e 5%%\"");

  setenv("XDG_CONFIG_DIRS", "", 1);
  EXPECT_EQ(AutostartFolder(), "/etc/xdg/autostart");
  setenv("XDG_CONFIG_DIRS", "rel/a:/opt/conf/:/etc/xdg", 1);
  EXPECT_EQ(AutostartFolder(), "/opt/conf/autostart");
  setenv("XDG_CONFIG_DIRS", "rel/a:also/rel", 1);
  EXPECT_EQ(AutostartFolder(), "");
  unsetenv("XDG_CONFIG_DIRS");
}

}  // namespace
