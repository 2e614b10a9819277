// taskbar.cpp: the notification-area icon calls.
#include <basekit/taskbar.h>

#include <string>

namespace {

constexpr size_t kAddTipMax = 63;
constexpr size_t kSetTipMax = 62;

// At most max characters, never ending inside a UTF-8 sequence.
std::string CutTip(const char* tip, size_t max) {
  std::string text = tip ? tip : "";
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (chars++ == max) return text.substr(0, i);
  }
  return text;
}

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
