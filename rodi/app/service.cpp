// app/service.cpp: the service object, its command line and the mode reports.
#include "app/service.h"

#include <basekit/ntscm.h>
#include <basekit/wserror.h>
#include <platform/msgbox.h>
#include <platform/profile.h>
#include <platform/service.h>

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <mutex>

#include "app/commands.h"
#include "app/rodi_app.h"
#include "app/rodiapp_startup.h"

namespace {

std::mutex objectsLock;
Service* service = nullptr;
CNTServiceCommandLineInfo* commandLine = nullptr;

// How long a restarted process waits for the old service to stop.
constexpr uint32_t kRestartWait = 30000;

std::string CurrentDir() {
  char buffer[4096];
  return getcwd(buffer, sizeof buffer) ? buffer : ".";
}

}  // namespace

Service::Service()
    : CNTService("DVNService", "DVNService", platform::SERVICE_ACCEPT_STOP, "Dorvane Service") {}

uint32_t Service::ProcessShellCommand(CNTServiceCommandLineInfo& info) {
  debug_ = info.GetCommand() == CNTServiceCommandLineInfo::CMD_DEBUG;
  std::string text;
  try {
    LoadIdentity();
    return CNTService::ProcessShellCommand(info);
  } catch (const CWSError& e) {
    text = std::string("Error in Service::ProcessShellCommand:\n") + e.getDescription();
  } catch (const std::exception& e) {
    text = std::string("Error in Service::ProcessShellCommand:\n") + e.what();
  } catch (...) {
    text = "Unknown error in Service::ProcessShellCommand.\n";
  }
  eventLogSource_.Report(platform::EVENTLOG_ERROR_TYPE, text.c_str());
  if (!info.IsSilent() && info.GetCommand() != CNTServiceCommandLineInfo::CMD_RUN_AS_SERVICE) {
    if (useConsole_) {
      printf("%s\n", text.c_str());
      fflush(stdout);
    } else {
      platform::MessageBox(text.c_str(), displayName_.c_str(), platform::MB_OK | platform::MB_ICONERROR);
    }
  }
  return 1;
}

void Service::LoadIdentity() {
  std::string profile = CurrentDir() + "/rodi.ini";
  std::string label = platform::GetPrivateProfileString("Settings", "Label", ".\\vadu.ptl", profile);
  appInfo_.LoadAppInfo(label.c_str(), true);
  std::string name = appInfo_.GetExeInfo("ServiceName");
  SetServiceName(name);
  SetDisplayName(name);
  SetDescription(appInfo_.GetExeInfo("ServiceDesc"));
}

uint32_t Service::StartAgain() {
  CNTServiceCommandLineInfo start;
  start.ParseParam("start", true, false);
  start.ParseParam("silent", true, true);
  try {
    LoadIdentity();
    // The old process is still shutting down: a start now would be refused.
    CNTServiceControlManager manager;
    CNTScmService old;
    if (manager.Open(nullptr, platform::SC_MANAGER_CONNECT) &&
        manager.OpenServiceA(serviceName_.c_str(), platform::SERVICE_QUERY_STATUS, old))
      old.WaitForStop(kRestartWait);
  } catch (...) {
    // ProcessShellCommand reports it.
  }
  return ProcessShellCommand(start);
}

void Service::ServiceMain(int /*argc*/, char** /*argv*/) {
  serviceMode_ = true;
  GetApp()->SetServiceMode(true);
  ReportStatus(platform::SERVICE_START_PENDING);
  exitCode_ = GetApp()->Startup().RunApplication();
  ReportStatus(platform::SERVICE_STOPPED);
}

void Service::OnStop() {
  ReportStatus(platform::SERVICE_STOP_PENDING);
  CRodiStartup& startup = GetApp()->Startup();
  if (startup.HasMainWindow()) {
    startup.MainLoop().SendCommand(ID_APP_EXIT);
  } else {
    startup.MainLoop().PostQuit(0);
  }
}

void Service::ShowHelp() { platform::MessageBox(kUsage, kHelpCaption, platform::MB_OK | platform::MB_ICONINFORMATION); }

void Service::ReportEvent(const char* text) {
  eventLogSource_.Report(platform::EVENTLOG_SUCCESS, text);
  // Debug runs in a console, where the event log is out of sight.
  if (debug_) fprintf(stderr, "%s: %s\n", displayName_.c_str(), text);
}

void Service::SetEntryArguments(int argc, char** argv) {
  entryArguments_.assign(argv, argv + argc);
}

Service* GetService() {
  std::lock_guard<std::mutex> guard(objectsLock);
  if (service == nullptr) service = new Service;
  return service;
}

void FreeService() {
  std::lock_guard<std::mutex> guard(objectsLock);
  delete service;
  service = nullptr;
}

CNTServiceCommandLineInfo* GetCommandLineInfo() {
  std::lock_guard<std::mutex> guard(objectsLock);
  if (commandLine == nullptr) commandLine = new CNTServiceCommandLineInfo;
  return commandLine;
}

void FreeCommandLineInfo() {
  std::lock_guard<std::mutex> guard(objectsLock);
  delete commandLine;
  commandLine = nullptr;
}

bool IsServiceMode() {
  std::lock_guard<std::mutex> guard(objectsLock);
  return service != nullptr && service->IsServiceMode();
}

void ReportServiceStatus(uint32_t state) {
  if (!IsServiceMode()) return;
  GetService()->ReportStatus(state, CNTService::kKeep, CNTService::kKeep, CNTService::kKeep);
}

void ReportServiceEvent(const char* text) {
  if (IsServiceMode()) GetService()->ReportEvent(text);
}

bool IsSilentCommandLine() { return GetCommandLineInfo()->IsSilent(); }

bool IsSetupOnlyCommandLine() { return GetCommandLineInfo()->IsSetupOnly(); }
