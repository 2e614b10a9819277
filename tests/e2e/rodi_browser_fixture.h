// A working folder of the real program for the end-to-end tests: the shipped web root
// and driver folder, a label of its own, the database made by the setup-only run, and a
// File port that reads the folder's in/; the program started on it, its database open to
// the test and its web server asked over plain HTTP. The browser tests are skipped when
// Chromium or Node is not installed.
#pragma once

#include <gtest/gtest.h>
#include <platform/profile.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "command_output.h"
#include "http_exchange.h"
#include "spawn_process.h"
#include "test_files.h"

namespace e2e {

namespace fs = std::filesystem;

inline std::string Find(const char* variable, const char* fallback) {
  const char* set = getenv(variable);
  std::string path = set && *set ? set : fallback;
  return fs::exists(path) ? path : std::string();
}

/// The text as one word of a shell command.
inline std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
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

  /// How often text stands in the main log.
  size_t LogCount(const std::string& text) {
    const std::string log = ReadFile(work_ / "billlog.txt");
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  /// Waits until the main log holds text, times times at least.
  bool WaitForLog(const std::string& text, size_t times = 1) {
    using namespace std::chrono_literals;
    for (int i = 0; i < 3000; ++i) {  // a guard, not a timing assertion
      if (LogCount(text) >= times) return true;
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

  /// Chromium and Node into chromium_ and node_; the test is skipped (the caller returns
  /// on IsSkipped()) when either is not installed.
  void NeedBrowser() {
    chromium_ = Find("CHROMIUM", "/usr/bin/chromium");
    node_ = Find("NODE", "/usr/bin/node");
    if (chromium_.empty() || node_.empty()) GTEST_SKIP() << "Chromium or Node is not installed";
  }

  /// The readers of report files, pdftotext and xlrd; the test is skipped (the caller
  /// returns on IsSkipped()) when either is not installed.
  void NeedReaders() {
    if (Find("PDFTOTEXT", "/usr/bin/pdftotext").empty()) GTEST_SKIP() << "pdftotext is not installed";
    int code = -1;
    CommandOutput("/usr/bin/python3 -c 'import xlrd' 2>/dev/null", &code);
    if (code != 0) GTEST_SKIP() << "xlrd is not installed";
  }

  fs::path work_;
  pid_t rodi_ = -1;
  std::string chromium_, node_;
};

class RodiBrowserTest : public RodiWorkFolderTest {
protected:
  void SetUp() override {
    NeedBrowser();
    if (IsSkipped()) return;
    RodiWorkFolderTest::SetUp();
  }
};

/// The program started on its working folder, its database open to the test, and its
/// web server at port_ asked over plain HTTP: Get, Post and LogIn as a script asks (no
/// Host, no Origin), Send with the header lines a test chooses.
class RodiServerTest : public RodiWorkFolderTest {
protected:
  void TearDown() override {
    db_.reset();
    RodiWorkFolderTest::TearDown();
  }

  void OpenDatabase() {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((work_ / "calls.dat").c_str(), &db), SQLITE_OK);
    db_.reset(db);
    sqlite3_busy_timeout(db, 10000);
  }

  void Exec(const std::string& sql) {
    char* error = nullptr;
    const int rc = sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &error);
    const std::string message = error ? error : "";
    sqlite3_free(error);
    ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << message;
  }

  /// Column 0 of the first row as a number; -1 for none.
  int Count(const std::string& sql) {
    sqlite3_stmt* q = nullptr;
    int n = -1;
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &q, nullptr) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW)
      n = sqlite3_column_int(q, 0);
    sqlite3_finalize(q);
    return n;
  }

  /// Column 0 of the first row; "" for none.
  std::string Value(const std::string& sql) {
    sqlite3_stmt* q = nullptr;
    std::string value;
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &q, nullptr) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW &&
        sqlite3_column_text(q, 0))
      value = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
    sqlite3_finalize(q);
    return value;
  }

  /// Starts the program on the working folder, waits until it is ready (once more than
  /// the log said before: a restart's log holds the former start's lines) and reads the
  /// port its web server took into port_.
  void StartProgram() {
    const std::string ready = "Intialization has been done.";
    const size_t before = LogCount(ready);
    rodi_ = test_support::SpawnInto(work_, {RODI_PATH, "-silent"}, work_ / "rodi.out");
    ASSERT_GT(rodi_, 0);
    ASSERT_TRUE(WaitForLog(ready, before + 1)) << ReadFile(work_ / "billlog.txt");
    port_ = std::atoi(platform::GetPrivateProfileString("Web", "Port", "0", (work_ / "rodi.ini").string()).c_str());
    ASSERT_GT(port_, 0);
  }

#ifdef RODI_FIXTURES  // given only to the targets that use the fixtures' folder
  /// A key of rodi.ini.
  struct ProfileKey {
    std::string section, key, value;
  };

  /// The report pages' office (tests/fixtures) with the statements sql run after it and
  /// the keys profile written into rodi.ini, its calls stored through the File port.
  void StartOffice(const std::string& appName, const std::string& sql = "",
                   const std::vector<ProfileKey>& profile = {}) {
    PrepareWorkFolder(appName);
    if (HasFatalFailure()) return;
    for (const ProfileKey& k : profile)
      platform::WritePrivateProfileString(k.section, k.key.c_str(), k.value.c_str(), (work_ / "rodi.ini").string());
    ASSERT_EQ(Run({RODI_PATH, "setup", "-silent"}, "setup.out"), 0) << ReadFile(work_ / "setup.out");
    OpenDatabase();
    if (HasFatalFailure()) return;
    Exec(ReadFile(RODI_FIXTURES "/report_pages.sql"));
    if (!sql.empty()) Exec(sql);
    Exec(FilePortInsert());
    fs::create_directories(work_ / "in");
    fs::copy(RODI_FIXTURES "/report_pages_calls.txt", work_ / "in" / "cdr.txt");
    StartProgram();
    if (HasFatalFailure()) return;
    ASSERT_EQ(StoredCalls(db_.get(), 16), 16) << ReadFile(work_ / "billlog.txt");
  }
#endif

  Response Exchange(const std::string& request) const { return e2e::Exchange(port_, request); }
  Response Send(const std::string& method, const std::string& target, const std::string& headers,
                const std::string& form = "") const {
    return e2e::Send(port_, method, target, headers, form);
  }
  Response Get(const std::string& path, const std::string& session = "") const {
    return e2e::Get(port_, path, session);
  }
  Response Post(const std::string& path, const std::string& form, const std::string& session = "") const {
    return e2e::Post(port_, path, form, session);
  }
  std::string LogIn(const std::string& user, const std::string& password, std::string* setCookie = nullptr) const {
    return e2e::LogIn(port_, user, password, setCookie);
  }
  std::string Report(const std::string& session, const std::string& form, std::string* failure = nullptr) const {
    return e2e::Report(port_, session, form, failure);
  }

  struct SqliteCloser {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
  };
  std::unique_ptr<sqlite3, SqliteCloser> db_;
  int port_ = 0;
};

}  // namespace e2e
