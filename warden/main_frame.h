// warden/main_frame.h: CMainFrame, the service manager's main window: the tray
// icon and its menu, the status bar, the service-monitor socket, the view, and
// the handling of every command.
//
// Everything runs on the main thread. The tray backend's callbacks are posted
// to the loop, so they are handled like any other command.
#pragma once

#include <platform/shellicon.h>

#include <string>
#include <vector>

#include "line_parser.h"
#include "main_loop.h"
#include "monitor_socket.h"
#include "service_control.h"
#include "ui.h"
#include "warden_view.h"

class CMainFrame final : public platform::ITrayWindow {
public:
  struct Identity {
    std::string title;        // LegalShortName
    std::string serviceName;
    AboutInfo about;
  };

  CMainFrame(CMainLoop& loop, CServiceControl& service, IWardenUI& ui, Identity identity,
             CWardenView::Clock clock = {});
  ~CMainFrame();
  CMainFrame(const CMainFrame&) = delete;
  CMainFrame& operator=(const CMainFrame&) = delete;

  /// The window, the status bar "Connecting service...", the tray icon, the
  /// monitor socket with "register" and "gethint", the view's first display and
  /// its timer. False when the window cannot be made.
  bool Create();
  /// Removes the tray icon and the timer and closes the socket. Once only.
  void Destroy();
  /// Every command of the window, on the main thread.
  void OnCommand(const WardenCommand& command);

  void OnTrayMessage(unsigned message, unsigned id, unsigned mouseMessage) override;
  void OnTrayCommand(unsigned command) override;

  /// The tray menu; "E&xit" greyed when not exitEnabled.
  static std::vector<platform::MenuItem> TrayMenu(bool exitEnabled);
  /// The tray picture for an ID_SET_TRAY_ICON parameter.
  static const char* TrayIconFor(intptr_t state);
  CWardenView& View() { return view_; }
  CMonitorSocket& Socket() { return socket_; }
  bool TrayShown() const { return trayShown_; }

private:
  void OnTrayNotify(intptr_t param);
  void ShowWindow();
  void OpenHomePage();
  void OnExit();
  void ReloadSettings();

  CMainLoop& loop_;
  CServiceControl& service_;
  IWardenUI& ui_;
  Identity identity_;
  CWardenView view_;
  CMonitorSocket socket_;
  bool trayShown_ = false;
  bool created_ = false;
  unsigned timer_ = 0;
};
