// warden/commands.h: the command ids of the service manager's window, its menu
// and its controls. They are warden's own and differ from rodi's.
#pragma once

// Menu 128 (the window's menu bar and the tray icon's menu).
constexpr unsigned ID_OPEN = 32771;        // "&Open"
constexpr unsigned ID_SERVICE = 57601;     // "&Service"
constexpr unsigned ID_APP_ABOUT = 57664;   // "&About"
constexpr unsigned ID_APP_EXIT = 57665;    // "E&xit"

// Internal commands (menu 140), sent with a parameter.
constexpr unsigned ID_SET_TRAY_ICON = 32773;
constexpr unsigned ID_SETHINT_PORT = 32775;       // the text is the hint
constexpr unsigned ID_SETSTATUS = 32777;          // the text goes to the status bar
constexpr unsigned ID_REGISTERONSERVER = 32778;   // "register", and "gethint" when the parameter is not 0
constexpr unsigned ID_RELOADSETTINGS = 32779;
constexpr unsigned ID_REFRESHSTATE = 32780;
constexpr unsigned ID_COMMAND_TRANFER = 32781;    // the text is a line from the pipe
constexpr unsigned ID_REFRESHAUTOSTART = 32782;

// Controls of the view.
constexpr unsigned IDC_STATE_TEXT = 1000;
constexpr unsigned IDC_START = 1001;       // "Start/&Continue"
constexpr unsigned IDC_AUTOSTART = 1002;   // "&Auto-start service when OS starts"
constexpr unsigned IDC_HOST = 1003;        // "&Server Host"
constexpr unsigned IDC_STOP = 1004;        // "S&top"
constexpr unsigned IDC_HOMEPAGE = 1005;    // "&Open home page"

// The tray icon's id and callback message (WM_APP + 1001).
constexpr unsigned kTrayIconId = 128;
constexpr unsigned WM_TRAY_NOTIFY = 0x8000 + 1001;

// Icon resources, as theme icon names.
constexpr const char* kIconNormal = "phone";                                   // 128
constexpr const char* kIconState1 = "network-transmit-receive-symbolic";      // 137
constexpr const char* kIconState2 = "emblem-synchronizing";                   // 138
constexpr const char* kIconStopped = "call-stop-symbolic";                     // 139
