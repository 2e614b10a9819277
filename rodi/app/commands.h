// app/commands.h: the command codes that the main program's threads send each other
// (the WM_COMMAND codes of the menus). ID_COMMAND_DATAREADED (32778) belongs to the
// call storage (storage/storage.h).
#pragma once

/// To the HTTP engine thread: leave the loop and shut down.
inline constexpr unsigned ID_ENGINE_STOP = 2;
/// To the HTTP engine thread: close and reopen the listening socket.
inline constexpr unsigned ID_WEB_RESTART = 32771;
/// To the main window: the bound web port is the parameter (for the tray hint).
inline constexpr unsigned ID_SETHINT_PORT = 32773;
/// Menu "&View Log": open weblog.txt.
inline constexpr unsigned ID_VIEW_LOG = 32776;
/// To the main window: the activity state is the parameter.
inline constexpr unsigned ID_SET_TRAY_ICON = 32780;
/// Menu "&Open": the browser on the local web port.
inline constexpr unsigned ID_FILE_OPEN = 57601;
/// Menu "&About".
inline constexpr unsigned ID_APP_ABOUT = 57664;
/// Menu "E&xit": the application's exit.
inline constexpr unsigned ID_APP_EXIT = 57665;
/// The tray icon's callback message; the parameter is the icon id in its high 16
/// bits and the mouse message in the low 16.
inline constexpr unsigned WM_TRAY_NOTIFY = 33769;

/// Activity states of ID_SET_TRAY_ICON.
enum : int { kActivityIdle = 0, kActivityServing = 1, kActivityProcessing = 2 };
