// maint/maint_paths.h: where maintenance keeps its files, and the checks that keep a
// path handed in by a script inside the folders it may reach.
//
// The web server sends every file below the web root to anyone who asks, so nothing
// that holds the database or the logs is written there: backups, replaced copies,
// collected system information and every scratch dump live in the backup folder,
// which lies outside the web root.
#pragma once

#include <initializer_list>
#include <string>

namespace maint {

/// Key Root of section Web, default "./HTML", with "/" separators and no final "/".
std::string WebRoot();

/// Key Folder of section Backup, default the folder "bak" of the working folder, with
/// "/" separators and no final "/", as it stands.
std::string BackupFolderSetting();

/// BackupFolderSetting; "" (logged) when the folder lies inside webRoot.
std::string BackupFolder(const std::string& webRoot);

/// Scratch files of dumps and restores: the folder "Temp" of the backup folder,
/// created when missing. "" without a backup folder or when it cannot be created.
std::string ScratchFolder(const std::string& backupFolder);

/// A file name in the scratch folder that no other call of this process uses:
/// prefix, the process id, "-", a number, suffix. Prefix and suffix are among those
/// IsScratchFileName knows.
std::string ScratchFile(const std::string& scratchFolder, const std::string& prefix, const std::string& suffix);

/// Whether name (a file name without its folder) is one that ScratchFile gives, or the
/// journal SQLite keeps beside such a database: what a run killed half-way left in
/// the scratch folder.
bool IsScratchFileName(const std::string& name);

/// True when path is folder or lies below it, after "." and ".." and the symbolic
/// links of the parts that exist are resolved. False for an empty folder.
bool IsInside(const std::string& path, const std::string& folder);

/// A path from a script: "\" becomes "/", a relative path is taken below base. The
/// result when it lies inside one of folders, else "" (also for a NUL byte or an
/// empty path).
std::string ResolveScriptPath(const std::string& path, const std::string& base,
                              std::initializer_list<std::string> folders);

/// The last part of a path.
std::string BaseName(const std::string& path);

}  // namespace maint
