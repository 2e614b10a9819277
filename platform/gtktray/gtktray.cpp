// gtktray.cpp: the GTK backend of the notification-area icons, a plugin that
// basekit loads when a display is present. Every GTK call runs on the GTK
// thread (the plugin's own, or in attach mode the program's main thread that
// runs the default main context); a request from another thread is handed over
// and waited for.
#include "../src/trayplugin.h"

#include <platform/mnemonic.h>

#include <gtk/gtk.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Icon {
  void* window;
  unsigned id;
  unsigned message;
  GtkStatusIcon* status;
};

// Touched on the GTK thread only.
std::vector<Icon*> g_icons;
RodiTrayNotify g_notify = nullptr;
RodiTrayCommand g_command = nullptr;
std::thread::id g_gtkThread;
// The open pop-up menu (one reference held) and the icon it belongs to.
GtkWidget* g_menu = nullptr;
Icon* g_menuIcon = nullptr;

// Beside NIM_ADD, NIM_MODIFY and NIM_DELETE: a request to pop up a menu.
constexpr unsigned kPopupMenu = 100;

struct Request {
  unsigned message, id, flags, callbackMessage;
  void* window;
  std::string icon, tip;
  std::vector<unsigned> commands;  // kPopupMenu
  std::vector<std::string> texts;
  std::vector<int> enabled;
  int result = 0;
  bool done = false;
  std::mutex mutex;
  std::condition_variable cv;
};

void SetImage(GtkStatusIcon* status, const std::string& icon) {
  if (icon.find('/') != std::string::npos)
    gtk_status_icon_set_from_file(status, icon.c_str());
  else
    gtk_status_icon_set_from_icon_name(status, icon.empty() ? "image-missing" : icon.c_str());
}

void SetTip(GtkStatusIcon* status, const std::string& tip) {
  gchar* valid = g_utf8_make_valid(tip.c_str(), -1);
  gtk_status_icon_set_tooltip_text(status, valid);
  g_free(valid);
}

gboolean OnButton(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto* icon = static_cast<Icon*>(data);
  unsigned mouse = 0;
  if (event->type == GDK_BUTTON_PRESS)
    mouse = event->button == 1 ? 513 : event->button == 3 ? 516 : 0;
  else if (event->type == GDK_2BUTTON_PRESS)
    mouse = event->button == 1 ? 515 : 0;
  else if (event->type == GDK_BUTTON_RELEASE)
    mouse = event->button == 1 ? 514 : event->button == 3 ? 517 : 0;
  if (mouse && g_notify) g_notify(icon->window, icon->message, icon->id, mouse);
  return FALSE;
}

struct ItemData {
  void* window;
  unsigned command;
};

void OnItemActivate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<ItemData*>(data);
  if (g_command) g_command(item->window, item->command);
}

gboolean DestroyMenuLater(gpointer menu) {
  gtk_widget_destroy(GTK_WIDGET(menu));
  g_object_unref(menu);
  return G_SOURCE_REMOVE;
}

// The menu closes (a line chosen or dismissed). The chosen line's "activate"
// still comes after this, so the menu goes from an idle call.
void OnMenuDeactivate(GtkMenuShell* shell, gpointer) {
  if (g_menu != GTK_WIDGET(shell)) return;
  g_menu = nullptr;
  g_menuIcon = nullptr;
  g_idle_add(DestroyMenuLater, shell);  // takes over the menu's reference
}

void CloseMenu() {
  if (g_menu == nullptr) return;
  GtkWidget* menu = g_menu;
  g_menu = nullptr;
  g_menuIcon = nullptr;
  gtk_widget_destroy(menu);
  g_object_unref(menu);
}

void PopupMenu(Icon* icon, const Request* r) {
  CloseMenu();
  GtkWidget* menu = gtk_menu_new();
  g_object_ref_sink(menu);
  for (size_t i = 0; i < r->commands.size(); ++i) {
    GtkWidget* item;
    if (r->commands[i] == 0) {
      item = gtk_separator_menu_item_new();
    } else {
      gchar* valid = g_utf8_make_valid(platform::GtkMnemonic(r->texts[i]).c_str(), -1);
      item = gtk_menu_item_new_with_mnemonic(valid);
      g_free(valid);
      gtk_widget_set_sensitive(item, r->enabled[i] ? TRUE : FALSE);
      g_signal_connect_data(item, "activate", G_CALLBACK(OnItemActivate), new ItemData{icon->window, r->commands[i]},
                            [](gpointer data, GClosure*) { delete static_cast<ItemData*>(data); },
                            GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  g_signal_connect(menu, "deactivate", G_CALLBACK(OnMenuDeactivate), nullptr);
  gtk_widget_show_all(menu);
  g_menu = menu;
  g_menuIcon = icon;
  // No position function: the menu opens at the pointer, its left edge there. The
  // right press that asked for it is over by now, so no event is handed on.
  gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, nullptr, nullptr, 3, GDK_CURRENT_TIME);
}

int Apply(Request* r) {
  auto it = g_icons.begin();
  while (it != g_icons.end() && !((*it)->window == r->window && (*it)->id == r->id)) ++it;
  bool exists = it != g_icons.end();
  switch (r->message) {
    case 0: {  // add
      if (exists) return 0;
      auto* icon = new Icon{r->window, r->id, (r->flags & 1) ? r->callbackMessage : 0u,
                            gtk_status_icon_new()};
      SetImage(icon->status, (r->flags & 2) ? r->icon : std::string());
      if (r->flags & 4) SetTip(icon->status, r->tip);
      g_signal_connect(icon->status, "button-press-event", G_CALLBACK(OnButton), icon);
      g_signal_connect(icon->status, "button-release-event", G_CALLBACK(OnButton), icon);
      gtk_status_icon_set_visible(icon->status, TRUE);
      g_icons.push_back(icon);
      return 1;
    }
    case 1:  // modify
      if (!exists) return 0;
      if (r->flags & 1) (*it)->message = r->callbackMessage;
      if (r->flags & 2) SetImage((*it)->status, r->icon);
      if (r->flags & 4) SetTip((*it)->status, r->tip);
      return 1;
    case 2:  // delete
      if (!exists) return 0;
      if (g_menuIcon == *it) CloseMenu();
      gtk_status_icon_set_visible((*it)->status, FALSE);
      g_object_unref((*it)->status);
      delete *it;
      g_icons.erase(it);
      return 1;
    case kPopupMenu:
      if (!exists) return 0;
      PopupMenu(*it, r);
      return 1;
  }
  return 0;
}

gboolean RunRequest(gpointer data) {
  auto* r = static_cast<Request*>(data);
  int result = Apply(r);
  std::lock_guard<std::mutex> lock(r->mutex);
  r->result = result;
  r->done = true;
  r->cv.notify_one();
  return G_SOURCE_REMOVE;
}

int Start(RodiTrayNotify notify, RodiTrayCommand command) {
  g_notify = notify;
  g_command = command;
  std::mutex mutex;
  std::condition_variable cv;
  int state = -1;  // -1 starting, 0 failed, 1 running
  std::thread thread([&] {
    g_gtkThread = std::this_thread::get_id();
    // GTK would switch the whole process to the user's locale, and a "," decimal point
    // breaks every number the server formats and parses.
    gtk_disable_setlocale();
    bool ok = gtk_init_check(nullptr, nullptr);
    {
      std::lock_guard<std::mutex> lock(mutex);
      state = ok ? 1 : 0;
      cv.notify_one();
    }
    if (ok) gtk_main();
  });
  std::unique_lock<std::mutex> lock(mutex);
  cv.wait(lock, [&] { return state >= 0; });
  if (state == 0) {
    lock.unlock();
    thread.join();
    return 0;
  }
  thread.detach();  // runs until the process ends
  return 1;
}

int Attach(RodiTrayNotify notify, RodiTrayCommand command) {
  // The program has called gtk_init on this thread and runs its loop here.
  if (gdk_display_get_default() == nullptr) return 0;
  g_notify = notify;
  g_command = command;
  g_gtkThread = std::this_thread::get_id();
  return 1;
}

// Runs the request on the GTK thread and waits for its result.
int RunOnGtkThread(Request& r) {
  // On the GTK thread (a click handler calling back) it runs at once; from any
  // other thread it is queued to the GTK loop, never run by the caller, even
  // when the loop happens not to hold its context at that moment.
  if (std::this_thread::get_id() == g_gtkThread) {
    RunRequest(&r);
  } else {
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, RunRequest, &r, nullptr);
    g_source_attach(source, nullptr);
    g_source_unref(source);
  }
  std::unique_lock<std::mutex> lock(r.mutex);
  r.cv.wait(lock, [&] { return r.done; });
  return r.result;
}

int NotifyIcon(unsigned message, void* window, unsigned id, unsigned flags, unsigned callbackMessage,
               const char* icon, const char* tip) {
  Request r;
  r.message = message;
  r.window = window;
  r.id = id;
  r.flags = flags;
  r.callbackMessage = callbackMessage;
  r.icon = icon ? icon : "";
  r.tip = tip ? tip : "";
  return RunOnGtkThread(r);
}

int PopupMenuRequest(void* window, unsigned id, unsigned count, const unsigned* commands,
                     const char* const* texts, const int* enabled) {
  Request r;
  r.message = kPopupMenu;
  r.window = window;
  r.id = id;
  r.flags = r.callbackMessage = 0;
  for (unsigned i = 0; i < count; ++i) {
    r.commands.push_back(commands[i]);
    r.texts.push_back(texts[i] ? texts[i] : "");
    r.enabled.push_back(enabled ? enabled[i] : 1);
  }
  return RunOnGtkThread(r);
}

const RodiTrayPlugin kPlugin = {kTrayPluginVersion, Start, Attach, NotifyIcon, PopupMenuRequest};

}  // namespace

extern "C" __attribute__((visibility("default"))) const RodiTrayPlugin* rodi_tray_plugin(void) {
  return &kPlugin;
}
