// som/report_files.h: the report files that pages make for web sessions, and who
// may read them.
//
//   Session.ReportFile(report, "pdf" | "xls") -> "Reports/<token>.pdf"   (ReportFile)
//   a report worker: ReportStarting, then the library, then ReportDone
//   the web server: MayReadReportFile, ReportFileSaveAs
//
// Each file is registered in table reportfiles of the session database
// (session_db.h), beside the session that owns it; the files go with their session.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sqlite3.h>

class CStorage;

namespace reportfiles {

/// A report file of the session for one run of a report: "Reports/<token>.<extension>"
/// below the web root, the token 128 random bits, a new one at each call. The file is
/// served to this session alone, once its run has succeeded and while the session's
/// rights are those it was made under, saved by the browser as "<report>.<extension>".
/// When a run succeeds, the session's files of earlier runs of the same report and
/// extension ("pdf" or "xls") go; all go with the session. A report name other than
/// letters, digits, "_" and "-" raises.
std::string ReportFile(const std::string& sessionId, const std::string& report, const std::string& extension,
                       CStorage* storage);
/// Whether a request of these cookies may have the report file of that name (in the
/// web root's Reports): a token's file only when a cookie carries its session and its
/// report was made under that session's rights as they stand, a file named after a
/// session only when a cookie carries that session; a token's file that no session
/// owns never.
bool MayReadReportFile(const std::string& cookies, const std::string& fileName, CStorage* storage = nullptr);
/// The name the browser saves a session's report file under ("<report>.<ext>"); "".
std::string ReportFileSaveAs(const std::string& fileName, CStorage* storage = nullptr);
/// A report of a live session is handed to a worker, into outputPath: a file of
/// ReportFile's is now taken by a run.
void ReportStarting(const std::string& sessionId, const std::string& outputPath, CStorage* storage = nullptr);
/// Once a report of a session that was live when it started is done (made: it
/// succeeded; grantBefore: CSessManObj::ReportGrant just before the library read the
/// rights): true when the session has ended meanwhile; the report's output file (both
/// extensions of its name in Reports) and the session's files are then removed.
/// Otherwise a file of ReportFile's is served from now on if the rights held still
/// during the run, and the session's earlier files of that report go; a failed run's
/// file, or one that a newer run of the report has replaced meanwhile, goes.
bool ReportDone(const std::string& sessionId, const std::string& outputPath, bool made,
                std::optional<uint64_t> grantBefore, CStorage* storage = nullptr);

// For the sessions (sess_man_obj.cpp), with the session database's lock held where a
// handle is given.

/// Creates table reportfiles in a new session database.
void CreateTables(sqlite3* sessions);
/// Forgets the files of a session; the names it had.
std::set<std::string> ForgetSession(sqlite3* sessions, const std::string& sessionId);
/// Removes the files named after these sessions, and those named in files.
void RemoveFiles(const std::vector<std::string>& sessionIds, const std::set<std::string>& files = {});
/// Removes every file a session of a former run could have had.
void RemoveAllSessionFiles();
/// Removes whatever temporary file a report killed half-way left in the web root's Reports.
void RemoveTemporaryFiles();
/// Whether name is that of a report's file while it is written: "<file>.pdf" or
/// "<file>.xls" and a temporary file's tail (platform::WholeFile's, or mkstemp's six
/// letters or digits as an earlier version wrote it).
bool IsTemporaryReportFileName(const std::string& name);

}  // namespace reportfiles
