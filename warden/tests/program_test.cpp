// The real warden program: headless (no DISPLAY) in a working folder of the
// test's own, and on the virtual display of xvfb-run with trayer as the
// notification area, against the real rodi installed and started as a service
// through the fake systemctl.
#include <basekit/ntscm.h>
#include <platform/profile.h>
#include <platform/service.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "service_control.h"
#include "test_files.h"
#include "x11_probe.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The deadline is on the steady clock, so a change of the wall time neither shortens nor stretches
// it. The condition is not tried once more after the deadline, so with seconds at 0 it is never
// called and the result is false.
bool WaitUntil(const std::function<bool()>& condition, int seconds = 20) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class ProgramTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The blanks in the name reach each path under root_, so the tests also cover the quoting of
    // such paths. mkdtemp writes over the X's in place, which needs an array and not a literal.
    char dir[] = "/tmp/warden program XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    work_ = root_ / "service folder";
    for (fs::path sub : {root_ / "units", root_ / "pipes", root_ / "run", root_ / "xdg", work_})
      fs::create_directories(sub);
    // FAKEBIN_DIR stands first, so its systemctl is found before the system's.
    std::string path = std::string(FAKEBIN_DIR) + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    // Programs started by Run get this list as their whole environment; what it leaves out of the
    // test's own environment does not reach them.
    env_ = {"RODI_PIPE_DIR=" + (root_ / "pipes").string(), "RODI_SYSTEMD_UNIT_DIR=" + (root_ / "units").string(),
            "XDG_RUNTIME_DIR=" + (root_ / "run").string(), "XDG_CONFIG_DIRS=" + (root_ / "xdg").string(),
            "BROWSER=" + (root_ / "browser").string(), "PATH=" + path, "TZ=UTC", "LC_ALL=C"};
    // Passed on only when set. DISPLAY is let through for the xvfb-run test, and the headless
    // tests blank it again through extraEnv.
    for (const char* name : {"ASAN_OPTIONS", "GLIBC_TUNABLES", "DISPLAY", "XAUTHORITY", "HOME", "RODI_LOCK_DIR"})
      if (const char* value = getenv(name)) env_.push_back(std::string(name) + "=" + value);
    // The service manager side of this process sees the same units.
    setenv("RODI_SYSTEMD_UNIT_DIR", (root_ / "units").c_str(), 1);
    oldPath_ = getenv("PATH") ? getenv("PATH") : "";
    // posix_spawnp looks a bare program name up in this process's PATH, not in the one handed to
    // the child, so both are set to the same value.
    setenv("PATH", path.c_str(), 1);
    Script(root_ / "browser", "echo \"$@\" >> '" + (root_ / "browser.out").string() + "'");
    // The process id keeps the names of test programs running at the same time apart.
    serviceName_ = "warden-program-" + std::to_string(getpid());
    shortName_ = "Warden Calls " + std::to_string(getpid());
  }

  void TearDown() override {
    // These end and are reaped before the service is stopped and the folder goes, so none of them
    // is still writing there during the removal.
    for (pid_t pid : background_) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    // This must come before PATH is restored and root_ removed: the rodi program lies in work_ and
    // the service calls go through the fake systemctl. A stop comes before the uninstall.
    if (rodiInstalled_) {
      Run({(work_ / "rodi").string(), "-stop", "-silent"});
      Run({(work_ / "rodi").string(), "-uninstall", "-silent"});
    }
    setenv("PATH", oldPath_.c_str(), 1);
    unsetenv("RODI_SYSTEMD_UNIT_DIR");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  static void Script(const fs::path& path, const std::string& body) {
    // The temporary stream closes at the end of this statement, so the script is complete and no
    // longer open for writing when it is started; Linux refuses to run a file that is.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
  }

  // Starts a program in the working folder, its output into the file "output";
  // with wait, its exit code (-1 when it did not end normally).
  int Run(std::vector<std::string> args, bool wait = true, const std::vector<std::string>& extraEnv = {}) {
    std::vector<char*> argv;
    // The pointers lead into args, which is taken by value so that the strings are writable and
    // outlive the spawn.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = env_;
    for (const std::string& extra : extraEnv) {
      // The key keeps its "=": "DISPLAY=:5" gives "DISPLAY=", which removes an earlier DISPLAY
      // entry but would leave one named DISPLAY_X alone. The extra "DISPLAY=" therefore ends up as
      // a set but empty variable.
      std::string key = extra.substr(0, extra.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return e.rfind(key, 0) == 0; });
      env.push_back(extra);
    }
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, work_.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Append mode lets programs that run side by side share the file without writing over each
    // other. It also means Output() holds the text of the whole test, not just of the last
    // program.
    posix_spawn_file_actions_addopen(&actions, 1, (root_ / "output").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // File actions run in the order they were added, so descriptor 1 is already the file when it
    // is copied to 2.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns an error number instead of setting errno; a program that could not be
    // started gives -1 here, with or without wait.
    if (rc != 0) return -1;
    // Without wait the result is the process id, not an exit code. TearDown ends the process
    // unless WaitForExit has reaped it first.
    if (!wait) {
      background_.push_back(pid);
      return pid;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The exit code of a background program once it ends, -1 when it is still
  // running after the deadline.
  int WaitForExit(pid_t pid, int seconds) {
    int status = 0;
    // With WNOHANG waitpid gives 0 while the program runs and its id once it has ended, and that
    // call also reaps it.
    if (!WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, seconds)) return -1;
    // A reaped id may be given to another process, so it must leave the list before TearDown sends
    // its signals. After a timeout it stays in the list.
    std::erase(background_, pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The label lands in work_, because Run starts each program there. Its ServiceName is the name
  // under which the tests look for the unit, and its LegalShortName is the window title they
  // search for.
  void Label() {
    ASSERT_EQ(Run({MKLABEL_PATH, "-o", "vadu.ptl", "AppID={" + serviceName_ + "}", "ServiceName=" + serviceName_,
                   "LegalShortName=" + shortName_}),
              0);
  }

  std::string Output() { return ReadFile(root_ / "output"); }

  fs::path root_, work_;
  std::vector<std::string> env_;
  std::vector<pid_t> background_;
  std::string oldPath_, serviceName_, shortName_;
  bool rodiInstalled_ = false;
};

TEST_F(ProgramTest, HeadlessWithoutAServiceStartsTheProgram) {
  std::string out = (root_ / "program.out").string();
  // The move within one folder is atomic, so the wait for the file cannot see it before the text
  // is complete.
  Script(root_ / "server", "pwd > '" + out + ".tmp' && mv '" + out + ".tmp' '" + out + "'");
  std::ofstream(work_ / "rodi.ini") << "[Current_Session]\nExePath=" << (root_ / "server").string() << "\n";
  Label();
  std::vector<std::string> noDisplay = {"DISPLAY="};
  EXPECT_EQ(Run({WARDEN_PATH}, true, noDisplay), 0) << Output();
  // The exit of warden does not show that the script has finished, so its file is waited for
  // separately.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(out); }));
  EXPECT_EQ(ReadFile(out), work_.string() + "\n");
}

TEST_F(ProgramTest, HeadlessStartOfAFailingServiceAsksAndEnds) {
  std::string out = (root_ / "program.out").string();
  Script(root_ / "server", "pwd > '" + out + "'");
  std::ofstream(work_ / "rodi.ini") << "[Current_Session]\nExePath=" << (root_ / "server").string() << "\n";
  Label();
  {
    CNTServiceControlManager manager;
    CNTScmService service;
    platform::ServiceConfig config;
    // /bin/false exits with 1 at once, so the unit exists but cannot stay up.
    config.command = {"/bin/false"};
    ASSERT_TRUE(manager.Open(nullptr, platform::SC_MANAGER_ALL_ACCESS));
    ASSERT_TRUE(service.Create(manager, serviceName_.c_str(), platform::SERVICE_ALL_ACCESS, config, nullptr));
  }
  EXPECT_EQ(Run({WARDEN_PATH, "/Start"}, true, {"DISPLAY="}), 0) << Output();
  // Headless, the box comes out as text, with its title "Service startup" in front of each line of
  // the message.
  EXPECT_NE(Output().find("Service startup: Could not start " + serviceName_ + ":\n"
                          "Service startup: Couldn't start the service.\n"
                          "Service startup: Do you wish to run application mode?\n"),
            std::string::npos)
      << Output();
  // Answered Cancel: no program, no window, the end.
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(ProgramTest, OnADisplayWithTheRealService) {
  if (getenv("RODI_XVFB") == nullptr || getenv("DISPLAY") == nullptr) GTEST_SKIP() << "not under xvfb-run";
  for (const char* program : {"trayer", "import", "xwininfo", "xdotool"})
    if (!OnPath(program)) GTEST_SKIP() << program << " is not installed";

  // The real server, installed and started as a service in a folder with a blank.
  fs::copy_file(RODI_PATH, work_ / "rodi");
  std::ofstream(work_ / "rodi.ini") << "[Web]\nPort=0\n[Storage]\nDataPath=calls.dat\n[Settings]\nRunBrowser=0\n"
                                       "[ServiceMon]\nPort=0\n";
  Label();
  ASSERT_EQ(Run({RODI_PATH, "setup"}), 0) << Output();
  ASSERT_EQ(Run({(work_ / "rodi").string(), "-install", "-silent"}), 0) << Output();
  // Set straight after the install, so that a later failed assertion still leads TearDown to
  // uninstall.
  rodiInstalled_ = true;
  ASSERT_EQ(Run({(work_ / "rodi").string(), "-start", "-silent"}), 0) << Output();
  // The exit code of -start is not taken as the sign that the server is ready; its log line is.
  // The text has to match the log letter for letter.
  ASSERT_TRUE(WaitUntil([&] {
    return ReadFile(work_ / "billlog.txt").find("\tIntialization has been done.") != std::string::npos;
  })) << Output() << ReadFile(work_ / "billlog.txt");
  CServiceControl service(serviceName_);
  ASSERT_TRUE(service.IsRunning());
  uint32_t startType = 0;
  EXPECT_TRUE(service.GetStartType(startType)) << service.GetErrorText();
  // 2 is the automatic start type, 3 would be a start on demand.
  EXPECT_EQ(startType, 2u);

  pid_t trayer = StartTrayer();
  ASSERT_GT(trayer, 0);
  // trayer was not started through Run, so it is put on the list by hand.
  background_.push_back(trayer);
  ASSERT_TRUE(WaitUntil([] { return PanelWidth() > 0; }));
  // Measured before warden starts, so that any growth later can be put down to its icon.
  int emptyWidth = PanelWidth();

  pid_t warden = Run({WARDEN_PATH, "/GUI", "/NoBrowser"}, false);
  ASSERT_GT(warden, 0);
  std::string quoted = "\"" + shortName_ + "\"";
  auto windowShown = [&] {
    for (const std::string& w : TopLevelWindows())
      if (w.rfind(quoted + " ", 0) == 0) return true;
    return false;
  };
  EXPECT_TRUE(WaitUntil(windowShown)) << Output();
  EXPECT_TRUE(WaitUntil([&] { return PanelWidth() > emptyWidth; })) << "the icon did not dock";
  // The hint follows the server once it has answered; the window shows the state.
  if (const char* shot = getenv("WARDEN_SHOT")) {
    fs::remove(shot);
    EXPECT_EQ(system(("import -window root '" + std::string(shot) + "'").c_str()), 0);
  }

  // "S&top" (Alt+T) in the focused window: no window manager gives it focus.
  std::string focus = "xdotool search --name '" + shortName_ + "' windowfocus --sync";
  ASSERT_EQ(system(focus.c_str()), 0);
  ASSERT_EQ(system("xdotool key alt+t"), 0);
  platform::ServiceStatus status;
  EXPECT_TRUE(WaitUntil([&] {
    // The state is asked of the service itself, so the test does not depend on what the window
    // shows.
    return service.QueryStatus(status) && status.currentState == platform::SERVICE_STOPPED;
  })) << Output();
  EXPECT_NE(ReadFile(root_ / "units" / ".fake" / "calls.log").find("stop --no-block -- " + serviceName_),
            std::string::npos);

  // A second instance wakes the first and ends; no browser.
  pid_t second = Run({WARDEN_PATH, "/NoBrowser"}, false);
  EXPECT_EQ(WaitForExit(second, 10), 0) << Output();
  EXPECT_EQ(ReadFile(root_ / "browser.out"), "");

  // "E&xit" from the tray menu with the service stopped ends the first instance.
  std::vector<std::string> before = TopLevelWindows();
  EXPECT_EQ(system("xdotool mousemove 16 16 click 3"), 0);
  // Only the number of windows is compared, which is why the list was taken before the click.
  EXPECT_TRUE(WaitUntil([&] { return TopLevelWindows().size() > before.size(); })) << "no menu window";
  EXPECT_EQ(system("xdotool key x"), 0);
  EXPECT_EQ(WaitForExit(warden, 10), 0) << Output();
}

}  // namespace
