// Reports made while the server goes on: the real HTTP engine thread over the call
// storage, with a stand-in report library that holds a report until the test releases
// it. While a report is held, static files, script pages and call lines are served and
// stored; pages whose reports end in another order than they started are answered in
// the order their reports end; no more reports run at once than the profile allows;
// and a failed report tells the page why.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <platform/profile.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "app/rodi_app.h"
#include "http/engine_thread.h"
#include "http/listener.h"
#include "http/page_processor.h"
#include "ports/drivers.h"
#include "ports/worker_frame.h"
#include "ports_fake_frame.h"
#include "som/dial_server_proxy.h"
#include "som/report_libs.h"
#include "som/report_runner.h"
#include "som/report_files.h"
#include "som/sess_man_obj.h"
#include "storage_fixture.h"

using namespace rodi_test;
namespace fs = std::filesystem;

namespace {

const char kLine[] = "04/03/2024,10:00:05,00:01:35,5,201,O,00442071234567,1234,01\r\n";

// The stand-in library's controls (tests/fake_reportlib.cpp), from the same loaded copy
// that the report methods call.
struct FakeLibrary {
  FakeLibrary() {
    handle = dlopen(FAKE_REPORTLIB, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle, nullptr) << dlerror();
    release = reinterpret_cast<void (*)(const char*)>(dlsym(handle, "fakeReportRelease"));
    awaitHeld = reinterpret_cast<bool (*)(size_t)>(dlsym(handle, "fakeReportAwaitHeld"));
    awaitStarted = reinterpret_cast<bool (*)(size_t)>(dlsym(handle, "fakeReportAwaitStarted"));
    heldCount = reinterpret_cast<size_t (*)()>(dlsym(handle, "fakeReportHeldCount"));
    startedCount = reinterpret_cast<size_t (*)()>(dlsym(handle, "fakeReportStartedCount"));
    ranElsewhere = reinterpret_cast<bool (*)()>(dlsym(handle, "fakeReportRanElsewhere"));
  }
  ~FakeLibrary() {
    if (handle) dlclose(handle);
  }
  void* handle = nullptr;
  void (*release)(const char*) = nullptr;
  bool (*awaitHeld)(size_t) = nullptr;
  bool (*awaitStarted)(size_t) = nullptr;
  size_t (*heldCount)() = nullptr;
  size_t (*startedCount)() = nullptr;
  bool (*ranElsewhere)() = nullptr;
};

class ReportThreadTest : public StorageTest {
protected:
  void SetUp() override {
    StorageTest::SetUp();
    RegisterPortDrivers();
    root = dir + "/HTML";
    fs::create_directories(root + "/Reports");
    platform::WriteProfileString("Web", "Root", root.c_str());
    platform::WriteProfileString("Web", "Port", "0");
    std::ofstream(root + "/static.txt") << "static file";
    // The report, its result and reason, and what the library put into the form.
    std::ofstream(root + "/report.html")
        << "<% var r = GenFolioprint(Form('name'), 'Reports/' + Form('out'), 'S1'); %>"
           "<%= r + '|' + GetReportError() + '|' + Form('held:' + Form('tag')) %>";
    // A session's report, named as the report pages name them: its result, its reason
    // and its file.
    std::ofstream(root + "/session_report.html")
        << "<% Session.Check(Form('sid')); var file = Session.ReportFile('Held', 'pdf'); "
           "var r = GenFolioprint('Hold:' + Form('tag'), file, Session.SessID); %><%= r + '|' + GetReportError() + "
           "'|' + file %>";
    std::ofstream(root + "/progress.html") << "<%= 'progress=' + GetProgressBar('S1', 'Fake') %>";
    SetReportLibraryFiles(FAKE_REPORTLIB, FAKE_REPORTLIB);
    tcpPort = ports_test::FreePort(SOCK_STREAM);
    db->exec("insert into pabx(ID, PBXID, DriverName, DriverRootPath, CommPort, IsDeleted, CommRowLimit, CommBaud) "
             "values(1, 'P1', 'csv.js', 'SMDR', 'TCP1', 0, '13,10', '" + std::to_string(tcpPort) + "')");
  }

  void TearDown() override {
    GetHttpEngine().Stop();
    SetReportLibraryFiles("", "");
    StorageTest::TearDown();
    SetPortWorkerFactory(nullptr);
  }

  void StartEngine() {
    auto services = std::make_shared<CHttpServices>(*DefaultHttpServices());
    services->makePageProcessor = [](CRequestSocket&) { return std::make_unique<CPageProcessor>(); };
    services->checkFullRights = [](const std::string& cookies) { return CSessManObj::CookiesHaveFullRights(cookies); };
    services->mayReadReportFile = [](const std::string& cookies, const std::string& fileName) {
      return reportfiles::MayReadReportFile(cookies, fileName);
    };
    services->reportFileSaveAs = [](const std::string& fileName) { return reportfiles::ReportFileSaveAs(fileName); };
    HttpEngineHooks hooks;
    hooks.initStorage = [this](HttpEngineHooks::CommandPoster poster) { return storage->Init(std::move(poster)); };
    hooks.idleProcessing = [this](int counter) { return storage->IdleProcessing(counter); };
    hooks.closeStorage = [this] { storage->Close(); };
    hooks.openListener = [services](asio::io_context& io, bool reopen) {
      ListenSocketOptions options;
      options.reopen = reopen;
      return OpenListenSocket(io, options, services);
    };
    hooks.closeListener = [] { CloseListenSocket(); };
    ASSERT_TRUE(GetHttpEngine().Start(std::move(hooks)));
    webPort = GetListenPort();
    ASSERT_GT(webPort, 0);
  }

  // The response to a request, whole; the connection is the server's to end.
  std::string Fetch(const std::string& request) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    timeval guardTime{60, 0};  // against a hanging test, not a timing assertion
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guardTime, sizeof guardTime);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(webPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      return "<no connection>";
    }
    ports_test::SendAll(fd, request);
    std::string raw;
    char buffer[16384];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) raw.append(buffer, static_cast<size_t>(n));
    close(fd);
    return raw;
  }
  static std::string BodyOf(const std::string& raw) {
    size_t end = raw.find("\r\n\r\n");
    return end == std::string::npos ? "<no answer: " + raw + ">" : raw.substr(end + 4);
  }
  std::string Body(const std::string& path) { return BodyOf(Fetch("GET " + path + " HTTP/1.0\r\n\r\n")); }
  // A report page in the background; its body once it answers.
  std::future<std::string> Report(const std::string& name, const std::string& tag = "") {
    const std::string form = "name=" + name + "&out=" + tag + ".pdf&tag=" + tag;
    return std::async(std::launch::async, [this, form] {
      return BodyOf(Fetch("POST /report.html HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                          "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form));
    });
  }

  std::future<std::string> SessionReport(const std::string& sid, const std::string& tag) {
    const std::string form = "sid=" + sid + "&tag=" + tag;
    return std::async(std::launch::async, [this, form] {
      return BodyOf(Fetch("POST /session_report.html HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                          "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form));
    });
  }
  // The status line's code of a GET with that Cookie header value ("" for none).
  int Status(const std::string& path, const std::string& cookie) {
    const std::string raw =
        Fetch("GET " + path + " HTTP/1.0\r\n" + (cookie.empty() ? "" : "Cookie: " + cookie + "\r\n") + "\r\n");
    return raw.size() > 12 ? std::atoi(raw.c_str() + 9) : 0;
  }
  std::string NewSession() {
    auto session = scr::MakeRef<CSessManObj>(storage);
    return session->Start("admin", "admin", "test") ? session->GetSessID() : "";
  }

  // Waits (with a generous guard) until calls3 holds n calls.
  bool WaitForCalls(long long n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (db->count("calls3") < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  std::string root;
  int webPort = 0;
  int tcpPort = 0;
  FakeLibrary fake;
};

TEST_F(ReportThreadTest, TheServerServesWhileAReportRuns) {
  StartEngine();
  auto page = Report("Hold:A", "A");
  ASSERT_TRUE(fake.awaitHeld(1));
  // A static file, a script page that reads the report's progress, and a call line.
  EXPECT_EQ(Body("/static.txt"), "static file");
  EXPECT_EQ(Body("/progress.html"), "progress=50");
  int pbx = ports_test::ConnectLoopback(tcpPort);
  ASSERT_GE(pbx, 0);
  ports_test::SendAll(pbx, kLine);
  EXPECT_TRUE(WaitForCalls(1));
  EXPECT_EQ(db->count("raw_calls", "CommPort = 'TCP1'"), 1);
  close(pbx);
  EXPECT_EQ(fake.heldCount(), 1u);
  EXPECT_TRUE(fake.ranElsewhere());

  fake.release("A");
  // The page goes on where it waited: the result, no reason, and the form the
  // library changed.
  EXPECT_EQ(page.get(), "0||yes");
  EXPECT_EQ(ReadFile(root + "/Reports/A.pdf"), "pdf Hold:A");
}

TEST_F(ReportThreadTest, PagesAreAnsweredAsTheirReportsEnd) {
  StartEngine();
  auto first = Report("Hold:first", "first");
  ASSERT_TRUE(fake.awaitHeld(1));
  auto second = Report("Hold:second", "second");
  ASSERT_TRUE(fake.awaitHeld(2));
  // The later report ends first: its page answers while the earlier one still waits.
  fake.release("second");
  EXPECT_EQ(second.get(), "0||yes");
  EXPECT_EQ(fake.heldCount(), 1u);
  fake.release("first");
  EXPECT_EQ(first.get(), "0||yes");
}

TEST_F(ReportThreadTest, NoMoreReportsRunAtOnceThanTheProfileAllows) {
  platform::WriteProfileString("Report", "MaxConcurrent", "2");
  StartEngine();
  const size_t before = fake.startedCount();
  std::vector<std::future<std::string>> pages;
  for (int i = 0; i < 3; ++i) pages.push_back(Report("Hold:B", std::string("B").append(std::to_string(i))));
  ASSERT_TRUE(fake.awaitHeld(2));
  // The third waits in line, not in the library.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (CReportRunner::Get().Waiting() < 1 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(CReportRunner::Get().Waiting(), 1u);
  EXPECT_EQ(CReportRunner::Get().Running(), 2u);
  EXPECT_EQ(fake.heldCount(), 2u);
  // One ends: the one in line takes its place.
  fake.release("B");
  ASSERT_TRUE(fake.awaitStarted(before + 3));
  EXPECT_EQ(fake.heldCount(), 2u);
  EXPECT_EQ(CReportRunner::Get().Waiting(), 0u);
  fake.release("B");
  fake.release("B");
  for (auto& page : pages) EXPECT_EQ(page.get(), "0||");
}

// A stop while a page waits: the page is run to its end once its report is done, so
// that its connection and script engine are freed in order before the storage closes.
TEST_F(ReportThreadTest, AStopLetsAWaitingPageFinish) {
  StartEngine();
  auto page = Report("Hold:stop", "stop");
  ASSERT_TRUE(fake.awaitHeld(1));
  auto stopped = std::async(std::launch::async, [] { return GetHttpEngine().Stop(); });
  fake.release("stop");
  EXPECT_TRUE(stopped.get());
  EXPECT_FALSE(GetHttpEngine().IsRunning());
  EXPECT_EQ(page.get(), "0||yes");  // answered before the engine ended
  EXPECT_EQ(ReadFile(root + "/Reports/stop.pdf"), "pdf Hold:stop");
}

TEST_F(ReportThreadTest, AFailedReportTellsThePageWhy) {
  StartEngine();
  EXPECT_EQ(Report("Logged").get(), "-1|Fake report Logged: no calls table|");
  EXPECT_EQ(Report("Broken").get(), "-1|Report Broken failed (result -1); the report library gave no reason.|");
  EXPECT_EQ(LogCount("Report Broken failed (result -1); the report library gave no reason."), 1);
  EXPECT_EQ(Report("Calls").get(), "0||");
}

// The library gets the fields it asks for, not a copy of the whole form: a large field
// no report reads stays in the request. What the library sets comes back to the page.
TEST_F(ReportThreadTest, TheLibraryReadsOnlyTheFieldsItAsksFor) {
  StartEngine();
  std::ofstream(root + "/fields.html")
      << "<% var r = GenFolioprint('Fields', 'Reports/fields.pdf', 'S1'); %><%= r + '|' + Form('answer') %>";
  for (const bool multipart : {false, true}) {
    SCOPED_TRACE(multipart ? "multipart" : "url-encoded");
    const std::string junk(2 << 20, 'j');
    std::string type = "application/x-www-form-urlencoded", form = "wanted=this&junk=" + junk;
    if (multipart) {
      type = "multipart/form-data; boundary=XyZ";
      form = "--XyZ\r\nContent-Disposition: form-data; name=\"wanted\"\r\n\r\nthis\r\n"
             "--XyZ\r\nContent-Disposition: form-data; name=\"junk\"\r\n\r\n" + junk + "\r\n--XyZ--\r\n";
    }
    EXPECT_EQ(BodyOf(Fetch("POST /fields.html HTTP/1.0\r\nContent-Type: " + type + "\r\nContent-Length: " +
                           std::to_string(form.size()) + "\r\n\r\n" + form)),
              "0|got this");
    std::ifstream made(root + "/Reports/fields.pdf");
    std::string line;
    std::getline(made, line);
    EXPECT_EQ(line, "fields MainDBPath,answer,wanted");
  }
}

// A session's report file goes to that session alone; one whose session ended while
// it ran is removed as it is done, so its name never answers, and the page is told
// that the report was discarded.
TEST_F(ReportThreadTest, AReportFileBelongsToItsSession) {
  StartEngine();
  const std::string owner = NewSession(), other = NewSession();
  ASSERT_FALSE(owner.empty());
  ASSERT_FALSE(other.empty());
  auto made = SessionReport(owner, "own");
  ASSERT_TRUE(fake.awaitHeld(1));
  fake.release("own");
  const std::string answer = made.get();
  ASSERT_EQ(answer.rfind("0||Reports/", 0), 0u) << answer;
  const std::string url = "/" + answer.substr(3);
  ASSERT_TRUE(fs::exists(root + url));
  EXPECT_EQ(Status(url, "RODISESSID=" + owner), 200);
  EXPECT_EQ(Status(url, "RODISESSID=" + other), 404);
  EXPECT_EQ(Status(url, ""), 404);
  EXPECT_EQ(Status("/Reports/." + url.substr(8), "RODISESSID=" + other), 404);
  EXPECT_EQ(Status("/static.txt", ""), 200);

  // Logged out while its report is held: when the report ends, its file goes, and the
  // page says why there is none.
  const std::string leaving = NewSession();
  auto held = SessionReport(leaving, "leaving");
  ASSERT_TRUE(fake.awaitHeld(1));
  {
    auto session = scr::MakeRef<CSessManObj>(storage);
    ASSERT_TRUE(session->Check(leaving));
    EXPECT_TRUE(session->Abandon());
  }
  fake.release("leaving");
  const std::string discarded = held.get();
  const std::string prefix = std::string("-1|") + CDialServerProxy::kMsgReportDiscarded + "|Reports/";
  ASSERT_EQ(discarded.rfind(prefix, 0), 0u) << discarded;
  const std::string leftUrl = "/" + discarded.substr(prefix.size() - 8);
  EXPECT_FALSE(fs::exists(root + leftUrl));
  EXPECT_EQ(Status(leftUrl, "RODISESSID=" + leaving), 404);
  EXPECT_EQ(Status(leftUrl, "RODISESSID=" + other), 404);
  EXPECT_EQ(LogCount("Report Hold:leaving was discarded: its session ended while it ran."), 1);
  // The other sessions' files stay.
  EXPECT_TRUE(fs::exists(root + url));
}

// A session's report file is served under the rights that held still while it ran:
// one whose login lost rights meanwhile is refused, though the session goes on. Of two
// runs of one report at once, the newer one's file is the one that stays, whichever
// ends first: the older link answers 404, never the newer report.
TEST_F(ReportThreadTest, AReportFileKeepsToItsRunAndItsRights) {
  StartEngine();
  db->exec("insert into logins(ID, name, passw, acc_code) values(9, 'lead', 'lead', 2)");
  std::string lead;
  {
    auto login = scr::MakeRef<CSessManObj>(storage);
    ASSERT_TRUE(login->Start("lead", "lead", "test"));
    lead = login->GetSessID();
  }
  const std::string cookie = "RODISESSID=" + lead;
  auto lowered = SessionReport(lead, "lowered");
  ASSERT_TRUE(fake.awaitHeld(1));
  db->exec("update logins set acc_code=1 where ID=9");
  fake.release("lowered");
  const std::string made = lowered.get();
  ASSERT_EQ(made.rfind("0||Reports/", 0), 0u) << made;
  EXPECT_EQ(Status("/" + made.substr(3), cookie), 404);
  EXPECT_TRUE(scr::MakeRef<CSessManObj>(storage)->Check(lead));

  auto older = SessionReport(lead, "older");
  ASSERT_TRUE(fake.awaitHeld(1));
  auto newer = SessionReport(lead, "newer");
  ASSERT_TRUE(fake.awaitHeld(2));
  fake.release("newer");
  const std::string newerMade = newer.get();
  ASSERT_EQ(newerMade.rfind("0||Reports/", 0), 0u) << newerMade;
  fake.release("older");
  const std::string olderMade = older.get();
  ASSERT_EQ(olderMade.rfind("0||Reports/", 0), 0u) << olderMade;
  const std::string newerUrl = "/" + newerMade.substr(3), olderUrl = "/" + olderMade.substr(3);
  EXPECT_NE(newerUrl, olderUrl);
  EXPECT_EQ(Status(newerUrl, cookie), 200);
  EXPECT_EQ(Status(olderUrl, cookie), 404);
  EXPECT_FALSE(fs::exists(root + olderUrl));
  EXPECT_FALSE(fs::exists(root + "/" + made.substr(3)));
}

}  // namespace
