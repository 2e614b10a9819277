// maint/leftovers.h: the server's own temporary files that a run killed half-way
// (a backup, a restore, a collection, a report, a profile write) leaves behind.
//
// Each writer names its temporary files in a shape of its own, and keeps the test for
// that shape beside the code that makes the names (platform::IsWholeFileTempName,
// CBackup::IsDumpTempName, maint::IsScratchFileName, bsv::IsTruncateCopyName,
// http::IsBodyFileName, reportfiles::IsTemporaryReportFileName). This file says where
// each may stand. Nothing of another name is ever taken for one: a user's file beside
// them ("notes.sql.dump-old", "mine.db") stays.
#pragma once

#include <string>
#include <vector>

namespace maint {

class CLeftovers {
public:
  /// The places as the profile gives them (backup folder, web root, the logs),
  /// relative to the working folder workDir; logs are the paths of the logs.
  CLeftovers(const std::string& workDir, const std::vector<std::string>& logs);

  /// Whether the file name in folder (relative to the working folder, "" for the
  /// working folder itself) is a temporary file of the server's.
  bool operator()(const std::string& folder, const std::string& name) const;

private:
  std::string backup_, scratch_, reports_;  // relative; "" when not below workDir
  std::vector<std::string> logFolders_;
};

/// Whether name is that of a compressed file as an earlier version wrote it before
/// it took its name: "<name>.gz." and mkstemp's six letters or digits.
bool IsEarlierGzipTempName(const std::string& name);

}  // namespace maint
