// app/rodi_app.cpp: the application object's maps, log helpers and logo file.
#include "app/rodi_app.h"

#include <dirent.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "storage/smdr_log.h"

bsv::CMainLog& MainLog() { return CSingleton<bsv::CMainLog, CSimplePtr<bsv::CMainLog>>::getIt(); }

void LogMain(const char* format, ...) {
  // Room for a script error with its source lines; each record is still cut at the log's limit.
  constexpr size_t kMaxMessage = 16 * 1024;
  std::string text(kMaxMessage, '\0');
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text.data(), text.size(), format, args);
  va_end(args);
  if (n <= 0) return;
  text.resize(std::min(static_cast<size_t>(n), kMaxMessage - 1));
  // A text of several lines (a script error) becomes one record per line, each with
  // its date and time: the log stays one record a line.
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    if (end > start) MainLog().Write("%s", text.substr(start, end - start).c_str());
    start = end + 1;
  }
}

namespace {

std::string CurrentDir() {
  char buffer[4096];
  return getcwd(buffer, sizeof buffer) ? buffer : ".";
}

}  // namespace

CRodiApp::CRodiApp() : workingDir_(CurrentDir()) { progressMap_.Share(&progressLock_); }
CRodiApp::~CRodiApp() = default;

std::string CRodiApp::GetWorkingDir() const {
  std::lock_guard<std::mutex> guard(dirLock_);
  return workingDir_;
}

void CRodiApp::SetWorkingDir(const std::string& dir) {
  std::lock_guard<std::mutex> guard(dirLock_);
  workingDir_ = dir;
  logoName_.clear();
}

std::string CRodiApp::SyncKey(const std::string& name, const std::string& name2, const std::string& type) {
  return name + name2 + "[type=" + type + "]";
}

int CRodiApp::InitSyncObj(const std::string& name, const std::string& name2, const std::string& type) {
  std::lock_guard<std::recursive_mutex> guard(syncLock_);
  syncMap_.SetAt(SyncKey(name, name2, type), "0");
  return 1;
}

int CRodiApp::SetSyncObj(const std::string& name, const std::string& name2, const std::string& type,
                         const std::string& value) {
  std::lock_guard<std::recursive_mutex> guard(syncLock_);
  syncMap_.SetAt(SyncKey(name, name2, type), value);
  return 1;
}

std::string CRodiApp::GetSyncObj(const std::string& name, const std::string& name2, const std::string& type) {
  std::lock_guard<std::recursive_mutex> guard(syncLock_);
  const std::string* value = syncMap_.Find(SyncKey(name, name2, type));
  return value ? *value : std::string();
}

bool CRodiApp::KillSyncObj(const std::string& name, const std::string& name2, const std::string& type) {
  std::lock_guard<std::recursive_mutex> guard(syncLock_);
  return syncMap_.RemoveKey(SyncKey(name, name2, type));
}

void CRodiApp::SetNewCallSignal(const std::string& value) {
  // One lock around both, so that a page never sees one type updated and not the other.
  std::lock_guard<std::recursive_mutex> guard(syncLock_);
  SetSyncObj("All", "Call", "[call]", value);
  SetSyncObj("All", "Call", "[raw]", value);
}

int CRodiApp::InitProgressBar(const std::string& name, const std::string& name2) {
  return SetProgressBar(name, name2, "0");
}

int CRodiApp::SetProgressBar(const std::string& name, const std::string& name2, const std::string& value) {
  progressMap_.SetAt(name + name2, value);
  return 1;
}

std::string CRodiApp::GetProgressBar(const std::string& name, const std::string& name2) {
  std::string value;
  progressMap_.Lookup(name + name2, value);
  return value;
}

bool CRodiApp::KillProgressBar(const std::string& name, const std::string& name2) {
  return progressMap_.RemoveKey(name + name2);
}

void CRodiApp::WriteLog(const char* text) {
  if (text) LogMain("%s", text);
}

bool CRodiApp::RecreateLog() {
  bool emptied = MainLog().Truncate(0, false);
  WriteLog("Recreated log file(s).");
  return emptied;
}

void CRodiApp::FlushLog() { MainLog().Flush(); }
void CRodiApp::SuspendLog() { MainLog().Suspend(); }
void CRodiApp::ResumeLog() { MainLog().Resume(); }

bool CRodiApp::RotateLog(bsv::CTextLog& log, unsigned long limit, unsigned long keep) {
  return bsv::RotateLog(log, limit, keep);
}

bool CRodiApp::RotateMainLog(unsigned long limit) { return RotateLog(MainLog(), limit, limit / 3); }

std::string CRodiApp::GetLogoName() {
  std::lock_guard<std::mutex> guard(dirLock_);
  if (!logoName_.empty()) return logoName_;
  static const char* const kNames[] = {"logo.gif", "logo.jpg", "logo.jpeg", "logo.png"};
  DIR* dir = opendir(workingDir_.c_str());
  if (!dir) return std::string();
  while (dirent* entry = readdir(dir)) {
    for (const char* name : kNames) {
      if (strcasecmp(entry->d_name, name) == 0) {
        logoName_ = workingDir_ + "/" + entry->d_name;
        break;
      }
    }
    if (!logoName_.empty()) break;
  }
  closedir(dir);
  return logoName_;
}

CSmdrLib* CRodiApp::CreateSmdrLib() {
  if (!smdrLib_) smdrLib_ = std::make_unique<CSmdrLib>();
  return smdrLib_.get();
}

void CRodiApp::FreeSmdrLib() { smdrLib_.reset(); }

CRodiApp* GetApp() {
  static CRodiApp app;
  return &app;
}

CLogSuspender::CLogSuspender() {
  GetApp()->SuspendLog();
  CSmdrLog::Get().Suspend();
}

CLogSuspender::~CLogSuspender() {
  CSmdrLog::Get().Resume();
  GetApp()->ResumeLog();
}
