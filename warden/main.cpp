// warden: the service manager program. Started in the service's working folder
// (the one with rodi.ini and the label file); with a display it shows its
// window and tray icon through GTK, without one it runs headless.
#include <platform/shellicon.h>

#include <gtk/gtk.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "gtk_ui.h"
#include "warden_app.h"

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // GTK would switch the whole process to the user's locale, whose decimal
  // point may be a ",".
  gtk_disable_setlocale();
  bool display = gtk_init_check(&argc, &argv);
  std::unique_ptr<CGtkUI> ui;
  if (display) {
    // One GTK loop in the process: the tray icons use this thread's.
    platform::UseTrayOnThisThread();
    ui = std::make_unique<CGtkUI>();
  }
  CWardenApp::Setup setup;
  setup.ui = ui.get();
  setup.gtk = display;
  CWardenApp app(setup);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!app.InitInstance(args)) return app.ExitCode();
  return app.Run();
}
