// service_manager.cpp: the manager side of services: unit files in the unit
// folder, and systemctl for everything that needs the running service manager.
#include <platform/service.h>
#include <platform/syserror.h>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

extern char** environ;

namespace platform {

struct ScHandleData {
  bool manager = false;
  std::string name;  // the service's name; empty for the manager
  uint32_t access = 0;
};

struct ScLockData {
  int fd = -1;
};

namespace {

constexpr const char* kDefaultUnitFolder = "/etc/systemd/system";

bool Fail(uint32_t code) {
  SetLastError(code);
  return false;
}

// A unit name of our making: letters, digits and "_-.:@" only, so that it can
// name neither a path outside the unit folder nor a systemctl option.
bool ValidServiceName(const char* name) {
  if (name == nullptr || *name == '\0' || *name == '-' || *name == '.') return false;
  for (const char* p = name; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (!(isalnum(c) || c == '_' || c == '-' || c == '.' || c == ':' || c == '@')) return false;
  }
  return strlen(name) < 200;
}

std::string UnitName(const std::string& name) { return name + ".service"; }

// Runs systemctl with args; its standard output into out. The exit status, or
// -1 when it could not be run (the last error is then set).
int RunSystemctl(const std::vector<std::string>& args, std::string* out) {
  std::vector<char*> argv;
  std::string program = "systemctl";
  argv.push_back(program.data());
  std::vector<std::string> copy = args;
  for (std::string& arg : copy) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) {
    SetLastError(static_cast<uint32_t>(errno));
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
  // systemctl's own complaints would repeat ours; the result code carries them.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "systemctl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipefd[1]);
  if (rc != 0) {
    close(pipefd[0]);
    SetLastError(ERROR_SERVICE_MANAGER_UNAVAILABLE);
    return -1;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(pipefd[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(pipefd[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (out) *out = text;
  if (!WIFEXITED(status)) {
    SetLastError(ERROR_SERVICE_MANAGER_FAILED);
    return -1;
  }
  return WEXITSTATUS(status);
}

// systemctl for a request that must succeed; the exit status 5 ("not
// installed" in the LSB numbering that systemctl follows) is a missing service.
bool Systemctl(const std::vector<std::string>& args) {
  int rc = RunSystemctl(args, nullptr);
  if (rc == 0) return true;
  if (rc > 0) SetLastError(rc == 5 ? ERROR_SERVICE_DOES_NOT_EXIST : ERROR_SERVICE_MANAGER_FAILED);
  return false;
}

std::map<std::string, std::string> ShowProperties(const std::string& name, bool* ok) {
  std::map<std::string, std::string> props;
  std::string out;
  int rc = RunSystemctl({"show", "--property=LoadState,ActiveState,SubState,StatusText,ExecMainStatus",
                         "--", UnitName(name)},
                        &out);
  *ok = rc == 0;
  if (rc > 0) SetLastError(ERROR_SERVICE_MANAGER_FAILED);
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) props[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return props;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// ---- Unit files -----------------------------------------------------------

// A value that cannot end the line or continue it, and whose "%" stays literal.
std::string UnitValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      out += ' ';
    else if (c == '%')
      out += "%%";
    else
      out += c;
  }
  while (!out.empty() && (out.back() == '\\' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string UnitValueRead(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') ++i;
  }
  return out;
}

struct Unit {
  ServiceConfig config;
  std::string description;
};

std::string WriteUnitText(const std::string& name, const Unit& unit) {
  const ServiceConfig& c = unit.config;
  std::ostringstream s;
  s << "# The service " << name << ", installed by its own program; uninstalling it removes this file.\n"
    << "[Unit]\n"
    << "Description=" << UnitValue(c.displayName.empty() ? name : c.displayName) << "\n";
  if (!unit.description.empty()) s << "X-Description=" << UnitValue(unit.description) << "\n";
  if (!c.loadOrderGroup.empty()) s << "X-LoadOrderGroup=" << UnitValue(c.loadOrderGroup) << "\n";
  for (const std::string& dep : c.dependencies) {
    // Load-order groups ("+name") have no systemd counterpart.
    if (!ValidServiceName(dep.c_str())) continue;
    s << "Requires=" << UnitName(dep) << "\nAfter=" << UnitName(dep) << "\n";
  }
  s << "\n[Service]\n"
    << "Type=notify\n"
    << "NotifyAccess=main\n"
    << "ExecStart=" << QuoteExecStart(c.command) << "\n";
  if (!c.account.empty()) s << "User=" << UnitValue(c.account) << "\n";
  // "-" would make a missing folder no error: the service must fail then, not run elsewhere.
  if (!c.workingDirectory.empty()) s << "WorkingDirectory=" << UnitValue(c.workingDirectory) << "\n";
  s << "X-ServiceType=" << c.serviceType << "\n"
    << "X-StartType=" << c.startType << "\n"
    << "X-ErrorControl=" << c.errorControl << "\n"
    << "\n[Install]\n"
    << "WantedBy=multi-user.target\n";
  return s.str();
}

bool ReadUnit(const std::string& name, Unit* unit) {
  std::ifstream in(ServiceUnitPath(name));
  if (!in) return Fail(FileExists(ServiceUnitPath(name)) ? uint32_t{EACCES} : uint32_t{ERROR_SERVICE_DOES_NOT_EXIST});
  *unit = Unit();
  ServiceConfig& c = unit->config;
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || line[0] == '[' || eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "Description")
      c.displayName = UnitValueRead(value);
    else if (key == "X-Description")
      unit->description = UnitValueRead(value);
    else if (key == "X-LoadOrderGroup")
      c.loadOrderGroup = UnitValueRead(value);
    else if (key == "Requires" && value.size() > 8 && value.ends_with(".service"))
      c.dependencies.push_back(value.substr(0, value.size() - 8));
    else if (key == "ExecStart")
      ParseExecStart(value, &c.command);
    else if (key == "User")
      c.account = UnitValueRead(value);
    else if (key == "WorkingDirectory")
      c.workingDirectory = UnitValueRead(value);
    else if (key == "X-ServiceType")
      c.serviceType = static_cast<uint32_t>(strtoul(value.c_str(), nullptr, 10));
    else if (key == "X-StartType")
      c.startType = static_cast<uint32_t>(strtoul(value.c_str(), nullptr, 10));
    else if (key == "X-ErrorControl")
      c.errorControl = static_cast<uint32_t>(strtoul(value.c_str(), nullptr, 10));
  }
  return true;
}

// Written beside the final name and renamed, so a unit is never seen half-written.
bool WriteUnit(const std::string& name, const Unit& unit, bool mustBeNew) {
  std::string path = ServiceUnitPath(name);
  if (mustBeNew && FileExists(path)) return Fail(ERROR_SERVICE_EXISTS);
  std::string temp = path + ".tmp";
  std::string text = WriteUnitText(name, unit);
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Fail(static_cast<uint32_t>(errno));
  // Past the umask (the server's keeps its data private): every account's service
  // manager lists the units, and a unit holds no secret.
  fchmod(fd, 0644);
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  int err = errno;
  ok = (close(fd) == 0) && ok;
  if (ok && rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    unlink(temp.c_str());
    return Fail(static_cast<uint32_t>(err ? err : EIO));
  }
  return true;
}

bool StateMatches(uint32_t selector, uint32_t state) {
  bool active = state != SERVICE_STOPPED;
  return (active && (selector & SERVICE_ACTIVE)) || (!active && (selector & SERVICE_INACTIVE));
}

bool Enumerate(uint32_t selector, const std::string& dependsOn, std::vector<ServiceEntry>* services) {
  services->clear();
  DIR* dir = opendir(ServiceUnitFolder().c_str());
  if (dir == nullptr) return Fail(static_cast<uint32_t>(errno));
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    std::string file = entry->d_name;
    if (file.size() > 8 && file.ends_with(".service")) names.push_back(file.substr(0, file.size() - 8));
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::ifstream in(ServiceUnitPath(name));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find("\nX-ServiceType=") == std::string::npos) continue;  // not one of ours
    Unit unit;
    if (!ReadUnit(name, &unit)) continue;
    if (!dependsOn.empty() &&
        std::find(unit.config.dependencies.begin(), unit.config.dependencies.end(), dependsOn) ==
            unit.config.dependencies.end())
      continue;
    ScHandleData handle;
    handle.name = name;
    ServiceEntry e;
    e.name = name;
    e.displayName = unit.config.displayName;
    if (!QueryServiceStatus(&handle, &e.status)) return false;
    if (StateMatches(selector, e.status.currentState)) services->push_back(e);
  }
  return true;
}

}  // namespace

// ---- Names, quoting and the status text -------------------------------------

std::string ServiceUnitFolder() {
  const char* dir = getenv("RODI_SYSTEMD_UNIT_DIR");
  return dir && *dir ? dir : kDefaultUnitFolder;
}

std::string ServiceUnitPath(const std::string& name) { return ServiceUnitFolder() + "/" + UnitName(name); }

std::string ServiceParametersPath(const std::string& name) {
  return ServiceUnitFolder() + "/" + name + ".parameters.ini";
}

std::string QuoteExecStart(const std::vector<std::string>& command) {
  std::string out;
  for (const std::string& word : command) {
    if (!out.empty()) out += ' ';
    out += '"';
    for (char c : word) {
      if (c == '\\' || c == '"')
        out += '\\', out += c;
      else if (c == '%')
        out += "%%";
      else if (c == '$')
        out += "$$";
      else if (c == '\n')
        out += "\\n";
      else
        out += c;
    }
    out += '"';
  }
  return out;
}

bool ParseExecStart(const std::string& text, std::vector<std::string>* command) {
  command->clear();
  size_t i = 0, n = text.size();
  while (i < n) {
    while (i < n && text[i] == ' ') ++i;
    if (i == n) break;
    std::string word;
    bool quoted = text[i] == '"';
    if (quoted) ++i;
    for (;;) {
      if (i == n) {
        if (quoted) return false;
        break;
      }
      char c = text[i];
      if (quoted && c == '"') {
        ++i;
        break;
      }
      if (!quoted && c == ' ') break;
      if (c == '\\' && i + 1 < n) {
        char e = text[i + 1];
        word += e == 'n' ? '\n' : e;
        i += 2;
      } else if ((c == '%' || c == '$') && i + 1 < n && text[i + 1] == c) {
        word += c;
        i += 2;
      } else {
        word += c;
        ++i;
      }
    }
    command->push_back(word);
  }
  return true;
}

std::string ServiceStatusText(const ServiceStatus& s) {
  static const char* const kNames[] = {"?",        "Stopped",          "Start pending",
                                       "Stop pending", "Running",      "Continue pending",
                                       "Pause pending", "Paused"};
  const char* name = s.currentState < 8 ? kNames[s.currentState] : "?";
  char text[256];
  snprintf(text, sizeof text, "%s [state=%u checkpoint=%u waithint=%u controls=%u exit=%u/%u]", name,
           s.currentState, s.checkPoint, s.waitHint, s.controlsAccepted, s.win32ExitCode,
           s.serviceSpecificExitCode);
  return text;
}

bool ParseServiceStatusText(const std::string& text, ServiceStatus* status) {
  size_t at = text.rfind(" [state=");
  if (at == std::string::npos) return false;
  ServiceStatus s;
  int used = 0;
  if (sscanf(text.c_str() + at, " [state=%u checkpoint=%u waithint=%u controls=%u exit=%u/%u]%n",
             &s.currentState, &s.checkPoint, &s.waitHint, &s.controlsAccepted, &s.win32ExitCode,
             &s.serviceSpecificExitCode, &used) != 6 ||
      used == 0 || s.currentState < SERVICE_STOPPED || s.currentState > SERVICE_PAUSED)
    return false;
  *status = s;
  return true;
}

// ---- Manager handles --------------------------------------------------------

SC_HANDLE OpenSCManager(const char* machine, const char* database, uint32_t access) {
  if (machine && *machine && strcmp(machine, ".") != 0 && strcasecmp(machine, "localhost") != 0) {
    SetLastError(ENOTSUP);  // no remote service managers
    return nullptr;
  }
  if (database && *database && strcasecmp(database, "ServicesActive") != 0) {
    SetLastError(ENOENT);
    return nullptr;
  }
  struct stat st;
  std::string folder = ServiceUnitFolder();
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    SetLastError(errno ? static_cast<uint32_t>(errno) : ENOTDIR);
    return nullptr;
  }
  auto* handle = new ScHandleData;
  handle->manager = true;
  handle->access = access;
  return handle;
}

SC_HANDLE OpenService(SC_HANDLE manager, const char* name, uint32_t access) {
  if (manager == nullptr || !manager->manager) {
    SetLastError(EBADF);
    return nullptr;
  }
  if (!ValidServiceName(name)) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  if (!FileExists(ServiceUnitPath(name))) {
    // Not one of ours: a service that systemd knows from elsewhere will do.
    bool ok = false;
    auto props = ShowProperties(name, &ok);
    if (!ok || props["LoadState"] != "loaded") {
      SetLastError(ok ? ERROR_SERVICE_DOES_NOT_EXIST : GetLastError());
      return nullptr;
    }
  }
  auto* handle = new ScHandleData;
  handle->name = name;
  handle->access = access;
  return handle;
}

SC_HANDLE CreateService(SC_HANDLE manager, const char* name, uint32_t access,
                        const ServiceConfig& config, const char* /*password*/) {
  if (manager == nullptr || !manager->manager) {
    SetLastError(EBADF);
    return nullptr;
  }
  if (!ValidServiceName(name) || config.command.empty() || config.command[0].empty() ||
      config.command[0][0] != '/') {
    SetLastError(EINVAL);
    return nullptr;
  }
  Unit unit;
  unit.config = config;
  if (!WriteUnit(name, unit, true)) return nullptr;
  bool ok = Systemctl({"daemon-reload"});
  if (ok && config.startType == SERVICE_AUTO_START) ok = Systemctl({"enable", "--", UnitName(name)});
  if (!ok) {
    uint32_t err = GetLastError();
    unlink(ServiceUnitPath(name).c_str());
    RunSystemctl({"daemon-reload"}, nullptr);
    SetLastError(err);
    return nullptr;
  }
  auto* handle = new ScHandleData;
  handle->name = name;
  handle->access = access;
  return handle;
}

bool CloseServiceHandle(SC_HANDLE handle) {
  if (handle == nullptr) return Fail(EBADF);
  delete handle;
  return true;
}

bool DeleteService(SC_HANDLE service) {
  if (service == nullptr || service->manager) return Fail(EBADF);
  std::string path = ServiceUnitPath(service->name);
  if (!FileExists(path)) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
  RunSystemctl({"disable", "--", UnitName(service->name)}, nullptr);  // not enabled is fine
  if (unlink(path.c_str()) != 0) return Fail(static_cast<uint32_t>(errno));
  unlink(ServiceParametersPath(service->name).c_str());
  return Systemctl({"daemon-reload"});
}

bool QueryServiceStatus(SC_HANDLE service, ServiceStatus* status) {
  if (service == nullptr || service->manager || status == nullptr) return Fail(EBADF);
  bool ok = false;
  auto props = ShowProperties(service->name, &ok);
  if (!ok) return false;
  if (props["LoadState"] == "not-found") return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
  const std::string& active = props["ActiveState"];
  ServiceStatus s;
  bool live = active == "active" || active == "activating" || active == "deactivating" ||
              active == "reloading";
  if (live && ParseServiceStatusText(props["StatusText"], &s)) {
    // The service's own report; systemd's view wins once it is stopping.
    if (active == "deactivating" && s.currentState != SERVICE_STOP_PENDING &&
        s.currentState != SERVICE_START_PENDING) {
      s = ServiceStatus();
      s.currentState = SERVICE_STOP_PENDING;
    }
  } else if (live) {
    s.currentState = active == "activating"     ? SERVICE_START_PENDING
                     : active == "deactivating" ? SERVICE_STOP_PENDING
                                                : SERVICE_RUNNING;
    s.controlsAccepted = s.currentState == SERVICE_RUNNING ? uint32_t{SERVICE_ACCEPT_STOP} : 0u;
  } else {
    s.currentState = SERVICE_STOPPED;
    unsigned long code = strtoul(props["ExecMainStatus"].c_str(), nullptr, 10);
    if (active == "failed" && code != 0) {
      s.win32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
      s.serviceSpecificExitCode = static_cast<uint32_t>(code);
    }
  }
  s.serviceType = SERVICE_WIN32_OWN_PROCESS;
  *status = s;
  return true;
}

bool StartService(SC_HANDLE service) {
  ServiceStatus s;
  if (!QueryServiceStatus(service, &s)) return false;
  if (s.currentState != SERVICE_STOPPED) return Fail(ERROR_SERVICE_ALREADY_RUNNING);
  return Systemctl({"start", "--no-block", "--", UnitName(service->name)});
}

bool ControlService(SC_HANDLE service, uint32_t control, ServiceStatus* status) {
  ServiceStatus s;
  if (!QueryServiceStatus(service, &s)) return false;
  if (status) *status = s;
  if (control == SERVICE_CONTROL_INTERROGATE) return true;
  if (s.currentState == SERVICE_STOPPED) return Fail(ERROR_SERVICE_NOT_ACTIVE);
  if (s.currentState == SERVICE_START_PENDING || s.currentState == SERVICE_STOP_PENDING ||
      s.currentState == SERVICE_PAUSE_PENDING || s.currentState == SERVICE_CONTINUE_PENDING)
    return Fail(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  std::string unit = UnitName(service->name);
  bool ok;
  switch (control) {
    case SERVICE_CONTROL_STOP:
      if (!(s.controlsAccepted & SERVICE_ACCEPT_STOP)) return Fail(ERROR_INVALID_SERVICE_CONTROL);
      ok = Systemctl({"stop", "--no-block", "--", unit});
      break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
      if (!(s.controlsAccepted & SERVICE_ACCEPT_PAUSE_CONTINUE))
        return Fail(ERROR_INVALID_SERVICE_CONTROL);
      ok = Systemctl({"kill", "--kill-whom=main",
                      control == SERVICE_CONTROL_PAUSE ? "--signal=SIGUSR1" : "--signal=SIGUSR2", "--",
                      unit});
      break;
    case SERVICE_CONTROL_PARAMCHANGE:
      if (!(s.controlsAccepted & SERVICE_ACCEPT_PARAMCHANGE)) return Fail(ERROR_INVALID_SERVICE_CONTROL);
      ok = Systemctl({"kill", "--kill-whom=main", "--signal=SIGHUP", "--", unit});
      break;
    default:
      return Fail(ERROR_INVALID_SERVICE_CONTROL);
  }
  if (ok && status) QueryServiceStatus(service, status);
  return ok;
}

bool QueryServiceConfig(SC_HANDLE service, ServiceConfig* config) {
  if (service == nullptr || service->manager || config == nullptr) return Fail(EBADF);
  Unit unit;
  if (!ReadUnit(service->name, &unit)) return false;
  *config = unit.config;
  return true;
}

bool ChangeServiceConfig(SC_HANDLE service, const ServiceConfigChange& change) {
  if (service == nullptr || service->manager) return Fail(EBADF);
  Unit unit;
  if (!ReadUnit(service->name, &unit)) return false;
  ServiceConfig& c = unit.config;
  uint32_t oldStart = c.startType;
  if (change.serviceType) c.serviceType = *change.serviceType;
  if (change.startType) c.startType = *change.startType;
  if (change.errorControl) c.errorControl = *change.errorControl;
  if (change.command) {
    if (change.command->empty() || change.command->front().empty() || change.command->front()[0] != '/')
      return Fail(EINVAL);
    c.command = *change.command;
  }
  if (change.loadOrderGroup) c.loadOrderGroup = *change.loadOrderGroup;
  if (change.dependencies) c.dependencies = *change.dependencies;
  if (change.account) c.account = *change.account;
  if (change.displayName) c.displayName = *change.displayName;
  if (!WriteUnit(service->name, unit, false) || !Systemctl({"daemon-reload"})) return false;
  std::string name = UnitName(service->name);
  if (oldStart != SERVICE_AUTO_START && c.startType == SERVICE_AUTO_START)
    return Systemctl({"enable", "--", name});
  if (oldStart == SERVICE_AUTO_START && c.startType != SERVICE_AUTO_START)
    return Systemctl({"disable", "--", name});
  return true;
}

bool QueryServiceDescription(SC_HANDLE service, std::string* description) {
  if (service == nullptr || service->manager || description == nullptr) return Fail(EBADF);
  Unit unit;
  if (!ReadUnit(service->name, &unit)) return false;
  *description = unit.description;
  return true;
}

bool ChangeServiceDescription(SC_HANDLE service, const char* description) {
  if (service == nullptr || service->manager) return Fail(EBADF);
  Unit unit;
  if (!ReadUnit(service->name, &unit)) return false;
  unit.description = description ? description : "";
  return WriteUnit(service->name, unit, false) && Systemctl({"daemon-reload"});
}

bool EnumServicesStatus(SC_HANDLE manager, uint32_t state, std::vector<ServiceEntry>* services) {
  if (manager == nullptr || !manager->manager || services == nullptr) return Fail(EBADF);
  return Enumerate(state, std::string(), services);
}

bool EnumDependentServices(SC_HANDLE service, uint32_t state, std::vector<ServiceEntry>* services) {
  if (service == nullptr || service->manager || services == nullptr) return Fail(EBADF);
  return Enumerate(state, service->name, services);
}

SC_LOCK LockServiceDatabase(SC_HANDLE manager) {
  if (manager == nullptr || !manager->manager) {
    SetLastError(EBADF);
    return nullptr;
  }
  int fd = open(ServiceUnitFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    SetLastError(static_cast<uint32_t>(errno));
    return nullptr;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    SetLastError(errno == EWOULDBLOCK ? ERROR_SERVICE_DATABASE_LOCKED : static_cast<uint32_t>(errno));
    close(fd);
    return nullptr;
  }
  auto* lock = new ScLockData;
  lock->fd = fd;
  return lock;
}

bool UnlockServiceDatabase(SC_LOCK lock) {
  if (lock == nullptr) return Fail(EBADF);
  close(lock->fd);  // closing drops the flock
  delete lock;
  return true;
}

bool QueryServiceLockStatus(SC_HANDLE manager, ServiceLockStatus* status) {
  if (manager == nullptr || !manager->manager || status == nullptr) return Fail(EBADF);
  int fd = open(ServiceUnitFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(static_cast<uint32_t>(errno));
  *status = ServiceLockStatus();
  if (flock(fd, LOCK_SH | LOCK_NB) != 0) status->locked = true;  // flock cannot name the holder
  close(fd);
  return true;
}

}  // namespace platform
