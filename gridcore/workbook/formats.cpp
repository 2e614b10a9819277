#include "workbook/formats.h"

#include "workbook/strings.h"

namespace gridcore {

namespace {

struct Builtin {
  int index;
  const char* text;
};

constexpr Builtin kBuiltins[] = {
    {1, "0"},
    {2, "0.00"},
    {3, "#,##0"},
    {4, "#,##0.00"},
    {9, "0%"},
    {10, "0.00%"},
    {11, "0.00E+00"},
    {12, "?/?"},
    {13, "# ??" "/??"},  // split: "??/" would be a trigraph
    {14, "DD.MM.YY"},
    {15, "DD. MMM YY"},
    {16, "DD. MMM"},
    {17, "MMM YY"},
    {18, "h:mm AM/PM"},
    {19, "h:mm:ss AM/PM"},
    {20, "hh:mm"},
    {21, "hh:mm:ss"},
    {22, "DD.MM.YYYY hh:mm"},
    {37, "\"#,##0 _$;-#,##0 _$\""},
    {38, "\"#,##0 _$;[Red]-#,##0 _$\""},
    {39, "\"#,##0.00 _$;-#,##0.00 _$\""},
    {40, "\"#,##0.00 _$;[Red]-#,##0.00 _$\""},
    {45, "\"mm:ss\""},
    {46, "[h]:mm:ss"},
    {47, "mm:ss,0"},
    {48, "\"##0.0E+0\""},
    {49, "@"},
};

}  // namespace

std::string BuiltinFormat(int index) {
  for (const auto& b : kBuiltins)
    if (b.index == index) return b.text;
  return "";
}

std::string GetFormatString(TWorkbookGlobals& g, int index) {
  TBaseRecordList& formats = g.Formats();
  for (size_t i = 0; i < formats.Count(); ++i) {
    const TBaseRecord& r = *formats[i];
    if (r.U16(0) == index) return TExcelString::ReadAt(r, 2, 2).Text();
  }
  return BuiltinFormat(index);
}

int XFCount(TWorkbookGlobals& g) { return static_cast<int>(g.XFs().Count()); }

TXFInfo GetXF(TWorkbookGlobals& g, int index) {
  if (index < 0 || index >= XFCount(g))
    Raise(Msg::IndexOutOfRange, {static_cast<long long>(index), std::string("XF"), 0LL, static_cast<long long>(XFCount(g) - 1)});
  const TBaseRecord& r = *g.XFs()[index];
  TXFInfo x;
  x.font = r.U16(0);
  x.format = r.U16(2);
  uint16_t prot = r.U16(4);
  x.locked = prot & 1;
  x.hidden = prot & 2;
  x.parent = prot >> 4;
  uint8_t b6 = r.U8(6);
  x.halign = b6 & 7;
  x.wrap = b6 & 8;
  x.valign = (r.U16(6) >> 4) & 7;
  uint8_t b8 = r.U8(8);
  x.indent = b8 & 0x0F;
  x.shrink = b8 & 0x10;
  uint16_t borders = r.U16(10);
  x.border_left = borders & 0x0F;
  x.border_right = (borders >> 4) & 0x0F;
  x.border_top = (borders >> 8) & 0x0F;
  x.border_bottom = (borders >> 12) & 0x0F;
  uint16_t c12 = r.U16(12);
  uint32_t c14 = r.U32(14);
  x.color_left = (c12 & 0x7F) - 7;
  x.color_right = ((c12 >> 7) & 0x7F) - 7;
  x.color_top = (c14 & 0x7F) - 7;
  x.color_bottom = ((c14 >> 7) & 0x7F) - 7;
  x.pattern = c14 >> 26;
  uint16_t p = r.U16(18);
  x.pattern_fore = (p & 0x7F) - 8;
  x.pattern_back = ((p >> 7) & 0x7F) - 8;
  return x;
}

TFontInfo GetFont(TWorkbookGlobals& g, int index) {
  int i = index >= 4 ? index - 1 : index;
  int n = static_cast<int>(g.Fonts().Count());
  if (i < 0 || i >= n)
    Raise(Msg::IndexOutOfRange, {static_cast<long long>(index), std::string("Font"), 0LL, static_cast<long long>(n)});
  const TBaseRecord& r = *g.Fonts()[i];
  TFontInfo f;
  f.height = r.U16(0);
  uint16_t opt = r.U16(2);
  f.color = r.U16(4) - 8;
  f.weight = r.U16(6);
  uint16_t esc = r.U16(8);
  switch (r.U8(10)) {
    case 1: f.underline = 1; break;
    case 2: f.underline = 2; break;
    case 0x21: f.underline = 3; break;
    case 0x22: f.underline = 4; break;
    default: f.underline = 0;
  }
  f.style = (f.weight == 700 ? 1 : 0) | ((opt & 2) ? 2 : 0) | ((opt & 8) ? 4 : 0) | (esc == 1 ? 8 : 0) | (esc == 2 ? 16 : 0);
  f.name = TExcelString::ReadAt(r, 14, 1).Text();
  return f;
}

}  // namespace gridcore
