// repman/rep_error.h: the template reports' own exception.
#pragma once

#include <cstdint>
#include <string_view>

namespace rl {

/// An integer code (0 or an HRESULT) and a message of at most 255 bytes, cut on a
/// character boundary. Deliberately not a std::exception: the report manager logs it
/// in a handler of its own.
class CRepError {
public:
  CRepError(int32_t code, std::string_view message);
  int32_t getCode() const { return code_; }
  const char* getMessage() const { return message_; }

private:
  int32_t code_;
  char message_[256];
};

}  // namespace rl
