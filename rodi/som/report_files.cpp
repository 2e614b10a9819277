// som/report_files.cpp: the sessions' report files: their names, their runs, and
// who may read them.
#include "som/report_files.h"

#include <platform/whole_file.h>

#include <cctype>
#include <filesystem>
#include <mutex>

#include "app/utils.h"
#include "maint/maint_paths.h"
#include "script/dispatch.h"
#include "som/sess_man_obj.h"
#include "som/session_db.h"
#include "storage/storage.h"

namespace reportfiles {

using sessdb::CBoundQuery;
using sessdb::CSessionDB;
using sessdb::OpenSessions;
using sessdb::SessionDB;

namespace {

// The report files that pages made for sessions: the file's name in the web root's
// Reports (a random token and the extension), its session and the name the browser
// saves it under. Nothing of the session shows in the file's name. Each run of a report
// has a file of its own; State says how far its run has come (ReportState), and Rights is
// the digest of the rights the report was made under, NULL when they changed while it
// ran: the file is served while its session's rights still give that digest.
constexpr char kCreateReportFiles[] = "create table reportfiles(File, SessionID, SaveAs, State, Rights)";
constexpr char kCreateReportFilesIndex[] = "create unique index IX_REPORTFILES_FILE on reportfiles(File)";
constexpr char kCreateReportFilesSessionIndex[] = "create index IX_REPORTFILES_SESSION on reportfiles(SessionID)";

// How far the run of a report file has come.
enum ReportState : int64_t {
  kIssued = 0,   // named for a page, no run yet
  kRunning = 1,  // handed to a report worker
  kMade = 2,     // the run succeeded; Rights says under which rights
};

// Report pages name a session's files by a token of their own below the web root's
// Reports (formerly "<session id>-<report>.<ext>"); they go with the session. Only
// regular files and links are touched.
template <class Owned>
void RemoveReportFiles(Owned owned) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path folder = fs::path(maint::WebRoot()) / "Reports";
  std::vector<fs::path> doomed;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!owned(it->path().filename().string())) continue;
    // A link goes itself; what it points to stays.
    std::error_code statusError;
    const fs::file_status status = it->symlink_status(statusError);
    if (!statusError && (fs::is_regular_file(status) || fs::is_symlink(status))) doomed.push_back(it->path());
  }
  for (const fs::path& file : doomed) fs::remove(file, ec);
}

constexpr size_t kTokenLength = 32;

// Whether the name is that of a report file as pages get them: a token of 32 lower-case
// hex digits and ".pdf" or ".xls".
bool NamedByAToken(const std::string& name) {
  if (name.size() != kTokenLength + 4) return false;
  for (size_t i = 0; i < kTokenLength; ++i)
    if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) return false;
  const std::string ext = name.substr(kTokenLength);
  return ext == ".pdf" || ext == ".xls";
}

constexpr size_t kSessionIdLength = 36;

// Whether the name begins with a session id as sessions get them (a UUID in lower-case
// text) and a "-".
bool NamedAfterASession(const std::string& name) {
  static constexpr char kShape[] = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx-";
  static_assert(sizeof kShape == kSessionIdLength + 2);
  if (name.size() <= sizeof kShape - 1) return false;
  for (size_t i = 0; i < sizeof kShape - 1; ++i) {
    const char c = name[i];
    if (kShape[i] == '-' ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// What the sessions know of a token's report file.
struct RegisteredFile {
  std::string owner;   // its session
  std::string saveAs;  // the name the browser saves it under
  bool made = false;   // its run succeeded
  std::optional<uint64_t> grant;  // the rights it was made under, when they held still
};

// False when no session owns the file.
bool FindReportFile(const std::string& fileName, CStorage* storage, RegisteredFile& found) {
  try {
    CSessionDB& s = SessionDB();
    std::lock_guard<std::mutex> guard(s.lock);
    CBoundQuery q(OpenSessions(s, storage ? storage : CStorage::GetInstance()),
                  "select SessionID, SaveAs, State, Rights, Rights is null from reportfiles where File=?");
    q.Bind(fileName);
    if (!q.Step()) return false;
    found.owner = q.Text(0);
    found.saveAs = q.Text(1);
    found.made = q.Int(2) == kMade;
    if (!q.Int(4)) found.grant = static_cast<uint64_t>(q.Int(3));
    return true;
  } catch (...) {
    return false;
  }
}

// Whether the file lies in the web root's report folder itself.
bool InReportFolder(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path folder = fs::weakly_canonical(fs::path(maint::WebRoot()) / "Reports", ec);
  if (ec) return false;
  const fs::path parent = fs::weakly_canonical(fs::path(path).parent_path(), ec);
  return !ec && parent == folder;
}

// The file names a token's report may stand under: a template report writes its
// spreadsheet where the PDF would stand.
std::vector<std::string> TokenFileForms(const std::string& fileName) {
  if (!NamedByAToken(fileName)) return {fileName};
  const std::string token = fileName.substr(0, kTokenLength);
  return {token + ".pdf", token + ".xls"};
}

}  // namespace

void CreateTables(sqlite3* sessions) {
  for (const char* sql : {kCreateReportFiles, kCreateReportFilesIndex, kCreateReportFilesSessionIndex})
    CBoundQuery(sessions, sql).Step();
}

std::set<std::string> ForgetSession(sqlite3* sessions, const std::string& sessionId) {
  std::set<std::string> files;
  CBoundQuery q(sessions, "select File from reportfiles where SessionID=?");
  q.Bind(sessionId);
  while (q.Step()) files.insert(q.Text(0));
  CBoundQuery(sessions, "delete from reportfiles where SessionID=?").Bind(sessionId).Step();
  return files;
}

void RemoveFiles(const std::vector<std::string>& ids, const std::set<std::string>& files) {
  RemoveReportFiles([&](const std::string& name) {
    if (files.count(name)) return true;
    for (const std::string& id : ids)
      if (!id.empty() && name.size() > id.size() + 1 && name.compare(0, id.size(), id) == 0 && name[id.size()] == '-')
        return true;
    return false;
  });
}

void RemoveAllSessionFiles() {
  RemoveReportFiles([](const std::string& name) { return NamedAfterASession(name) || NamedByAToken(name); });
}

bool IsTemporaryReportFileName(const std::string& name) {
  std::string file;
  if (!platform::IsWholeFileTempName(name, &file)) {
    // An earlier version's: the file's name, "." and mkstemp's tail.
    if (!platform::IsMkstempNameAfter(name, ".", &file)) return false;
  }
  return file.size() > 4 && (file.ends_with(".pdf") || file.ends_with(".xls"));
}

void RemoveTemporaryFiles() { RemoveReportFiles(IsTemporaryReportFileName); }

std::string ReportFile(const std::string& sessionId, const std::string& report, const std::string& extension,
                       CStorage* storage) {
  if (report.empty() || report.size() > 64 || (extension != "pdf" && extension != "xls"))
    throw scr::CDispException("ReportFile: a report name of letters and digits and pdf or xls");
  for (char c : report)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-')
      throw scr::CDispException("ReportFile: a report name of letters and digits and pdf or xls");
  const std::string saveAs = report + "." + extension;
  try {
    CSessionDB& s = SessionDB();
    std::lock_guard<std::mutex> guard(s.lock);
    sqlite3* db = OpenSessions(s, storage);
    // Each run its own file, so that an earlier link never serves a later report. A
    // name handed out for a run that never started has no file: it goes, so that
    // refused forms do not pile up names.
    CBoundQuery(db, "delete from reportfiles where SessionID=? and SaveAs=? and State=?")
        .Bind(sessionId)
        .Bind(saveAs)
        .Bind(int64_t{kIssued})
        .Step();
    const std::string file = CreateRandomToken() + "." + extension;
    CBoundQuery(db, "insert into reportfiles(File, SessionID, SaveAs, State) values(?, ?, ?, ?)")
        .Bind(file)
        .Bind(sessionId)
        .Bind(saveAs)
        .Bind(int64_t{kIssued})
        .Step();
    return "Reports/" + file;
  } catch (sqlw::CSQLError& e) {
    throw scr::CDispException(e.getDescription());
  }
}

bool MayReadReportFile(const std::string& cookies, const std::string& fileName, CStorage* storage) {
  // Only what a run of a session made is served from the report folder: a file no session
  // owns (put there by hand, its session ended as its report was written, or a newer run
  // took its place) goes to nobody, nor does one whose run has not succeeded.
  RegisteredFile file;
  if (!FindReportFile(fileName, storage, file) || !file.made || !file.grant) return false;
  // The session's rights as they stand after its check: a file made under other rights
  // (a wider grant since narrowed) is not served.
  return CSessManObj::AnyCookieSession(cookies, storage, [&](const CSessManObj& s) {
    return s.GetSessID() == file.owner && CSessManObj::ReportGrant(file.owner, storage) == file.grant;
  });
}

std::string ReportFileSaveAs(const std::string& fileName, CStorage* storage) {
  RegisteredFile file;
  FindReportFile(fileName, storage, file);
  return file.saveAs;
}

void ReportStarting(const std::string& sessionId, const std::string& outputPath, CStorage* storage) {
  const std::vector<std::string> forms = TokenFileForms(std::filesystem::path(outputPath).filename().string());
  try {
    CSessionDB& s = SessionDB();
    std::lock_guard<std::mutex> guard(s.lock);
    sqlite3* db = OpenSessions(s, storage ? storage : CStorage::GetInstance());
    for (const std::string& file : forms)
      CBoundQuery(db, "update reportfiles set State=? where File=? and SessionID=? and State=?")
          .Bind(int64_t{kRunning})
          .Bind(file)
          .Bind(sessionId)
          .Bind(int64_t{kIssued})
          .Step();
  } catch (...) {
  }
}

bool ReportDone(const std::string& sessionId, const std::string& outputPath, bool made,
                std::optional<uint64_t> grantBefore, CStorage* storage) {
  namespace fs = std::filesystem;
  if (!storage) storage = CStorage::GetInstance();
  const bool live = CSessManObj::IsLive(sessionId, storage);
  const std::string fileName = fs::path(outputPath).filename().string();
  const std::vector<std::string> forms = TokenFileForms(fileName);
  // The rights once the library has read them: equal to those before, they are the
  // ones the report was made under.
  std::optional<uint64_t> grant;
  if (live && made && grantBefore) {
    const std::optional<uint64_t> after = CSessManObj::ReportGrant(sessionId, storage);
    if (after == grantBefore) grant = after;
  }
  std::set<std::string> doomed, olderFiles;
  bool owned = false;
  if (live) {
    try {
      CSessionDB& s = SessionDB();
      std::lock_guard<std::mutex> guard(s.lock);
      sqlite3* db = OpenSessions(s, storage);
      int64_t row = 0;
      std::string saveAs;
      for (const std::string& file : forms) {
        CBoundQuery q(db, "select rowid, SaveAs, SessionID from reportfiles where File=?");
        q.Bind(file);
        if (!q.Step()) continue;
        // Another session's file is not this run's to settle.
        if (q.Text(2) != sessionId) return false;
        row = q.Int(0);
        saveAs = q.Text(1);
        owned = true;
      }
      if (!owned && made && !NamedByAToken(fileName) && InReportFolder(outputPath)) {
        // A file the page named itself in the report folder is its session's too: served
        // to it alone, and gone with it.
        CBoundQuery(db, "insert into reportfiles(File, SessionID, SaveAs, State) values(?, ?, ?, ?)")
            .Bind(fileName)
            .Bind(sessionId)
            .Bind(fileName)
            .Bind(int64_t{kRunning})
            .Step();
        row = sqlite3_last_insert_rowid(db);
        saveAs = fileName;
        owned = true;
      }
      if (owned && !made) {
        // A failed run leaves the session's earlier file of the report as it was.
        CBoundQuery(db, "delete from reportfiles where rowid=?").Bind(row).Step();
        owned = false;
      } else if (owned) {
        // No grant (the rights changed while it ran): the file is never served.
        std::optional<int64_t> stamp;
        if (grant) stamp = static_cast<int64_t>(*grant);
        CBoundQuery(db, "update reportfiles set State=?, Rights=? where rowid=?")
            .Bind(int64_t{kMade})
            .Bind(stamp)
            .Bind(row)
            .Step();
        // The session's earlier runs of the same report go: disk stays bounded, and
        // their links answer 404 rather than another report.
        CBoundQuery older(db, "select File from reportfiles where SessionID=? and SaveAs=? and rowid<?");
        older.Bind(sessionId).Bind(saveAs).Bind(row);
        while (older.Step())
          for (const std::string& file : TokenFileForms(older.Text(0))) olderFiles.insert(file);
        CBoundQuery(db, "delete from reportfiles where SessionID=? and SaveAs=? and rowid<?")
            .Bind(sessionId)
            .Bind(saveAs)
            .Bind(row)
            .Step();
      }
    } catch (sqlw::CSQLError&) {
      owned = false;
    }
  } else {
    // The session ended while its report ran: the files it had went with it.
    RemoveFiles({sessionId});
  }
  // What no session owns now is served to nobody: it goes too. A file the page named
  // itself, outside the sessions' names, stays while its session lives.
  if (!owned && (!live || NamedByAToken(fileName)))
    for (const std::string& file : forms) doomed.insert(file);
  if (!olderFiles.empty()) RemoveFiles({}, olderFiles);
  if (!doomed.empty()) {
    const fs::path folder = fs::path(outputPath).parent_path();
    for (const std::string& file : doomed) {
      std::error_code ec;
      const fs::path path = folder / file;
      const fs::file_status status = fs::symlink_status(path, ec);
      if (!ec && (fs::is_regular_file(status) || fs::is_symlink(status))) fs::remove(path, ec);
    }
  }
  return !live;
}

}  // namespace reportfiles
