// platform/service.h: the service control manager and the event log, on systemd.
//
// Manager side. An installed service is a unit file "<name>.service" in the unit
// folder (/etc/systemd/system, or the folder that RODI_SYSTEMD_UNIT_DIR names),
// written by CreateService and followed by "systemctl daemon-reload". Start, stop,
// pause, continue and status go through systemctl, found on PATH:
//   start      systemctl start --no-block <unit>
//   stop       systemctl stop --no-block <unit>
//   pause      systemctl kill --kill-whom=main --signal=SIGUSR1 <unit>
//   continue   systemctl kill --kill-whom=main --signal=SIGUSR2 <unit>
//   status     systemctl show --property=... <unit>
// The unit keeps what systemd has no key for as "X-" keys, which systemd ignores.
// A service's settings live in "<name>.parameters.ini" beside its unit.
//
// Service side. StartServiceCtrlDispatcher runs the service's main function on a
// thread of its own and turns signals into controls on the calling thread:
// SIGTERM and SIGINT stop, SIGUSR1 pauses, SIGUSR2 continues, SIGHUP is a
// parameter change. SetServiceStatus reports through the sd_notify datagram
// protocol when NOTIFY_SOCKET is set: every report sends "STATUS=" with the whole
// status (ServiceStatusText), running sends "READY=1" and "MAINPID=", stop
// pending "STOPPING=1", and a pending state's wait hint "EXTEND_TIMEOUT_USEC=".
// The manager side reads the status back from systemd's StatusText.
//
// Event log: reports go to syslog under the source's name; there is no reading
// side (OpenEventLog fails with ENOTSUP).
//
// Failures are false (or null) results with the code kept as the last error
// (platform/syserror.h). Access rights are accepted and kept, never enforced:
// the unit folder's permissions decide.
#pragma once

#include <platform/export.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

enum : uint32_t {
  // Service types, start types and error control.
  SERVICE_WIN32_OWN_PROCESS = 0x10,
  SERVICE_AUTO_START = 2,
  SERVICE_DEMAND_START = 3,
  SERVICE_DISABLED = 4,
  SERVICE_ERROR_NORMAL = 1,
  // States.
  SERVICE_STOPPED = 1,
  SERVICE_START_PENDING = 2,
  SERVICE_STOP_PENDING = 3,
  SERVICE_RUNNING = 4,
  SERVICE_CONTINUE_PENDING = 5,
  SERVICE_PAUSE_PENDING = 6,
  SERVICE_PAUSED = 7,
  // Controls.
  SERVICE_CONTROL_STOP = 1,
  SERVICE_CONTROL_PAUSE = 2,
  SERVICE_CONTROL_CONTINUE = 3,
  SERVICE_CONTROL_INTERROGATE = 4,
  SERVICE_CONTROL_SHUTDOWN = 5,
  SERVICE_CONTROL_PARAMCHANGE = 6,
  SERVICE_CONTROL_NETBINDADD = 7,
  SERVICE_CONTROL_NETBINDREMOVE = 8,
  SERVICE_CONTROL_NETBINDENABLE = 9,
  SERVICE_CONTROL_NETBINDDISABLE = 10,
  // Accepted-control bits.
  SERVICE_ACCEPT_STOP = 1,
  SERVICE_ACCEPT_PAUSE_CONTINUE = 2,
  SERVICE_ACCEPT_SHUTDOWN = 4,
  SERVICE_ACCEPT_PARAMCHANGE = 8,
  // Access rights (kept, not enforced).
  SC_MANAGER_CONNECT = 0x0001,
  SC_MANAGER_CREATE_SERVICE = 0x0002,
  SC_MANAGER_ENUMERATE_SERVICE = 0x0004,
  SC_MANAGER_LOCK = 0x0008,
  SC_MANAGER_QUERY_LOCK_STATUS = 0x0010,
  SC_MANAGER_ALL_ACCESS = 0xF003F,
  SERVICE_QUERY_CONFIG = 0x0001,
  SERVICE_CHANGE_CONFIG = 0x0002,
  SERVICE_QUERY_STATUS = 0x0004,
  SERVICE_ENUMERATE_DEPENDENTS = 0x0008,
  SERVICE_START = 0x0010,
  SERVICE_STOP = 0x0020,
  SERVICE_PAUSE_CONTINUE = 0x0040,
  SERVICE_INTERROGATE = 0x0080,
  SERVICE_USER_DEFINED_CONTROL = 0x0100,
  SERVICE_DELETE = 0x10000,
  SERVICE_ALL_ACCESS = 0xF01FF,
  STANDARD_RIGHTS_REQUIRED = 0xF0000,
  // Query selectors for EnumServicesStatus.
  SERVICE_ACTIVE = 1,
  SERVICE_INACTIVE = 2,
  SERVICE_STATE_ALL = 3,
  // Event types.
  EVENTLOG_SUCCESS = 0,
  EVENTLOG_ERROR_TYPE = 1,
  EVENTLOG_WARNING_TYPE = 2,
  EVENTLOG_INFORMATION_TYPE = 4,
  EVENTLOG_AUDIT_SUCCESS = 8,
  EVENTLOG_AUDIT_FAILURE = 16,
};

struct ServiceStatus {
  uint32_t serviceType = SERVICE_WIN32_OWN_PROCESS;
  uint32_t currentState = SERVICE_STOPPED;
  uint32_t controlsAccepted = 0;
  uint32_t win32ExitCode = 0;
  uint32_t serviceSpecificExitCode = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;
};

struct ServiceConfig {
  uint32_t serviceType = SERVICE_WIN32_OWN_PROCESS;
  uint32_t startType = SERVICE_AUTO_START;
  uint32_t errorControl = SERVICE_ERROR_NORMAL;
  /// The program and its arguments, one word each; command[0] is a full path.
  std::vector<std::string> command;
  std::string loadOrderGroup;
  std::vector<std::string> dependencies;
  /// The user the service runs as; empty runs it as the service manager's default.
  std::string account;
  std::string displayName;
  /// The folder the service runs in; empty: the service manager's default.
  std::string workingDirectory;
};

/// A change of configuration: fields left empty stay as they are.
struct ServiceConfigChange {
  std::optional<uint32_t> serviceType, startType, errorControl;
  std::optional<std::vector<std::string>> command;
  std::optional<std::string> loadOrderGroup;
  std::optional<std::vector<std::string>> dependencies;
  std::optional<std::string> account;
  std::optional<std::string> displayName;
};

struct ServiceEntry {
  std::string name;
  std::string displayName;
  ServiceStatus status;
};

struct ServiceLockStatus {
  bool locked = false;
  std::string owner;
  uint32_t duration = 0;  // seconds
};

/// The unit folder: RODI_SYSTEMD_UNIT_DIR when set, else /etc/systemd/system.
PLATFORM_API std::string ServiceUnitFolder();
/// The unit file of a service, "<folder>/<name>.service".
PLATFORM_API std::string ServiceUnitPath(const std::string& name);
/// The settings file of a service, "<folder>/<name>.parameters.ini".
PLATFORM_API std::string ServiceParametersPath(const std::string& name);
/// The argument of ExecStart= for a command: every word in double quotes, with
/// "\" and """ escaped by "\", "%" written "%%" and "$" written "$$", so paths
/// with blanks and specifiers survive.
PLATFORM_API std::string QuoteExecStart(const std::vector<std::string>& command);
/// The inverse of QuoteExecStart, also for unquoted words; false on a bad quote.
PLATFORM_API bool ParseExecStart(const std::string& text, std::vector<std::string>* command);

/// The status in the text that the service reports as "STATUS=", and back.
PLATFORM_API std::string ServiceStatusText(const ServiceStatus& status);
PLATFORM_API bool ParseServiceStatusText(const std::string& text, ServiceStatus* status);

// ---- Manager side -------------------------------------------------------

struct ScHandleData;
/// A handle on the service manager or on one service; closed by CloseServiceHandle.
using SC_HANDLE = ScHandleData*;
struct ScLockData;
using SC_LOCK = ScLockData*;

/// Only the local machine (null, empty, "." or "localhost") can be opened; the
/// database must be null, empty or "ServicesActive". Fails when the unit folder
/// is not a folder.
PLATFORM_API SC_HANDLE OpenSCManager(const char* machine, const char* database, uint32_t access);
PLATFORM_API SC_HANDLE OpenService(SC_HANDLE manager, const char* name, uint32_t access);
/// Writes the unit file (ERROR_SERVICE_EXISTS when there is one), reloads the
/// manager, and enables the unit for an automatic start. The password is not
/// kept: systemd runs services as a user without one.
PLATFORM_API SC_HANDLE CreateService(SC_HANDLE manager, const char* name, uint32_t access,
                                     const ServiceConfig& config, const char* password);
PLATFORM_API bool CloseServiceHandle(SC_HANDLE handle);
/// Disables the unit, removes it and its settings file, and reloads the manager.
/// A running service keeps running until stopped.
PLATFORM_API bool DeleteService(SC_HANDLE service);
/// ERROR_SERVICE_ALREADY_RUNNING unless stopped. Does not wait for the start.
PLATFORM_API bool StartService(SC_HANDLE service);
/// Stop, pause, continue or interrogate; the status afterwards into status (may
/// be null). Refused as the manager would: ERROR_SERVICE_NOT_ACTIVE when
/// stopped, ERROR_SERVICE_CANNOT_ACCEPT_CTRL in a pending state,
/// ERROR_INVALID_SERVICE_CONTROL when the service does not accept the control.
PLATFORM_API bool ControlService(SC_HANDLE service, uint32_t control, ServiceStatus* status);
PLATFORM_API bool QueryServiceStatus(SC_HANDLE service, ServiceStatus* status);
PLATFORM_API bool QueryServiceConfig(SC_HANDLE service, ServiceConfig* config);
PLATFORM_API bool ChangeServiceConfig(SC_HANDLE service, const ServiceConfigChange& change);
PLATFORM_API bool QueryServiceDescription(SC_HANDLE service, std::string* description);
PLATFORM_API bool ChangeServiceDescription(SC_HANDLE service, const char* description);
/// The services of the unit folder that CreateService wrote, by state selector.
PLATFORM_API bool EnumServicesStatus(SC_HANDLE manager, uint32_t state,
                                     std::vector<ServiceEntry>* services);
/// The services of the unit folder that name this one among their dependencies.
PLATFORM_API bool EnumDependentServices(SC_HANDLE service, uint32_t state,
                                        std::vector<ServiceEntry>* services);
/// An exclusive lock on the unit folder (ERROR_SERVICE_DATABASE_LOCKED when
/// another holds it); released by UnlockServiceDatabase or at process end.
PLATFORM_API SC_LOCK LockServiceDatabase(SC_HANDLE manager);
PLATFORM_API bool UnlockServiceDatabase(SC_LOCK lock);
PLATFORM_API bool QueryServiceLockStatus(SC_HANDLE manager, ServiceLockStatus* status);

// ---- Service side -------------------------------------------------------

using ServiceMainFunction = std::function<void(int argc, char** argv)>;
using ServiceHandlerFunction = std::function<void(uint32_t control)>;
struct ServiceStatusData;
using SERVICE_STATUS_HANDLE = ServiceStatusData*;

/// Runs main(1, {name}) on a new thread and dispatches controls from signals on
/// this one until main returns. Call it before the process starts other threads:
/// the control signals are blocked here and in every thread started later.
/// A stop that arrives while the service cannot accept it (a pending state, or
/// stop not accepted) is held and delivered once the service reports a state
/// that accepts it; other controls are dropped then. NOTIFY_SOCKET is taken out
/// of the environment, so programs that the service starts do not report for it.
PLATFORM_API bool StartServiceCtrlDispatcher(const char* name, ServiceMainFunction main);
/// The process's one status handle, with handler taking the controls.
PLATFORM_API SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(const char* name,
                                                              ServiceHandlerFunction handler);
/// Keeps the status for the dispatcher and reports it to systemd when
/// NOTIFY_SOCKET is (or was) set. False for a null handle or a failed send.
PLATFORM_API bool SetServiceStatus(SERVICE_STATUS_HANDLE handle, const ServiceStatus& status);

// ---- Console control ------------------------------------------------------

enum : uint32_t { CTRL_C_EVENT = 0, CTRL_BREAK_EVENT = 1, CTRL_CLOSE_EVENT = 2 };

/// While it lives, SIGINT (Ctrl+C), SIGQUIT (Ctrl+\, the Break key of a terminal)
/// and SIGHUP or SIGTERM (the terminal closed, or the process told to end) call
/// handler with CTRL_C_EVENT, CTRL_BREAK_EVENT or CTRL_CLOSE_EVENT on a thread
/// of its own. The signals are blocked in the creating thread and in the threads
/// that it starts afterwards; the destructor restores the mask.
class PLATFORM_API ConsoleCtrlHandler {
public:
  explicit ConsoleCtrlHandler(std::function<void(uint32_t ctrlType)> handler);
  ~ConsoleCtrlHandler();
  ConsoleCtrlHandler(const ConsoleCtrlHandler&) = delete;
  ConsoleCtrlHandler& operator=(const ConsoleCtrlHandler&) = delete;

private:
  struct Impl;
  Impl* impl_;
};

// ---- Event log ------------------------------------------------------------

struct EventSourceData;
using HANDLE_EVENTSOURCE = EventSourceData*;

/// Only the local machine; the source name becomes the syslog tag.
PLATFORM_API HANDLE_EVENTSOURCE RegisterEventSource(const char* server, const char* source);
PLATFORM_API bool DeregisterEventSource(HANDLE_EVENTSOURCE source);
/// One syslog line: the message text, then " [event 0x<id>]". Errors and audit
/// failures are LOG_ERR, warnings LOG_WARNING, the rest LOG_INFO.
PLATFORM_API bool ReportEvent(HANDLE_EVENTSOURCE source, uint32_t type, uint16_t category,
                              uint32_t eventId, const std::string& text);

}  // namespace platform
