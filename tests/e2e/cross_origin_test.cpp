// Pages of another origin against the real program and the shipped pages. What the
// browser says of where a request came from (Sec-Fetch-Site, else Origin against Host)
// decides: a form posted from another site, or from another port of this host, is
// refused before any page runs (no login, no report, no log-out), and a link of another
// origin to the log-out ends nothing; the pages' own forms and links, an address typed
// and a request with neither header (a script's) work as before. Over plain HTTP and in
// headless Chromium (skipped when Chromium or Node is not installed).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rodi_browser_fixture.h"

namespace fs = std::filesystem;

namespace {

using e2e::Response;
using e2e::SessionOf;

/// An IPv4 address of this machine other than a loopback one; "" when there is none.
std::string OutwardAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* a = list; a && found.empty(); a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    const in_addr address = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr;
    if ((ntohl(address.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &address, text, sizeof text)) found = text;
  }
  freeifaddrs(list);
  return found;
}

/// This machine's host name and, when the name service gives another, its fully
/// qualified name.
std::vector<std::string> MachineNames() {
  char own[256] = {};
  if (gethostname(own, sizeof own - 1) != 0 || !own[0]) return {};
  std::vector<std::string> names = {own};
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  if (getaddrinfo(own, nullptr, &hints, &found) == 0 && found) {
    if (found->ai_canonname && strcasecmp(found->ai_canonname, own) != 0) names.push_back(found->ai_canonname);
    freeaddrinfo(found);
  }
  return names;
}

std::string Uppered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class CrossOriginTest : public e2e::RodiServerTest {
protected:
  void SetUp() override {
    e2e::RodiServerTest::SetUp();
    if (HasFatalFailure()) return;
    // The report pages' office and a login "mallory" of full rights, password "mallory".
    // Host names served beyond the machine's own: office.example as an administrator
    // writes it, rodi.example of the cases that leave out port 80, ported.example on
    // port 8080 alone (the port a browser names, whatever port the server has), and two
    // entries that can never match.
    StartOffice("rodi-cross-origin", "insert into logins(name, passw, acc_code) values('mallory', 'mallory', 2)",
                {{"Web", "HostNames",
                  " Office.Example. ,rodi.example, ported.example:8080, bad name!, x.example:99999"}});
  }

  std::string Own() const { return "127.0.0.1:" + std::to_string(port_); }

  /// The steps that a run of cross_origin.js printed, in order. held runs while the
  /// browser, still logged in, waits before its log-out.
  std::string Browse(const std::string& base, const std::vector<std::string>& origins,
                     const std::function<void()>& held) {
    const fs::path output = work_ / "browser.out", release = work_ / "release";
    std::vector<std::string> args = {node_,   E2E_DIR "/cross_origin.js", chromium_, base, (work_ / "profile").string(),
                                     "admin", "admin", "mallory", release.string()};
    args.insert(args.end(), origins.begin(), origins.end());
    const pid_t pid = test_support::SpawnInto(work_, args, output);
    EXPECT_GT(pid, 0);
    int status = -1;
    bool ended = pid <= 0;
    // A guard against a browser that never gets there, not a timing assertion.
    for (int i = 0; i < 15000 && !ended; ++i) {
      if (("\n" + ReadFile(output)).find("\nHOLD\n") != std::string::npos) break;
      ended = waitpid(pid, &status, WNOHANG) == pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) {
      held();
      std::ofstream(release) << "";
      status = e2e::Wait(pid);
    } else {
      status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string shown = ReadFile(output);
    EXPECT_EQ(status, 0) << shown;
    std::string steps;
    std::istringstream lines(shown);
    for (std::string line; std::getline(lines, line);)
      if (std::regex_match(line, std::regex("[A-Z-]+ \\d+ /\\S* \\S+|REPORT .*"))) steps += line + "\n";
    return steps;
  }

  /// The steps of an origin whose posts were refused: each answered 403 where it was
  /// sent, and the calls page after it still shows the administrator.
  static std::string Refused(const std::string& name) {
    std::string steps;
    for (const auto& [step, page] : {std::pair<const char*, const char*>{"POST-LOGIN", "/index.html"},
                                     {"POST-REPORT", "/reports.html"},
                                     {"POST-LOGOUT", "/logout.html"}})
      steps += name + "-" + step + " 403 " + page + " -\n" + name + "-" + step + "-THEN 200 /calls.html admin\n";
    return steps;
  }

  /// The report files the server holds now.
  std::vector<std::string> ReportFiles() {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(work_ / "HTML" / "Reports", ec))
      if (std::regex_match(entry.path().filename().string(), std::regex("[0-9a-f]{32}\\.(pdf|xls)")))
        files.push_back(entry.path().filename().string());
    return files;
  }

  /// While the browser is still logged in: one report file, the own report form's
  /// (the other pages' report was never made).
  std::function<void()> OneReportFile() {
    return [this] { EXPECT_EQ(ReportFiles().size(), 1u) << ::testing::PrintToString(ReportFiles()); };
  }

  /// What the browser test must see of the program after it: no session of mallory's
  /// was ever made, no report of the other pages' failed (one made shows in the report
  /// folder, OneReportFile), and the refusals were logged.
  void ExpectNothingChangedByOthers() {
    EXPECT_EQ(Count("select count(*) from sessions s join logins l on (s.UserID=l.ID) where l.name='mallory'"), 0);
    const std::string log = ReadFile(work_ / "billlog.txt");
    EXPECT_EQ(log.find("Report RawData"), std::string::npos) << log;
    EXPECT_NE(log.find("Request from another origin refused: POST /index.html"), std::string::npos) << log;
  }
};

// The rule over plain HTTP, on the login form: a post that passes logs in (a session
// row more, its cookie set), one that is refused answers 403 in words and starts nothing.
TEST_F(CrossOriginTest, APostIsJudgedBySecFetchSiteElseByOriginAgainstHost) {
  const std::string port = std::to_string(port_);
  struct Case {
    const char* what;
    std::string headers;
    bool passes;
  } cases[] = {
      {"neither header (a script, a test)", "Host: " + Own() + "\r\n", true},
      {"neither header, nor Host", "", true},
      {"Sec-Fetch-Site same-origin", "Host: " + Own() + "\r\nSec-Fetch-Site: same-origin\r\n", true},
      {"Sec-Fetch-Site none (typed, bookmark)", "Host: " + Own() + "\r\nSec-Fetch-Site: none\r\n", true},
      {"Sec-Fetch-Site same-site (another port)", "Host: " + Own() + "\r\nSec-Fetch-Site: same-site\r\n", false},
      {"Sec-Fetch-Site cross-site", "Host: " + Own() + "\r\nSec-Fetch-Site: cross-site\r\n", false},
      {"Sec-Fetch-Site empty", "Host: " + Own() + "\r\nSec-Fetch-Site: \r\n", false},
      {"Sec-Fetch-Site of no browser", "Host: " + Own() + "\r\nSec-Fetch-Site: Same-Origin\r\n", false},
      {"Sec-Fetch-Site decides over a foreign Origin",
       "Host: " + Own() + "\r\nSec-Fetch-Site: same-origin\r\nOrigin: http://elsewhere.example\r\n", true},
      {"Sec-Fetch-Site decides over a matching Origin",
       "Host: " + Own() + "\r\nSec-Fetch-Site: cross-site\r\nOrigin: http://" + Own() + "\r\n", false},
      {"Origin matches Host", "Host: " + Own() + "\r\nOrigin: http://" + Own() + "\r\n", true},
      {"Origin matches Host, letters in another case",
       "Host: LocalHost:" + port + "\r\nOrigin: http://localhost:" + port + "\r\n", true},
      {"Origin leaves out port 80", "Host: rodi.example:80\r\nOrigin: http://rodi.example\r\n", true},
      {"Host leaves out port 80", "Host: rodi.example\r\nOrigin: http://rodi.example:80\r\n", true},
      {"Origin and Host as an IPv6 address", "Host: [::1]:" + port + "\r\nOrigin: http://[::1]:" + port + "\r\n",
       true},
      {"Origin of another port", "Host: " + Own() + "\r\nOrigin: http://127.0.0.1:" + std::to_string(port_ + 1) +
                                     "\r\n",
       false},
      {"Origin without the port Host names", "Host: " + Own() + "\r\nOrigin: http://127.0.0.1\r\n", false},
      {"Origin of another host", "Host: " + Own() + "\r\nOrigin: http://127.0.0.2:" + port + "\r\n", false},
      {"Origin of another scheme", "Host: " + Own() + "\r\nOrigin: https://" + Own() + "\r\n", false},
      {"Origin null", "Host: " + Own() + "\r\nOrigin: null\r\n", false},
      {"Origin with a path", "Host: " + Own() + "\r\nOrigin: http://" + Own() + "/index.html\r\n", false},
      {"Origin with a user", "Host: " + Own() + "\r\nOrigin: http://admin@" + Own() + "\r\n", false},
      {"Origin empty", "Host: " + Own() + "\r\nOrigin: \r\n", false},
      {"Origin without Host", "Origin: http://" + Own() + "\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = Count("select count(*) from sessions");
    const Response r = Send("POST", "/index.html", c.headers, "user=admin&password=admin");
    if (c.passes) {
      EXPECT_EQ(r.status, 302) << r.head << "\n" << r.body;
      EXPECT_FALSE(SessionOf(r).empty()) << r.head;
      EXPECT_EQ(Count("select count(*) from sessions"), before + 1);
    } else {
      EXPECT_EQ(r.status, 403) << r.head << "\n" << r.body;
      EXPECT_EQ(r.Header("Set-Cookie"), "") << r.head;
      EXPECT_NE(r.body.find("another site"), std::string::npos) << r.body;
      EXPECT_EQ(Count("select count(*) from sessions"), before);
    }
  }

  // The report page and the log-out are refused alike; the refusal is one line of the
  // main log that holds neither the cookie nor the query.
  const std::string admin = SessionOf(Send("POST", "/index.html", "", "user=admin&password=admin"));
  ASSERT_FALSE(admin.empty());
  const std::string cookie = "Cookie: RODISESSID=" + admin + "\r\n";
  const std::string foreign = "Host: " + Own() + "\r\nSec-Fetch-Site: same-site\r\n" + cookie;
  const Response report =
      Send("POST", "/reports.html?p_note=QuerySecret", foreign, "ReportName=RawData&fmt=PDF&p_date_from=2024-03-01");
  EXPECT_EQ(report.status, 403) << report.head;
  const Response out = Send("POST", "/logout.html", foreign, "x=1");
  EXPECT_EQ(out.status, 403) << out.head;
  EXPECT_EQ(out.Header("Set-Cookie"), "");
  EXPECT_EQ(Send("GET", "/calls.html", cookie).status, 200);
  ASSERT_TRUE(WaitForLog("Request from another origin refused: POST /logout.html from 127.0.0.1 (Sec-Fetch-Site: "
                         "same-site)"));
  const std::string log = ReadFile(work_ / "billlog.txt");
  EXPECT_NE(log.find("Request from another origin refused: POST /reports.html from 127.0.0.1 (Sec-Fetch-Site: "
                     "same-site)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Request from another origin refused: POST /index.html from 127.0.0.1 (Origin: null, Host: " +
                     Own() + ")"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("QuerySecret"), std::string::npos) << log;
  EXPECT_EQ(log.find(admin), std::string::npos) << log;
  EXPECT_EQ(log.find("Report RawData"), std::string::npos) << log;
}

// The log-out page judges its GET the same way: a link of another site or of another
// port leads to the login page, which sends the live session on to the calls; the own
// link, an address typed and a request with neither header log out. Pages that change
// nothing open from anywhere.
TEST_F(CrossOriginTest, TheLogOutEndsNothingForALinkOfAnotherOrigin) {
  struct Case {
    const char* what;
    std::string headers;
    bool logsOut;
  } cases[] = {
      {"link of another site", "Sec-Fetch-Site: cross-site\r\n", false},
      {"link of another port", "Sec-Fetch-Site: same-site\r\n", false},
      {"Origin of another port", "Origin: http://127.0.0.1:" + std::to_string(port_ + 1) + "\r\n", false},
      {"Origin null", "Origin: null\r\n", false},
      // Over plain HTTP to another address browsers send neither header with a link.
      {"link of another site, by its Referer", "Referer: http://elsewhere.example/page?q=1\r\n", false},
      {"link of another port, by its Referer", "Referer: http://127.0.0.1:" + std::to_string(port_ + 1) + "/\r\n",
       false},
      {"own link, by its Referer", "Referer: http://" + Own() + "/calls.html?page=2\r\n", true},
      {"own link", "Sec-Fetch-Site: same-origin\r\n", true},
      {"address typed", "Sec-Fetch-Site: none\r\n", true},
      {"matching Origin", "Origin: http://" + Own() + "\r\n", true},
      {"neither header", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string session = SessionOf(Send("POST", "/index.html", "", "user=admin&password=admin"));
    ASSERT_FALSE(session.empty());
    const std::string cookie = "Cookie: RODISESSID=" + session + "\r\n";
    EXPECT_EQ(Send("GET", "/calls.html", "Host: " + Own() + "\r\nSec-Fetch-Site: cross-site\r\n" + cookie).status,
              200);
    const Response out = Send("GET", "/logout.html", "Host: " + Own() + "\r\n" + c.headers + cookie);
    EXPECT_EQ(out.status, 302) << out.head << "\n" << out.body;
    EXPECT_EQ(out.Header("Location"), "index.html");
    const Response calls = Send("GET", "/calls.html", cookie);
    if (c.logsOut) {
      EXPECT_NE(out.Header("Set-Cookie").find("RODISESSID=; "), std::string::npos) << out.head;
      EXPECT_EQ(calls.status, 302) << calls.body;
    } else {
      EXPECT_EQ(out.Header("Set-Cookie"), "") << out.head;
      EXPECT_EQ(calls.status, 200) << calls.head;
    }
  }
}

// Chromium logged in as admin. A page on another loopback address (another site) and
// one on another port of the server's host (the same site, another origin) each post a
// login as mallory, the report page and the log-out, and follow a link to the log-out:
// Chromium sends Sec-Fetch-Site to a loopback server, and all is refused. The server's
// own login form, report form and log-out link, and the calls page typed, work.
TEST_F(CrossOriginTest, PagesOfAnotherSiteOrPortChangeNothingInChromium) {
  NeedBrowser();
  if (IsSkipped()) return;
  const std::string steps =
      Browse("http://127.0.0.1:" + std::to_string(port_), {"SITE=127.0.0.2:LINK", "PORT=127.0.0.1:LINK"},
             OneReportFile());
  EXPECT_EQ(steps, "LOGIN 200 /calls.html admin\n" + Refused("SITE") +
                       "SITE-LINK-LOGOUT 200 /calls.html admin\n"
                       "SITE-LINK-LOGOUT-THEN 200 /calls.html admin\n" +
                       Refused("PORT") +
                       "PORT-LINK-LOGOUT 200 /calls.html admin\n"
                       "PORT-LINK-LOGOUT-THEN 200 /calls.html admin\n"
                       "TYPED 200 /calls.html admin\n"
                       "REPORT 200 UserDetail.pdf\n"
                       "LOGOUT 200 /index.html -\n"
                       "LOGOUT-THEN 200 /index.html -\n");
  ExpectNothingChangedByOthers();
}

// The same server at an address of the machine that is not a loopback one, as a LAN's
// browsers reach it: Chromium sends no Sec-Fetch-Site over plain HTTP there, and the
// posts are judged by their Origin. (A link's GET carries neither header there, so it
// is not judged: the log-out link is left out.)
TEST_F(CrossOriginTest, PagesOfAnotherSiteOrPortAreJudgedByOriginWithoutSecFetchSite) {
  NeedBrowser();
  if (IsSkipped()) return;
  const std::string address = OutwardAddress();
  if (address.empty()) GTEST_SKIP() << "no address but loopback ones";
  const std::string steps =
      Browse("http://" + address + ":" + std::to_string(port_), {"SITE=127.0.0.2", "PORT=" + address},
             OneReportFile());
  EXPECT_EQ(steps, "LOGIN 200 /calls.html admin\n" + Refused("SITE") + Refused("PORT") +
                       "TYPED 200 /calls.html admin\n"
                       "REPORT 200 UserDetail.pdf\n"
                       "LOGOUT 200 /index.html -\n"
                       "LOGOUT-THEN 200 /index.html -\n");
  ExpectNothingChangedByOthers();
  EXPECT_NE(ReadFile(work_ / "billlog.txt").find("(Origin: http://127.0.0.2:"), std::string::npos);
}

// DNS rebinding: a page of another site whose name was pointed at the server's address
// is, to the browser, of the server's own origin. Every request under a host name the
// server does not answer to is refused 421 in words that name the key HostNames, before
// any page or file is served: no login, no calls. Served: no Host at all, any address
// literal, localhost and the names under .localhost, the machine's own names and those
// of HostNames, letters in any case, with or without a port and a final dot; a name
// listed with a port only with that port. An entry of HostNames that can never match is
// logged once. A request with more than one Host is refused 400, before any page runs.
TEST_F(CrossOriginTest, OnlyTheHostNamesTheServerAnswersToAreServed) {
  const std::string port = ":" + std::to_string(port_);
  std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1" + port, true},
      {"127.0.0.1", true},
      {"10.1.2.3" + port, true},
      {"[::1]" + port, true},
      {"[::ffff:127.0.0.1]", true},
      {"localhost" + port, true},
      {"LocalHost.", true},
      {"localhost:", true},
      {"reports.localhost" + port, true},
      {"office.example" + port, true},
      {"OFFICE.EXAMPLE." + port, true},
      {"rebind.example" + port, false},
      {"rebind.example", false},
      {"localhost.rebind.example" + port, false},
      {"127.0.0.1.rebind.example" + port, false},
      {"office.example.rebind.example", false},
      {"rebind-office.example", false},
      {"localhostx" + port, false},
      {"[rebind.example]" + port, false},
      {"[::1" + port, false},
      {"::1", false},
      {"127.0.0.1" + port + ":1", false},
      {"localhost:http", false},
      {"office.example:1234567", false},
      {"", false},
      {"ported.example:8080", true},
      {"Ported.Example.:8080", true},
      {"ported.example" + port, false},
      {"ported.example", false},
      {"x.example:99999", false},
      {"bad name!", false},
  };
  for (const std::string& name : MachineNames()) {
    cases.push_back({name + port, true});
    cases.push_back({Uppered(name), true});
    cases.push_back({name + ".rebind.example" + port, false});
  }
  for (const auto& [host, served] : cases) {
    SCOPED_TRACE("Host: " + host);
    const std::string line = "Host: " + host + "\r\n";
    // A script page, a static file and a log-in: served alike, or refused alike.
    const int before = Count("select count(*) from sessions");
    const Response login = Send("POST", "/index.html", line, "user=admin&password=admin");
    for (const Response& r : {Send("GET", "/index.html", line), Send("GET", "/style.css", line), login}) {
      if (served) {
        EXPECT_NE(r.status, 421) << r.head << "\n" << r.body;
      } else {
        EXPECT_EQ(r.head.substr(0, r.head.find("\r\n")), "HTTP/1.0 421 Misdirected Request") << r.head;
        EXPECT_NE(r.body.find("does not answer to the name"), std::string::npos) << r.body;
        EXPECT_NE(r.body.find("<code>HostNames</code> in section <code>[Web]</code>"), std::string::npos) << r.body;
        EXPECT_EQ(r.Header("Set-Cookie"), "") << r.head;
      }
    }
    EXPECT_EQ(login.status, served ? 302 : 421) << login.head;
    EXPECT_EQ(Count("select count(*) from sessions"), before + (served ? 1 : 0));
  }

  // The attack as a rebinding page makes it: its browser says the post is of the page's
  // own origin. Nothing of the server answers, with or without a session.
  const std::string rebind = "rebind.example" + port;
  const std::string own = "Host: " + rebind + "\r\nOrigin: http://" + rebind + "\r\nSec-Fetch-Site: same-origin\r\n";
  const int before = Count("select count(*) from sessions");
  const Response login = Send("POST", "/index.html?note=QuerySecret", own, "user=admin&password=admin");
  EXPECT_EQ(login.status, 421) << login.head;
  EXPECT_EQ(Count("select count(*) from sessions"), before);
  const std::string admin = LogIn("admin", "admin");
  ASSERT_FALSE(admin.empty());
  for (const char* path : {"/calls.html", "/billlog.txt", "/reports.html"}) {
    const Response r = Send("GET", path, own + "Cookie: RODISESSID=" + admin + "\r\n");
    EXPECT_EQ(r.status, 421) << path;
    EXPECT_EQ(r.body, login.body) << path;  // the refusal and nothing else
  }
  EXPECT_EQ(Send("GET", "/calls.html", "Host: localhost" + port + "\r\nCookie: RODISESSID=" + admin + "\r\n").status,
            200);
  // One line of the main log each: method, path without its query, peer and the name.
  ASSERT_TRUE(WaitForLog("Request under a host name not served refused: GET /reports.html from 127.0.0.1 (Host: " +
                         rebind + ")"));
  const std::string log = ReadFile(work_ / "billlog.txt");
  EXPECT_NE(log.find("Request under a host name not served refused: POST /index.html from 127.0.0.1 (Host: " +
                     rebind + ")"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("QuerySecret"), std::string::npos) << log;
  EXPECT_EQ(log.find(admin), std::string::npos) << log;
  // Each entry that can never match, once, however often the settings were read since.
  for (const char* entry : {"bad name!", "x.example:99999"}) {
    const std::string told = std::string("The entry \"") + entry + "\" of HostNames in section [Web] can never match";
    const size_t first = log.find(told);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(told, first + 1), std::string::npos) << log;
  }
  EXPECT_EQ(log.find("\"ported.example:8080\" of HostNames"), std::string::npos) << log;

  // Two Host lines, the served one last or both the same: refused as malformed.
  for (const std::string& twice : {"Host: rebind.example" + port + "\r\nHost: localhost" + port + "\r\n",
                                  std::string("Host: localhost\r\nHost: localhost\r\n")}) {
    SCOPED_TRACE(twice);
    const int sessions = Count("select count(*) from sessions");
    const Response r = Send("POST", "/index.html", twice, "user=admin&password=admin");
    EXPECT_EQ(r.status, 400) << r.head;
    EXPECT_EQ(r.Header("Set-Cookie"), "") << r.head;
    EXPECT_EQ(Send("GET", "/calls.html", twice + "Cookie: RODISESSID=" + admin + "\r\n").status, 400);
    EXPECT_EQ(Count("select count(*) from sessions"), sessions);
  }
}

// The same in Chromium, its name service told to send rebind.example and office.example
// to the loopback, as a rebinding name service would: under rebind.example the server
// answers only its refusal, and no login form shows; under localhost, 127.0.0.1, the
// machine's own address (when it has one besides the loopback) and office.example
// (named in HostNames) the login form works.
TEST_F(CrossOriginTest, ABrowserUnderANameNotServedGetsNoPage) {
  NeedBrowser();
  if (IsSkipped()) return;
  const std::string port = ":" + std::to_string(port_);
  std::vector<std::string> working = {"http://localhost" + port, "http://127.0.0.1" + port,
                                      "http://office.example" + port};
  if (const std::string address = OutwardAddress(); !address.empty()) working.push_back("http://" + address + port);
  const std::string refused = "http://rebind.example" + port;
  std::vector<std::string> args = {node_,  E2E_DIR "/host_names.js", chromium_, (work_ / "profile").string(),
                                   "admin", "admin", "MAP rebind.example 127.0.0.1, MAP office.example 127.0.0.1",
                                   refused};
  args.insert(args.end(), working.begin(), working.end());
  const fs::path output = work_ / "browser.out";
  const int status = e2e::Wait(test_support::SpawnInto(work_, args, output));
  const std::string shown = ReadFile(output);
  ASSERT_EQ(status, 0) << shown;
  std::string expected = "OPEN " + refused + " 421 421 Misdirected Request\n";
  for (const std::string& base : working)
    expected += "OPEN " + base + " 200 Log in\nLOGIN " + base + " 200 /calls.html admin\n";
  std::string steps;
  std::istringstream lines(shown);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("OPEN ", 0) == 0 || line.rfind("LOGIN ", 0) == 0) steps += line + "\n";
  EXPECT_EQ(steps, expected) << shown;
  EXPECT_TRUE(WaitForLog("Request under a host name not served refused: GET /index.html from 127.0.0.1 (Host: "
                         "rebind.example" + port + ")"));
}

}  // namespace
