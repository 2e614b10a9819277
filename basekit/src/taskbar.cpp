// taskbar.cpp: the notification-area icon calls.
#include <basekit/taskbar.h>
#include <basekit/utf8cut.h>

#include <string>

namespace {

constexpr size_t kAddTipMax = 63;
constexpr size_t kSetTipMax = 62;

std::string CutTip(const char* tip, size_t max) { return bsv::CutUtf8(tip ? tip : "", max); }

}  // namespace

bool TaskBarAddIcon(platform::ITrayWindow* window, unsigned id, const char* icon, const char* tip,
                    unsigned callbackMessage) {
  platform::NotifyIconData data;
  data.window = window;
  data.id = id;
  data.flags = platform::NIF_MESSAGE | platform::NIF_ICON | platform::NIF_TIP;
  data.callbackMessage = callbackMessage;
  data.icon = icon ? icon : "";
  data.tip = CutTip(tip, kAddTipMax);
  return platform::ShellNotifyIcon(platform::NIM_ADD, data);
}

bool TaskBarReplaceIcon(platform::ITrayWindow* window, unsigned id, const char* icon) {
  platform::NotifyIconData data;
  data.window = window;
  data.id = id;
  data.flags = platform::NIF_ICON;
  data.icon = icon ? icon : "";
  return platform::ShellNotifyIcon(platform::NIM_MODIFY, data);
}

bool TaskBarSetHint(platform::ITrayWindow* window, unsigned id, const char* tip) {
  platform::NotifyIconData data;
  data.window = window;
  data.id = id;
  data.flags = platform::NIF_TIP;
  data.tip = CutTip(tip, kSetTipMax);
  return platform::ShellNotifyIcon(platform::NIM_MODIFY, data);
}

bool TaskBarDeleteIcon(platform::ITrayWindow* window, unsigned id) {
  platform::NotifyIconData data;
  data.window = window;
  data.id = id;
  return platform::ShellNotifyIcon(platform::NIM_DELETE, data);
}

bool TaskBarTrackPopupMenu(platform::ITrayWindow* window, unsigned id, const std::vector<platform::MenuItem>& items) {
  return platform::ShowTrayMenu(window, id, items);
}
