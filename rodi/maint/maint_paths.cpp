// maint/maint_paths.cpp: the maintenance folders and the path checks.
#include "maint/maint_paths.h"

#include <platform/profile.h>
#include <unistd.h>

#include <algorithm>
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

std::string ScratchFile(const std::string& scratchFolder, const std::string& prefix, const std::string& suffix) {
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
