// Read access to the XF, FONT and FORMAT records of the globals: what the
// adapter reports as a cell's format.
#pragma once

#include <string>

#include "workbook/workbook.h"

namespace gridcore {

// Built-in number format text for index 0..49 (empty where none).
std::string BuiltinFormat(int index);
// The FORMAT record's text for the index, else the built-in text.
std::string GetFormatString(TWorkbookGlobals& g, int index);

struct TFontInfo {
  int height = 0;     // twentieths of a point
  int style = 0;      // bit 0 bold, 1 italic, 2 strikeout, 3 superscript, 4 subscript
  int color = 0;      // colour index minus 8
  int weight = 0;
  int underline = 0;  // 1 single, 2 double, 3 single accounting, 4 double accounting
  std::string name;
};

struct TXFInfo {
  int font = 0, format = 0;
  bool locked = false, hidden = false;
  int parent = 0;
  int halign = 0, valign = 0, indent = 0;
  bool wrap = false, shrink = false;
  int border_left = 0, border_right = 0, border_top = 0, border_bottom = 0;
  int color_left = 0, color_right = 0, color_top = 0, color_bottom = 0;
  int pattern = 0, pattern_fore = 0, pattern_back = 0;
};

int XFCount(TWorkbookGlobals& g);
TXFInfo GetXF(TWorkbookGlobals& g, int index);
// Font by the index an XF holds (BIFF8 has no font 4: later indexes are one up).
TFontInfo GetFont(TWorkbookGlobals& g, int index);

}  // namespace gridcore
