// basekit/ntscm.h: thin wrappers of the service manager (platform/service.h):
// the manager itself and one service. Each call returns the platform call's
// success, with its error code kept as the thread's last error.
#pragma once

#include <basekit/export.h>

#include <platform/service.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class CNTScmService;

class BASEKIT_API CNTServiceControlManager {
public:
  CNTServiceControlManager() = default;
  ~CNTServiceControlManager();
  CNTServiceControlManager(const CNTServiceControlManager&) = delete;
  CNTServiceControlManager& operator=(const CNTServiceControlManager&) = delete;

  /// Opens the manager of machine (only the local one) on "ServicesActive"; a
  /// held handle is closed first.
  bool Open(const char* machine, uint32_t access);
  void Close();
  void Attach(platform::SC_HANDLE handle);
  platform::SC_HANDLE Detach();
  platform::SC_HANDLE Handle() const { return handle_; }
  bool Lock();
  bool Unlock();
  bool QueryLockStatus(platform::ServiceLockStatus& status);
  /// Calls back once per service; a false result ends the walk.
  bool EnumServices(uint32_t state, const std::function<bool(const platform::ServiceEntry&)>& callback);
  bool OpenServiceA(const char* name, uint32_t access, CNTScmService& service);

private:
  platform::SC_HANDLE handle_ = nullptr;
  platform::SC_LOCK lock_ = nullptr;
};

class BASEKIT_API CNTScmService {
public:
  CNTScmService() = default;
  ~CNTScmService();
  CNTScmService(const CNTScmService&) = delete;
  CNTScmService& operator=(const CNTScmService&) = delete;

  void Close();
  void Attach(platform::SC_HANDLE handle);
  platform::SC_HANDLE Detach();
  platform::SC_HANDLE Handle() const { return handle_; }

  /// Creates the service and keeps its handle.
  bool Create(CNTServiceControlManager& manager, const char* name, uint32_t access,
              const platform::ServiceConfig& config, const char* password);
  bool Delete();
  bool Start();
  bool Control(uint32_t control);
  bool Stop() { return Control(platform::SERVICE_CONTROL_STOP); }
  bool Pause() { return Control(platform::SERVICE_CONTROL_PAUSE); }
  bool Continue() { return Control(platform::SERVICE_CONTROL_CONTINUE); }
  bool Interrogate() { return Control(platform::SERVICE_CONTROL_INTERROGATE); }
  bool QueryStatus(platform::ServiceStatus& status);
  bool QueryConfig(platform::ServiceConfig& config);
  bool ChangeConfig(const platform::ServiceConfigChange& change);
  bool QueryDescription(std::string& description);
  bool ChangeDescription(const std::string& description);
  /// Restart and recovery actions and security descriptors have no stand-in:
  /// these fail with ENOSYS.
  bool QueryFailureActions(std::vector<unsigned char>& actions);
  bool ChangeFailureActions(const std::vector<unsigned char>& actions);
  bool QueryObjectSecurity(uint32_t securityInformation, std::vector<unsigned char>& descriptor);
  bool SetObjectSecurity(uint32_t securityInformation, const std::vector<unsigned char>& descriptor);
  /// Calls back once per dependent service; a false result ends the walk.
  bool EnumDependents(uint32_t state, const std::function<bool(const platform::ServiceEntry&)>& callback);
  /// Whether the accepted controls (from a status query) include stop, pause and
  /// continue, shutdown; false also when the status cannot be read.
  bool AcceptStop(bool& accept);
  bool AcceptPauseContinue(bool& accept);
  bool AcceptShutdown(bool& accept);
  /// Polls every pollInterval ms until the state is reached; with a timeout
  /// other than kInfinite, fails with ERROR_TIMEOUT once it has passed.
  bool WaitForServiceStatus(uint32_t timeout, uint32_t state, uint32_t pollInterval = 250);
  bool WaitForStop(uint32_t timeout) { return WaitForServiceStatus(timeout, platform::SERVICE_STOPPED, 250); }

  static constexpr uint32_t kInfinite = 0xFFFFFFFF;

private:
  bool Accepts(uint32_t bit, bool& accept);
  platform::SC_HANDLE handle_ = nullptr;
};
