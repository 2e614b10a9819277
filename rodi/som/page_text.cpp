// som/page_text.cpp: the pages' text helpers, to the rules of the script language.
#include "som/page_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

namespace pagetext {

namespace {

// The years the script engine takes the local time's offset for as they are, from
// 1971 to 2037 (UTC); for others it reckons with a year of the same calendar.
constexpr double kFirstLocalMs = 31536000000.0;
constexpr double kEndLocalMs = 2145916800000.0;

std::string Pad2(double n) { return n < 10 ? "0" + NumberText(n) : NumberText(n); }

}  // namespace

std::string NumberText(double value) {
  if (std::isnan(value)) return "NaN";
  if (value == 0) return "0";
  if (value < 0) return "-" + NumberText(-value);
  if (std::isinf(value)) return "Infinity";
  // Whole numbers below 1e21 are their plain digits.
  if (value < 1e15 && value == std::floor(value)) return std::to_string(static_cast<long long>(value));
  // The shortest digits that read back, and where the point goes: value = 0.digits * 10^n.
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string mantissa(buffer, end);
  const size_t e = mantissa.find('e');
  const int n = std::atoi(mantissa.c_str() + e + 1) + 1;
  std::string digits;
  for (size_t i = 0; i < e; ++i)
    if (mantissa[i] != '.') digits += mantissa[i];
  const int k = static_cast<int>(digits.size());
  if (k <= n && n <= 21) return digits + std::string(n - k, '0');
  if (0 < n && n <= 21) return digits.substr(0, n) + "." + digits.substr(n);
  if (-6 < n && n <= 0) return "0." + std::string(-n, '0') + digits;
  const std::string exponent = (n - 1 < 0 ? "-" : "+") + std::to_string(std::abs(n - 1));
  return digits.substr(0, 1) + (k > 1 ? "." + digits.substr(1) : "") + "e" + exponent;
}

std::string MarkupText(const std::string& text, const char* apostrophe) {
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += apostrophe;
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string HtmlText(const std::string& text) { return MarkupText(text, "&#39;"); }

std::string LocalDateTimeText(double seconds) {
  const double ms = std::trunc(seconds * 1000);
  if (!(ms >= kFirstLocalMs && ms < kEndLocalMs)) return "";
  const auto whole = static_cast<int64_t>(ms);
  time_t t = static_cast<time_t>(whole / 1000 - (whole % 1000 < 0 ? 1 : 0));
  struct tm local {};
  if (!localtime_r(&t, &local)) return "";
  std::string text = std::to_string(static_cast<long long>(local.tm_year) + 1900);
  for (auto [separator, field] : {std::pair{'-', local.tm_mon + 1}, {'-', local.tm_mday}, {' ', local.tm_hour},
                                  {':', local.tm_min}, {':', local.tm_sec}}) {
    text += separator;
    text += static_cast<char>('0' + field / 10);
    text += static_cast<char>('0' + field % 10);
  }
  return text;
}

std::string DurationText(double seconds) {
  double s = std::isnan(seconds) ? 0 : std::floor(seconds);
  if (!(s > 0)) s = 0;
  return NumberText(std::floor(s / 3600)) + ":" + Pad2(std::fmod(std::floor(s / 60), 60)) + ":" +
         Pad2(std::fmod(s, 60));
}

}  // namespace pagetext
