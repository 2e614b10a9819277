// instancelock.cpp: one running instance per application id.
#include <basekit/instancelock.h>

CInstanceLock::~CInstanceLock() { Close(); }

bool CInstanceLock::LockInstance(const char* name) {
  if (name == nullptr) return false;
  return mutex_.Create(name) == platform::NamedMutex::Created;
}

void CInstanceLock::Close() { mutex_.Close(); }
