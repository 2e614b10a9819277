// shellicon.cpp: the notification-area icons: backend choice, the headless
// backend, and the loading of the GTK plugin.
#include <platform/shellicon.h>
#include <platform/syserror.h>

#include "trayplugin.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <mutex>

namespace platform {
namespace {

// The record keeps the latest calls only: a tray program without a display
// changes its icon with every call line for as long as it runs.
constexpr size_t kMaxRecorded = 1000;

struct Tray {
  std::mutex mutex;
  bool chosen = false;
  const RodiTrayPlugin* plugin = nullptr;
  std::deque<TrayCall> calls;
  std::vector<NotifyIconData> icons;
  // The headless backend's open pop-up menu.
  ITrayWindow* menuWindow = nullptr;
  unsigned menuId = 0;
  std::vector<MenuItem> menu;
};

Tray& State() {
  static Tray* tray = new Tray;
  return *tray;
}

void NotifyFromPlugin(void* window, unsigned message, unsigned id, unsigned mouseMessage) {
  static_cast<ITrayWindow*>(window)->OnTrayMessage(message, id, mouseMessage);
}

void CommandFromPlugin(void* window, unsigned command) {
  static_cast<ITrayWindow*>(window)->OnTrayCommand(command);
}

// The plugin lives beside the library that holds this code. attach: on the
// caller's thread and loop instead of a GTK thread of the plugin's own.
const RodiTrayPlugin* LoadPlugin(bool attach) {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&LoadPlugin), &info) == 0 || info.dli_fname == nullptr) return nullptr;
  std::string path = info.dli_fname;
  size_t slash = path.rfind('/');
  path = (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/librodi_gtktray.so";
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return nullptr;
  auto entry = reinterpret_cast<RodiTrayPluginEntry>(dlsym(lib, "rodi_tray_plugin"));
  const RodiTrayPlugin* plugin = entry ? entry() : nullptr;
  if (plugin == nullptr || plugin->version != kTrayPluginVersion ||
      !(attach ? plugin->attach : plugin->start)(&NotifyFromPlugin, &CommandFromPlugin)) {
    dlclose(lib);
    return nullptr;
  }
  return plugin;  // stays loaded: its GTK thread runs until the process ends
}

// REQUIRES: tray mutex held.
void ChooseLocked(Tray& t) {
  if (t.chosen) return;
  t.chosen = true;
  const char* display = getenv("DISPLAY");
  if (display && *display) t.plugin = LoadPlugin(false);
}

bool Headless(Tray& t, unsigned message, const NotifyIconData& data) {
  auto it = t.icons.begin();
  while (it != t.icons.end() && !(it->window == data.window && it->id == data.id)) ++it;
  bool exists = it != t.icons.end();
  bool ok = false;
  if (message == NIM_ADD && !exists) {
    NotifyIconData icon = data;
    if (!(data.flags & NIF_MESSAGE)) icon.callbackMessage = 0;
    if (!(data.flags & NIF_ICON)) icon.icon.clear();
    if (!(data.flags & NIF_TIP)) icon.tip.clear();
    t.icons.push_back(icon);
    ok = true;
  } else if (message == NIM_MODIFY && exists) {
    if (data.flags & NIF_MESSAGE) it->callbackMessage = data.callbackMessage;
    if (data.flags & NIF_ICON) it->icon = data.icon;
    if (data.flags & NIF_TIP) it->tip = data.tip;
    ok = true;
  } else if (message == NIM_DELETE && exists) {
    t.icons.erase(it);
    if (t.menuWindow == data.window && t.menuId == data.id) {
      t.menuWindow = nullptr;
      t.menu.clear();
    }
    ok = true;
  }
  t.calls.push_back({message, data, ok});
  if (t.calls.size() > kMaxRecorded) t.calls.pop_front();
  if (!ok) SetLastError(exists ? EEXIST : ENOENT);
  return ok;
}

}  // namespace

bool ShellNotifyIcon(unsigned message, const NotifyIconData& data) {
  if (data.window == nullptr || message > NIM_DELETE) {
    SetLastError(EINVAL);
    return false;
  }
  Tray& t = State();
  const RodiTrayPlugin* plugin;
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    ChooseLocked(t);
    plugin = t.plugin;
    if (plugin == nullptr) return Headless(t, message, data);
  }
  // Outside the lock: the plugin waits for its GTK thread, whose click
  // callbacks may call back in here.
  if (plugin->notify_icon(message, data.window, data.id, data.flags, data.callbackMessage,
                          data.icon.c_str(), data.tip.c_str()))
    return true;
  SetLastError(EIO);
  return false;
}

bool ShowTrayMenu(ITrayWindow* window, unsigned id, const std::vector<MenuItem>& items) {
  if (window == nullptr) {
    SetLastError(EINVAL);
    return false;
  }
  Tray& t = State();
  const RodiTrayPlugin* plugin;
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    ChooseLocked(t);
    plugin = t.plugin;
    if (plugin == nullptr) {
      auto it = t.icons.begin();
      while (it != t.icons.end() && !(it->window == window && it->id == id)) ++it;
      if (it == t.icons.end()) {
        SetLastError(ENOENT);
        return false;
      }
      t.menuWindow = window;
      t.menuId = id;
      t.menu = items;
      return true;
    }
  }
  std::vector<unsigned> commands;
  std::vector<const char*> texts;
  std::vector<int> enabled;
  for (const MenuItem& item : items) {
    commands.push_back(item.command);
    texts.push_back(item.text.c_str());
    enabled.push_back(item.enabled ? 1 : 0);
  }
  // Outside the lock, as in ShellNotifyIcon.
  if (plugin->popup_menu(window, id, static_cast<unsigned>(items.size()), commands.data(), texts.data(),
                         enabled.data()))
    return true;
  SetLastError(ENOENT);
  return false;
}

std::string TrayBackendName() {
  Tray& t = State();
  std::lock_guard<std::mutex> lock(t.mutex);
  ChooseLocked(t);
  return t.plugin ? "gtk" : "headless";
}

void UseHeadlessTray() {
  Tray& t = State();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.chosen = true;
  t.plugin = nullptr;
}

bool UseTrayOnThisThread() {
  Tray& t = State();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (t.chosen) return false;
  const char* display = getenv("DISPLAY");
  // Chosen either way: without the plugin the headless backend stands in, never a
  // GTK thread beside the program's own loop.
  t.chosen = true;
  t.plugin = display && *display ? LoadPlugin(true) : nullptr;
  return t.plugin != nullptr;
}

std::vector<TrayCall> HeadlessTrayCalls() {
  Tray& t = State();
  std::lock_guard<std::mutex> lock(t.mutex);
  return std::vector<TrayCall>(t.calls.begin(), t.calls.end());
}

std::vector<NotifyIconData> HeadlessTrayIcons() {
  Tray& t = State();
  std::lock_guard<std::mutex> lock(t.mutex);
  return t.icons;
}

void ClearHeadlessTray() {
  Tray& t = State();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.calls.clear();
  t.icons.clear();
  t.menuWindow = nullptr;
  t.menu.clear();
}

bool HeadlessTrayClick(ITrayWindow* window, unsigned id, unsigned mouseMessage) {
  unsigned message = 0;
  {
    Tray& t = State();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.icons.begin();
    while (it != t.icons.end() && !(it->window == window && it->id == id)) ++it;
    if (t.plugin || it == t.icons.end()) return false;
    message = it->callbackMessage;
  }
  window->OnTrayMessage(message, id, mouseMessage);
  return true;
}

std::vector<MenuItem> HeadlessTrayMenu() {
  Tray& t = State();
  std::lock_guard<std::mutex> lock(t.mutex);
  return t.menu;
}

bool HeadlessTrayMenuChoose(unsigned command) {
  ITrayWindow* window = nullptr;
  {
    Tray& t = State();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (t.plugin || t.menuWindow == nullptr || command == 0) return false;
    bool held = false;
    for (const MenuItem& item : t.menu) held = held || (item.command == command && item.enabled);
    if (!held) return false;
    window = t.menuWindow;
    t.menuWindow = nullptr;
    t.menu.clear();
  }
  window->OnTrayCommand(command);
  return true;
}

}  // namespace platform
