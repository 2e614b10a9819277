// service_dispatch.cpp: the service side of services (controls from signals,
// status through sd_notify), console control signals, and the event log on syslog.
#include <platform/service.h>
#include <platform/syserror.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform {

struct ServiceStatusData {
  std::mutex mutex;
  std::string name;
  ServiceHandlerFunction handler;
  ServiceStatus status;
  bool reported = false;
  bool notifyTaken = false;
  std::string notifySocket;
  int wakeFd = -1;  // the running dispatcher's, to look at held controls again
};

struct EventSourceData {
  std::string source;
};

namespace {

ServiceStatusData& Channel() {
  static ServiceStatusData* data = new ServiceStatusData;
  return *data;
}

// REQUIRES: channel mutex held.
void TakeNotifySocketLocked(ServiceStatusData& ch, bool unset) {
  if (!ch.notifyTaken) {
    const char* socket = getenv("NOTIFY_SOCKET");
    ch.notifySocket = socket ? socket : "";
    ch.notifyTaken = true;
  }
  if (unset) unsetenv("NOTIFY_SOCKET");
}

// One sd_notify datagram: "/path" or "@abstract" in NOTIFY_SOCKET.
bool Notify(const std::string& socketName, const std::string& message) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketName.size() < 2 || socketName.size() >= sizeof addr.sun_path ||
      (socketName[0] != '/' && socketName[0] != '@')) {
    SetLastError(EINVAL);
    return false;
  }
  memcpy(addr.sun_path, socketName.data(), socketName.size());
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketName.size());
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetLastError(static_cast<uint32_t>(errno));
    return false;
  }
  ssize_t sent = sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                        reinterpret_cast<sockaddr*>(&addr), length);
  int err = errno;
  close(fd);
  if (sent != static_cast<ssize_t>(message.size())) {
    SetLastError(static_cast<uint32_t>(err));
    return false;
  }
  return true;
}

std::string NotifyMessage(const ServiceStatus& s) {
  std::string m = "STATUS=" + ServiceStatusText(s) + "\n";
  switch (s.currentState) {
    case SERVICE_RUNNING:
      m += "READY=1\nMAINPID=" + std::to_string(getpid()) + "\n";
      break;
    case SERVICE_STOP_PENDING:
      m += "STOPPING=1\n";
      break;
    default:
      break;
  }
  bool pending = s.currentState == SERVICE_START_PENDING || s.currentState == SERVICE_STOP_PENDING ||
                 s.currentState == SERVICE_PAUSE_PENDING || s.currentState == SERVICE_CONTINUE_PENDING;
  // The wait hint is the time to the next report; systemd never shortens its own
  // timeout for it.
  if (pending && s.waitHint > 0)
    m += "EXTEND_TIMEOUT_USEC=" + std::to_string(static_cast<uint64_t>(s.waitHint) * 1000) + "\n";
  return m;
}

bool IsPending(uint32_t state) {
  return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ||
         state == SERVICE_PAUSE_PENDING || state == SERVICE_CONTINUE_PENDING;
}

uint32_t RequiredBit(uint32_t control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      return SERVICE_ACCEPT_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
      return SERVICE_ACCEPT_PAUSE_CONTINUE;
    case SERVICE_CONTROL_PARAMCHANGE:
      return SERVICE_ACCEPT_PARAMCHANGE;
    default:
      return 0;
  }
}

enum class Verdict { Deliver, Hold, Drop };

Verdict Judge(ServiceStatusData& ch, uint32_t control, ServiceHandlerFunction* handler) {
  std::lock_guard<std::mutex> lock(ch.mutex);
  bool stop = control == SERVICE_CONTROL_STOP;
  if (!ch.handler || !ch.reported || IsPending(ch.status.currentState))
    return stop ? Verdict::Hold : Verdict::Drop;
  if (ch.status.currentState == SERVICE_STOPPED) return Verdict::Drop;
  if (!(ch.status.controlsAccepted & RequiredBit(control))) return stop ? Verdict::Hold : Verdict::Drop;
  *handler = ch.handler;
  return Verdict::Deliver;
}

void DrainSignals(int fd) {
  signalfd_siginfo info;
  while (read(fd, &info, sizeof info) == sizeof info) {
  }
}

}  // namespace

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(const char* name, ServiceHandlerFunction handler) {
  ServiceStatusData& ch = Channel();
  std::lock_guard<std::mutex> lock(ch.mutex);
  ch.name = name ? name : "";
  ch.handler = std::move(handler);
  if (getenv("NOTIFY_SOCKET")) ch.notifyTaken = false;  // a newer socket wins
  TakeNotifySocketLocked(ch, false);
  return &ch;
}

bool SetServiceStatus(SERVICE_STATUS_HANDLE handle, const ServiceStatus& status) {
  if (handle == nullptr) {
    SetLastError(EBADF);
    return false;
  }
  std::string socketName;
  {
    std::lock_guard<std::mutex> lock(handle->mutex);
    handle->status = status;
    handle->reported = true;
    TakeNotifySocketLocked(*handle, false);
    socketName = handle->notifySocket;
    if (handle->wakeFd >= 0) {
      uint64_t one = 1;
      (void)!write(handle->wakeFd, &one, sizeof one);
    }
  }
  if (socketName.empty()) return true;
  return Notify(socketName, NotifyMessage(status));
}

bool StartServiceCtrlDispatcher(const char* name, ServiceMainFunction main) {
  ServiceStatusData& ch = Channel();
  sigset_t set, old;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGHUP}) sigaddset(&set, sig);
  int sfd = -1, efd = -1;
  {
    std::lock_guard<std::mutex> lock(ch.mutex);
    if (ch.wakeFd >= 0) {
      SetLastError(EBUSY);  // one dispatcher per process
      return false;
    }
    TakeNotifySocketLocked(ch, true);
    pthread_sigmask(SIG_BLOCK, &set, &old);
    sfd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (sfd < 0 || efd < 0) {
      uint32_t err = static_cast<uint32_t>(errno);
      if (sfd >= 0) close(sfd);
      if (efd >= 0) close(efd);
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
      SetLastError(err);
      return false;
    }
    ch.wakeFd = efd;
  }

  std::atomic<bool> done{false};
  std::string serviceName = name ? name : "";
  std::thread worker([&] {
    std::string arg0 = serviceName;
    char* argv[] = {arg0.data(), nullptr};
    main(1, argv);
    done = true;
    uint64_t one = 1;
    (void)!write(efd, &one, sizeof one);
  });

  bool stopHeld = false;
  while (!done) {
    pollfd fds[2] = {{sfd, POLLIN, 0}, {efd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    uint64_t count;
    while (read(efd, &count, sizeof count) == sizeof count) {
    }
    std::vector<uint32_t> controls;
    signalfd_siginfo info;
    while (read(sfd, &info, sizeof info) == sizeof info) {
      switch (info.ssi_signo) {
        case SIGTERM:
        case SIGINT:
          controls.push_back(SERVICE_CONTROL_STOP);
          break;
        case SIGUSR1:
          controls.push_back(SERVICE_CONTROL_PAUSE);
          break;
        case SIGUSR2:
          controls.push_back(SERVICE_CONTROL_CONTINUE);
          break;
        case SIGHUP:
          controls.push_back(SERVICE_CONTROL_PARAMCHANGE);
          break;
      }
    }
    if (stopHeld) controls.insert(controls.begin(), SERVICE_CONTROL_STOP);
    stopHeld = false;
    for (uint32_t control : controls) {
      if (done) break;
      ServiceHandlerFunction handler;
      switch (Judge(ch, control, &handler)) {
        case Verdict::Deliver:
          handler(control);
          break;
        case Verdict::Hold:
          stopHeld = true;
          break;
        case Verdict::Drop:
          break;
      }
    }
  }
  worker.join();
  {
    std::lock_guard<std::mutex> lock(ch.mutex);
    ch.wakeFd = -1;
  }
  DrainSignals(sfd);  // a stop that came too late must not kill us once unblocked
  close(sfd);
  close(efd);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return true;
}

// ---- Console control ----------------------------------------------------------

struct ConsoleCtrlHandler::Impl {
  sigset_t old;
  int sfd = -1;
  int efd = -1;
  std::thread thread;
};

ConsoleCtrlHandler::ConsoleCtrlHandler(std::function<void(uint32_t)> handler) : impl_(new Impl) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, &impl_->old);
  impl_->sfd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  impl_->efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl_->sfd < 0 || impl_->efd < 0) return;  // no handler: the signals stay blocked
  int sfd = impl_->sfd, efd = impl_->efd;
  impl_->thread = std::thread([sfd, efd, handler = std::move(handler)] {
    for (;;) {
      pollfd fds[2] = {{sfd, POLLIN, 0}, {efd, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      signalfd_siginfo info;
      while (read(sfd, &info, sizeof info) == sizeof info) {
        uint32_t type = info.ssi_signo == SIGINT    ? CTRL_C_EVENT
                        : info.ssi_signo == SIGQUIT ? CTRL_BREAK_EVENT
                                                    : CTRL_CLOSE_EVENT;
        handler(type);
      }
    }
  });
}

ConsoleCtrlHandler::~ConsoleCtrlHandler() {
  if (impl_->thread.joinable()) {
    uint64_t one = 1;
    (void)!write(impl_->efd, &one, sizeof one);
    impl_->thread.join();
  }
  if (impl_->sfd >= 0) {
    DrainSignals(impl_->sfd);
    close(impl_->sfd);
  }
  if (impl_->efd >= 0) close(impl_->efd);
  pthread_sigmask(SIG_SETMASK, &impl_->old, nullptr);
  delete impl_;
}

// ---- Event log --------------------------------------------------------------

HANDLE_EVENTSOURCE RegisterEventSource(const char* server, const char* source) {
  if (server && *server && strcmp(server, ".") != 0 && strcasecmp(server, "localhost") != 0) {
    SetLastError(ENOTSUP);
    return nullptr;
  }
  auto* data = new EventSourceData;
  data->source = source ? source : "";
  return data;
}

bool DeregisterEventSource(HANDLE_EVENTSOURCE source) {
  if (source == nullptr) {
    SetLastError(EBADF);
    return false;
  }
  delete source;
  return true;
}

bool ReportEvent(HANDLE_EVENTSOURCE source, uint32_t type, uint16_t /*category*/, uint32_t eventId,
                 const std::string& text) {
  if (source == nullptr) {
    SetLastError(EBADF);
    return false;
  }
  int priority = (type == EVENTLOG_ERROR_TYPE || type == EVENTLOG_AUDIT_FAILURE) ? LOG_ERR
                 : type == EVENTLOG_WARNING_TYPE                                 ? LOG_WARNING
                                                                                 : LOG_INFO;
  // openlog's tag is process-wide: one report at a time.
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  openlog(source->source.c_str(), LOG_PID, LOG_DAEMON);
  syslog(priority, "%s [event 0x%08X]", text.c_str(), eventId);
  closelog();
  return true;
}

}  // namespace platform
