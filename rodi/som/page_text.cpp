// som/page_text.cpp: the pages' text helpers, to the rules of the script language.
#include "som/page_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace pagetext {

namespace {

// The script engine's dates reach 8.64e15 ms either side of 1970.
constexpr double kDateLimitMs = 8.64e15;
constexpr int64_t kDayMs = 86400000;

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

std::string UtcDateTimeText(double seconds) {
  const double ms = std::trunc(seconds * 1000);
  if (!(ms >= -kDateLimitMs && ms <= kDateLimitMs)) return "";
  const auto whole = static_cast<int64_t>(ms);
  int64_t days = whole / kDayMs, inDay = whole % kDayMs;
  if (inDay < 0) {
    --days;
    inDay += kDayMs;
  }
  // The proleptic Gregorian date of a day count (the civil-from-days reckoning, in eras
  // of 400 years from 0000-03-01), so no C library limit on years applies.
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t dayOfEra = z - era * 146097;
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t mp = (5 * dayOfYear + 2) / 153;
  const int day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  const int secondOfDay = static_cast<int>(inDay / 1000);
  std::string text = std::to_string(static_cast<long long>(year));
  for (auto [separator, field] : {std::pair{'-', month}, {'-', day}, {' ', secondOfDay / 3600},
                                  {':', secondOfDay / 60 % 60}, {':', secondOfDay % 60}}) {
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
