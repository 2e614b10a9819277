// syserror.cpp: the thread's last error and the texts of error codes.
#include <platform/syserror.h>

#include <cstring>

namespace platform {
namespace {

thread_local uint32_t t_lastError = 0;

struct CodeText {
  uint32_t code;
  const char* text;
};

constexpr CodeText kTexts[] = {
    {ERROR_INVALID_SERVICE_CONTROL, "The requested control is not valid for this service."},
    {ERROR_SERVICE_REQUEST_TIMEOUT,
     "The service did not respond to the start or control request in a timely fashion."},
    {ERROR_SERVICE_DATABASE_LOCKED, "The service database is locked."},
    {ERROR_SERVICE_ALREADY_RUNNING, "An instance of the service is already running."},
    {ERROR_SERVICE_DOES_NOT_EXIST, "The specified service does not exist as an installed service."},
    {ERROR_SERVICE_CANNOT_ACCEPT_CTRL, "The service cannot accept control messages at this time."},
    {ERROR_SERVICE_NOT_ACTIVE, "The service has not been started."},
    {ERROR_SERVICE_SPECIFIC_ERROR, "The service has returned a service-specific error code."},
    {ERROR_SERVICE_EXISTS, "The specified service already exists."},
    {ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
    {ERROR_SERVICE_MANAGER_UNAVAILABLE, "The service manager (systemctl) could not be run."},
    {ERROR_SERVICE_MANAGER_FAILED, "The service manager (systemctl) refused the request."},
};

}  // namespace

uint32_t GetLastError() { return t_lastError; }

void SetLastError(uint32_t code) { t_lastError = code; }

std::string ErrorText(uint32_t code) {
  for (const CodeText& entry : kTexts)
    if (entry.code == code) return entry.text;
  char buffer[256];
  // The GNU strerror_r returns its text, which need not be in buffer.
  return strerror_r(static_cast<int>(code), buffer, sizeof buffer);
}

}  // namespace platform
