// warden/service_control.h: CServiceControl, the service manager's control of
// the server's service through basekit's service-manager wrappers (systemd
// through systemctl), and the autostart entry of the service manager itself.
//
// Every operation clears the last error first and, on failure, leaves its text
// and code (0 for a text that is no system error). No operation throws. The
// methods are virtual so that tests can stand in for the service manager.
#pragma once

#include <cstdint>
#include <string>

#include <platform/service.h>

/// The waits of Start and Stop, in milliseconds.
struct ServiceLimits {
  uint32_t firstWait = 1000;
  uint32_t startLimit = 60000;
  uint32_t stopLimit = 60000;
};

class CServiceControl {
public:
  /// Between two status queries a pending service is waited for its wait hint,
  /// held to this range: systemd gives no hint, and rodi reports 0.
  static constexpr uint32_t kMinPoll = 250;
  static constexpr uint32_t kMaxPoll = 1000;

  /// What the autostart entry starts: warden's own executable in its working
  /// folder, named after the application's LegalShortName.
  struct AutostartLink {
    std::string shortName;
    std::string workDir;
    std::string executable;
  };

  explicit CServiceControl(std::string serviceName, ServiceLimits limits = {});
  virtual ~CServiceControl() = default;

  void SetAutostartLink(AutostartLink link) { link_ = std::move(link); }
  const std::string& GetServiceName() const { return name_; }
  const std::string& GetErrorText() const { return errorText_; }
  uint32_t GetErrorCode() const { return errorCode_; }

  virtual bool IsInstalled();
  /// Whether this user may start, stop and reconfigure the service: the process
  /// runs as root or can write the unit folder. Otherwise false with the text of
  /// EACCES.
  virtual bool CanControl();
  virtual bool QueryStatus(platform::ServiceStatus& status);
  virtual bool IsRunning();
  /// Starts the service and waits for it to run; false, with "Couldn't start
  /// the service.", when it did not reach running.
  virtual bool Start();
  virtual bool Stop();
  /// 2 automatic, 3 on demand.
  virtual bool GetStartType(uint32_t& type);
  virtual bool SetStartType(uint32_t type);
  /// Writes or removes the autostart entry and sets the start type to match.
  virtual bool SetAutostart(bool on);

protected:
  void ClearError();
  /// The platform's last error as the error.
  bool FailWithLastError();
  bool Fail(const std::string& text, uint32_t code = 0);

private:
  std::string name_;
  ServiceLimits limits_;
  AutostartLink link_;
  std::string errorText_;
  uint32_t errorCode_ = 0;
};

/// The folder of autostart entries for every user: "autostart" under the first
/// absolute folder of $XDG_CONFIG_DIRS (default /etc/xdg); empty when none.
std::string AutostartFolder();
/// The entry's file name: "<shortName> service monitor.desktop", with "/" and a
/// leading "." of the name replaced, so it stays inside the folder.
std::string AutostartFileName(const std::string& shortName);
/// The text of the entry (Type, Name, Exec with "/NoBrowser", Path).
std::string AutostartEntry(const CServiceControl::AutostartLink& link);
/// A word of a Desktop Entry's Exec key: double-quoted, with '"', '`', '$'
/// and '\' escaped, '%' written "%%", and the value's own escaping of '\'.
std::string QuoteExecWord(const std::string& word);
