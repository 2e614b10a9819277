// platform/msgbox.h: message boxes.
//
// A server has no desktop to show a box on: the text goes to standard error as
// "<caption>: <text>", one line per line of text, and the box is answered OK.
#pragma once

#include <platform/export.h>

namespace platform {

enum : unsigned {
  MB_OK = 0x00,
  MB_ICONERROR = 0x10,
  MB_ICONWARNING = 0x30,
  MB_ICONINFORMATION = 0x40,
  IDOK = 1,
};

/// Shows text under caption (either may be null); returns IDOK.
PLATFORM_API int MessageBox(const char* text, const char* caption, unsigned type);

}  // namespace platform
