// app/tray_wnd.cpp: the hidden main window and its notification-area icon.
#include "app/tray_wnd.h"

#include <basekit/taskbar.h>

#include <unistd.h>

#include "app/commands.h"
#include "app/msgloop.h"

CTrayWnd::CTrayWnd(CMessageLoop& loop, bool noIcon, std::string shortName, std::string version)
    : loop_(loop), noIcon_(noIcon), shortName_(std::move(shortName)), version_(std::move(version)) {}

CTrayWnd::~CTrayWnd() {
  // The icon's callbacks point at this object.
  if (iconShown_) TaskBarDeleteIcon(this, kIconId);
}

bool CTrayWnd::Create() {
  if (!noIcon_) {
    // No icon (no notification area) is no reason to stop.
    iconShown_ = TaskBarAddIcon(this, kIconId, kIdleIcon, (shortName_ + " - Starting ...").c_str(), WM_TRAY_NOTIFY);
  }
  return true;
}

std::string CTrayWnd::MakeHint(int port) const {
  char host[31] = {0};
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') snprintf(host, sizeof host, "localhost");
  return shortName_ + " V" + version_ + " (http://" + host + ":" + std::to_string(port) + ")";
}

bool CTrayWnd::OnMessage(unsigned code, intptr_t param) {
  switch (code) {
    case WM_TRAY_NOTIFY: {
      unsigned id = static_cast<unsigned>(param >> 16) & 0xFFFF;
      unsigned mouse = static_cast<unsigned>(param) & 0xFFFF;
      // The pop-up menu has no counterpart in the notification-area calls; its
      // commands stay reachable through the double click (Open) and the signals.
      if (id == kIconId && mouse == platform::WM_LBUTTONDBLCLK) loop_.PostCommand(ID_FILE_OPEN);
      return true;
    }
    case ID_SETHINT_PORT:
      if (iconShown_) TaskBarSetHint(this, kIconId, MakeHint(static_cast<int>(param)).c_str());
      return true;
    case ID_SET_TRAY_ICON:
      if (iconShown_) {
        const char* icon = param == kActivityServing      ? kServingIcon
                           : param == kActivityProcessing ? kProcessingIcon
                                                          : kIdleIcon;
        TaskBarReplaceIcon(this, kIconId, icon);
      }
      return true;
    default:
      return false;
  }
}

void CTrayWnd::Destroy() {
  if (destroyed_) return;
  destroyed_ = true;
  if (iconShown_) TaskBarDeleteIcon(this, kIconId);
  iconShown_ = false;
  loop_.PostQuit(0);
}

void CTrayWnd::OnTrayMessage(unsigned message, unsigned id, unsigned mouseMessage) {
  if (message != WM_TRAY_NOTIFY) return;
  loop_.PostCommand(WM_TRAY_NOTIFY, static_cast<intptr_t>((id & 0xFFFF) << 16 | (mouseMessage & 0xFFFF)));
}
