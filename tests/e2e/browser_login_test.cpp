// The shipped web root in a real browser: the rodi program serves a fresh working
// folder, and headless Chromium (driven by login_calls.js) logs in through the form
// with the administrator login a new database gets, and sees a call that the test
// put into the database. Skipped when Chromium or Node is not installed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <platform/profile.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "test_files.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string Find(const char* variable, const char* fallback) {
  const char* set = getenv(variable);
  std::string path = set && *set ? set : fallback;
  return fs::exists(path) ? path : std::string();
}

// Starts args in dir with stdout and stderr into output.
pid_t Spawn(const fs::path& dir, std::vector<std::string> args, const fs::path& output) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class BrowserLoginTest : public ::testing::Test {
protected:
  void SetUp() override {
    chromium_ = Find("CHROMIUM", "/usr/bin/chromium");
    node_ = Find("NODE", "/usr/bin/node");
    if (chromium_.empty() || node_.empty()) GTEST_SKIP() << "Chromium or Node is not installed";
    char dir[] = "/tmp/rodi_e2e_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    work_ = dir;
  }

  void TearDown() override {
    if (rodi_ > 0) {
      kill(rodi_, SIGKILL);
      Wait(rodi_);
    }
    std::error_code ec;
    if (!work_.empty()) fs::remove_all(work_, ec);
  }

  int Run(std::vector<std::string> args, const std::string& name) {
    return Wait(Spawn(work_, std::move(args), work_ / name));
  }

  bool WaitForLog(const std::string& text) {
    for (int i = 0; i < 3000; ++i) {  // a guard, not a timing assertion
      if (ReadFile(work_ / "billlog.txt").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string chromium_, node_;
  fs::path work_;
  pid_t rodi_ = -1;
};

TEST_F(BrowserLoginTest, LogsInThroughTheFormAndSeesTheCall) {
  std::ofstream(work_ / "rodi.ini") << "[Web]\nPort=0\n[Storage]\nDataPath=calls.dat\n[Settings]\nRunBrowser=0\n";
  ASSERT_EQ(Run({MKLABEL_PATH, "-o", "vadu.ptl", "AppID={rodi-e2e-" + std::to_string(getpid()) + "}"}, "mklabel.out"),
            0);
  fs::create_directories(work_ / "HTML");
  for (const auto& entry : fs::directory_iterator(RODI_WEBROOT))
    if (entry.path().filename() != "SMDR")
      fs::copy(entry.path(), work_ / "HTML" / entry.path().filename(), fs::copy_options::recursive);
  // The setup-only run makes the database, with the label's root login as administrator.
  ASSERT_EQ(Run({RODI_PATH, "setup", "-silent"}, "setup.out"), 0) << ReadFile(work_ / "setup.out");

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((work_ / "calls.dat").c_str(), &db), SQLITE_OK);
  int rc = sqlite3_exec(db,
                        "insert into calls3(ID, USER_EXT, USER_NAME, NUMBER, PABX_DATETIME, DUR_MINUTE, DUR_SECOND, "
                        "GRAND, CALL_TYPE) values(77, '201', 'Alice', '5550123', 1704110400, 1, 30, 2.25, 'O')",
                        nullptr, nullptr, nullptr);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK);

  rodi_ = Spawn(work_, {RODI_PATH, "-silent"}, work_ / "rodi.out");
  ASSERT_GT(rodi_, 0);
  ASSERT_TRUE(WaitForLog("Intialization has been done.")) << ReadFile(work_ / "billlog.txt");
  const std::string port = platform::GetPrivateProfileString("Web", "Port", "", (work_ / "rodi.ini").string());
  ASSERT_FALSE(port.empty());
  ASSERT_NE(port, "0");

  int browser = Run({node_, E2E_DIR "/login_calls.js", chromium_, "http://127.0.0.1:" + port + "/index.html",
                     "admin", "admin", (work_ / "profile").string()},
                    "browser.out");
  std::string shown = ReadFile(work_ / "browser.out");
  EXPECT_EQ(browser, 0) << shown;
  EXPECT_NE(shown.find("/calls.html\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Logged in as admin"), std::string::npos) << shown;
  EXPECT_NE(shown.find("5550123"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Alice"), std::string::npos) << shown;
  EXPECT_NE(shown.find("0:01:30"), std::string::npos) << shown;

  kill(rodi_, SIGINT);
  EXPECT_EQ(Wait(rodi_), 0) << ReadFile(work_ / "rodi.out");
  rodi_ = -1;
}

}  // namespace
