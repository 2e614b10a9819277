// Named pipes of the local machine over Unix domain sockets (see localpipe.h).
//
// Server instances of one name in this process share one listening socket (a
// Listener); each instance accepts one client at a time. Every descriptor is
// non-blocking: blocking calls wait in poll together with the end's eventfd,
// which CloseNamedPipe signals, so a thread blocked in a pipe call can be woken.
#include <platform/localpipe.h>
#include <platform/syserror.h>

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <pwd.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace platform {
namespace {

constexpr const char* kLockSuffix = ".lock";
constexpr uint32_t kDefaultWaitMs = 50;  // what a zero default time-out always meant
constexpr int kBacklog = 16;

bool fail(int error) {
  errno = error;
  return false;
}

// ---------------------------------------------------------------- names

bool isLocalServer(const std::string& server) {
  if (server == "." || strcasecmp(server.c_str(), "localhost") == 0) return true;
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return false;
  if (strcasecmp(server.c_str(), host) == 0) return true;
  const char* dot = std::strchr(host, '.');
  return dot && server.size() == static_cast<size_t>(dot - host) &&
         strncasecmp(server.c_str(), host, server.size()) == 0;
}

struct PipePaths {
  std::string socket;
  std::string lock;
};

// "\\server\PIPE\name" to the socket and lock paths. 0 or an errno value.
int resolve(const char* fullName, PipePaths* out) {
  if (!fullName) return EINVAL;
  std::string s(fullName);
  std::replace(s.begin(), s.end(), '/', '\\');
  if (s.compare(0, 2, "\\\\") != 0) return EINVAL;
  size_t sep = s.find('\\', 2);
  if (sep == std::string::npos || sep == 2) return EINVAL;
  std::string rest = s.substr(sep + 1);
  if (rest.size() < 5 || strncasecmp(rest.c_str(), "pipe\\", 5) != 0) return EINVAL;
  std::string name = rest.substr(5);
  if (!isLocalServer(s.substr(2, sep - 2))) return EREMOTE;
  // The name becomes a file name: nothing that leaves the folder or hits a lock file.
  const size_t suffix = std::strlen(kLockSuffix);
  if (name.empty() || name == "." || name == ".." || name.find('\\') != std::string::npos ||
      (name.size() >= suffix && name.compare(name.size() - suffix, suffix, kLockSuffix) == 0))
    return EINVAL;
  std::string folder = PipeFolder();
  if (folder.empty()) return errno ? errno : ENOENT;
  out->socket = folder + "/" + name;
  out->lock = out->socket + kLockSuffix;
  if (out->socket.size() >= sizeof(sockaddr_un::sun_path)) return ENAMETOOLONG;
  return 0;
}

sockaddr_un socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// ---------------------------------------------------------------- server lock

// Takes the lock that says "this process serves the pipe". -1 with errno on failure.
int acquireLock(const std::string& path) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
      int e = errno;
      ::close(fd);
      errno = (e == EAGAIN || e == EACCES) ? EADDRINUSE : e;
      return -1;
    }
    // A server that was just closing removes the file after we opened it: the lock
    // would then guard nothing, so take the new file instead.
    struct stat held, now;
    if (fstat(fd, &held) == 0 && stat(path.c_str(), &now) == 0 && held.st_ino == now.st_ino &&
        held.st_dev == now.st_dev)
      return fd;
    ::close(fd);
  }
  errno = EADDRINUSE;
  return -1;
}

// Tests the lock without taking it, so asking never disturbs a server that starts.
bool serverAlive(const std::string& lockPath) {
  int fd = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock fl{};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  bool alive = fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  ::close(fd);
  return alive;
}

// ---------------------------------------------------------------- tables

std::mutex g_registryMutex;  // listeners and their instance counts

struct Listener {
  PipePaths paths;
  int fd = -1;
  int lockFd = -1;
  bool bound = false;
  bool message = false;
  uint32_t maxInstances = 1, outBufferSize = 0, inBufferSize = 0, defaultTimeOut = 0;
  uint32_t instances = 0;  // g_registryMutex

  // Runs under g_registryMutex, so a new server of the name waits for it.
  ~Listener() {
    if (bound) ::unlink(paths.socket.c_str());
    if (lockFd >= 0) ::unlink(paths.lock.c_str());
    if (fd >= 0) ::close(fd);
    if (lockFd >= 0) ::close(lockFd);
  }
};

std::map<std::string, std::weak_ptr<Listener>> g_listeners;  // by socket path; g_registryMutex

struct PipeEnd {
  bool server = false;
  std::shared_ptr<Listener> listener;  // server ends; released under g_registryMutex
  int fd = -1;                         // the connection
  int wake = -1;                       // eventfd, signalled by CloseNamedPipe
  bool message = false;
  bool readMessage = false;
  bool nowait = false;
  bool canRead = true, canWrite = true;
  std::vector<char> rest;  // the unread part of a message
  size_t restPos = 0;
  uint32_t maxCollectionCount = 0, collectDataTimeout = 0;

  ~PipeEnd() {
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
    std::lock_guard<std::mutex> lock(g_registryMutex);
    if (listener) {
      --listener->instances;
      listener.reset();
    }
  }
  bool hasRest() const { return restPos < rest.size(); }
  void dropRest() {
    rest.clear();
    restPos = 0;
  }
};

std::mutex g_tableMutex;
std::unordered_map<PipeHandle, std::shared_ptr<PipeEnd>> g_table;
PipeHandle g_nextHandle = 1;

std::shared_ptr<PipeEnd> newEnd() {
  auto end = std::make_shared<PipeEnd>();
  end->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (end->wake < 0) return nullptr;
  return end;
}

PipeHandle insert(std::shared_ptr<PipeEnd> end) {
  std::lock_guard<std::mutex> lock(g_tableMutex);
  // Handles are not reused soon, so a stale handle does not reach a new pipe.
  while (g_table.count(g_nextHandle)) g_nextHandle = g_nextHandle == INT_MAX ? 1 : g_nextHandle + 1;
  PipeHandle h = g_nextHandle;
  g_nextHandle = g_nextHandle == INT_MAX ? 1 : g_nextHandle + 1;
  g_table.emplace(h, std::move(end));
  return h;
}

std::shared_ptr<PipeEnd> find(PipeHandle h) {
  std::lock_guard<std::mutex> lock(g_tableMutex);
  auto it = g_table.find(h);
  if (it == g_table.end()) {
    errno = EBADF;
    return nullptr;
  }
  return it->second;
}

// Waits until fd is ready for events, or has an error or hang-up for the next call
// to report. 0, ECANCELED when the end was closed, ETIMEDOUT, or an errno value.
int waitReady(const PipeEnd& end, int fd, short events, int timeoutMs = -1) {
  pollfd fds[2] = {{end.wake, POLLIN, 0}, {fd, events, 0}};
  for (;;) {
    int r = ::poll(fds, fd >= 0 ? 2 : 1, timeoutMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (fds[0].revents) return ECANCELED;
    return r == 0 ? ETIMEDOUT : 0;
  }
}

bool connected(const std::shared_ptr<PipeEnd>& end) {
  if (!end) return false;
  if (end->fd < 0) return fail(ENOTCONN);
  return true;
}

// Hands out the unread part of a message. In message read mode a part that does
// not fit is reported as EMSGSIZE and stays for the next read.
bool handOutRest(PipeEnd& end, void* buffer, uint32_t count, uint32_t* read) {
  size_t n = std::min<size_t>(count, end.rest.size() - end.restPos);
  std::memcpy(buffer, end.rest.data() + end.restPos, n);
  end.restPos += n;
  if (read) *read = static_cast<uint32_t>(n);
  if (!end.hasRest()) {
    end.dropRest();
    return true;
  }
  return end.readMessage ? fail(EMSGSIZE) : true;
}

uint32_t effectiveWait(uint32_t timeOut) { return timeOut == NMPWAIT_USE_DEFAULT_WAIT ? kDefaultWaitMs : timeOut; }

}  // namespace

// ---------------------------------------------------------------- folder

std::string PipeFolder() {
  struct stat st;
  if (const char* env = std::getenv("RODI_PIPE_DIR"); env && *env) {
    if (::mkdir(env, 0755) == 0)
      ::chmod(env, 0755);  // past the umask: other accounts' programs reach their pipes here
    else if (errno != EEXIST)
      return {};
    if (stat(env, &st) != 0) return {};
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return {};
    }
    return env;
  }
  if (stat("/run/rodi", &st) == 0 && S_ISDIR(st.st_mode)) return "/run/rodi";
  const char* shared = "/tmp/rodi-pipes";
  if (::mkdir(shared, 01777) == 0)
    ::chmod(shared, 01777);  // past the umask: every account's programs meet here
  else if (errno != EEXIST)
    return {};
  // Not through a link, and not a folder whose files a stranger could swap.
  if (lstat(shared, &st) != 0) return {};
  if (!S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid() && !(st.st_mode & S_ISVTX))) {
    errno = EACCES;
    return {};
  }
  errno = 0;
  return shared;
}

// ---------------------------------------------------------------- calls

namespace {

// Joins end to the pipe's listener, making the listener when this process has none
// yet. 0 or an errno value; a listener that fails half-way is undone under the lock.
int attachListener(PipeEnd& end, const PipePaths& paths, uint32_t maxInstances, uint32_t outBufferSize,
                   uint32_t inBufferSize, uint32_t defaultTimeOut) {
  std::lock_guard<std::mutex> lock(g_registryMutex);
  std::shared_ptr<Listener> listener;
  if (auto it = g_listeners.find(paths.socket); it != g_listeners.end()) listener = it->second.lock();
  if (listener) {
    if (listener->message != end.message) return EACCES;
    if (listener->maxInstances != PIPE_UNLIMITED_INSTANCES && listener->instances >= listener->maxInstances)
      return EBUSY;
  } else {
    listener = std::make_shared<Listener>();
    listener->paths = paths;
    listener->message = end.message;
    listener->maxInstances = maxInstances;
    listener->outBufferSize = outBufferSize;
    listener->inBufferSize = inBufferSize;
    listener->defaultTimeOut = defaultTimeOut;
    listener->lockFd = acquireLock(paths.lock);
    if (listener->lockFd < 0) return errno;
    ::unlink(paths.socket.c_str());  // left by a server that crashed: the lock is ours now
    listener->fd = ::socket(AF_UNIX, (end.message ? SOCK_SEQPACKET : SOCK_STREAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener->fd < 0) return errno;
    sockaddr_un addr = socketAddress(paths.socket);
    if (::bind(listener->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return errno;
    listener->bound = true;
    if (::listen(listener->fd, kBacklog) != 0) return errno;
    g_listeners[paths.socket] = listener;
  }
  ++listener->instances;
  end.listener = std::move(listener);
  return 0;
}

// Connects a client socket. 0 or an errno value.
int connectClient(PipeEnd& end, const PipePaths& paths) {
  sockaddr_un addr = socketAddress(paths.socket);
  // The client does not know the pipe's type: a socket of the other type is refused
  // with EPROTOTYPE.
  for (int type : {SOCK_SEQPACKET, SOCK_STREAM}) {
    int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return errno;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      end.fd = fd;
      end.message = type == SOCK_SEQPACKET;
      return 0;
    }
    int e = errno;
    ::close(fd);
    if (e == EPROTOTYPE) continue;
    // A socket nobody listens on is what a crashed server leaves behind.
    return e == ECONNREFUSED ? ENOENT : e == EAGAIN ? EBUSY : e;
  }
  return ENOENT;
}

PipeHandle failHandle(std::shared_ptr<PipeEnd>& end, int error) {
  end.reset();  // before errno is set: its destructor makes system calls
  errno = error;
  return INVALID_PIPE_HANDLE;
}

}  // namespace

static PipeHandle CreateNamedPipeImpl(const char* name, uint32_t openMode, uint32_t pipeMode, uint32_t maxInstances,
                                      uint32_t outBufferSize, uint32_t inBufferSize, uint32_t defaultTimeOut) {
  PipePaths paths;
  if (int e = resolve(name, &paths)) {
    errno = e;
    return INVALID_PIPE_HANDLE;
  }
  const bool message = pipeMode & PIPE_TYPE_MESSAGE;
  if ((!message && (pipeMode & PIPE_READMODE_MESSAGE)) || !(openMode & PIPE_ACCESS_DUPLEX) || maxInstances == 0 ||
      maxInstances > PIPE_UNLIMITED_INSTANCES) {
    errno = EINVAL;
    return INVALID_PIPE_HANDLE;
  }
  std::shared_ptr<PipeEnd> end = newEnd();
  if (!end) return INVALID_PIPE_HANDLE;
  end->server = true;
  end->message = message;
  end->readMessage = pipeMode & PIPE_READMODE_MESSAGE;
  end->nowait = pipeMode & PIPE_NOWAIT;
  end->canRead = openMode & PIPE_ACCESS_INBOUND;
  end->canWrite = openMode & PIPE_ACCESS_OUTBOUND;
  if (int e = attachListener(*end, paths, maxInstances, outBufferSize, inBufferSize, defaultTimeOut))
    return failHandle(end, e);
  return insert(std::move(end));
}

static PipeHandle OpenNamedPipeImpl(const char* name, uint32_t desiredAccess) {
  PipePaths paths;
  if (int e = resolve(name, &paths)) {
    errno = e;
    return INVALID_PIPE_HANDLE;
  }
  std::shared_ptr<PipeEnd> end = newEnd();
  if (!end) return INVALID_PIPE_HANDLE;
  if (int e = connectClient(*end, paths)) return failHandle(end, e);
  end->canRead = desiredAccess & GENERIC_READ;
  end->canWrite = desiredAccess & GENERIC_WRITE;
  return insert(std::move(end));
}

static bool ConnectNamedPipeImpl(PipeHandle pipe) {
  std::shared_ptr<PipeEnd> end = find(pipe);
  if (!end) return false;
  if (!end->server) return fail(EINVAL);
  if (end->fd >= 0) return fail(EISCONN);
  const int lfd = end->listener->fd;
  for (;;) {
    if (!end->nowait)
      if (int w = waitReady(*end, lfd, POLLIN)) return fail(w);
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c >= 0) {
      end->fd = c;
      end->dropRest();
      return true;
    }
    // Another instance may have taken the client that woke us.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (end->nowait) return fail(EAGAIN);
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return false;
  }
}

static bool DisconnectNamedPipeImpl(PipeHandle pipe) {
  std::shared_ptr<PipeEnd> end = find(pipe);
  if (!end) return false;
  if (!end->server) return fail(EINVAL);
  if (end->fd >= 0) ::close(end->fd);
  end->fd = -1;
  end->dropRest();
  return true;
}

static bool WriteNamedPipeImpl(PipeHandle pipe, const void* data, uint32_t count, uint32_t* written) {
  if (written) *written = 0;
  std::shared_ptr<PipeEnd> end = find(pipe);
  if (!connected(end)) return false;
  if (!end->canWrite) return fail(EACCES);
  if (count == 0) return true;
  if (!data) return fail(EFAULT);
  const char* bytes = static_cast<const char*>(data);
  uint32_t done = 0;
  while (done < count) {
    if (!end->nowait)
      if (int w = waitReady(*end, end->fd, POLLOUT)) return fail(w);
    ssize_t n = ::send(end->fd, bytes + done, count - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!end->nowait) continue;
        if (done) break;
        return fail(EAGAIN);
      }
      return fail(errno == ECONNRESET ? EPIPE : errno);
    }
    done += static_cast<uint32_t>(n);
    if (written) *written = done;
    if (end->message) break;  // a message goes whole or not at all
  }
  return true;
}

static bool ReadNamedPipeImpl(PipeHandle pipe, void* buffer, uint32_t count, uint32_t* read) {
  if (read) *read = 0;
  std::shared_ptr<PipeEnd> end = find(pipe);
  if (!connected(end)) return false;
  if (!end->canRead) return fail(EACCES);
  if (count == 0) return true;
  if (!buffer) return fail(EFAULT);
  if (end->hasRest()) return handOutRest(*end, buffer, count, read);
  for (;;) {
    if (!end->nowait)
      if (int w = waitReady(*end, end->fd, POLLIN)) return fail(w);
    ssize_t n;
    if (end->message) {
      // The whole length of the next message, whatever the buffer takes.
      n = ::recv(end->fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
      if (n > static_cast<ssize_t>(count)) {
        // The socket would drop the part that does not fit; keep it instead.
        end->rest.resize(static_cast<size_t>(n));
        n = ::recv(end->fd, end->rest.data(), end->rest.size(), MSG_DONTWAIT);
        if (n < 0) {
          end->dropRest();
          return false;
        }
        end->rest.resize(static_cast<size_t>(n));
        end->restPos = 0;
        return handOutRest(*end, buffer, count, read);
      }
      if (n >= 0) n = ::recv(end->fd, buffer, count, MSG_DONTWAIT);  // also consumes an empty message
    } else {
      n = ::recv(end->fd, buffer, count, MSG_DONTWAIT);
    }
    if (n >= 0) {
      if (read) *read = static_cast<uint32_t>(n);
      return true;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (end->nowait) return fail(EAGAIN);
      continue;
    }
    if (errno == ECONNRESET) return true;  // the other end has gone: nothing to read
    return false;
  }
}

static bool PeekNamedPipeImpl(PipeHandle pipe, void* buffer, uint32_t size, uint32_t* read, uint32_t* available,
                              uint32_t* leftInMessage) {
  std::shared_ptr<PipeEnd> end = find(pipe);
  if (!connected(end)) return false;
  if (!end->canRead) return fail(EACCES);
  if (!buffer) size = 0;
  int queued = 0;
  if (::ioctl(end->fd, FIONREAD, &queued) != 0) queued = 0;
  size_t copied = 0, total = static_cast<size_t>(queued), left = 0;
  if (end->hasRest()) {
    size_t r = end->rest.size() - end->restPos;
    copied = std::min<size_t>(size, r);
    std::memcpy(buffer, end->rest.data() + end->restPos, copied);
    total += r;
    left = r - copied;
  } else {
    ssize_t n =
        ::recv(end->fd, size ? buffer : nullptr, size, MSG_PEEK | MSG_DONTWAIT | (end->message ? MSG_TRUNC : 0));
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNRESET) return false;
      n = 0;
    }
    copied = std::min<size_t>(size, static_cast<size_t>(n));
    left = static_cast<size_t>(n) - copied;
  }
  if (!end->message) left = 0;
  if (read) *read = static_cast<uint32_t>(copied);
  if (available) *available = static_cast<uint32_t>(total);
  if (leftInMessage) *leftInMessage = static_cast<uint32_t>(left);
  return true;
}

static bool FlushNamedPipeImpl(PipeHandle pipe) {
  std::shared_ptr<PipeEnd> end = find(pipe);
  if (!connected(end)) return false;
  // What we sent stays charged to our socket until the reader has taken it.
  for (;;) {
    int pending = 0;
    if (::ioctl(end->fd, SIOCOUTQ, &pending) != 0) return false;
    if (pending == 0) return true;
    int w = waitReady(*end, -1, 0, 5);
    if (w && w != ETIMEDOUT) return fail(w);
  }
}

static bool SetNamedPipeHandleStateImpl(PipeHandle pipe, const uint32_t* mode, const uint32_t* maxCollectionCount,
                                        const uint32_t* collectDataTimeout) {
  std::shared_ptr<PipeEnd> end = find(pipe);
  if (!end) return false;
  if (mode) {
    if ((*mode & PIPE_READMODE_MESSAGE) && !end->message) return fail(EINVAL);
    end->readMessage = *mode & PIPE_READMODE_MESSAGE;
    end->nowait = *mode & PIPE_NOWAIT;
  }
  if (maxCollectionCount) end->maxCollectionCount = *maxCollectionCount;
  if (collectDataTimeout) end->collectDataTimeout = *collectDataTimeout;
  return true;
}

static bool GetNamedPipeInfoImpl(PipeHandle pipe, uint32_t* flags, uint32_t* outBufferSize, uint32_t* inBufferSize,
                                 uint32_t* maxInstances) {
  std::shared_ptr<PipeEnd> end = find(pipe);
  if (!end) return false;
  const Listener* l = end->listener.get();  // fixed while the end lives
  if (flags) *flags = (end->server ? PIPE_SERVER_END : PIPE_CLIENT_END) | (end->message ? PIPE_TYPE_MESSAGE : 0);
  if (outBufferSize) *outBufferSize = l ? l->outBufferSize : 0;
  if (inBufferSize) *inBufferSize = l ? l->inBufferSize : 0;
  if (maxInstances) *maxInstances = l ? l->maxInstances : 0;
  return true;
}

static bool GetNamedPipeHandleStateImpl(PipeHandle pipe, uint32_t* state, uint32_t* curInstances,
                                        uint32_t* maxCollectionCount, uint32_t* collectDataTimeout,
                                        std::string* userName) {
  std::shared_ptr<PipeEnd> end = find(pipe);
  if (!end) return false;
  if (userName) {
    if (!end->server) return fail(EINVAL);
    if (end->fd < 0) return fail(ENOTCONN);
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(end->fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    passwd pw{}, *found = nullptr;
    char buf[1024];
    if (getpwuid_r(cred.uid, &pw, buf, sizeof buf, &found) == 0 && found)
      *userName = std::string(found->pw_name).substr(0, 260);
    else
      *userName = std::to_string(cred.uid);
  }
  if (state) *state = (end->nowait ? PIPE_NOWAIT : PIPE_WAIT) | (end->readMessage ? PIPE_READMODE_MESSAGE : 0);
  if (curInstances) {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    *curInstances = end->listener ? end->listener->instances : 0;
  }
  if (maxCollectionCount) *maxCollectionCount = end->maxCollectionCount;
  if (collectDataTimeout) *collectDataTimeout = end->collectDataTimeout;
  return true;
}

static bool WaitNamedPipeImpl(const char* name, uint32_t timeOut) {
  PipePaths paths;
  if (int e = resolve(name, &paths)) return fail(e);
  const uint32_t wait = effectiveWait(timeOut);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
  for (;;) {
    if (!serverAlive(paths.lock)) return fail(ENOENT);
    struct stat st;
    if (stat(paths.socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
    // Locked but not yet bound: its server is starting.
    if (wait != NMPWAIT_WAIT_FOREVER && std::chrono::steady_clock::now() >= deadline) return fail(ETIMEDOUT);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

static bool CloseNamedPipeImpl(PipeHandle pipe) {
  std::shared_ptr<PipeEnd> end;
  {
    std::lock_guard<std::mutex> lock(g_tableMutex);
    auto it = g_table.find(pipe);
    if (it == g_table.end()) return fail(EBADF);
    end = std::move(it->second);
    g_table.erase(it);
  }
  // A call blocked on this end holds it alive; this wakes it, and the last holder
  // closes the descriptors.
  uint64_t one = 1;
  ssize_t ignored = ::write(end->wake, &one, sizeof one);
  (void)ignored;
  return true;
}

// ---------------------------------------------------------------- exported
// A failed call also keeps its code as the thread's last error, as every call of
// the stand-in layer does.

namespace {

bool keep(bool ok) {
  if (!ok) SetLastError(static_cast<uint32_t>(errno));
  return ok;
}

PipeHandle keep(PipeHandle pipe, std::nullptr_t) {
  if (pipe == INVALID_PIPE_HANDLE) SetLastError(static_cast<uint32_t>(errno));
  return pipe;
}

}  // namespace

PipeHandle CreateNamedPipe(const char* name, uint32_t openMode, uint32_t pipeMode, uint32_t maxInstances,
                           uint32_t outBufferSize, uint32_t inBufferSize, uint32_t defaultTimeOut) {
  return keep(CreateNamedPipeImpl(name, openMode, pipeMode, maxInstances, outBufferSize, inBufferSize, defaultTimeOut),
              nullptr);
}
PipeHandle OpenNamedPipe(const char* name, uint32_t desiredAccess) {
  return keep(OpenNamedPipeImpl(name, desiredAccess), nullptr);
}
bool ConnectNamedPipe(PipeHandle pipe) { return keep(ConnectNamedPipeImpl(pipe)); }
bool DisconnectNamedPipe(PipeHandle pipe) { return keep(DisconnectNamedPipeImpl(pipe)); }
bool WriteNamedPipe(PipeHandle pipe, const void* data, uint32_t count, uint32_t* written) {
  return keep(WriteNamedPipeImpl(pipe, data, count, written));
}
bool ReadNamedPipe(PipeHandle pipe, void* buffer, uint32_t count, uint32_t* read) {
  return keep(ReadNamedPipeImpl(pipe, buffer, count, read));
}
bool PeekNamedPipe(PipeHandle pipe, void* buffer, uint32_t size, uint32_t* read, uint32_t* available,
                   uint32_t* leftInMessage) {
  return keep(PeekNamedPipeImpl(pipe, buffer, size, read, available, leftInMessage));
}
bool FlushNamedPipe(PipeHandle pipe) { return keep(FlushNamedPipeImpl(pipe)); }
bool SetNamedPipeHandleState(PipeHandle pipe, const uint32_t* mode, const uint32_t* maxCollectionCount,
                             const uint32_t* collectDataTimeout) {
  return keep(SetNamedPipeHandleStateImpl(pipe, mode, maxCollectionCount, collectDataTimeout));
}
bool GetNamedPipeInfo(PipeHandle pipe, uint32_t* flags, uint32_t* outBufferSize, uint32_t* inBufferSize,
                      uint32_t* maxInstances) {
  return keep(GetNamedPipeInfoImpl(pipe, flags, outBufferSize, inBufferSize, maxInstances));
}
bool GetNamedPipeHandleState(PipeHandle pipe, uint32_t* state, uint32_t* curInstances, uint32_t* maxCollectionCount,
                             uint32_t* collectDataTimeout, std::string* userName) {
  return keep(GetNamedPipeHandleStateImpl(pipe, state, curInstances, maxCollectionCount, collectDataTimeout, userName));
}
bool WaitNamedPipe(const char* name, uint32_t timeOut) { return keep(WaitNamedPipeImpl(name, timeOut)); }
bool CloseNamedPipe(PipeHandle pipe) { return keep(CloseNamedPipeImpl(pipe)); }

bool IsNamedPipeHandle(PipeHandle pipe) {
  std::lock_guard<std::mutex> lock(g_tableMutex);
  return g_table.count(pipe) != 0;
}

}  // namespace platform
