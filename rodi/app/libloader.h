// app/libloader.h: finding the libraries the program loads on first use (patchwell,
// folioprint, sheetprint).
#pragma once

#include <string>

/// Opens name (e.g. "libpatchwell.so"): beside basekit first, where the build and an
/// installed tree put every library (the caller's search path does not apply when a
/// sanitizer intercepts dlopen), then the system's search path, then beside the
/// program and in its "../lib". The handle, or null with the first dlerror text in
/// error. The caller keeps the handle open for as long as it uses the entries.
void* OpenProgramLibrary(const char* name, std::string& error);
