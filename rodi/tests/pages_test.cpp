// Script pages over a real web server: a listener on the loopback serving a web root
// in a working folder with a main database, pages written by the tests and the
// shipped web root. Also the session manager on its own.
#include <arpa/inet.h>
#include <duktape.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <platform/profile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "app/rodi_app.h"
#include "http/listener.h"
#include "http/page_processor.h"
#include "som/dial_server_proxy.h"
#include "som/page_text.h"
#include "som/query_memo.h"
#include "som/report_libs.h"
#include "som/login_throttle.h"
#include "som/report_files.h"
#include "som/sess_man_obj.h"
#include "command_output.h"
#include "storage_fixture.h"

namespace {

namespace fs = std::filesystem;
using rodi_test::ReadFile;

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string Header(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return std::string();
  }
  size_t Count(const std::string& name) const {
    size_t n = 0;
    for (const auto& header : headers) n += header.first == name;
    return n;
  }
};

Response Parse(const std::string& raw) {
  Response r;
  size_t end = raw.find("\r\n\r\n");
  std::string head = raw.substr(0, end);
  r.body = end == std::string::npos ? std::string() : raw.substr(end + 4);
  if (head.size() > 12) r.status = std::atoi(head.c_str() + 9);
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos) {
    pos += 2;
    size_t eol = head.find("\r\n", pos);
    std::string line = head.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    size_t colon = line.find(": ");
    if (colon != std::string::npos) r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    pos = eol;
  }
  return r;
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class PagesTest : public rodi_test::StorageTest {
protected:
  // The Cookie header of a new administrator's session; empty when the login fails.
  std::string AdminCookie() {
    auto session = scr::MakeRef<CSessManObj>(storage);
    if (!session->Start("admin", "admin", "test")) return "";
    return "Cookie: RODISESSID=" + session->GetSessID() + "\r\n";
  }

  // 200 calls of one user, and an administrator's session id.
  std::string AliceCallsAndAdmin() {
    db->exec("insert into departments(ID, Name) values(1, 'Sales')");
    db->exec("insert into users(ID, DeptID, Name, Ext, AccCode, AltExt) values(1, 1, 'Alice', '101', '', '')");
    for (int i = 1; i <= 200; ++i) {
      const std::string n = std::to_string(i);
      db->exec("insert into calls(ID, DDay, DMonth, DYear, THour, TMin, TSec, Ext, Number, DuHour, DuMin, DuSec, "
               "UserID, UserName, UserDeptID, UserDeptName, Grand) values(" + n + ", " + std::to_string(1 + i % 28) +
               ", 3, 2024, 9, 0, 0, '101', '555" + n + "', 0, 1, 0, 1, 'Alice', 1, 'Sales', 1.5)");
      db->exec("insert into calls3(ID, USER_EXT, CALL_TYPE, DURATION_DATETIME, PBX_TIME, PABX_DATETIME) values(" + n +
               ", '101', 'O', 60, 32400, " + std::to_string(1709629200 + i) + ")");
    }
    auto session = scr::MakeRef<CSessManObj>(storage);
    if (!session->Start("admin", "admin", "test")) return "";
    return session->GetSessID();
  }

  // Two departments of one user each: Alice (101, Sales) and Bob (201, Support), 30
  // calls each, alternating in time (numbers N101xx and N201xx, account codes 4711 and
  // 4722); a login "clerk" restricted to Sales. The cookie headers of the clerk and of
  // the administrator.
  std::pair<std::string, std::string> TwoDepartmentsAndAClerk() {
    db->exec("insert into departments(ID, Name) values(1, 'Sales'), (2, 'Support')");
    db->exec("insert into users(ID, DeptID, Name, Ext, AccCode, AltExt) values(1, 1, 'Alice', '101', '4711', ''), "
             "(2, 2, 'Bob', '201', '4722', '')");
    db->exec("insert into logins(ID, name, passw, acc_code) values(7, 'clerk', 'clerk', 1)");
    db->exec("insert into acl(loginID, objCode, objID) values(7, 1, 1)");
    for (int i = 0; i < 60; ++i) {
      const bool alice = i % 2 == 0;
      const std::string n = std::to_string(i + 1), ext = alice ? "101" : "201";
      char number[16];
      std::snprintf(number, sizeof number, "N%s%02dx", ext.c_str(), i / 2);
      db->exec("insert into calls3(ID, USER_EXT, USER_NAME, NUMBER, ACCODE, CALL_TYPE, DURATION_DATETIME, GRAND, "
               "PBX_TIME, PABX_DATETIME) values(" + n + ", '" + ext + "', '" + (alice ? "Alice" : "Bob") + "', '" +
               number + "', '" + (alice ? "4711" : "4722") + "', 'O', 60, 1.5, 32400, " +
               std::to_string(1709629200 + i * 60) + ")");
    }
    std::pair<std::string, std::string> cookies;
    auto clerk = scr::MakeRef<CSessManObj>(storage), admin = scr::MakeRef<CSessManObj>(storage);
    if (clerk->Start("clerk", "clerk", "test")) cookies.first = "Cookie: RODISESSID=" + clerk->GetSessID() + "\r\n";
    if (admin->Start("admin", "admin", "test")) cookies.second = "Cookie: RODISESSID=" + admin->GetSessID() + "\r\n";
    return cookies;
  }

  void SetUp() override {
    StorageTest::SetUp();
    root = dir + "/HTML";
    fs::create_directories(root);
    ASSERT_TRUE(storage->createDBConnPool());
    // Sessions are shared by the process: every test starts without any.
    CSessManObj::ExpireSessions(-kDay, storage);

    services = std::make_shared<CHttpServices>();
    services->readSettings = [this] {
      CHttpSettings s;
      s.webRoot = root;
      s.port = 8080;
      s.logPath = dir + "/billlog.txt";
      return s;
    };
    services->writeMainLog = [](const std::string& text) { LogMain("%s", text.c_str()); };
    services->checkFullRights = [this](const std::string& cookies) {
      return CSessManObj::CookiesHaveFullRights(cookies, storage);
    };
    services->mayReadReportFile = [this](const std::string& cookies, const std::string& fileName) {
      return reportfiles::MayReadReportFile(cookies, fileName, storage);
    };
    services->reportFileSaveAs = [this](const std::string& fileName) {
      return reportfiles::ReportFileSaveAs(fileName, storage);
    };
    services->makePageProcessor = [this](CRequestSocket&) { return std::make_unique<CPageProcessor>(storage); };
    services->onShutdownRequested = [this] { ++shutdowns; };
    listener = std::make_shared<CListenSocket>(io, services);
    std::error_code error;
    ASSERT_EQ(listener->Open(0, error), CListenSocket::OpenResult::kListening) << error.message();
    port = listener->Port();
    thread = std::thread([this] { io.run(); });
  }

  void TearDown() override {
    asio::post(io, [this] { listener->Close(); });
    work.reset();
    io.stop();
    if (thread.joinable()) thread.join();
    listener.reset();
    StorageTest::TearDown();
  }

  void Page(const std::string& name, const std::string& text) {
    fs::create_directories(fs::path(root + "/" + name).parent_path());
    std::ofstream(root + "/" + name, std::ios::binary) << text;
  }

  void UseShippedWebRoot() {
    fs::remove_all(root);
    fs::copy(RODI_WEBROOT, root, fs::copy_options::recursive);
  }

  Response Fetch(const std::string& request) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    timeval guardTime{300, 0};  // against a hanging test, not a timing assertion
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guardTime, sizeof guardTime);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      ADD_FAILURE() << "connect failed";
      return Response();
    }
    for (size_t sent = 0; sent < request.size();) {
      ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    std::string raw;
    char buffer[16384];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) raw.append(buffer, static_cast<size_t>(n));
    close(fd);
    return Parse(raw);
  }

  Response Get(const std::string& path, const std::string& headers = "") {
    return Fetch("GET " + path + " HTTP/1.0\r\n" + headers + "\r\n");
  }

  Response Post(const std::string& path, const std::string& contentType, const std::string& body,
                const std::string& headers = "") {
    return Fetch("POST " + path + " HTTP/1.0\r\nContent-Type: " + contentType +
                 "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body);
  }

  // The body a page of that text gives.
  std::string Run(const std::string& text) {
    Page("page.html", text);
    return Get("/page.html").body;
  }

  static constexpr int kDay = 86400;
  std::string root;
  std::shared_ptr<CHttpServices> services;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::shared_ptr<CListenSocket> listener;
  std::thread thread;
  uint16_t port = 0;
  std::atomic<int> shutdowns{0};
};

TEST_F(PagesTest, BlocksTextAndExpressions) {
  Page("global.js", "function Lib() { return 'lib'; }");
  struct Case {
    const char* page;
    const char* body;
  } cases[] = {
      {"a<%=1+1%>b", "a2b"},
      {"<%@ LANGUAGE=JScript %>x<%%>y", "xy"},
      {"<% Write('a'); %>-<% Response.Write('b'); Server.Write('c'); %>", "a-bc"},
      {"<% function f(n) { return n * 3; } %>[<%=f(4)%>]", "[12]"},  // one engine for the whole page
      {"<%=Lib()%>", "lib"},                                         // global.js ran first
      {"100% < 50%> <%='%'%>>", "100% < 50%> %>"},
      {"<%= 'a' + \"%\" %> and <%\nWrite(1);\n%>", "a% and 1"},
      {"unclosed <% Write('never')", "unclosed "},
      {"<%=GetRequestItem('PAGE')%>|<%=GetRequestItem('other')%>|", "page.html||"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.page), c.body) << c.page;
}

TEST_F(PagesTest, ScriptErrorTakesThePlaceOfItsBlock) {
  Page("global.js", "");
  struct Case {
    const char* page;
    const char* before;
    const char* source;
    const char* after;
  } cases[] = {
      {"x<% this is not script %>y<%=3%>", "x", "\nSrc: JScript compilation error\nLine:1", "y3"},
      {"x<% Write('dropped'); noSuchFunction(); %>y<%=3%>", "x", "\nSrc: JScript runtime error\nLine:1", "y3"},
      {"x<%\n\nthrow new Error('boom');\n%>y<%=3%>", "x", "boom\nSrc: JScript runtime error\nLine:3", "y3"},
  };
  for (const auto& c : cases) {
    std::string body = Run(c.page);
    EXPECT_EQ(body.rfind(c.before, 0), 0u) << body;
    EXPECT_NE(body.find(c.source), std::string::npos) << body;
    EXPECT_NE(body.find(" Scode:"), std::string::npos) << body;
    EXPECT_EQ(body.find("dropped"), std::string::npos) << body;
    EXPECT_EQ(body.substr(body.size() - 2), c.after) << body;
  }
}

TEST_F(PagesTest, GlobalJsMissingOrBrokenIsLoggedAndThePageRuns) {
  EXPECT_EQ(Run("a<%=1%>"), "a1");
  EXPECT_EQ(LogCount(CPageProcessor::kMsgNoGlobalJs), 1);
  Page("global.js", "var = ;");
  EXPECT_EQ(Run("a<%=1%>"), "a1");
  EXPECT_EQ(LogCount(CPageProcessor::kMsgNoGlobalJs), 2);
  EXPECT_EQ(LogCount("Src: JScript compilation error"), 1);
}

// Compiled code is shared between connections, never the state it builds; a changed
// file is compiled anew, and errors read the same from shared code.
TEST_F(PagesTest, CompiledCodeIsSharedNotItsState) {
  Page("global.js", "var calls = 0; function Next() { return ++calls; }");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Run("<%=Next()%><%=Next()%>"), "12") << i;
  Page("global.js", "var calls = 10; function Next() { return ++calls; }");
  EXPECT_EQ(Run("<%=Next()%>"), "11");
  const std::string failing = "x<%\n\nthrow new Error('boom');\n%>y";
  const std::string first = Run(failing);
  EXPECT_NE(first.find("boom\nSrc: JScript runtime error\nLine:3"), std::string::npos) << first;
  EXPECT_EQ(Run(failing), first);
}

// A block that straddles two chunks of the file runs once, whole, wherever the
// boundary falls in its marks or its code; a lone "<" or "%" at a boundary is text.
TEST_F(PagesTest, BlockSplitAcrossChunksRunsOnce) {
  Page("global.js", "var runs = 0;");
  const std::string block = "<% runs++; Write('[' + runs + ']'); %>";
  for (size_t split = 0; split <= block.size(); ++split) {
    std::string filler(CRequestSocket::kChunkSize - split, '.');
    std::string body = Run(filler + block + "<%=runs%>tail");
    EXPECT_EQ(body, filler + "[1]1tail") << "boundary at " << split;
  }
  for (std::string edge : {"<", "%", "%>", "<x"}) {
    std::string filler(CRequestSocket::kChunkSize - 1, '.');
    EXPECT_EQ(Run(filler + edge + "<%=2%>"), filler + edge + "2") << edge;
  }
  EXPECT_EQ(Run("end<"), "end<");
}

TEST_F(PagesTest, RedirectReplacesTheWholePage) {
  Page("global.js", "");
  Page("page.html",
       "before<% Write('lost'); Redirect('http://host/next.html\\r\\nX-Evil: 1'); Redirect('/second'); %>after"
       "<% WriteLog('must not run'); %>");
  Response r = Get("/page.html");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.Header("Location"), "http://host/next.htmlX-Evil: 1");
  EXPECT_EQ(r.Count("X-Evil"), 0u);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(LogCount("must not run"), 0);
}

// A redirect ends the page's script at the call, not at the end of its block: what a
// page does after its login check sent the visitor away never runs, caught or not.
TEST_F(PagesTest, RedirectEndsTheScriptAtTheCall) {
  Page("global.js", "function Need() { Redirect('index.html'); return false; }");
  db->exec("create table canary(x)");
  for (const char* code : {
           "Need(); ExecSQL('insert into canary values(1)');",
           "try { Need(); } catch (e) {} ExecSQL('insert into canary values(2)');",
           "try { Need(); } catch (e) { ExecSQL('insert into canary values(3)'); }",
           "if (!Need()) {} try { ExecSQL('insert into canary values(4)'); } catch (e) {} WriteLog('must not run');",
       }) {
    Page("page.html", std::string("<% ") + code + " %>after<% WriteLog('must not run'); %>");
    Response r = Get("/page.html");
    EXPECT_EQ(r.status, 302) << code;
    EXPECT_EQ(r.Header("Location"), "index.html") << code;
    EXPECT_EQ(r.body, "") << code;
  }
  EXPECT_EQ(db->count("canary"), 0);
  EXPECT_EQ(LogCount("must not run"), 0);
  // The next page of the same engine runs in full.
  EXPECT_EQ(Run("<% ExecSQL('insert into canary values(5)'); %>done"), "done");
  EXPECT_EQ(db->count("canary"), 1);
}

TEST_F(PagesTest, CookiesAreConcatenatedWithoutLineBreaks) {
  Page("global.js", "");
  Page("page.html", "<% Cookie = 'a=1'; Response.Cookie = '; path=/\\r\\nX-Evil: 1'; Redirect('/x'); %>");
  Response r = Get("/page.html");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.Count("Set-Cookie"), 1u);
  EXPECT_EQ(r.Header("Set-Cookie"), "a=1; path=/X-Evil: 1");
  EXPECT_EQ(r.Count("X-Evil"), 0u);
  // A page that is not redirected carries its cookie in its own head.
  Page("page.html", "<% Cookie = 's=1'; %>ok<% Cookie = '; path=/'; %>");
  r = Get("/page.html");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Set-Cookie"), "s=1; path=/");
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(Run("<%=Cookie%>"), "");
  Page("page.html", "<%=Request.Cookie%>");
  EXPECT_EQ(Get("/page.html", "Cookie: s=abc; t=1\r\n").body, "s=abc; t=1");
}

TEST_F(PagesTest, TransferServesAnotherPage) {
  Page("global.js", "");
  Page("other.html", "B<%=Server.GetRequestItem('page')%>");
  EXPECT_EQ(Run("A<% Transfer('/other.html'); Write('dropped'); %>C"), "Bother.html");
  // A page that transfers to itself is stopped, not recursed until the stack runs out.
  Page("loop.html", "x<% Transfer('/loop.html'); %>");
  Response r = Get("/loop.html");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(CDialServerProxy::kMsgNoTransfer), std::string::npos) << r.body;
}

TEST_F(PagesTest, ShutdownStopsTheProgramAfterTheConnection) {
  Page("global.js", "");
  EXPECT_EQ(Run("<% Shutdown(); Write('bye'); %>"), "bye");
  // The connection's end is what asks for the stop; it may come just after the reply.
  for (int i = 0; i < 3000 && shutdowns == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(shutdowns, 1);
}

TEST_F(PagesTest, FormQueryAndHeadersThroughRequest) {
  Page("global.js", "");
  Page("page.html",
       "<%=Form('a')%>|<%=Request.Form('b')%>|<%=PostString%>|<%=GetString%>|<%=QueryString('q')%>|"
       "<%=Header('X-Test')%>|<% Form('a', 'set'); %><%=Form('a')%>|<%=Form('missing')%>");
  Response r =
      Post("/page.html?q=x+y&r=%41", "application/x-www-form-urlencoded", "a=1+2&b=%41%26", "X-Test: hello\r\n");
  EXPECT_EQ(r.body, "1 2|A&|a=1 2&b=%41%26|q=x+y&r=%41|x y|hello|set|");
}

TEST_F(PagesTest, MultipartUploadThroughRequest) {
  Page("global.js", "");
  Page("page.html",
       "<%=Form('t')%>|<%=Form('up[0]')%>|<%=MPFormSave('up', 'saved.bin')%>|<%=MPFormSave('none', 'none.bin')%>");
  const std::string data = std::string("line 1\r\nline 2\0\xff", 16);
  std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\ntext value\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"up\"; filename=\"f.txt\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" +
      data + "\r\n--XyZ--\r\n";
  Response r = Post("/page.html", "multipart/form-data; boundary=XyZ", body);
  EXPECT_EQ(r.body, "text value|f.txt|0|3");
  EXPECT_EQ(ReadFile(dir + "/saved.bin"), data);
  EXPECT_TRUE(fs::exists(dir + "/none.bin"));
  EXPECT_EQ(Run("<%=MPFormSave('up', 'x.bin')%>"), "1");
}

TEST_F(PagesTest, SqlOnTheMainDatabase) {
  Page("global.js", "");
  db->exec("insert into departments(ID, Name) values(7, 'Sales')");
  struct Case {
    const char* page;
    const char* body;
  } cases[] = {
      {"<% SQLCompile('select ID, Name from departments where ID = 7'); %><%=SQLNext()%>|<%=SQLColCount%>|"
       "<%=SQLName(1)%>|<%=SQLValue(0)%>|<%=SQLValue(1)%>|<%=SQLNext()%>",
       "true|2|Name|7|Sales|false"},
      {"<%=SQLCompile('select nothing from nowhere')%>|<%=LastSQLError != ''%>", "false|true"},
      // A row's values in one array, as SQLValue gives them one by one.
      {"<% SQLCompile(\"select ID, Name, null, 1.5 from departments where ID = 7\"); SQLNext(); "
       "var v = SQLValues(); %><%=v.length%>|<%=v.join('|')%>|<%=typeof v[0]%>|<%=SQLValues2(11).length%>",
       "4|7|Sales||1.5|string|0"},
      {"<%=ExecSQL(\"insert into departments(ID, Name) values(8, 'Stock')\")%>|"
       "<%=SQLCompile2(3, 'select count(*) from departments')%><%=SQLNext2(3)%>|<%=SQLValue2(3, 0)%>|"
       "<%=SQLName2(3, 0)%>|<%=SQLColCount2(3)%>|<%=SQLDone2(3)%>",
       "true|truetrue|2|count(*)|1|true"},
      {"<%=BeginTrans()%><% ExecSQL('delete from departments'); %><%=RollbackTrans()%>|"
       "<% SQLCompile('select count(*) from departments'); SQLNext(); %><%=SQLValue(0)%>",
       "10|2"},
      // Every slot member leaves its own error, never an older one.
      {"<%=SQLCompile2(11, 'select 1')%>|<%=LastSQLError%>|<%=SQLValue2(12, 0)%>|<%=LastSQLError%>|"
       "<% SQLCompile2(11, 'select 1'); %><%=SQLName2(4, 0)%>|<%=LastSQLError%>|"
       "<% SQLCompile2(11, 'select 1'); %><%=SQLColCount2(-1)%>|<%=LastSQLError%>|"
       "<%=SQLCompile2(2, 'select 5')%><%=SQLNext2(2)%><%=SQLValue2(2, 0)%>|<%=LastSQLError%>",
       "false|Dial proxy error: query index out of bounds|undefined|Query index out of bounds.|"
       "undefined|Query is not ready.|0|Query index out of bounds.|truetrue5|Query index out of bounds."},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.page), c.body) << c.page;
}

TEST_F(PagesTest, ConfigurationAndUtilities) {
  Page("global.js", "");
  ASSERT_TRUE(platform::WriteProfileString("Web", "Root", "C:\\Rodi\\HTML"));
  EXPECT_EQ(Run("<%=CfgKey('Web', 'Root')%>|<%=CfgKey('Web', 'Nothing')%>"), "C:/Rodi/HTML|");
  Run("<% CfgKey('Backup', 'Path', 'D:/dumps/x'); %>");
  EXPECT_EQ(platform::GetProfileString("Backup", "Path"), "D:\\dumps\\x");

  Page("lib/inc.js", "var included = 'yes';");
  EXPECT_EQ(Run("<% IncludeScript('lib/inc.js'); %><%=included%>"), "yes");
  std::string body = Run("<% try { IncludeScript('lib/none.js'); } catch (e) { Write('caught'); } %>");
  EXPECT_EQ(body, "caught");

  body = Run("<%=GenGuid().length%>|<%=Name != ''%>|<%=GetPeerName()%>|<%=CreateObject('No.Such') === null%>");
  EXPECT_EQ(body, "36|true|127.0.0.1|true");

  std::ofstream(dir + "/data.txt") << "payload";
  EXPECT_EQ(Run("<%=Compress('data.txt', 'wb9')%>"), "true");
  EXPECT_FALSE(fs::exists(dir + "/data.txt"));
  EXPECT_EQ(Run("<%=Decompress('data.txt.gz')%>"), "true");
  EXPECT_EQ(ReadFile(dir + "/data.txt"), "payload");
}

// The shipped web root: the login form starts a session and hands its id over in a
// cookie; the call list wants that cookie.
TEST_F(PagesTest, ShippedPagesLogInAndListCalls) {
  UseShippedWebRoot();
  db->exec(
      "insert into calls3(ID, USER_EXT, NUMBER, PABX_DATETIME, DUR_MINUTE, DUR_SECOND, GRAND, CALL_TYPE) "
      "values(41, '201', '0123<b>456', 1704110400, 2, 5, 1.5, 'O')");

  Response anonymous = Get("/calls.html");
  EXPECT_EQ(anonymous.status, 302);
  EXPECT_EQ(anonymous.Header("Location"), "index.html");

  Response wrong = Post("/index.html", "application/x-www-form-urlencoded", "user=admin&password=nope");
  EXPECT_EQ(wrong.status, 200);
  EXPECT_NE(wrong.body.find("Wrong user name or password."), std::string::npos);
  EXPECT_EQ(wrong.Header("Set-Cookie"), "");

  Response login = Post("/index.html", "application/x-www-form-urlencoded", "user=Admin&password=admin");
  EXPECT_EQ(login.status, 302);
  EXPECT_EQ(login.Header("Location"), "calls.html");
  std::string cookie = login.Header("Set-Cookie");
  ASSERT_EQ(cookie.rfind("RODISESSID=", 0), 0u) << cookie;
  std::string id = cookie.substr(11, 36);
  EXPECT_EQ(db->value("select UserName || ':' || privs from sessions where ID = '" + id + "'"), "admin:255");

  Response calls = Get("/calls.html", "Cookie: RODISESSID=" + id + "\r\n");
  EXPECT_EQ(calls.status, 200);
  EXPECT_NE(calls.body.find("0123&lt;b&gt;456"), std::string::npos) << calls.body;
  EXPECT_NE(calls.body.find("0:02:05"), std::string::npos);
  EXPECT_NE(calls.body.find("1.50"), std::string::npos);

  Response filtered = Get("/calls.html?from=2030-01-01&to=2030-01-31", "Cookie: RODISESSID=" + id + "\r\n");
  EXPECT_EQ(filtered.body.find("0123&lt;b&gt;456"), std::string::npos);
  EXPECT_NE(filtered.body.find("No calls."), std::string::npos);

  // The logs are for a logged-in user only, with the heads they always had.
  Response log = Get("/billlog.txt", "Cookie: other=1; RODISESSID=" + id + "\r\n");
  EXPECT_EQ(log.status, 200);
  EXPECT_EQ(log.Header("Pragma"), "no-cache");
  EXPECT_EQ(log.Header("Content-length"), std::to_string(log.body.size()));
  EXPECT_EQ(Get("/billlog.txt").status, 403);
  EXPECT_EQ(Get("/BillLog.txt", "Cookie: RODISESSID=00000000-0000-0000-0000-000000000000\r\n").status, 403);

  Response logout = Get("/logout.html", "Cookie: RODISESSID=" + id + "\r\n");
  EXPECT_EQ(logout.status, 302);
  EXPECT_EQ(logout.Header("Set-Cookie").rfind("RODISESSID=;", 0), 0u);
  // The old cookie no longer opens anything.
  EXPECT_EQ(db->count("sessions", "ID = '" + id + "'"), 0);
  Response after = Get("/calls.html", "Cookie: RODISESSID=" + id + "\r\n");
  EXPECT_EQ(after.status, 302);
  EXPECT_EQ(after.Header("Location"), "index.html");
  EXPECT_EQ(Get("/billlog.txt", "Cookie: RODISESSID=" + id + "\r\n").status, 403);
  Response missing = Get("/no<such>.html");
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("/no&lt;such&gt;.html was not found"), std::string::npos) << missing.body;
}

// A cost reads on the call list as the reports print it: a fraction of a cent rounds
// up, and a whole number of cents stays as it is, whatever its binary double.
TEST_F(PagesTest, CallListCostsReadAsTheReportsPrintThem) {
  UseShippedWebRoot();
  const std::vector<std::pair<std::string, std::string>> costs = {
      {"1.10", "1.10"}, {"2.20", "2.20"}, {"0.07", "0.07"},       {"0.29", "0.29"},     {"12.341", "12.35"},
      {"100.005", "100.01"}, {"2.675", "2.68"}, {"1646.70", "1646.70"}, {"0", "0.00"}, {"null", ""}};
  for (size_t i = 0; i < costs.size(); ++i)
    db->exec("insert into calls3(ID, USER_EXT, NUMBER, PABX_DATETIME, DURATION_DATETIME, GRAND, CALL_TYPE) values(" +
             std::to_string(i + 1) + ", '201', '555" + std::to_string(i) + "', " + std::to_string(1704110400 + i) +
             ", 60, " + costs[i].first + ", 'O')");
  const std::string cookie = AdminCookie();
  ASSERT_NE(cookie, "");
  const std::string body = Get("/calls.html", cookie).body;
  for (size_t i = 0; i < costs.size(); ++i) {
    // The number's cell, then duration and cost.
    const std::string number = "<td>555" + std::to_string(i) + "</td>";
    const size_t at = body.find(number);
    ASSERT_NE(at, std::string::npos) << body;
    const std::string row = body.substr(at, body.find("</tr>", at) - at);
    EXPECT_NE(row.find("</td><td class=\"num\">" + costs[i].second + "</td><td>out"), std::string::npos)
        << costs[i].first << ": " << row;
  }
}

TEST_F(PagesTest, CallListPages) {
  UseShippedWebRoot();
  for (int i = 1; i <= 45; ++i)
    db->exec("insert into calls3(ID, NUMBER, PABX_DATETIME) values(" + std::to_string(i) + ", 'N" + std::to_string(i) +
             "x', " + std::to_string(1704110400 + i * 60) + ")");
  const std::string cookie = AdminCookie();
  ASSERT_NE(cookie, "");
  struct Case {
    const char* query;
    int rows;
    const char* first;
    bool newer, older;
  } cases[] = {
      {"", 20, "N45x", false, true},
      {"?page=2", 20, "N25x", true, true},
      {"?page=3", 5, "N5x", true, false},
      {"?page=abc", 20, "N45x", false, true},
  };
  for (const auto& c : cases) {
    std::string body = Get(std::string("/calls.html") + c.query, cookie).body;
    EXPECT_EQ(Occurrences(body, "<tr><td>"), static_cast<size_t>(c.rows)) << c.query;
    EXPECT_LT(body.find(c.first), body.find("</table>")) << c.query;
    EXPECT_EQ(body.find("id=\"newer\"") != std::string::npos, c.newer) << c.query;
    EXPECT_EQ(body.find("id=\"older\"") != std::string::npos, c.older) << c.query;
  }
}

// The numbers of the calls a call list shows, in its order, space-separated.
std::string ListedNumbers(const std::string& body) {
  static const std::regex cell("<td>([NZR][0-9]+x)</td>");
  std::string numbers;
  for (std::sregex_iterator it(body.begin(), body.end(), cell), end; it != end; ++it)
    numbers.append(numbers.empty() ? "" : " ").append((*it)[1].str());
  return numbers;
}

// The href of a link of the page, unescaped; "" when there is none.
std::string LinkOf(const std::string& body, const std::string& id) {
  std::smatch m;
  if (!std::regex_search(body, m, std::regex("id=\"" + id + "\" href=\"([^\"]*)\""))) return "";
  std::string href = m[1].str();
  for (size_t at = href.find("&amp;"); at != std::string::npos; at = href.find("&amp;", at + 1))
    href.erase(at + 1, 4);  // "&amp;" becomes "&"
  return href;
}

// A login restricted to a department lists, pages and counts the calls of its
// extensions alone, and gets no log; the administrator sees every call and the logs.
TEST_F(PagesTest, ARestrictedLoginListsItsOwnCallsAndGetsNoLog) {
  UseShippedWebRoot();
  const auto [clerk, admin] = TwoDepartmentsAndAClerk();
  ASSERT_FALSE(clerk.empty());
  std::string own[2];  // Alice's numbers, newest first, in pages of 20
  for (int k = 29; k >= 0; --k) {
    char number[16];
    std::snprintf(number, sizeof number, "N101%02dx", k);
    std::string& page = own[k >= 10 ? 0 : 1];
    page.append(page.empty() ? "" : " ").append(number);
  }
  const std::string first = Get("/calls.html", clerk).body;
  EXPECT_EQ(ListedNumbers(first), own[0]) << first;
  EXPECT_EQ(ListedNumbers(Get("/" + LinkOf(first, "older"), clerk).body), own[1]);
  // Found by counting, and past the end.
  EXPECT_EQ(ListedNumbers(Get("/calls.html?page=2", clerk).body), own[1]);
  const std::string beyond = Get("/calls.html?page=3", clerk).body;
  EXPECT_NE(beyond.find("id=\"empty\""), std::string::npos) << beyond;
  const std::string second = Get("/calls.html?page=2", clerk).body;
  EXPECT_EQ(second.find("id=\"older\""), std::string::npos);
  EXPECT_EQ(ListedNumbers(Get("/" + LinkOf(second, "newer"), clerk).body), own[0]);
  for (const std::string& body : {first, second, Get("/calls.html?from=2024-03-05&to=2024-03-05", clerk).body})
    EXPECT_EQ(body.find("N201"), std::string::npos) << body;
  EXPECT_NE(Get("/calls.html", admin).body.find("N201"), std::string::npos);
  EXPECT_NE(Get("/calls.html?page=3", admin).body.find("N101"), std::string::npos);

  for (const char* log : {"/billlog.txt", "/weblog.txt", "/smdrlog.txt", "/startuplog.txt"}) {
    EXPECT_EQ(Get(log, clerk).status, 403) << log;
  }
  EXPECT_EQ(Get("/billlog.txt", admin).status, 200);
}

// The call list's Newer and Older links lead to the rows that the same page number
// shows when asked for directly, and those are the rows counted from the top in the
// list's order, as the list always showed them: calls at the same time, calls without
// a time or an id, a time that is no whole number; with and without a date filter.
TEST_F(PagesTest, CallListLinksAndPageNumbersShowTheSameRows) {
  UseShippedWebRoot();
  const long base = 1704110400;  // 2024-01-01 12:00 UTC
  for (int i = 1; i <= 95; ++i)
    db->exec("insert into calls3(ID, NUMBER, PABX_DATETIME) values(" + std::to_string(i) + ", 'N" +
             std::to_string(i) + "x', " + std::to_string(base + (i / 3) * 3600) + ")");
  db->exec("insert into calls3(ID, NUMBER, PABX_DATETIME) values(200, 'Z1x', null), (201, 'Z2x', null), "
           "(202, 'Z3x', null), (null, 'Z4x', " + std::to_string(base + 10 * 3600) + "), (null, 'Z5x', " +
           std::to_string(base + 21 * 3600) + "), (300, 'R1x', " + std::to_string(base) + ".5)");
  const std::string cookie = AdminCookie();
  ASSERT_NE(cookie, "");

  struct Filter {
    const char* query;
    const char* where;
  } filters[] = {
      {"", ""},
      {"&from=2024-01-02&to=2024-01-02", " where PABX_DATETIME >= 1704153600 and PABX_DATETIME < 1704240000"},
  };
  for (const auto& f : filters) {
    // The rows of each page as the list's query with an offset gives them.
    std::vector<std::string> expected;
    for (int offset = 0;; offset += 20) {
      std::string rows = db->value("select ifnull(group_concat(NUMBER, ' '), '') from (select NUMBER from calls3" +
                                   std::string(f.where) + " order by PABX_DATETIME desc, ID desc limit 20 offset " +
                                   std::to_string(offset) + ")");
      if (rows.empty()) break;
      expected.push_back(rows);
    }
    ASSERT_GE(expected.size(), 2u) << f.query;
    const int pages = static_cast<int>(expected.size());
    for (int n = 1; n <= pages; ++n) {
      std::string body = Get("/calls.html?page=" + std::to_string(n) + f.query, cookie).body;
      EXPECT_EQ(ListedNumbers(body), expected[n - 1]) << f.query << " page " << n;
    }
    // Older from the first page to the last, then Newer back to the first.
    std::string body = Get(std::string("/calls.html?page=1") + f.query, cookie).body;
    int n = 1, keyed = 0;
    for (std::string href; !(href = LinkOf(body, "older")).empty();) {
      keyed += href.find("&before=") != std::string::npos;
      body = Get("/" + href, cookie).body;
      ++n;
      ASSERT_LE(n, pages) << f.query << " " << href;
      EXPECT_NE(body.find("Page " + std::to_string(n) + " |"), std::string::npos) << href;
      EXPECT_EQ(ListedNumbers(body), expected[n - 1]) << f.query << " " << href;
    }
    EXPECT_EQ(n, pages) << f.query;
    for (std::string href; !(href = LinkOf(body, "newer")).empty();) {
      keyed += href.find("&before=") != std::string::npos;
      body = Get("/" + href, cookie).body;
      --n;
      ASSERT_GE(n, 1) << f.query << " " << href;
      EXPECT_EQ(ListedNumbers(body), expected[n - 1]) << f.query << " " << href;
    }
    EXPECT_EQ(n, 1) << f.query;
    EXPECT_GT(keyed, 0) << f.query;
  }
  // A key that is not two whole numbers is ignored: the page is counted from the top.
  for (const char* before : {"1_2_3", "x_1", "1%3Bdrop_1", "_"})
    EXPECT_EQ(ListedNumbers(Get(std::string("/calls.html?page=2&before=") + before, cookie).body),
              ListedNumbers(Get("/calls.html?page=2", cookie).body))
        << before;
}

// A page asked for by its number alone starts below the call a kept count found; after
// every kind of change to the calls it still shows the rows the list's query gives,
// whoever made the change: another connection, a page, a page whose transaction was
// rolled back.
TEST_F(PagesTest, CallListPageNumbersFollowChangesToTheCalls) {
  UseShippedWebRoot();
  const long base = 1704110400;
  for (int i = 1; i <= 70; ++i)
    db->exec("insert into calls3(ID, NUMBER, PABX_DATETIME) values(" + std::to_string(i) + ", 'N" +
             std::to_string(i) + "x', " + std::to_string(base + i * 60) + ")");
  const std::string cookie = AdminCookie();
  ASSERT_NE(cookie, "");
  // A page that runs one statement, in a transaction it rolls back when undo is set.
  auto viaPage = [&](const std::string& sql, bool undo = false) {
    Page("change.html", "<% var sql = \"" + sql + "\", undo = " + (undo ? "true" : "false") +
                            ";\nif (undo) BeginTrans();\nWrite(ExecSQL(sql) ? 'done' : LastSQLError);\n"
                            "if (undo) { Write(' ' + SQLMemoValue('select count(*) from calls3')); RollbackTrans(); } %>");
    return Get("/change.html").body;
  };
  // Pages 2 and 3, and page 5, past the end of the list until calls are added.
  auto check = [&](const std::string& after) {
    for (int n : {2, 3, 5}) {
      const std::string expected =
          db->value("select ifnull(group_concat(NUMBER, ' '), '') from (select NUMBER from calls3 "
                    "order by PABX_DATETIME desc, ID desc limit 20 offset " + std::to_string((n - 1) * 20) + ")");
      EXPECT_EQ(ListedNumbers(Get("/calls.html?page=" + std::to_string(n), cookie).body), expected)
          << after << ", page " << n;
    }
  };
  check("at first");
  check("again, from what was kept");
  db->exec("insert into calls3(ID, NUMBER, PABX_DATETIME) values(100, 'N100x', " + std::to_string(base + 9999) + ")");
  check("a newer call from another connection");
  db->exec("delete from calls3 where ID in (100, 45)");
  check("calls deleted by another connection");
  EXPECT_EQ(viaPage("update calls3 set PABX_DATETIME = PABX_DATETIME + 600 where ID = 30"), "done");
  check("a call moved by a page");
  EXPECT_EQ(viaPage("insert into calls3(ID, NUMBER, PABX_DATETIME) values(101, 'N101x', " +
                    std::to_string(base + 9999) + ")"),
            "done");
  check("a call inserted by a page");
  EXPECT_EQ(viaPage("delete from calls3 where ID > 60", true), "done 59");
  check("a page's deletion rolled back");
  for (int i = 1; i <= 15; ++i)
    db->exec("insert into calls3(ID, NUMBER, PABX_DATETIME) values(" + std::to_string(1000 + i) + ", 'N" +
             std::to_string(1000 + i) + "x', " + std::to_string(base - i * 60) + ")");
  check("older calls added, the list reaching page 5");
  EXPECT_NE(Get("/calls.html?page=6", cookie).body.find("id=\"empty\""), std::string::npos);
}

// The kept value of a query is the value the query gives, whatever changed between two
// looks and whoever changed it; statements that write run every time.
TEST(QueryMemo, KeptValuesAreNeverStale) {
  const std::string path = (fs::temp_directory_path() / ("query_memo_" + std::to_string(getpid()) + ".db")).string();
  fs::remove(path);
  sqlw::SQLDB reader, writer;
  reader.Open(path.c_str(), 2);
  writer.Open(path.c_str(), 2);
  reader.UseWal();
  writer.ExecSQL("create table t(x); create table u(x); insert into t values(1); insert into u values(7)");
  const std::string all = "select group_concat(x) from (select x from t order by x)";
  struct Step {
    const char* change;
    bool byReader;
    const char* expected;
  } steps[] = {
      {"", false, "1"},
      {"", false, "1"},
      {"insert into t values(2)", false, "1,2"},
      {"update t set x = 3 where x = 2", false, "1,3"},
      {"insert into t values(4)", true, "1,3,4"},
      {"delete from t where x = 1", true, "3,4"},
      {"begin; insert into t values(5)", true, "3,4,5"},
      {"rollback", true, "3,4"},
      {"begin", true, "3,4"},
      {"commit", true, "3,4"},
      {"alter table t rename to v; alter table u rename to t", true, "7"},
      {"drop table t; alter table v rename to t", false, "3,4"},
  };
  for (const Step& step : steps) {
    try {
      if (*step.change) (step.byReader ? reader : writer).ExecSQL(step.change);
      EXPECT_EQ(querymemo::Value(reader, all), step.expected) << step.change;
    } catch (sqlw::CSQLError& e) {
      ADD_FAILURE() << step.change << ": " << e.getDescription();
    }
  }
  // A statement that writes is not kept: it inserts every time it is given.
  querymemo::Value(reader, "insert into t values(9) returning x");
  querymemo::Value(reader, "insert into t values(9) returning x");
  EXPECT_EQ(querymemo::Value(reader, "select count(*) from t where x = 9"), "2");
  EXPECT_THROW(querymemo::Value(reader, "select nothing from nowhere"), sqlw::CSQLError);
  // What no stamp shows: a temporary table remade empty, a commit to an attached file.
  reader.ExecSQL("create temp table w(x); insert into w values(1)");
  EXPECT_EQ(querymemo::Value(reader, "select count(*) from w"), "1");
  reader.ExecSQL("drop table w; create temp table w(x)");
  EXPECT_EQ(querymemo::Value(reader, "select count(*) from w"), "0");
  reader.ExecSQL("drop table w");
  const std::string other = path + ".other";
  sqlw::SQLDB otherWriter;
  otherWriter.Open(other.c_str(), 2);
  otherWriter.ExecSQL("create table o(x)");
  reader.ExecSQL(("attach '" + other + "' as other").c_str());
  EXPECT_EQ(querymemo::Value(reader, "select count(*) from other.o"), "0");
  otherWriter.ExecSQL("insert into o values(1)");
  EXPECT_EQ(querymemo::Value(reader, "select count(*) from other.o"), "1");
  reader.Close();
  writer.Close();
  otherWriter.Close();
  for (const std::string& file : {path, path + "-wal", path + "-shm", other}) fs::remove(file);
}

// The call list finds its rows through the index and writes them with the native
// helpers; they read as the plain query's rows written by the script, whatever the
// columns hold.
TEST_F(PagesTest, CallListRowsReadAsThePlainQuerysRows) {
  UseShippedWebRoot();
  const std::string cookie = AdminCookie();
  ASSERT_NE(cookie, "");
  // The rows as the list's script wrote them before the query did.
  Page("rows.html", R"JS(<%
SQLCompile("select ID, PABX_DATETIME, USER_EXT, USER_NAME, NUMBER, coalesce(DURATION_DATETIME, " +
  "coalesce(DUR_HOUR, 0) * 3600 + coalesce(DUR_MINUTE, 0) * 60 + coalesce(DUR_SECOND, 0)), GRAND, CALL_TYPE, " +
  "to_money(GRAND) from calls3 order by PABX_DATETIME desc, ID desc limit 20");
while (SQLNext()) {
  var grand = SQLValue(6);
  Write('<tr><td>' + HtmlEncode(FormatDateTime(SQLValue(1))) + '</td><td>' + HtmlEncode(SQLValue(2)) +
    '</td><td>' + HtmlEncode(SQLValue(3)) + '</td><td>' + HtmlEncode(SQLValue(4)) +
    '</td><td class="num">' + FormatDuration(SQLValue(5)) +
    '</td><td class="num">' + (grand == "" ? "" : HtmlEncode(SQLValue(8))) +
    '</td><td>' + (SQLValue(7) == "I" ? "in" : "out") + '</td></tr>\n');
}
SQLDone();
%>)JS");
  auto compare = [&](size_t rows) {
    const std::string expected = Get("/rows.html").body;
    ASSERT_EQ(Occurrences(expected, "<tr>"), rows) << expected;
    const std::string body = Get("/calls.html", cookie).body;
    const size_t begin = body.find("<tr><td>"), end = body.find("</table>");
    ASSERT_NE(begin, std::string::npos) << body;
    EXPECT_EQ(body.substr(begin, end - begin), expected);
  };
  const std::string columns =
      "insert into calls3(ID, PABX_DATETIME, USER_EXT, USER_NAME, NUMBER, DURATION_DATETIME, DUR_HOUR, DUR_MINUTE, "
      "DUR_SECOND, GRAND, CALL_TYPE) values";
  db->exec(columns +
           "(1, 1704110400, '201', 'Ann <b>&''\"', '0123<b>456', 125, null, null, null, 1.5, 'O'),"
           "(2, 1704110401, 202, null, null, null, 1, 2, 3, 0.125, 'I'),"
           "(3, 1704110402.5, '', '', '', 12.5, null, null, null, -0.005, 'i'),"
           "(4, '1704110403', 'x', 'y', 'z', ' 42 ', null, null, null, ' ', null),"
           "(6, 1704110405, 'x', 'y', 'z', -5, null, null, null, 1e21, 'O'),"
           "(7, 1704110406, 'x', 'y', 'z', 1e300, null, null, null, 2.675, 'O'),"
           "(9, 1704110407, 'x', 'y', 'z', 3599.99, null, null, null, 1.005, x'49'),"
           "(11, 2145916799, 'x', 'y', 'z', 3600, null, null, null, 123456789.125, 'O'),"
           "(12, 31536000, x'41263c', 'y', 'z', 1.5e3, null, null, null, '-0', 'O'),"
           "(13, 1704110408, 'x', 'y', 'z', 0.5, null, null, null, '.5', 'O')");
  compare(10);
  EXPECT_NE(Get("/rows.html").body.find("<td>Ann &lt;b&gt;&amp;&#39;&quot;</td>"), std::string::npos);
  // Values no plain number or date, and times outside what the native date covers.
  db->exec(columns +
           "(5, 'tomorrow', 'x', 'y', 'z', '0x10', null, null, null, 'abc', 'I'),"
           "(8, null, 'x', 'y', 'z', 'Infinity', null, null, null, '1e400', 'O'),"
           "(10, 2145916800, 'x', 'y', 'z', 86400, null, null, null, '', 'O'),"
           "(14, -1, 'x', 'y', 'z', 0.5, null, null, null, '.5', 'O')");
  compare(14);
}

// The native helpers read plain decimal texts themselves: bit for bit what the script
// engine's own Number() reads, for numerals of every length they take; every other
// text is left to the engine.
TEST(PageText, PlainNumbersReadAsTheEngineReadsThem) {
  duk_context* ctx = duk_create_heap_default();
  ASSERT_NE(ctx, nullptr);
  auto engine = [&](const std::string& text) {
    duk_push_lstring(ctx, text.data(), text.size());
    const double value = duk_to_number(ctx, -1);
    duk_pop(ctx);
    return value;
  };
  auto bits = [](double value) {
    uint64_t b;
    std::memcpy(&b, &value, sizeof b);
    return b;
  };
  std::mt19937 random(7);
  for (int i = 0; i < 100000; ++i) {
    std::string text = random() % 3 == 0 ? "-" : "";
    const int digits = 1 + static_cast<int>(random() % 15);
    const int point = random() % 2 ? 1 + static_cast<int>(random() % digits) : digits;
    for (int d = 0; d < digits; ++d) {
      if (d == point) text += '.';
      text += static_cast<char>('0' + random() % 10);
    }
    std::optional<double> mine = pagetext::PlainNumber(text);
    ASSERT_TRUE(mine.has_value()) << text;
    ASSERT_EQ(bits(*mine), bits(engine(text))) << text;
  }
  for (const char* text : {"-0", "-0.000", "0042", "000000000000001", "999999999999999", "0.00000000000001"})
    EXPECT_EQ(bits(pagetext::PlainNumber(text).value_or(1.5)), bits(engine(text))) << text;
  for (const char* text : {"", "-", ".", "12.", ".5", "-.5", "+1", " 1", "1 ", "1e3", "0x10", "1.2.3", "--1",
                           "Infinity", "NaN", "1,5", "1234567890123456", "0.000000000000001"})
    EXPECT_FALSE(pagetext::PlainNumber(text).has_value()) << text;
  duk_destroy_heap(ctx);
}

// The shipped pages' helpers are native; they must write what the script versions
// they replaced wrote, in a zone with summer time too. The old versions run beside
// them over a table of values and a few thousand drawn ones.
TEST_F(PagesTest, NativePageHelpersWriteWhatTheScriptOnesWrote) {
  UseShippedWebRoot();
  const std::string page = R"JS(<%
var ESC = { "&": "&amp;", "<": "&lt;", ">": "&gt;", "\"": "&quot;", "'": "&#39;" };
function OldHtmlEncode(value) {
  return String(value == null ? "" : value).replace(/[&<>"']/g, function (c) { return ESC[c]; });
}
function OldPad2(n) { return n < 10 ? "0" + n : String(n); }
function OldFormatDateTime(seconds) {
  var d = new Date(Number(seconds) * 1000);
  if (isNaN(d.getTime())) return "";
  return d.getUTCFullYear() + "-" + OldPad2(d.getUTCMonth() + 1) + "-" + OldPad2(d.getUTCDate()) + " " +
    OldPad2(d.getUTCHours()) + ":" + OldPad2(d.getUTCMinutes()) + ":" + OldPad2(d.getUTCSeconds());
}
function OldFormatDuration(seconds) {
  var s = Math.max(0, Math.floor(Number(seconds) || 0));
  return Math.floor(s / 3600) + ":" + OldPad2(Math.floor(s / 60) % 60) + ":" + OldPad2(s % 60);
}
var values = ["", " ", "0", "-0", "1", "9", "59", "60", "3599", "3600", "86399", "1704110400", "1711846799",
  "1711846800", "1729990800", "1765500000.5", "-1", "-0.5", "-1.5", "abc", " 12 ", "1e3", "0x10", "Infinity",
  "-Infinity", "NaN", "1e21", "-1e21", "2.5e25", "8.64e12", "8640000000001", "-8.64e12", "-62135596800",
  "253402300799", "1.005", "0.125", "0.375", "2.5", "0.5", "1.45", "-0.125", "-0.001", "-2.5", "123456789.125",
  "1e-7", "5e-324", "1e20", "9.995", "99.995", "0.045", "1152921504606846976", "1e15", "9007199254740993",
  "<b>&'\"", "a&b", null, undefined, true, 1.5, -7, "-0", "-0.000", "0042", "12.", ".5", "-.5", "1.2.3", "--1",
  "123456789012345", "1234567890123456", "0.00000000000001", "99999999999999.9", "1.0000000000000001", "-", "1,5"];
var seed = 12345;
function next() { seed = (seed * 1103515245 + 12345) % 2147483648; return seed / 2147483648; }
for (var i = 0; i < 3000; i++) {
  var r = next();
  values.push(String(Math.floor(r * 4e9) - 1e9));
  values.push(String(Math.round(next() * 1e6) / 1000));
  values.push(String(Math.round(next() * 1e5) / 8 - 5000));
  values.push(String(next() * Math.pow(10, Math.floor(next() * 40) - 10)));
}
var bad = [];
function same(what, value, old, now) {
  if (old !== now && bad.length < 20) bad.push(what + "(" + JSON.stringify(value) + "): " + old + " | " + now);
}
for (var i = 0; i < values.length; i++) {
  var v = values[i];
  same("HtmlEncode", v, OldHtmlEncode(v), HtmlEncode(v));
  same("FormatDateTime", v, OldFormatDateTime(v), FormatDateTime(v));
  same("FormatDuration", v, OldFormatDuration(v), FormatDuration(v));
  var number = Number(v), mine = ToNumber(v);
  if (!(number === mine ? 1 / number === 1 / mine : number !== number && mine !== mine) && bad.length < 20)
    bad.push("ToNumber(" + JSON.stringify(v) + "): " + number + " | " + mine);
}
Write(bad.length ? bad.join("\n") : "same");
%>)JS";
  Page("helpers.html", page);
  const char* saved = getenv("TZ");
  const std::string before = saved ? saved : "";
  for (const char* zone : {"UTC", "Europe/London", "America/New_York"}) {
    setenv("TZ", zone, 1);
    tzset();
    EXPECT_EQ(Get("/helpers.html").body, "same") << zone;
  }
  if (saved)
    setenv("TZ", before.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// The report file that the report page's answer links; "" for none.
std::string ReportLink(const std::string& body) {
  static const std::regex link("href=\"(Reports/[^\"]*)\"");
  std::smatch m;
  return std::regex_search(body, m, link) ? m[1].str() : std::string();
}

#ifdef FOLIOPRINT_LIB
// pdftotext -layout of a PDF file's bytes.
std::string PdfText(const std::string& pdf) {
  const std::string saved = (fs::temp_directory_path() / ("pages_test_" + std::to_string(getpid()) + ".pdf")).string();
  std::ofstream(saved, std::ios::binary) << pdf;
  const std::string body = CommandOutput("pdftotext -layout '" + saved + "' - 2>/dev/null");
  fs::remove(saved);
  return body;
}

TEST_F(PagesTest, ReportsPageMakesAndLinksTheRawDataReport) {
  UseShippedWebRoot();
  SetReportLibraryFiles(FOLIOPRINT_LIB, "");
  for (int i = 1; i <= 30; ++i)
    db->exec("insert into raw_calls(ID, Data) values(" + std::to_string(i) + ", 'line " + std::to_string(i) + "')");
  Response anonymous = Post("/reports.html", "application/x-www-form-urlencoded", "ReportName=RawData");
  EXPECT_EQ(anonymous.status, 302);
  EXPECT_EQ(anonymous.Header("Location"), "index.html");

  auto session = scr::MakeRef<CSessManObj>(storage);
  ASSERT_TRUE(session->Start("admin", "admin", "test"));
  const std::string id = session->GetSessID();
  session = nullptr;
  const std::string cookie = "Cookie: RODISESSID=" + id + "\r\n";
  // A session id in the form is not the page's session: it changes nothing.
  Response made = Post("/reports.html", "application/x-www-form-urlencoded",
                       "ReportName=RawData&p_rb=3&p_last=20&session=forged&sessionId=forged", cookie);
  EXPECT_EQ(made.status, 200);
  const std::string link = ReportLink(made.body);
  ASSERT_NE(link, "") << made.body;
  Response pdf = Get("/" + link, cookie);
  EXPECT_EQ(pdf.status, 200);
  EXPECT_EQ(pdf.body.rfind("%PDF-", 0), 0u);
  const std::string body = PdfText(pdf.body);
  EXPECT_NE(body.find("last 20 rows"), std::string::npos) << body;
  EXPECT_NE(body.find("line 11"), std::string::npos);
  EXPECT_EQ(body.find("line 10\n"), std::string::npos);

  Response failed = Post("/reports.html", "application/x-www-form-urlencoded", "ReportName=Nope", cookie);
  EXPECT_NE(failed.body.find("Report failed"), std::string::npos);
  SetReportLibraryFiles("", "");
}

// A report's address is a token of its own: nothing in the link, the page or the file's
// name carries the session id, which would open the whole session to whoever holds a
// downloaded report or a proxy's log. The file goes to its session alone, saved under
// the report's name, and goes with the session.
TEST_F(PagesTest, AReportsAddressCarriesNoSessionId) {
  UseShippedWebRoot();
  SetReportLibraryFiles(FOLIOPRINT_LIB, "");
  for (int i = 1; i <= 3; ++i)
    db->exec("insert into raw_calls(ID, Data) values(" + std::to_string(i) + ", 'line " + std::to_string(i) + "')");
  auto first = scr::MakeRef<CSessManObj>(storage), second = scr::MakeRef<CSessManObj>(storage);
  ASSERT_TRUE(first->Start("admin", "admin", "test"));
  ASSERT_TRUE(second->Start("admin", "admin", "test"));
  const std::string a = first->GetSessID(), b = second->GetSessID();
  first = second = nullptr;
  const std::string ofA = "Cookie: RODISESSID=" + a + "\r\n", ofB = "Cookie: RODISESSID=" + b + "\r\n";
  const std::string form = "application/x-www-form-urlencoded";

  Response made = Post("/reports.html", form, "ReportName=RawData", ofA);
  const std::string link = ReportLink(made.body);
  EXPECT_TRUE(std::regex_match(link, std::regex("Reports/[0-9a-f]{32}\\.pdf"))) << link;
  EXPECT_NE(made.body.find(">RawData.pdf</a>"), std::string::npos) << made.body;
  for (const std::string& id : {a, b, a.substr(0, 8), a.substr(24)})
    EXPECT_EQ(made.body.find(id), std::string::npos) << id;
  Response pdf = Get("/" + link, ofA);
  EXPECT_EQ(pdf.status, 200);
  EXPECT_EQ(pdf.body.rfind("%PDF-", 0), 0u);
  EXPECT_EQ(pdf.Header("Content-Disposition"), "inline; filename=\"RawData.pdf\"");
  EXPECT_EQ(Get("/" + link, ofB).status, 404);
  EXPECT_EQ(Get("/" + link).status, 404);
  // The file's name opens no session.
  const std::string token = link.substr(8, 32);
  EXPECT_EQ(Get("/smdrlog.txt", "Cookie: RODISESSID=" + token + "\r\n").status, 403);
  EXPECT_EQ(Get("/smdrlog.txt", "Cookie: RODISESSID=" + link.substr(8) + "\r\n").status, 403);

  // The same report again has a file of its own, which replaces the first; another
  // session's has its own.
  const std::string again = ReportLink(Post("/reports.html", form, "ReportName=RawData", ofA).body);
  ASSERT_NE(again, "");
  EXPECT_NE(again, link);
  EXPECT_EQ(Get("/" + link, ofA).status, 404);
  EXPECT_EQ(Get("/" + again, ofA).status, 200);
  const std::string linkOfB = ReportLink(Post("/reports.html", form, "ReportName=RawData", ofB).body);
  ASSERT_NE(linkOfB, "");
  EXPECT_NE(linkOfB, again);
  EXPECT_EQ(Get("/" + linkOfB, ofA).status, 404);

  // Logged out: the file is gone and its name answers nobody; the other session's stays.
  EXPECT_EQ(Get("/logout.html", ofA).status, 302);
  EXPECT_FALSE(fs::exists(root + "/" + again));
  EXPECT_EQ(Get("/" + again, ofA).status, 404);
  EXPECT_EQ(Get("/" + linkOfB, ofB).status, 200);
  // A token's file that no session owns is served to nobody.
  fs::copy_file(root + "/" + linkOfB, root + "/Reports/0123456789abcdef0123456789abcdef.pdf");
  EXPECT_EQ(Get("/Reports/0123456789abcdef0123456789abcdef.pdf", ofB).status, 404);
  SetReportLibraryFiles("", "");
}

// A page whose login check fails ends there: a visitor, a forged cookie or an ended
// session builds no list and starts no report.
TEST_F(PagesTest, AVisitorsReportRequestEndsAtTheLoginCheck) {
  UseShippedWebRoot();
  SetReportLibraryFiles(FOLIOPRINT_LIB, "");
  db->exec("insert into raw_calls(ID, Data) values(1, 'line 1')");
  std::string ended;
  {
    auto session = scr::MakeRef<CSessManObj>(storage);
    ASSERT_TRUE(session->Start("admin", "admin", "test"));
    ended = session->GetSessID();
    ASSERT_TRUE(session->Abandon());
  }
  fs::remove_all(root + "/Reports");
  fs::create_directories(root + "/Reports");
  for (const std::string& cookie : {std::string(), std::string("Cookie: RODISESSID=forged\r\n"),
                                    "Cookie: RODISESSID=" + ended + "\r\n"}) {
    for (const char* report : {"ReportName=RawData", "ReportName=DetailedCustom", "ReportName=UserDetail&fmt=XLS"}) {
      SCOPED_TRACE(cookie + report);
      Response r = Post("/reports.html", "application/x-www-form-urlencoded", report, cookie);
      EXPECT_EQ(r.status, 302);
      EXPECT_EQ(r.Header("Location"), "index.html");
      EXPECT_EQ(r.body, "");
    }
  }
  EXPECT_EQ(LogCount("is not logged in"), 0) << LogText();
  EXPECT_EQ(LogCount("Report "), 0) << LogText();
  EXPECT_TRUE(fs::is_empty(root + "/Reports"));
  SetReportLibraryFiles("", "");
}

// A login's privilege holds at once in its open sessions: lowered from 2 to 1 with a
// grant of one department, the session loses the logs, the calls and the report rows
// of the other department from its next request on; a login removed ends its sessions.
TEST_F(PagesTest, ALoweredPrivilegeHoldsInTheOpenSession) {
  UseShippedWebRoot();
  SetReportLibraryFiles(FOLIOPRINT_LIB, "");
  TwoDepartmentsAndAClerk();
  db->exec("insert into logins(ID, name, passw, acc_code) values(8, 'lead', 'lead', 2)");
  db->exec("insert into acl(loginID, objCode, objID) values(8, 1, 1)");
  auto login = scr::MakeRef<CSessManObj>(storage);
  ASSERT_TRUE(login->Start("lead", "lead", "test"));
  const std::string id = login->GetSessID();
  login = nullptr;
  const std::string lead = "Cookie: RODISESSID=" + id + "\r\n";
  const std::string form = "application/x-www-form-urlencoded";
  auto reportText = [&](const std::string& fields) {
    const std::string link = ReportLink(Post("/reports.html", form, fields, lead).body);
    return link.empty() ? std::string("no report") : PdfText(Get("/" + link, lead).body);
  };
  EXPECT_EQ(Get("/billlog.txt", lead).status, 200);
  EXPECT_NE(Get("/calls.html", lead).body.find("N201"), std::string::npos);
  EXPECT_NE(reportText("ReportName=DetailedCustom").find("N201"), std::string::npos);

  db->exec("update logins set acc_code = 1 where ID = 8");
  EXPECT_EQ(Get("/billlog.txt", lead).status, 403);
  const std::string calls = Get("/calls.html", lead).body;
  EXPECT_EQ(calls.find("N201"), std::string::npos) << calls;
  EXPECT_NE(calls.find("N101"), std::string::npos) << calls;
  EXPECT_EQ(db->value("select privs from sessions where ID = '" + id + "'"), "1");
  for (const char* report : {"ReportName=DetailedCustom", "ReportName=DetailedUsers"}) {
    const std::string text = reportText(report);
    EXPECT_EQ(text.find("N201"), std::string::npos) << report << "\n" << text;
    EXPECT_NE(text.find("N101"), std::string::npos) << report << "\n" << text;
  }

  db->exec("delete from logins where ID = 8");
  Response gone = Get("/calls.html", lead);
  EXPECT_EQ(gone.status, 302);
  EXPECT_EQ(db->count("sessions", "ID = '" + id + "'"), 0);
  SetReportLibraryFiles("", "");
}

// A report the library cannot write says so, with no link; the library's reason
// follows where the page can ask for it.
TEST_F(PagesTest, ReportsPageSaysAReportFailed) {
  UseShippedWebRoot();
  SetReportLibraryFiles(FOLIOPRINT_LIB, "");
  const std::string cookie = AdminCookie();
  ASSERT_NE(cookie, "");
  fs::remove_all(root + "/Reports");
  Response failed = Post("/reports.html", "application/x-www-form-urlencoded", "ReportName=UserTotal", cookie);
  EXPECT_EQ(failed.status, 200);
  EXPECT_NE(failed.body.find(">Report failed"), std::string::npos) << failed.body;
  EXPECT_EQ(failed.body.find("href=\"Reports/"), std::string::npos) << failed.body;
  if (Run("<%=typeof GetReportError%>") == "function") {
    EXPECT_NE(failed.body.find("Report failed: <span id=\"reason\">"), std::string::npos) << failed.body;
  }
  // A choice no list offers is refused before any report runs, and says why.
  Response refused =
      Post("/reports.html", "application/x-www-form-urlencoded", "ReportName=UserDetail&p_users=1%29+or+1%3D1", cookie);
  EXPECT_NE(refused.body.find("Report failed: <span id=\"reason\">no such choice among Users</span>"),
            std::string::npos)
      << refused.body;
  SetReportLibraryFiles("", "");
}

// A date range that ends before it starts is refused with words, whichever library
// would make the report; one day from and to is a range.
TEST_F(PagesTest, ReportsPageRefusesADateRangeThatEndsBeforeItStarts) {
  UseShippedWebRoot();
  const std::string cookie = AdminCookie();
  ASSERT_NE(cookie, "");
  const std::string reversed = "Report failed: <span id=\"reason\">the date range ends before it starts</span>";
  for (const char* report : {"ReportName=UserDetail", "ReportName=UserDetail&fmt=XLS", "ReportName=DetailedUsers",
                             "ReportName=DetailedUsers&fmt=XLS", "ReportName=rlSummary1"}) {
    Response refused = Post("/reports.html", "application/x-www-form-urlencoded",
                            std::string(report) + "&p_date_from=2024-03-10&p_date_to=2024-03-09", cookie);
    EXPECT_EQ(refused.status, 200) << report;
    EXPECT_NE(refused.body.find(reversed), std::string::npos) << report << "\n" << refused.body;
    Response oneDay = Post("/reports.html", "application/x-www-form-urlencoded",
                           std::string(report) + "&p_date_from=2024-03-10&p_date_to=2024-03-10", cookie);
    EXPECT_EQ(oneDay.body.find("ends before it starts"), std::string::npos) << report << "\n" << oneDay.body;
  }
}

// The report page's progress poll answers with what a report library wrote under this
// session's key, and with nothing for another session's reports or a key that is no
// report name.
TEST_F(PagesTest, ReportProgressPollAnswersForTheSessionsOwnReports) {
  UseShippedWebRoot();
  auto first = scr::MakeRef<CSessManObj>(storage), second = scr::MakeRef<CSessManObj>(storage);
  ASSERT_TRUE(first->Start("admin", "admin", "test"));
  ASSERT_TRUE(second->Start("admin", "admin", "test"));
  const std::string a = first->GetSessID(), b = second->GetSessID();
  GetApp()->SetProgressBar(a, "UserDetail", "42");
  GetApp()->SetProgressBar(b, "UserTotal", "17");
  auto poll = [this](const std::string& id, const std::string& key) {
    std::string body = Get("/report_progress.html?key=" + key, id.empty() ? "" : "Cookie: RODISESSID=" + id + "\r\n").body;
    while (!body.empty() && std::isspace(static_cast<unsigned char>(body.back()))) body.pop_back();
    return body;
  };
  EXPECT_EQ(poll(a, "UserDetail"), "42");
  EXPECT_EQ(poll(b, "UserTotal"), "17");
  EXPECT_EQ(poll(a, "UserTotal"), "");
  EXPECT_EQ(poll(b, "UserDetail"), "");
  EXPECT_EQ(poll("", "UserDetail"), "");
  EXPECT_EQ(poll(a, "x"), "");
  EXPECT_EQ(poll(a, b + "UserTotal"), "");  // no reaching past the own session id
  EXPECT_EQ(poll(a, "User%20Detail"), "");
  GetApp()->KillProgressBar(a, "UserDetail");
  GetApp()->KillProgressBar(b, "UserTotal");
  EXPECT_EQ(poll(a, "UserDetail"), "");
}

// The reports through the sample page: each name makes its file, and the file reads
// back with its title.
TEST_F(PagesTest, ReportsPageMakesTheFixedReports) {
  UseShippedWebRoot();
  SetReportLibraryFiles(FOLIOPRINT_LIB, "");
  db->exec(
      "insert into calls(ID, DDay, DMonth, DYear, THour, TMin, TSec, Ext, Number, DuHour, DuMin, DuSec, Code, UserID, "
      "UserName, UserDeptID, UserDeptName, CountID, CountName, Grand) values"
      "(1, 5, 3, 2024, 9, 0, 0, '101', '5550001', 0, 1, 0, '111', 1, 'Alice', 1, 'Sales', 1, 'Local', 1.5),"
      "(2, 6, 3, 2024, 9, 0, 0, '101', '5557777', 0, 2, 0, '111', 1, 'Alice', 1, 'Sales', 1, 'Local', NULL)");
  db->exec("insert into WhiteList(ID, OrdID, Name, PhoneList, Phone) values(1, 0, 'Acme', '5550001', '5550001')");
  db->exec("insert into departments(ID, Name) values(1, 'Sales')");
  auto session = scr::MakeRef<CSessManObj>(storage);
  ASSERT_TRUE(session->Start("admin", "admin", "test"));
  const std::string id = session->GetSessID();
  session = nullptr;
  const std::string cookie = "Cookie: RODISESSID=" + id + "\r\n";
  const std::pair<const char*, const char*> reports[] = {
      {"UserDetail", "Detailed Call Listing By User"},
      {"DepartmentDetail", "Detailed Call Listing By Department"},
      {"DestinationDetail", "Detailed Call Listing By Destination"},
      {"ExtensionDetail", "Detailed Call Listing By Extension"},
      {"AccountDetail", "Accounts Code Detailed Call Listing"},
      {"AccountDetailWClass", "Accounts Code Detailed Call Listing"},
      {"ContactList", "Contacts List"},
      {"CustomerOrdered", "Ordered Call Listing For Contacts"},
      {"CustomerGrouped", "Grouped Call Listing For Contacts"},
      {"CustomerOutsideDet", "Calls Outside Registered Contacts"},
      {"UnknownDetail", "Detailed Unknown Call Listing"},
      {"UserTotal", "Summary User Report"},
      {"DepartmentTotal", "Summary Department Report"},
      {"DestinationTotal", "Summary Destination Report"},
      {"ExtensionTotal", "Summary Extension Report"},
      {"AccountTotal", "Accounts Code Summary Report"},
      {"CustomerTotal", "Contacts Summary Report"},
      {"OutsideCustomerTotal", "Calls Outside Contacts Summary Report"},
      {"DailyStat", "Daily Traffic Statistics"},
      {"MonthlyStat", "Monthly Traffic Statistics"},
      {"DailyStatByDept", "Daily Traffic Statistics for Sales"},
      {"MonthlyStatByDept", "Monthly Traffic Statistics for Sales"},
      {"TopNCalls", "Top 5 Users Report"},
      {"TopNCalls2", "Top 5 Numbers Report"},
      {"TopContactCalls", "Top 5 Contact Calls Report"},
  };
  for (const auto& [name, title] : reports) {
    SCOPED_TRACE(name);
    Response made = Post("/reports.html", "application/x-www-form-urlencoded",
                         std::string("ReportName=") + name + "&p_topn=5&p_sortby=3&p_days=31&nrows=forged", cookie);
    EXPECT_EQ(made.status, 200);
    EXPECT_EQ(made.body.find("Report failed"), std::string::npos);
    const std::string link = ReportLink(made.body);
    ASSERT_NE(link, "") << made.body;
    const std::string body = PdfText(Get("/" + link, cookie).body);
    EXPECT_NE(body.find(title), std::string::npos) << body;
  }
  SetReportLibraryFiles("", "");
}

// Account codes are hidden for a login whose level the field catalogue hides them at,
// whatever the page posts; the administrator may show them.
TEST_F(PagesTest, ReportsPageHidesAccountCodesFromARestrictedLogin) {
  UseShippedWebRoot();
  SetReportLibraryFiles(FOLIOPRINT_LIB, "");
  const auto [clerk, admin] = TwoDepartmentsAndAClerk();
  ASSERT_FALSE(clerk.empty());
  for (const char* name : {"DetailedAcc", "DetailedAccClass", "DetailedAccSum"}) {
    for (const char* mask : {"", "&p_maskcodes=false"}) {
      SCOPED_TRACE(std::string(name) + mask);
      const std::string form = std::string("ReportName=") + name + mask;
      Response made = Post("/reports.html", "application/x-www-form-urlencoded", form, clerk);
      const std::string link = ReportLink(made.body);
      ASSERT_NE(link, "") << made.body;
      const std::string body = PdfText(Get("/" + link, clerk).body);
      EXPECT_NE(body.find("****"), std::string::npos) << body;
      // As a word: the masked code's digest of hex digits may hold the four.
      EXPECT_FALSE(std::regex_search(body, std::regex("\\b4711\\b"))) << body;
    }
  }
  Response shown = Post("/reports.html", "application/x-www-form-urlencoded", "ReportName=DetailedAcc", admin);
  const std::string link = ReportLink(shown.body);
  ASSERT_NE(link, "") << shown.body;
  EXPECT_NE(PdfText(Get("/" + link, admin).body).find("4711"), std::string::npos);
  SetReportLibraryFiles("", "");
}

// Users known by account code alone have an empty extension, and posting stores all
// their calls under it, whatever their department: such an extension grants nothing.
// A restricted login sees no call without an extension, and its report page offers no
// user, code, department or line beyond its grant; its codes are masked on the page,
// chosen by their user, and the page turns the choice back into the code.
TEST_F(PagesTest, ARestrictedLoginSeesNothingThroughAnEmptyExtension) {
  UseShippedWebRoot();
  SetReportLibraryFiles(FOLIOPRINT_LIB, "");
  const auto [clerk, admin] = TwoDepartmentsAndAClerk();
  ASSERT_FALSE(clerk.empty());
  db->exec("insert into departments(ID, Name) values(3, 'Stockroom')");
  db->exec("insert into users(ID, DeptID, Name, Ext, AccCode, AltExt) values(3, 1, 'Carol Codeonly', '', '4733', "
           "'7301'), (4, 2, 'Zoe Foreign', '', '4744', '7401'), (5, 3, 'Sam Stock', ' ', '4755', '7501')");
  db->exec("insert into Lines(ID, CO, TelNo, OperList, DeptID, DeptCode, DeptName) values(1, '01', '5550001', '', 1, "
           "'', 'Sales'), (2, '02', '5550002', '', 2, '', 'Support'), (3, '03', '5550003', '', 3, '', 'Stockroom')");
  // The newest calls: of the users without an extension, in and out of the grant.
  db->exec("insert into calls3(ID, USER_EXT, USER_NAME, NUMBER, ACCODE, CALL_TYPE, DURATION_DATETIME, GRAND, PBX_TIME, "
           "PABX_DATETIME) values(61, '', 'Carol Codeonly', 'NCAROLx', '4733', 'O', 60, 1.5, 32400, 1709640000), "
           "(62, '', 'Zoe Foreign', 'NZOEx', '4744', 'O', 60, 1.5, 32400, 1709640060), "
           "(63, ' ', 'Sam Stock', 'NSAMx', '4755', 'O', 60, 1.5, 32400, 1709640120)");
  // Alice's first call was made without her code.
  db->exec("update calls3 set ACCODE='' where ID=1");

  const std::string calls = Get("/calls.html", clerk).body;
  EXPECT_NE(calls.find("N10129x"), std::string::npos) << calls;
  for (const char* hidden : {"NCAROLx", "NZOEx", "NSAMx", "Carol", "Zoe", "Sam"})
    EXPECT_EQ(calls.find(hidden), std::string::npos) << hidden << "\n" << calls;
  const std::string all = Get("/calls.html", admin).body;
  for (const char* shown : {"NCAROLx", "NZOEx", "NSAMx"}) EXPECT_NE(all.find(shown), std::string::npos) << shown;

  // The page's lists: the grant's own, and no code in clear anywhere in the page.
  const std::string page = Get("/reports.html", clerk).body;
  for (const char* foreign : {"Zoe", "Bob", "Sam", "Support", "Stockroom", "5550002", "5550003", "4711", "4722",
                              "4733", "4744", "4755", "Carol"})
    EXPECT_EQ(page.find(foreign), std::string::npos) << foreign << "\n" << page;
  for (const char* own : {">Alice (101)<", ">Sales<", ">01 (5550001)<", "<option value=\"1\">**** (Alice)</option>"})
    EXPECT_NE(page.find(own), std::string::npos) << own << "\n" << page;
  const std::string full = Get("/reports.html", admin).body;
  for (const char* shown : {"<option value=\"4711\">4711</option>", "<option value=\"4744\">4744</option>",
                            ">Stockroom<", ">02 (5550002)<", ">Zoe Foreign ()<"})
    EXPECT_NE(full.find(shown), std::string::npos) << shown << "\n" << full;

  // The choice of Alice's code, by her id: her calls with the code, not the one without.
  for (const char* name : {"DetailedCustom", "AccountDetail"}) {
    SCOPED_TRACE(name);
    Response made = Post("/reports.html", "application/x-www-form-urlencoded",
                         std::string("ReportName=") + name + "&p_accounts=1", clerk);
    const std::string link = ReportLink(made.body);
    ASSERT_NE(link, "") << made.body;
    const std::string text = PdfText(Get("/" + link, clerk).body);
    EXPECT_FALSE(std::regex_search(text, std::regex("\\b4711\\b"))) << text;
    if (std::string(name) == "DetailedCustom") {
      EXPECT_NE(text.find("N10129x"), std::string::npos) << text;
      EXPECT_EQ(text.find("N10100x"), std::string::npos) << text;
    }
  }
  // A code in clear is no choice of this login's.
  Response refused = Post("/reports.html", "application/x-www-form-urlencoded", "ReportName=DetailedCustom&p_accounts=4711",
                          clerk);
  EXPECT_NE(refused.body.find("no such choice among Account codes"), std::string::npos) << refused.body;

  // No page for a department beyond the grant.
  Response daily = Post("/reports.html", "application/x-www-form-urlencoded", "ReportName=DailyStatByDept", clerk);
  ASSERT_NE(ReportLink(daily.body), "") << daily.body;
  const std::string pages = PdfText(Get("/" + ReportLink(daily.body), clerk).body);
  EXPECT_NE(pages.find("Daily Traffic Statistics for Sales"), std::string::npos) << pages;
  EXPECT_EQ(pages.find("Support"), std::string::npos) << pages;
  EXPECT_EQ(pages.find("Stockroom"), std::string::npos) << pages;
  SetReportLibraryFiles("", "");
}

// The template reports through the sample page: filter, rights and output file come
// from the page and the session, whatever the form says.
TEST_F(PagesTest, ReportsPageMakesTheTemplateReports) {
  UseShippedWebRoot();
  SetReportLibraryFiles(FOLIOPRINT_LIB, "");
  db->exec("insert into users(ID, DeptID, Name, Ext, AccCode, AltExt) values(1, 0, 'Ann', '101', '', '')");
  db->exec("insert into calls3(ID, USER_EXT, CALL_TYPE, DURATION_DATETIME, PBX_TIME, PABX_DATETIME) values"
           "(1, '101', 'O', 60, 32400, 1709629200), (2, '102', 'I', 30, 32400, 1709629200),"
           "(3, '103', 'I', 30, 32400, 1709000000)");  // before the period
  auto session = scr::MakeRef<CSessManObj>(storage);
  ASSERT_TRUE(session->Start("admin", "admin", "test"));
  const std::string id = session->GetSessID();
  session = nullptr;
  const std::string cookie = "Cookie: RODISESSID=" + id + "\r\n";
  const std::string period = "&p_date_from=2024-03-05&p_date_to=2024-03-05&where=where+1%3D1&ReportDestFile=..%2Fx.pdf";
  for (const char* name : {"DetailedUserActivity", "DetailedSumUserActivity"}) {
    SCOPED_TRACE(name);
    Response made = Post("/reports.html", "application/x-www-form-urlencoded",
                         std::string("ReportName=") + name + period, cookie);
    const std::string link = ReportLink(made.body);
    ASSERT_NE(link, "") << made.body;
    const std::string body = PdfText(Get("/" + link, cookie).body);
    EXPECT_NE(body.find("Ann/101"), std::string::npos) << body;
    EXPECT_NE(body.find("unknown/102"), std::string::npos);
    EXPECT_EQ(body.find("unknown/103"), std::string::npos);  // the page's period, not the form's "where"
  }
  Response xls = Post("/reports.html", "application/x-www-form-urlencoded",
                      "ReportName=DetailedSumUserActivity&fmt=XLS" + period, cookie);
  const std::string link = ReportLink(xls.body);
#ifdef RODI_TEST_GRIDCORE
  ASSERT_NE(link, "") << xls.body;
  EXPECT_TRUE(link.ends_with(".xls")) << link;
  Response file = Get("/" + link, cookie);
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body.rfind("\xD0\xCF\x11\xE0", 0), 0u);  // a compound file
#else
  EXPECT_NE(xls.body.find("Report failed"), std::string::npos) << xls.body;
#endif
  SetReportLibraryFiles("", "");
}

// The same report through the page again and again, a few at once, as a spreadsheet
// and as a PDF: every run has a file of its own, and once all are done the newest run's
// file is the one left, whole; and a page whose report fails can say why.
TEST_F(PagesTest, TheSameReportManyTimesAFewAtOnce) {
  UseShippedWebRoot();
  SetReportLibraryFiles(FOLIOPRINT_LIB, "");
  Page("why.html", "<%= GenFolioprint(Form('ReportName'), 'Reports/why.pdf', Session.SessID) + '|' + "
                   "GetReportError() %>");
  const std::string id = AliceCallsAndAdmin();
  ASSERT_FALSE(id.empty());
  const std::string cookie = "Cookie: RODISESSID=" + id + "\r\n";
  struct Case {
    const char* form;
    const char* file;
  } cases[] = {
#ifdef RODI_TEST_GRIDCORE
      {"ReportName=DetailedSumUserActivity&fmt=XLS", ".xls"},
#endif
      {"ReportName=UserDetail", ".pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    constexpr int kClients = 4, kEach = 25;
    std::vector<std::string> failures[kClients], links[kClients];
    std::vector<std::thread> clients;
    for (int k = 0; k < kClients; ++k)
      clients.emplace_back([&, k] {
        for (int i = 0; i < kEach; ++i) {
          Response made = Post("/reports.html", "application/x-www-form-urlencoded", c.form, cookie);
          const std::string link = ReportLink(made.body);
          if (made.status != 200 || !link.ends_with(c.file))
            failures[k].push_back(std::to_string(made.status) + ": " + made.body.substr(0, 1000));
          else
            links[k].push_back(link);
        }
      });
    for (auto& client : clients) client.join();
    size_t failed = 0;
    for (const auto& list : failures) failed += list.size();
    EXPECT_EQ(failed, 0u) << (failed ? failures[0].empty() ? failures[1].front() : failures[0].front() : "");
    std::set<std::string> all;
    for (const auto& list : links) all.insert(list.begin(), list.end());
    EXPECT_EQ(all.size(), size_t{kClients * kEach} - failed);
    std::vector<std::string> served;
    for (const std::string& link : all)
      if (Get("/" + link, cookie).status == 200) served.push_back(link);
    ASSERT_EQ(served.size(), 1u);
    size_t onDisk = 0;
    for (const auto& entry : fs::directory_iterator(root + "/Reports")) onDisk += entry.path().extension() == c.file;
    EXPECT_EQ(onDisk, 1u);
    Response file = Get("/" + served[0], cookie);
    EXPECT_EQ(file.status, 200);
    if (std::string(c.file).ends_with(".pdf")) {
      const std::string body = PdfText(file.body);
      EXPECT_NE(body.find("Detailed Call Listing By User"), std::string::npos) << body;
      EXPECT_NE(body.find("555200"), std::string::npos) << body;
    } else {
      EXPECT_EQ(file.body.rfind("\xD0\xCF\x11\xE0", 0), 0u);  // a compound file
    }
  }
  EXPECT_EQ(LogText().find("Can't write"), std::string::npos) << LogText();

  // A report that fails: the page learns the library's reason, as the main log has it.
  Response why = Post("/why.html", "application/x-www-form-urlencoded", "ReportName=Nope", cookie);
  EXPECT_EQ(why.body, "-1|Report Nope failed (result -1); the report library gave no reason.");
  EXPECT_EQ(LogCount("Report Nope failed (result -1); the report library gave no reason."), 1);
  SetReportLibraryFiles("", "");
}

// Different reports through the page at once, so that the workers run two of the
// libraries' reports side by side: every answer links a file of its own, and the
// newest of each report is left, whole.
TEST_F(PagesTest, DifferentReportsAtOnce) {
  UseShippedWebRoot();
#ifdef SHEETPRINT_LIB
  SetReportLibraryFiles(FOLIOPRINT_LIB, SHEETPRINT_LIB);
#else
  SetReportLibraryFiles(FOLIOPRINT_LIB, "");
#endif
  const std::string id = AliceCallsAndAdmin();
  ASSERT_FALSE(id.empty());
  const std::string cookie = "Cookie: RODISESSID=" + id + "\r\n";
  struct Case {
    const char* form;
    const char* file;
    const char* text;  // a PDF's, or nothing for a spreadsheet
  } cases[] = {
      {"ReportName=UserDetail", ".pdf", "Detailed Call Listing By User"},
      {"ReportName=DetailedUserActivity", ".pdf", "Alice"},
#ifdef RODI_TEST_GRIDCORE
      {"ReportName=DetailedSumUserActivity&fmt=XLS", ".xls", nullptr},
#endif
#ifdef SHEETPRINT_LIB
      {"ReportName=UserDetail&fmt=XLS", ".xls", nullptr},
#endif
  };
  constexpr size_t kEach = 8;
  std::vector<std::vector<std::string>> failures(std::size(cases));
  std::vector<std::string> links(std::size(cases));
  std::vector<std::thread> clients;
  for (size_t k = 0; k < std::size(cases); ++k)
    clients.emplace_back([&, k] {
      // One client per report: its last run is the newest.
      for (size_t i = 0; i < kEach; ++i) {
        Response made = Post("/reports.html", "application/x-www-form-urlencoded", cases[k].form, cookie);
        const std::string link = ReportLink(made.body);
        if (made.status != 200 || link.empty() || link == links[k] || !link.ends_with(cases[k].file))
          failures[k].push_back(std::to_string(made.status) + ": " + made.body.substr(0, 1000));
        links[k] = link;
      }
    });
  for (auto& client : clients) client.join();
  EXPECT_EQ(std::set<std::string>(links.begin(), links.end()).size(), links.size());
  for (size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(cases[k].form);
    EXPECT_TRUE(failures[k].empty()) << failures[k].size() << " failed, first: " << failures[k].front();
    Response file = Get("/" + links[k], cookie);
    EXPECT_EQ(file.status, 200);
    if (cases[k].text) {
      const std::string body = PdfText(file.body);
      EXPECT_NE(body.find(cases[k].text), std::string::npos) << body;
    } else {
      EXPECT_EQ(file.body.rfind("\xD0\xCF\x11\xE0", 0), 0u);  // a compound file
    }
  }
  SetReportLibraryFiles("", "");
}
#endif

// ---- Sessions -----------------------------------------------------------------------

class SessionsTest : public rodi_test::StorageTest {
protected:
  void SetUp() override {
    StorageTest::SetUp();
    ASSERT_TRUE(storage->createDBConnPool());
    CSessManObj::ExpireSessions(-86400, storage);
    // The throttle is the process's, as the sessions are: no test inherits another's failures.
    CLoginThrottle::Get().Forget(kAddress);
    db->exec("insert into logins(ID, name, passw, acc_code) values(5, 'Clerk', 'pw''1', 1)");
  }
  static constexpr char kAddress[] = "10.0.0.1";
  scr::CRef<CSessManObj> Make() { return scr::MakeRef<CSessManObj>(storage); }
};

TEST_F(SessionsTest, LoginMatchesTheNameInAnyCaseAndNothingElse) {
  struct Case {
    const char* user;
    const char* password;
    bool ok;
  } cases[] = {
      {"Clerk", "pw'1", true}, {"CLERK", "pw'1", true},     {"clerk", "pw'1", true},
      {"Cl%", "pw'1", false},  {"Cler_", "pw'1", false},    {"Clerk", "PW'1", false},
      {"Clerk", "", false},    {"' or 1=1 --", "x", false}, {"Clerk' --", "pw'1", false},
  };
  for (const auto& c : cases) {
    auto s = Make();
    EXPECT_EQ(s->Start(c.user, c.password, "10.0.0.1"), c.ok) << c.user << " / " << c.password;
    EXPECT_EQ(s->IsLogged(), c.ok);
    EXPECT_EQ(s->GetUserName(), c.ok ? "Clerk" : CSessManObj::kNotLogged);
    EXPECT_EQ(s->GetPrivCode(), c.ok ? 1 : -1);
    EXPECT_EQ(s->GetLoginID(), c.ok ? "5" : "null");
    EXPECT_EQ(s->GetSessID().size(), c.ok ? 36u : 4u);
  }
}

// Off a fiber a page cannot step aside: an attempt that would have to wait is refused
// without its password being looked at, and says how long the next one waits.
TEST_F(SessionsTest, AnAttemptThatMustWaitOffAFiberIsRefusedUnchecked) {
  for (int i = 0; i < CLoginThrottle::kFreeAttempts; ++i) {
    auto s = Make();
    EXPECT_FALSE(s->Start("Clerk", "wrong", kAddress));
    EXPECT_EQ(s->GetLoginDelay(), i + 1 == CLoginThrottle::kFreeAttempts ? 1 : 0) << i;
    EXPECT_FALSE(s->GetLoginUnchecked()) << i;
  }
  auto held = Make();
  EXPECT_FALSE(held->Start("Clerk", "pw'1", kAddress));
  EXPECT_EQ(held->GetLoginDelay(), 3);  // its own second, then two more
  EXPECT_TRUE(held->GetLoginUnchecked());
  auto other = Make();
  EXPECT_TRUE(other->Start("Clerk", "pw'1", "10.0.0.2"));
  EXPECT_EQ(other->GetLoginDelay(), 0);
  EXPECT_FALSE(other->GetLoginUnchecked());
}

TEST_F(SessionsTest, CheckFindsTheSessionAndItsRights) {
  auto login = Make();
  ASSERT_TRUE(login->Start("clerk", "pw'1", "10.0.0.1"));
  const std::string id = login->GetSessID();
  // The reports read a session's rights from the main database.
  EXPECT_EQ(db->value("select UserID || '/' || privs from sessions where ID = '" + id + "'"), "5/1");

  auto page = Make();
  EXPECT_TRUE(page->Check(id));
  EXPECT_EQ(page->GetUserName(), "Clerk");
  EXPECT_EQ(page->GetPrivCode(), 1);
  EXPECT_EQ(page->GetLoginID(), "5");
  EXPECT_EQ(page->GetSessID(), id);

  for (const std::string& bad :
       {std::string("unknown"), id + "' or '1'='1", std::string("' or 1=1 --"), std::string()}) {
    auto other = Make();
    EXPECT_FALSE(other->Check(bad)) << bad;
    EXPECT_EQ(other->GetUserName(), CSessManObj::kNotLogged);
    EXPECT_EQ(other->GetPrivCode(), -1);
  }
}

// A main database made before sessions kept a digest of their login's password: its
// table sessions gets the column at the next login, and the session holds for pages and
// reports alike.
TEST_F(SessionsTest, AnEarlierSessionsTableGetsTheDigestColumn) {
  db->exec("drop table sessions; create table sessions(ID TEXT, UserID INTEGER, privs INTEGER, "
           "LastAccessTime NUMERIC, IPAddress TEXT, StartedAt NUMERIC, UserName TEXT); "
           "create index IX_SESSIONS_ID on sessions(ID)");
  auto login = Make();
  ASSERT_TRUE(login->Start("Clerk", "pw'1", kAddress));
  const std::string id = login->GetSessID();
  EXPECT_EQ(db->value("select typeof(PassDigest) from sessions where ID = '" + id + "'"), "integer");
  EXPECT_TRUE(Make()->Check(id));
  EXPECT_TRUE(CSessManObj::ReportGrant(id, storage).has_value());
}

TEST_F(SessionsTest, IdleSessionsExpire) {
  auto login = Make();
  ASSERT_TRUE(login->Start("Clerk", "pw'1", "a"));
  const std::string id = login->GetSessID();
  CSessManObj::ExpireSessions(3600, storage);
  EXPECT_TRUE(Make()->Check(id));
  CSessManObj::ExpireSessions(0, storage);  // idle for no time at all is too long
  EXPECT_FALSE(Make()->Check(id));
  EXPECT_EQ(db->count("sessions"), 0);
}

// A session's report files ("Reports/<id>-<report>.<ext>" below the web root) go when
// it logs out or expires; other sessions' files and files of no session stay.
TEST_F(SessionsTest, ReportFilesGoWithTheirSession) {
  auto first = Make(), second = Make();
  ASSERT_TRUE(first->Start("Clerk", "pw'1", "a"));
  ASSERT_TRUE(second->Start("Clerk", "pw'1", "b"));
  const std::string a = first->GetSessID(), b = second->GetSessID();
  const fs::path reports = "HTML/Reports";
  fs::create_directories(reports / (a + "-folder"));
  // Files of the sessions' own, named by tokens, and files named after the sessions.
  const std::string tokenOfA = first->ReportFile("UserDetail", "pdf").substr(8);
  const std::string tokenOfB = second->ReportFile("UserDetail", "pdf").substr(8);
  const std::vector<std::string> ofA = {a + "-UserDetail.pdf", a + "-UserDetail.xls", tokenOfA};
  const std::vector<std::string> kept = {b + "-UserDetail.pdf", "nightly.pdf", a + ".pdf", a, tokenOfB};
  for (const auto& name : ofA) std::ofstream(reports / name) << "x";
  for (const auto& name : kept) std::ofstream(reports / name) << "x";
  std::ofstream("outside.pdf") << "x";
  fs::create_symlink(fs::absolute("outside.pdf"), reports / (a + "-link.pdf"));

  ASSERT_TRUE(first->Abandon());
  for (const auto& name : ofA) EXPECT_FALSE(fs::exists(reports / name)) << name;
  EXPECT_FALSE(fs::is_symlink(reports / (a + "-link.pdf")));
  EXPECT_TRUE(fs::exists("outside.pdf"));
  EXPECT_TRUE(fs::is_directory(reports / (a + "-folder")));
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(reports / name)) << name;

  CSessManObj::ExpireSessions(0, storage);
  EXPECT_FALSE(fs::exists(reports / (b + "-UserDetail.pdf")));
  EXPECT_FALSE(fs::exists(reports / tokenOfB));
  EXPECT_TRUE(fs::exists(reports / "nightly.pdf"));
}

// A session's report file: a 128-bit token of its own, a new one for each run; saved
// under the report's name; served to its session once its run is done; none for a page
// that is not logged in, and no name that is not a report's. A name that no run took
// goes when the next is handed out.
TEST_F(SessionsTest, ReportFilesAreNamedByTokens) {
  auto s = Make();
  EXPECT_EQ(s->ReportFile("UserDetail", "pdf"), "");
  ASSERT_TRUE(s->Start("Clerk", "pw'1", "a"));
  const std::string id = s->GetSessID();
  const std::string pdf = s->ReportFile("UserDetail", "pdf");
  EXPECT_TRUE(std::regex_match(pdf, std::regex("Reports/[0-9a-f]{32}\\.pdf"))) << pdf;
  const std::string xls = s->ReportFile("UserDetail", "xls"), other = s->ReportFile("UserTotal", "pdf");
  EXPECT_TRUE(std::regex_match(xls, std::regex("Reports/[0-9a-f]{32}\\.xls"))) << xls;
  EXPECT_EQ(std::set<std::string>({pdf.substr(8, 32), xls.substr(8, 32), other.substr(8, 32)}).size(), 3u);
  EXPECT_EQ(pdf.find(id.substr(0, 8)), std::string::npos);
  EXPECT_EQ(reportfiles::ReportFileSaveAs(pdf.substr(8), storage), "UserDetail.pdf");
  EXPECT_EQ(reportfiles::ReportFileSaveAs(xls.substr(8), storage), "UserDetail.xls");
  EXPECT_EQ(reportfiles::ReportFileSaveAs("nightly.pdf", storage), "");
  const std::string cookie = "RODISESSID=" + id;
  EXPECT_FALSE(reportfiles::MayReadReportFile(cookie, pdf.substr(8), storage));  // no run yet
  const std::string path = (fs::path("HTML") / pdf).string();
  reportfiles::ReportStarting(id, path, storage);
  EXPECT_FALSE(reportfiles::ReportDone(id, path, true, CSessManObj::ReportGrant(id, storage), storage));
  EXPECT_TRUE(reportfiles::MayReadReportFile(cookie, pdf.substr(8), storage));
  EXPECT_FALSE(reportfiles::MayReadReportFile("RODISESSID=other", pdf.substr(8), storage));
  EXPECT_FALSE(reportfiles::MayReadReportFile(cookie, "00000000000000000000000000000000.pdf", storage));
  EXPECT_FALSE(reportfiles::MayReadReportFile("", "nightly.pdf", storage));  // no run made it
  const std::string again = s->ReportFile("UserTotal", "pdf");
  EXPECT_NE(again, other);
  EXPECT_EQ(reportfiles::ReportFileSaveAs(other.substr(8), storage), "");
  EXPECT_EQ(reportfiles::ReportFileSaveAs(again.substr(8), storage), "UserTotal.pdf");
  for (const auto& [report, ext] : std::vector<std::pair<std::string, std::string>>{
           {"", "pdf"}, {"../x", "pdf"}, {"a b", "pdf"}, {"UserDetail", "html"}, {"UserDetail", ""},
           {std::string(65, 'a'), "pdf"}, {"UserDetail", "PDF"}}) {
    EXPECT_THROW(s->ReportFile(report, ext), scr::CDispException) << report << "." << ext;
  }
}

TEST_F(SessionsTest, ToXmlListsEscapedSessions) {
  EXPECT_EQ(Make()->toXML(""), "<sessions></sessions>");
  ASSERT_TRUE(Make()->Start("Clerk", "pw'1", "<a&b>"));
  std::string xml = Make()->toXML("");
  EXPECT_EQ(xml.rfind("<sessions><row><Name>Clerk</Name><LastAccessTime>", 0), 0u) << xml;
  EXPECT_NE(xml.find("<IPAddress>&lt;a&amp;b&gt;</IPAddress><StartedAt>"), std::string::npos) << xml;
  EXPECT_EQ(xml.substr(xml.size() - 17), "</row></sessions>");
}

TEST_F(SessionsTest, PropertiesAreReadOnlyForScripts) {
  auto s = Make();
  scr::CRef<CDialServerProxy> host = scr::MakeRef<CDialServerProxy>(storage);
  ASSERT_TRUE(host->CreateEngine("JavaScript", "Server"));
  ASSERT_TRUE(host->AddNamedObject("Session", s.get(), CActiveScriptHost::kGlobalItemFlags));
  EXPECT_TRUE(host->ParseScriptText("var a = Session.UserName + '|' + PrivCode + '|' + Session.IsLogged;"));
  EXPECT_FALSE(host->ParseScriptText("Session.UserName = 'x';"));
  EXPECT_TRUE(host->ParseScriptText("var ok = Session.Start('clerk', \"pw'1\", 'ip') && Session.IsLogged;"));
  scr::Variant v;
  ASSERT_EQ(
      host->CallFunction("eval", {scr::Variant("a + '|' + ok + '|' + Session.toXML().indexOf('<Name>Clerk')")}, &v),
      scr::S_OK);
  EXPECT_EQ(v.ToString(), "Not logged in|-1|false|true|15");
}

}  // namespace
