// app/tray_wnd.h: CTrayWnd, the main thread's hidden main window "Rodi".
//
// It lives on the main thread's message loop. In tray mode it shows the program's
// icon in the notification area, with a hint that names the web address; a double
// click on the icon is the Open command and a right click pops up the menu (Open,
// View Log, About, Exit); the icon follows the activity state that the HTTP engine
// thread posts. In service mode it shows no icon and owns the service-monitor
// socket instead, which gets the same hint and states for warden.
// Commands it does not handle itself go on to the application object.
#pragma once

#include <platform/shellicon.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/servicemon_socket.h"

class CMessageLoop;

class CTrayWnd final : public platform::ITrayWindow {
public:
  static constexpr const char* kTitle = "Rodi";
  static constexpr unsigned kIconId = 128;
  /// Theme icons: idle (the window class icon), serving, processing calls.
  static constexpr const char* kIdleIcon = "phone";
  static constexpr const char* kServingIcon = "network-transmit-receive";
  static constexpr const char* kProcessingIcon = "emblem-synchronizing";

  /// The icon's pop-up menu, "&File" of the tray menu: Open, View Log, About, Exit.
  static const std::vector<platform::MenuItem>& TrayMenu();

  /// shortName: the label file's LegalShortName; noIcon: service mode; onShutdown:
  /// the application's shut-down request, for the channel's "shutdown"; clock: the
  /// channel's clock (tests).
  CTrayWnd(CMessageLoop& loop, bool noIcon, std::string shortName, std::string version,
           std::function<void()> onShutdown = {}, CServiceMonSocket::Clock clock = {});
  ~CTrayWnd();
  CTrayWnd(const CTrayWnd&) = delete;
  CTrayWnd& operator=(const CTrayWnd&) = delete;

  /// Tray mode: shows the icon with the hint "<short name> - Starting ...".
  /// Service mode: opens the service-monitor socket (CServiceMonSocket::Start);
  /// without it the channel is absent and start-up goes on. False when the window
  /// could not be made.
  bool Create();
  /// Handles the window's own messages on the loop's thread; false for a command
  /// that is the application's.
  bool OnMessage(unsigned code, intptr_t param);
  /// Sends "refreshstate\n" to the channel's peers, removes the icon, closes the
  /// socket and posts the quit message (exit code 0), which ends the main thread's
  /// loop. Once only.
  void Destroy();
  /// The hint for the web port: "<short name> V<version> (http://<host>:<port>)".
  std::string MakeHint(int port) const;
  CServiceMonSocket& ServiceMon() { return serviceMon_; }

  /// From the notification area's thread: handed to the loop.
  void OnTrayMessage(unsigned message, unsigned id, unsigned mouseMessage) override;
  /// A command chosen from the pop-up menu, from the notification area's thread:
  /// handed to the loop as a command of the window.
  void OnTrayCommand(unsigned command) override;

private:
  CMessageLoop& loop_;
  bool noIcon_;
  std::string shortName_;
  std::string version_;
  CServiceMonSocket serviceMon_;
  bool iconShown_ = false;
  bool destroyed_ = false;
};
