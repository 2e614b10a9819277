// trayplugin.h: the C interface between basekit and the GTK tray plugin.
// Both sides are built from this tree; kTrayPluginVersion guards against a
// stale plugin beside a newer basekit.
#pragma once

extern "C" {

enum { kTrayPluginVersion = 3 };

/// Calls back into basekit when an icon is clicked, on the plugin's GTK thread.
typedef void (*RodiTrayNotify)(void* window, unsigned message, unsigned id, unsigned mouseMessage);
/// Calls back into basekit with the command chosen from a pop-up menu, on the
/// plugin's GTK thread.
typedef void (*RodiTrayCommand)(void* window, unsigned command);

struct RodiTrayPlugin {
  int version;
  /// Starts the GTK thread on the display; 0 when GTK cannot open it.
  int (*start)(RodiTrayNotify notify, RodiTrayCommand command);
  /// Uses the calling thread, whose program has initialised GTK and runs its
  /// default main context, instead of a thread of its own; callbacks come on
  /// that thread. 0 when GTK has no display.
  int (*attach)(RodiTrayNotify notify, RodiTrayCommand command);
  /// NIM_ADD, NIM_MODIFY or NIM_DELETE of platform/shellicon.h, with the NIF_*
  /// flags saying which of callbackMessage, icon and tip count. 1 on success.
  int (*notify_icon)(unsigned message, void* window, unsigned id, unsigned flags,
                     unsigned callbackMessage, const char* icon, const char* tip);
  /// Pops up a menu of count lines at the pointer for the icon (command 0: a
  /// separator; enabled 0: greyed). 1 when shown, 0 when the icon does not exist.
  int (*popup_menu)(void* window, unsigned id, unsigned count, const unsigned* commands,
                    const char* const* texts, const int* enabled);
};

/// The one exported symbol of the plugin.
typedef const RodiTrayPlugin* (*RodiTrayPluginEntry)(void);
}
