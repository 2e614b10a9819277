// Web sessions of the real program through the shipped pages, over plain HTTP, with the
// small office of the report-page tests: a session belongs to the login that started it
// (removed with its number taken by a new login, renamed, or given another password,
// the login's sessions end); a report file is served only while the rights it was made
// under stand; each run of a report has a link of its own; the session cookie says
// SameSite=Lax, which headless Chromium keeps to. Reports are read back with pdftotext
// and xlrd. Skipped when either is not installed, the browser's part when Chromium or
// Node is not.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "command_output.h"
#include "rodi_browser_fixture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using e2e::Quoted;
using e2e::Response;

// The office's calls of March 2024, as a report page's form.
constexpr char kMarch[] = "p_date_from=2024-03-01&p_date_to=2024-03-31";

// The text as an SQL literal (the names here hold no quote).
std::string Literal(const std::string& text) { return "'" + text + "'"; }

// Whether the text names anybody of the other department (Support) than the restricted
// logins' own.
bool NamesSupport(const std::string& text) {
  for (const char* name : {"8301", "8302", "Otherguy", "0044999000555"})
    if (text.find(name) != std::string::npos) return true;
  return false;
}

class SessionRightsTest : public e2e::RodiServerTest {
protected:
  void SetUp() override {
    e2e::RodiServerTest::SetUp();
    if (HasFatalFailure()) return;
    NeedReaders();
    if (IsSkipped()) return;
    StartOffice("rodi-sessions");
  }

  /// What a reader nobody here wrote makes of a report file: pdftotext's text, or
  /// every cell of every sheet by xlrd.
  std::string ReadBack(const Response& file, const std::string& link) {
    const fs::path path = work_ / ("read" + link.substr(link.size() - 4));
    std::ofstream(path, std::ios::binary) << file.body;
    int code = -1;
    std::string text;
    if (link.ends_with(".pdf")) {
      text = CommandOutput("pdftotext -layout " + Quoted(path.string()) + " - 2>&1", &code);
    } else {
      text = CommandOutput("/usr/bin/python3 -c 'import sys, xlrd\n"
                           "for s in xlrd.open_workbook(sys.argv[1]).sheets():\n"
                           "    for r in range(s.nrows): print(\"\\t\".join(str(c.value) for c in s.row(r)))' " +
                               Quoted(path.string()) + " 2>&1",
                           &code);
    }
    EXPECT_EQ(code, 0) << link << ": " << text;
    return text;
  }
};

// A session is its login's alone. The restricted "victim", logged in, is deleted and a
// new login of full rights inserted, with no request of the session between: the new
// login takes the victim's number, but the victim's cookie opens nothing of it. A rename
// and a new password end a login's sessions too. The cookie says SameSite=Lax, and so
// does the log-out's.
TEST_F(SessionRightsTest, ASessionEndsWithItsLoginWhateverTakesItsNumber) {
  Exec("insert into logins(name, passw, acc_code) values('victim', 'pw', 1)");
  const std::string victimNumber = Value("select ID from logins where name='victim'");
  Exec("insert into acl(loginID, objCode, objID) values(" + victimNumber + ", 1, 1)");
  std::string setCookie;
  const std::string victim = LogIn("victim", "pw", &setCookie);
  ASSERT_FALSE(victim.empty()) << setCookie;
  EXPECT_EQ(setCookie, "RODISESSID=" + victim + "; path=/; HttpOnly; SameSite=Lax");
  EXPECT_EQ(Get("/smdrlog.txt", victim).status, 403);
  const Response own = Get("/calls.html", victim);
  EXPECT_EQ(own.status, 200);
  EXPECT_NE(own.body.find("7101"), std::string::npos) << own.body;
  EXPECT_FALSE(NamesSupport(own.body)) << own.body;
  const std::string victimsReport = Report(victim, std::string("ReportName=UserDetail&p_direction=All&") + kMarch);
  ASSERT_FALSE(victimsReport.empty());
  EXPECT_EQ(Get("/" + victimsReport, victim).status, 200);

  Exec("delete from logins where name='victim'; "
       "insert into logins(name, passw, acc_code) values('newboss', 'pw', 2)");
  ASSERT_EQ(Value("select ID from logins where name='newboss'"), victimNumber);
  EXPECT_EQ(Get("/smdrlog.txt", victim).status, 403);
  EXPECT_EQ(Get("/billlog.txt", victim).status, 403);
  for (const char* page : {"/calls.html", "/reports.html"}) {
    const Response r = Get(page, victim);
    EXPECT_EQ(r.status, 302) << page << "\n" << r.body;
    EXPECT_EQ(r.Header("Location"), "index.html") << page;
  }
  std::string failure;
  EXPECT_EQ(Report(victim, std::string("ReportName=UserDetail&p_direction=All&") + kMarch, &failure), "");
  EXPECT_EQ(failure.rfind("302 ", 0), 0u) << failure;
  EXPECT_EQ(Get("/" + victimsReport, victim).status, 404);
  EXPECT_FALSE(fs::exists(work_ / "HTML" / victimsReport));
  // The new login is itself, with its own session.
  const std::string newboss = LogIn("newboss", "pw");
  ASSERT_FALSE(newboss.empty());
  EXPECT_EQ(Get("/smdrlog.txt", newboss).status, 200);

  // Renamed, or given another password: the login's sessions end.
  struct Change {
    const char* name;
    const char* change;
  } changes[] = {
      {"clerk", "update logins set name='clerk2' where name='clerk'"},
      {"lead", "update logins set passw='other' where name='lead'"},
  };
  Exec("insert into logins(name, passw, acc_code) values('lead', 'lead', 2)");
  for (const Change& c : changes) {
    const std::string session = LogIn(c.name, c.name);
    ASSERT_FALSE(session.empty()) << c.name;
    EXPECT_EQ(Get("/calls.html", session).status, 200) << c.name;
    Exec(c.change);
    EXPECT_EQ(Get("/calls.html", session).status, 302) << c.name;
    EXPECT_EQ(Get("/reports.html", session).status, 302) << c.name;
  }

  const Response out = Get("/logout.html", newboss);
  EXPECT_EQ(out.status, 302);
  EXPECT_NE(out.Header("Set-Cookie").find("; SameSite=Lax"), std::string::npos) << out.head;
  EXPECT_EQ(Get("/calls.html", newboss).status, 302);
}

// A report made under a wider grant is not served once the grant shrinks. A login of
// privilege 2 makes a PDF and a spreadsheet of every department; lowered to privilege 1
// with one department granted, its session goes on, but both files are refused to it.
// Likewise a file made while two departments were granted, once one of them is not.
TEST_F(SessionRightsTest, AReportIsServedOnlyWhileTheGrantItWasMadeUnderStands) {
  Exec("insert into logins(name, passw, acc_code) values('lead', 'lead', 2)");
  const std::string number = Value("select ID from logins where name='lead'");
  const std::string lead = LogIn("lead", "lead");
  ASSERT_FALSE(lead.empty());
  const std::vector<std::string> forms = {std::string("ReportName=UserDetail&fmt=PDF&p_direction=All&") + kMarch,
                                          std::string("ReportName=DetailedCustom&fmt=XLS&p_direction=All&") + kMarch};
  std::vector<std::string> wide;
  for (const std::string& form : forms) {
    std::string failure;
    const std::string link = Report(lead, form, &failure);
    ASSERT_FALSE(link.empty()) << form << "\n" << failure;
    const Response file = Get("/" + link, lead);
    ASSERT_EQ(file.status, 200) << link;
    EXPECT_TRUE(NamesSupport(ReadBack(file, link))) << form;
    wide.push_back(link);
  }

  Exec("update logins set acc_code=1 where ID=" + number + "; insert into acl(loginID, objCode, objID) values(" +
       number + ", 1, 1)");
  for (const std::string& link : wide) {
    const int status = Get("/" + link, lead).status;
    EXPECT_TRUE(status == 404 || status == 403) << link << ": " << status;
  }
  // The session goes on under its new grant.
  const Response calls = Get("/calls.html", lead);
  EXPECT_EQ(calls.status, 200);
  EXPECT_FALSE(NamesSupport(calls.body)) << calls.body;
  const std::string narrow = Report(lead, forms[0]);
  ASSERT_FALSE(narrow.empty());
  const Response file = Get("/" + narrow, lead);
  ASSERT_EQ(file.status, 200);
  const std::string text = ReadBack(file, narrow);
  EXPECT_FALSE(NamesSupport(text)) << text;
  EXPECT_NE(text.find("7101"), std::string::npos) << text;

  // Two departments granted, then one taken back: the privilege stays 1.
  Exec("insert into acl(loginID, objCode, objID) values(" + number + ", 1, 2)");
  const std::string both = Report(lead, forms[1]);
  ASSERT_FALSE(both.empty());
  ASSERT_EQ(Get("/" + both, lead).status, 200);
  Exec("delete from acl where loginID=" + number + " and objID=2");
  const int status = Get("/" + both, lead).status;
  EXPECT_TRUE(status == 404 || status == 403) << status;
  EXPECT_EQ(Get("/" + narrow, lead).status, 200);  // made under the grant that stands again
}

// Each run of a report has its own file and link: the first run's link, still in the
// browser's page or history, never serves the second run. Once the second is made the
// first's file goes, and its link answers 404.
TEST_F(SessionRightsTest, EachRunOfAReportHasALinkOfItsOwn) {
  const std::string admin = LogIn("admin", "admin");
  ASSERT_FALSE(admin.empty());
  const std::string all = Report(admin, std::string("ReportName=UserDetail&p_direction=All&") + kMarch);
  ASSERT_FALSE(all.empty());
  const Response first = Get("/" + all, admin);
  ASSERT_EQ(first.status, 200);
  // 0044999000222 calls in, and only in.
  EXPECT_NE(ReadBack(first, all).find("0044999000222"), std::string::npos);

  const std::string outgoing = Report(admin, std::string("ReportName=UserDetail&p_direction=Outgoing&") + kMarch);
  ASSERT_FALSE(outgoing.empty());
  EXPECT_NE(outgoing, all);
  const Response second = Get("/" + outgoing, admin);
  ASSERT_EQ(second.status, 200);
  const std::string text = ReadBack(second, outgoing);
  EXPECT_EQ(text.find("0044999000222"), std::string::npos) << text;
  EXPECT_NE(text.find("02071234567"), std::string::npos) << text;
  EXPECT_EQ(Get("/" + all, admin).status, 404);
  EXPECT_FALSE(fs::exists(work_ / "HTML" / all));
  // Another report, or the same in the other format, keeps its own file.
  const std::string xls = Report(admin, std::string("ReportName=UserDetail&fmt=XLS&p_direction=All&") + kMarch);
  ASSERT_FALSE(xls.empty());
  EXPECT_EQ(Get("/" + outgoing, admin).status, 200);
  EXPECT_EQ(Get("/" + xls, admin).status, 200);
}

// Table logins dropped, with a copy of its rows kept, and made again from the copy.
constexpr char kDropLogins[] = "create table logins_kept as select * from logins; drop table logins";
constexpr char kRestoreLogins[] =
    "create table logins(ID INTEGER PRIMARY KEY, name TEXT, passw TEXT, acc_code INTEGER); "
    "insert into logins select * from logins_kept; drop table logins_kept";

// Whether a page's answer shows what a failed login check must not let through: a call or
// a user of the other department, or the database's own message.
bool ShowsWhatItMustNot(const std::string& body) {
  return NamesSupport(body) || body.find("no such") != std::string::npos ||
         body.find("JScript") != std::string::npos || body.find("logins") != std::string::npos;
}

// A login check that fails lets nothing through. While table logins cannot be read (gone,
// a column renamed) or the login's privilege is no number, the restricted victim's pages
// send it to the login form, which says in words that the login could not be checked;
// the logs and reports are refused. The failure ends no session: once logins is mended
// the victim goes on as before, restricted as before.
TEST_F(SessionRightsTest, AFailedLoginCheckShowsNothing) {
  Exec("insert into logins(name, passw, acc_code) values('victim', 'pw', 1)");
  Exec("insert into acl(loginID, objCode, objID) select ID, 1, 1 from logins where name='victim'");
  const std::string victim = LogIn("victim", "pw");
  ASSERT_FALSE(victim.empty());
  constexpr char kMendPrivilege[] = "update logins set acc_code=1 where name='victim'";
  const struct {
    const char* what;
    const char* breakIt;
    const char* mend;
  } faults[] = {
      {"logins dropped", kDropLogins, kRestoreLogins},
      {"a column renamed", "alter table logins rename column passw to pw",
       "alter table logins rename column pw to passw"},
      {"no privilege", "update logins set acc_code=NULL where name='victim'", kMendPrivilege},
      {"a privilege in words", "update logins set acc_code='boss' where name='victim'", kMendPrivilege},
  };
  const std::string form = std::string("ReportName=UserDetail&p_direction=All&") + kMarch;
  for (const auto& fault : faults) {
    Exec(fault.breakIt);
    for (const char* page : {"/calls.html", "/reports.html"}) {
      const Response r = Get(page, victim);
      EXPECT_EQ(r.status, 302) << fault.what << " " << page << "\n" << r.body;
      EXPECT_EQ(r.Header("Location"), "index.html") << fault.what << " " << page;
      EXPECT_FALSE(ShowsWhatItMustNot(r.body)) << fault.what << " " << page << "\n" << r.body;
    }
    const Response login = Get("/index.html", victim);
    EXPECT_EQ(login.status, 200) << fault.what;
    EXPECT_FALSE(ShowsWhatItMustNot(login.body)) << fault.what << "\n" << login.body;
    // Where the database failed, the login page says so in words; a privilege that is no
    // number is no failure of the database, and the page is the plain login form.
    if (fault.mend != kMendPrivilege) {
      EXPECT_NE(login.body.find("Your login could not be checked"), std::string::npos) << fault.what << login.body;
    }
    for (const char* log : {"/billlog.txt", "/smdrlog.txt"}) EXPECT_EQ(Get(log, victim).status, 403) << fault.what;
    std::string failure;
    EXPECT_EQ(Report(victim, form, &failure), "") << fault.what;
    EXPECT_FALSE(ShowsWhatItMustNot(failure)) << fault.what << "\n" << failure;
    Exec(fault.mend);
    const Response calls = Get("/calls.html", victim);
    EXPECT_EQ(calls.status, 200) << fault.what;
    EXPECT_NE(calls.body.find("7101"), std::string::npos) << fault.what;
    EXPECT_FALSE(NamesSupport(calls.body)) << fault.what;
  }
}

// Table logins rebuilt the usual way (a new table, the rows copied, the old one dropped,
// the new one renamed: four statements) over and over while the restricted victim asks
// for the calls page, the report page and reports: not one answer shows another
// department's call or user, and none the database's message.
TEST_F(SessionRightsTest, LoginsRebuiltUnderALiveSessionShowNothingForeign) {
  Exec("insert into logins(name, passw, acc_code) values('victim', 'pw', 1)");
  Exec("insert into acl(loginID, objCode, objID) select ID, 1, 1 from logins where name='victim'");
  const std::string victim = LogIn("victim", "pw");
  ASSERT_FALSE(victim.empty());
  std::atomic<bool> stop{false};
  std::atomic<int> rebuilds{0}, answers{0};
  std::string rebuildError;
  std::thread rebuilder([&] {
    sqlite3* db = nullptr;
    if (sqlite3_open((work_ / "calls.dat").c_str(), &db) != SQLITE_OK) {
      rebuildError = "no database";
      stop = true;
      sqlite3_close(db);
      return;
    }
    sqlite3_busy_timeout(db, 60000);
    const char* steps[] = {"create table logins_new(ID INTEGER PRIMARY KEY, name TEXT, passw TEXT, acc_code INTEGER)",
                           "insert into logins_new select ID, name, passw, acc_code from logins",
                           "drop table logins", "alter table logins_new rename to logins"};
    while (!stop) {
      for (const char* step : steps) {
        char* error = nullptr;
        if (sqlite3_exec(db, step, nullptr, nullptr, &error) != SQLITE_OK) {
          rebuildError = std::string(step) + ": " + (error ? error : "");
          sqlite3_free(error);
          stop = true;
          break;
        }
      }
      ++rebuilds;
      // The table is gone for most of a rebuild: a few answers fall after each one too.
      for (const int after = answers + 2; !stop && answers < after;) std::this_thread::sleep_for(1ms);
    }
    sqlite3_close(db);
  });
  const std::string form = std::string("ReportName=UserDetail&p_direction=All&") + kMarch;
  int shown = 0, refused = 0, reports = 0;
  std::vector<std::string> wrong;
  // As many answers as it takes for the rebuilds to fall between them, whatever the pace.
  while (!stop && (answers < 300 || rebuilds < 100) && answers < 20000) {
    ++answers;
    if (answers % 25 == 0) {
      std::string failure;
      const std::string link = Report(victim, form, &failure);
      if (ShowsWhatItMustNot(failure)) wrong.push_back("report page: " + failure);
      if (link.empty()) continue;
      const Response file = Get("/" + link, victim);
      if (file.status != 200) continue;
      ++reports;
      const std::string text = ReadBack(file, link);
      if (NamesSupport(text)) wrong.push_back("report: " + text);
      continue;
    }
    const Response r = Get(answers % 2 ? "/calls.html" : "/reports.html", victim);
    if (r.status == 200) ++shown;
    else ++refused;
    if (ShowsWhatItMustNot(r.body)) wrong.push_back(std::to_string(r.status) + " " + r.body.substr(0, 3000));
  }
  stop = true;
  rebuilder.join();
  EXPECT_EQ(rebuildError, "");
  EXPECT_GE(rebuilds, 100);
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << answers.load() << " answers, the first:\n" << wrong.front();
  // The session lived through it: between the rebuilds its pages were shown.
  EXPECT_GT(shown, 0) << refused << " refused";
  const Response calls = Get("/calls.html", victim);
  EXPECT_EQ(calls.status, 200);
  EXPECT_FALSE(NamesSupport(calls.body));
  std::cout << answers.load() << " answers (" << shown << " shown, " << refused << " refused, " << reports
            << " reports read) over " << rebuilds << " rebuilds\n";
}

// Whether the program still runs: not ended, not a zombie.
bool Alive(pid_t pid) {
  int status = 0;
  return pid > 0 && waitpid(pid, &status, WNOHANG) == 0;
}

// Every request is answered while the tables a session is checked against are broken,
// for a restricted login and the administrator, on every page family and by every report
// family: the check fails, the server lives on. A fresh login works once the table is back.
TEST_F(SessionRightsTest, EveryRequestIsAnsweredWhileTheSessionTablesAreBroken) {
  Exec("insert into logins(name, passw, acc_code) values('victim', 'pw', 1)");
  Exec("insert into acl(loginID, objCode, objID) select ID, 1, 1 from logins where name='victim'");
  const struct {
    const char* name;
    const char* password;
  } logins[] = {{"victim", "pw"}, {"admin", "admin"}};
  const struct {
    const char* what;
    const char* breakIt;  // null: another writer holds the database
    const char* mend;
  } breaks[] = {
      {"logins dropped", kDropLogins, kRestoreLogins},
      {"sessions dropped", "create table sessions_kept as select * from sessions; drop table sessions",
       "{sessions}; insert into sessions select * from sessions_kept; drop table sessions_kept"},
      {"a column of logins renamed", "alter table logins rename column acc_code to privilege",
       "alter table logins rename column privilege to acc_code"},
      {"a column of sessions renamed", "alter table sessions rename column UserID to LoginNumber",
       "alter table sessions rename column LoginNumber to UserID"},
      {"the database locked by another writer", nullptr, nullptr},
  };
  const std::pair<const char*, const char*> reports[] = {
      {"fixed PDF", "ReportName=UserDetail&fmt=PDF&p_direction=All&"},
      {"template PDF", "ReportName=DetailedUsers&fmt=PDF&"},
      {"template XLS", "ReportName=DetailedUsers&fmt=XLS&"},
      {"spreadsheet", "ReportName=UserDetail&fmt=XLS&p_direction=All&"},
  };
  // The sessions table as the program made it: "{sessions}" in a mend.
  const std::string sessionsTable = Value("select sql from sqlite_master where name='sessions'");
  ASSERT_NE(sessionsTable.find("PassDigest"), std::string::npos) << sessionsTable;
  for (const auto& broken : breaks) {
    std::vector<std::string> sessions, files;
    for (const auto& login : logins) {
      sessions.push_back(LogIn(login.name, login.password));
      ASSERT_FALSE(sessions.back().empty()) << broken.what << ": " << login.name;
      files.push_back(Report(sessions.back(), std::string(reports[0].second) + kMarch));
      ASSERT_FALSE(files.back().empty()) << broken.what << ": " << login.name;
    }
    sqlite3* writer = nullptr;
    if (broken.breakIt) {
      Exec(broken.breakIt);
    } else {
      ASSERT_EQ(sqlite3_open((work_ / "calls.dat").c_str(), &writer), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(writer, "begin exclusive; delete from sessions where 0; update logins set name=name",
                             nullptr, nullptr, nullptr),
                SQLITE_OK);
    }
    for (size_t i = 0; i < sessions.size(); ++i) {
      const std::string who = std::string(broken.what) + ", " + logins[i].name + ": ";
      for (const std::string& page : {std::string("/calls.html"), std::string("/reports.html"),
                                      std::string("/billlog.txt"), "/" + files[i]}) {
        const Response r = Get(page, sessions[i]);
        ASSERT_NE(r.status, 0) << who << page << " got no answer";
        ASSERT_TRUE(Alive(rodi_)) << who << page;
        EXPECT_FALSE(NamesSupport(r.body) && i == 0) << who << page << "\n" << r.body;
      }
      for (const auto& [family, form] : reports) {
        const Response r = Post("/reports.html", std::string(form) + kMarch, sessions[i]);
        ASSERT_NE(r.status, 0) << who << family << " got no answer";
        ASSERT_TRUE(Alive(rodi_)) << who << family;
      }
    }
    if (writer) {
      sqlite3_exec(writer, "rollback", nullptr, nullptr, nullptr);
      sqlite3_close(writer);
    } else {
      Exec(std::regex_replace(broken.mend, std::regex("\\{sessions\\}"), sessionsTable));
    }
    ASSERT_TRUE(Alive(rodi_)) << broken.what;
    for (const auto& login : logins) {
      const std::string fresh = LogIn(login.name, login.password);
      ASSERT_FALSE(fresh.empty()) << broken.what << ": " << login.name << " cannot log in again";
      const Response calls = Get("/calls.html", fresh);
      EXPECT_EQ(calls.status, 200) << broken.what << ": " << login.name;
      EXPECT_NE(calls.body.find("7101"), std::string::npos) << broken.what << ": " << login.name;
      EXPECT_FALSE(login.name == std::string("victim") && NamesSupport(calls.body)) << broken.what;
      const std::string link = Report(fresh, std::string(reports[1].second) + kMarch);
      EXPECT_FALSE(link.empty()) << broken.what << ": " << login.name;
    }
  }
}

// A report runs under the rights that logins and acl give when it starts. A login of
// privilege 2 is lowered to 1 with one department; a backup is made before its session's
// next request, so the backup's sessions row still says 2. Restored, that row says 2
// again, yet the session's report lists its own department alone.
TEST_F(SessionRightsTest, ARestoredSessionRowGrantsNoMoreThanItsLogin) {
  Exec("insert into logins(name, passw, acc_code) values('lead', 'lead', 2)");
  const std::string number = Value("select ID from logins where name='lead'");
  const std::string lead = LogIn("lead", "lead");
  ASSERT_FALSE(lead.empty());
  Exec("update logins set acc_code=1 where ID=" + number + "; insert into acl(loginID, objCode, objID) values(" +
       number + ", 1, 1)");
  std::ofstream(work_ / "HTML" / "maint.html")
      << "<% Write(QueryString('do') == 'backup' ? BackupTo(QueryString('path')) : "
         "RestoreFrom(QueryString('path'))); %>";
  // In the backup folder, bak/ of the working folder.
  fs::create_directories(work_ / "bak");
  const std::string dump = "before-request.sql";
  const Response backup = Get("/maint.html?do=backup&path=" + dump);
  ASSERT_EQ(backup.status, 200);
  ASSERT_TRUE(fs::exists(work_ / "bak" / (dump + ".gz"))) << backup.body;
  EXPECT_FALSE(NamesSupport(Get("/calls.html", lead).body));
  EXPECT_EQ(Value("select privs from sessions where ID='" + lead + "'"), "1");
  const Response restored = Get("/maint.html?do=restore&path=" + dump + ".gz");
  ASSERT_EQ(restored.status, 200);
  ASSERT_EQ(Value("select privs from sessions where ID='" + lead + "'"), "2") << restored.body;
  ASSERT_EQ(Value("select acc_code from logins where ID=" + number), "1");

  const Response calls = Get("/calls.html", lead);
  EXPECT_EQ(calls.status, 200);
  EXPECT_FALSE(NamesSupport(calls.body));
  for (const char* format : {"PDF", "XLS"}) {
    std::string failure;
    const std::string link =
        Report(lead, std::string("ReportName=UserDetail&p_direction=All&fmt=") + format + "&" + kMarch, &failure);
    ASSERT_FALSE(link.empty()) << failure;
    const Response file = Get("/" + link, lead);
    ASSERT_EQ(file.status, 200) << link;
    const std::string text = ReadBack(file, link);
    EXPECT_FALSE(NamesSupport(text)) << format << "\n" << text;
    EXPECT_NE(text.find("7101"), std::string::npos) << format << "\n" << text;
  }
}

// A report runs for the session the login check accepts, whichever row of table sessions
// comes first. The restricted victim's id gets a second row, put before its own by
// rebuilding the table: a bare row of the administrator's number, or a copy of the
// administrator's own session row; or that copy stands in place of the victim's row.
// The victim's pages are refused, and reports of every family (fixed PDF, template PDF
// and spreadsheet, spreadsheet) list its own department alone or are not made.
TEST_F(SessionRightsTest, AStraySessionRowGrantsNothing) {
  Exec("insert into logins(name, passw, acc_code) values('victim', 'pw', 1)");
  Exec("insert into acl(loginID, objCode, objID) select ID, 1, 1 from logins where name='victim'");
  const std::string admin = LogIn("admin", "admin");
  ASSERT_FALSE(admin.empty());
  const std::string adminNumber = Value("select ID from logins where name='admin'");
  const struct {
    const char* what;
    std::string stray;  // rows of sessions_kept, the table as it stood
    bool keepOwn;       // the victim's own row stays, after the stray one
  } strays[] = {
      {"the administrator's number", "select 'x', " + adminNumber + ", 255, 0, '', 0, 'admin'", true},
      {"a copy of the administrator's row", "select * from sessions_kept where ID='" + admin + "'", true},
      {"that copy alone", "select * from sessions_kept where ID='" + admin + "'", false},
  };
  const char* forms[] = {"UserDetail&fmt=PDF", "DetailedUsers&fmt=PDF", "DetailedCustom&fmt=XLS",
                         "UserDetail&fmt=XLS"};
  for (const auto& s : strays) {
    const std::string victim = LogIn("victim", "pw");
    ASSERT_FALSE(victim.empty()) << s.what;
    ASSERT_EQ(Get("/calls.html", victim).status, 200) << s.what;
    // The stray row, then every other row but the victim's own unless it is kept.
    const std::string stray = s.stray.starts_with("select 'x'")
                                  ? "insert into sessions(ID, UserID, privs, LastAccessTime, IPAddress, StartedAt, "
                                    "UserName) " + s.stray
                                  : "insert into sessions " + s.stray;
    Exec("create table sessions_kept as select * from sessions; delete from sessions; " + stray +
         "; update sessions set ID='" + victim + "'; insert into sessions select * from sessions_kept" +
         (s.keepOwn ? "" : " where ID<>'" + victim + "'") + " order by rowid; drop table sessions_kept");
    ASSERT_EQ(Value("select UserID from sessions where ID='" + victim + "' order by rowid limit 1"), adminNumber)
        << s.what;
    ASSERT_EQ(Count("select count(*) from sessions where ID='" + victim + "'"), s.keepOwn ? 2 : 1) << s.what;

    EXPECT_EQ(Get("/calls.html", victim).status, 302) << s.what;
    EXPECT_EQ(Get("/billlog.txt", victim).status, 403) << s.what;
    for (const char* report : forms) {
      std::string failure;
      const std::string link =
          Report(victim, std::string("ReportName=") + report + "&p_direction=All&" + kMarch, &failure);
      if (link.empty()) continue;
      const Response file = Get("/" + link, victim);
      if (file.status != 200) continue;
      const std::string text = ReadBack(file, link);
      EXPECT_FALSE(NamesSupport(text)) << s.what << ": " << report << "\n" << text;
    }
    // The administrator's session is its own still.
    EXPECT_EQ(Get("/billlog.txt", admin).status, 200) << s.what;
  }
}

// Two logins whose names differ only in case, with one password: each name typed exactly
// reaches its own login, in whichever order they were made; a spelling that matches both
// only without case reaches neither. Case is that of any script, not ASCII's alone. A
// single login is still found in any case.
TEST_F(SessionRightsTest, NamesThatDifferInCaseReachTheirOwnLogins) {
  const struct {
    std::string full, narrow;       // privilege 2, and 1 with one department
    std::vector<std::string> neither;  // other spellings of both
  } twins[] = {
      {"Chief", "chief", {"CHIEF"}},
      {"Élan", "élan", {"ÉLAN", "ÉLan", "éLAN"}},  // Latin-1
      {"Νίκος", "νίκος", {"ΝΊΚΟΣ", "νΊΚΟΣ"}},       // Greek, with its final sigma
      {"Жанна", "жанна", {"ЖАННА", "жАННА"}},       // Cyrillic
  };
  for (const auto& t : twins) {
    for (const bool fullFirst : {true, false}) {
      Exec("delete from logins where name in (" + Literal(t.full) + ", " + Literal(t.narrow) + ")");
      const std::string full =
          "insert into logins(name, passw, acc_code) values(" + Literal(t.full) + ", 'same', 2);";
      const std::string narrow =
          "insert into logins(name, passw, acc_code) values(" + Literal(t.narrow) + ", 'same', 1);";
      Exec(fullFirst ? full + narrow : narrow + full);
      Exec("insert into acl(loginID, objCode, objID) select ID, 1, 1 from logins where name=" +
           Literal(t.narrow));
      const std::string order = t.full + (fullFirst ? ", full first" : ", narrow first");

      const std::string restricted = LogIn(t.narrow, "same");
      ASSERT_FALSE(restricted.empty()) << order;
      EXPECT_EQ(Get("/billlog.txt", restricted).status, 403) << order;
      const Response calls = Get("/calls.html", restricted);
      EXPECT_NE(calls.body.find("Logged in as <b id=\"user\">" + t.narrow + "</b>"), std::string::npos)
          << order << calls.body;
      EXPECT_FALSE(NamesSupport(calls.body)) << order;

      const std::string boss = LogIn(t.full, "same");
      ASSERT_FALSE(boss.empty()) << order;
      EXPECT_EQ(Get("/billlog.txt", boss).status, 200) << order;
      EXPECT_NE(Get("/calls.html", boss).body.find("Logged in as <b id=\"user\">" + t.full + "</b>"),
                std::string::npos)
          << order;

      for (const std::string& spelling : t.neither) EXPECT_EQ(LogIn(spelling, "same"), "") << order << ": " << spelling;
    }
  }
  const struct {
    std::string name, typed;
  } singles[] = {{"Solo", "SOLO"}, {"Øyvind", "øYVIND"}, {"Σοφία", "ΣΟΦΊΑ"}, {"Ярослав", "ЯРОСЛАВ"},
                 {"Straße", "STRAẞE"}};
  for (const auto& single : singles) {
    Exec("insert into logins(name, passw, acc_code) values(" + Literal(single.name) + ", 'alone', 2)");
    const std::string session = LogIn(single.typed, "alone");
    ASSERT_FALSE(session.empty()) << single.typed;
    EXPECT_NE(Get("/calls.html", session).body.find("Logged in as <b id=\"user\">" + single.name + "</b>"),
              std::string::npos)
        << single.typed;
  }
}

// The report folder serves only what a run of a live session made, to that session: a
// file put there under another name, or in a folder below it, goes to nobody.
TEST_F(SessionRightsTest, TheReportFolderServesOnlyWhatASessionMade) {
  const std::string admin = LogIn("admin", "admin");
  ASSERT_FALSE(admin.empty());
  const std::string link = Report(admin, std::string("ReportName=UserDetail&p_direction=All&") + kMarch);
  ASSERT_FALSE(link.empty());
  ASSERT_EQ(Get("/" + link, admin).status, 200);
  const fs::path reports = work_ / "HTML" / "Reports";
  const std::string token = fs::path(link).filename().string();
  fs::create_directories(reports / "sub");
  fs::copy_file(work_ / "HTML" / link, reports / "plain.pdf");
  fs::copy_file(work_ / "HTML" / link, reports / "sub" / token);
  for (const std::string& path : {std::string("/Reports/plain.pdf"), "/Reports/sub/" + token}) {
    EXPECT_EQ(Get(path).status, 404) << path;
    EXPECT_EQ(Get(path, admin).status, 404) << path;
  }
  EXPECT_EQ(Get("/" + link, admin).status, 200);
}

// The cookie's SameSite=Lax in a browser: another site's page (the same server under
// another host name is another site) cannot post the log-out or the report page with
// the session, while its link, and the calls page opened as a bookmark, open the pages
// logged in. The page's own log-out still works.
TEST_F(SessionRightsTest, AnotherSitesPageCannotPostWithTheSession) {
  NeedBrowser();
  if (IsSkipped()) return;
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  std::ofstream(work_ / "HTML" / "elsewhere.html")
      << "<!DOCTYPE html><html><body>\n"
         "<form id=\"post-logout\" method=\"post\" action=\"" + base + "/logout.html\"><input name=\"x\" value=\"1\"></form>\n"
         "<form id=\"post-report\" method=\"post\" action=\"" + base + "/reports.html\">"
         "<input name=\"ReportName\" value=\"RawData\"></form>\n"
         "<a id=\"link\" href=\"" + base + "/calls.html\">calls</a>\n</body></html>\n";
  const int browser = Run({node_, E2E_DIR "/cross_site.js", chromium_, base,
                           "http://localhost:" + std::to_string(port_) + "/elsewhere.html",
                           (work_ / "profile").string(), "admin", "admin"},
                          "browser.out");
  const std::string shown = ReadFile(work_ / "browser.out");
  ASSERT_EQ(browser, 0) << shown;
  // The steps' lines, without what the browser says on its error stream.
  std::string steps;
  std::istringstream lines(shown);
  for (std::string line; std::getline(lines, line);)
    if (std::regex_match(line, std::regex("[A-Z-]+ /\\S* (in|out)"))) steps += line + "\n";
  EXPECT_EQ(steps,
            "LOGIN /calls.html in\n"
            // Refused (403) before any page ran: nothing ended, nothing was made.
            "POST-LOGOUT /logout.html out\n"
            "POST-LOGOUT-THEN /calls.html in\n"
            "POST-REPORT /reports.html out\n"
            "POST-REPORT-THEN /calls.html in\n"
            "LINK /calls.html in\n"
            "BOOKMARK /calls.html in\n"
            "LOGOUT /index.html out\n");
  EXPECT_EQ(ReadFile(work_ / "billlog.txt").find("Report RawData"), std::string::npos);
}

}  // namespace
