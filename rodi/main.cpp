// main.cpp: the entry point of rodi.
//
// A service command is carried out by the service object in the current folder (the
// working folder: its label names the service; "-install" makes it the service's
// folder) and the process ends; no command, or "setup", runs the application at once
// in the current folder. "StartSVC" (added by the restart of a service) starts
// the service again once the old one has stopped.
#include <platform/process.h>
#include <platform/service.h>

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "app/rodi_app.h"
#include "app/rodiapp_startup.h"
#include "app/service.h"
#include "storage/main_db.h"

namespace {

bool HasWord(int argc, char** argv, const char* word) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (*arg == '-' || *arg == '/') ++arg;
    if (strcasecmp(arg, word) == 0) return true;
  }
  return false;
}

// A service whose unit names no folder starts in "/": it ran in the program's folder.
void EnterProgramFolderIfAtRoot() {
  char cwd[2];
  if (!getcwd(cwd, sizeof cwd) || cwd[0] != '/' || cwd[1] != '\0') return;
  std::string exe = platform::GetModuleFileName();
  size_t slash = exe.find_last_of('/');
  if (slash != std::string::npos) (void)!chdir(exe.substr(0, slash ? slash : 1).c_str());
}

// An exit status for a command's result: 0 stays 0, an error never reads as 0.
int ExitStatus(uint32_t result) {
  if (result == 0) return 0;
  return (result & 0xFF) ? static_cast<int>(result & 0xFF) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Everything the server makes (the database and its journals, logs, reports, backups,
  // the profile, folders) holds passwords or session ids or shows calls: its owner's
  // alone, as database servers keep their data. What other accounts must reach sets
  // its mode itself.
  umask(077);
  ConfigureSqlite();
  using Info = CNTServiceCommandLineInfo;
  Service* service = GetService();
  Info* info = GetCommandLineInfo();
  service->ParseCommandLine(argc, argv, *info);
  Info::ECommand command = info->GetCommand();
  int result;

  if (command == Info::CMD_NONE && HasWord(argc, argv, "StartSVC")) {
    result = ExitStatus(service->StartAgain());
  } else if (command != Info::CMD_NONE && command != Info::CMD_SETUP) {
    if (command == Info::CMD_RUN_AS_SERVICE) EnterProgramFolderIfAtRoot();
    service->SetEntryArguments(argc, argv);
    uint32_t done = service->ProcessShellCommand(*info);
    // The application's result when it ran as a service, else the command's.
    result = service->IsServiceMode() ? service->GetExitCode() : ExitStatus(done);
  } else {
    // Ctrl+C and SIGTERM end a program in the foreground as its Exit command does.
    std::optional<platform::ConsoleCtrlHandler> ctrl;
    if (command == Info::CMD_NONE) ctrl.emplace([](uint32_t) { GetApp()->Startup().RequestShutdown(); });
    result = GetApp()->Startup().RunApplication();
  }
  if (GetApp()->Startup().ThreadsLeftRunning()) {
    // Threads still at work use what the static destructors would free.
    std::fflush(nullptr);
    _exit(result & 0xFF);
  }

  FreeService();
  FreeCommandLineInfo();
  return result;
}
