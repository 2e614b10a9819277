// The life of a service built with the framework (demo_service): installed,
// started, paused, continued, stopped and uninstalled through a fake systemctl
// that runs the unit's command itself, with a unit folder of the test's own.
#include <basekit/ntscm.h>

#include <platform/service.h>
#include <platform/syserror.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "test_files.h"

// POSIX leaves this declaration to the program. Spawn passes the array to posix_spawnp, so a child
// sees what setenv changed here before the call.
extern char** environ;

namespace fs = std::filesystem;
using platform::ServiceStatus;

namespace {

// The search resumes one character after the last match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct Result {
  int code;
  std::string output;
};

class ServiceLifeTest : public ::testing::Test {
protected:
  // The environment set here is what ties the parts together: the demo, the fake systemctl and
  // this process's own Status all read it, so it must be set before the first Spawn or Status of a
  // test.
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // string literal.
    char dir[] = "/tmp/service life XXXXXX";  // a blank, as in "Program Files"
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    units_ = root_ / "units";
    fs::create_directories(units_);
    fs::create_directories(root_ / "my bin");
    demo_ = root_ / "my bin" / "demo_service";
    fs::copy_file(DEMO_SERVICE_PATH, demo_);
    trace_ = root_ / "trace";
    oldPath_ = getenv("PATH") ? getenv("PATH") : "";
    // The fake folder goes in front of the old PATH, so posix_spawnp finds the fake systemctl
    // before a real one on the machine.
    setenv("PATH", (std::string(FAKEBIN_DIR) + ":" + oldPath_).c_str(), 1);
    setenv("RODI_SYSTEMD_UNIT_DIR", units_.c_str(), 1);
    setenv("DEMO_TRACE", trace_.c_str(), 1);
  }

  void TearDown() override {
    // Leaves no demo running when a test failed half-way.
    if (!gate_.empty()) close(open(gate_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    // Runs while PATH and the unit folder still point at the fake; after the lines below, the same
    // command would reach the real systemctl. It also comes before the folder is removed, as the
    // unit and the demo binary lie in it.
    Spawn({"systemctl", "stop", "rodi-demo.service"});
    setenv("PATH", oldPath_.c_str(), 1);
    unsetenv("RODI_SYSTEMD_UNIT_DIR");
    unsetenv("DEMO_TRACE");
    unsetenv("DEMO_START_GATE");
    // With an error_code, remove_all reports a failure instead of throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Runs a program (found on PATH) with its output and errors caught.
  Result Spawn(const std::vector<std::string>& args, pid_t* background = nullptr) {
    // posix_spawnp wants pointers to writable characters and a null at the end. The pointers lead
    // into the strings of copy, which therefore must not be changed or destroyed before the spawn.
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the started program; dup2 onto 1 and 2 makes
    // descriptors without that flag, so only the child's output and errors stay joined to the
    // pipe.
    if (pipe2(fds, O_CLOEXEC) != 0) return {-1, "pipe"};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must go before the read loop: while a writer is open, read never
    // reports the end of the output.
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      return {-1, "spawn"};
    }
    // In background mode nothing is read or waited for: the code 0 only says that the program was
    // spawned, and the caller has to reap the pid with waitpid.
    if (background) {
      close(fds[0]);
      *background = pid;
      return {0, ""};
    }
    // Reads to the end before waitpid. The other way round, a child with more output than the pipe
    // holds would block in write while the parent waits for its exit.
    std::string output;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit code and gives -1, as do a failed pipe and a failed
    // spawn.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
  }

  Result Demo(std::vector<std::string> args) {
    args.insert(args.begin(), demo_.string());
    return Spawn(args);
  }

  // Asks through the library in this process, not through the demo. A manager or service that
  // cannot be opened leaves the state at the 0 set here, so a failure shows as a state mismatch in
  // the caller.
  ServiceStatus Status() {
    CNTServiceControlManager manager;
    CNTScmService service;
    ServiceStatus status;
    status.currentState = 0;
    if (manager.Open(nullptr, platform::SC_MANAGER_CONNECT) &&
        manager.OpenServiceA("rodi-demo", platform::SERVICE_QUERY_STATUS, service))
      service.QueryStatus(status);
    return status;
  }

  // The steady clock keeps the limit right when the wall clock is changed. The state is polled
  // every 50 ms, so one that comes and goes between two polls can be missed.
  bool WaitFor(uint32_t state, int seconds = 10) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (Status().currentState == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // The newline is part of the search, so a line still being written does not match. The match may
  // begin inside a line, so the text should not be the tail of another trace line.
  bool WaitForTrace(const std::string& line, int seconds = 10) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (ReadFile(trace_).find(line + "\n") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string Calls() { return ReadFile(units_ / ".fake" / "calls.log"); }

  bool WaitUntil(const std::function<bool()>& condition, int seconds = 60) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Holds the demo in its start until ReleaseStart.
  void HoldStart() {
    // A gate_ that is not empty also tells TearDown to open the FIFO, which frees a demo still
    // held there. The variable reaches only programs spawned later, so this comes before the
    // start.
    gate_ = root_ / "gate";
    ASSERT_EQ(mkfifo(gate_.c_str(), 0600), 0);
    setenv("DEMO_START_GATE", gate_.c_str(), 1);
  }

  // Opening the gate for writing wakes the demo's open for reading; ENXIO while it
  // has not reached its open yet.
  bool ReleaseStart() {
    return WaitUntil([&] {
      // Without O_NONBLOCK this open would block until a reader came, and the time limit of
      // WaitUntil would not apply.
      int fd = open(gate_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) close(fd);
      return fd >= 0;
    });
  }

  // "MainPID=" has 8 characters, so "MainPID=123" gives 123. Output of another form gives 0, which
  // the caller must refuse before using the pid.
  pid_t MainPid() {
    std::string out = Spawn({"systemctl", "show", "--property=MainPID", "rodi-demo.service"}).output;
    return out.rfind("MainPID=", 0) == 0 ? std::atoi(out.c_str() + 8) : 0;
  }

  // Whether a signal sent to the process waits to be taken.
  static bool SignalPending(pid_t pid, int sig) {
    // ShdPnd holds the signals pending for the whole process as a hex mask, signal n at bit n - 1:
    // SIGTERM is 15, so bit 14, 0x4000. If the process is gone there is no such line and the
    // answer is false, the same as for a signal already taken.
    std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
      if (line.rfind("ShdPnd:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
    return false;
  }

  fs::path root_, units_, demo_, trace_, gate_;
  std::string oldPath_;
};

// The steps build on each other in one installed service. ASSERT is used where the rest would make
// no sense after a failure, EXPECT where it can go on.
TEST_F(ServiceLifeTest, WholeLife) {
  Result r = Demo({"-install"});
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(r.output, "Rodi Demo: Rodi Demo was succesfully installed.\n");
  std::string unit = ReadFile(units_ / "rodi-demo.service");
  // The demo lies in a folder with a blank in its name, so the path must be quoted to stay one
  // argument of the command.
  EXPECT_NE(unit.find("\nExecStart=" + platform::QuoteExecStart({demo_.string(), "/SCM"}) + "\n"), std::string::npos)
      << unit;
  EXPECT_NE(unit.find("\nDescription=Rodi Demo\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nX-Description=The demo of the service framework\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nType=notify\n"), std::string::npos) << unit;
  EXPECT_NE(Calls().find("daemon-reload\n"), std::string::npos);
  EXPECT_NE(Calls().find("enable -- rodi-demo.service\n"), std::string::npos);

  r = Demo({"/install"});
  // An exit status keeps only the low 8 bits, so the error code is masked in the same way. With
  // the Win32 value 1073 (0x431), 49 (0x31) is left.
  EXPECT_EQ(r.code, static_cast<int>(platform::ERROR_SERVICE_EXISTS & 0xFF));
  EXPECT_NE(r.output.find("Install - Failed call to CreateService:\nRodi Demo: The specified service already exists."),
            std::string::npos)
      << r.output;

  r = Demo({"-start"});
  ASSERT_EQ(r.code, 0) << r.output << ReadFile(units_ / ".fake" / "rodi-demo.service.log");
  EXPECT_EQ(r.output, "Rodi Demo: Rodi Demo was succesfully started.\n");
  ServiceStatus s = Status();
  EXPECT_EQ(s.currentState, platform::SERVICE_RUNNING);
  EXPECT_EQ(s.controlsAccepted, platform::SERVICE_ACCEPT_STOP | platform::SERVICE_ACCEPT_PAUSE_CONTINUE);
  EXPECT_NE(ReadFile(trace_).find("main rodi-demo\nrunning\n"), std::string::npos) << ReadFile(trace_);

  // A running service is not started again.
  size_t starts = Count(Calls(), "start --no-block");
  r = Demo({"-start", "-quiet"});
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(Count(Calls(), "start --no-block"), starts);

  r = Demo({"-pause"});
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(r.output, "");  // pause and continue have no success message
  EXPECT_EQ(Status().currentState, platform::SERVICE_PAUSED);
  r = Demo({"-continue"});
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(Status().currentState, platform::SERVICE_RUNNING);

  r = Demo({"-stop"});
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(r.output, "Rodi Demo: Rodi Demo was succesfully stopped.\n");
  EXPECT_EQ(Status().currentState, platform::SERVICE_STOPPED);
  // The whole trace is compared, which also proves that the second -start ran the service's main
  // no second time.
  EXPECT_EQ(ReadFile(trace_), "main rodi-demo\nrunning\npause\ncontinue\nstop\nended\n");

  r = Demo({"-uninstall"});
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(r.output, "Rodi Demo: Rodi Demo was succesfully uninstalled.\n");
  EXPECT_FALSE(fs::exists(units_ / "rodi-demo.service"));

  r = Demo({"-stop"});
  EXPECT_EQ(r.code, static_cast<int>(platform::ERROR_SERVICE_DOES_NOT_EXIST & 0xFF));
  EXPECT_EQ(r.output,
            "Rodi Demo: Failed to stop the service:\n"
            "Rodi Demo: The specified service does not exist as an installed service.\n");
  r = Demo({"-UnregServer"});
  EXPECT_NE(r.code, 0);
  EXPECT_EQ(r.output, "");  // silently
}

TEST_F(ServiceLifeTest, StopWhileStartPendingWaitsForRunning) {
  ASSERT_EQ(Demo({"-install", "-silent"}).code, 0);
  // An ASSERT inside HoldStart leaves only that function; the wrapper ends the test too.
  ASSERT_NO_FATAL_FAILURE(HoldStart());
  // The start cannot finish while the gate is shut, so a call that waited for it would hang here.
  ASSERT_EQ(Spawn({"systemctl", "start", "--no-block", "rodi-demo.service"}).code, 0);
  ASSERT_TRUE(WaitForTrace("held", 60)) << ReadFile(trace_);
  EXPECT_EQ(Status().currentState, platform::SERVICE_START_PENDING);
  const pid_t pid = MainPid();
  ASSERT_GT(pid, 0);

  // The manager refuses a control in a pending state...
  CNTServiceControlManager manager;
  CNTScmService service;
  ASSERT_TRUE(manager.Open(nullptr, platform::SC_MANAGER_CONNECT));
  ASSERT_TRUE(manager.OpenServiceA("rodi-demo", platform::SERVICE_STOP | platform::SERVICE_QUERY_STATUS, service));
  EXPECT_FALSE(service.Stop());
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  // ...but systemd's SIGTERM cannot be refused: it is held until the service runs.
  ASSERT_EQ(Spawn({"systemctl", "stop", "--no-block", "rodi-demo.service"}).code, 0);
  // The service has taken the signal while its start is still held.
  ASSERT_TRUE(WaitUntil([&] { return !SignalPending(pid, SIGTERM); }));
  // The signal is no longer pending, yet the trace has no "stop": it was taken but not acted upon.
  // Only after ReleaseStart do "running" and then "stop" follow, in that order.
  EXPECT_EQ(ReadFile(trace_), "main rodi-demo\nheld\n");
  ASSERT_TRUE(ReleaseStart());
  ASSERT_TRUE(WaitFor(platform::SERVICE_STOPPED, 60));
  EXPECT_EQ(ReadFile(trace_), "main rodi-demo\nheld\nrunning\nstop\nended\n");
  EXPECT_EQ(Demo({"-uninstall", "-silent"}).code, 0);
}

TEST_F(ServiceLifeTest, DebugRunsInTheForegroundUntilCtrlC) {
  pid_t pid = 0;
  ASSERT_EQ(Spawn({demo_.string(), "-debug"}, &pid).code, 0);
  // Waits for the service to run before SIGINT, so that the signal meets a running service and not
  // a program still starting.
  ASSERT_TRUE(WaitForTrace("running"));
  kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Run by hand, the service's main gets the program path as its name, where a start through the
  // manager gives "rodi-demo".
  EXPECT_EQ(ReadFile(trace_), "main " + demo_.string() + "\nrunning\nstop\nended\n");
}

}  // namespace
