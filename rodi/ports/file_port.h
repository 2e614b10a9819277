// ports/file_port.h: the File port driver ("File..." ports): call records read from text
// files that a PBX, or a program run for it, writes into a folder.
//
// Settings (pabx columns, as the listener read them): CommDTRDSR the path pattern,
// folder and file name with wildcards (* and ?) and date codes; CommRTSCTS "Scheduled"
// (poll on a period) or anything else (watch the folder for file-name changes);
// CommXONXOFF and ExProps the period (count and "Min", "Hour" or "Day"); CommStopBits
// the action after a file was read ("Rename", "Delete", else keep the file and
// remember it by a watermark in key "PBX<pbxid>" of profile section FilePort);
// CommParity the command mode ("RunExeSync", "RunExeTerm", "RunExeAsync") and
// CommDataBits the command run before each pass.
//
// What keeps every call line exactly once:
//   - a file that a process (the PBX) holds open for writing is read in a later pass,
//     once it is closed: a read lease is refused while a writer holds the file. Where
//     leases cannot be had (another owner, a file system without them), a file whose
//     last line has no line end is left until it held still for the settle time (key
//     SettleTime of section FilePort, seconds, default 60);
//   - a file is looked at twice, a moment apart; one whose size or modification time
//     still changes is being written and is read in a later pass (Linux has no sharing
//     violation to tell). A pass that left such a file looks again shortly after;
//   - a file is handed over whole before anything is done to it; a last line without
//     its line end is complete at the end of its file, not glued to the next file's;
//   - how far a file was taken is committed with its lines (every 256 KiB and at its
//     end); a restart, after a stop or a crash, resumes the file there;
//   - rename or delete follow only a whole read whose lines are all committed, synced
//     to disk, and only when the file is still the one that was read; a stop ends a
//     read at a mark, which always falls where a line begins;
//   - the record of a file is dropped only once its rename or delete is synced to disk
//     (the folder is), so that a power loss cannot bring back a file without it;
//   - with the watermark, files are read oldest first and the watermark is written
//     after each file, so a stop in the middle of a pass resumes after the last file
//     read, without loss or duplication;
//   - a file that can be neither renamed nor deleted is reported and not read again
//     while it stays unchanged.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CPortWorker;

namespace ports {

/// A path pattern with its date codes rewritten into the C library's codes.
struct CFilePattern {
  std::string text;
  /// "%d-1" was in it: its day number is formatted for yesterday.
  bool yesterday = false;
};

/// Rewrites the date codes ("%yyyy", "%yy", "%mm", "%m", "%nnn", "%n", "%dd", "%d-1",
/// "%d", "%ww", "%w") once, in that order.
CFilePattern RewriteFilePattern(const std::string& pattern);
/// The rewritten pattern formatted for the local time now, in the C locale; the day of
/// "%d-1" is yesterday's (month and year stay today's). Empty when the result would be
/// longer than 1,023 characters.
std::string FormatFilePattern(const CFilePattern& pattern, time_t now);
/// Whether a file name matches a name pattern with * and ?, case-sensitive as Linux
/// names are. "*.*" matches every name, as it always did.
bool MatchFileName(const std::string& pattern, const std::string& name);
/// A file's key: last-write time, then creation time, each in 100-ns units since 1601
/// as 20 digits. Keys compare as text in time order.
std::string FileKey(uint64_t lastWrite, uint64_t creation);
/// Splits a command line into arguments: blanks separate, double quotes group, \" is a quote.
std::vector<std::string> SplitCommandLine(const std::string& line);

/// Time scales of the worker; tests shorten them.
struct CFilePortTiming {
  int64_t minuteMs = 60000;  // one "Min" of the period
  int64_t settleMs = 1000;   // between the two looks at a file
  int64_t retryMs = 2000;    // until a pass that left a file being written looks again
  int64_t secondMs = 1000;   // one second of the settle time
  bool useLease = true;      // false: as where leases are not to be had
};
void SetFilePortTiming(const CFilePortTiming& timing);
/// Called between the two looks at each file about to be read (tests change the file there).
void SetFilePortLookHook(std::function<void(const std::string& path)> hook);
/// Called just before a file that was read is renamed or deleted (tests record the order
/// of that and the database's writes).
void SetFilePortDisposeHook(std::function<void(const std::string& path)> hook);
/// Called once a folder was synced after a file in it was renamed or deleted, before the
/// file's record is dropped (tests look at the record there).
void SetFilePortFolderSyncHook(std::function<void(const std::string& folder)> hook);

/// The worker of a "File" port.
std::unique_ptr<CPortWorker> MakeFileWorker();

}  // namespace ports
