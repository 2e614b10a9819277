// ntservice.cpp: the service object, its command line, its commands, status
// reports, control dispatch and settings.
#include <basekit/ntscm.h>
#include <basekit/ntservice.h>

#include <platform/msgbox.h>
#include <platform/process.h>
#include <platform/profile.h>
#include <platform/syserror.h>

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace platform;

namespace {

// Event ids; their texts are in nteventlog.cpp.
constexpr uint32_t kEventInstalled = 0x40000002;
constexpr uint32_t kEventUninstalled = 0x40000003;
constexpr uint32_t kEventStopRequest = 0x40000004;
constexpr uint32_t kEventPauseRequest = 0x40000005;
constexpr uint32_t kEventContinueRequest = 0x40000006;
constexpr uint32_t kEventShutdownRequest = 0x4000000A;
constexpr uint32_t kEventSetStatusOpenScm = 0xC0000007;
constexpr uint32_t kEventUninstallOpenScm = 0xC000000F;
constexpr uint32_t kEventUninstallOpenService = 0xC0000010;

// An uncaught exception in the service's main function; reported as its exit code.
constexpr uint32_t kErrorExceptionInService = 1064;

constexpr uint32_t kSetStatusWait = 5000;
constexpr uint32_t kSetStatusPoll = 250;

bool Is(const std::string& word, const char* name) { return strcasecmp(word.c_str(), name) == 0; }

bool IsPending(uint32_t state) {
  return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ||
         state == SERVICE_CONTINUE_PENDING || state == SERVICE_PAUSE_PENDING;
}

std::string ReplaceFirst(const char* format, const std::string& with) {
  std::string text = format ? format : "";
  size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, with);
  return text;
}

std::string Hex(const unsigned char* data, size_t size) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text += digits[data[i] >> 4];
    text += digits[data[i] & 15];
  }
  return text;
}

bool Unhex(const std::string& text, std::vector<unsigned char>& out) {
  if (text.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    char pair[3] = {text[i], text[i + 1], 0};
    char* end;
    unsigned long v = strtoul(pair, &end, 16);
    if (*end || !isxdigit(static_cast<unsigned char>(pair[0]))) return false;
    out.push_back(static_cast<unsigned char>(v));
  }
  return true;
}

// Missing keys read as this, which no stored value can be (values are trimmed).
const char kMissing[] = "\x01";

}  // namespace

// ---- Command line ------------------------------------------------------------

void CNTServiceCommandLineInfo::ParseParam(const char* param, bool /*flag*/, bool /*last*/) {
  if (param == nullptr) return;
  std::string word = param;
  if (Is(word, "install") || Is(word, "RegServer") || Is(word, "Service")) {
    command_ = CMD_INSTALL;
  } else if (Is(word, "remove") || Is(word, "uninstall")) {
    command_ = CMD_UNINSTALL;
  } else if (Is(word, "UnregServer")) {
    command_ = CMD_UNINSTALL;
    level_ = MSG_SILENT;
  } else if (Is(word, "start")) {
    command_ = CMD_START;
  } else if (Is(word, "stop")) {
    command_ = CMD_STOP;
  } else if (Is(word, "pause")) {
    command_ = CMD_PAUSE;
  } else if (Is(word, "continue")) {
    command_ = CMD_CONTINUE;
  } else if (Is(word, "SCM")) {
    command_ = CMD_RUN_AS_SERVICE;
  } else if (Is(word, "debug")) {
    command_ = CMD_DEBUG;
  } else if (Is(word, "help") || Is(word, "?")) {
    command_ = CMD_HELP;
  } else if (Is(word, "setup")) {
    command_ = CMD_SETUP;
    setupOnly_ = true;
  } else if (Is(word, "silent")) {
    level_ = MSG_SILENT;
  } else if (Is(word, "quiet")) {
    level_ = MSG_QUIET;
  } else if (word.size() > 2 && strncasecmp(word.c_str(), "T:", 2) == 0) {
    // Only a number counts: "T:abc" must not turn the wait into none at all.
    const char* digits = word.c_str() + 2;
    char* end = nullptr;
    errno = 0;
    unsigned long long ms = strtoull(digits, &end, 10);
    if (isdigit(static_cast<unsigned char>(*digits)) && *end == '\0')
      timeout_ = (errno == ERANGE || ms > 0xFFFFFFFEull) ? 0xFFFFFFFEu : static_cast<uint32_t>(ms);
  }
}

// ---- Construction --------------------------------------------------------------

CNTService* CNTService::sm_lpService = nullptr;

CNTService::CNTService(const char* serviceName, const char* displayName, uint32_t controlsAccepted,
                       const char* description)
    : serviceName_(serviceName ? serviceName : ""),
      displayName_(displayName ? displayName : ""),
      description_(description ? description : ""),
      controlsAccepted_(controlsAccepted) {
  eventLogSource_.SetSourceName(GetEventLogSourceName(displayName_).c_str());
  std::lock_guard<std::recursive_mutex> lock(lock_);
  sm_lpService = this;
}

CNTService::~CNTService() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (sm_lpService == this) sm_lpService = nullptr;
}

void CNTService::SetDisplayName(const std::string& name) {
  displayName_ = name;
  eventLogSource_.SetSourceName(GetEventLogSourceName(displayName_).c_str());
}

std::string CNTService::GetEventLogSourceName(const std::string& displayName) { return displayName; }

std::vector<std::string> CNTService::GetDependencies() { return dependencies_; }

std::string CNTService::GetServiceRegistryKey() { return ServiceParametersPath(serviceName_); }

void CNTService::TerminateService(uint32_t exitCode, uint32_t specificExitCode) {
  throw CNTServiceTerminateException(exitCode, specificExitCode);
}

// ---- Settings ---------------------------------------------------------------------

bool CNTService::WriteProfileString(const char* section, const char* entry, const char* value) {
  if (section == nullptr) {
    SetLastError(EINVAL);
    return false;
  }
  if (!WritePrivateProfileString(section, entry, value, GetServiceRegistryKey())) {
    SetLastError(errno ? static_cast<uint32_t>(errno) : EIO);
    return false;
  }
  return true;  // every write goes straight to the file: flushed either way
}

bool CNTService::WriteProfileInt(const char* section, const char* entry, int value) {
  return WriteProfileString(section, entry, std::to_string(value).c_str());
}

bool CNTService::WriteProfileStringArray(const char* section, const char* entry,
                                         const std::vector<std::string>& array) {
  std::string joined;
  for (const std::string& item : array) joined.append(item.c_str(), strlen(item.c_str()) + 1);
  return WriteProfileString(
      section, entry, Hex(reinterpret_cast<const unsigned char*>(joined.data()), joined.size()).c_str());
}

bool CNTService::WriteProfileBinary(const char* section, const char* entry, const void* data, size_t size) {
  if (2 * size > kProfileValueMax) {
    SetLastError(E2BIG);
    return false;
  }
  return WriteProfileString(section, entry, Hex(static_cast<const unsigned char*>(data), size).c_str());
}

std::string CNTService::GetProfileString(const char* section, const char* entry, const char* def,
                                         uint32_t* error) {
  std::string value = section && entry ? GetPrivateProfileString(section, entry, kMissing, GetServiceRegistryKey())
                                       : std::string(kMissing);
  if (value == kMissing) {
    if (error) *error = ENOENT;
    return def ? def : "";
  }
  if (error) *error = 0;
  return value;
}

int CNTService::GetProfileInt(const char* section, const char* entry, int def, uint32_t* error) {
  uint32_t err = 0;
  std::string value = GetProfileString(section, entry, nullptr, &err);
  if (error) *error = err;
  return err ? def : static_cast<int>(strtol(value.c_str(), nullptr, 10));
}

bool CNTService::GetProfileStringArray(const char* section, const char* entry, std::vector<std::string>& array,
                                       uint32_t* error) {
  std::vector<unsigned char> bytes;
  if (!GetProfileBinary(section, entry, bytes, error)) return false;
  array.clear();
  std::string item;
  for (unsigned char c : bytes) {
    if (c == 0) {
      array.push_back(item);
      item.clear();
    } else {
      item += static_cast<char>(c);
    }
  }
  if (!item.empty()) array.push_back(item);
  return true;
}

bool CNTService::GetProfileBinary(const char* section, const char* entry, std::vector<unsigned char>& data,
                                  uint32_t* error) {
  uint32_t err = 0;
  std::string value = GetProfileString(section, entry, nullptr, &err);
  if (!err && !Unhex(value, data)) err = EINVAL;
  if (error) *error = err;
  return err == 0;
}

// ---- Commands ---------------------------------------------------------------------

void CNTService::ParseCommandLine(int argc, const char* const* argv, CNTServiceCommandLineInfo& info) {
  arguments_.clear();
  for (int i = 0; i < argc; ++i) arguments_.push_back(argv[i] ? argv[i] : "");
  for (int i = 1; i < argc; ++i) {
    const char* param = argv[i] ? argv[i] : "";
    bool flag = *param == '-' || *param == '/';
    info.ParseParam(flag ? param + 1 : param, flag, i == argc - 1);
  }
}

void CNTService::ShowMessage(const std::string& text, bool failure,
                             CNTServiceCommandLineInfo::EMessageLevel level) {
  if (level == CNTServiceCommandLineInfo::MSG_SILENT) return;
  if (failure) {
    if (useConsole_) {
      printf("%s\n", text.c_str());
      fflush(stdout);
    } else {
      MessageBox(text.c_str(), displayName_.c_str(), MB_OK | MB_ICONERROR);
    }
  } else if (level == CNTServiceCommandLineInfo::MSG_ALL) {
    MessageBox(text.c_str(), displayName_.c_str(), MB_OK | MB_ICONINFORMATION);
  }
}

uint32_t CNTService::ProcessShellCommand(CNTServiceCommandLineInfo& info) {
  using Info = CNTServiceCommandLineInfo;
  Info::EMessageLevel level = info.GetMessageLevel();
  uint32_t result = 0;
  switch (info.GetCommand()) {
    case Info::CMD_RUN_AS_SERVICE:
      if (!Run()) result = GetLastError();
      break;
    case Info::CMD_START:
    case Info::CMD_PAUSE:
    case Info::CMD_CONTINUE:
    case Info::CMD_STOP: {
      static const struct {
        Info::ECommand command;
        EServiceAction action;
        const char* success;
        const char* failure;
      } kActions[] = {
          {Info::CMD_START, ActionStart, "%s was succesfully started.\n", "Failed to start the service:\n%s"},
          {Info::CMD_PAUSE, ActionPause, nullptr, "Failed to pause the service:\n%s"},
          {Info::CMD_CONTINUE, ActionContinue, nullptr, "Failed to continue the service:\n%s"},
          {Info::CMD_STOP, ActionStop, "%s was succesfully stopped.\n", "Failed to stop the service:\n%s"},
      };
      for (const auto& a : kActions) {
        if (a.command != info.GetCommand()) continue;
        if (SetServiceToStatus(a.action)) {
          if (a.success) ShowMessage(ReplaceFirst(a.success, displayName_), false, level);
        } else {
          result = GetLastError();
          ShowMessage(Win32ErrorToString(a.failure, result, false), true, level);
        }
      }
      break;
    }
    case Info::CMD_INSTALL: {
      std::string message;
      uint32_t error = 0;
      if (Install(message, error)) {
        ShowMessage(ReplaceFirst("%s was succesfully installed.\n", displayName_), false, level);
      } else {
        result = error;
        ShowMessage(message, true, level);
      }
      break;
    }
    case Info::CMD_UNINSTALL: {
      std::string message;
      uint32_t error = 0;
      if (Uninstall(message, error, info.GetTimeout())) {
        ShowMessage(ReplaceFirst("%s was succesfully uninstalled.\n", displayName_), false, level);
      } else {
        result = error;
        ShowMessage(message, true, level);
      }
      break;
    }
    case Info::CMD_DEBUG:
      try {
        Debug();
      } catch (const CNTServiceTerminateException& e) {
        result = e.m_dwExitCode;
      }
      break;
    case Info::CMD_HELP:
      ShowHelp();
      break;
    case Info::CMD_SETUP:
    case Info::CMD_NONE:
      break;
  }
  return result;
}

void CNTService::ReportErrorEvent(uint32_t eventId, const std::string& text) {
  uint32_t saved = GetLastError();
  if (useEventLog_) eventLogSource_.Report(EVENTLOG_ERROR_TYPE, eventId, text.c_str());
  SetLastError(saved);
}

bool CNTService::SetServiceToStatus(EServiceAction action) {
  static const struct {
    uint32_t target;
    uint32_t right;
    const char* failure;
  } kActions[] = {
      {SERVICE_RUNNING, SERVICE_START, "SetServiceToStatus - Failed to start the service:\n%s"},
      {SERVICE_PAUSED, SERVICE_PAUSE_CONTINUE, "SetServiceToStatus - Failed to pause the service:\n%s"},
      {SERVICE_RUNNING, SERVICE_PAUSE_CONTINUE, "SetServiceToStatus - Failed to continue the service:\n%s"},
      {SERVICE_STOPPED, SERVICE_STOP, "SetServiceToStatus - Failed to stop the service:\n%s"},
  };
  if (action < ActionStart || action > ActionStop) {
    SetLastError(EINVAL);
    return false;
  }
  const auto& a = kActions[action];
  // Event ids 0xC0000007 to 0xC000000E follow the steps in order.
  auto fail = [this](uint32_t eventId, const char* format) {
    uint32_t error = GetLastError();
    ReportErrorEvent(eventId, Win32ErrorToString(format, error, true));
    SetLastError(error);
    return false;
  };
  CNTServiceControlManager manager;
  if (!manager.Open(nullptr, SC_MANAGER_CONNECT))
    return fail(kEventSetStatusOpenScm, "SetServiceToStatus - Failed call to open SCM:\n%s");
  CNTScmService service;
  if (!manager.OpenServiceA(serviceName_.c_str(), a.right | STANDARD_RIGHTS_REQUIRED | SERVICE_QUERY_STATUS,
                            service))
    return fail(kEventSetStatusOpenScm + 1, "SetServiceToStatus - Failed call to OpenService:\n%s");
  ServiceStatus status;
  if (!service.QueryStatus(status))
    return fail(kEventSetStatusOpenScm + 2, "SetServiceToStatus - Failed to check the service status:\n%s");
  if (status.currentState == a.target) return true;
  bool sent = action == ActionStart    ? service.Start()
              : action == ActionPause  ? service.Pause()
              : action == ActionContinue ? service.Continue()
                                         : service.Stop();
  if (!sent) return fail(kEventSetStatusOpenScm + 3 + action, a.failure);
  if (!service.WaitForServiceStatus(kSetStatusWait, a.target, kSetStatusPoll))
    return fail(kEventSetStatusOpenScm + 7,
                "SetServiceToStatus - Failed to wait for the service to change state:\n%s");
  return true;
}

bool CNTService::Install(std::string& message, uint32_t& error) {
  auto fail = [&](const char* format) {
    error = GetLastError();
    message = Win32ErrorToString(format, error, false);
    return false;
  };
  CNTServiceControlManager manager;
  if (!manager.Open(nullptr, SC_MANAGER_CREATE_SERVICE | SC_MANAGER_LOCK))
    return fail("Install - Failed call to open SCM:\n%s");
  if (!manager.Lock()) return fail("Install - Failed call to lock SCM:\n%s");
  ServiceConfig config;
  config.serviceType = serviceType_;
  config.startType = startType_;
  config.errorControl = errorControl_;
  // A vector, never one string: a path with blanks must stay one word.
  config.command = {platform::GetModuleFileName(), "/SCM"};
  config.loadOrderGroup = loadOrderGroup_;
  config.dependencies = GetDependencies();
  config.account = userName_;
  config.displayName = displayName_;
  // The service runs where it was installed: its profile, label and data are there.
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd)) config.workingDirectory = cwd;
  CNTScmService service;
  if (!service.Create(manager, serviceName_.c_str(), SERVICE_ALL_ACCESS, config,
                      password_.empty() ? nullptr : password_.c_str()))
    return fail("Install - Failed call to CreateService:\n%s");
  if (useEventLog_ && !CNTEventLogSource::Install(GetEventLogSourceName(displayName_).c_str(),
                                                  eventMessageFile_.c_str(),
                                                  EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE |
                                                      EVENTLOG_INFORMATION_TYPE))
    return fail("Install - Failed call to install service as an event log source:\n%s");
  if (!description_.empty()) service.ChangeDescription(description_);  // a failure here is not fatal
  eventLogSource_.Report(EVENTLOG_INFORMATION_TYPE, kEventInstalled, displayName_.c_str());
  return true;
}

bool CNTService::Uninstall(std::string& message, uint32_t& error, uint32_t timeout) {
  auto fail = [&](const char* format, uint32_t eventId) {
    error = GetLastError();
    message = Win32ErrorToString(format, error, false);
    if (eventId) ReportErrorEvent(eventId, Win32ErrorToString(format, error, true));
    return false;
  };
  CNTServiceControlManager manager;
  if (!manager.Open(nullptr, SC_MANAGER_CONNECT))
    return fail("Uninstall - Failed call to open SCM:\n%s", kEventUninstallOpenScm);
  CNTScmService service;
  if (!manager.OpenServiceA(serviceName_.c_str(), SERVICE_DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS, service))
    return fail("Uninstall - Failed call to OpenService:\n%s", kEventUninstallOpenService);
  ServiceStatus status;
  if (!service.QueryStatus(status) || status.currentState != SERVICE_STOPPED) {
    if (!service.Stop())
      message = Win32ErrorToString("Uninstall - Failed to stop service\n:%s", GetLastError(), false);
    if (!service.WaitForStop(timeout)) return fail("Uninstall - Failed call to WaitForStop:\n%s", 0);
  }
  if (!service.Delete()) return fail("Uninstall - Failed call to DeleteService:\n%s", 0);
  if (useEventLog_) {
    eventLogSource_.Report(EVENTLOG_INFORMATION_TYPE, kEventUninstalled, displayName_.c_str());
    if (!CNTEventLogSource::Uninstall(GetEventLogSourceName(displayName_).c_str()))
      return fail("Uninstall - Failed call to remove service as an event log source:\n%s", 0);
  }
  return true;
}

void CNTService::Debug() {
  std::vector<std::string> words;
  for (const std::string& arg : arguments_) {
    const char* word = arg.c_str();
    if (&arg != &arguments_.front() && (*word == '-' || *word == '/') && Is(word + 1, "debug")) continue;
    words.push_back(arg);
  }
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  platform::ConsoleCtrlHandler handler([this](uint32_t type) { this->ConsoleCtrlHandler(type); });
  ServiceMain(static_cast<int>(words.size()), argv.data());
}

bool CNTService::ConsoleCtrlHandler(uint32_t ctrlType) {
  if (ctrlType == CTRL_C_EVENT || ctrlType == CTRL_BREAK_EVENT || ctrlType == CTRL_CLOSE_EVENT) {
    OnStop();
    return true;
  }
  return false;
}

void CNTService::ShowHelp() {}

// ---- Running under the service manager -----------------------------------------------

bool CNTService::Run() {
  return StartServiceCtrlDispatcher(serviceName_.c_str(), [](int argc, char** argv) {
    if (CNTService* service = sm_lpService) service->_ServiceMain(argc, argv);
  });
}

bool CNTService::RegisterCtrlHandler() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  statusHandle_ = RegisterServiceCtrlHandler(serviceName_.c_str(), [](uint32_t control) {
    if (CNTService* service = sm_lpService) service->ServiceCtrlHandler(control);
  });
  return statusHandle_ != nullptr;
}

void CNTService::_ServiceMain(int argc, char** argv) {
  if (!RegisterCtrlHandler()) return;
  uint32_t exitCode = 0, specificExitCode = 0;
  try {
    ServiceMain(argc, argv);
  } catch (const CNTServiceTerminateException& e) {
    exitCode = e.m_dwExitCode;
    specificExitCode = e.m_dwServiceSpecificExitCode;
  } catch (...) {
    // Escaping the service thread would end the process without a stopped report.
    exitCode = kErrorExceptionInService;
  }
  _ReportStatus(SERVICE_STOPPED, 0, 0, kKeep, exitCode, specificExitCode);
}

void CNTService::ServiceMain(int /*argc*/, char** /*argv*/) {}

void CNTService::ServiceCtrlHandler(uint32_t control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      OnStop();
      break;
    case SERVICE_CONTROL_PAUSE:
      OnPause();
      break;
    case SERVICE_CONTROL_CONTINUE:
      OnContinue();
      break;
    case SERVICE_CONTROL_INTERROGATE:
      OnInterrogate();
      break;
    case SERVICE_CONTROL_SHUTDOWN:
      OnShutdown();
      break;
    case SERVICE_CONTROL_PARAMCHANGE:
      OnParamChange();
      break;
    case SERVICE_CONTROL_NETBINDADD:
      OnNetBindAdd();
      break;
    case SERVICE_CONTROL_NETBINDREMOVE:
      OnNetBindRemove();
      break;
    case SERVICE_CONTROL_NETBINDENABLE:
      OnNetBindEnable();
      break;
    case SERVICE_CONTROL_NETBINDDISABLE:
      OnNetBindDisable();
      break;
    default:
      OnUserDefinedRequest(control);
      break;
  }
  ReportStatus();
}

void CNTService::OnStop() {
  if (useEventLog_) eventLogSource_.Report(EVENTLOG_INFORMATION_TYPE, kEventStopRequest, displayName_.c_str());
}

void CNTService::OnPause() {
  if (useEventLog_) eventLogSource_.Report(EVENTLOG_INFORMATION_TYPE, kEventPauseRequest, displayName_.c_str());
}

void CNTService::OnContinue() {
  if (useEventLog_)
    eventLogSource_.Report(EVENTLOG_INFORMATION_TYPE, kEventContinueRequest, displayName_.c_str());
}

void CNTService::OnInterrogate() { ReportStatus(); }

void CNTService::OnShutdown() {
  if (useEventLog_)
    eventLogSource_.Report(EVENTLOG_INFORMATION_TYPE, kEventShutdownRequest, displayName_.c_str());
}

void CNTService::OnParamChange() {}
uint32_t CNTService::OnDeviceEvent(uint32_t, void*) { return 0; }
uint32_t CNTService::OnHardwareProfileChange(uint32_t, void*) { return 0; }
void CNTService::OnNetBindAdd() {}
void CNTService::OnNetBindRemove() {}
void CNTService::OnNetBindEnable() {}
void CNTService::OnNetBindDisable() {}
uint32_t CNTService::OnPowerEvent(uint32_t, void*) { return 0; }
void CNTService::OnUserDefinedRequest(uint32_t) {}

// ---- Status ---------------------------------------------------------------------------

bool CNTService::ReportStatus(uint32_t state, uint32_t checkPoint, uint32_t waitHint, uint32_t controlsAccepted) {
  return _ReportStatus(state, checkPoint, waitHint, controlsAccepted, 0, 0);
}

bool CNTService::ReportStatus() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return _ReportStatus(status_.currentState, kKeep, kKeep, kKeep, kKeep, kKeep);
}

bool CNTService::_ReportStatus(uint32_t state, uint32_t checkPoint, uint32_t waitHint, uint32_t controlsAccepted,
                               uint32_t win32ExitCode, uint32_t specificExitCode) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  status_.currentState = state;
  status_.serviceType = serviceType_;
  if (controlsAccepted != kKeep) controlsAccepted_ = controlsAccepted;
  if (state == SERVICE_STOPPED) {
    status_.checkPoint = 0;
    status_.waitHint = 0;
    // Re-reporting a stopped state keeps its exit codes rather than reporting -1.
    if (win32ExitCode != kKeep) status_.win32ExitCode = win32ExitCode;
    if (specificExitCode != kKeep) status_.serviceSpecificExitCode = specificExitCode;
  } else {
    status_.win32ExitCode = 0;
    status_.serviceSpecificExitCode = 0;
    if (IsPending(state)) {
      if (checkPoint != kKeep) status_.checkPoint = checkPoint;
      if (waitHint != kKeep) status_.waitHint = waitHint;
    } else {
      status_.checkPoint = 0;
      status_.waitHint = 0;
    }
  }
  status_.controlsAccepted = IsPending(state) ? 0 : controlsAccepted_;
  if (statusHandle_ == nullptr) return false;
  return SetServiceStatus(statusHandle_, status_);
}

ServiceStatus CNTService::GetServiceStatus() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return status_;
}

std::string CNTService::Win32ErrorToString(const char* format, uint32_t error, bool forEventLog) {
  std::string number = std::to_string(error);
  std::string text = platform::ErrorText(error);
  switch (forEventLog ? eventMessageStyle_ : userMessageStyle_) {
    case MsgNumber:
      return number;
    case MsgNumberAndText:
      return number + ", " + text;
    case MsgText:
      return text;
    case MsgFormatNumber:
      return ReplaceFirst(format, number);
    case MsgFormatNumberAndText:
      return ReplaceFirst(format, number + ", " + text);
    case MsgFormatText:
    default:
      return ReplaceFirst(format, text);
  }
}
