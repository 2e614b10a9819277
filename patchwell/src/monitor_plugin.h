// The C interface between patchwell and its GTK plugin, which draws the upgrade monitor.
// Both sides are built from this tree; kMonitorPluginVersion guards against a stale plugin
// beside a newer library.
#pragma once

extern "C" {

enum { kMonitorPluginVersion = 1 };

/// Every call may come from any thread; the plugin runs GTK on a thread of its own and waits
/// there for each call to be done.
struct PatchwellMonitorPlugin {
  int version;
  /// Starts GTK on the display; 0 when it cannot open it. Later calls answer the same.
  int (*start)(void);
  /// A new window with the caption, shown; null when none could be made.
  void* (*open)(const char* caption);
  void (*set_text)(void* window, const char* text);
  /// pos from 1 (empty) to 100 (full).
  void (*set_pos)(void* window, int pos);
  /// Takes the window down and frees it.
  void (*close)(void* window);
  /// Saves the whole screen as a PNG file once pending drawing is done; 1 on success.
  int (*screenshot)(const char* path);
};

/// The one exported symbol of the plugin, "patchwell_monitor_plugin".
typedef const PatchwellMonitorPlugin* (*PatchwellMonitorPluginEntry)(void);
}
