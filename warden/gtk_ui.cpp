// warden/gtk_ui.cpp: the GTK window, dialogs and about box.
#include "gtk_ui.h"

#include <platform/mnemonic.h>

#include <string>

#include "commands.h"

namespace {

// GTK takes UTF-8 only.
std::string Valid(const std::string& text) {
  gchar* valid = g_utf8_make_valid(text.c_str(), -1);
  std::string out = valid;
  g_free(valid);
  return out;
}

std::string Mnemonic(const char* text) { return Valid(platform::GtkMnemonic(text)); }

struct Target {
  CGtkUI* ui;
  unsigned command;
};

const char* StatePicture(int state) {
  return state == 4 ? "media-playback-start-symbolic" : state == 1 ? "media-playback-stop-symbolic"
                                                                    : "dialog-question-symbolic";
}

}  // namespace

CGtkUI::~CGtkUI() { DestroyWindow(); }

void CGtkUI::Command(unsigned command, intptr_t param) {
  if (sink_) sink_(command, param);
}

GtkWidget* CGtkUI::AddMenuItem(GtkWidget* menu, unsigned command, const char* text) {
  GtkWidget* item = command ? gtk_menu_item_new_with_mnemonic(Mnemonic(text).c_str()) : gtk_separator_menu_item_new();
  if (command) {
    g_signal_connect_data(
        item, "activate",
        G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
          auto* target = static_cast<Target*>(data);
          target->ui->Command(target->command, 0);
        }),
        new Target{this, command}, [](gpointer data, GClosure*) { delete static_cast<Target*>(data); },
        GConnectFlags(0));
  }
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

GtkWidget* CGtkUI::AddButton(GtkWidget* box, unsigned command, const char* text, const char* icon) {
  GtkWidget* button = gtk_button_new_with_mnemonic(Mnemonic(text).c_str());
  gtk_button_set_image(GTK_BUTTON(button), gtk_image_new_from_icon_name(icon, GTK_ICON_SIZE_BUTTON));
  gtk_button_set_always_show_image(GTK_BUTTON(button), TRUE);
  gtk_widget_set_sensitive(button, FALSE);
  g_signal_connect_data(
      button, "clicked",
      G_CALLBACK(+[](GtkButton*, gpointer data) {
        auto* target = static_cast<Target*>(data);
        target->ui->Command(target->command, 0);
      }),
      new Target{this, command}, [](gpointer data, GClosure*) { delete static_cast<Target*>(data); },
      GConnectFlags(0));
  gtk_box_pack_start(GTK_BOX(box), button, TRUE, TRUE, 0);
  return button;
}

bool CGtkUI::CreateWindow(const std::string& title, CommandSink sink) {
  DestroyWindow();
  sink_ = std::move(sink);
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(window_);
  gtk_window_set_title(GTK_WINDOW(window_), Valid(title).c_str());
  gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
  gtk_window_set_icon_name(GTK_WINDOW(window_), kIconNormal);
  // Closing the window hides it; the program stays in the notification area.
  g_signal_connect(window_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);

  GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window_), outer);

  GtkWidget* bar = gtk_menu_bar_new();
  GtkWidget* file = gtk_menu_item_new_with_mnemonic("_File");
  GtkWidget* menu = gtk_menu_new();
  AddMenuItem(menu, ID_OPEN, "&Open");
  AddMenuItem(menu, ID_SERVICE, "&Service");
  AddMenuItem(menu, 0, "");
  AddMenuItem(menu, ID_APP_ABOUT, "&About");
  AddMenuItem(menu, 0, "");
  AddMenuItem(menu, ID_APP_EXIT, "E&xit");
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(file), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), file);
  gtk_box_pack_start(GTK_BOX(outer), bar, FALSE, FALSE, 0);

  GtkWidget* form = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_container_set_border_width(GTK_CONTAINER(form), 10);
  gtk_box_pack_start(GTK_BOX(outer), form, TRUE, TRUE, 0);

  GtkWidget* stateRow = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  stateImage_ = gtk_image_new_from_icon_name(StatePicture(-1), GTK_ICON_SIZE_DND);
  stateText_ = gtk_label_new("");
  gtk_label_set_xalign(GTK_LABEL(stateText_), 0);
  gtk_box_pack_start(GTK_BOX(stateRow), stateImage_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(stateRow), stateText_, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(form), stateRow, FALSE, FALSE, 0);

  GtkWidget* hostRow = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  GtkWidget* hostLabel = gtk_label_new_with_mnemonic(Mnemonic("&Server Host").c_str());
  host_ = gtk_entry_new();
  gtk_editable_set_editable(GTK_EDITABLE(host_), FALSE);
  gtk_label_set_mnemonic_widget(GTK_LABEL(hostLabel), host_);
  gtk_box_pack_start(GTK_BOX(hostRow), hostLabel, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(hostRow), host_, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(form), hostRow, FALSE, FALSE, 0);

  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  start_ = AddButton(buttons, IDC_START, "Start/&Continue", "media-playback-start-symbolic");
  stop_ = AddButton(buttons, IDC_STOP, "S&top", "media-playback-stop-symbolic");
  home_ = AddButton(buttons, IDC_HOMEPAGE, "&Open home page", "go-home-symbolic");
  gtk_box_pack_start(GTK_BOX(form), buttons, FALSE, FALSE, 0);

  autostart_ = gtk_check_button_new_with_mnemonic(Mnemonic("&Auto-start service when OS starts").c_str());
  g_signal_connect(autostart_, "toggled", G_CALLBACK(+[](GtkToggleButton* check, gpointer self) {
                     auto* ui = static_cast<CGtkUI*>(self);
                     if (!ui->updating_) ui->Command(IDC_AUTOSTART, gtk_toggle_button_get_active(check) ? 1 : 0);
                   }),
                   this);
  gtk_box_pack_start(GTK_BOX(form), autostart_, FALSE, FALSE, 0);

  status_ = gtk_statusbar_new();
  gtk_box_pack_end(GTK_BOX(outer), status_, FALSE, FALSE, 0);
  gtk_widget_show_all(outer);
  return true;
}

void CGtkUI::DestroyWindow() {
  sink_ = nullptr;
  if (window_ == nullptr) return;
  gtk_widget_destroy(window_);
  g_object_unref(window_);
  window_ = nullptr;
}

int CGtkUI::MessageBox(const std::string& text, const std::string& title, unsigned type) {
  GtkMessageType icon = (type & MB_ICONERROR) == MB_ICONERROR && !(type & MB_ICONQUESTION) ? GTK_MESSAGE_ERROR
                        : (type & MB_ICONQUESTION)                                         ? GTK_MESSAGE_QUESTION
                                                                                           : GTK_MESSAGE_INFO;
  GtkWindow* parent = window_ && gtk_widget_get_visible(window_) ? GTK_WINDOW(window_) : nullptr;
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, icon, GTK_BUTTONS_NONE, "%s", Valid(text).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), Valid(title).c_str());
  switch (type & MB_TYPEMASK) {
    case MB_YESNOCANCEL:
      gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Yes", GTK_RESPONSE_YES, "_No", GTK_RESPONSE_NO, "_Cancel",
                             GTK_RESPONSE_CANCEL, nullptr);
      break;
    case MB_YESNO:
      gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Yes", GTK_RESPONSE_YES, "_No", GTK_RESPONSE_NO, nullptr);
      break;
    default:
      gtk_dialog_add_button(GTK_DIALOG(dialog), "_OK", GTK_RESPONSE_OK);
  }
  int response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  switch (response) {
    case GTK_RESPONSE_YES: return IDYES;
    case GTK_RESPONSE_NO: return IDNO;
    case GTK_RESPONSE_CANCEL: return IDCANCEL;
    case GTK_RESPONSE_OK: return IDOK;
    default: return UnattendedAnswer(type);  // closed without an answer
  }
}

void CGtkUI::ShowWindow() {
  if (window_ == nullptr) return;
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void CGtkUI::HideWindow() {
  if (window_) gtk_widget_hide(window_);
}

bool CGtkUI::IsWindowVisible() const { return window_ && gtk_widget_get_visible(window_); }

void CGtkUI::SetStatus(const std::string& text) {
  if (status_ == nullptr) return;
  gtk_statusbar_remove_all(GTK_STATUSBAR(status_), 0);
  gtk_statusbar_push(GTK_STATUSBAR(status_), 0, Valid(text).c_str());
}

void CGtkUI::UpdateView(const ViewContents& contents) {
  if (window_ == nullptr) return;
  gtk_label_set_text(GTK_LABEL(stateText_), Valid(contents.stateText).c_str());
  gtk_entry_set_text(GTK_ENTRY(host_), Valid(contents.host).c_str());
  gtk_image_set_from_icon_name(GTK_IMAGE(stateImage_), StatePicture(contents.state), GTK_ICON_SIZE_DND);
  gtk_widget_set_sensitive(start_, contents.startEnabled);
  gtk_widget_set_sensitive(stop_, contents.stopEnabled);
  gtk_widget_set_sensitive(home_, contents.homeEnabled);
}

void CGtkUI::SetAutostartCheck(bool checked) {
  if (autostart_ == nullptr) return;
  updating_ = true;
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(autostart_), checked);
  updating_ = false;
}

void CGtkUI::ShowAbout(const AboutInfo& about) {
  GtkWidget* dialog = gtk_about_dialog_new();
  gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(dialog), Valid(about.appName).c_str());
  gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(dialog), Valid(about.version).c_str());
  gtk_about_dialog_set_copyright(GTK_ABOUT_DIALOG(dialog), Valid(about.copyright).c_str());
  gtk_about_dialog_set_logo_icon_name(GTK_ABOUT_DIALOG(dialog), kIconNormal);
  if (window_ && gtk_widget_get_visible(window_))
    gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(window_));
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}
