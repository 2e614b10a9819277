// app/libloader.cpp: the search path of the libraries loaded on first use.
#include "app/libloader.h"

#include <basekit/taskbar.h>
#include <platform/process.h>
#include <dlfcn.h>

#include <vector>

void* OpenProgramLibrary(const char* name, std::string& error) {
  std::vector<std::string> paths;
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&TaskBarAddIcon), &info) && info.dli_fname) {
    std::string basekit = info.dli_fname;
    paths.push_back(basekit.substr(0, basekit.find_last_of('/') + 1) + name);
  }
  paths.push_back(name);
  std::string exe = platform::GetModuleFileName();
  std::string dir = exe.substr(0, exe.find_last_of('/') + 1);
  paths.push_back(dir + "../lib/" + name);
  paths.push_back(dir + name);
  for (const std::string& path : paths) {
    if (void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
    if (error.empty()) error = dlerror();
  }
  return nullptr;
}
