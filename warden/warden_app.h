// warden/warden_app.h: CWardenApp, the service manager program: its start-up
// decisions, the first instance's loop and its end.
//
// A second instance hands its wishes to the first through a local pipe named
// kHandOverPipePrefix and the user id (the pipe folder is shared by every
// account, while the first-instance lock is per user): lines
// "<command> <number>", served on a thread of its own by the first instance.
#pragma once

#include <basekit/appinfo.h>
#include <basekit/instancelock.h>

#include <memory>
#include <string>
#include <vector>

#include "main_frame.h"
#include "main_loop.h"
#include "pipe_server.h"
#include "service_control.h"
#include "ui.h"

/// The pipe into which the server writes its "refreshstate" note.
inline constexpr const char* kMonitorPipeName = "38C5E9A7_4A5A_8393_46E8_1A6AD1861E08";
inline constexpr const char* kHandOverPipePrefix = "{C0E916B6-57D5-4cce-A412-B009424699BE}.";
/// The two instance locks: machine-wide, and per user (the first instance).
inline constexpr const char* kGlobalLockName = "Global\\{641-3A31-4b46-AA48-F2572FB0A100}";
inline constexpr const char* kFirstInstanceLockName = "{4D593641-3A31-4b46-AA48-F2572FB0A100}";

struct WardenOptions {
  bool start = false;
  bool gui = false;
  bool noBrowser = false;
};
/// "Start", "GUI" and "NoBrowser", each with or without a leading "-" or "/",
/// compared without regard to case on their first 5, 3 and 9 letters.
WardenOptions ParseWardenCommandLine(const std::vector<std::string>& args);
/// The hand-over pipe of this user.
std::string HandOverPipeName();

class CWardenApp {
public:
  struct Setup {
    /// The user's side; null: the headless stand-in.
    IWardenUI* ui = nullptr;
    /// The service control; null: the real one for the label's service name.
    CServiceControl* service = nullptr;
    CWardenView::Clock clock;
    /// The loop runs gtk_main (a display is there) rather than a GMainLoop.
    bool gtk = false;
    /// How long a second instance waits for the first one's pipe.
    unsigned handOverWaitMs = 2000;
  };

  explicit CWardenApp(Setup setup);
  ~CWardenApp();
  CWardenApp(const CWardenApp&) = delete;
  CWardenApp& operator=(const CWardenApp&) = delete;

  /// The start-up. True when this is the first instance and its loop is to run;
  /// false when the program ends now with ExitCode().
  bool InitInstance(const std::vector<std::string>& args);
  /// Runs the loop, then ExitInstance; the exit code.
  int Run();
  /// Stops the pipe servers, removes the tray icon and the window.
  void ExitInstance();
  int ExitCode() const { return exitCode_; }

  CMainLoop& Loop() { return loop_; }
  CMainFrame* Frame() { return frame_.get(); }
  CServiceControl& Service() { return *service_; }
  const std::string& ServiceName() const { return serviceName_; }
  bool IsFirstInstance() const { return firstInstance_; }

private:
  void LoadIdentity();
  /// Starts the server as a program in the working folder; the box on failure.
  bool StartApplicationMode();
  /// Whether the server runs as a program: its instance lock is taken.
  bool ApplicationModeRuns();
  void HandOver(bool running);
  void OpenHomePage();

  Setup setup_;
  CMainLoop loop_;
  CHeadlessUI headless_;
  IWardenUI* ui_;
  std::unique_ptr<CServiceControl> ownService_;
  CServiceControl* service_ = nullptr;
  std::unique_ptr<CMainFrame> frame_;
  std::unique_ptr<CPipeServer> monitorPipe_;
  std::unique_ptr<CPipeServer> handOverPipe_;
  CInstanceLock globalLock_;
  CInstanceLock firstLock_;
  CAppInfo appInfo_;
  WardenOptions options_;
  std::string workDir_;
  std::string serviceName_;
  bool firstInstance_ = false;
  int exitCode_ = 0;
};
