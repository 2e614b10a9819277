// warden/warden_view.cpp: the view's state check, timer and buttons.
#include "warden_view.h"

#include <limits.h>
#include <unistd.h>

#include <chrono>

#include "commands.h"

// Keeps the window's view, the tray icon and the status text in step with the service. The timer,
// the refresh command and the buttons all lead to CheckState, which queries the service and, on a
// change, rebuilds contents_ and sends commands through send_. Its result tells the timer and
// refresh paths whether to call Reregister. OnInitialUpdate has to come first, since it fills the
// host_ that goes into the state text.
std::string LocalHostName() {
  char name[HOST_NAME_MAX + 1] = {0};
  // One byte is held back so that the zero-filled buffer stays terminated even if a long name is
  // cut off.
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == 0) return "localhost";
  return name;
}

CWardenView::CWardenView(CServiceControl& service, IWardenUI& ui, Sender send, std::string serviceName, Clock clock)
    : service_(service), ui_(ui), send_(std::move(send)), serviceName_(std::move(serviceName)), clock_(std::move(clock)) {
  if (!clock_) {
    clock_ = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now().time_since_epoch())
          .count();
    };
  }
}

void CWardenView::OnInitialUpdate() {
  host_ = LocalHostName();
  CheckState(true);
}

bool CWardenView::CheckState(bool installedTest) {
  // Taken before the query, which may take a while: the next tick, a period after
  // this one, must find the check a full period old.
  lastCheck_ = clock_();
  int state;
  // Without the installed test, a service that has since been removed is shown as stopped unless
  // IsRunning says otherwise.
  if (installedTest && !service_.IsInstalled())
    state = kNotInstalled;
  else
    state = service_.IsRunning() ? kRunning : kStopped;
  // "Not installed" never takes this shortcut, so it is shown again and returns true even when
  // nothing changed.
  if (shown_ && state == state_ && state != kNotInstalled) return false;
  shown_ = true;
  state_ = state;

  const char* word = state == kRunning ? "running" : state == kStopped ? "stopped" : "not installed";
  std::string text = serviceName_ + " is " + word + " on " + host_;
  bool mayControl = state != kNotInstalled && service_.CanControl();
  contents_ = ViewContents{};
  contents_.stateText = text;
  contents_.host = host_;
  contents_.state = state;
  contents_.startEnabled = state == kStopped && mayControl;
  contents_.stopEnabled = state == kRunning && mayControl;
  contents_.homeEnabled = state == kRunning;
  ui_.UpdateView(contents_);
  send_({ID_SET_TRAY_ICON, state == kRunning ? 0 : 16, {}});
  if (state == kStopped) send_({ID_SETHINT_PORT, 0, text});
  send_({ID_SETSTATUS, 0, text});
  return true;
}

void CWardenView::Reregister() {
  send_({ID_RELOADSETTINGS, 0, {}});
  send_({ID_REGISTERONSERVER, 1, {}});
}

void CWardenView::OnTimer() {
  int64_t age = clock_() - lastCheck_;
  // The limits sit one second below multiples of the 15000 ms period, so a slightly early tick
  // still counts. A running service has ages of about 15000, 30000, 45000 and 60000 and is checked
  // on the fourth tick; a stopped one on each tick. One that is not installed is never due.
  bool due = (state_ == kRunning && age > 59000) || (state_ == kStopped && age > 14000);
  if (due && CheckState(false)) Reregister();
}

void CWardenView::OnRefreshState() {
  if (CheckState(false)) Reregister();
}

void CWardenView::OnStart() {
  send_({ID_SETSTATUS, 0, "Starting the service..."});
  if (service_.Start()) {
    send_({ID_SETSTATUS, 0, "Service started successfully"});
    send_({ID_SETHINT_PORT, 0, "Loading service parameters..."});
  } else {
    ui_.MessageBox("Could not start the service:\n" + service_.GetErrorText(), "Error", MB_OK | MB_ICONERROR);
  }
  // The result is ignored: Reregister follows even if the start failed or the state stayed the
  // same.
  CheckState(false);
  Reregister();
}

void CWardenView::OnStop() {
  send_({ID_SETSTATUS, 0, "Stopping the service..."});
  if (service_.Stop())
    send_({ID_SETSTATUS, 0, "Service stopped successfully"});
  else
    ui_.MessageBox("Could not stop the service:\n" + service_.GetErrorText(), "Error", MB_OK | MB_ICONERROR);
  CheckState(false);
  Reregister();
}

void CWardenView::OnAutostart(bool checked) {
  if (!service_.SetAutostart(checked))
    ui_.MessageBox("Could not setup autostart mode:\n" + service_.GetErrorText(), "Error", MB_OK | MB_ICONERROR);
  // Runs after success and failure alike, so a click that could not be carried out is undone in
  // the check box.
  RefreshAutostart();
}

void CWardenView::RefreshAutostart() {
  uint32_t type = 0;
  // A start type that cannot be read shows as unchecked.
  ui_.SetAutostartCheck(service_.GetStartType(type) && type == platform::SERVICE_AUTO_START);
}
