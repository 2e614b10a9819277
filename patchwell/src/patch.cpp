// PatchMainDB: the main database named by the profile, through the step catalogue.
#include <patchwell/patch.h>

#include <patchwell/schema.h>
#include <patchwell/upgrade_monitor.h>

#include <basekit/appinfo.h>
#include <basekit/sqlw.h>
#include <basekit/textlog.h>
#include <platform/profile.h>

#include <algorithm>
#include <string>

namespace {

// Without a host: the process-wide profile and main log, and no identity.
class ProcessHost final : public IPatchHost {
public:
  std::string GetProfileString(const char* section, const char* key, const char* def) override {
    return platform::GetProfileString(section, key, def);
  }
  void WriteLog(const char* text) override {
    CSingleton<bsv::CMainLog, CSimplePtr<bsv::CMainLog>>::getIt().Write("%s", text);
  }
  const CAppInfo* GetAppInfo() override { return nullptr; }
};

bool Patch(IPatchHost& host, CUpgradeMonitor* monitor) {
  std::string path = host.GetProfileString("Storage", "DataPath", ".\\calls.dat");
  std::replace(path.begin(), path.end(), '\\', '/');
  sqlw::SQLDB db;
  db.Open(path.c_str(), 2);
  // Opening reads nothing yet: a file that is no database must fail here, as a database that
  // cannot be opened, and not step by step.
  db.ExecSQL("select count(*) from sqlite_master");
  // Readers go on while the program stores calls; the mode stays with the file.
  db.UseWal();

  std::string rootName, rootPassword;
  if (const CAppInfo* info = host.GetAppInfo()) {
    info->GetExeInfo("LegalRootName", rootName);
    info->GetExeInfo("LegalRootPassw", rootPassword);
  }
  patchwell::SchemaOptions options;
  options.rootName = rootName.c_str();
  options.rootPassword = rootPassword.c_str();
  if (monitor)
    options.progress = [monitor](int operation, int state) {
      monitor->ReportUpgradeOperation(static_cast<unsigned>(operation), static_cast<unsigned>(state));
    };
  options.profile = [&host](const char* section, const char* key, const char* def) {
    return host.GetProfileString(section, key, def);
  };
  options.log = [&host](const char* text) { host.WriteLog(text); };

  const bool ok = patchwell::ApplySchemaSteps(db, nullptr, &options);
  db.Close();
  if (monitor) monitor->ReportUpgradeOperation(161, 1);
  return ok;
}

}  // namespace

extern "C" bool PatchMainDB(IPatchHost* host, CUpgradeMonitor* monitor) {
  ProcessHost process;
  IPatchHost& h = host ? *host : process;
  std::string why;
  try {
    return Patch(h, monitor);
  } catch (sqlw::CSQLError& e) {
    why = e.getDescriptionEx();
  } catch (...) {
  }
  try {
    if (!why.empty()) h.WriteLog(why.c_str());
    h.WriteLog("Failed to upgrade system database");
  } catch (...) {
    // Nothing may leave the library.
  }
  return false;
}
