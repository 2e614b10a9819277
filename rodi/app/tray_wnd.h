// app/tray_wnd.h: CTrayWnd, the main thread's hidden main window "Rodi".
//
// It lives on the main thread's message loop. In tray mode it shows the program's
// icon in the notification area, with a hint that names the web address, and turns
// a double click on the icon into the Open command; the icon follows the activity
// state that the HTTP engine thread posts. In service mode it shows no icon.
// Commands it does not handle itself go on to the application object.
#pragma once

#include <platform/shellicon.h>

#include <cstdint>
#include <string>

class CMessageLoop;

class CTrayWnd final : public platform::ITrayWindow {
public:
  static constexpr const char* kTitle = "Rodi";
  static constexpr unsigned kIconId = 128;
  /// Theme icons: idle (the window class icon), serving, processing calls.
  static constexpr const char* kIdleIcon = "phone";
  static constexpr const char* kServingIcon = "network-transmit-receive";
  static constexpr const char* kProcessingIcon = "emblem-synchronizing";

  /// shortName: the label file's LegalShortName; noIcon: service mode.
  CTrayWnd(CMessageLoop& loop, bool noIcon, std::string shortName, std::string version);
  ~CTrayWnd();
  CTrayWnd(const CTrayWnd&) = delete;
  CTrayWnd& operator=(const CTrayWnd&) = delete;

  /// Shows the icon with the hint "<short name> - Starting ..." (tray mode). False
  /// when the window could not be made.
  bool Create();
  /// Handles the window's own messages on the loop's thread; false for a command
  /// that is the application's.
  bool OnMessage(unsigned code, intptr_t param);
  /// Removes the icon and posts the quit message (exit code 0), which ends the main
  /// thread's loop. Once only.
  void Destroy();
  /// The hint for the web port: "<short name> V<version> (http://<host>:<port>)".
  std::string MakeHint(int port) const;

  /// From the notification area's thread: handed to the loop.
  void OnTrayMessage(unsigned message, unsigned id, unsigned mouseMessage) override;

private:
  CMessageLoop& loop_;
  bool noIcon_;
  std::string shortName_;
  std::string version_;
  bool iconShown_ = false;
  bool destroyed_ = false;
};
