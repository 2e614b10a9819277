// platform/syserror.h: the thread's last error and the system's text of an error.
//
// Error codes are errno values, plus the service-manager codes below, numbered
// as the service control manager numbers them (callers compare and store them),
// and our own codes with bit 29 set. Calls of the stand-in layer that fail keep
// their code here, for GetLastError, as the platform calls always did.
#pragma once

#include <platform/export.h>

#include <cstdint>
#include <string>

namespace platform {

enum : uint32_t {
  ERROR_SUCCESS = 0,
  ERROR_INVALID_SERVICE_CONTROL = 1052,
  ERROR_SERVICE_REQUEST_TIMEOUT = 1053,
  ERROR_SERVICE_DATABASE_LOCKED = 1055,
  ERROR_SERVICE_ALREADY_RUNNING = 1056,
  ERROR_SERVICE_DOES_NOT_EXIST = 1060,
  ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061,
  ERROR_SERVICE_NOT_ACTIVE = 1062,
  ERROR_SERVICE_SPECIFIC_ERROR = 1066,
  ERROR_SERVICE_EXISTS = 1073,
  ERROR_TIMEOUT = 1460,
  // systemctl could not be run, or it refused the request.
  ERROR_SERVICE_MANAGER_UNAVAILABLE = 0x20000001,
  ERROR_SERVICE_MANAGER_FAILED = 0x20000002,
};

PLATFORM_API uint32_t GetLastError();
PLATFORM_API void SetLastError(uint32_t code);
/// The system's text of an error code, without a line end.
PLATFORM_API std::string ErrorText(uint32_t code);

}  // namespace platform
