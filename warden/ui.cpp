// warden/ui.cpp: the headless stand-in of the window.
#include "ui.h"

#include <platform/msgbox.h>

// Stands in for the window when there is no display: calls only store what they are given, and
// MessageBox writes its text out, then returns the answer UnattendedAnswer derives from the box
// type.
int UnattendedAnswer(unsigned type) {
  // Masking drops the icon bits: MB_YESNOCANCEL | MB_ICONERROR is 0x13, which becomes 0x03.
  switch (type & MB_TYPEMASK) {
    case MB_YESNOCANCEL: return IDCANCEL;
    case MB_YESNO: return IDNO;
    default: return IDOK;
  }
}

bool CHeadlessUI::CreateWindow(const std::string& title, CommandSink sink) {
  title_ = title;
  sink_ = std::move(sink);
  return true;
}

void CHeadlessUI::DestroyWindow() {
  sink_ = nullptr;
  visible_ = false;
}

int CHeadlessUI::MessageBox(const std::string& text, const std::string& title, unsigned type) {
  platform::MessageBox(text.c_str(), title.c_str(), type);
  return UnattendedAnswer(type);
}

void CHeadlessUI::ShowAbout(const AboutInfo& about) {
  platform::MessageBox((about.appName + "\n" + about.version + "\n" + about.copyright).c_str(), "About", 0);
}
