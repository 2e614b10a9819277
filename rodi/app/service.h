// app/service.h: the program's service object and its command line.
//
// The entry point parses the command line through the service. A service command
// (install, uninstall, start, stop, pause, continue, debug, help, or the run under
// the service manager) goes to Service::ProcessShellCommand; no command, or the
// setup-only command, runs the application object at once. Under the service
// manager (and in debug) Service::ServiceMain runs the same application object,
// and the program is then in service mode: errors go to the event log, there is no
// tray icon, and the service manager is told each state.
#pragma once

#include <basekit/appinfo.h>
#include <basekit/ntservice.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class Service : public CNTService {
public:
  static constexpr const char* kUsage =
      "Usage: rodi [ -install | -uninstall -start | -stop | -help | -? | -silent(no messages) | -quiet (no success "
      "messages)]\n";
  static constexpr const char* kHelpCaption = "Startup paramters";

  /// "DVNService", shown as "DVNService", accepting stop only, "Dorvane Service".
  Service();

  /// Names the service after the label file (entries ServiceName and ServiceDesc)
  /// that key Label of section Settings of rodi.ini names, then carries the command
  /// out. A failure goes to the event log and, unless silent, to the console or a
  /// message box; its result is then 1.
  uint32_t ProcessShellCommand(CNTServiceCommandLineInfo& info) override;
  /// For the process that a service's restart starts: waits up to 30 seconds for
  /// the service to stop, then starts it through the service manager. 0, or the
  /// error code.
  uint32_t StartAgain();
  /// Runs the application in service mode; its result becomes the exit code.
  void ServiceMain(int argc, char** argv) override;
  /// Reports stop pending and hands the exit to the main thread.
  void OnStop() override;
  void ShowHelp() override;

  /// True once the service manager (or debug) has run the service.
  bool IsServiceMode() const { return serviceMode_.load(); }
  /// The application's result; -1 until it has run.
  int GetExitCode() const { return exitCode_; }
  /// A text for the event log (type 0).
  void ReportEvent(const char* text);
  /// The arguments as the entry point got them.
  void SetEntryArguments(int argc, char** argv);
  const std::vector<std::string>& GetEntryArguments() const { return entryArguments_; }

private:
  /// Names the service after the label file; throws CWSError when it cannot be read.
  void LoadIdentity();

  CAppInfo appInfo_;
  std::atomic<bool> serviceMode_{false};
  int exitCode_ = -1;
  bool debug_ = false;
  std::vector<std::string> entryArguments_;
};

/// The service object and the command line, made on first use and freed at the end
/// of the entry point.
Service* GetService();
void FreeService();
CNTServiceCommandLineInfo* GetCommandLineInfo();
void FreeCommandLineInfo();

/// Whether the program runs as a service.
bool IsServiceMode();
/// In service mode, reports the state (platform::SERVICE_*) to the service manager.
void ReportServiceStatus(uint32_t state);
/// In service mode, writes the text to the event log.
void ReportServiceEvent(const char* text);
/// Whether the command line asked for no messages ("silent").
bool IsSilentCommandLine();
/// Whether the command line asked for the setup-only run.
bool IsSetupOnlyCommandLine();
