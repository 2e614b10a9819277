// basekit/instancelock.h: one running instance per name (the application id),
// held as a named mutex (platform/namedmutex.h) that goes with the process.
#pragma once

#include <basekit/export.h>

#include <platform/namedmutex.h>

#include <string>

class BASEKIT_API CInstanceLock {
public:
  CInstanceLock() = default;
  /// Releases the lock.
  ~CInstanceLock();
  CInstanceLock(const CInstanceLock&) = delete;
  CInstanceLock& operator=(const CInstanceLock&) = delete;

  /// Takes the named lock: true when no one held it, false (nothing held) when
  /// another process or object holds it or it cannot be made. A lock already
  /// held by this object is released first.
  bool LockInstance(const char* name);
  bool IsLocked() const { return mutex_.IsHeld(); }
  void Close();

private:
  platform::NamedMutex mutex_;
};
