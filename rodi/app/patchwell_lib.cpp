// app/patchwell_lib.cpp: finding and loading libpatchwell.so.
#include "app/patchwell_lib.h"

#include <basekit/taskbar.h>

#include <dlfcn.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/process.h"

namespace {

constexpr const char* kLibrary = "libpatchwell.so";

// Beside basekit first, where the build and an installed tree put every library
// (the caller's search path does not apply when a sanitizer intercepts dlopen),
// then the system's search path, then beside the program.
void* OpenLibrary(std::string& error) {
  std::vector<std::string> paths;
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&TaskBarAddIcon), &info) && info.dli_fname) {
    std::string basekit = info.dli_fname;
    paths.push_back(basekit.substr(0, basekit.find_last_of('/') + 1) + kLibrary);
  }
  paths.push_back(kLibrary);
  std::string exe = GetModuleFileName();
  std::string dir = exe.substr(0, exe.find_last_of('/') + 1);
  paths.push_back(dir + "../lib/" + kLibrary);
  paths.push_back(dir + kLibrary);
  for (const std::string& path : paths) {
    if (void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
    if (error.empty()) error = dlerror();
  }
  return nullptr;
}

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
  void* handle = OpenLibrary(error);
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
