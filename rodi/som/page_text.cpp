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

std::string Pad2(double n) { return n < 10 ? std::string("0").append(NumberText(n)) : NumberText(n); }

}  // namespace

std::string NumberText(double value) {
  if (std::isnan(value)) return "NaN";
  if (value == 0) return "0";
  if (value < 0) return std::string("-").append(NumberText(-value));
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
  const std::string exponent = std::string(n - 1 < 0 ? "-" : "+").append(std::to_string(std::abs(n - 1)));
  return digits.substr(0, 1) + (k > 1 ? std::string(".").append(digits, 1) : "") + "e" + exponent;
}

std::optional<double> PlainNumber(std::string_view text) {
  static constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  constexpr int kMaxDigits = 15;
  const bool negative = !text.empty() && text[0] == '-';
  int64_t digits = 0;
  int count = 0, fraction = -1;  // digits after the point; -1 without a point
  for (size_t i = negative ? 1 : 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' && fraction < 0 && count > 0) {
      fraction = 0;
      continue;
    }
    if (c < '0' || c > '9' || ++count > kMaxDigits) return std::nullopt;
    digits = digits * 10 + (c - '0');
    if (fraction >= 0) ++fraction;
  }
  if (count == 0 || fraction == 0) return std::nullopt;
  const double value = static_cast<double>(digits) / kPowersOfTen[fraction < 0 ? 0 : fraction];
  return negative ? -value : value;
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
