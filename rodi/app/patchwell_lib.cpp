// app/patchwell_lib.cpp: finding and loading libpatchwell.so.
#include "app/patchwell_lib.h"

#include <dlfcn.h>

#include <mutex>
#include <stdexcept>
#include <string>

#include "app/libloader.h"

namespace {

constexpr const char* kLibrary = "libpatchwell.so";

template <class T>
void Resolve(void* handle, const char* name, T& entry) {
  entry = reinterpret_cast<T>(dlsym(handle, name));
  if (entry == nullptr) throw std::runtime_error(std::string("patchwell: no entry ") + name);
}

}  // namespace

const PatchwellLib& PatchwellLib::Get() {
  static std::mutex lock;
  static PatchwellLib lib;
  static bool loaded = false;
  std::lock_guard<std::mutex> guard(lock);
  if (loaded) return lib;
  std::string error;
  void* handle = OpenProgramLibrary(kLibrary, error);
  if (handle == nullptr) throw std::runtime_error(error);
  PatchwellLib found;
  try {
    Resolve(handle, kPatchMainDBName, found.patchMainDB);
    Resolve(handle, "UpgradeMonitorCreate", found.monitorCreate);
    Resolve(handle, "UpgradeMonitorComplete", found.monitorComplete);
    Resolve(handle, "UpgradeMonitorDelete", found.monitorDelete);
  } catch (...) {
    dlclose(handle);
    throw;
  }
  // The handle stays open: the entries are used until the process ends.
  lib = found;
  loaded = true;
  return lib;
}
