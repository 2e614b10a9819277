// http/request_socket.h: CRequestSocket, one HTTP connection of the web server.
//
// A connection carries exactly one request: it reads the request line, the headers
// and the body into a CRequest, maps the path onto the web root or a virtual file,
// sends a status line, headers and the file in chunks, and closes. Script pages
// (".html", ".asp", ".xmls") go through the connection's page processor chunk by
// chunk; the processor comes from CHttpServices::makePageProcessor.
//
// Everything runs on the thread that runs the io_context (the HTTP engine thread).
// A connection owns itself while it has I/O pending; script objects that keep it
// longer hold it by shared_ptr. A script page's chunk runs on a fiber of its own
// (http/page_fiber.h): a page that waits for a report holds its connection there,
// and the connection answers once the page goes on.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "http/page_fiber.h"
#include "http/request.h"

class CRequestSocket;

/// What a connection reads from the configuration when it is made.
struct CHttpSettings {
  /// Key Root of section Web; empty becomes the HTML folder of the working folder.
  std::string webRoot;
  /// Key Port of section Web: the port redirect URLs name (left out when 80).
  int port = 80;
  /// Key Logging of section Web: each request and response head goes to the web log,
  /// without what they hold in secret (http/log_text.h).
  bool logging = false;
  /// Key MaxBodySize of section Web (bytes) and the fixed head limits.
  http::HttpLimits limits;
  /// Key IdleTimeout of section Web (seconds): a connection that moves no byte for
  /// this long is closed.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};
  /// Key HeadTimeout of section Web (seconds): a connection whose request line and
  /// headers have not all come this long after it was accepted is closed, however
  /// steadily they trickle in.
  std::chrono::milliseconds headTimeout{std::chrono::seconds(10)};
  /// Key MaxConnections of section Web: connections held at once; one more is
  /// answered 503 and closed.
  size_t maxConnections = 1024;
  /// Key MaxConnectionsPerHost of section Web: connections one peer address may hold
  /// at once, so that one host cannot take every place; one more is answered 503.
  size_t maxConnectionsPerHost = 256;
  /// Where bodies too long for memory are gathered: the working folder ("" is the
  /// current folder).
  std::string bodyFolder;
  /// The virtual log files: keys WebLogPath, LogPath, StartupLogPath and SMDRLogPath
  /// of section Current_Session.
  std::string webLogPath, logPath, startupLogPath, smdrLogPath;
  /// The application's logo image; "" when there is none.
  std::string logoPath;
  /// The host names served: the machine's own and those of key HostNames of section
  /// Web. Null serves address literals and localhost alone.
  std::shared_ptr<const http::CHostNames> hostNames;
};

/// Reads the settings from the profile and the application.
CHttpSettings ReadHttpSettings();

/// Logs each entry of a HostNames list that can never match a Host, and why; a list
/// logged already (the last one) is not logged again.
void LogUnusableHostNames(const std::string& list);

/// Runs the code blocks of script pages. One per connection, made on the first chunk
/// of a script page and freed with the connection. The connection owns it: what it
/// keeps (engine, proxy) refers to the connection by plain or weak pointer, since a
/// shared_ptr from there would keep the connection alive for ever. A Transfer to
/// another script page runs that page's first chunk through the same processor,
/// inside the ProcessChunk call that asked for the transfer.
class IPageProcessor {
public:
  enum class Result {
    kContinue,  ///< the chunk was processed (it may have redirected or transferred)
    kClose,     ///< close the connection without further output
  };
  virtual ~IPageProcessor() = default;
  /// Processes one chunk of the page as read from the file. Text goes to the
  /// response through socket.AppendResponse; block state carries over to the next
  /// chunk. The socket's Redirect and Transfer may be called meanwhile.
  virtual Result ProcessChunk(CRequestSocket& socket, std::string_view chunk) = 0;
};

/// What connections use of the rest of the program. Set up before the listener
/// opens; read on the engine thread.
struct CHttpServices {
  /// Read once per connection.
  std::function<CHttpSettings()> readSettings;
  /// Makes the page processor of a connection. Empty: script pages are answered 500
  /// (their source is never sent as it stands).
  std::function<std::unique_ptr<IPageProcessor>(CRequestSocket&)> makePageProcessor;
  /// Appends text as it is to the web log.
  std::function<void(std::string_view)> writeWebLog;
  /// Writes one line to the main log.
  std::function<void(const std::string&)> writeMainLog;
  /// Called when a connection whose page asked for it ends: the program stops.
  std::function<void()> onShutdownRequested;
  /// Whether a request's Cookie header carries a live session with full rights: the
  /// virtual logs hold every extension's lines. Empty: none does, and they are refused.
  std::function<bool(const std::string& cookies)> checkFullRights;
  /// Whether a request may have that file of the web root's folder Reports: a file
  /// named after a session goes to that session alone. Empty: every one may.
  std::function<bool(const std::string& cookies, const std::string& fileName)> mayReadReportFile;
  /// The name a browser saves a report file (of the folder Reports) under, once the
  /// request may have it; "" for none. Empty: no file has one.
  std::function<std::string(const std::string& fileName)> reportFileSaveAs;
};

/// The process-wide services: settings from the profile, the application's logs and
/// its shut-down. The script-page processor is added to them at start-up.
std::shared_ptr<CHttpServices> DefaultHttpServices();

class CRequestSocket : public std::enable_shared_from_this<CRequestSocket> {
public:
  /// Size of a file chunk: files are never held whole in memory.
  static constexpr size_t kChunkSize = 65536;
  /// The default documents of a folder, tried in order.
  static constexpr const char* kDefaultDocuments[] = {"index.html", "index.htm"};

  CRequestSocket(asio::ip::tcp::socket socket, std::shared_ptr<CHttpServices> services);
  /// Leaves the live set, marks the request released and, when a page asked for
  /// it, calls onShutdownRequested.
  ~CRequestSocket();
  CRequestSocket(const CRequestSocket&) = delete;
  CRequestSocket& operator=(const CRequestSocket&) = delete;

  /// Starts reading the request under settings (read by the listener as it
  /// accepted the connection); peer is the address accept gave, "" to ask the socket.
  void Start(CHttpSettings settings, std::string peer = std::string());
  /// Closes the connection now; pending output is dropped.
  void Close();
  bool IsClosed() const { return closed_; }

  // ---- For the page processor and the script objects.
  const std::shared_ptr<CRequest>& GetRequest() const { return request_; }
  const CHttpSettings& GetSettings() const { return settings_; }
  /// The peer's address text; "" before the request is complete.
  const std::string& GetPeerName() const { return request_->GetClientAddress(); }
  /// Appends bytes to the response being built (processed page text).
  void AppendResponse(std::string_view bytes) { out_.append(bytes); }
  /// The text that script methods write while a block runs.
  std::string& ScriptOutput() { return scriptOutput_; }
  /// Appends to the Set-Cookie text (repeated calls are concatenated).
  void AppendCookie(std::string_view text) { cookie_.append(text); }
  const std::string& GetCookieText() const { return cookie_; }
  /// Drops the pending response and answers 302 with Location url instead; no
  /// further chunk of the file follows.
  void Redirect(std::string_view url);
  /// Serves another path (decoded, without a query) on this connection, only while
  /// nothing was sent yet: drops the pending output and the script output, resets
  /// the status and runs method dispatch for path. Text appended afterwards follows
  /// the new response. False when something was sent already.
  bool Transfer(const std::string& path);
  /// The program stops once this connection has ended.
  void RequestShutdown() { shutdownRequested_ = true; }
  /// The server is stopping and the page asked for work that would outlast it: drops
  /// the pending response and answers 503 kMsgStopping instead; no further chunk of
  /// the file follows.
  void AnswerStopping();
  static constexpr char kMsgStopping[] = "the server is stopping";

  /// Around operations that replace files under the web root: every live connection
  /// that is sending a file closes it and remembers its position; Resume reopens and
  /// goes on from there. Engine thread only.
  static void SuspendFileTransfers();
  static void ResumeFileTransfers();
  /// At a stop whose time is up: every page that still waits on its fiber is answered
  /// 503 kMsgStopping at once (when nothing of it was sent yet) and its connection
  /// closed; the fibers are never run again. The number answered so. Engine thread only.
  static size_t AnswerWaitingPages();
  /// The number of live connection objects.
  static size_t LiveCount();
  /// The number of connections whose socket is open (the ones MaxConnections counts).
  static size_t OpenCount();
  /// The number of them that peer (an address as the listener writes it) holds.
  static size_t OpenCountOf(const std::string& peer);
  /// Answers a connection beyond MaxConnections with a status-only 503 and closes it,
  /// without reading its request.
  static void Refuse(asio::ip::tcp::socket& socket);
  /// Every place is taken and one more comes: closes the connection still reading its
  /// request that has made the least progress, so that slow senders cannot keep a
  /// client with a whole request out. False when none reads its request any more.
  static bool GiveWayToNewcomer();
  /// After the head's time a body must come at this many bytes a second at least.
  static constexpr uint64_t kMinBodyRate = 1024;

private:
  void ArmTimer();
  void WaitForDeadline();
  /// When the connection is closed unless something happens: idle for too long, or
  /// still without its whole head.
  asio::steady_timer::time_point Deadline() const;
  /// The connection no longer counts against its peer's places.
  void LeavePeer();
  void Read();
  void OnRead(const std::error_code& error, size_t count);
  void Dispatch();
  void DispatchMethod();
  /// 0 when a file was resolved (or a response was written), else the status.
  int ResolvePath();
  /// Opens a path the path cache knows as a regular file under the root: true when it is
  /// open and ready to send, false when it must be found afresh.
  bool OpenKnownFile(const std::string& full, const std::string& realRoot, const std::string& urlPath);
  /// False for a file of the folder Reports that the request's sessions did not make.
  bool MayReadReportFile(const std::string& real, const std::string& realRoot);
  void SetFileKind(std::string extension, bool virtualFile);
  void SendHead();
  /// Reads the next chunk of the file into the output, running it through the page
  /// processor for a script page. True when that page now waits on its fiber: the
  /// rest of the request then runs when it goes on (AfterPageWait).
  bool ReadChunk();
  /// Runs one chunk of a script page through the processor.
  void ProcessPageChunk(const std::string& chunk, uint64_t size);
  /// The rest of the request once a page that waited has run its chunk.
  void AfterPageWait();
  std::string ScriptPageHead();
  /// Puts the script page's head at position at of the output, unless a redirect or
  /// transfer (generation) replaced the response or the connection closed.
  void InsertScriptPageHead(size_t at, unsigned generation);
  void Flush();
  /// Reads and drops what the peer sends after its request, until it closes: after the
  /// response that ends the connection; while a page waits, it cuts the page's sleeps.
  void Drain();
  void OnWrite(const std::error_code& error, size_t count);
  void SendStatusOnly(int status);
  /// A status with a short page of its own in place of the usual one.
  void SendStatusPage(int status, const std::string& body);
  void SendRedirect(const std::string& url);
  void AppendHead(std::string head);
  void CloseFile();
  void Log(std::string_view text);

  std::shared_ptr<CHttpServices> services_;
  CHttpSettings settings_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer timer_;
  asio::steady_timer::time_point idleDeadline_{};  // closed when idle past it
  asio::steady_timer::time_point headDeadline_{};  // closed when the head is not in by then
  asio::steady_timer::time_point acceptedAt_{};
  asio::steady_timer::time_point bodyStart_{};     // the head was whole; zero before
  uint64_t bytesIn_ = 0;                           // received so far
  bool reading_ = false;                           // still reading its request
  bool idleWaiting_ = false;                       // a wait for the deadline is in flight
  std::string scriptOutput_;
  std::shared_ptr<CRequest> request_;
  CRequestParser parser_;
  std::array<char, 16384> readBuffer_;
  std::string out_;        // the response waiting to be sent
  int file_ = -1;          // the file being sent
  struct stat fileStat_ {};  // its stat when it was opened
  uint64_t fileOffset_ = 0;
  bool fileSuspended_ = false;
  bool closed_ = false;
  bool sendShut_ = false;  // the response is complete and our side shut
  bool lingering_ = false;  // the response is sent: the peer's close ends the connection
  bool draining_ = false;   // a read of Drain is in flight
  bool peerGone_ = false;   // the peer closed or reset while a page waited
  // Ends the sleeps of the connection's page once the peer has gone.
  std::shared_ptr<http::CPageFiber::SleepCut> sleepCut_;
  bool readExactly_ = false;  // a request without a body ended the bytes received
  std::string peer_;
  bool peerCounted_ = false;  // counted in its peer's open connections
  bool writing_ = false;
  bool headOnly_ = false;
  bool scriptPage_ = false;
  bool noCache_ = false;
  bool cacheableImage_ = false;
  std::string saveAs_;  // a report file's name for the browser to save it under
  bool virtualFile_ = false;  // one of the logs: never cached
  bool shutdownRequested_ = false;
  // A chunk of a script page is running (possibly waiting on its fiber).
  bool pageBusy_ = false;
  // The fiber of that chunk waits: the rest of the request runs when it ends.
  bool pageResumed_ = false;
  // The script page's head, put in front of its first chunk once that has run.
  bool pendingHead_ = false;
  size_t pendingHeadAt_ = 0;
  unsigned pendingHeadGeneration_ = 0;
  std::string extension_;  // of the name asked for: it decides the type and caching
  std::string realRoot_;   // the web root the file was found under; "" for the virtual files
  unsigned generation_ = 0;  // grows when Redirect or Transfer replaces the response
  std::string cookie_;
  std::unique_ptr<IPageProcessor> processor_;
};
