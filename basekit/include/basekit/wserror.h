// basekit/wserror.h: CWSError, the exception of the database file system and of
// the label-file reader.
//
// Thrown by value, caught by reference. The code is an HRESULT-style status
// (kOutOfMemory, kInvalidArg) or a platform error code, 0 when there is none.
#pragma once

#include <basekit/export.h>

#include <cstdint>

class BASEKIT_API CWSError {
 public:
  /// Status values as callers compare them.
  static constexpr int32_t kOutOfMemory = static_cast<int32_t>(0x8007000E);
  static constexpr int32_t kInvalidArg = static_cast<int32_t>(0x80070057);

  /// description is cut to 255 characters; null reads as empty.
  CWSError(int32_t code, const char* description);
  CWSError(const CWSError& other);
  CWSError& operator=(const CWSError& other);
  virtual ~CWSError();

  /// The message; lives as long as the exception.
  virtual const char* getDescription() const;
  int32_t getCode() const { return code_; }

 private:
  int32_t code_;
  char description_[256];
};
