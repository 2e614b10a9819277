// ntscm.cpp: the service manager wrappers.
#include <basekit/ntscm.h>

#include <platform/syserror.h>

#include <cerrno>
#include <chrono>
#include <thread>

using namespace platform;

CNTServiceControlManager::~CNTServiceControlManager() { Close(); }

bool CNTServiceControlManager::Open(const char* machine, uint32_t access) {
  Close();
  handle_ = OpenSCManager(machine, "ServicesActive", access);
  return handle_ != nullptr;
}

void CNTServiceControlManager::Close() {
  Unlock();
  if (handle_) CloseServiceHandle(handle_);
  handle_ = nullptr;
}

void CNTServiceControlManager::Attach(SC_HANDLE handle) {
  Close();
  handle_ = handle;
}

SC_HANDLE CNTServiceControlManager::Detach() {
  SC_HANDLE handle = handle_;
  handle_ = nullptr;
  return handle;
}

bool CNTServiceControlManager::Lock() {
  if (lock_) return true;
  lock_ = LockServiceDatabase(handle_);
  return lock_ != nullptr;
}

bool CNTServiceControlManager::Unlock() {
  if (lock_ == nullptr) return false;
  bool ok = UnlockServiceDatabase(lock_);
  lock_ = nullptr;
  return ok;
}

bool CNTServiceControlManager::QueryLockStatus(ServiceLockStatus& status) {
  return QueryServiceLockStatus(handle_, &status);
}

bool CNTServiceControlManager::EnumServices(uint32_t state,
                                            const std::function<bool(const ServiceEntry&)>& callback) {
  std::vector<ServiceEntry> services;
  if (!EnumServicesStatus(handle_, state, &services)) return false;
  for (const ServiceEntry& entry : services)
    if (!callback(entry)) break;
  return true;
}

bool CNTServiceControlManager::OpenServiceA(const char* name, uint32_t access, CNTScmService& service) {
  SC_HANDLE handle = OpenService(handle_, name, access);
  if (handle == nullptr) return false;
  service.Attach(handle);
  return true;
}

CNTScmService::~CNTScmService() { Close(); }

void CNTScmService::Close() {
  if (handle_) CloseServiceHandle(handle_);
  handle_ = nullptr;
}

void CNTScmService::Attach(SC_HANDLE handle) {
  Close();
  handle_ = handle;
}

SC_HANDLE CNTScmService::Detach() {
  SC_HANDLE handle = handle_;
  handle_ = nullptr;
  return handle;
}

bool CNTScmService::Create(CNTServiceControlManager& manager, const char* name, uint32_t access,
                           const ServiceConfig& config, const char* password) {
  SC_HANDLE handle = CreateService(manager.Handle(), name, access, config, password);
  if (handle == nullptr) return false;
  Attach(handle);
  return true;
}

bool CNTScmService::Delete() { return DeleteService(handle_); }
bool CNTScmService::Start() { return StartService(handle_); }
bool CNTScmService::Control(uint32_t control) { return ControlService(handle_, control, nullptr); }
bool CNTScmService::QueryStatus(ServiceStatus& status) { return QueryServiceStatus(handle_, &status); }
bool CNTScmService::QueryConfig(ServiceConfig& config) { return QueryServiceConfig(handle_, &config); }
bool CNTScmService::ChangeConfig(const ServiceConfigChange& change) { return ChangeServiceConfig(handle_, change); }

bool CNTScmService::QueryDescription(std::string& description) {
  return QueryServiceDescription(handle_, &description);
}

bool CNTScmService::ChangeDescription(const std::string& description) {
  return ChangeServiceDescription(handle_, description.c_str());
}

bool CNTScmService::QueryFailureActions(std::vector<unsigned char>&) {
  SetLastError(ENOSYS);
  return false;
}

bool CNTScmService::ChangeFailureActions(const std::vector<unsigned char>&) {
  SetLastError(ENOSYS);
  return false;
}

bool CNTScmService::QueryObjectSecurity(uint32_t, std::vector<unsigned char>&) {
  SetLastError(ENOSYS);
  return false;
}

bool CNTScmService::SetObjectSecurity(uint32_t, const std::vector<unsigned char>&) {
  SetLastError(ENOSYS);
  return false;
}

bool CNTScmService::EnumDependents(uint32_t state, const std::function<bool(const ServiceEntry&)>& callback) {
  std::vector<ServiceEntry> services;
  if (!EnumDependentServices(handle_, state, &services)) return false;
  for (const ServiceEntry& entry : services)
    if (!callback(entry)) break;
  return true;
}

bool CNTScmService::Accepts(uint32_t bit, bool& accept) {
  ServiceStatus status;
  if (!QueryStatus(status)) return false;
  accept = (status.controlsAccepted & bit) != 0;
  return true;
}

bool CNTScmService::AcceptStop(bool& accept) { return Accepts(SERVICE_ACCEPT_STOP, accept); }
bool CNTScmService::AcceptPauseContinue(bool& accept) { return Accepts(SERVICE_ACCEPT_PAUSE_CONTINUE, accept); }
bool CNTScmService::AcceptShutdown(bool& accept) { return Accepts(SERVICE_ACCEPT_SHUTDOWN, accept); }

bool CNTScmService::WaitForServiceStatus(uint32_t timeout, uint32_t state, uint32_t pollInterval) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point start = Clock::now();
  for (;;) {
    ServiceStatus status;
    if (!QueryStatus(status)) return false;
    if (status.currentState == state) return true;
    if (timeout != kInfinite && Clock::now() - start >= std::chrono::milliseconds(timeout)) {
      SetLastError(ERROR_TIMEOUT);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pollInterval));
  }
}
