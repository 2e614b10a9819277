// gtkmon.cpp: the GTK window of the upgrade monitor, a plugin that patchwell loads when a
// display is present. Every GTK call runs on the plugin's own GTK thread; a call from
// another thread is handed over and waited for.
#include "../src/monitor_plugin.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

struct Window {
  GtkWidget* window;
  GtkWidget* label;
  GtkWidget* bar;
};

// Runs fn on the GTK thread and waits until it is done.
template <class F>
void OnGtkThread(F fn) {
  struct Call {
    F* fn = nullptr;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  } call;
  call.fn = &fn;
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        (*c->fn)();
        std::lock_guard<std::mutex> lock(c->mutex);
        c->done = true;
        c->cv.notify_one();
        return G_SOURCE_REMOVE;
      },
      &call);
  std::unique_lock<std::mutex> lock(call.mutex);
  call.cv.wait(lock, [&] { return call.done; });
}

int Start() {
  static const int state = [] {
    std::mutex mutex;
    std::condition_variable cv;
    int result = -1;  // -1 starting, 0 failed, 1 running
    std::thread thread;
    try {
      thread = std::thread([&] {
        // GTK would set the process's locale, and a "," decimal point breaks the number
        // formatting of the rest of the program.
        gtk_disable_setlocale();
        const bool ok = gtk_init_check(nullptr, nullptr);
        {
          std::lock_guard<std::mutex> lock(mutex);
          result = ok ? 1 : 0;
          cv.notify_one();
        }
        if (ok) gtk_main();
      });
    } catch (...) {
      return 0;  // no thread, no window
    }
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return result >= 0; });
    lock.unlock();
    if (result == 0) {
      thread.join();
      return 0;
    }
    thread.detach();  // runs until the process ends
    return 1;
  }();
  return state;
}

// Our texts are ASCII, but GTK refuses anything that is not UTF-8.
void SetLabel(GtkWidget* label, const char* text) {
  gchar* valid = g_utf8_make_valid(text ? text : "", -1);
  gtk_label_set_text(GTK_LABEL(label), valid);
  g_free(valid);
}

void* Open(const char* caption) {
  Window* w = nullptr;
  OnGtkThread([&] {
    w = new Window{};
    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(w->window);
    gchar* title = g_utf8_make_valid(caption ? caption : "", -1);
    gtk_window_set_title(window, title);
    g_free(title);
    gtk_window_set_resizable(window, FALSE);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    gtk_window_set_default_size(window, 380, -1);
    // An upgrade cannot be cancelled half-way: the window goes when the work is done.
    gtk_window_set_deletable(window, FALSE);
    g_signal_connect(w->window, "delete-event", G_CALLBACK(gtk_true), nullptr);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
    gtk_container_set_border_width(GTK_CONTAINER(box), 14);
    GtkWidget* spinner = gtk_spinner_new();
    gtk_widget_set_size_request(spinner, 32, 32);
    gtk_spinner_start(GTK_SPINNER(spinner));
    w->label = gtk_label_new("");
    gtk_label_set_xalign(GTK_LABEL(w->label), 0.0f);
    gtk_label_set_ellipsize(GTK_LABEL(w->label), PANGO_ELLIPSIZE_END);
    w->bar = gtk_progress_bar_new();
    gtk_box_pack_start(GTK_BOX(box), spinner, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), w->label, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), w->bar, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(w->window), box);
    gtk_widget_show_all(w->window);
  });
  return w;
}

void SetText(void* window, const char* text) {
  auto* w = static_cast<Window*>(window);
  OnGtkThread([&] { SetLabel(w->label, text); });
}

void SetPos(void* window, int pos) {
  auto* w = static_cast<Window*>(window);
  // The bar runs from 1 (empty) to 100 (full).
  const double fraction = pos <= 1 ? 0.0 : pos >= 100 ? 1.0 : (pos - 1) / 99.0;
  OnGtkThread([&] { gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(w->bar), fraction); });
}

void Close(void* window) {
  auto* w = static_cast<Window*>(window);
  OnGtkThread([&] {
    gtk_widget_destroy(w->window);
    delete w;
  });
}

int Screenshot(const char* path) {
  int ok = 0;
  OnGtkThread([&] {
    // Let pending layout and drawing reach the server first.
    while (gtk_events_pending()) gtk_main_iteration();
    gdk_display_sync(gdk_display_get_default());
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    if (shot) {
      ok = gdk_pixbuf_save(shot, path, "png", nullptr, nullptr) ? 1 : 0;
      g_object_unref(shot);
    }
  });
  return ok;
}

const PatchwellMonitorPlugin kPlugin = {kMonitorPluginVersion, Start, Open, SetText, SetPos, Close, Screenshot};

}  // namespace

extern "C" __attribute__((visibility("default"))) const PatchwellMonitorPlugin* patchwell_monitor_plugin(void) {
  return &kPlugin;
}
