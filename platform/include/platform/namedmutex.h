// platform/namedmutex.h: named mutexes that tell whether the name was taken.
//
// A name is a lock file held with flock. "Global\<id>" lives in /tmp, where every
// user and session sees it; "Local\<id>" and a bare "<id>" live in the user's
// runtime folder (XDG_RUNTIME_DIR, else /tmp). The file name is the id with
// every character but letters, digits and "{}-_." replaced, and then a hash of
// the whole name, so that two names never share a file. Files stay behind;
// only the lock on them counts, and it goes with the process.
#pragma once

#include <platform/export.h>

#include <string>

namespace platform {

class PLATFORM_API NamedMutex {
public:
  enum Result { Created, AlreadyExists, Failed };

  NamedMutex() = default;
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  /// Takes the mutex when no one (this process included) holds it: Created.
  /// AlreadyExists when another holder has it; Failed (last error set) when
  /// the lock file cannot be opened. A held mutex is released first.
  Result Create(const std::string& name);
  void Close();
  bool IsHeld() const { return fd_ >= 0; }

  /// The lock file that a name maps to.
  static std::string PathFor(const std::string& name);

private:
  int fd_ = -1;
};

}  // namespace platform
