// warden/main_frame.cpp: the main window's commands, tray icon and socket.
#include "main_frame.h"

#include <basekit/taskbar.h>
#include <platform/browser.h>
#include <platform/profile.h>

#include <glib.h>

#include "commands.h"

namespace {

// Runs the main window by turning each input into a WardenCommand that ends in OnCommand. Tray
// callbacks and window controls post to the loop, the view calls OnCommand directly, and monitor
// lines do one or the other. Create sets up the window, tray icon, socket and timer in that order,
// and Destroy undoes them once. trayShown_ guards each use of the icon after that.
constexpr const char* kConnecting = "Connecting service...";
constexpr const char* kServerHost = "127.0.0.1";

}  // namespace

CMainFrame::CMainFrame(CMainLoop& loop, CServiceControl& service, IWardenUI& ui, Identity identity,
                       CWardenView::Clock clock)
    : loop_(loop),
      service_(service),
      ui_(ui),
      identity_(std::move(identity)),
      view_(service, ui, [this](const WardenCommand& c) { OnCommand(c); }, identity_.serviceName, std::move(clock)),
      socket_([this](const std::string& line) {
        std::optional<WardenCommand> command = ParseMonitorLine(line);
        if (!command) return;
        // A state is posted; the hint and the refresh are handled at once.
        if (command->id == ID_SET_TRAY_ICON)
          loop_.Post(*command);
        else
          OnCommand(*command);
      }) {}

CMainFrame::~CMainFrame() { Destroy(); }

std::vector<platform::MenuItem> CMainFrame::TrayMenu(bool exitEnabled) {
  return {{ID_OPEN, "&Open"},      {ID_SERVICE, "&Service"}, {0, ""},
          {ID_APP_ABOUT, "&About"}, {0, ""},                  {ID_APP_EXIT, "E&xit", exitEnabled}};
}

const char* CMainFrame::TrayIconFor(intptr_t state) {
  switch (state) {
    case 1: return kIconState1;
    case 2: return kIconState2;
    case 16: return kIconStopped;
    default: return kIconNormal;
  }
}

bool CMainFrame::Create() {
  auto sink = [this](unsigned command, intptr_t param) { loop_.Post({command, param, {}}); };
  if (!ui_.CreateWindow(identity_.title, sink)) return false;
  // Set before the remaining steps, because Destroy does nothing without it.
  created_ = true;
  ui_.SetStatus(kConnecting);
  // No notification area is no reason to stop: the window still works.
  trayShown_ = TaskBarAddIcon(this, kTrayIconId, kIconNormal, kConnecting, WM_TRAY_NOTIFY);
  // Without a socket the window still opens; ReloadSettings tries again, since it creates the
  // socket when none is open.
  if (socket_.Create(kServerHost, platform::GetProfileInt("ServiceMon", "Port", CMonitorSocket::kDefaultPort))) {
    socket_.Send("register");
    socket_.Send("gethint");
  }
  view_.OnInitialUpdate();
  // The timer holds a bare pointer to this object, so it must be removed before the object goes.
  // Destroy, which the destructor calls, does that through timer_.
  timer_ = g_timeout_add(
      CWardenView::kTimerPeriodMs,
      [](gpointer self) -> gboolean {
        static_cast<CMainFrame*>(self)->view_.OnTimer();
        return G_SOURCE_CONTINUE;
      },
      this);
  return true;
}

void CMainFrame::Destroy() {
  if (!created_) return;
  created_ = false;
  if (timer_) g_source_remove(timer_);
  timer_ = 0;
  if (trayShown_) TaskBarDeleteIcon(this, kTrayIconId);
  trayShown_ = false;
  socket_.Close();
  ui_.DestroyWindow();
}

void CMainFrame::OnTrayMessage(unsigned, unsigned id, unsigned mouseMessage) {
  // The icon id goes above the low 16 bits and the mouse message into them: id 1 with message
  // 0x203 gives 0x10203, which OnTrayNotify splits again.
  loop_.Post({WM_TRAY_NOTIFY, static_cast<intptr_t>((id << 16) | (mouseMessage & 0xFFFF)), {}});
}

void CMainFrame::OnTrayCommand(unsigned command) { loop_.Post({command, 0, {}}); }

void CMainFrame::OnTrayNotify(intptr_t param) {
  unsigned id = static_cast<unsigned>(param >> 16) & 0xFFFF;
  unsigned mouse = static_cast<unsigned>(param) & 0xFFFF;
  // A click may still be queued when Destroy has removed the icon; it is ignored here.
  if (id != kTrayIconId || !trayShown_) return;
  // Called directly, not posted, so the refresh is over before the menu below asks the view
  // whether the service runs.
  OnCommand({ID_REFRESHSTATE, 0, {}});
  if (mouse == platform::WM_LBUTTONDBLCLK) {
    loop_.Post({ID_OPEN, 0, {}});
  } else if (mouse == platform::WM_RBUTTONUP) {
    // Exit is offered when there is nothing to stop or when this account may stop the service.
    // OnExit makes its own tests, as the state can change while the menu is open.
    bool exitEnabled = !view_.IsRunning() || service_.CanControl();
    TaskBarTrackPopupMenu(this, kTrayIconId, TrayMenu(exitEnabled));
  }
}

void CMainFrame::ShowWindow() {
  ui_.ShowWindow();
  OnCommand({ID_REFRESHAUTOSTART, 0, {}});
}

void CMainFrame::OpenHomePage() { platform::OpenBrowserAsync(platform::GetProfileInt("Web", "Port", 80)); }

void CMainFrame::ReloadSettings() {
  int port = platform::GetProfileInt("ServiceMon", "Port", CMonitorSocket::kDefaultPort);
  // An open socket is only pointed at the new port and keeps its read source; otherwise a whole
  // new one is made.
  if (socket_.IsOpen())
    socket_.Connect(kServerHost, port);
  else
    socket_.Create(kServerHost, port);
}

void CMainFrame::OnExit() {
  const std::string& name = identity_.serviceName;
  // IsRunning is also false when the status cannot be read, so in that case too the program ends
  // without asking.
  if (!service_.IsRunning()) {
    loop_.Quit(0);
    return;
  }
  if (!service_.CanControl()) {
    ui_.MessageBox("You have not enough privileges to stop " + name, "Service shutdown", MB_OK | MB_ICONERROR);
    return;
  }
  int answer = ui_.MessageBox("This will stop the " + name +
                                  " Do you want to continue?\n - press 'Yes' to stop the service\n"
                                  " - press 'No' to abort the operation",
                              "Service shutdown", MB_YESNO | MB_ICONQUESTION);
  if (answer != IDYES) return;
  if (!service_.Stop())
    ui_.MessageBox("Could not stop the service:\n" + service_.GetErrorText(), "Error", MB_OK | MB_ICONERROR);
  // Reached after a failed stop as well: the error is shown first, then the manager ends.
  loop_.Quit(0);
}

void CMainFrame::OnCommand(const WardenCommand& command) {
  switch (command.id) {
    case WM_TRAY_NOTIFY: OnTrayNotify(command.param); break;
    case ID_OPEN:
      // IDC_HOMEPAGE posts this same command, so that button also leads to the window while the
      // service is not running.
      if (view_.IsRunning())
        OpenHomePage();
      else
        ShowWindow();
      break;
    case ID_SERVICE: ShowWindow(); break;
    case ID_APP_ABOUT: ui_.ShowAbout(identity_.about); break;
    case ID_APP_EXIT: OnExit(); break;
    case ID_SET_TRAY_ICON:
      if (trayShown_) TaskBarReplaceIcon(this, kTrayIconId, TrayIconFor(command.param));
      break;
    case ID_SETHINT_PORT:
      if (trayShown_) TaskBarSetHint(this, kTrayIconId, command.text.c_str());
      break;
    case ID_SETSTATUS: ui_.SetStatus(command.text); break;
    case ID_REGISTERONSERVER:
      socket_.Send("register");
      if (command.param != 0) socket_.Send("gethint");
      break;
    case ID_RELOADSETTINGS: ReloadSettings(); break;
    case ID_REFRESHSTATE: view_.OnRefreshState(); break;
    case ID_COMMAND_TRANFER: {
      std::string_view line = command.text;
      // The line may come with its newline. Left on, the newline of "hint:abc\n" would end up in
      // the tray hint.
      if (line.ends_with('\n')) line.remove_suffix(1);
      // ParseMonitorLine gives only state, hint and refresh commands, so this nested call cannot
      // come back to this case.
      if (std::optional<WardenCommand> parsed = ParseMonitorLine(line)) OnCommand(*parsed);
      break;
    }
    case ID_REFRESHAUTOSTART: view_.RefreshAutostart(); break;
    case IDC_START: view_.OnStart(); break;
    case IDC_STOP: view_.OnStop(); break;
    case IDC_HOMEPAGE: loop_.Post({ID_OPEN, 0, {}}); break;
    case IDC_AUTOSTART: view_.OnAutostart(command.param != 0); break;
    default: break;
  }
}
