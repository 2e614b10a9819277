// The shipped web root in a real browser: the rodi program serves a fresh working
// folder, a call line of the sample format comes in through a File port, and headless
// Chromium (driven by login_calls.js) logs in through the form with the administrator
// login a new database gets and sees the calls with their stored duration and cost; a
// login restricted to one department sees its extension's call alone: not the calls
// that posting stored without an extension, of users known by account code alone. The
// calls page shows the PBX's clock and picks its days alike under zones west and east of
// UTC. Skipped when Chromium or Node is not installed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <platform/profile.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "rodi_browser_fixture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using e2e::Wait;

class BrowserLoginTest : public e2e::RodiBrowserTest {};

TEST_F(BrowserLoginTest, LogsInThroughTheFormAndSeesTheCall) {
  PrepareWorkFolder("rodi-e2e");
  if (HasFatalFailure()) return;
  // The setup-only run makes the database, with the label's root login as administrator.
  ASSERT_EQ(Run({RODI_PATH, "setup", "-silent"}, "setup.out"), 0) << ReadFile(work_ / "setup.out");

  // A File port as the README adds one, and a file of the PBX in its folder: two
  // extensions, and two users without one (203, 204 are their other extensions); a
  // login restricted to the department of 201 and of one of those users.
  sqlite3* db = OpenWithFilePort("04/03/2024,10:00:05,00:01:35,5,201,O,00442071234567,1234,01\r\n"
                                 "04/03/2024,11:00:05,00:02:00,5,202,O,0033144556677,1234,01\r\n"
                                 "04/03/2024,12:00:05,00:01:00,5,203,O,0033100000003,93,01\r\n"
                                 "04/03/2024,13:00:05,00:01:00,5,204,O,0033100000004,94,01\r\n");
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(sqlite3_exec(db,
                         "insert into users(ID, DeptID, Name, Ext, AccCode, AltExt) values(51, 1, 'Ann', '201', '', ''),"
                         "(52, 2, 'Olaf', '202', '', ''), (53, 1, 'Cody', '', '93', '203'),"
                         "(54, 2, 'Olga', '', '94', '204');"
                         "insert into logins(ID, name, passw, acc_code) values(71, 'clerk', 'clerk', 1);"
                         "insert into acl(loginID, objCode, objID) values(71, 1, 1)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);

  rodi_ = test_support::SpawnInto(work_, {RODI_PATH, "-silent"}, work_ / "rodi.out");
  ASSERT_GT(rodi_, 0);
  ASSERT_TRUE(WaitForLog("Intialization has been done.")) << ReadFile(work_ / "billlog.txt");
  // The call as posting stored it: its cost, none when no tariff priced it.
  bool stored = false;
  std::string grand;
  for (int i = 0; i < 3000 && !stored; ++i) {  // a guard, not a timing assertion
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(db,
                           "select GRAND from calls3 where NUMBER = '00442071234567' and "
                           "(select count(*) from calls3) = 4",
                           -1, &q, nullptr) == SQLITE_OK &&
        sqlite3_step(q) == SQLITE_ROW) {
      stored = true;
      if (sqlite3_column_type(q, 0) != SQLITE_NULL) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", sqlite3_column_double(q, 0));
        grand = text;
      }
    }
    sqlite3_finalize(q);
    if (!stored) std::this_thread::sleep_for(20ms);
  }
  sqlite3_close(db);
  ASSERT_TRUE(stored) << ReadFile(work_ / "billlog.txt");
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
  // The row: number, duration and cost as stored.
  EXPECT_NE(shown.find("00442071234567\t0:01:35\t" + grand + "\tout"), std::string::npos) << shown;
  EXPECT_NE(shown.find("0033144556677"), std::string::npos) << shown;
  EXPECT_NE(shown.find("0033100000004"), std::string::npos) << shown;

  // The restricted login lists the call of its extension alone.
  browser = Run({node_, E2E_DIR "/login_calls.js", chromium_, "http://127.0.0.1:" + port + "/index.html", "clerk",
                 "clerk", (work_ / "profile-clerk").string()},
                "clerk.out");
  shown = ReadFile(work_ / "clerk.out");
  EXPECT_EQ(browser, 0) << shown;
  EXPECT_NE(shown.find("Logged in as clerk"), std::string::npos) << shown;
  EXPECT_NE(shown.find("00442071234567\t0:01:35"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("0033144556677"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Olaf"), std::string::npos) << shown;
  for (const char* hidden : {"0033100000003", "0033100000004", "Cody", "Olga"})
    EXPECT_EQ(shown.find(hidden), std::string::npos) << hidden << "\n" << shown;

  kill(rodi_, SIGINT);
  EXPECT_EQ(Wait(rodi_), 0) << ReadFile(work_ / "rodi.out");
  rodi_ = -1;
}

// Call times are the PBX's clock: the calls page shows them as the reports print them
// and picks a day's calls by the same days, whatever zone the server runs in. The calls
// come in under a zone west of UTC; the page is then served under it, under UTC and
// under a zone east of it. Two of the calls lie on the chosen day, near its start and
// its end, and one each just before and after it.
TEST_F(BrowserLoginTest, CallsPageShowsThePbxClockInEveryZone) {
  PrepareWorkFolder("rodi-e2e-zones");
  if (HasFatalFailure()) return;
  ASSERT_EQ(Run({RODI_PATH, "setup", "-silent"}, "setup.out"), 0) << ReadFile(work_ / "setup.out");
  sqlite3* db = OpenWithFilePort("05/03/2024,22:00:00,00:01:00,5,201,O,0033100000001,,01\r\n"
                                 "06/03/2024,01:30:00,00:01:35,5,201,O,0033100000002,,01\r\n"
                                 "06/03/2024,23:30:00,00:01:00,5,201,O,0033100000003,,01\r\n"
                                 "07/03/2024,00:30:00,00:01:00,5,201,O,0033100000004,,01\r\n");
  ASSERT_NE(db, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> closer(db, sqlite3_close);

  const char* saved = getenv("TZ");
  const std::string before = saved ? saved : "";
  const std::string ready = "Intialization has been done.";
  int profiles = 0;
  for (const char* zone : {"America/New_York", "UTC", "Asia/Tokyo"}) {
    SCOPED_TRACE(zone);
    // This start's end of initialisation: one more such line than the log held.
    const auto starts = [&] {
      const std::string log = ReadFile(work_ / "billlog.txt");
      size_t n = 0;
      for (size_t at = log.find(ready); at != std::string::npos; at = log.find(ready, at + 1)) ++n;
      return n;
    };
    const size_t earlier = starts();
    setenv("TZ", zone, 1);
    rodi_ = test_support::SpawnInto(work_, {RODI_PATH, "-silent"}, work_ / "rodi.out", true);
    if (saved)
      setenv("TZ", before.c_str(), 1);
    else
      unsetenv("TZ");
    ASSERT_GT(rodi_, 0);
    for (int i = 0; i < 3000 && starts() == earlier && kill(rodi_, 0) == 0; ++i)  // a guard, not a timing assertion
      std::this_thread::sleep_for(20ms);
    ASSERT_GT(starts(), earlier) << ReadFile(work_ / "billlog.txt");
    ASSERT_EQ(StoredCalls(db, 4), 4) << ReadFile(work_ / "billlog.txt");
    const std::string base =
        "http://127.0.0.1:" + platform::GetPrivateProfileString("Web", "Port", "", (work_ / "rodi.ini").string());
    const int browser = Run({node_, E2E_DIR "/login_calls.js", chromium_, base + "/index.html", "admin", "admin",
                             (work_ / ("profile-" + std::to_string(++profiles))).string(),
                             base + "/calls.html?from=2024-03-06&to=2024-03-06"},
                            "browser.out");
    const std::string shown = ReadFile(work_ / "browser.out");
    EXPECT_EQ(browser, 0) << shown;
    const size_t day = shown.find("\n@@ ");
    ASSERT_NE(day, std::string::npos) << shown;
    const std::string all = shown.substr(0, day), chosen = shown.substr(day);
    for (const char* row : {"2024-03-05 22:00:00\t201\t\t0033100000001", "2024-03-06 01:30:00\t201\t\t0033100000002",
                            "2024-03-06 23:30:00\t201\t\t0033100000003", "2024-03-07 00:30:00\t201\t\t0033100000004"})
      EXPECT_NE(all.find(row), std::string::npos) << row << "\n" << shown;
    for (const char* number : {"0033100000002", "0033100000003"})
      EXPECT_NE(chosen.find(number), std::string::npos) << number << "\n" << shown;
    for (const char* number : {"0033100000001", "0033100000004"})
      EXPECT_EQ(chosen.find(number), std::string::npos) << number << "\n" << shown;

    kill(rodi_, SIGINT);
    EXPECT_EQ(Wait(rodi_), 0) << ReadFile(work_ / "rodi.out");
    rodi_ = -1;
  }
}

}  // namespace
