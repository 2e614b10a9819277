// maint/backup.h: CBackup, the compressed SQL dumps of the main database and the
// restore from them, and the purge of old temporary and report files.
//
// The script methods BackupTo and RestoreFrom (CDialServerProxy) and the scheduler's
// housekeeping (CSysScheduler) use it:
//
//   // scheduler, hourly: old files, then the automatic backup
//   CBackup::PurgeOldFiles(900000);
//   std::string folder = CBackup::GetBackupFolder();   // created by the caller
//   if (CBackup().DumpDatabaseTo(folder + "/backup " + stamp)) ... // writes "<name>.gz"
//
//   // at start (ConnectMaintenanceToScheduler does both): the scheduler's helpers, and
//   // restores wait for the scheduler's lock
//   CBackup::SetSchedulerLock([&] { lock.lock(); }, [&] { lock.unlock(); });
//
// A dump is the script runner's ".dump" (basekit): every table but SQLite's own,
// without BEGIN or COMMIT of its own, gzip-compressed into the target name plus
// ".gz"; the uncompressed file does not remain. The backup takes its name only once it
// is whole on the disk and reads back: a failed one (a full disk) leaves an older backup
// of that name as it was, and says why in GetLastError. A restore reads a compressed
// source through a scratch copy and leaves the source as it was. Backups and every scratch file are
// kept outside the web root (maint/maint_paths.h): a target or source that a script
// names must lie in the backup folder (a restore may also read an upload below the
// web root); relative names are taken below the backup folder.
//
// Progress: BackupTo and the copy that a restore makes first publish "All"+"BACKUP"
// in the application's progress map: "5" before the dump, "70" before the
// compression, "100" at the end.
//
// A CBackup works on one main-database connection and belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "storage/main_db.h"

class CStorage;

class CBackup {
public:
  /// Works on a new connection of the call storage (CStorage::GetInstance()), with the
  /// web root and backup folder of the profile.
  CBackup();
  /// Works on db, the caller's connection; storage is told to patch and reset after a
  /// restore (null: CStorage::GetInstance()).
  CBackup(CMainDBPtr db, std::string webRoot, CStorage* storage = nullptr);

  /// Key Folder of section Backup, default "bak" in the working folder; "" when it would
  /// lie inside the web root. Not created here.
  static std::string GetBackupFolder();

  /// Whether name (a file name without its folder) is that of the uncompressed dump
  /// that waits beside a backup until it is compressed: "<target>.dump-XXXXXX".
  static bool IsDumpTempName(const std::string& name);

  /// Dumps the database into target (then compressed into target + ".gz"), with
  /// progress. False when the target lies outside the backup folder, the dump failed
  /// (no file remains) or the compression failed.
  bool BackupTo(const std::string& target);
  /// The same without progress, for the scheduler's automatic backup: the target may
  /// lie anywhere but below the web root (refused and logged there).
  bool DumpDatabaseTo(const std::string& target);

  /// Replaces every table of the database by those of the dump source (a name ending
  /// in ".gz" is read through a decompressed scratch copy; the source stays). First the
  /// current database is backed up as "<source name>.replaced.gz" in the backup
  /// folder. The clearing and the dump run in one transaction while the scheduler's
  /// lock is held; a failure anywhere rolls it back, so the database keeps every table
  /// and row it had. Table `system` keeps its rows (the script runner never drops it).
  /// On success the schema is patched to the current version and the connection pool
  /// reset. A dump that ends the transaction itself (COMMIT, ROLLBACK, END) fails the
  /// restore and changes nothing.
  bool RestoreFrom(const std::string& source);

  /// Deletes the files in the web root's "Temp" and "Reports" folders created more than
  /// ageMs milliseconds ago (where the file system keeps no creation time, last
  /// modified). False with an empty web root or when a folder cannot be listed.
  static bool PurgeOldFiles(const std::string& webRoot, int64_t ageMs);
  /// The same with the profile's web root.
  static bool PurgeOldFiles(int64_t ageMs);

  /// How a restore excludes the scheduler's tasks: lock is called before the database
  /// is touched and unlock once it is done, on the restoring thread. The lock must be
  /// re-entrant, since a scheduler script may itself ask for a restore. Empty functions
  /// (the default) exclude nothing.
  static void SetSchedulerLock(std::function<void()> lock, std::function<void()> unlock);

  /// Called with each progress value once it is published (for watching the steps).
  void SetProgressObserver(std::function<void(const char* value)> observer) { observer_ = std::move(observer); }

  /// The first error of the last failed operation ("" when none).
  const std::string& GetLastError() const { return lastError_; }

private:
  bool Dump(const std::string& target, bool progress);
  bool RunScriptText(const std::string& name, const std::string& text, const std::string& output);
  bool Restore(const std::string& dump);
  bool Fail(std::string message);

  CMainDBPtr db_;
  std::string webRoot_;
  std::string backupFolder_;
  CStorage* storage_;
  std::string lastError_;
  std::string openError_;  // why the default connection could not be opened
  std::function<void(const char*)> observer_;
};

/// Hands PurgeOldFiles and DumpDatabaseTo to the scheduler (SetSchedulerHooks) and makes
/// restores take the scheduler's lock. Called once at start-up, before the scheduler
/// starts.
void ConnectMaintenanceToScheduler();
