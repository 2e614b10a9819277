// app/tray_wnd.cpp: the hidden main window, its notification-area icon and menu,
// and in service mode the service-monitor socket.
#include "app/tray_wnd.h"

#include <basekit/taskbar.h>

#include <limits.h>
#include <unistd.h>

#include "app/commands.h"
#include "app/msgloop.h"

const std::vector<platform::MenuItem>& CTrayWnd::TrayMenu() {
  static const std::vector<platform::MenuItem> menu = {
      {ID_FILE_OPEN, "&Open"}, {ID_VIEW_LOG, "&View Log"}, {0, ""}, {ID_APP_ABOUT, "&About"}, {0, ""},
      {ID_APP_EXIT, "E&xit"},
  };
  return menu;
}

CTrayWnd::CTrayWnd(CMessageLoop& loop, bool noIcon, std::string shortName, std::string version,
                   std::function<void()> onShutdown, CServiceMonSocket::Clock clock)
    : loop_(loop),
      noIcon_(noIcon),
      shortName_(std::move(shortName)),
      version_(std::move(version)),
      serviceMon_(loop.Context(), std::move(onShutdown), std::move(clock)) {}

CTrayWnd::~CTrayWnd() {
  // The icon's callbacks point at this object.
  if (iconShown_) TaskBarDeleteIcon(this, kIconId);
}

bool CTrayWnd::Create() {
  if (noIcon_) {
    // Start logs why; the service runs on without its monitor channel.
    serviceMon_.Start();
  } else {
    // No icon (no notification area) is no reason to stop.
    iconShown_ = TaskBarAddIcon(this, kIconId, kIdleIcon, (shortName_ + " - Starting ...").c_str(), WM_TRAY_NOTIFY);
  }
  return true;
}

std::string CTrayWnd::MakeHint(int port) const {
  // A name longer than the buffer fails gethostname: read it whole, keep 30 characters.
  char name[HOST_NAME_MAX + 1] = {0};
  std::string host;
  if (gethostname(name, sizeof name - 1) == 0) host = std::string(name).substr(0, 30);
  if (host.empty()) host = "localhost";
  return shortName_ + " V" + version_ + " (http://" + host + ":" + std::to_string(port) + ")";
}

bool CTrayWnd::OnMessage(unsigned code, intptr_t param) {
  switch (code) {
    case WM_TRAY_NOTIFY: {
      unsigned id = static_cast<unsigned>(param >> 16) & 0xFFFF;
      unsigned mouse = static_cast<unsigned>(param) & 0xFFFF;
      if (id != kIconId || !iconShown_) return true;
      if (mouse == platform::WM_LBUTTONDBLCLK) {
        loop_.PostCommand(ID_FILE_OPEN);
      } else if (mouse == platform::WM_RBUTTONDOWN) {
        // The chosen command comes back through OnTrayCommand.
        TaskBarTrackPopupMenu(this, kIconId, TrayMenu());
      }
      return true;
    }
    case ID_SETHINT_PORT: {
      std::string hint = MakeHint(static_cast<int>(param));
      if (iconShown_) TaskBarSetHint(this, kIconId, hint.c_str());
      serviceMon_.SetHint(hint);
      return true;
    }
    case ID_SET_TRAY_ICON:
      if (iconShown_) {
        const char* icon = param == kActivityServing      ? kServingIcon
                           : param == kActivityProcessing ? kProcessingIcon
                                                          : kIdleIcon;
        TaskBarReplaceIcon(this, kIconId, icon);
      }
      serviceMon_.SendToAll("state:" + std::to_string(static_cast<int>(param)) + "\n");
      return true;
    default:
      return false;
  }
}

void CTrayWnd::Destroy() {
  if (destroyed_) return;
  destroyed_ = true;
  serviceMon_.SendToAll("refreshstate\n");
  if (iconShown_) TaskBarDeleteIcon(this, kIconId);
  iconShown_ = false;
  serviceMon_.Close();
  loop_.PostQuit(0);
}

void CTrayWnd::OnTrayMessage(unsigned message, unsigned id, unsigned mouseMessage) {
  if (message != WM_TRAY_NOTIFY) return;
  loop_.PostCommand(WM_TRAY_NOTIFY, static_cast<intptr_t>((id & 0xFFFF) << 16 | (mouseMessage & 0xFFFF)));
}

void CTrayWnd::OnTrayCommand(unsigned command) { loop_.PostCommand(command); }
