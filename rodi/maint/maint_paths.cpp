// maint/maint_paths.cpp: the maintenance folders and the path checks.
#include "maint/maint_paths.h"

#include <platform/profile.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <iterator>
#include <string_view>
#include <atomic>
#include <filesystem>
#include <system_error>

#include "app/rodi_app.h"

namespace fs = std::filesystem;

namespace maint {
namespace {

std::string Slashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

std::string NoTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

fs::path Canonical(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) p = fs::absolute(path, ec).lexically_normal();
  return p;
}

}  // namespace

std::string WebRoot() {
  std::string root = Slashes(platform::GetProfileString("Web", "Root"));
  return NoTrailingSlash(root.empty() ? "./HTML" : root);
}

std::string BackupFolderSetting() {
  std::string folder = Slashes(platform::GetProfileString("Backup", "Folder"));
  if (folder.empty()) {
    std::string work = GetApp()->GetWorkingDir();
    if (work.empty()) {
      char cwd[4096];
      work = getcwd(cwd, sizeof cwd) ? cwd : ".";
    }
    folder = NoTrailingSlash(Slashes(work)) + "/bak";
  }
  return NoTrailingSlash(folder);
}

std::string BackupFolder(const std::string& webRoot) {
  const std::string folder = BackupFolderSetting();
  if (IsInside(folder, webRoot)) {
    LogMain("The backup folder %.256s lies inside the web root; backups are refused.", folder.c_str());
    return "";
  }
  return folder;
}

std::string ScratchFolder(const std::string& backupFolder) {
  if (backupFolder.empty()) return "";
  std::string folder = backupFolder + "/Temp";
  std::error_code ec;
  fs::create_directories(folder, ec);
  return fs::is_directory(folder, ec) ? folder : "";
}

namespace {

// The scratch files' names, all of them: a start removes what a killed run left by
// these, so a writer with a new name adds it here.
constexpr std::string_view kScratchPrefixes[] = {"backup", "clear", "restore", "sysinfo"};
constexpr std::string_view kScratchSuffixes[] = {".sql", ".txt", ".dump", ".db"};
// What SQLite keeps beside a database while it writes.
constexpr std::string_view kJournalSuffixes[] = {"", "-journal", "-wal", "-shm"};

template <size_t N>
bool Known(const std::string_view (&list)[N], std::string_view text) {
  return std::find(std::begin(list), std::end(list), text) != std::end(list);
}

// At least one decimal digit from at on; where they end.
size_t Digits(std::string_view text, size_t at) {
  size_t end = at;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  return end > at ? end : std::string_view::npos;
}

}  // namespace

bool IsScratchFileName(const std::string& name) {
  const std::string_view text = name;
  for (std::string_view prefix : kScratchPrefixes) {
    if (text.substr(0, prefix.size()) != prefix) continue;
    // prefix, process id, "-", number, suffix (and SQLite's journal names)
    const size_t pid = Digits(text, prefix.size());
    if (pid == std::string_view::npos || pid >= text.size() || text[pid] != '-') continue;
    const size_t number = Digits(text, pid + 1);
    if (number == std::string_view::npos) continue;
    const std::string_view rest = text.substr(number);
    for (std::string_view suffix : kScratchSuffixes)
      for (std::string_view journal : kJournalSuffixes)
        if (rest.size() == suffix.size() + journal.size() && rest.substr(0, suffix.size()) == suffix &&
            rest.substr(suffix.size()) == journal && (journal.empty() || suffix == ".db"))
          return true;
  }
  return false;
}

std::string ScratchFile(const std::string& scratchFolder, const std::string& prefix, const std::string& suffix) {
  assert(Known(kScratchPrefixes, prefix) && Known(kScratchSuffixes, suffix));
  static std::atomic<unsigned> counter{0};
  return scratchFolder + "/" + prefix + std::to_string(getpid()) + "-" + std::to_string(++counter) + suffix;
}

bool IsInside(const std::string& path, const std::string& folder) {
  if (folder.empty() || path.empty()) return false;
  fs::path p = Canonical(path);
  fs::path f = Canonical(folder);
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (fi->empty()) continue;  // the empty last part of "dir/"
    if (pi == p.end() || *pi != *fi) return false;
  }
  return true;
}

std::string ResolveScriptPath(const std::string& path, const std::string& base,
                              std::initializer_list<std::string> folders) {
  if (path.empty() || path.find('\0') != std::string::npos) return "";
  std::string p = Slashes(path);
  if (p[0] != '/') p = NoTrailingSlash(Slashes(base)) + "/" + p;
  for (const std::string& folder : folders)
    if (IsInside(p, folder)) return p;
  return "";
}

std::string BaseName(const std::string& path) {
  std::string p = Slashes(path);
  size_t slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace maint
