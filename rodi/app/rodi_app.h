// app/rodi_app.h: CRodiApp, the main program's one application object, and what it
// shares with the whole program: the sync-object map through which pages and scripts
// signal each other, the progress map through which long work publishes its progress,
// the main-log helpers, the logo file and the rating library object CSmdrLib.
//
// The start-up and shut-down sequence (InitInstance, ExitInstance, the service) is
// added to this class by the start-up code; GetApp() is the one way to reach it.
//
// Both maps are used from several threads (the HTTP engine thread, the scheduler, the
// report libraries on their workers), so every access takes the map's lock, writes
// included. The progress map carries its lock itself (CMapStringToString::Share): a
// report library writes its keys through the map's own members on a worker thread
// while pages read them, and no one holds the lock for longer than one access.
#pragma once

#include <basekit/sqlw.h>
#include <basekit/textlog.h>
#include <platform/strmap.h>
#include <smdr/rating.h>
#include <smdr/reparse.h>
#include <smdr/row.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

/// The process-wide main log (billlog.txt).
bsv::CMainLog& MainLog();
/// Writes one printf-formatted record (at most 1023 characters) to the main log.
void LogMain(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// Stands for the rating library smdr, which is linked at load time: it is always loaded.
class CSmdrLib {
public:
  bool IsLoaded() const { return true; }
  CallRow* CreateRow() const { return ::CreateRow(); }
  void DeleteRow(CallRow* row) const { ::DeleteRow(row); }
  void SetField(CallRow* row, int index, const char* text) const { ::SetField(row, index, text); }
  const char* GetField(CallRow* row, int index) const { return ::GetField(row, index); }
  int ReparseCalls(sqlw::SQLDB* database, int32_t limit, int32_t offset, const char* where,
                   ReparseCallback callback, ReparseContext* context) const {
    return ::ReparseCalls(database, limit, offset, where, callback, context);
  }
  int initCache(const char* path) const { return ::initCache(path); }
};

class CRodiApp;
class CRodiStartup;
/// The start-up part of the application object, made by app/rodiapp_startup.cpp.
std::shared_ptr<CRodiStartup> MakeRodiStartup(CRodiApp* app);

class CRodiApp {
public:
  CRodiApp();
  ~CRodiApp();
  CRodiApp(const CRodiApp&) = delete;
  CRodiApp& operator=(const CRodiApp&) = delete;

  /// The folder the program works in (the current directory at start-up).
  std::string GetWorkingDir() const;
  void SetWorkingDir(const std::string& dir);
  /// Whether the program runs as a service; set by the start-up code.
  bool IsServiceMode() const { return serviceMode_.load(); }
  void SetServiceMode(bool on) { serviceMode_.store(on); }

  // ---- Sync objects: key name + name2 + "[type=" + type + "]".
  static std::string SyncKey(const std::string& name, const std::string& name2, const std::string& type);
  /// Sets the value to "0". Always 1.
  int InitSyncObj(const std::string& name, const std::string& name2, const std::string& type);
  /// Always 1.
  int SetSyncObj(const std::string& name, const std::string& name2, const std::string& type,
                 const std::string& value);
  /// The value; "" (not "0") when the key is missing.
  std::string GetSyncObj(const std::string& name, const std::string& name2, const std::string& type);
  /// Whether a key was removed.
  bool KillSyncObj(const std::string& name, const std::string& name2, const std::string& type);
  /// Sets "All"+"Call" of types "[call]" and "[raw]" to value, both under one lock.
  void SetNewCallSignal(const std::string& value);

  // ---- Progress: key name + name2.
  int InitProgressBar(const std::string& name, const std::string& name2);
  int SetProgressBar(const std::string& name, const std::string& name2, const std::string& value);
  /// The value; "" when missing.
  std::string GetProgressBar(const std::string& name, const std::string& name2);
  bool KillProgressBar(const std::string& name, const std::string& name2);
  /// The map itself, for the report libraries that write their own keys into it
  /// (SetAt, RemoveKey and Lookup take its lock; any thread).
  CMapStringToString* GetProgressBarMap() { return &progressMap_; }

  // ---- Main log.
  /// Writes text (its length by strlen) as one record.
  void WriteLog(const char* text);
  /// Empties the log and writes "Recreated log file(s).". False when it could not be emptied.
  bool RecreateLog();
  void FlushLog();
  void SuspendLog();
  void ResumeLog();
  /// When the log is above limit: a gzip copy "<log>.bak[<seconds>].gz" beside it, and
  /// the log keeps its last keep bytes. True when the log was rotated.
  static bool RotateLog(bsv::CTextLog& log, unsigned long limit, unsigned long keep);
  /// The main log against limit, keeping a third of it.
  bool RotateMainLog(unsigned long limit);

  /// The logo image of the working directory ("logo.gif", ".jpg", ".jpeg" or ".png",
  /// any case; the first the directory lists), as a full path; "" when there is none.
  /// A found name is cached.
  std::string GetLogoName();

  // ---- The rating library object: null until the start-up code creates it.
  CSmdrLib* GetSmdrLib() const { return smdrLib_.get(); }
  CSmdrLib* CreateSmdrLib();
  void FreeSmdrLib();

  // ---- Start-up and shut-down: app/rodiapp_startup.h.
  bool InitInstance();
  /// The main thread's message loop, then ExitInstance.
  int Run();
  int ExitInstance();
  /// Ends the program and starts it again with commandLine (empty: this program).
  void RequestRestart(const std::vector<std::string>& commandLine);
  CRodiStartup& Startup() { return *startup_; }

private:
  mutable std::mutex dirLock_;
  std::string workingDir_;
  std::string logoName_;
  std::atomic<bool> serviceMode_{false};

  std::recursive_mutex syncLock_;
  CMapStringToString syncMap_;
  std::recursive_mutex progressLock_;
  CMapStringToString progressMap_;

  std::unique_ptr<CSmdrLib> smdrLib_;
  std::shared_ptr<CRodiStartup> startup_ = MakeRodiStartup(this);
};

/// The one application object, made on first use.
CRodiApp* GetApp();

/// Suspends the main log and the SMDR log while it lives (for copying the log files).
class CLogSuspender {
public:
  CLogSuspender();
  ~CLogSuspender();
  CLogSuspender(const CLogSuspender&) = delete;
  CLogSuspender& operator=(const CLogSuspender&) = delete;
};
