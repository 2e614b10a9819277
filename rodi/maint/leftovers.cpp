// maint/leftovers.cpp: where the server's temporary files may stand.
#include "maint/leftovers.h"

#include <basekit/textlog.h>
#include <platform/whole_file.h>

#include <algorithm>
#include <string_view>

#include "app/utils.h"
#include "http/request_body.h"
#include "maint/backup.h"
#include "maint/maint_paths.h"
#include "som/report_files.h"

namespace maint {
namespace {

// No folder below the working folder has this name.
constexpr char kElsewhere[] = "\x01";

// A folder as the profile gives it (relative to workDir or absolute), relative to
// workDir: "" for workDir itself, kElsewhere when it lies elsewhere.
std::string Relative(const std::string& workDir, const std::string& folder) {
  if (folder.empty()) return kElsewhere;
  const std::optional<std::vector<std::string>> parts = PartsBelow(workDir, folder);
  if (!parts) return kElsewhere;
  std::string rel;
  for (const std::string& name : *parts) rel += (rel.empty() ? "" : "/") + name;
  return rel;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

// mkstemp's tail from at on, and not a word: it mixes in a digit or a capital after its
// first letter ("zliOdz", "bbH4fo"), where a name a user gives mostly does not ("backup").
bool LooksDrawn(const std::string& name, size_t at) {
  for (size_t i = at; i < name.size(); ++i) {
    const char c = name[i];
    if ((c >= '0' && c <= '9') || (i > at && c >= 'A' && c <= 'Z')) return true;
  }
  return false;
}

}  // namespace

bool IsEarlierGzipTempName(const std::string& name) {
  constexpr std::string_view kMark = ".gz.";
  std::string stem;
  return platform::IsMkstempNameAfter(name, kMark, &stem) && LooksDrawn(name, stem.size() + kMark.size());
}

CLeftovers::CLeftovers(const std::string& workDir, const std::vector<std::string>& logs) {
  backup_ = Relative(workDir, BackupFolderSetting());
  scratch_ = backup_ == kElsewhere ? backup_ : (backup_.empty() ? "Temp" : backup_ + "/Temp");
  const std::string web = Relative(workDir, WebRoot());
  reports_ = web == kElsewhere ? web : (web.empty() ? "Reports" : web + "/Reports");
  for (const std::string& log : logs)
    if (!log.empty()) logFolders_.push_back(Relative(workDir, FolderOf(log)));
}

bool CLeftovers::operator()(const std::string& folder, const std::string& name) const {
  // Shapes no user gives a file: wherever a writer was pointed.
  if (platform::IsWholeFileTempName(name) || CBackup::IsDumpTempName(name)) return true;
  if (folder == scratch_ && IsScratchFileName(name)) return true;
  if (folder == reports_ && reportfiles::IsTemporaryReportFileName(name)) return true;
  if (folder == backup_ && IsEarlierGzipTempName(name)) return true;
  if (std::find(logFolders_.begin(), logFolders_.end(), folder) != logFolders_.end() && bsv::IsTruncateCopyName(name))
    return true;
  return folder.empty() && http::IsBodyFileName(name);
}

}  // namespace maint
