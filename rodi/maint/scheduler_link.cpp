// maint/scheduler_link.cpp: the maintenance helpers as the scheduler reaches them.
#include "app/rodi_app.h"
#include "maint/backup.h"
#include "sched/sys_scheduler.h"

void ConnectMaintenanceToScheduler() {
  SchedulerHooks hooks;
  hooks.purgeOldFiles = [](int64_t ageMs) { return CBackup::PurgeOldFiles(ageMs); };
  hooks.dumpDatabaseTo = [](const std::string& target) {
    CBackup backup;
    if (backup.DumpDatabaseTo(target)) return true;
    // The scheduler tries again next hour; the log says why it did not work this time.
    LogMain("Automatic backup to %.256s failed: %.256s", target.c_str(), backup.GetLastError().c_str());
    return false;
  };
  SetSchedulerHooks(std::move(hooks));
  CBackup::SetSchedulerLock([] { CSysScheduler::GetInstance()->Lock(); },
                            [] { CSysScheduler::GetInstance()->Unlock(); });
}
