// som/report_libs.cpp: loading folioprint and sheetprint on first use.
#include "som/report_libs.h"

#include <dlfcn.h>

#include <mutex>
#include <stdexcept>

#include "app/libloader.h"

namespace {

std::mutex g_lock;
std::string g_folioprintFile, g_sheetprintFile;
bool g_folioprintLoaded = false, g_sheetprintLoaded = false;
FolioprintLib g_folioprint;
SheetprintLib g_sheetprint;

void* Open(const std::string& file, const char* name) {
  std::string error;
  void* handle = nullptr;
  if (file.empty()) {
    handle = OpenProgramLibrary(name, error);
  } else {
    handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) error = dlerror();
  }
  if (!handle) throw std::runtime_error(error.empty() ? std::string(name) + " not found" : error);
  return handle;
}

template <class T>
void Resolve(void* handle, const char* name, T& entry) {
  entry = reinterpret_cast<T>(dlsym(handle, name));
  if (entry == nullptr) {
    dlclose(handle);
    throw std::runtime_error(std::string("no entry ") + name);
  }
}

}  // namespace

const FolioprintLib& FolioprintLib::Get() {
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_folioprintLoaded) return g_folioprint;
  void* handle = Open(g_folioprintFile, kLibrary);
  FolioprintLib found;
  Resolve(handle, "generateReport3", found.generateReport3);
  Resolve(handle, "GenFolioprint", found.genFolioprint);
  // The handle stays open: the entries are used until the process ends.
  g_folioprint = found;
  g_folioprintLoaded = true;
  return g_folioprint;
}

const SheetprintLib& SheetprintLib::Get() {
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_sheetprintLoaded) return g_sheetprint;
  void* handle = Open(g_sheetprintFile, kLibrary);
  SheetprintLib found;
  Resolve(handle, "GenSheetprint", found.genSheetprint);
  g_sheetprint = found;
  g_sheetprintLoaded = true;
  return g_sheetprint;
}

void SetReportLibraryFiles(const std::string& folioprint, const std::string& sheetprint) {
  std::lock_guard<std::mutex> guard(g_lock);
  // Handles loaded before stay open: entries handed out earlier remain callable.
  g_folioprintFile = folioprint;
  g_sheetprintFile = sheetprint;
  g_folioprintLoaded = g_sheetprintLoaded = false;
}
