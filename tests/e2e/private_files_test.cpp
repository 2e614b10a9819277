// What the real program and mklabel make in a working folder is their user's alone
// (files 0600, folders 0700) whatever umask they were started with, and what an earlier
// version left readable to all (the database, the label, the logs) is made so at the
// next start. The web log with Logging on keeps nothing of a request line past its path
// and no folded header line.
#include <gtest/gtest.h>
#include <platform/profile.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "rodi_browser_fixture.h"

namespace fs = std::filesystem;

namespace {

using e2e::Response;

// Sets a process-wide umask for as long as it lives; the programs the test starts
// inherit it.
class ScopedUmask {
public:
  explicit ScopedUmask(mode_t mask) : previous_(umask(mask)) {}
  ~ScopedUmask() { umask(previous_); }

private:
  mode_t previous_;
};

class PrivateFilesTest : public e2e::RodiServerTest {
protected:
  /// The report pages' office, with the web log on, a main log limit that the setup
  /// run's lines exceed (the start rotates the log into a .gz) and a page that backs up.
  void PrepareOffice() {
    PrepareWorkFolder("rodi-private");
    if (HasFatalFailure()) return;
    std::ofstream(work_ / "rodi.ini", std::ios::app) << "[Main]\nLogLimit=100\n";
    platform::WritePrivateProfileString("Web", "Logging", "1", (work_ / "rodi.ini").string());
    fs::create_directories(work_ / "in");
    fs::copy(RODI_FIXTURES "/report_pages_calls.txt", work_ / "in" / "cdr.txt");
    std::ofstream(work_ / "HTML" / "keep.html") << "<%@ LANGUAGE=JScript %><%=BackupTo('keep.sql')%>,"
                                                   "<%=RestoreFrom('keep.sql.gz')%>";
  }

};

// The inodes below a folder: what stood there before the programs ran.
std::set<ino_t> Inodes(const fs::path& folder) {
  std::set<ino_t> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st;
    if (lstat(it->path().c_str(), &st) == 0) out.insert(st.st_ino);
  }
  return out;
}

std::string Octal(mode_t mode) {
  char text[8];
  snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Started with a umask that leaves files readable to all (002), rodi and mklabel make
// a working folder's database and journals, label, profile, logs and rotated log,
// report files, backups and folders their user's alone. The files and folders an
// earlier version left open to all (0644, 0755: the database, the logs and their
// rotated copies, backups, report files, the data folder) are made so at the start,
// and each change is logged; what a link there leads to, a file outside with a hard
// link there (logged), and the File port's folder that the administrator opened to a
// group, stay as they are. Every file and folder
// that the test did not put there itself is looked at.
TEST_F(PrivateFilesTest, WhatTheServerMakesIsItsUsersAlone) {
  ScopedUmask permissive(002);
  // The test's own: the profile, the pages and drivers it copied, the PBX's file, and
  // the programs' output files (*.out). mklabel's label is made in PrepareOffice too,
  // and is looked at by name.
  PrepareOffice();
  if (HasFatalFailure()) return;
  std::set<ino_t> tests = Inodes(work_);
  struct stat label;
  ASSERT_EQ(stat((work_ / "vadu.ptl").c_str(), &label), 0);
  tests.erase(label.st_ino);
  EXPECT_EQ(Octal(label.st_mode & 0777), "0600") << "mklabel's label";

  ASSERT_EQ(Run({RODI_PATH, "setup", "-silent"}, "setup.out"), 0) << ReadFile(work_ / "setup.out");
  OpenDatabase();
  if (HasFatalFailure()) return;
  Exec(ReadFile(RODI_FIXTURES "/report_pages.sql"));
  Exec(FilePortInsert());
  // As an earlier version left them: readable to every account.
  std::ofstream(work_ / "smdrlog.txt") << "an old line\n";
  std::ofstream(work_ / "weblog.txt") << "an old line\n";
  // A backup that holds the logins' passwords, rotated logs, a report file and the data
  // folder's files, as an earlier version left them, in folders open to all.
  std::vector<std::string> earlierFolders = {"bak", "bak/Temp", "usr", "usr/files"};
  for (const std::string& name : earlierFolders) fs::create_directories(work_ / name);
  std::vector<std::string> earlier = {"calls.dat",
                                      "vadu.ptl",
                                      "billlog.txt",
                                      "smdrlog.txt",
                                      "weblog.txt",
                                      "bak/old.sql.gz",
                                      "bak/Temp/dump-1.sql",
                                      "billlog.txt.bak[1700000000].gz",
                                      "smdrlog.txt.bak[1700000000].gz",
                                      "billlog.txt.bak3.gz",
                                      "usr/files/note.txt"};
  // A former run's report file, which the start removes once it is its owner's alone.
  earlier.push_back("HTML/Reports/0123456789abcdef0123456789abcdef.pdf");
  for (size_t i = 5; i < earlier.size(); ++i) std::ofstream(work_ / earlier[i]) << "earlier\n";
  for (const std::string& name : earlier) ASSERT_EQ(chmod((work_ / name).c_str(), 0644), 0) << name;
  earlier.pop_back();
  for (const std::string& name : earlierFolders) ASSERT_EQ(chmod((work_ / name).c_str(), 0755), 0) << name;
  ASSERT_EQ(chmod((work_ / "HTML" / "Reports").c_str(), 0755), 0);
  // What the start must leave as it is: what links below those folders lead to (a file
  // and a folder open to all), and the File port's folder, where an administrator let
  // a group of PBX exports drop files.
  fs::create_directories(work_ / "shared" / "inner");
  std::ofstream(work_ / "shared" / "calls.txt") << "not the server's\n";
  ASSERT_EQ(chmod((work_ / "shared").c_str(), 0755), 0);
  ASSERT_EQ(chmod((work_ / "shared" / "inner").c_str(), 0755), 0);
  ASSERT_EQ(chmod((work_ / "shared" / "calls.txt").c_str(), 0644), 0);
  fs::create_symlink(work_ / "shared" / "calls.txt", work_ / "bak" / "linked.sql.gz");
  fs::create_symlink(work_ / "shared" / "inner", work_ / "usr" / "linked");
  fs::create_symlink(work_ / "shared" / "calls.txt", work_ / "billlog.txt.bak[1700000001].gz");
  // Another name of a file outside, as a hard link under a name of the server's: the
  // change would reach the file outside, so it is left and logged.
  const std::vector<std::pair<std::string, std::string>> hardLinks = {
      {"shared/hl1.txt", "bak/hl.sql.gz"},
      {"shared/hl2.txt", "HTML/Reports/0123456789abcdef0123456789abcde0.pdf"},
      {"shared/hl3.txt", "smdrlog.txt.bak[1700000001].gz"}};
  for (const auto& [outside, name] : hardLinks) {
    std::ofstream(work_ / outside) << "not the server's\n";
    ASSERT_EQ(chmod((work_ / outside).c_str(), 0644), 0);
    fs::create_hard_link(work_ / outside, work_ / name);
  }
  ASSERT_EQ(chmod((work_ / "in").c_str(), 02770), 0);
  for (const fs::path& kept : {fs::path("shared"), fs::path("shared/inner"), fs::path("shared/calls.txt"),
                               fs::path("bak/linked.sql.gz"), fs::path("usr/linked"),
                               fs::path("billlog.txt.bak[1700000001].gz"), fs::path("shared/hl1.txt"),
                               fs::path("shared/hl2.txt"), fs::path("shared/hl3.txt")}) {
    struct stat st;
    ASSERT_EQ(lstat((work_ / kept).c_str(), &st), 0) << kept;
    tests.insert(st.st_ino);
  }

  StartProgram();
  if (HasFatalFailure()) return;
  ASSERT_EQ(StoredCalls(db_.get(), 16), 16) << ReadFile(work_ / "billlog.txt");
  {
    // Each change is logged.
    const std::string log = ReadFile(work_ / "billlog.txt");
    for (const char* name : {"calls.dat", "bak", "bak/old.sql.gz", "bak/Temp/dump-1.sql",
                                    "billlog.txt.bak[1700000000].gz", "smdrlog.txt.bak[1700000000].gz",
                                    "Reports/0123456789abcdef0123456789abcdef.pdf", "usr/files/note.txt"})
      EXPECT_NE(log.find(std::string(name) + " was readable by other accounts; it is now its owner's alone."),
                std::string::npos)
          << name << "\n" << log;
  }
  for (const std::string& name : earlier) {
    struct stat st;
    ASSERT_EQ(lstat((work_ / name).c_str(), &st), 0) << name;
    EXPECT_EQ(Octal(st.st_mode), "0600") << name;
  }
  earlierFolders.push_back("HTML/Reports");
  for (const std::string& name : earlierFolders) {
    struct stat st;
    ASSERT_EQ(lstat((work_ / name).c_str(), &st), 0) << name;
    EXPECT_EQ(Octal(st.st_mode), "0700") << name;
  }
  {
    const std::string log = ReadFile(work_ / "billlog.txt");
    for (const auto& [outside, name] : hardLinks)
      EXPECT_NE(log.find(name.substr(name.find('/') + 1) +
                         " is readable by other accounts but has other links; it is left as it is."),
                std::string::npos)
          << name << "\n" << log;
  }
  const std::vector<std::pair<std::string, std::string>> kept = {
      {"shared", "0755"},         {"shared/inner", "0755"},   {"shared/calls.txt", "0644"}, {"in", "2770"},
      {"shared/hl1.txt", "0644"}, {"shared/hl2.txt", "0644"}, {"shared/hl3.txt", "0644"}};
  for (const auto& [name, mode] : kept) {
    struct stat st;
    ASSERT_EQ(lstat((work_ / name).c_str(), &st), 0) << name;
    EXPECT_EQ(Octal(st.st_mode), mode) << name;
  }

  // A report of each kind, as the report page makes them.
  const std::string admin = LogIn("admin", "admin");
  ASSERT_FALSE(admin.empty());
  std::vector<std::string> reports;
  for (const char* report : {"UserDetail&fmt=PDF", "DetailedCustom&fmt=XLS"}) {
    const std::string form =
        std::string("ReportName=") + report + "&p_direction=All&p_date_from=2024-03-01&p_date_to=2024-03-31";
    std::string failure;
    const std::string link = Report(admin, form, &failure);
    ASSERT_FALSE(link.empty()) << form << "\n" << failure;
    reports.push_back(link);
  }
  // A backup, and a restore of it (which decompresses it and backs up the database it
  // replaces), through the script methods of a page.
  const Response backup = Exchange("GET /keep.html HTTP/1.0\r\n\r\n");
  ASSERT_EQ(backup.body, "true,true") << backup.status << " " << backup.body << ReadFile(work_ / "billlog.txt");

  // What the programs made is all there.
  std::vector<fs::path> made = {"calls.dat",   "calls.dat-wal", "calls.dat-shm",   "vadu.ptl",
                                "rodi.ini",    "billlog.txt",   "weblog.txt",      "smdrlog.txt",
                                "usr",         "bak",           "bak/keep.sql.gz", "bak/keep.sql.replaced.gz"};
  for (const std::string& report : reports) made.push_back("HTML/" + report);
  for (const fs::path& path : made) EXPECT_TRUE(fs::exists(work_ / path)) << path;
  bool rotated = false;
  for (const auto& entry : fs::directory_iterator(work_))
    rotated |= entry.path().filename().string().starts_with("billlog.txt.bak[");
  EXPECT_TRUE(rotated) << "no rotated main log";

  std::string open;
  size_t looked = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(work_, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st;
    if (lstat(it->path().c_str(), &st) != 0 || tests.count(st.st_ino) || it->path().extension() == ".out") continue;
    ++looked;
    if (st.st_mode & 077) open += fs::relative(it->path(), work_).string() + " " + Octal(st.st_mode) + "\n";
  }
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_GE(looked, made.size());
  EXPECT_EQ(open, "") << "readable or writable by others than their user";
}

// With the web log on, neither a request line's bytes past its path (a password a
// client left unencoded after a blank) nor a folded header line (a session id in it)
// reach weblog.txt, which every login with full rights may read.
TEST_F(PrivateFilesTest, TheWebLogKeepsNothingPastThePathNorAFoldedLine) {
  PrepareWorkFolder("rodi-weblog");
  if (HasFatalFailure()) return;
  platform::WritePrivateProfileString("Web", "Logging", "1", (work_ / "rodi.ini").string());
  ASSERT_EQ(Run({RODI_PATH, "setup", "-silent"}, "setup.out"), 0) << ReadFile(work_ / "setup.out");
  StartProgram();
  if (HasFatalFailure()) return;
  const std::string admin = LogIn("admin", "admin");
  ASSERT_FALSE(admin.empty());
  const std::string password = "Qz7Wv4PassSecret";
  for (const std::string& request :
       {"GET /index.html ?password=" + password + " HTTP/1.0\r\n\r\n",
        "GET /index.html HTTP/1.0 password=" + password + "\r\n\r\n",
        "GET/index.html?password=" + password + "\r\n\r\n",
        "GET /calls.html HTTP/1.0\r\nCookie: a=b\r\n RODISESSID=" + admin + ": x\r\n\tpassword=" + password +
            ": y\r\n\r\n"}) {
    Exchange(request);
  }
  // The last request's line is written before its answer: no wait is needed.
  const std::string log = ReadFile(work_ / "weblog.txt");
  ASSERT_NE(log.find("GET /calls.html HTTP/1.0"), std::string::npos) << log;
  std::string lower = log;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(lower.find("qz7wv4"), std::string::npos) << log;
  EXPECT_EQ(lower.find(admin), std::string::npos) << log;
}

}  // namespace
