// maint/scheduler_link.cpp: the maintenance helpers as the scheduler reaches them.
#include "maint/backup.h"
#include "sched/sys_scheduler.h"

void ConnectMaintenanceToScheduler() {
  SchedulerHooks hooks;
  hooks.purgeOldFiles = [](int64_t ageMs) { return CBackup::PurgeOldFiles(ageMs); };
  hooks.dumpDatabaseTo = [](const std::string& target) { return CBackup().DumpDatabaseTo(target); };
  SetSchedulerHooks(std::move(hooks));
  CBackup::SetSchedulerLock([] { CSysScheduler::GetInstance()->Lock(); },
                            [] { CSysScheduler::GetInstance()->Unlock(); });
}
