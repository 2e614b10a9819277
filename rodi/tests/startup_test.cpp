// Start-up and shut-down of the real rodi program, run as a child process in a
// working folder of its own: the log lines of a whole run, a second instance, the
// usage text, the setup-only run, the browser, a failed start, and the service
// installed and run through a fake systemctl.
#include <basekit/appinfo.h>
#include <basekit/instancelock.h>
#include <basekit/namedpipe.h>
#include <platform/profile.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/warden_pipe.h"
#include "test_files.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kBuiltInAppID = "{27065338-D10F-4249-A1A5-18ED0AF938FF}";

// The texts of the log's records, without their date and time.
std::vector<std::string> LogTexts(const fs::path& log) {
  std::vector<std::string> texts;
  std::istringstream in(ReadFile(log));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t tab = line.find('\t');
    texts.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
  }
  return texts;
}

bool Contains(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Whether the texts hold the wanted ones in this order (others may come between).
bool InOrder(const std::vector<std::string>& texts, const std::vector<std::string>& wanted) {
  auto at = texts.begin();
  for (const std::string& w : wanted) {
    at = std::find(at, texts.end(), w);
    if (at == texts.end()) return false;
    ++at;
  }
  return true;
}

struct Child {
  pid_t pid = -1;
  fs::path output;
};

struct Result {
  int code = -1;
  std::string output;
};

class StartupTest : public ::testing::Test {
protected:
  // One patched database for every test: a start patches only what is missing.
  static void SetUpTestSuite() {
    char dir[] = "/tmp/rodi startup template XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    template_ = dir;
    {
      std::ofstream(template_ / "rodi.ini") << "[Storage]\nDataPath=calls.dat\n";
    }
    std::string appId = "AppID={rodi-test-template-" + std::to_string(getpid()) + "}";
    ASSERT_EQ(RunIn(template_, {MKLABEL_PATH, "-o", "vadu.ptl", appId}).code, 0);
    Result r = RunIn(template_, {RODI_PATH, "setup"});
    ASSERT_EQ(r.code, 0) << r.output << ReadFile(template_ / "billlog.txt");
    ASSERT_TRUE(fs::exists(template_ / "calls.dat")) << ReadFile(template_ / "billlog.txt");
  }

  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(template_, ec);
  }

  void SetUp() override {
    ASSERT_FALSE(template_.empty());
    char dir[] = "/tmp/rodi startup XXXXXX";  // a blank, as in a user's folder name
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    fs::create_directories(root_ / "pipes");
    fs::create_directories(root_ / "units");
    // The program lives apart from the working folder, as an installed one does.
    fs::create_directories(root_ / "bin");
    rodi_ = root_ / "bin" / "rodi";
    fs::copy_file(RODI_PATH, rodi_);
    fs::copy_file(template_ / "calls.dat", root_ / "calls.dat");
    appId_ = "{rodi-test-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name() + "}";
    WriteIni("");
    MakeLabel({"AppID=" + appId_});
    // A browser that notes the address it was given.
    std::ofstream(root_ / "browser.sh") << "#!/bin/sh\necho \"$1\" >> \"" << (root_ / "browser.log").string()
                                        << "\"\n";
    fs::permissions(root_ / "browser.sh", fs::perms::owner_all);
    env_ = {"BROWSER=" + (root_ / "browser.sh").string(), "RODI_PIPE_DIR=" + (root_ / "pipes").string(),
            "RODI_SYSTEMD_UNIT_DIR=" + (root_ / "units").string(),
            "PATH=" + std::string(FAKEBIN_DIR) + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"),
            "TZ=UTC", "LC_ALL=C"};
    for (const char* name : {"ASAN_OPTIONS", "GLIBC_TUNABLES"})
      if (const char* value = getenv(name)) env_.push_back(std::string(name) + "=" + value);
    if (const char* locks = getenv("RODI_LOCK_DIR")) env_.push_back(std::string("RODI_LOCK_DIR=") + locks);
    // The test serves warden's pipe itself.
    setenv("RODI_PIPE_DIR", (root_ / "pipes").c_str(), 1);
  }

  void TearDown() override {
    for (pid_t pid : running_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    unsetenv("RODI_PIPE_DIR");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void WriteIni(const std::string& extra) {
    std::ofstream(root_ / "rodi.ini") << "[Web]\nPort=0\n[Storage]\nDataPath=calls.dat\n[Settings]\nRunBrowser=0\n"
                                      << extra;
  }

  void SetProfile(const char* section, const char* key, const char* value) {
    ASSERT_TRUE(platform::WritePrivateProfileString(section, key, value, (root_ / "rodi.ini").string()));
  }

  void MakeLabel(std::vector<std::string> fields) {
    fields.insert(fields.begin(), {MKLABEL_PATH, "-o", "vadu.ptl"});
    ASSERT_EQ(RunIn(root_, fields).code, 0);
  }

  static Child SpawnIn(const fs::path& dir, const std::vector<std::string>& args,
                       const std::vector<std::string>* env = nullptr) {
    Child child;
    child.output = dir / ("output-" + std::to_string(counter_++));
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envCopy;
    std::vector<char*> envp;
    if (env) {
      envCopy = *env;
      for (std::string& e : envCopy) envp.push_back(e.data());
      envp.push_back(nullptr);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, child.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int rc = posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), env ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) child.pid = -1;
    return child;
  }

  static Result Wait(const Child& child, std::chrono::seconds limit = 60s) {
    Result r;
    if (child.pid <= 0) return r;
    auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(child.pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        kill(child.pid, SIGKILL);
        waitpid(child.pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.output = ReadFile(child.output);
    fs::remove(child.output);
    return r;
  }

  static Result RunIn(const fs::path& dir, const std::vector<std::string>& args,
                      const std::vector<std::string>* env = nullptr) {
    return Wait(SpawnIn(dir, args, env));
  }

  Result Rodi(std::vector<std::string> args) {
    args.insert(args.begin(), rodi_.string());
    return RunIn(root_, args, &env_);
  }

  // Runs rodi with its output into a pipe, read to its end: the end comes once every
  // process that holds the pipe has ended, a browser rodi started among them. What
  // such a browser wrote is there when this returns.
  Result RodiToTheEnd(std::vector<std::string> args) {
    args.insert(args.begin(), rodi_.string());
    Result r;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return r;
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = env_;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, root_.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc == 0) {
      char buffer[4096];
      for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) != 0;)
        if (n > 0) r.output.append(buffer, static_cast<size_t>(n));
        else if (errno != EINTR) break;
      int status = 0;
      waitpid(pid, &status, 0);
      r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    close(out[0]);
    return r;
  }

  // Starts rodi in the background and waits until this start-up is done: the lines
  // of earlier runs in the log do not count.
  Child StartRodi(std::vector<std::string> args = {}) {
    args.insert(args.begin(), rodi_.string());
    const size_t before = LogTexts(root_ / "billlog.txt").size();
    Child child = SpawnIn(root_, args, &env_);
    if (child.pid > 0) running_.push_back(child.pid);
    WaitForLog("Intialization has been done.", 60s, child.pid, before);
    return child;
  }

  // Stops a background rodi as Ctrl+C would.
  Result StopRodi(const Child& child) {
    kill(child.pid, SIGINT);
    Result r = Wait(child);
    running_.erase(std::remove(running_.begin(), running_.end(), child.pid), running_.end());
    return r;
  }

  // The browser runs aside: its note may come after, and is whole once it ends a line.
  std::string BrowserLog() {
    std::string log;
    for (int i = 0; i < 3000 && (log = ReadFile(root_ / "browser.log")).find('\n') == std::string::npos; ++i)
      std::this_thread::sleep_for(20ms);
    return log;
  }

  // Waits for a line of the log after its first `from` lines; gives up early when the
  // child (if any) has ended.
  bool WaitForLog(const std::string& text, std::chrono::seconds limit = 60s, pid_t child = -1, size_t from = 0) {
    const auto found = [&] {
      std::vector<std::string> texts = LogTexts(root_ / "billlog.txt");
      return texts.size() > from && std::find(texts.begin() + static_cast<std::ptrdiff_t>(from), texts.end(), text) !=
                                        texts.end();
    };
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (found()) return true;
      siginfo_t info{};
      if (child > 0 && waitid(P_PID, child, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child)
        return found();
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The home page on the port the first start bound (any free one: key Port is 0).
  std::string HomePage() {
    std::string port = Ini("Web", "Port");
    EXPECT_NE(port, "0");
    return "http://localhost:" + port + "/index.html\n";
  }

  std::string Ini(const char* section, const char* key) {
    return platform::GetPrivateProfileString(section, key, "", (root_ / "rodi.ini").string());
  }

  static inline fs::path template_;
  static inline int counter_ = 0;
  fs::path root_, rodi_;
  std::string appId_;
  std::vector<std::string> env_;
  std::vector<pid_t> running_;
};

TEST_F(StartupTest, WholeRunLogsStartAndHalt) {
  SetProfile("Settings", "RunBrowser", "1");
  Child child = StartRodi();
  ASSERT_TRUE(WaitForLog("Intialization has been done.")) << ReadFile(child.output);
  Result r = StopRodi(child);
  EXPECT_EQ(r.code, 0) << r.output;

  std::vector<std::string> log = LogTexts(root_ / "billlog.txt");
  EXPECT_TRUE(InOrder(log, {"Starting...", "2.6.1.97.6", appId_, "SMDR library has been loaded successfully.",
                            "HTTP engine has been started.", "Database has been initialized successfully.",
                            "Web service has been started successfully.", "Intialization has been done.",
                            "HTTP engine has been stopped.", "System has been halted."}))
      << ReadFile(root_ / "billlog.txt");
  EXPECT_EQ(log.back(), "System has been halted.");
  EXPECT_EQ(Ini("Current_Session", "ExePath"), rodi_.string());
  EXPECT_EQ(Ini("Current_Session", "WorkDir"), root_.string());
  EXPECT_EQ(Ini("Current_Session", "LogPath"), (root_ / "billlog.txt").string());
  EXPECT_EQ(Ini("Web", "Root"), (root_ / "HTML").string());
  // RunBrowser=1 and no "-silent": the home page, once.
  EXPECT_EQ(BrowserLog(), HomePage());
}

TEST_F(StartupTest, BrowserStaysClosedWhenToldSo) {
  struct Case {
    const char* runBrowser;
    std::vector<std::string> args;
  } cases[] = {{"0", {}}, {"1", {"-silent"}}, {"1", {"/Silent"}}};
  for (const Case& c : cases) {
    SetProfile("Settings", "RunBrowser", c.runBrowser);
    Child child = StartRodi(c.args);
    std::this_thread::sleep_for(200ms);  // time for a browser that should not come
    EXPECT_EQ(StopRodi(child).code, 0);
    EXPECT_FALSE(fs::exists(root_ / "browser.log")) << c.runBrowser;
  }
}

TEST_F(StartupTest, SecondInstanceIsRefused) {
  Child first = StartRodi();
  // In tray mode: the reason on standard error and a failed end, so that a script that
  // started it knows; the browser on the first instance's port only where RunBrowser
  // asks for it (the test's rodi.ini says 0).
  Result second = RodiToTheEnd({});
  EXPECT_NE(second.code, 0);
  EXPECT_EQ(second.output, "Another instance of application is already running\n");
  EXPECT_FALSE(fs::exists(root_ / "browser.log"));
  SetProfile("Settings", "RunBrowser", "1");
  second = RodiToTheEnd({});
  EXPECT_NE(second.code, 0);
  EXPECT_EQ(second.output, "Another instance of application is already running\n");
  EXPECT_EQ(ReadFile(root_ / "browser.log"), HomePage());
  // Silent and setup-only runs say so too, whatever "-silent" asks, and open no browser.
  fs::remove(root_ / "browser.log");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-silent"}, {"-setup", "-silent"}, {"-setup"}}) {
    Result r = RodiToTheEnd(args);
    EXPECT_NE(r.code, 0) << args.back();
    EXPECT_EQ(r.output, "Another instance of application is already running\n") << args.back();
  }
  EXPECT_FALSE(fs::exists(root_ / "browser.log"));
  // As a service (debug runs the service in the console): an error for the event log.
  Result service = Rodi({"-debug"});
  EXPECT_NE(service.code, 0);
  EXPECT_NE(service.output.find("Another instance of application is already running"), std::string::npos)
      << service.output;
  EXPECT_EQ(StopRodi(first).code, 0);
  // Neither touched the first instance's log.
  std::vector<std::string> log = LogTexts(root_ / "billlog.txt");
  EXPECT_EQ(std::count(log.begin(), log.end(), "Starting..."), 1);
}

TEST_F(StartupTest, HelpShowsTheUsage) {
  for (const char* word : {"-help", "/?", "HELP"}) {
    Result r = Rodi({word});
    EXPECT_EQ(r.code, 0) << word;
    EXPECT_EQ(r.output,
              "Startup paramters: Usage: rodi [ -install | -uninstall -start | -stop | -help | -? | "
              "-silent(no messages) | -quiet (no success messages)]\n")
        << word;
  }
}

TEST_F(StartupTest, SetupPatchesTheDatabaseWithoutTheWebService) {
  fs::remove(root_ / "calls.dat");
  Result r = Rodi({"-setup"});
  EXPECT_EQ(r.code, 0) << r.output;
  std::vector<std::string> log = LogTexts(root_ / "billlog.txt");
  EXPECT_FALSE(Contains(log, "Starting...")) << ReadFile(root_ / "billlog.txt");
  EXPECT_FALSE(Contains(log, "HTTP engine has been started."));
  EXPECT_EQ(Ini("Current_Session", "LogPath"), (root_ / "billlog.txt").string());
  EXPECT_GT(fs::file_size(root_ / "calls.dat"), 0u);
  // The lock is free again: a normal start follows.
  EXPECT_EQ(StopRodi(StartRodi()).code, 0);
}

// Two working folders on one machine: each label gets an id of its own, so each
// folder's server takes its own instance lock; an id given still wins.
TEST_F(StartupTest, EveryLabelGetsAnApplicationIdOfItsOwn) {
  const auto idOf = [&](const std::vector<std::string>& fields) {
    std::vector<std::string> args = {MKLABEL_PATH, "-o", "made.ptl"};
    args.insert(args.end(), fields.begin(), fields.end());
    EXPECT_EQ(RunIn(root_, args).code, 0);
    CAppInfo info;
    info.LoadTechInfo((root_ / "made.ptl").c_str());
    return info.GetExeInfo("__OrigAppID");
  };
  const std::string first = idOf({}), second = idOf({});
  EXPECT_EQ(first.size(), 38u) << first;
  EXPECT_EQ(first.front(), '{');
  EXPECT_NE(first, second);
  EXPECT_NE(first, kBuiltInAppID);
  EXPECT_EQ(idOf({"AppID={given}"}), "{given}");
}

TEST_F(StartupTest, EmptyAppIDKeepsTheBuiltInId) {
  CInstanceLock probe;
  if (!probe.LockInstance((std::string("Global\\") + kBuiltInAppID).c_str()))
    GTEST_SKIP() << "another program runs with the built-in application id";
  probe.Close();
  MakeLabel({"AppID="});
  Child child = StartRodi();
  EXPECT_EQ(StopRodi(child).code, 0);
  EXPECT_TRUE(InOrder(LogTexts(root_ / "billlog.txt"), {"Starting...", "2.6.1.97.6", kBuiltInAppID}))
      << ReadFile(root_ / "billlog.txt");
}

TEST_F(StartupTest, FailedStartShowsItsErrorAndStillShutsDown) {
  SetProfile("Storage", "DataPath", (root_ / "missing" / "calls.dat").c_str());
  Result r = Rodi({});
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.output.find("Unable to start web service."), std::string::npos) << r.output;
  std::vector<std::string> log = LogTexts(root_ / "billlog.txt");
  EXPECT_TRUE(InOrder(log, {"Starting...", "Unable to initialize database", "Unable to start web service.",
                            "System has been halted."}))
      << ReadFile(root_ / "billlog.txt");
  // Silent: the same failure without a message.
  r = Rodi({"-silent"});
  EXPECT_NE(r.code, 0);
  EXPECT_EQ(r.output.find("Unable to start web service."), std::string::npos) << r.output;
}

TEST_F(StartupTest, ServiceInstallsRunsAndStopsThroughTheServiceManager) {
  std::string name = "rodi-test-" + std::to_string(getpid());
  MakeLabel({"AppID=" + appId_, "ServiceName=" + name, "ServiceDesc=Calls of the test"});
  Result r = Rodi({"-install"});
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(r.output, name + ": " + name + " was succesfully installed.\n");
  std::string unit = ReadFile(root_ / "units" / (name + ".service"));
  EXPECT_NE(unit.find("\nDescription=" + name + "\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nX-Description=Calls of the test\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nExecStart=\"" + rodi_.string() + "\" \"/SCM\"\n"), std::string::npos) << unit;
  // It runs in the folder it was installed from, not in the program's.
  EXPECT_NE(unit.find("\nWorkingDirectory=" + root_.string() + "\n"), std::string::npos) << unit;

  // warden's pipe, served here, hears of the start and of the stop.
  CNamedPipe pipe;
  pipe.Create(kWardenPipeName, platform::PIPE_ACCESS_INBOUND, platform::PIPE_TYPE_BYTE, 1, 64, 64, 0);
  std::string notes;
  std::atomic<bool> heard{false};
  std::thread warden([&] {
    for (int i = 0; i < 2; ++i) {
      try {
        pipe.ConnectClient();
        char buffer[64];
        while (uint32_t n = pipe.Read(buffer, sizeof buffer)) notes.append(buffer, n);
        pipe.DisconnectClient();
      } catch (CNamedPipeException&) {
        break;
      }
    }
    heard = true;
  });

  size_t before = LogTexts(root_ / "billlog.txt").size();
  r = Rodi({"-start", "-quiet"});
  EXPECT_EQ(r.code, 0) << r.output << ReadFile(root_ / "units" / ".fake" / (name + ".service.log"));
  EXPECT_TRUE(WaitForLog("Intialization has been done.", 60s, -1, before));
  before = LogTexts(root_ / "billlog.txt").size();
  r = Rodi({"-stop", "-quiet"});
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(WaitForLog("System has been halted.", 60s, -1, before));
  for (int i = 0; i < 500 && !heard; ++i) std::this_thread::sleep_for(10ms);
  pipe.Close();  // wakes a warden still waiting for a note that did not come
  warden.join();
  EXPECT_EQ(notes, "refreshstate\nrefreshstate\n");
  EXPECT_EQ(Rodi({"-uninstall", "-silent"}).code, 0);
  EXPECT_FALSE(fs::exists(root_ / "units" / (name + ".service")));
}

}  // namespace
