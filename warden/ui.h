// warden/ui.h: the one seam between the service manager and its user: message
// boxes, the window with its view, and the about box.
//
// With a display the GTK window stands behind it (gtk_ui.h); without one the
// headless stand-in, which writes boxes to standard error and answers them so
// that nothing stops the service unattended. Tests put a scripted one here.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Box types and answers, numbered as the desktop's message boxes number them.
enum : unsigned {
  MB_OK = 0x00,
  MB_YESNOCANCEL = 0x03,
  MB_YESNO = 0x04,
  MB_ICONERROR = 0x10,
  MB_ICONQUESTION = 0x20,
  MB_TYPEMASK = 0x0F,
};
enum : int { IDOK = 1, IDCANCEL = 2, IDYES = 6, IDNO = 7 };

/// What the view shows: the state text, the host, which buttons are enabled and
/// the state's picture (-1 not installed, 1 stopped, 4 running).
struct ViewContents {
  std::string stateText;
  std::string host;
  bool startEnabled = false;
  bool stopEnabled = false;
  bool homeEnabled = false;
  int state = -1;
  bool operator==(const ViewContents&) const = default;
};

struct AboutInfo {
  std::string appName;
  std::string version;
  std::string copyright;
};

class IWardenUI {
public:
  /// A command from the window: a menu line, a button, or the check box (param:
  /// 1 checked, 0 not). Runs on the main thread.
  using CommandSink = std::function<void(unsigned command, intptr_t param)>;

  virtual ~IWardenUI() = default;

  /// Makes the window (hidden) with its title; false when it cannot be made.
  virtual bool CreateWindow(const std::string& title, CommandSink sink) = 0;
  virtual void DestroyWindow() = 0;
  /// Shows a box and returns the answer (IDOK, IDYES, IDNO or IDCANCEL).
  virtual int MessageBox(const std::string& text, const std::string& title, unsigned type) = 0;
  /// Centres the window on the desktop and shows it.
  virtual void ShowWindow() = 0;
  virtual void HideWindow() = 0;
  virtual bool IsWindowVisible() const = 0;
  virtual void SetStatus(const std::string& text) = 0;
  virtual void UpdateView(const ViewContents& contents) = 0;
  virtual void SetAutostartCheck(bool checked) = 0;
  virtual void ShowAbout(const AboutInfo& about) = 0;
};

/// The answer that a box gets when nobody is there to answer it: Cancel for
/// Yes/No/Cancel, No for Yes/No, else OK.
int UnattendedAnswer(unsigned type);

/// Without a display: the window's state is kept, boxes go to standard error as
/// "<title>: <text>" and take UnattendedAnswer.
class CHeadlessUI : public IWardenUI {
public:
  bool CreateWindow(const std::string& title, CommandSink sink) override;
  void DestroyWindow() override;
  int MessageBox(const std::string& text, const std::string& title, unsigned type) override;
  void ShowWindow() override { visible_ = true; }
  void HideWindow() override { visible_ = false; }
  bool IsWindowVisible() const override { return visible_; }
  void SetStatus(const std::string& text) override { status_ = text; }
  void UpdateView(const ViewContents& contents) override { view_ = contents; }
  void SetAutostartCheck(bool checked) override { autostart_ = checked; }
  void ShowAbout(const AboutInfo& about) override;

  const std::string& Title() const { return title_; }
  const std::string& Status() const { return status_; }
  const ViewContents& View() const { return view_; }
  bool AutostartChecked() const { return autostart_; }
  /// Sends a command as the window would (tests).
  void Click(unsigned command, intptr_t param = 0) {
    if (sink_) sink_(command, param);
  }

protected:
  CommandSink sink_;
  std::string title_;
  bool visible_ = false;
  std::string status_;
  ViewContents view_;
  bool autostart_ = false;
};
