// patchwell/patch.h: the entry of the patcher for the main program, which loads the library
// on first use and resolves PatchMainDB with dlsym (C linkage, kPatchMainDBName).
//
// PatchMainDB opens the main database named by the profile and brings it to the current
// schema through the step catalogue of patchwell/schema.h, reporting its progress into an
// upgrade monitor (patchwell/upgrade_monitor.h).
#pragma once

#include <patchwell/export.h>

#include <string>

class CAppInfo;
class CUpgradeMonitor;

/// What the patcher needs of the application: its profile, its main log and its identity.
/// The main program's application object implements it. Header only, so that a caller that
/// loads the library with dlopen needs nothing of it at link time.
class IPatchHost {
public:
  virtual ~IPatchHost() = default;
  /// Value of key in section of the application's profile, or def when missing.
  virtual std::string GetProfileString(const char* section, const char* key, const char* def) = 0;
  /// Appends one line to the application's main log.
  virtual void WriteLog(const char* text) = 0;
  /// The identity read from the label file, or null when there is none. Belongs to the host.
  virtual const CAppInfo* GetAppInfo() = 0;
};

extern "C" {

/// Brings the main database (profile section "Storage", key "DataPath", default
/// ".\calls.dat") to the current schema. With the identity's LegalRootName and LegalRootPassw
/// both set, that login becomes the one administrator. host may be null: the process-wide
/// profile and main log then stand in, and there is no identity. monitor may be null; else
/// every progress report goes to it, and (161, 1) ends a run that opened the database.
/// True when every step succeeded or was done already. Never throws: a failure that stops
/// the run (a database that cannot be opened) logs "Failed to upgrade system database".
PATCHWELL_API bool PatchMainDB(IPatchHost* host, CUpgradeMonitor* monitor);

}  // extern "C"

using PatchMainDBProc = bool (*)(IPatchHost* host, CUpgradeMonitor* monitor);
inline constexpr const char* kPatchMainDBName = "PatchMainDB";
