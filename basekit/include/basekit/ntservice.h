// basekit/ntservice.h: the service framework: a program that derives from
// CNTService and overrides ServiceMain (and usually OnStop) installs, runs and
// controls itself as a service.
//
// The service manager is systemd (platform/service.h): installing writes a unit
// whose command is this program followed by "/SCM"; stop arrives as SIGTERM,
// pause as SIGUSR1 and continue as SIGUSR2; status goes out through sd_notify.
// Events go to syslog. Settings live in the service's parameters file.
//
// Failures are false results with the platform's error code kept as the thread's
// last error (platform::GetLastError) and a message built by Win32ErrorToString;
// nothing throws but TerminateService.
#pragma once

#include <basekit/export.h>
#include <basekit/nteventlog.h>

#include <platform/service.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class BASEKIT_API CNTServiceCommandLineInfo {
public:
  enum ECommand {
    CMD_NONE = 0,
    CMD_RUN_AS_SERVICE = 1,
    CMD_START = 2,
    CMD_PAUSE = 3,
    CMD_CONTINUE = 4,
    CMD_STOP = 5,
    CMD_INSTALL = 6,
    CMD_UNINSTALL = 7,
    CMD_DEBUG = 8,
    CMD_HELP = 9,
    CMD_SETUP = 10,
  };
  enum EMessageLevel { MSG_ALL = 0, MSG_QUIET = 1, MSG_SILENT = 2 };
  static constexpr uint32_t kDefaultTimeout = 30000;

  CNTServiceCommandLineInfo() = default;
  virtual ~CNTServiceCommandLineInfo() = default;

  /// One argument, its leading "-" or "/" removed (flag tells whether there was
  /// one; words count either way), compared without regard to case. Unknown
  /// words are ignored; a later command word replaces an earlier one.
  virtual void ParseParam(const char* param, bool flag, bool last);

  ECommand GetCommand() const { return command_; }
  EMessageLevel GetMessageLevel() const { return level_; }
  bool IsSilent() const { return level_ == MSG_SILENT; }
  /// Milliseconds that uninstalling waits for the service to stop.
  uint32_t GetTimeout() const { return timeout_; }
  bool IsSetupOnly() const { return setupOnly_; }

private:
  ECommand command_ = CMD_NONE;
  EMessageLevel level_ = MSG_ALL;
  uint32_t timeout_ = kDefaultTimeout;
  bool setupOnly_ = false;
};

/// Thrown by CNTService::TerminateService to end the service with exit codes.
class BASEKIT_API CNTServiceTerminateException {
public:
  CNTServiceTerminateException(uint32_t exitCode, uint32_t specificExitCode)
      : m_dwExitCode(exitCode), m_dwServiceSpecificExitCode(specificExitCode) {}
  uint32_t m_dwExitCode;
  uint32_t m_dwServiceSpecificExitCode;
};

class BASEKIT_API CNTService {
public:
  /// "Keep the stored value" for the arguments of ReportStatus.
  static constexpr uint32_t kKeep = 0xFFFFFFFF;
  /// Actions of SetServiceToStatus.
  enum EServiceAction { ActionStart = 0, ActionPause = 1, ActionContinue = 2, ActionStop = 3 };
  /// Message styles of Win32ErrorToString.
  enum EMessageStyle {
    MsgNumber = 0,
    MsgNumberAndText = 1,
    MsgText = 2,
    MsgFormatNumber = 3,
    MsgFormatNumberAndText = 4,
    MsgFormatText = 5,
  };

  /// Sets sm_lpService to this object: one service object per process.
  CNTService(const char* serviceName, const char* displayName, uint32_t controlsAccepted,
             const char* description = nullptr);
  virtual ~CNTService();
  CNTService(const CNTService&) = delete;
  CNTService& operator=(const CNTService&) = delete;

  // Settings: sections of the service's parameters file (platform/service.h),
  // values of at most 1023 characters, trimmed of blanks when read. A null
  // value deletes the entry, a null entry the whole section. Binary values and
  // string arrays are stored as hexadecimal, so at most 511 bytes fit.
  virtual bool WriteProfileString(const char* section, const char* entry, const char* value);
  virtual bool WriteProfileInt(const char* section, const char* entry, int value);
  virtual bool WriteProfileStringArray(const char* section, const char* entry,
                                       const std::vector<std::string>& array);
  virtual bool WriteProfileBinary(const char* section, const char* entry, const void* data, size_t size);
  /// The default (or false) when missing; error receives the platform's code
  /// (ENOENT when missing) when not null.
  virtual std::string GetProfileString(const char* section, const char* entry, const char* def = nullptr,
                                       uint32_t* error = nullptr);
  virtual int GetProfileInt(const char* section, const char* entry, int def, uint32_t* error = nullptr);
  virtual bool GetProfileStringArray(const char* section, const char* entry, std::vector<std::string>& array,
                                     uint32_t* error = nullptr);
  virtual bool GetProfileBinary(const char* section, const char* entry, std::vector<unsigned char>& data,
                                uint32_t* error = nullptr);

  /// Hands every argument after the program name to info.ParseParam and keeps
  /// the arguments for Debug.
  virtual void ParseCommandLine(int argc, const char* const* argv, CNTServiceCommandLineInfo& info);
  /// Carries the command out; 0 or the platform's error code (for debug, the
  /// exit code of a terminate exception).
  virtual uint32_t ProcessShellCommand(CNTServiceCommandLineInfo& info);

  virtual bool ReportStatus(uint32_t state, uint32_t checkPoint = kKeep, uint32_t waitHint = kKeep,
                            uint32_t controlsAccepted = kKeep);
  /// Reports the current state again.
  virtual bool ReportStatus();
  virtual bool RegisterCtrlHandler();
  virtual void ServiceCtrlHandler(uint32_t control);
  virtual void ServiceMain(int argc, char** argv);
  virtual void OnStop();
  virtual void OnPause();
  virtual void OnContinue();
  virtual void OnInterrogate();
  virtual void OnShutdown();
  virtual void OnParamChange();
  virtual uint32_t OnDeviceEvent(uint32_t eventType, void* eventData);
  virtual uint32_t OnHardwareProfileChange(uint32_t eventType, void* eventData);
  virtual void OnNetBindAdd();
  virtual void OnNetBindRemove();
  virtual void OnNetBindEnable();
  virtual void OnNetBindDisable();
  virtual uint32_t OnPowerEvent(uint32_t eventType, void* eventData);
  virtual void OnUserDefinedRequest(uint32_t control);

  /// Runs the service under the service manager; blocks until it stops.
  virtual bool Run();
  /// Starts, pauses, continues or stops the installed service and waits (at
  /// most 5 s) for the target state. The error text also goes to the event log.
  virtual bool SetServiceToStatus(EServiceAction action);
  virtual bool Install(std::string& message, uint32_t& error);
  virtual bool Uninstall(std::string& message, uint32_t& error, uint32_t timeout);
  /// Runs ServiceMain in the console until it returns; Ctrl+C, Ctrl+\ and the
  /// terminal's hang-up call OnStop. A terminate exception is passed on.
  virtual void Debug();
  virtual void ShowHelp();

  /// The entry the service manager calls (through the dispatcher).
  virtual void _ServiceMain(int argc, char** argv);
  /// The error's text by style: for the event log with the event style, else
  /// with the user style. format holds the one "%s" that styles 3 to 5 replace.
  virtual std::string Win32ErrorToString(const char* format, uint32_t error, bool forEventLog);
  /// The service's parameters file.
  virtual std::string GetServiceRegistryKey();
  virtual bool _ReportStatus(uint32_t state, uint32_t checkPoint, uint32_t waitHint,
                             uint32_t controlsAccepted, uint32_t win32ExitCode, uint32_t specificExitCode);
  virtual std::vector<std::string> GetDependencies();
  virtual std::string GetEventLogSourceName(const std::string& displayName);
  virtual bool ConsoleCtrlHandler(uint32_t ctrlType);

  /// Throws CNTServiceTerminateException; the service ends with these codes.
  [[noreturn]] static void TerminateService(uint32_t exitCode = 0, uint32_t specificExitCode = 0);

  std::string GetServiceName() const { return serviceName_; }
  std::string GetDisplayName() const { return displayName_; }
  std::string GetDescription() const { return description_; }
  void SetServiceName(const std::string& name) { serviceName_ = name; }
  void SetDisplayName(const std::string& name);
  void SetDescription(const std::string& text) { description_ = text; }
  void SetProfileWriteFlush(bool flush) { profileWriteFlush_ = flush; }
  bool GetProfileWriteFlush() const { return profileWriteFlush_; }
  /// The status as last reported (or kept before a status handle existed).
  platform::ServiceStatus GetServiceStatus();

  /// The one service object of the process, for the static entry points.
  static CNTService* sm_lpService;

protected:
  /// Shows a result as the message level allows: failures to the console when
  /// console output is on, else in an error box; successes in a box at level 0.
  void ShowMessage(const std::string& text, bool failure, CNTServiceCommandLineInfo::EMessageLevel level);
  /// Reports an error event with the text, keeping the thread's last error.
  void ReportErrorEvent(uint32_t eventId, const std::string& text);

  std::string serviceName_;
  std::string displayName_;
  std::string description_;
  uint32_t serviceType_ = platform::SERVICE_WIN32_OWN_PROCESS;
  uint32_t startType_ = platform::SERVICE_AUTO_START;
  uint32_t errorControl_ = platform::SERVICE_ERROR_NORMAL;
  std::string loadOrderGroup_;
  std::string userName_;
  std::string password_;
  std::string eventMessageFile_;
  std::vector<std::string> dependencies_;
  uint32_t controlsAccepted_;
  platform::SERVICE_STATUS_HANDLE statusHandle_ = nullptr;
  platform::ServiceStatus status_;
  EMessageStyle userMessageStyle_ = MsgFormatText;
  EMessageStyle eventMessageStyle_ = MsgNumberAndText;
  bool useEventLog_ = true;
  bool useConsole_ = false;
  bool profileWriteFlush_ = true;
  CNTEventLogSource eventLogSource_;
  std::vector<std::string> arguments_;  // as ParseCommandLine saw them, program name first
  std::recursive_mutex lock_;           // guards status reports and sm_lpService
};
