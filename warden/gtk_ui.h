// warden/gtk_ui.h: CGtkUI, the service manager's window on a display: a
// fixed-size GTK window with the menu bar, the view's form and a status bar,
// GTK message dialogs and the about dialog. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include "ui.h"

class CGtkUI : public IWardenUI {
public:
  CGtkUI() = default;
  ~CGtkUI() override;

  bool CreateWindow(const std::string& title, CommandSink sink) override;
  void DestroyWindow() override;
  int MessageBox(const std::string& text, const std::string& title, unsigned type) override;
  void ShowWindow() override;
  void HideWindow() override;
  bool IsWindowVisible() const override;
  void SetStatus(const std::string& text) override;
  void UpdateView(const ViewContents& contents) override;
  void SetAutostartCheck(bool checked) override;
  void ShowAbout(const AboutInfo& about) override;

private:
  GtkWidget* AddMenuItem(GtkWidget* menu, unsigned command, const char* text);
  GtkWidget* AddButton(GtkWidget* box, unsigned command, const char* text, const char* icon);
  void Command(unsigned command, intptr_t param);

  CommandSink sink_;
  GtkWidget* window_ = nullptr;
  GtkWidget* stateImage_ = nullptr;
  GtkWidget* stateText_ = nullptr;
  GtkWidget* host_ = nullptr;
  GtkWidget* start_ = nullptr;
  GtkWidget* stop_ = nullptr;
  GtkWidget* home_ = nullptr;
  GtkWidget* autostart_ = nullptr;
  GtkWidget* status_ = nullptr;
  bool updating_ = false;
};
