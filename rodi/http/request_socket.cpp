// http/request_socket.cpp: one HTTP connection: reading the request, resolving its
// path, the response head and the file's chunks.
#include "http/request_socket.h"

#include <platform/profile.h>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <asio/write.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "app/rodi_app.h"
#include "app/rodiapp_startup.h"
#include "app/utils.h"
#include "http/log_text.h"
#include "http/mime_types.h"
#include "http/page_fiber.h"
#include "http/response.h"
#include "storage/storage.h"

namespace {

// After the response, the peer gets this long to close its side, so that closing
// ours does not reset a connection whose last bytes it has not read yet.
constexpr std::chrono::seconds kLingerTime{2};
constexpr int kImageExpirySeconds = 3600;

std::mutex g_liveLock;
std::set<CRequestSocket*> g_live;
// Connections made and not yet closed.
std::atomic<size_t> g_open{0};
// The same by peer address, for those whose address is known.
std::mutex g_peersLock;
std::unordered_map<std::string, size_t> g_peers;

std::string Lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string Uppered(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Paths written by pages through the profile carry backslashes.
std::string SlashPath(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

std::string CurrentDir() {
  char buffer[PATH_MAX];
  return getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string(".");
}

// The report folder's own path as files below it start, "<root>/Reports/".
std::string ReportFolderOf(const std::string& realRoot) {
  return (realRoot == "/" ? std::string() : realRoot) + "/Reports/";
}

// Whether the file lies anywhere below the web root's report folder.
bool IsReportFile(const std::string& real, const std::string& realRoot) {
  const std::string folder = ReportFolderOf(realRoot);
  return real.size() > folder.size() && real.compare(0, folder.size(), folder) == 0;
}

bool IsUnder(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path.size() >= root.size() && path.compare(0, root.size(), root) == 0 &&
         (path.size() == root.size() || path[root.size()] == '/');
}

// A path for a Location header: bytes that a URL cannot carry as they are, escaped.
std::string UrlPath(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : path) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::strchr("-._~/!$&'()*+,;=:@", c) != nullptr) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The host of a Host header without its port; "" when it holds anything a host name
// or address cannot, so that a forged header cannot shape the redirect.
std::string HostOf(const std::string& header) {
  std::string host;
  if (!header.empty() && header[0] == '[') {
    size_t close = header.find(']');
    if (close == std::string::npos) return std::string();
    host = header.substr(0, close + 1);
  } else {
    host = header.substr(0, header.find(':'));
  }
  for (char c : host)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          std::strchr(".-_[]:", c) != nullptr))
      return std::string();
  return host;
}

// realpath makes a system call for every component of the path, and every request
// resolves the web root and its file. A resolved path is taken again for a second at
// most. It is safe because a file resolved so is opened with no link followed
// (OpenResolved): a component that became a link since then fails the open, which
// then resolves afresh. Without openat2 nothing is kept.
class RealPathCache {
public:
  static RealPathCache& Get() {
    static RealPathCache cache;
    return cache;
  }
  bool Resolve(const std::string& path, std::string& real) {
    const auto now = std::chrono::steady_clock::now();
    if (enabled_) {
      std::lock_guard<std::mutex> guard(lock_);
      auto it = entries_.find(path);
      if (it != entries_.end() && now - it->second.at < kMaxAge) {
        real = it->second.real;
        return true;
      }
    }
    char buffer[PATH_MAX];
    if (!realpath(path.c_str(), buffer)) return false;
    real = buffer;
    if (enabled_) {
      std::lock_guard<std::mutex> guard(lock_);
      if (entries_.size() >= kMaxEntries) entries_.clear();
      entries_[path] = Entry{real, now, false};
    }
    return true;
  }
  // A path whose stat found a regular file when it was resolved: it is opened without
  // a stat of its own while the entry lasts, and the open tells whether it still is one.
  void MarkRegular(const std::string& path) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = entries_.find(path);
    if (it != entries_.end()) it->second.regular = true;
  }
  bool KnownRegular(const std::string& path, std::string& real) {
    if (!enabled_) return false;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> guard(lock_);
    auto it = entries_.find(path);
    if (it == entries_.end() || !it->second.regular || now - it->second.at >= kMaxAge) return false;
    real = it->second.real;
    return true;
  }
  void Forget(const std::string& path) {
    std::lock_guard<std::mutex> guard(lock_);
    entries_.erase(path);
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    entries_.clear();
  }
  void Disable() {
    enabled_ = false;
    Clear();
  }

private:
  struct Entry {
    std::string real;
    std::chrono::steady_clock::time_point at;
    bool regular;
  };
  static constexpr auto kMaxAge = std::chrono::seconds(1);
  static constexpr size_t kMaxEntries = 1024;
  std::atomic<bool> enabled_{true};
  std::mutex lock_;
  std::unordered_map<std::string, Entry> entries_;
};

// Opens a file whose path realpath gave, for reading. When a component has become a
// symbolic link since, the path is resolved again and must still lie under root.
// kOutsideRoot when it no longer does; -1 when it cannot be opened.
constexpr int kOutsideRoot = -2;
int OpenResolved(const std::string& path, const std::string& realRoot, int flags = 0) {
  struct open_how how {};
  how.flags = O_RDONLY | O_CLOEXEC | flags;
  how.resolve = RESOLVE_NO_SYMLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
  if (fd >= 0 || (errno != ELOOP && errno != ENOSYS && errno != EPERM && errno != EINVAL)) return fd;
  if (errno == ELOOP) {
    RealPathCache::Get().Clear();
  } else {
    RealPathCache::Get().Disable();
  }
  char real[PATH_MAX];
  if (!realpath(path.c_str(), real)) return -1;
  if (!IsUnder(real, realRoot)) return kOutsideRoot;
  return ::open(real, O_RDONLY | O_CLOEXEC | flags);
}

bool FileInfoOf(const struct stat& st, CRequestFileInfo& info) {
  info.exists = true;
  info.isFolder = S_ISDIR(st.st_mode);
  info.size = static_cast<uint64_t>(st.st_size);
  info.lastWrite = st.st_mtime;
  return S_ISDIR(st.st_mode) || S_ISREG(st.st_mode);
}

bool StatFile(const std::string& path, CRequestFileInfo& info) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && FileInfoOf(st, info);
}

}  // namespace

void LogUnusableHostNames(const std::string& list) {
  // The settings are read again every second while requests come: each value once.
  static std::mutex lock;
  static std::string told;
  {
    std::lock_guard<std::mutex> guard(lock);
    if (list == told) return;
    told = list;
  }
  for (const std::string& entry : http::SplitHostNames(list)) {
    const std::string fault = http::HostNameEntryFault(entry);
    if (!fault.empty())
      LogMain("The entry \"%.256s\" of HostNames in section [Web] can never match: %s. It is ignored.",
              entry.c_str(), fault.c_str());
  }
}

namespace {

CHttpSettings ReadSettingsNow() {
  CHttpSettings s;
  s.webRoot = SlashPath(platform::GetProfileString("Web", "Root"));
  if (s.webRoot.empty()) {
    s.webRoot = CurrentDir() + "/HTML";
    platform::WriteProfileString("Web", "Root", s.webRoot.c_str());
  }
  s.port = SafeAtoi(platform::GetProfileString("Web", "Port").c_str());
  if (s.port <= 0) s.port = 80;
  s.logging = platform::GetProfileInt("Web", "Logging", 0) != 0;
  std::string maxBody = platform::GetProfileString("Web", "MaxBodySize");
  if (!maxBody.empty()) {
    unsigned long long value = std::strtoull(maxBody.c_str(), nullptr, 10);
    if (value > 0) s.limits.maxBodySize = value;
  }
  int idle = platform::GetProfileInt("Web", "IdleTimeout", 60);
  if (idle > 0) s.idleTimeout = std::chrono::seconds(idle);
  int head = platform::GetProfileInt("Web", "HeadTimeout", 10);
  if (head > 0) s.headTimeout = std::chrono::seconds(head);
  int maxConnections = platform::GetProfileInt("Web", "MaxConnections", 1024);
  if (maxConnections > 0) s.maxConnections = static_cast<size_t>(maxConnections);
  int perHost = platform::GetProfileInt("Web", "MaxConnectionsPerHost", 256);
  if (perHost > 0) s.maxConnectionsPerHost = static_cast<size_t>(perHost);
  std::string maxForm = platform::GetProfileString("Web", "MaxFormSize");
  if (!maxForm.empty()) {
    unsigned long long value = std::strtoull(maxForm.c_str(), nullptr, 10);
    if (value > 0) s.limits.maxFormSize = value;
  }
  s.bodyFolder = GetApp()->GetWorkingDir();
  s.webLogPath = SlashPath(platform::GetProfileString("Current_Session", "WebLogPath"));
  s.logPath = SlashPath(platform::GetProfileString("Current_Session", "LogPath"));
  s.startupLogPath = SlashPath(platform::GetProfileString("Current_Session", "StartupLogPath"));
  s.smdrLogPath = SlashPath(platform::GetProfileString("Current_Session", "SMDRLogPath"));
  s.logoPath = GetApp()->GetLogoName();
  std::vector<std::string> names = http::MachineHostNames();
  const std::string hostNames = platform::GetProfileString("Web", "HostNames");
  LogUnusableHostNames(hostNames);
  for (std::string& name : http::SplitHostNames(hostNames)) names.push_back(std::move(name));
  s.hostNames = std::make_shared<const http::CHostNames>(names);
  return s;
}

// What the settings were read from: the profile file as it was then.
struct SettingsSource {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  struct timespec modified {};
  std::chrono::steady_clock::time_point readAt;
  std::chrono::steady_clock::time_point lookedAt;  // the last stat of the file
  uint64_t changes = 0;                            // the process's own profile writes then
};

}  // namespace

CHttpSettings ReadHttpSettings() {
  // Reading the profile costs a dozen file reads; a connection takes the settings
  // of the one before while the file is unchanged, and never older than a second,
  // so a change that left no trace in the file's attributes still takes effect.
  // The file is looked at every tenth of a second at most; sooner only when this
  // process wrote a profile since, which it counts.
  static std::mutex lock;
  static SettingsSource source;
  static CHttpSettings cached;
  constexpr auto kMaxAge = std::chrono::seconds(1);
  constexpr auto kLookEvery = std::chrono::milliseconds(100);

  const uint64_t changes = platform::ProfileChangeCount();
  const auto clock = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> guard(lock);
    if (source.size >= 0 && changes == source.changes && clock - source.lookedAt < kLookEvery) return cached;
  }
  SettingsSource now;
  now.path = platform::GetProfilePath();
  now.readAt = now.lookedAt = clock;
  now.changes = changes;
  struct stat st {};
  if (::stat(now.path.c_str(), &st) == 0) {
    now.device = st.st_dev;
    now.inode = st.st_ino;
    now.size = st.st_size;
    now.modified = st.st_mtim;
  }
  std::lock_guard<std::mutex> guard(lock);
  if (now.size >= 0 && now.path == source.path && now.device == source.device && now.inode == source.inode &&
      now.size == source.size && now.modified.tv_sec == source.modified.tv_sec &&
      now.modified.tv_nsec == source.modified.tv_nsec && now.readAt - source.readAt < kMaxAge) {
    source.lookedAt = clock;
    source.changes = changes;
    return cached;
  }
  cached = ReadSettingsNow();
  source = now;
  return cached;
}

std::shared_ptr<CHttpServices> DefaultHttpServices() {
  static const std::shared_ptr<CHttpServices> services = [] {
    auto s = std::make_shared<CHttpServices>();
    s->readSettings = ReadHttpSettings;
    s->writeWebLog = [](std::string_view text) { CStorage::GetInstance()->WriteWebLog(std::string(text).c_str()); };
    s->writeMainLog = [](const std::string& text) { LogMain("%s", text.c_str()); };
    s->onShutdownRequested = [] { GetApp()->Startup().RequestShutdown(); };
    return s;
  }();
  return services;
}

// ---- Life and I/O -------------------------------------------------------------------

CRequestSocket::CRequestSocket(asio::ip::tcp::socket socket, std::shared_ptr<CHttpServices> services)
    : services_(std::move(services)),
      socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      request_(std::make_shared<CRequest>()) {
  ++g_open;
  std::lock_guard<std::mutex> guard(g_liveLock);
  g_live.insert(this);
}

CRequestSocket::~CRequestSocket() {
  if (!closed_) --g_open;
  LeavePeer();
  {
    std::lock_guard<std::mutex> guard(g_liveLock);
    g_live.erase(this);
  }
  CloseFile();
  request_->MarkReleased();
  processor_.reset();
  if (shutdownRequested_ && services_->onShutdownRequested) services_->onShutdownRequested();
}

size_t CRequestSocket::LiveCount() {
  std::lock_guard<std::mutex> guard(g_liveLock);
  return g_live.size();
}

size_t CRequestSocket::OpenCount() { return g_open; }

size_t CRequestSocket::OpenCountOf(const std::string& peer) {
  std::lock_guard<std::mutex> guard(g_peersLock);
  auto it = g_peers.find(peer);
  return it == g_peers.end() ? 0 : it->second;
}

void CRequestSocket::LeavePeer() {
  if (!peerCounted_) return;
  peerCounted_ = false;
  std::lock_guard<std::mutex> guard(g_peersLock);
  auto it = g_peers.find(peer_);
  if (it != g_peers.end() && --it->second == 0) g_peers.erase(it);
}

void CRequestSocket::Refuse(asio::ip::tcp::socket& socket) {
  // The head fits the empty send buffer of a new socket: it goes without waiting.
  const std::string head = http::CResponseHead(503, std::string(), time(nullptr)).Finish();
  std::error_code ignored;
  socket.non_blocking(true, ignored);
  socket.send(asio::buffer(head), 0, ignored);
  socket.shutdown(asio::socket_base::shutdown_send, ignored);
  // What the peer sent already is read, so that the close ends the connection with
  // a FIN after the answer and not with a reset that could overtake it.
  std::array<char, 4096> drain;
  for (size_t total = 0; total < 16 * drain.size();) {
    size_t n = socket.receive(asio::buffer(drain), 0, ignored);
    if (n == 0) break;
    total += n;
  }
  socket.close(ignored);
}

void CRequestSocket::Start(CHttpSettings settings, std::string peer) {
  settings_ = std::move(settings);
  peer_ = std::move(peer);
  if (peer_.empty()) {
    std::error_code error;
    auto endpoint = socket_.remote_endpoint(error);
    if (!error) peer_ = endpoint.address().to_string();
  }
  if (!peer_.empty() && !closed_) {
    std::lock_guard<std::mutex> guard(g_peersLock);
    ++g_peers[peer_];
    peerCounted_ = true;
  }
  acceptedAt_ = asio::steady_timer::clock_type::now();
  reading_ = true;
  parser_ = CRequestParser(settings_.limits, settings_.bodyFolder);
  headDeadline_ = asio::steady_timer::clock_type::now() + settings_.headTimeout;
  Read();
}

void CRequestSocket::Close() {
  if (closed_) return;
  closed_ = true;
  --g_open;
  LeavePeer();
  std::error_code ignored;
  // After the response our side is shut already, and the peer's end is all that is left.
  if (!sendShut_) socket_.shutdown(asio::socket_base::shutdown_both, ignored);
  socket_.close(ignored);
  timer_.cancel();
  CloseFile();
}

void CRequestSocket::ArmTimer() {
  // Activity moves the deadline only: the one wait in flight looks at it when it ends,
  // so a request costs one wait instead of one per read and write.
  idleDeadline_ = asio::steady_timer::clock_type::now() + settings_.idleTimeout;
  if (!idleWaiting_) WaitForDeadline();
}

asio::steady_timer::time_point CRequestSocket::Deadline() const {
  // A head must come whole in its time, or slow senders could hold every place.
  if (parser_.InHead()) return std::min(idleDeadline_, headDeadline_);
  // A body gets the head's time and then must keep up a minimum rate, however small the
  // pieces that keep it from being idle.
  if (parser_.InBody() && bodyStart_ != asio::steady_timer::time_point()) {
    const auto earned = std::chrono::milliseconds(request_->GetBody().Size() * 1000 / kMinBodyRate);
    return std::min(idleDeadline_, bodyStart_ + settings_.headTimeout + earned);
  }
  return idleDeadline_;
}

bool CRequestSocket::GiveWayToNewcomer() {
  // Among the connections still reading their request, the one that has made the least
  // progress: the fewest bytes for its age (a second at least, so that one just made is
  // not judged on its first moment), then the one whose host holds the most places, then
  // the oldest. Bytes the system holds for a connection not read yet count as received.
  // One made less than a second ago that nothing has been read from yet is only chosen
  // when no other can give way: its request may simply not have crossed the wire yet, or
  // lie whole in the system's buffer, not read only because this thread is busy.
  struct Candidate {
    CRequestSocket* socket;
    bool unheard;   // younger than a second and nothing read yet
    uint64_t rate;  // bytes per thousand seconds
    size_t hostCount;
    asio::steady_timer::time_point accepted;
  };
  const auto now = asio::steady_timer::clock_type::now();
  std::optional<Candidate> worst;
  std::shared_ptr<CRequestSocket> victim;
  {
    std::lock_guard<std::mutex> guard(g_liveLock);
    {
      std::lock_guard<std::mutex> peers(g_peersLock);
      for (CRequestSocket* socket : g_live) {
        if (!socket->reading_ || socket->closed_) continue;
        uint64_t bytes = socket->bytesIn_;
        if (bytes == 0) {
          std::error_code ignored;
          bytes = socket->socket_.available(ignored);
        }
        const int64_t ageMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - socket->acceptedAt_).count();
        const bool unheard = socket->bytesIn_ == 0 && ageMs < 1000;
        const uint64_t rate = bytes * 1000000 / static_cast<uint64_t>(std::max<int64_t>(1000, ageMs));
        auto it = g_peers.find(socket->peer_);
        const size_t hostCount = it == g_peers.end() ? 0 : it->second;
        const bool older = socket->acceptedAt_ < (worst ? worst->accepted : now);
        const bool worse =
            !worst || (unheard != worst->unheard
                           ? !unheard
                           : rate < worst->rate ||
                                 (rate == worst->rate &&
                                  (hostCount > worst->hostCount || (hostCount == worst->hostCount && older))));
        if (worse) worst = Candidate{socket, unheard, rate, hostCount, socket->acceptedAt_};
      }
    }
    if (worst) victim = worst->socket->weak_from_this().lock();
  }
  if (!victim) return false;
  // Closed outside the locks: a connection that goes takes them itself.
  victim->Close();
  return true;
}

void CRequestSocket::WaitForDeadline() {
  idleWaiting_ = true;
  timer_.expires_at(Deadline());
  timer_.async_wait([weak = weak_from_this()](const std::error_code& error) {
    if (error) return;  // cancelled: closed, or the linger wait took the timer over
    auto self = weak.lock();
    // A wait that ended just as the linger wait took the timer over must leave it be.
    if (!self || self->closed_ || !self->idleWaiting_) return;
    if (self->pageBusy_) {
      // A page that waits for its report is working, not idle.
      self->idleDeadline_ = asio::steady_timer::clock_type::now() + self->settings_.idleTimeout;
      self->WaitForDeadline();
    } else if (asio::steady_timer::clock_type::now() < self->Deadline()) {
      self->WaitForDeadline();
    } else {
      self->Close();
    }
  });
}

void CRequestSocket::Read() {
  ArmTimer();
  socket_.async_read_some(asio::buffer(readBuffer_), [self = shared_from_this()](const std::error_code& error,
                                                                                 size_t count) {
    self->OnRead(error, count);
  });
}

void CRequestSocket::OnRead(const std::error_code& error, size_t count) {
  if (closed_) return;
  if (error) {
    // The peer went away (or the read failed) before the request was complete.
    Close();
    return;
  }
  bytesIn_ += count;
  const char* data = readBuffer_.data();
  auto [result, used] = parser_.Parse(*request_, data, count);
  switch (result) {
    case CRequestParser::Result::kIndeterminate:
      // The body's time runs from the end of the head.
      if (parser_.InBody() && bodyStart_ == asio::steady_timer::time_point())
        bodyStart_ = asio::steady_timer::clock_type::now();
      Read();
      return;
    case CRequestParser::Result::kRefused:
      reading_ = false;
      if (settings_.logging) Log(http::RequestForLog(*request_));
      if (!parser_.ErrorText().empty() && services_->writeMainLog)
        services_->writeMainLog("Request body not stored: " + parser_.ErrorText());
      SendStatusOnly(parser_.ErrorStatus());
      Flush();
      return;
    case CRequestParser::Result::kComplete:
      reading_ = false;
      if (settings_.logging) Log(http::RequestForLog(*request_));
      readExactly_ = used == count && request_->GetBody().Empty();
      if (request_->IsMultipartType() && request_->IsFormTooLarge()) {
        // The fields of a form, its files aside, are held in memory once parsed.
        SendStatusOnly(413);
        Flush();
        return;
      }
      // The bytes are dropped; the log, which logins with full rights read, says how
      // many and never what: they may hold another request's cookie or a body's password.
      if (used < count && services_->writeMainLog)
        services_->writeMainLog("WARNING! Data after request done:" +
                                http::ExtraDataForLog(std::string_view(data + used, count - used)));
      Dispatch();
      return;
  }
}

void CRequestSocket::Dispatch() {
  if (peer_.empty()) {
    std::error_code error;
    auto peer = socket_.remote_endpoint(error);
    if (!error) peer_ = peer.address().to_string();
  }
  request_->SetClientAddress(peer_);
  DispatchMethod();
  Flush();
}

void CRequestSocket::Flush() {
  // A page that waits goes on with this once it has run its chunk (AfterPageWait).
  if (closed_ || writing_ || pageBusy_) return;
  while (out_.empty() && file_ >= 0 && !closed_)
    if (ReadChunk()) return;
  if (closed_) return;
  if (out_.empty()) {
    // All sent. A request without a body that ended what was received leaves nothing
    // unread that could turn the close into a reset: close now, as a busy server must.
    if (readExactly_) {
      Close();
      return;
    }
    // Else end our side and give the peer a moment to read and close its own.
    std::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_send, ignored);
    sendShut_ = !ignored;
    idleWaiting_ = false;
    timer_.expires_after(kLingerTime);
    timer_.async_wait([weak = weak_from_this()](const std::error_code& e) {
      if (auto self = weak.lock(); self && !e) self->Close();
    });
    lingering_ = true;
    if (peerGone_) {
      Close();
      return;
    }
    Drain();
    return;
  }
  writing_ = true;
  ArmTimer();
  asio::async_write(socket_, asio::buffer(out_), [self = shared_from_this()](const std::error_code& error,
                                                                             size_t count) {
    self->OnWrite(error, count);
  });
}

void CRequestSocket::Drain() {
  if (draining_) return;  // one read at a time; it goes on by itself
  draining_ = true;
  socket_.async_read_some(asio::buffer(readBuffer_), [self = shared_from_this()](const std::error_code& error, size_t) {
    self->draining_ = false;
    if (self->closed_) return;
    if (!error) {
      self->Drain();  // whatever still comes is dropped
      return;
    }
    // The peer has closed or reset the connection. After the response that ends it; while
    // a page waits, the page's sleeps end (a held login attempt is answered at once,
    // unchecked), and the connection ends once the page has.
    if (self->lingering_) {
      self->Close();
      return;
    }
    self->peerGone_ = true;
    if (self->sleepCut_) self->sleepCut_->Cut();
  });
}

void CRequestSocket::OnWrite(const std::error_code& error, size_t count) {
  writing_ = false;
  request_->AddBytesSent(count);
  if (closed_) return;
  if (error) {
    Close();
    return;
  }
  out_.clear();
  Flush();
}

void CRequestSocket::Log(std::string_view text) {
  if (services_->writeWebLog) services_->writeWebLog(text);
}

// ---- Dispatch -----------------------------------------------------------------------

void CRequestSocket::DispatchMethod() {
  std::string method = Uppered(request_->GetMethod());
  bool hasBody = !request_->GetBody().Empty();
  headOnly_ = false;
  if ((method == "GET" && !hasBody) || (method == "POST" && hasBody)) {
  } else if (method == "HEAD" && !hasBody) {
    headOnly_ = true;
  } else {
    SendStatusOnly(501);
    return;
  }
  // A page of another site whose name was pointed at this server's address (DNS
  // rebinding) is, to the browser, of this server's origin: nothing is served under a
  // name the server does not answer to, a file no more than a page. A request without
  // Host (HTTP/1.0, a script) names none.
  if (const std::string* host = request_->GetHeaders().Find("host")) {
    static const http::CHostNames kLiteralsOnly;
    if (!(settings_.hostNames ? *settings_.hostNames : kLiteralsOnly).Serves(*host)) {
      if (services_->writeMainLog) services_->writeMainLog(http::UnservedHostForLog(*request_, peer_));
      SendStatusPage(421, http::MisdirectedPage(*host));
      return;
    }
  }
  // A form of another site, or of another port of this host, comes with the browser's
  // cookie (a top-level post within the site carries even a Lax one): whatever it sends
  // is refused here, before any page runs, so that no page logs the browser in or
  // out or makes a report for it. The pages judge their own GETs that change anything.
  if (method != "GET" && method != "HEAD" && request_->IsCrossOrigin()) {
    if (services_->writeMainLog) services_->writeMainLog(http::CrossOriginForLog(*request_, peer_));
    SendStatusPage(403, http::CrossOriginPage());
    return;
  }
  int status = ResolvePath();
  if (status != 0) {
    SendStatusOnly(status);
    return;
  }
  if (request_->GetStatus() != 0) return;  // answered by a redirect
  SendHead();
}

int CRequestSocket::ResolvePath() {
  scriptPage_ = noCache_ = cacheableImage_ = virtualFile_ = false;
  saveAs_.clear();
  realRoot_.clear();
  const std::string& path = request_->GetPath();
  std::string lower = Lowered(path);

  const std::string* virtualFile = nullptr;
  bool isLog = true;
  if (lower == "/weblog.txt") {
    virtualFile = &settings_.webLogPath;
  } else if (lower == "/billlog.txt") {
    virtualFile = &settings_.logPath;
  } else if (lower == "/startuplog.txt") {
    virtualFile = &settings_.startupLogPath;
  } else if (lower == "/smdrlog.txt") {
    virtualFile = &settings_.smdrLogPath;
  } else if (lower == "/logo.gif" || lower == "/logo.jpg" || lower == "/logo.jpeg" || lower == "/logo.png") {
    virtualFile = &settings_.logoPath;
    isLog = false;
  }

  std::string file;
  CRequestFileInfo info;
  if (virtualFile) {
    // The logs hold every call line and request: for a login with full rights only.
    if (isLog && !(services_->checkFullRights && services_->checkFullRights(request_->GetHeader("cookie"))))
      return 403;
    if (virtualFile->empty() || !StatFile(*virtualFile, info) || info.isFolder) return 404;
    file = *virtualFile;
    virtualFile_ = isLog;
  } else {
    std::vector<std::string> names;
    if (int refused = http::SplitRequestPath(path, names)) return refused;
    std::string root = settings_.webRoot;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    std::string realRoot;
    if (root.empty() || !RealPathCache::Get().Resolve(root, realRoot)) return 404;

    std::string wholePath;
    for (const std::string& name : names) wholePath += "/" + name;
    if (OpenKnownFile(root + wholePath, realRoot, wholePath)) return 0;

    // The longest leading part of the path that exists; the rest is path info.
    size_t found = names.size() + 1;
    std::string candidate;
    struct stat st {};
    for (size_t k = names.size() + 1; k-- > 0;) {
      candidate = root;
      for (size_t i = 0; i < k; ++i) candidate += "/" + names[i];
      info = CRequestFileInfo();
      if (::stat(candidate.c_str(), &st) == 0) {
        found = k;
        break;
      }
    }
    if (found > names.size()) return 404;
    std::string real;
    if (!RealPathCache::Get().Resolve(candidate, real)) return 404;
    // Nothing outside the web root is served, whatever symbolic link leads there.
    if (!IsUnder(real, realRoot)) {
      // Not kept: a link put right again must not stay refused for the cache's time.
      RealPathCache::Get().Forget(candidate);
      return 403;
    }
    // Devices and pipes are refused: opening a pipe would stall the whole server. The
    // stat of the path asked for followed its links to the same file.
    if (!FileInfoOf(st, info)) return 403;
    // A session's report file is not there for anyone else.
    if (!MayReadReportFile(real, realRoot)) return 404;
    realRoot_ = realRoot;
    if (found == names.size() && S_ISREG(st.st_mode)) RealPathCache::Get().MarkRegular(candidate);

    std::string urlPath;
    for (size_t i = 0; i < found; ++i) urlPath += "/" + names[i];
    if (found < names.size()) {
      if (info.isFolder) return 404;
      std::string pathInfo;
      for (size_t i = found; i < names.size(); ++i) pathInfo += "/" + names[i];
      request_->SetPathInfo(pathInfo, root + pathInfo);
    } else if (info.isFolder) {
      for (const char* document : kDefaultDocuments) {
        CRequestFileInfo docInfo;
        if (StatFile(real + "/" + document, docInfo) && !docInfo.isFolder) {
          std::string host = HostOf(request_->GetHeader("host"));
          if (host.empty()) {
            // No usable Host header: the server's own address reaches this server;
            // the peer's would send the browser to itself.
            std::error_code error;
            auto local = socket_.local_endpoint(error);
            if (!error) {
              host = local.address().to_string();
              if (local.address().is_v6()) host = "[" + host + "]";
            }
          }
          std::string url = "http://" + host;
          if (settings_.port != 80) url += ":" + std::to_string(settings_.port);
          url += UrlPath(urlPath + "/" + document);
          request_->SetFile(real + "/" + document, docInfo);
          SendRedirect(url);
          return 0;
        }
      }
      return 403;
    }
    file = real;
    // The name asked for decides the type, as a link may carry any name.
    lower = Lowered(urlPath);
  }

  request_->SetFile(file, info);
  // A log is text whatever its file is called; the logo is what its file is.
  SetFileKind(http::FileExtension(virtualFile && !isLog ? Lowered(file) : lower), virtualFile != nullptr);
  return 0;
}

void CRequestSocket::SetFileKind(std::string extension, bool virtualFile) {
  extension_ = std::move(extension);
  const std::string& ext = extension_;
  scriptPage_ = !virtualFile && (ext == ".html" || ext == ".asp" || ext == ".xmls");
  noCache_ = ext == ".pdf" || ext == ".xls";
  cacheableImage_ = ext == ".gif" || ext == ".jpg" || ext == ".png";
}

bool CRequestSocket::OpenKnownFile(const std::string& full, const std::string& realRoot, const std::string& urlPath) {
  std::string real;
  if (!RealPathCache::Get().KnownRegular(full, real) || !IsUnder(real, realRoot)) return false;
  if (IsReportFile(real, realRoot)) return false;  // each request asks who may have it
  // Non-blocking: had a pipe taken the file's place since, the open would stall the server.
  const int fd = OpenResolved(real, realRoot, O_NONBLOCK);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // Gone or no longer a file: found afresh, as any other path.
    if (fd >= 0) ::close(fd);
    RealPathCache::Get().Forget(full);
    return false;
  }
  CloseFile();
  file_ = fd;
  fileStat_ = st;
  realRoot_ = realRoot;
  CRequestFileInfo info;
  FileInfoOf(st, info);
  request_->SetFile(real, info);
  SetFileKind(http::FileExtension(Lowered(urlPath)), false);
  return true;
}

bool CRequestSocket::MayReadReportFile(const std::string& real, const std::string& realRoot) {
  if (!IsReportFile(real, realRoot)) return true;
  // Its path below the report folder: a file in a folder there is nobody's report.
  const std::string name = real.substr(ReportFolderOf(realRoot).size());
  if (!services_->mayReadReportFile || !services_->mayReadReportFile(request_->GetHeader("cookie"), name)) return false;
  if (services_->reportFileSaveAs) saveAs_ = services_->reportFileSaveAs(name);
  return true;
}

void CRequestSocket::SendHead() {
  const std::string& path = request_->GetFilePath();
  if (scriptPage_ && !services_->makePageProcessor) {
    // Without a page processor the page's code would go out as it stands.
    if (services_->writeMainLog) services_->writeMainLog("Script pages are not available: " + path);
    SendStatusOnly(500);
    return;
  }
  // A file found through the path cache is open already.
  if (file_ < 0) {
    file_ = realRoot_.empty() ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC) : OpenResolved(path, realRoot_);
    if (file_ < 0) {
      const bool outside = file_ == kOutsideRoot;
      file_ = -1;
      SendStatusOnly(outside ? 403 : 503);
      return;
    }
    if (::fstat(file_, &fileStat_) != 0 || !S_ISREG(fileStat_.st_mode)) {
      CloseFile();
      SendStatusOnly(403);
      return;
    }
  }
  const struct stat& st = fileStat_;
  CRequestFileInfo info;
  info.exists = true;
  info.size = static_cast<uint64_t>(st.st_size);
  info.lastWrite = st.st_mtime;
  request_->SetFile(path, info);
  fileOffset_ = 0;

  time_t now = time(nullptr);
  const std::string& ext = extension_;
  time_t since = 0;
  std::string modifiedSince = request_->GetHeader("if-modified-since");
  if (!modifiedSince.empty() && http::ParseHttpDate(modifiedSince, since) && since >= info.lastWrite) {
    http::CResponseHead head(304, cookie_, now);
    if (ext == ".jpg" || ext == ".gif") head.AddExpires(now, kImageExpirySeconds);
    AppendHead(head.Finish());
    request_->SetStatus(304);
    CloseFile();
    return;
  }

  auto makeHead = [&] {
    if (scriptPage_) return ScriptPageHead();
    http::CResponseHead head(200, cookie_, now);
    head.Add("Content-type", http::ContentTypeFor(ext));
    head.Add("Content-length", static_cast<int64_t>(info.size));
    head.Add("Last-Modified", http::FormatHttpDate(info.lastWrite));
    // Shown in the browser, and saved under the report's name rather than its token.
    if (!saveAs_.empty()) head.Add("Content-Disposition", "inline; filename=\"" + saveAs_ + "\"");
    if (virtualFile_ || noCache_)
      head.AddNoCache();
    else if (cacheableImage_)
      head.AddExpires(now, kImageExpirySeconds);
    return head.Finish();
  };
  request_->SetStatus(200);
  if (scriptPage_ && !headOnly_) {
    // The head goes in front of the first chunk once its blocks have run, so that a
    // cookie a block sets is in it.
    const size_t at = out_.size();
    const unsigned generation = generation_;
    if (ReadChunk()) {
      // The page waits: its head follows when the chunk has run.
      pendingHead_ = true;
      pendingHeadAt_ = at;
      pendingHeadGeneration_ = generation;
      return;
    }
    InsertScriptPageHead(at, generation);
    return;
  }
  AppendHead(makeHead());
  if (headOnly_) {
    CloseFile();
    return;
  }
  ReadChunk();
}

bool CRequestSocket::ReadChunk() {
  if (file_ < 0) return false;
  // A file that grows while it is sent (a log) is sent as long as it was when opened.
  uint64_t size = request_->GetFileInfo().size;
  size_t want = static_cast<size_t>(std::min<uint64_t>(kChunkSize, size > fileOffset_ ? size - fileOffset_ : 0));
  if (want == 0) {
    CloseFile();
    return false;
  }
  if (!scriptPage_) {
    size_t old = out_.size();
    out_.resize(old + want);
    ssize_t n = ::pread(file_, out_.data() + old, want, static_cast<off_t>(fileOffset_));
    out_.resize(old + static_cast<size_t>(n > 0 ? n : 0));
    if (n <= 0) {
      CloseFile();
      return false;
    }
    fileOffset_ += static_cast<uint64_t>(n);
    if (fileOffset_ >= size) CloseFile();
    return false;
  }

  // A page chunk of its own: a transfer inside the processor reads the next page's
  // chunk while this one is still being processed.
  std::string chunk(want, '\0');
  ssize_t n = ::pread(file_, chunk.data(), want, static_cast<off_t>(fileOffset_));
  if (n <= 0) {
    CloseFile();
    return false;
  }
  chunk.resize(static_cast<size_t>(n));
  fileOffset_ += static_cast<uint64_t>(n);
  if (!processor_) processor_ = services_->makePageProcessor(*this);
  if (!processor_) {
    if (services_->writeMainLog) services_->writeMainLog("Unable to create Script Engine.");
    Close();
    return false;
  }
  if (http::CPageFiber::OnFiber()) {
    // A transfer, or the next chunk after a wait: on the page's own fiber.
    const bool outer = !pageBusy_;
    pageBusy_ = true;
    ProcessPageChunk(chunk, size);
    if (outer) pageBusy_ = false;
    return false;
  }
  // The chunk runs on a fiber of its own, so that a block that waits for a report
  // steps aside instead of holding up the thread (http/page_fiber.h).
  pageBusy_ = true;
  if (!sleepCut_) sleepCut_ = std::make_shared<http::CPageFiber::SleepCut>();
  http::CPageFiber::Run(
      socket_.get_executor(),
      [self = shared_from_this(), chunk = std::move(chunk), size] {
        self->ProcessPageChunk(chunk, size);
        self->pageBusy_ = false;
        if (self->pageResumed_) {
          self->pageResumed_ = false;
          self->AfterPageWait();
        }
      },
      sleepCut_);
  if (pageBusy_) {
    // Still busy: the page waits, and the rest of this request runs when it ends.
    pageResumed_ = true;
    // Meanwhile the peer is listened to: a client that leaves does not hold its
    // connection for the rest of a wait (a throttled login attempt's above all).
    if (!closed_) Drain();
  }
  return pageBusy_;
}

void CRequestSocket::ProcessPageChunk(const std::string& chunk, uint64_t size) {
  unsigned generation = generation_;
  IPageProcessor::Result result = processor_->ProcessChunk(*this, chunk);
  if (result == IPageProcessor::Result::kClose) {
    Close();
    return;
  }
  // A redirect or transfer replaced the response; the open file is no longer ours.
  if (generation != generation_) return;
  if (fileOffset_ >= size) CloseFile();
}

void CRequestSocket::AfterPageWait() {
  if (pendingHead_) {
    pendingHead_ = false;
    InsertScriptPageHead(pendingHeadAt_, pendingHeadGeneration_);
  }
  Flush();
}

std::string CRequestSocket::ScriptPageHead() {
  http::CResponseHead head(200, cookie_, time(nullptr));
  head.Add("Content-type", http::ContentTypeFor(extension_));
  // No length: the end of the connection ends the page.
  head.AddNoCache();
  return head.Finish();
}

void CRequestSocket::InsertScriptPageHead(size_t at, unsigned generation) {
  // A redirect or transfer made its own head; a closed connection needs none.
  if (generation != generation_ || closed_) return;
  std::string head = ScriptPageHead();
  if (settings_.logging) Log(http::ResponseHeadForLog(head));
  out_.insert(at, head);
}

// ---- Response pieces ----------------------------------------------------------------

void CRequestSocket::AppendHead(std::string head) {
  if (settings_.logging) Log(http::ResponseHeadForLog(head));
  out_ += head;
}

void CRequestSocket::SendStatusOnly(int status) {
  // A browser shows this page in place of an empty one.
  SendStatusPage(status, http::StatusPage(status, request_->GetPath()));
}

void CRequestSocket::SendStatusPage(int status, const std::string& body) {
  http::CResponseHead head(status, cookie_, time(nullptr));
  if (body.empty()) {
    AppendHead(head.Finish());
  } else {
    head.Add("Content-type", "text/html");
    head.Add("Content-length", static_cast<int64_t>(body.size()));
    AppendHead(head.Finish());
    if (!headOnly_) out_ += body;
  }
  request_->SetStatus(status);
}

void CRequestSocket::SendRedirect(const std::string& url) {
  http::CResponseHead head(302, cookie_, time(nullptr));
  head.Add("Location", url);
  AppendHead(head.Finish());
  request_->SetStatus(302);
}

void CRequestSocket::Redirect(std::string_view url) {
  out_.clear();
  SendRedirect(std::string(url));
  CloseFile();
  ++generation_;
}

bool CRequestSocket::Transfer(const std::string& path) {
  if (closed_ || writing_ || request_->GetBytesSent() > 0) return false;
  CloseFile();
  out_.clear();
  scriptOutput_.clear();
  request_->SetStatus(0);
  request_->SetPath(path);
  ++generation_;
  DispatchMethod();
  return true;
}

void CRequestSocket::AnswerStopping() {
  out_.clear();
  CloseFile();
  http::CResponseHead head(503, cookie_, time(nullptr));
  head.Add("Content-type", "text/plain");
  head.Add("Content-length", static_cast<int64_t>(sizeof kMsgStopping - 1));
  AppendHead(head.Finish());
  if (!headOnly_) out_ += kMsgStopping;
  request_->SetStatus(503);
  ++generation_;
}

size_t CRequestSocket::AnswerWaitingPages() {
  std::vector<std::shared_ptr<CRequestSocket>> waiting;
  {
    std::lock_guard<std::mutex> guard(g_liveLock);
    for (CRequestSocket* socket : g_live)
      if (socket->pageBusy_ && socket->pageResumed_ && !socket->closed_)
        if (auto held = socket->weak_from_this().lock()) waiting.push_back(std::move(held));
  }
  size_t answered = 0;
  for (const auto& socket : waiting) {
    // Its fiber never runs again: the answer goes now, without waiting for the peer.
    if (!socket->writing_ && socket->request_->GetBytesSent() == 0) {
      socket->AnswerStopping();
      std::error_code ignored;
      socket->socket_.non_blocking(true, ignored);
      asio::const_buffer rest = asio::buffer(socket->out_);
      while (rest.size() > 0) {
        const size_t n = socket->socket_.send(rest, 0, ignored);
        if (ignored || n == 0) break;
        rest += n;
      }
      socket->socket_.shutdown(asio::socket_base::shutdown_send, ignored);
      socket->sendShut_ = !ignored;
      ++answered;
    }
    socket->pageBusy_ = socket->pageResumed_ = false;
    socket->Close();
  }
  return answered;
}

void CRequestSocket::CloseFile() {
  if (file_ >= 0) ::close(file_);
  file_ = -1;
  fileSuspended_ = false;
}

void CRequestSocket::SuspendFileTransfers() {
  std::lock_guard<std::mutex> guard(g_liveLock);
  for (CRequestSocket* socket : g_live) {
    if (socket->file_ < 0) continue;
    ::close(socket->file_);
    socket->file_ = -1;
    socket->fileSuspended_ = true;
  }
}

void CRequestSocket::ResumeFileTransfers() {
  std::lock_guard<std::mutex> guard(g_liveLock);
  for (CRequestSocket* socket : g_live) {
    if (!socket->fileSuspended_) continue;
    socket->fileSuspended_ = false;
    // The position is kept in fileOffset_: reads go on from there.
    socket->file_ = ::open(socket->request_->GetFilePath().c_str(), O_RDONLY | O_CLOEXEC);
    if (socket->file_ < 0 && socket->services_->writeMainLog)
      socket->services_->writeMainLog(std::strerror(errno));
  }
}
