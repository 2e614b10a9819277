// Checks of the printf formats that come from the captions file.
#include "caption_format.h"

#include <cstdio>
#include <vector>

namespace folioprint {
namespace {

/// The conversions of a format in order ('s', 'd', 'i', or '?' for anything else);
/// false when a conversion is cut off or has a width of more than two digits.
bool conversions(std::string_view f, std::vector<char>& out) {
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') continue;
    ++i;
    if (i < f.size() && f[i] == '%') continue;
    size_t start = i;
    while (i < f.size() && std::string_view("-+ #0").find(f[i]) != std::string_view::npos) ++i;
    size_t digits = i;
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') ++i;
    // A width of more than two digits would only blow the line up.
    if (i - digits > 2 || i >= f.size()) return false;
    char c = f[i];
    if (c == 's') {
      // A text takes no flags or width here: "%s" as it stands.
      if (i != start) return false;
      out.push_back('s');
    } else if (c == 'd' || c == 'i') {
      out.push_back(c);
    } else {
      out.push_back('?');
    }
  }
  return true;
}

}  // namespace

bool isTitleFormat(std::string_view format) {
  std::vector<char> c;
  return conversions(format, c) && c.size() == 1 && c[0] == 's';
}

bool isSummaryFormat(std::string_view format) {
  std::vector<char> c;
  if (!conversions(format, c) || c.size() != 4 || c[0] != 's') return false;
  for (size_t i = 1; i < 4; ++i)
    if (c[i] != 'd' && c[i] != 'i') return false;
  return true;
}

std::string formatTitle(const std::string& format, const std::string& fallback, const std::string& value) {
  const std::string& f = isTitleFormat(format) ? format : fallback;
  int n = std::snprintf(nullptr, 0, f.c_str(), value.c_str());
  if (n < 0) return f;
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), f.c_str(), value.c_str());
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string formatSummary(const std::string& format, const std::string& fallback, const std::string& money, int hours,
                          int minutes, int seconds) {
  const std::string& f = isSummaryFormat(format) ? format : fallback;
  int n = std::snprintf(nullptr, 0, f.c_str(), money.c_str(), hours, minutes, seconds);
  if (n < 0) return f;
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), f.c_str(), money.c_str(), hours, minutes, seconds);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace folioprint
