// The web server over real sockets: a listener on a free port of the loopback, an
// io_context on a thread of its own, and raw HTTP written by hand.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <platform/profile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "http/listener.h"
#include "http/request_socket.h"

namespace {

namespace fs = std::filesystem;

// Tests give this time to files. Since HTTP dates count whole seconds, a request dated 08:49:36 is
// already older than the file and one dated 08:49:37 is not.
constexpr time_t kNov1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

// One answer of the server, taken apart by Split. The headers stay in a vector because tests check
// their order and because a name such as Cache-control may come twice; raw keeps the bytes for
// searches over the whole answer.
struct Response {
  std::string raw;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // In "HTTP/1.0 200 OK" the code starts at offset 9 and ends at 12, hence the length check. A
  // connection closed without an answer gives 0.
  int Status() const { return statusLine.size() >= 12 ? std::atoi(statusLine.c_str() + 9) : 0; }
  // Takes the first header of that name, with letter case compared exactly. A missing header and
  // an empty one both give an empty string; Has tells them apart.
  std::string Header(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return std::string();
  }
  bool Has(const std::string& name) const {
    for (const auto& header : headers)
      if (header.first == name) return true;
    return false;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& header : headers) names.push_back(header.first);
    return names;
  }
};

// Without a blank line, find returns npos: substr then takes the whole text as the head, and the
// body stays empty.
Response Split(std::string raw) {
  Response r;
  r.raw = std::move(raw);
  // The first blank line ends the head. Later ones belong to the body, which may hold line breaks
  // and zero bytes.
  size_t end = r.raw.find("\r\n\r\n");
  std::string head = r.raw.substr(0, end);
  r.body = end == std::string::npos ? std::string() : r.raw.substr(end + 4);
  size_t pos = 0;
  // The last line has no line break after it, so eol becomes head.size() and pos ends up two past
  // it, which stops the loop. Empty input still makes one pass and leaves an empty status line.
  for (bool first = true; pos <= head.size(); first = false) {
    size_t eol = head.find("\r\n", pos);
    if (eol == std::string::npos) eol = head.size();
    std::string line = head.substr(pos, eol - pos);
    pos = eol + 2;
    if (first) {
      r.statusLine = line;
      continue;
    }
    // A line without ": " is dropped, so a malformed header shows up as a missing name in Names.
    size_t colon = line.find(": ");
    if (colon != std::string::npos) r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  return r;
}

// Creates the missing folders and replaces an existing file. The stream is a temporary, so the
// text is flushed and the file closed before the function returns and a request can read it.
void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Sets both access and modification time, with zero nanoseconds, so the comparison with an HTTP
// date has no fraction to round.
void SetFileTime(const std::string& path, time_t time) {
  struct timespec times[2] = {{time, 0}, {time, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Runs page chunks through a function; the function sees the connection.
class FakeProcessor : public IPageProcessor {
public:
  using Fn = std::function<Result(CRequestSocket&, std::string_view)>;
  explicit FakeProcessor(Fn fn) : fn_(std::move(fn)) {}
  // The function's result goes back to the server unchanged, so a test decides here whether the
  // page goes on or the connection closes.
  Result ProcessChunk(CRequestSocket& socket, std::string_view chunk) override { return fn_(socket, chunk); }

private:
  Fn fn_;
};

// Runs a real server on a second thread while the test acts as its client. After SetUp the fields
// settings, mainLog and webLog are shared by both threads and need lock; work on the server's own
// objects goes through asio::post, as in OnServer.
class HttpServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id and the test name keep apart the folders of test programs that run at the
    // same time.
    dir = (fs::temp_directory_path() / ("http_server_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name()))
              .string();
    fs::remove_all(dir);
    root = dir + "/root";
    fs::create_directories(root);
    settings.webRoot = root;
    // This is the port that redirects name, not the one listened on: Open(0) below lets the system
    // pick a free port for that.
    settings.port = 8080;
    settings.idleTimeout = std::chrono::seconds(30);
    // Any host name: what these tests send in Host is about redirects and limits.
    settings.hostNames = std::make_shared<const http::CHostNames>(std::vector<std::string>{"*"});

    services = std::make_shared<CHttpServices>();
    // The lambda returns a copy made under the lock, so a later Configure cannot change settings
    // that a connection already holds.
    services->readSettings = [this] {
      std::lock_guard<std::mutex> guard(lock);
      return settings;
    };
    services->writeMainLog = [this](const std::string& text) {
      std::lock_guard<std::mutex> guard(lock);
      mainLog.push_back(text);
    };
    services->writeWebLog = [this](std::string_view text) {
      std::lock_guard<std::mutex> guard(lock);
      webLog.append(text);
    };

    listener = std::make_shared<CListenSocket>(io, services);
    std::error_code error;
    ASSERT_EQ(listener->Open(0, error), CListenSocket::OpenResult::kListening) << error.message();
    // The number is known only after Open has bound the socket; Connect uses it.
    port = listener->Port();
    // The thread starts last, so the steps above need no care for another thread.
    thread = std::thread([this] { io.run(); });
  }

  void TearDown() override {
    asio::post(io, [this] { listener->Close(); });
    work.reset();
    // Makes run() return even when connections or timers are still pending; without it the join
    // below could wait for them.
    io.stop();
    // The thread does not exist if the ASSERT in SetUp failed, since TearDown runs even then. The
    // join must come before the listener and the folder go, because handlers on that thread may
    // still use them.
    if (thread.joinable()) thread.join();
    listener.reset();
    fs::remove_all(dir);
  }

  // Sends request on a new connection and reads until the server closes it.
  Response Fetch(const std::string& request) {
    int fd = Connect();
    // Connect has already recorded the failure. The empty Response has status 0, so the caller's
    // own checks fail too instead of reading a bad descriptor.
    if (fd < 0) return Response();
    SendAll(fd, request);
    std::string raw = ReadToEnd(fd);
    close(fd);
    return Split(raw);
  }

  // Returns a descriptor that the caller has to close, or -1 with a test failure already recorded.
  int Connect() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // A guard against a hanging test, not a timing assertion.
    timeval guardTime{30, 0};
    // After 30 seconds of silence recv fails instead of blocking, and ReadToEnd reports that as a
    // connection the server did not close.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guardTime, sizeof guardTime);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      // The fatal ASSERT macros return without a value and so work only in void functions; here
      // the failure is recorded and -1 returned by hand.
      ADD_FAILURE() << "connect failed";
      close(fd);
      return -1;
    }
    return fd;
  }

  static void SendAll(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error result. Without it SIGPIPE
      // would end the whole test program.
      ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;  // the server may refuse before taking everything
      sent += static_cast<size_t>(n);
    }
  }

  // Reads until the server closes or limit bytes have come. The size passed to recv is capped by
  // what is left of the limit, so the bytes after it stay in the socket for the next call.
  static std::string ReadToEnd(int fd, size_t limit = std::string::npos) {
    std::string raw;
    char buffer[8192];
    while (raw.size() < limit) {
      ssize_t n = recv(fd, buffer, std::min(sizeof buffer, limit - raw.size()), 0);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        // A reset counts as a close: TCP sends one when a server closes with input still unread,
        // as it may after refusing a request. What arrived before it is kept and returned.
        if (errno != ECONNRESET) ADD_FAILURE() << "connection not closed by the server: " << strerror(errno);
        break;
      }
      raw.append(buffer, static_cast<size_t>(n));
    }
    return raw;
  }

  // The headers argument must end each header with its own line break; the blank line that ends
  // the head is added here.
  Response Get(const std::string& path, const std::string& headers = "") {
    return Fetch("GET " + path + " HTTP/1.0\r\n" + headers + "\r\n");
  }

  // Runs f on the server's thread and waits for it.
  void OnServer(std::function<void()> f) {
    // The posted lambda refers to f and done on this stack frame, so the function may not return
    // before the wait is over. Called from the server's thread it would wait forever, as that
    // thread is the one that has to run f.
    std::promise<void> done;
    asio::post(io, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  // Changes the settings that the next connection reads.
  void Configure(const std::function<void(CHttpSettings&)>& change) {
    // The mutex is not recursive, so a test must let go of lock before it calls Configure, and the
    // change function must not take it.
    std::lock_guard<std::mutex> guard(lock);
    change(settings);
  }

  // The factory makes a new processor with its own copy of fn for each call. Variables that fn
  // captures by reference are shared by those copies and must outlive the requests. The factory is
  // set without the lock, so call this before sending the request that needs it.
  void UsePages(FakeProcessor::Fn fn) {
    services->makePageProcessor = [fn](CRequestSocket&) { return std::make_unique<FakeProcessor>(fn); };
  }

  // root lies inside dir, so files placed in dir beside root are outside what the server may show.
  std::string dir, root;
  // Guards settings, mainLog and webLog, which the test and the server's thread both use.
  std::mutex lock;
  CHttpSettings settings;
  std::vector<std::string> mainLog;
  std::string webLog;
  std::shared_ptr<CHttpServices> services;
  asio::io_context io;
  // Keeps io.run() from returning while there is nothing to do between requests. It must be
  // declared after io, whose executor it takes when it is built.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::shared_ptr<CListenSocket> listener;
  std::thread thread;
  uint16_t port = 0;
};

TEST_F(HttpServerTest, StaticFileHeadersInOrder) {
  WriteFile(root + "/a.txt", "hello");
  SetFileTime(root + "/a.txt", kNov1994);
  Response r = Get("/a.txt");
  EXPECT_EQ(r.statusLine, "HTTP/1.0 200 OK");
  // The full list also proves what is absent: a plain text file gets no cookie and no caching
  // headers.
  EXPECT_EQ(r.Names(), (std::vector<std::string>{"Server", "Date", "Content-type", "Content-length", "Last-Modified"}));
  EXPECT_EQ(r.Header("Server"), "Dudu r2.0");
  EXPECT_EQ(r.Header("Content-type"), "text/plain");
  EXPECT_EQ(r.Header("Content-length"), "5");
  EXPECT_EQ(r.Header("Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(r.body, "hello");

  // HEAD must state the length that GET would send, 5, and then send no body.
  Response head = Fetch("HEAD /a.txt HTTP/1.0\r\n\r\n");
  EXPECT_EQ(head.Status(), 200);
  EXPECT_EQ(head.Header("Content-length"), "5");
  EXPECT_EQ(head.body, "");
}

TEST_F(HttpServerTest, LargeFileIsSentWhole) {
  std::string big;
  // Rising numbers never repeat as a block, so a piece that is lost, doubled or out of place
  // changes the text and not just its length.
  for (int i = 0; big.size() < 300000; ++i) big += std::to_string(i) + ",";
  WriteFile(root + "/big.zzq", big);
  Response r = Get("/big.zzq");
  EXPECT_EQ(r.Status(), 200);
  EXPECT_EQ(r.Header("Content-type"), "application/x-unk-compressed");
  EXPECT_EQ(r.Header("Content-length"), std::to_string(big.size()));
  // EXPECT_TRUE with a short message keeps a failure from printing some 300000 characters twice.
  EXPECT_TRUE(r.body == big) << r.body.size() << " of " << big.size() << " bytes";
}

TEST_F(HttpServerTest, SuspendedTransferResumesWhereItStopped) {
  std::string big(400000, 'x');
  // Puts a letter at each thousandth byte, running from a to z. A transfer resumed at a wrong
  // offset moves these marks, unless it is off by a multiple of 26000 bytes.
  for (size_t i = 0; i < big.size(); i += 1000) big[i] = static_cast<char>('a' + (i / 1000) % 26);
  WriteFile(root + "/big.dat", big);
  int fd = Connect();
  ASSERT_GE(fd, 0);
  SendAll(fd, "GET /big.dat HTTP/1.0\r\n\r\n");
  // Once 1000 bytes, head included, have arrived, the transfer is known to have begun. This side
  // then stops reading, so the rest waits in the buffers or in the server.
  std::string raw = ReadToEnd(fd, 1000);
  // Both calls run in one handler on the server's only thread, so no other handler comes between
  // the suspend and the resume.
  OnServer([] {
    CRequestSocket::SuspendFileTransfers();
    CRequestSocket::ResumeFileTransfers();
  });
  raw += ReadToEnd(fd);
  close(fd);
  Response r = Split(raw);
  EXPECT_TRUE(r.body == big) << r.body.size() << " of " << big.size() << " bytes";
}

TEST_F(HttpServerTest, IfModifiedSince) {
  for (const char* name : {"/a.txt", "/i.gif", "/i.jpg", "/i.png"}) {
    WriteFile(root + name, "data");
    SetFileTime(root + name, kNov1994);
  }
  // The files are dated 08:49:37. An equal or later date gives 304 and one second earlier gives
  // 200; a date that cannot be read, such as "Sun, 06 Nov", counts as no condition, so the whole
  // file comes. The last column says whether the 304 carries Expires, which gif and jpg do and png
  // does not.
  struct Case {
    const char* path;
    const char* since;
    int status;
    bool expires;
  } cases[] = {
      {"/a.txt", "Sun, 06 Nov 1994 08:49:37 GMT", 304, false},
      {"/a.txt", "Sunday, 06-Nov-94 08:49:37 GMT", 304, false},
      {"/a.txt", "Sun Nov  6 08:49:37 1994", 304, false},
      {"/a.txt", "Mon, 07 Nov 1994 00:00:00 GMT", 304, false},
      {"/a.txt", "Sun, 06 Nov 1994 08:49:36 GMT", 200, false},
      {"/a.txt", "garbage", 200, false},
      {"/a.txt", "Sun, 06 Nov", 200, false},
      {"/i.gif", "Sun, 06 Nov 1994 08:49:37 GMT", 304, true},
      {"/i.jpg", "Sun, 06 Nov 1994 08:49:37 GMT", 304, true},
      {"/i.png", "Sun, 06 Nov 1994 08:49:37 GMT", 304, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.since);
    Response r = Get(c.path, std::string("If-Modified-Since: ") + c.since + "\r\n");
    EXPECT_EQ(r.Status(), c.status);
    if (c.status == 304) {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.Has("Expires"), c.expires);
      EXPECT_FALSE(r.Has("Content-length"));
    } else {
      EXPECT_EQ(r.body, "data");
    }
  }
}

TEST_F(HttpServerTest, CachingHeadersByKind) {
  WriteFile(root + "/i.gif", "GIF89a");
  WriteFile(root + "/r.pdf", "%PDF");
  WriteFile(root + "/r.xls", "xls");
  WriteFile(root + "/i.jpeg", "jpeg");
  const std::vector<std::string> noCache = {"Cache-control", "Pragma", "Cache-control", "Expires"};
  auto tail = [](const Response& r) {
    std::vector<std::string> names = r.Names();
    // Skips Server, Date, Content-type, Content-length and Last-Modified, so the answer must have
    // at least these five headers.
    return std::vector<std::string>(names.begin() + 5, names.end());  // after Last-Modified
  };
  Response gif = Get("/i.gif");
  EXPECT_EQ(gif.Header("Content-type"), "image/gif");
  EXPECT_EQ(tail(gif), std::vector<std::string>{"Expires"});
  EXPECT_EQ(tail(Get("/r.pdf")), noCache);
  EXPECT_EQ(tail(Get("/r.xls")), noCache);
  EXPECT_EQ(Get("/r.pdf").Header("Pragma"), "no-cache");
  // The rule goes by the exact extension: .jpeg gets no caching header, while the 304 for .jpg in
  // the test above has Expires.
  EXPECT_TRUE(tail(Get("/i.jpeg")).empty());
}

// These files lie outside the web root and are reached through the paths in the settings. The
// names in the request are matched without regard to case.
TEST_F(HttpServerTest, VirtualLogsAndLogo) {
  WriteFile(dir + "/logs/web.log", "web log text");
  WriteFile(dir + "/app/logo.png", "PNG");
  Configure([&](CHttpSettings& s) {
    s.webLogPath = dir + "/logs/web.log";
    s.logoPath = dir + "/app/logo.png";
  });
  // Stands in for the session check: just the exact cookie text "s=live" grants full rights.
  services->checkFullRights = [](const std::string& cookies) { return cookies == "s=live"; };
  // Without a live session the logs are refused, the logo is not.
  EXPECT_EQ(Get("/WebLog.TXT").Status(), 403);
  EXPECT_EQ(Get("/weblog.txt", "Cookie: s=dead\r\n").Status(), 403);
  // A refusal is a page in words, which a browser shows in place of its own; it holds
  // nothing of what was refused. A HEAD gets the head alone.
  Response refused = Get("/weblog.txt");
  EXPECT_EQ(refused.Header("Content-type"), "text/html");
  EXPECT_EQ(refused.Header("Content-length"), std::to_string(refused.body.size()));
  EXPECT_NE(refused.body.find("<h1>Forbidden</h1>"), std::string::npos) << refused.body;
  EXPECT_NE(refused.body.find("full rights"), std::string::npos) << refused.body;
  EXPECT_EQ(refused.body.find("web log text"), std::string::npos) << refused.body;
  Response refusedHead = Fetch("HEAD /weblog.txt HTTP/1.0\r\n\r\n");
  EXPECT_EQ(refusedHead.Status(), 403);
  EXPECT_EQ(refusedHead.body, "");
  Response log = Get("/WebLog.TXT", "Cookie: s=live\r\n");
  EXPECT_EQ(log.Status(), 200);
  EXPECT_EQ(log.body, "web log text");
  EXPECT_EQ(log.Header("Content-type"), "text/plain");
  EXPECT_EQ(log.Header("Pragma"), "no-cache");
  EXPECT_EQ(log.Header("Cache-control"), "no-cache");

  // All three names lead to the one configured file, and the type follows that file, so a request
  // for logo.gif is answered with image/png.
  for (const char* path : {"/logo.gif", "/logo.png", "/LOGO.JPEG"}) {
    Response logo = Get(path);
    EXPECT_EQ(logo.Status(), 200) << path;
    EXPECT_EQ(logo.body, "PNG") << path;
    EXPECT_EQ(logo.Header("Content-type"), "image/png") << path;
  }
  // Full rights do not help when the log has no path in the settings: the answer is 404, not 403.
  EXPECT_EQ(Get("/billlog.txt", "Cookie: s=live\r\n").Status(), 404);  // no path configured
}

TEST_F(HttpServerTest, DefaultDocumentRedirects) {
  WriteFile(root + "/index.htm", "home");
  WriteFile(root + "/sub dir/index.html", "sub");
  WriteFile(root + "/sub dir/index.htm", "not this one");
  fs::create_directories(root + "/empty");
  struct Case {
    int port;
    const char* path;
    const char* headers;
    const char* location;
  } cases[] = {
      {8080, "/", "Host: myhost:1234\r\n", "http://myhost:8080/index.htm"},
      {80, "/", "Host: myhost\r\n", "http://myhost/index.htm"},
      {80, "/sub%20dir/", "Host: [::1]:99\r\n", "http://[::1]/sub%20dir/index.html"},
      {80, "/sub%20dir", "Host: h\r\n", "http://h/sub%20dir/index.html"},
      {8080, "/", "", "http://127.0.0.1:8080/index.htm"},
      {80, "/", "Host: evil.com/\r\nX: 1\r\n", "http://127.0.0.1/index.htm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.headers);
    // Changes the port written into Location only; the listener stays on the port it already has.
    Configure([&](CHttpSettings& s) { s.port = c.port; });
    Response r = Get(c.path, c.headers);
    EXPECT_EQ(r.statusLine, "HTTP/1.0 302 Redirection");
    EXPECT_EQ(r.Header("Location"), c.location);
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(Get("/empty/").Status(), 403);
}

TEST_F(HttpServerTest, MissingFilesAndPathInfo) {
  WriteFile(root + "/r.pdf", "%PDF");
  WriteFile(root + "/page.html", "<%x%>");
  fs::create_directories(root + "/folder");
  std::string pathInfo;
  UsePages([&](CRequestSocket& socket, std::string_view) {
    // Runs on the server's thread while the page is processed. The test reads the string after Get
    // has returned, when the answer is complete.
    pathInfo = socket.GetRequest()->GetPathInfo() + "|" + socket.GetRequest()->GetPathTranslated();
    return IPageProcessor::Result::kContinue;
  });
  Response missing = Get("/nothing.txt");
  EXPECT_EQ(missing.Status(), 404);
  EXPECT_EQ(missing.Header("Content-type"), "text/html");
  EXPECT_NE(missing.body.find("/nothing.txt was not found"), std::string::npos) << missing.body;
  EXPECT_EQ(missing.Header("Content-length"), std::to_string(missing.body.size()));
  EXPECT_EQ(Get("/folder/nothing.txt").Status(), 404);  // a folder is no place for path info
  // Path segments after an existing file are path info. For a file that is not a page they are
  // ignored and the file is sent as usual.
  Response pdf = Get("/r.pdf/extra/more");
  EXPECT_EQ(pdf.Status(), 200);
  EXPECT_EQ(pdf.body, "%PDF");
  EXPECT_EQ(Get("/page.html/x/y").Status(), 200);
  // The translated path is the path info placed under the root. It is built without asking whether
  // the file exists; here there is no x/y.
  EXPECT_EQ(pathInfo, "/x/y|" + root + "/x/y");
}

TEST_F(HttpServerTest, NothingOutsideTheRootIsServed) {
  WriteFile(dir + "/outside/secret.txt", "SECRET");
  WriteFile(root + "/.hidden", "SECRET");
  WriteFile(root + "/sub/a.txt", "fine");
  fs::create_symlink(dir + "/outside/secret.txt", root + "/link.txt");
  fs::create_symlink(dir + "/outside", root + "/linkdir");
  fs::create_symlink(root + "/sub/a.txt", root + "/inside.txt");
  // Opening a pipe for reading blocks until someone writes to it, and here nobody does. The server
  // must refuse it without getting stuck, or the later cases would hang as well.
  mkfifo((root + "/pipe").c_str(), 0600);
  // Three kinds of refusal are told apart: 403 for a path that climbs out, a hidden name, a link
  // to the outside or a pipe; 404 for a name that is below the root but does not exist; 400 for a
  // target that does not start with a slash. Encoded dots and slashes are judged after decoding.
  struct Case {
    const char* request;
    int status;
  } cases[] = {
      {"GET /../outside/secret.txt HTTP/1.0", 403},
      {"GET /%2e%2e/outside/secret.txt HTTP/1.0", 403},
      {"GET /%2E%2E%2Foutside%2Fsecret.txt HTTP/1.0", 403},
      {"GET /sub/../../outside/secret.txt HTTP/1.0", 403},
      {"GET /sub/%2e%2e/%2e%2e/outside/secret.txt HTTP/1.0", 403},
      {"GET /%%2e%2e/outside/secret.txt HTTP/1.0", 404},  // "%%" is "%": a name "%2e."
      {"GET /.hidden HTTP/1.0", 403},
      {"GET /link.txt HTTP/1.0", 403},
      {"GET /linkdir/secret.txt HTTP/1.0", 403},
      {"GET /pipe HTTP/1.0", 403},
      {"GET /etc/passwd HTTP/1.0", 404},  // always below the root
      {"GET //etc/passwd HTTP/1.0", 404},
      {"GET /%2Fetc%2Fpasswd HTTP/1.0", 404},
      {"GET etc/passwd HTTP/1.0", 400},
      {"GET http://localhost/etc/passwd HTTP/1.0", 400},
      {"GET /a%00.txt HTTP/1.0", 404},
      {"GET /inside.txt HTTP/1.0", 200},  // a link that stays inside is fine
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Response r = Fetch(std::string(c.request) + "\r\n\r\n");
    EXPECT_EQ(r.Status(), c.status);
    EXPECT_EQ(r.raw.find("SECRET"), std::string::npos);
  }
}

// Resolved paths are kept for a moment; a folder that becomes a link to elsewhere in
// that moment must not lead out of the root.
TEST_F(HttpServerTest, FolderSwappedForALinkRightAfterARequest) {
  // Both folders hold a file named a.txt, so the request path stays valid after the swap and only
  // what /sub leads to changes.
  WriteFile(dir + "/outside/a.txt", "SECRET");
  WriteFile(root + "/sub/a.txt", "fine");
  // This first request matters: it makes the server keep the resolved path that the swap then
  // makes stale.
  ASSERT_EQ(Get("/sub/a.txt").body, "fine");
  fs::rename(root + "/sub", dir + "/old_sub");
  fs::create_symlink(dir + "/outside", root + "/sub");
  Response swapped = Get("/sub/a.txt");
  EXPECT_EQ(swapped.Status(), 403);
  EXPECT_EQ(swapped.raw.find("SECRET"), std::string::npos);
  // A link that stays inside the root still serves what it leads to.
  fs::remove(root + "/sub");
  WriteFile(root + "/other/a.txt", "other");
  fs::create_symlink(root + "/other", root + "/sub");
  EXPECT_EQ(Get("/sub/a.txt").body, "other");
}

// A file served a moment ago is opened again without a look at its path first: whatever
// took its place since must be answered as if it had been asked for the first time.
TEST_F(HttpServerTest, AFileReplacedRightAfterARequestIsFoundAfresh) {
  WriteFile(dir + "/outside/secret.txt", "SECRET");
  // Each replace function gets the full path of a file that has just been served. A null body
  // means that only the status is compared.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> replace;
    int status;
    const char* body;
  } cases[] = {
      {"removed", [](const std::string& p) { fs::remove(p); }, 404, nullptr},
      {"rewritten", [](const std::string& p) { WriteFile(p, "new"); }, 200, "new"},
      {"a pipe", [](const std::string& p) { fs::remove(p); mkfifo(p.c_str(), 0600); }, 403, nullptr},
      {"an empty folder", [](const std::string& p) { fs::remove(p); fs::create_directories(p); }, 403, nullptr},
      {"a link outside", [&](const std::string& p) { fs::remove(p); fs::create_symlink(dir + "/outside/secret.txt", p); },
       403, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh name for each case keeps what the server remembers of one file from affecting the
    // next.
    const std::string name = "/f" + std::to_string(n++) + ".txt";
    WriteFile(root + name, "old");
    // Besides checking the old text, this request makes the server remember the file. "old" and
    // "new" have the same length, so the size alone would not give the rewritten file away.
    ASSERT_EQ(Get(name).body, "old");
    c.replace(root + name);
    Response r = Get(name);
    EXPECT_EQ(r.Status(), c.status);
    if (c.body) { EXPECT_EQ(r.body, c.body); }
    EXPECT_EQ(r.raw.find("SECRET"), std::string::npos);
  }
}

TEST_F(HttpServerTest, MethodsOtherThanGetHeadPostGet501) {
  WriteFile(root + "/a.txt", "hello");
  // Besides unknown methods, these are refused: a POST with no length or a length of 0, a GET or
  // HEAD with a body, and a request that begins with an empty line.
  const char* requests[] = {
      "PUT /a.txt HTTP/1.0\r\nContent-Length: 1\r\n\r\nx",
      "DELETE /a.txt HTTP/1.0\r\n\r\n",
      "POST /a.txt HTTP/1.0\r\nContent-Length: 0\r\n\r\n",
      "POST /a.txt HTTP/1.0\r\n\r\n",
      "GET /a.txt HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc",
      "HEAD /a.txt HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc",
      "\r\nGET /a.txt HTTP/1.0\r\n\r\n",
  };
  for (const char* request : requests) {
    Response r = Fetch(request);
    EXPECT_EQ(r.statusLine, "HTTP/1.0 501 Not Implemented") << request;
    EXPECT_EQ(r.Names(), (std::vector<std::string>{"Server", "Date"})) << request;
  }
  // The method name is matched without regard to case, and a POST with a body to a plain file is
  // answered with the file, as GET would be.
  Response post = Fetch("post /a.txt HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(post.Status(), 200);
  EXPECT_EQ(post.body, "hello");
}

TEST_F(HttpServerTest, LimitsAnswerClearly) {
  WriteFile(root + "/a.txt", "hello");
  Configure([](CHttpSettings& s) { s.limits.maxBodySize = 1000; });
  EXPECT_EQ(Get("/a.txt", "X-Long: " + std::string(10000, 'a') + "\r\n").statusLine,
            "HTTP/1.0 431 Request Header Fields Too Large");
  EXPECT_EQ(Get("/" + std::string(10000, 'a')).statusLine, "HTTP/1.0 414 Request-URI Too Long");
  // The 200 short headers add up to only 1690 bytes, so this case is about their number and not
  // their size.
  std::string many;
  for (int i = 0; i < 200; ++i) many.append("H").append(std::to_string(i)).append(": v\r\n");
  EXPECT_EQ(Get("/a.txt", many).Status(), 431);
  // The refusal comes before the body, and reaches a client that goes on sending.
  EXPECT_EQ(Fetch("POST /a.txt HTTP/1.0\r\nContent-Length: 1001\r\n\r\n" + std::string(1001, 'b')).statusLine,
            "HTTP/1.0 413 Request Entity Too Large");
  // A body of exactly 1000 bytes is still accepted: the limit itself is allowed and 1001 is the
  // first size refused.
  EXPECT_EQ(Fetch("POST /a.txt HTTP/1.0\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'b')).Status(), 200);
  EXPECT_EQ(Fetch("POST /a.txt HTTP/1.0\r\nContent-Length: ten\r\n\r\n").statusLine, "HTTP/1.0 400 Bad Request");
  // The explicit length of 29 is needed because the string has a zero byte in it; built from the
  // literal alone it would end after "X: ".
  EXPECT_EQ(Fetch(std::string("GET /a.txt HTTP/1.0\r\nX: \0\r\n\r\n", 29)).Status(), 400);
}

TEST_F(HttpServerTest, IdleConnectionIsClosed) {
  Configure([](CHttpSettings& s) { s.idleTimeout = std::chrono::milliseconds(100); });
  int fd = Connect();
  ASSERT_GE(fd, 0);
  SendAll(fd, "GET /a.txt HTTP/1.0\r\nHost: h\r\n");  // and then nothing
  // An idle connection is closed without any answer. If it stayed open, the receive guard would
  // run out after 30 seconds and ReadToEnd would record the failure.
  EXPECT_EQ(ReadToEnd(fd), "");
  close(fd);

  fd = Connect();
  ASSERT_GE(fd, 0);
  // The head is complete here, but just 9 of the 100 promised bytes follow, so this covers the
  // wait for the body.
  SendAll(fd, "POST /a.txt HTTP/1.0\r\nContent-Length: 100\r\n\r\nonly part");
  EXPECT_EQ(ReadToEnd(fd), "");
  close(fd);
}

TEST_F(HttpServerTest, EachArrivalRestartsTheIdleTime) {
  // Sent in pieces, each well within the idle time of the one before, a request takes
  // longer than the idle time in all: the connection must not be closed under it. A run
  // in which this side stalled near the idle time between two pieces proves nothing
  // either way (a busy machine), and is made again.
  Configure([](CHttpSettings& s) { s.idleTimeout = std::chrono::seconds(2); });
  WriteFile(root + "/a.txt", "a");
  const std::string request = "GET /a.txt HTTP/1.0\r\nHost: h\r\nX-Slow: 0123456789\r\n\r\n";
  // Twelve pieces have eleven pauses of 250 ms between them, 2.75 seconds in all: more than the 2
  // seconds of idle time, with each pause far below it.
  const size_t pieces = 12;
  for (int attempt = 1;; ++attempt) {
    int fd = Connect();
    ASSERT_GE(fd, 0);
    auto last = std::chrono::steady_clock::now();
    auto longest = std::chrono::steady_clock::duration::zero();
    for (size_t i = 0; i < pieces; ++i) {
      // Multiplying before dividing makes each piece start where the one before ended, and the
      // last one ends at request.size(), so no byte is lost to rounding.
      const size_t from = request.size() * i / pieces, to = request.size() * (i + 1) / pieces;
      SendAll(fd, request.substr(from, to - from));
      const auto now = std::chrono::steady_clock::now();
      longest = std::max(longest, now - last);
      last = now;
      if (i + 1 < pieces) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    const std::string answer = ReadToEnd(fd);
    close(fd);
    // A gap of 1.5 seconds or more comes too close to the idle time to judge the server, so the
    // run is repeated. The twentieth attempt counts whatever its gaps were, which keeps the loop
    // finite.
    if (longest >= std::chrono::milliseconds(1500) && attempt < 20) continue;
    EXPECT_EQ(answer.substr(0, 15), "HTTP/1.0 200 OK");
    break;
  }
}

// UsePages is not called, so no processor exists. The page must then fail, since sending it like a
// plain file would show its script source.
TEST_F(HttpServerTest, ScriptPagesWithoutAProcessorAre500) {
  WriteFile(root + "/page.html", "<% secret code %>");
  Response r = Get("/page.html");
  EXPECT_EQ(r.statusLine, "HTTP/1.0 500 Internal Server Error");
  EXPECT_EQ(r.raw.find("secret"), std::string::npos);
}

TEST_F(HttpServerTest, ScriptPagesGoThroughTheProcessor) {
  std::string page = "<p>" + std::string(150000, 'p') + "</p>";
  WriteFile(root + "/page.asp", page);
  size_t chunks = 0;
  // The brackets make the borders of the chunks visible in the answer. The page has 150007 bytes,
  // which gives two chunks of 65536 and one of 18935.
  UsePages([&](CRequestSocket& socket, std::string_view chunk) {
    ++chunks;
    socket.AppendResponse("[");
    socket.AppendResponse(chunk);
    socket.AppendResponse("]");
    return IPageProcessor::Result::kContinue;
  });
  Response r = Get("/page.asp");
  EXPECT_EQ(r.Status(), 200);
  // A page has no Content-length or Last-Modified, unlike a file; its end is marked by the close
  // of the connection.
  EXPECT_EQ(r.Names(),
            (std::vector<std::string>{"Server", "Date", "Content-type", "Cache-control", "Pragma", "Cache-control",
                                      "Expires"}));
  EXPECT_EQ(r.Header("Expires"), "Tue, 01 Jan 1980 01:01:00 GMT");
  EXPECT_EQ(chunks, 3u);
  std::string expected = "[" + page.substr(0, 65536) + "][" + page.substr(65536, 65536) + "][" +
                         page.substr(131072) + "]";
  EXPECT_TRUE(r.body == expected);
}

TEST_F(HttpServerTest, RedirectCookieAndTransferFromAPage) {
  WriteFile(root + "/go.html", "before REDIRECT after");
  WriteFile(root + "/t.html", "TRANSFER");
  WriteFile(root + "/cookie.html", "COOKIE");
  WriteFile(root + "/close.html", "CLOSE");
  WriteFile(root + "/a.txt", "target");
  // One function serves all four pages and tells them apart by their text, since the chunk is the
  // file's content.
  UsePages([](CRequestSocket& socket, std::string_view chunk) {
    if (chunk.find("REDIRECT") != std::string_view::npos) {
      // Text appended before a redirect must not reach the client: the answer to go.html has an
      // empty body.
      socket.AppendResponse("dropped");
      socket.Redirect("http://h/x\r\nSet-Cookie: evil=1");
    } else if (chunk == "TRANSFER") {
      socket.AppendResponse("dropped too");
      // Transfer discards what was appended so far and sends the file's own head and content. Text
      // appended afterwards follows the file, while Content-length stays at the 6 bytes of
      // "target".
      EXPECT_TRUE(socket.Transfer("/a.txt"));
      socket.AppendResponse("+rest");
    } else if (chunk == "COOKIE") {
      // The two calls build one cookie. The line break is removed when the head is written, so
      // X-Evil stays part of the value and does not become a header.
      socket.AppendCookie("sid=1\r\nX-Evil: 1");
      socket.AppendCookie("; path=/");
      socket.Redirect("/next");
    } else if (chunk == "CLOSE") {
      // kClose ends the connection with nothing sent, not even a status line.
      return IPageProcessor::Result::kClose;
    }
    return IPageProcessor::Result::kContinue;
  });
  Response go = Get("/go.html");
  EXPECT_EQ(go.statusLine, "HTTP/1.0 302 Redirection");
  EXPECT_EQ(go.Header("Location"), "http://h/xSet-Cookie: evil=1");
  EXPECT_FALSE(go.Has("Set-Cookie"));
  EXPECT_EQ(go.body, "");

  Response t = Get("/t.html");
  EXPECT_EQ(t.Status(), 200);
  EXPECT_EQ(t.Header("Content-length"), "6");
  EXPECT_EQ(t.body, "target+rest");

  // A cookie set by a page goes out with the next head it writes, here the redirect's.
  Response cookie = Get("/cookie.html");
  EXPECT_EQ(cookie.Status(), 302);
  EXPECT_EQ(cookie.Header("Set-Cookie"), "sid=1X-Evil: 1; path=/");
  EXPECT_FALSE(cookie.Has("X-Evil"));
  EXPECT_EQ(cookie.Names(), (std::vector<std::string>{"Server", "Set-Cookie", "Date", "Location"}));

  EXPECT_EQ(Get("/close.html").raw, "");
}

TEST_F(HttpServerTest, FormsReachTheRequest) {
  WriteFile(root + "/form.html", "FORM");
  UsePages([](CRequestSocket& socket, std::string_view) {
    CRequest& request = *socket.GetRequest();
    std::string text = "peer=" + socket.GetPeerName() + "\n";
    text += "q=" + request.GetQueryField("q") + "\n";
    for (const auto& [name, value] : request.GetFormMap()) text += "form:" + name + "=" + value + "\n";
    text += "multipart=" + std::to_string(request.IsMultipart()) + "\n";
    socket.AppendResponse(text);
    return IPageProcessor::Result::kContinue;
  });
  // The pairs are split at "&" first and decoded afterwards, so "a%26b" arrives as "a&b" and does
  // not start a new field. A plus sign becomes a space, and an empty value keeps its field.
  std::string body = "user=J%C3%B6rg+M&pw=a%26b&empty=";
  Response form = Fetch("POST /form.html?q=a+b HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                        "Content-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(form.body, "peer=127.0.0.1\nq=a b\nform:empty=\nform:pw=a&b\nform:user=J\xC3\xB6rg M\nmultipart=0\n");

  // The explicit length keeps the zero byte inside the upload. The line break and the zero byte
  // would trip a parser that reads by lines or by C strings.
  std::string upload = std::string("bin\r\n\0ary", 10);
  std::string multipart = "--Bnd\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nA+B\r\n"
                          "--Bnd\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.bin\"\r\n"
                          "Content-Type: application/octet-stream\r\n\r\n" +
                          upload + "\r\n--Bnd--\r\n";
  Response mp = Fetch("POST /form.html HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=Bnd\r\n"
                      "Content-Length: " +
                      std::to_string(multipart.size()) + "\r\n\r\n" + multipart);
  // In a multipart form the plus sign stays as it is. The uploaded file appears in the map as f[0]
  // with its file name, not its content.
  EXPECT_EQ(mp.body, "peer=127.0.0.1\nq=\nform:f[0]=x.bin\nform:title=A+B\nmultipart=1\n");
}

TEST_F(HttpServerTest, WebLogTakesRequestsAndHeadsWhenLoggingIsOn) {
  WriteFile(root + "/a.txt", "hello");
  Get("/a.txt", "X-Before: 1\r\n");
  {
    // The guard has a block of its own because Configure below takes the same mutex.
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(webLog, "");
  }
  Configure([](CHttpSettings& s) { s.logging = true; });
  // Both the query and the cookie contain the word "secret", so a single search of the log covers
  // the two of them.
  Get("/a.txt?password=query-secret", "X-After: 1\r\nCookie: RODISESSID=cookie-secret\r\n");
  std::lock_guard<std::mutex> guard(lock);
  // The request by its line and header names: a value may be a session id or a password.
  EXPECT_NE(webLog.find("GET /a.txt?... HTTP/1.0 (headers: cookie, x-after)\r\n"), std::string::npos) << webLog;
  EXPECT_NE(webLog.find("HTTP/1.0 200 OK\r\n"), std::string::npos);
  EXPECT_EQ(webLog.find("secret"), std::string::npos) << webLog;
  EXPECT_EQ(webLog.find("hello"), std::string::npos);  // file bodies are not logged
}

// ---- The open step on the profile ------------------------------------------------

class HttpListenStepTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir = (fs::temp_directory_path() / ("http_listen_" + std::to_string(getpid()))).string();
    fs::create_directories(dir);
    // The profile path belongs to the whole process, so it is saved here and put back in TearDown.
    // It must be changed before the first write, or the tests would write to another profile.
    oldProfile = platform::GetProfilePath();
    platform::SetProfilePath(dir + "/rodi.ini");
    services = std::make_shared<CHttpServices>();
    services->writeMainLog = [this](const std::string& text) { mainLog.push_back(text); };
    services->writeWebLog = [this](std::string_view text) { webLog.append(text); };
  }
  void TearDown() override {
    // OpenListenSocket keeps its listener outside the fixture. It has to be closed before io and
    // services are destroyed, and before the next test opens another.
    CloseListenSocket();
    platform::SetProfilePath(oldProfile);
    fs::remove_all(dir);
  }
  bool Logged(const std::string& text) const {
    return std::find(mainLog.begin(), mainLog.end(), text) != mainLog.end();
  }

  std::string dir, oldProfile;
  std::shared_ptr<CHttpServices> services;
  std::vector<std::string> mainLog;
  std::string webLog;
  asio::io_context io;
};

TEST_F(HttpListenStepTest, TakenPortFallsBackAndIsWrittenBack) {
  // Hold a port so that the configured one is taken.
  asio::ip::tcp::acceptor holder(io, asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 0));
  // The holder was bound to port 0, so the number the system chose has to be asked for.
  int taken = holder.local_endpoint().port();
  platform::WriteProfileString("Web", "Root", dir.c_str());
  platform::WriteProfileInt("Web", "Port", taken);
  int hinted = 0;
  ASSERT_TRUE(OpenListenSocket(io, {false, [&](int port) { hinted = port; }}, services));
  int bound = GetListenPort();
  // The fallback port must be the same in all places: the one bound, the one passed to the
  // callback and the one stored in the profile.
  EXPECT_NE(bound, taken);
  EXPECT_NE(bound, 0);
  EXPECT_EQ(hinted, bound);
  EXPECT_EQ(platform::GetProfileInt("Web", "Port", 0), bound);
  EXPECT_TRUE(Logged("Trying other port"));
  EXPECT_TRUE(Logged("Port " + std::to_string(bound) + " has been opened successfully"));
  EXPECT_NE(webLog.find("Port " + std::to_string(bound) + " has been opened successfully\n"), std::string::npos);
  // Stops the test before mainLog[0] is read from a list that may be too short.
  ASSERT_GE(mainLog.size(), 3u);
  EXPECT_EQ(mainLog[0], std::error_code(EADDRINUSE, std::generic_category()).message());

  // A reopen on the port now written keeps it, and its lines start with a tab.
  CloseListenSocket();
  mainLog.clear();
  ASSERT_TRUE(OpenListenSocket(io, {true, nullptr}, services));
  EXPECT_EQ(GetListenPort(), bound);
  EXPECT_TRUE(Logged("\tPort " + std::to_string(bound) + " has been opened successfully"));
}

TEST_F(HttpListenStepTest, EmptyRootBecomesTheHtmlFolder) {
  // Port 0 lets the system choose, and the number it chose is written back over the 0.
  platform::WriteProfileString("Web", "Port", "0");
  ASSERT_TRUE(OpenListenSocket(io, {}, services));
  EXPECT_EQ(platform::GetProfileString("Web", "Root"), fs::current_path().string() + "/HTML");
  EXPECT_EQ(platform::GetProfileInt("Web", "Port", 0), GetListenPort());
}

TEST_F(HttpListenStepTest, SettingsFollowTheProfile) {
  // Backslashes become slashes, while the drive letter and the closing slash are kept.
  platform::WriteProfileString("Web", "Root", "C:\\web\\root\\");
  platform::WriteProfileString("Web", "Port", "8080");
  platform::WriteProfileString("Web", "Logging", "1");
  platform::WriteProfileString("Web", "MaxBodySize", "1000");
  platform::WriteProfileString("Web", "IdleTimeout", "5");
  platform::WriteProfileString("Web", "HeadTimeout", "3");
  platform::WriteProfileString("Web", "MaxConnectionsPerHost", "7");
  platform::WriteProfileString("Current_Session", "SMDRLogPath", "/var/log/smdr.txt");
  CHttpSettings s = ReadHttpSettings();
  EXPECT_EQ(s.webRoot, "C:/web/root/");
  EXPECT_EQ(s.port, 8080);
  EXPECT_TRUE(s.logging);
  EXPECT_EQ(s.limits.maxBodySize, 1000u);
  EXPECT_EQ(s.idleTimeout, std::chrono::seconds(5));
  EXPECT_EQ(s.headTimeout, std::chrono::seconds(3));
  EXPECT_EQ(s.maxConnectionsPerHost, 7u);
  EXPECT_EQ(s.smdrLogPath, "/var/log/smdr.txt");
  EXPECT_EQ(s.webLogPath, "");

  // A change reaches the next connection; missing keys take their defaults.
  platform::WriteProfileString("Web", "Port", "81");
  // A null value removes the key, so the default from HttpLimits applies again.
  platform::WriteProfileString("Web", "MaxBodySize", nullptr);
  platform::WriteProfileString("Web", "IdleTimeout", "x");
  // A timeout of 0 is not taken literally: it gives the default of 10 seconds, just as the
  // unreadable "x" above gives 60.
  platform::WriteProfileString("Web", "HeadTimeout", "0");
  platform::WriteProfileString("Web", "MaxConnectionsPerHost", nullptr);
  s = ReadHttpSettings();
  EXPECT_EQ(s.port, 81);
  EXPECT_EQ(s.limits.maxBodySize, http::HttpLimits().maxBodySize);
  EXPECT_EQ(s.idleTimeout, std::chrono::seconds(60));
  EXPECT_EQ(s.headTimeout, std::chrono::seconds(10));
  EXPECT_EQ(s.maxConnectionsPerHost, 256u);

  // A change another program makes to the file reaches a connection soon after.
  std::ofstream(platform::GetProfilePath()) << "[Web]\nPort=82\n";
  // The change is noticed after some delay, so the loop asks again every 10 ms and stops at the
  // first success. The 10 seconds are only an upper bound; the check after the loop decides the
  // result.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ReadHttpSettings().port != 82 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ReadHttpSettings().port, 82);
}

}  // namespace
