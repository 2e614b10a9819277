// A working folder of the real program for the end-to-end tests: the shipped web root
// and driver folder, a label of its own, the database made by the setup-only run, and a
// File port that reads the folder's in/. The browser tests are skipped when Chromium or
// Node is not installed.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>
#include "spawn_process.h"
#include "test_files.h"

namespace e2e {

namespace fs = std::filesystem;

inline std::string Find(const char* variable, const char* fallback) {
  const char* set = getenv(variable);
  std::string path = set && *set ? set : fallback;
  return fs::exists(path) ? path : std::string();
}

inline int Wait(pid_t pid) {
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class RodiWorkFolderTest : public ::testing::Test {
protected:
  void SetUp() override {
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
    return Wait(test_support::SpawnInto(work_, std::move(args), work_ / name));
  }

  bool WaitForLog(const std::string& text) {
    using namespace std::chrono_literals;
    for (int i = 0; i < 3000; ++i) {  // a guard, not a timing assertion
      if (ReadFile(work_ / "billlog.txt").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  /// The profile, a label with an application id of this process's own, and the
  /// shipped web root (HTML/) and drivers (SMDR/); the database is not made yet.
  void PrepareWorkFolder(const std::string& appName) {
    std::ofstream(work_ / "rodi.ini") << "[Web]\nPort=0\n[Storage]\nDataPath=calls.dat\n[Settings]\nRunBrowser=0\n";
    ASSERT_EQ(Run({MKLABEL_PATH, "-o", "vadu.ptl", "AppID={" + appName + "-" + std::to_string(getpid()) + "}"},
                  "mklabel.out"),
              0);
    fs::create_directories(work_ / "HTML");
    for (const auto& entry : fs::directory_iterator(RODI_WEBROOT))
      if (entry.path().filename() != "SMDR")
        fs::copy(entry.path(), work_ / "HTML" / entry.path().filename(), fs::copy_options::recursive);
    fs::copy(fs::path(RODI_WEBROOT) / "SMDR", work_ / "SMDR", fs::copy_options::recursive);
  }

  /// The rows of calls3 once it holds calls of them, or what it holds when the program
  /// ends or the guard runs out.
  int StoredCalls(sqlite3* db, int calls) {
    using namespace std::chrono_literals;
    int stored = 0;
    for (int i = 0; i < 3000; ++i) {  // a guard, not a timing assertion
      sqlite3_stmt* q = nullptr;
      if (sqlite3_prepare_v2(db, "select count(*) from calls3", -1, &q, nullptr) == SQLITE_OK &&
          sqlite3_step(q) == SQLITE_ROW)
        stored = sqlite3_column_int(q, 0);
      sqlite3_finalize(q);
      if (stored >= calls || (rodi_ > 0 && kill(rodi_, 0) != 0)) break;
      std::this_thread::sleep_for(20ms);
    }
    return stored;
  }

  /// The PBX's file in/cdr.txt of these lines, and the database with a File port that
  /// reads it; null when the database does not open. The caller closes it.
  sqlite3* OpenWithFilePort(const std::string& lines) {
    fs::create_directories(work_ / "in");
    std::ofstream(work_ / "in" / "cdr.txt") << lines;
    sqlite3* db = nullptr;
    if (sqlite3_open((work_ / "calls.dat").c_str(), &db) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << (work_ / "calls.dat");
      sqlite3_close(db);
      return nullptr;
    }
    sqlite3_busy_timeout(db, 10000);
    EXPECT_EQ(sqlite3_exec(db, FilePortInsert().c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    return db;
  }

  /// The insert of a File port that reads in/*.txt with the sample driver.
  std::string FilePortInsert() const {
    return "insert into pabx(PBXID, PBXName, CommPort, CommDTRDSR, CommXONXOFF, ExProps, "
           "CommStopBits, DriverName) values('PBX1', 'Main PBX', 'File1', '" +
           (work_ / "in" / "*.txt").string() + "', '1', 'Min', 'Rename', 'csv.js')";
  }

  fs::path work_;
  pid_t rodi_ = -1;
};

class RodiBrowserTest : public RodiWorkFolderTest {
protected:
  void SetUp() override {
    chromium_ = Find("CHROMIUM", "/usr/bin/chromium");
    node_ = Find("NODE", "/usr/bin/node");
    if (chromium_.empty() || node_.empty()) GTEST_SKIP() << "Chromium or Node is not installed";
    RodiWorkFolderTest::SetUp();
  }

  std::string chromium_, node_;
};

}  // namespace e2e
