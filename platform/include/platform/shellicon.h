// platform/shellicon.h: icons in the notification area of the desktop.
//
// Two backends. With a display (DISPLAY set) the GTK backend, a plugin library
// loaded on first use (librodi_gtktray.so beside basekit), shows each icon as a
// GtkStatusIcon from a GTK thread of its own, or, for a GTK program that runs
// its own loop (UseTrayOnThisThread), from that program's main thread. Without a display, or when the
// plugin does not load, the headless backend keeps the icons in memory and
// records every call, which is what servers and tests get.
//
// An icon is known by its window and id, as it always was: adding one that
// exists, or changing or deleting one that does not, fails.
#pragma once

#include <platform/export.h>

#include <string>
#include <vector>

namespace platform {

/// What an icon's mouse messages go to: the window that owns the icon.
class PLATFORM_API ITrayWindow {
public:
  /// The icon's callback message with its id and the mouse message (513 left
  /// press, 514 left release, 515 left double click, 516 right press, 517 right
  /// release). Runs on the backend's thread (the GTK thread): post the message
  /// to your own thread rather than doing work here.
  virtual void OnTrayMessage(unsigned message, unsigned id, unsigned mouseMessage) = 0;
  /// The command chosen from the icon's pop-up menu (ShowTrayMenu), as the
  /// menu's WM_COMMAND brought it. Runs on the backend's thread, as above.
  virtual void OnTrayCommand(unsigned /*command*/) {}

protected:
  ~ITrayWindow() = default;
};

enum : unsigned {
  NIM_ADD = 0,
  NIM_MODIFY = 1,
  NIM_DELETE = 2,
  NIF_MESSAGE = 1,
  NIF_ICON = 2,
  NIF_TIP = 4,
  WM_LBUTTONDOWN = 513,
  WM_LBUTTONUP = 514,
  WM_LBUTTONDBLCLK = 515,
  WM_RBUTTONDOWN = 516,
  WM_RBUTTONUP = 517,
};

struct NotifyIconData {
  ITrayWindow* window = nullptr;
  unsigned id = 0;
  unsigned flags = 0;            // NIF_* bits: which of the fields below count
  unsigned callbackMessage = 0;
  /// An image file's path, or an icon name of the desktop's theme.
  std::string icon;
  std::string tip;
};

/// Adds, changes or deletes an icon. True on success.
PLATFORM_API bool ShellNotifyIcon(unsigned message, const NotifyIconData& data);

/// One line of a pop-up menu. "&" marks the next letter as the mnemonic ("&&"
/// is a plain "&"); command 0 is a separator.
struct MenuItem {
  unsigned command = 0;
  std::string text;
  /// A line that is not enabled is shown greyed and cannot be chosen.
  bool enabled = true;
};

/// Pops up a menu at the pointer for the window's icon; the chosen command goes
/// to the window's OnTrayCommand, nothing when the menu is dismissed. Only one
/// menu is open at a time: an open one is closed first; deleting the icon
/// closes its menu. False when the window shows no such icon.
PLATFORM_API bool ShowTrayMenu(ITrayWindow* window, unsigned id, const std::vector<MenuItem>& items);

/// "gtk" or "headless": the backend that ShellNotifyIcon uses, chosen on first use.
PLATFORM_API std::string TrayBackendName();
/// Uses the headless backend from now on, whatever the display (for tests).
PLATFORM_API void UseHeadlessTray();
/// For a program that has initialised GTK itself (gtk_init) and runs the default
/// main context on this thread: the GTK backend uses this thread and starts no
/// thread of its own, since a process must not run two GTK loops. Icon calls
/// from other threads are then run by that loop. Call it before the first icon
/// call; true when the GTK backend now runs in this mode. False when a backend
/// was already chosen (nothing changes), or when the plugin does not load: the
/// headless backend is then used, never a GTK thread beside the program's loop.
PLATFORM_API bool UseTrayOnThisThread();

/// The headless backend's record: every call in order, and the icons shown now.
struct TrayCall {
  unsigned message;
  NotifyIconData data;
  bool result;
};
PLATFORM_API std::vector<TrayCall> HeadlessTrayCalls();
PLATFORM_API std::vector<NotifyIconData> HeadlessTrayIcons();
PLATFORM_API void ClearHeadlessTray();
/// Sends an icon's callback message to its window as a click would. False when
/// the headless backend shows no such icon.
PLATFORM_API bool HeadlessTrayClick(ITrayWindow* window, unsigned id, unsigned mouseMessage);
/// The headless backend's open pop-up menu (empty when none), and a choice from
/// it as a click on the line would make: the menu closes and the command goes to
/// its window. False when no open menu holds the command enabled.
PLATFORM_API std::vector<MenuItem> HeadlessTrayMenu();
PLATFORM_API bool HeadlessTrayMenuChoose(unsigned command);

}  // namespace platform
