// som/proxy_maint.cpp: the maintenance members: backup, restore, clearing the logs,
// system information and the support request. The work itself is in maint/.
#include <platform/profile.h>

#include "app/rodi_app.h"
#include "app/rodiapp_startup.h"
#include "http/request.h"
#include "maint/backup.h"
#include "maint/maint_paths.h"
#include "maint/support_request.h"
#include "maint/sysinfo.h"
#include "som/dial_server_proxy.h"
#include "storage/smdr_log.h"
#include "storage/storage.h"

bool CDialServerProxy::BackupTo(const std::string& target) {
  CBackup backup(Database(), webRoot_, storage_);
  if (backup.BackupTo(target)) return true;
  lastSQLError_ = backup.GetLastError();
  return false;
}

bool CDialServerProxy::RestoreFrom(const std::string& source) {
  CBackup backup(Database(), webRoot_, storage_);
  if (backup.RestoreFrom(source)) return true;
  lastSQLError_ = backup.GetLastError();
  return false;
}

int16_t CDialServerProxy::ClearSystem(int16_t flags) {
  int16_t failed = 0;
  try {
    if ((flags & 8) && !storage_->RecreateWebLog()) failed |= 8;
    if ((flags & 16) && !GetApp()->RecreateLog()) failed |= 16;
    if ((flags & 32) && !CSmdrLog::Get().Truncate()) failed |= 32;
  } catch (...) {
    LogMain("Unknown error in CDialServerProxy::ClearSystem");
  }
  return failed;
}

bool CDialServerProxy::CollectSysInfo(const std::string& target, int32_t mode) {
  // The collection holds the logs, the profile and calls: never below the web root.
  const std::string folder = maint::BackupFolder(webRoot_);
  SysInfoRequest request;
  request.target = maint::ResolveScriptPath(target, folder, {folder});
  if (request.target.empty()) {
    lastSQLError_ = "The collection target lies outside the backup folder.";
    LogMain("Error collecting system information: %s", lastSQLError_.c_str());
    return false;
  }
  request.mode = mode;
  if (request_) request.form = &request_->GetFormMap();
  request.mainDBPath = storage_->GetDataPath();
  request.mainDB = Database().get();
  request.scratchFolder = maint::ScratchFolder(folder);
  CMainDBRawRef raw(db_);
  std::string why;
  if (::CollectSysInfo(request, &why)) return true;
  lastSQLError_ = why;
  return false;
}

std::string CDialServerProxy::SendRequest(const std::string& host, int32_t port, const std::string& path,
                                          const std::string& file, const std::string&, const std::string&) {
  // Only what the system itself collected or a page uploaded may leave the machine.
  const std::string folder = maint::BackupFolder(webRoot_);
  SupportRequest request;
  request.host = host;
  request.port = port;
  request.path = path;
  request.file = maint::ResolveScriptPath(file, folder, {folder, webRoot_});
  request.fileName = maint::BaseName(file);
  request.supportRoot = GetApp()->Startup().GetAppInfo().GetExeInfo("SupportRoot");
  if (request_)
    for (const auto& [name, value] : request_->GetFormMap()) request.fields.emplace_back(name, value);
  request.progress = [](int percent) { GetApp()->SetProgressBar("All", "RequestProgress", std::to_string(percent)); };
  request.stallSeconds = platform::GetProfileInt("Support", "Timeout", static_cast<int>(request.stallSeconds));

  GetApp()->SetProgressBar("All", "RequestProgress", "0");
  std::string result;
  if (request.file.empty()) {
    LogMain("Error delivering support request: %s lies outside the backup folder and the web root.", file.c_str());
    result = "error~file refused";
  } else {
    result = SendSupportRequest(request);
  }
  GetApp()->KillProgressBar("All", "RequestProgress");
  return result;
}
