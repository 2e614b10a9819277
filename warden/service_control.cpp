// warden/service_control.cpp: service control and the autostart entry.
#include "service_control.h"

#include <basekit/ntscm.h>
#include <platform/syserror.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <thread>

using platform::ServiceStatus;

namespace {

using Clock = std::chrono::steady_clock;

// Queries, starts, stops and configures one named service, and writes the desktop entry that
// launches the service monitor at login. Each operation opens its own manager and service handles,
// so no connection is kept between calls. An operation clears the error first and on failure
// returns false with a text and a code. Start and Stop block the calling thread, polling until the
// state settles or a limit passes, while SetAutostart changes the entry file and the start type
// together.
void Sleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The service's own hint sets the pause, moved to the nearer bound when it lies outside the range.
// That limits both how often the service is asked and how long one sleep can last.
uint32_t PollWait(const ServiceStatus& status) {
  return std::clamp(status.waitHint, CServiceControl::kMinPoll, CServiceControl::kMaxPoll);
}

// Measured on the steady clock, so a change of the system time neither shortens nor stretches a
// wait.
uint32_t ElapsedMs(Clock::time_point since) {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// The string escapes of a Desktop Entry value.
std::string EscapeValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

bool WriteWholeFile(const std::string& path, const std::string& text) {
  // The temporary file lies in the target's folder because rename replaces a file in one step only
  // within a file system; a reader then sees the old entry or the whole new one. The process id
  // keeps two running instances from writing to the same temporary file.
  std::string temp = path + ".tmp" + std::to_string(getpid());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close stands first so that it runs even after a failed write; it can also report an error of
  // its own.
  ok = close(fd) == 0 && ok;
  if (ok && rename(temp.c_str(), path.c_str()) == 0) return true;
  unlink(temp.c_str());
  return false;
}

}  // namespace

// Takes the first absolute folder of the list and passes over empty and relative items:
// "etc::/opt/xdg/" gives "/opt/xdg/autostart". The result is empty when no item qualifies, which
// SetAutostart reports as an error.
std::string AutostartFolder() {
  const char* dirs = getenv("XDG_CONFIG_DIRS");
  std::string list = dirs && *dirs ? dirs : "/etc/xdg";
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string dir = list.substr(start, end - start);
    if (!dir.empty() && dir[0] == '/') {
      while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
      // The root is turned into an empty string, so the result is "/autostart" and not
      // "//autostart".
      return (dir == "/" ? std::string() : dir) + "/autostart";
    }
    start = end + 1;
  }
  return std::string();
}

// Makes a single file name of the short name: "A/B" gives "A_B service monitor.desktop", and a
// leading dot is replaced so that the file is not hidden. SetAutostart finds an earlier entry by
// this name, so a change here would leave old entries behind.
std::string AutostartFileName(const std::string& shortName) {
  std::string name = shortName;
  std::replace(name.begin(), name.end(), '/', '_');
  if (!name.empty() && name[0] == '.') name[0] = '_';
  return name + " service monitor.desktop";
}

std::string QuoteExecWord(const std::string& word) {
  std::string quoted = "\"";
  for (char c : word) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    // A single % starts a field code in an Exec line, so it is doubled: 50% becomes "50%%".
    if (c == '%') quoted += '%';
    quoted += c;
  }
  return quoted + "\"";
}

// Exec needs two layers of escaping, the quoting of the command line first and the string escapes
// of the file second. A $ in the path thus becomes \$ and then \\$ in the file; a reader undoes
// the layers in reverse.
std::string AutostartEntry(const CServiceControl::AutostartLink& link) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + EscapeValue(link.shortName + " service monitor") + "\n"
         "Exec=" + EscapeValue(QuoteExecWord(link.executable) + " /NoBrowser") + "\n"
         "Path=" + EscapeValue(link.workDir) + "\n";
}

CServiceControl::CServiceControl(std::string serviceName, ServiceLimits limits)
    : name_(std::move(serviceName)), limits_(limits) {}

void CServiceControl::ClearError() {
  errorText_.clear();
  errorCode_ = 0;
}

bool CServiceControl::FailWithLastError() {
  // Callers use this in their return statement, while their handles are still open, so closing
  // those cannot replace the last error before it is read.
  errorCode_ = platform::GetLastError();
  errorText_ = platform::ErrorText(errorCode_);
  return false;
}

bool CServiceControl::Fail(const std::string& text, uint32_t code) {
  errorText_ = text;
  errorCode_ = code;
  return false;
}

bool CServiceControl::IsInstalled() {
  ClearError();
  CNTServiceControlManager manager;
  CNTScmService service;
  if (!manager.Open(nullptr, platform::SC_MANAGER_CONNECT | platform::SC_MANAGER_ENUMERATE_SERVICE))
    return FailWithLastError();
  if (!manager.OpenServiceA(name_.c_str(), platform::SERVICE_QUERY_CONFIG, service)) return FailWithLastError();
  return true;
}

bool CServiceControl::CanControl() {
  ClearError();
  // Access rights are not enforced by the service manager here; what a change
  // needs is the right to write the unit.
  if (geteuid() == 0 || access(platform::ServiceUnitFolder().c_str(), W_OK) == 0) return true;
  return Fail(platform::ErrorText(EACCES), EACCES);
}

bool CServiceControl::QueryStatus(ServiceStatus& status) {
  ClearError();
  CNTServiceControlManager manager;
  CNTScmService service;
  if (!manager.Open(nullptr, platform::SC_MANAGER_CONNECT) ||
      !manager.OpenServiceA(name_.c_str(), platform::SERVICE_QUERY_STATUS, service) || !service.QueryStatus(status))
    return FailWithLastError();
  return true;
}

bool CServiceControl::IsRunning() {
  ServiceStatus status;
  // A failed query also reads as not running; the error text then tells why.
  return QueryStatus(status) && status.currentState == platform::SERVICE_RUNNING;
}

bool CServiceControl::Start() {
  ClearError();
  CNTServiceControlManager manager;
  CNTScmService service;
  if (!manager.Open(nullptr, platform::SC_MANAGER_ALL_ACCESS) ||
      !manager.OpenServiceA(name_.c_str(), platform::SERVICE_START | platform::SERVICE_QUERY_STATUS, service))
    return FailWithLastError();
  if (!service.Start()) return FailWithLastError();

  Sleep(limits_.firstWait);
  // Taken after the first wait, which therefore does not count towards startLimit.
  auto since = Clock::now();
  ServiceStatus status;
  bool ok = service.QueryStatus(status);
  while (ok && status.currentState == platform::SERVICE_START_PENDING) {
    // Tested between polls, so the whole wait can pass the limit by about one pause.
    if (ElapsedMs(since) > limits_.startLimit) {
      ok = false;
      break;
    }
    Sleep(PollWait(status));
    ok = service.QueryStatus(status);
  }
  // A service that died during its start is no success.
  if (!ok || status.currentState != platform::SERVICE_RUNNING) return Fail("Couldn't start the service.");
  return true;
}

bool CServiceControl::Stop() {
  ClearError();
  CNTServiceControlManager manager;
  CNTScmService service;
  if (!manager.Open(nullptr, platform::SC_MANAGER_ALL_ACCESS) ||
      !manager.OpenServiceA(name_.c_str(), platform::SERVICE_STOP | platform::SERVICE_QUERY_STATUS, service))
    return FailWithLastError();
  ServiceStatus status;
  if (!service.Stop() || !service.QueryStatus(status)) return FailWithLastError();
  auto since = Clock::now();
  while (status.currentState == platform::SERVICE_STOP_PENDING && ElapsedMs(since) <= limits_.stopLimit) {
    Sleep(PollWait(status));
    if (!service.QueryStatus(status)) break;
  }
  // Both a passed limit and a move to some other state end here; only SERVICE_STOPPED is success.
  if (status.currentState != platform::SERVICE_STOPPED)
    return Fail("Couldn't stop the service.\nSee application event log for further details.");
  return true;
}

bool CServiceControl::GetStartType(uint32_t& type) {
  ClearError();
  CNTServiceControlManager manager;
  CNTScmService service;
  platform::ServiceConfig config;
  if (!manager.Open(nullptr, platform::SC_MANAGER_CONNECT) ||
      !manager.OpenServiceA(name_.c_str(), platform::SERVICE_QUERY_CONFIG, service) || !service.QueryConfig(config))
    return FailWithLastError();
  type = config.startType;
  return true;
}

bool CServiceControl::SetStartType(uint32_t type) {
  ClearError();
  CNTServiceControlManager manager;
  CNTScmService service;
  platform::ServiceConfigChange change;
  change.startType = type;
  if (!manager.Open(nullptr, platform::SC_MANAGER_ALL_ACCESS) ||
      !manager.OpenServiceA(name_.c_str(), platform::SERVICE_CHANGE_CONFIG, service) || !service.ChangeConfig(change))
    return FailWithLastError();
  return true;
}

bool CServiceControl::SetAutostart(bool on) {
  ClearError();
  std::string folder = AutostartFolder();
  if (folder.empty()) return Fail("Unable to obtain shortcut folder path");
  std::string path = folder + "/" + AutostartFileName(link_.shortName);
  // Removed first whether autostart goes on or off. A file that does not exist is no error, so the
  // result is not checked.
  unlink(path.c_str());
  // Demand start is the base for both cases: if creating the folder or writing the entry fails
  // below, the service is not left on automatic start.
  if (!SetStartType(platform::SERVICE_DEMAND_START)) return false;
  if (!on) return true;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec || !std::filesystem::is_directory(folder, ec)) return Fail("Failed to create link\n");
  if (!WriteWholeFile(path, AutostartEntry(link_))) return Fail("Failed to save monitor link\n");
  // Comes last, so the service is set to automatic start only once the entry is in place.
  if (!SetStartType(platform::SERVICE_AUTO_START)) {
    std::string text = GetErrorText();
    uint32_t code = GetErrorCode();
    // The entry is taken back, as it is not to stay without automatic start, and the caller gets
    // the error of the failed change.
    unlink(path.c_str());
    return Fail(text, code);
  }
  return true;
}
