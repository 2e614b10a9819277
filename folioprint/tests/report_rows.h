// report_rows.h: the drawn text of a report as pdfops.py reads it back, grouped into
// table rows, and the bars of its chart pages.
#pragma once

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "report_env.h"

namespace folioprint_test {

struct TextOp {
  int page = 0;
  double x = 0, y = 0;
  std::string font;
  std::string text;
};

struct RectOp {
  int page = 0;
  double x = 0, y = 0, w = 0, h = 0;
  std::string op, fill;
};

/// JSON string contents as pdfops.py prints them (escapes of quotes, backslashes and
/// \uXXXX below 0x100).
inline std::string jsonText(const std::string& quoted) {
  std::string out;
  for (size_t i = 1; i + 1 < quoted.size(); ++i) {
    if (quoted[i] != '\\') {
      out += quoted[i];
      continue;
    }
    char c = quoted[++i];
    if (c == 'u') {
      unsigned v = std::stoul(quoted.substr(i + 1, 4), nullptr, 16);
      i += 4;
      if (v < 0x80) {
        out += static_cast<char>(v);
      } else {
        out += static_cast<char>(0xC0 | (v >> 6));
        out += static_cast<char>(0x80 | (v & 0x3F));
      }
    } else if (c == 'n') {
      out += '\n';
    } else if (c == 't') {
      out += '\t';
    } else {
      out += c;
    }
  }
  return out;
}

inline std::vector<TextOp> textOps(const std::vector<std::string>& ops) {
  std::vector<TextOp> out;
  int page = 0;
  static const std::regex re("^text (\\S+) (\\S+) (\\S+) \\S+ (\".*\")( matrix .*)?$");
  for (const std::string& l : ops) {
    if (l.rfind("page ", 0) == 0) {
      page = std::stoi(l.substr(5));
      continue;
    }
    std::smatch m;
    if (std::regex_match(l, m, re)) out.push_back({page, std::stod(m[1]), std::stod(m[2]), m[3], jsonText(m[4])});
  }
  return out;
}

inline std::vector<RectOp> rectOps(const std::vector<std::string>& ops) {
  std::vector<RectOp> out;
  int page = 0;
  static const std::regex re("^rect (\\S+) (\\S+) (\\S+) (\\S+) op=(\\S+) fill=(\\S+) .*$");
  for (const std::string& l : ops) {
    if (l.rfind("page ", 0) == 0) {
      page = std::stoi(l.substr(5));
      continue;
    }
    std::smatch m;
    if (std::regex_match(l, m, re))
      out.push_back({page, std::stod(m[1]), std::stod(m[2]), std::stod(m[3]), std::stod(m[4]), m[5], m[6]});
  }
  return out;
}

/// Body rows: Times-Roman texts of one line whose first cell stands at firstX, in
/// page and line order, each row's cells left to right. Lines above minus minTop
/// (title, date and filter block) are left out by the caller's choice of firstX.
inline std::vector<std::vector<std::string>> tableRows(const std::vector<TextOp>& texts, double firstX,
                                                       const std::vector<double>& cellXs) {
  std::map<std::pair<int, double>, std::map<double, std::string>> lines;
  for (const TextOp& t : texts) {
    if (t.font != "Times-Roman") continue;
    lines[{t.page, -t.y}][t.x] = t.text;
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& [key, cells] : lines) {
    auto first = cells.find(firstX);
    if (first == cells.end()) continue;
    std::vector<std::string> row{first->second};
    bool all = true;
    for (double x : cellXs) {
      auto c = cells.find(x);
      if (c == cells.end()) {
        all = false;
        break;
      }
      row.push_back(c->second);
    }
    if (all && cells.size() == cellXs.size() + 1) rows.push_back(row);
  }
  return rows;
}

/// Heights of the chart bars (filled and stroked rectangles) of one colour on a page,
/// left to right.
inline std::vector<double> barHeights(const std::vector<RectOp>& rects, int page, const std::string& fill) {
  std::map<double, double> byX;
  for (const RectOp& r : rects)
    if (r.page == page && r.op == "B" && r.fill == fill) byX[r.x] = r.h;
  std::vector<double> out;
  for (const auto& [x, h] : byX) out.push_back(h);
  return out;
}

/// Texts of a font that contain a fragment.
inline std::vector<TextOp> textsWith(const std::vector<TextOp>& texts, const std::string& fragment,
                                     const std::string& font = "") {
  std::vector<TextOp> out;
  for (const TextOp& t : texts)
    if (t.text.find(fragment) != std::string::npos && (font.empty() || t.font == font)) out.push_back(t);
  return out;
}

}  // namespace folioprint_test
