// app/rodiapp_startup.h: the start-up and shut-down of the application object.
//
// CRodiStartup is the part of CRodiApp that start-up fills: the application's
// identity from the label file, the version string and application id, the
// single-instance lock, the restart request, and the main thread's message loop
// with the hidden main window. CRodiApp::InitInstance, Run and ExitInstance run
// its steps; every profile read and write goes to rodi.ini in the working folder
// from step 2 on.
//
// Failures during start-up are thrown as texts (the system's own messages) and
// shown by InitInstance: in service mode in the event log, in tray mode in a
// message box unless the command line asked for silence.
#pragma once

#include <basekit/appinfo.h>
#include <basekit/instancelock.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/msgloop.h"

class CRodiApp;
class CTrayWnd;

class CRodiStartup {
public:
  static constexpr const char* kVersionString = "2.6.1.97.6";

  explicit CRodiStartup(CRodiApp* app);
  ~CRodiStartup();
  CRodiStartup(const CRodiStartup&) = delete;
  CRodiStartup& operator=(const CRodiStartup&) = delete;

  /// Steps 1 to 17 of start-up. False when the program is to end without running:
  /// a start-up error (shown), a second tray instance (quiet), or the setup-only run.
  bool InitInstance();
  /// The main thread's message loop until the quit message, then ExitInstance.
  int Run();
  /// Shut-down: stops the web service, frees the rating library object, tells
  /// warden (service mode), releases the lock, logs "System has been halted.",
  /// closes the main log, then restarts when asked to. Never throws: 0, or -1
  /// when a step failed (the other steps still run).
  int ExitInstance();
  /// InitInstance, then Run; a failed start destroys the main window and runs
  /// ExitInstance. The process's result: 0, or non-zero when start-up failed.
  int RunApplication();
  /// True after a shut-down that left threads running (an HTTP engine that did not
  /// stop, reports still being made): what they use must not be torn down, so the
  /// process ends without its static destructors.
  bool ThreadsLeftRunning() const { return threadsLeft_; }

  /// Ends the program and starts it again with commandLine (an argument vector;
  /// empty: this program), followed by "/Silent" and, in service mode,
  /// "/StartSVC". In service mode the service is stopped through the service
  /// manager first. Any thread.
  void RequestRestart(const std::vector<std::string>& commandLine);
  /// Ends the program: in service mode through the service manager (the stop
  /// command), in tray mode by the Exit command. Any thread.
  void RequestShutdown();

  /// Runs a message of the main thread: the main window's own first, then the
  /// application's commands (About, Open, View Log, Exit).
  void OnMainMessage(unsigned code, intptr_t param);
  CMessageLoop& MainLoop() { return mainLoop_; }
  bool HasMainWindow();
  /// Removes the main window; its destruction posts the quit message.
  void DestroyMainWindow();

  /// The identity read from the label file, with "VersionString" added. Filled
  /// by InitInstance on the main thread; read-only afterwards.
  const CAppInfo& GetAppInfo() const { return appInfo_; }
  std::string GetVersionString() const { return versionString_; }
  /// The label file's AppID when it gives one, else the built-in id.
  std::string GetAppID() const { return appId_; }

private:
  void ShowStartupError(const char* text);
  void RunSetupOnly();
  void StartStopCommand();
  void Restart();
  void OpenBrowserOnWebPort();
  void ShowAbout();

  CRodiApp* app_;
  CAppInfo appInfo_;
  std::string versionString_ = kVersionString;
  std::string appId_ = CAppInfo::kDefaultAppID;
  CInstanceLock instanceLock_;
  bool setupOnly_ = false;
  bool silent_ = false;
  int startResult_ = 0;  // the process's result when InitInstance returns false

  std::atomic<bool> restart_{false};
  bool threadsLeft_ = false;
  std::mutex restartLock_;
  std::vector<std::string> restartCommand_;

  CMessageLoop mainLoop_;
  std::mutex wndLock_;
  std::unique_ptr<CTrayWnd> mainWnd_;
};

/// The start-up state of the application object (see CRodiApp::Startup).
std::shared_ptr<CRodiStartup> MakeRodiStartup(CRodiApp* app);
