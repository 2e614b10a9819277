// som/page_text.cpp: the pages' text helpers, to the rules of the script language.
#include "som/page_text.h"

#include <sqlite3.h>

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

bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A value's text as a page reads it: "" for NULL, up to the first NUL.
std::string_view ValueText(sqlite3_value* value) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
  if (!text) return {};
  return std::string_view(text, strnlen(text, static_cast<size_t>(sqlite3_value_bytes(value))));
}

// Number() of the value's text; false where that is left to the script.
bool ValueNumber(sqlite3_value* value, double* number) {
  switch (sqlite3_value_type(value)) {
    case SQLITE_NULL:
      *number = 0;
      return true;
    case SQLITE_INTEGER:
      *number = static_cast<double>(sqlite3_value_int64(value));
      return true;
    default:
      return DecimalNumber(ValueText(value), number);
  }
}

void SetText(sqlite3_context* context, const std::string& text) {
  sqlite3_result_text(context, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void SqlHtmlText(sqlite3_context* context, int, sqlite3_value** args) {
  const std::string_view text = ValueText(args[0]);
  if (text.find_first_of("&<>\"'") == std::string_view::npos)
    sqlite3_result_text(context, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  else
    SetText(context, HtmlText(std::string(text)));
}

// ordered_text(n, text...): the rows' texts joined, rows in the order of n.
struct OrderedRows {
  std::vector<std::pair<sqlite3_int64, std::string>> rows;
  bool missing = false;  // a text of a row was NULL
};

OrderedRows* RowsOf(sqlite3_context* context, bool make) {
  auto** slot = static_cast<OrderedRows**>(sqlite3_aggregate_context(context, make ? sizeof(OrderedRows*) : 0));
  if (!slot) return nullptr;
  if (!*slot && make) *slot = new OrderedRows;
  return *slot;
}

void SqlOrderedTextStep(sqlite3_context* context, int argc, sqlite3_value** args) {
  if (sqlite3_value_type(args[0]) == SQLITE_NULL) return;
  OrderedRows* rows = RowsOf(context, true);
  if (!rows) {
    sqlite3_result_error_nomem(context);
    return;
  }
  std::string text;
  text.reserve(256);
  for (int i = 1; i < argc; ++i) {
    if (sqlite3_value_type(args[i]) == SQLITE_NULL) rows->missing = true;
    text.append(ValueText(args[i]));
  }
  rows->rows.emplace_back(sqlite3_value_int64(args[0]), std::move(text));
}

void SqlOrderedTextFinal(sqlite3_context* context) {
  std::unique_ptr<OrderedRows> rows(RowsOf(context, false));
  if (!rows || rows->missing) return;
  std::stable_sort(rows->rows.begin(), rows->rows.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string text;
  for (const auto& row : rows->rows) text += row.second;
  SetText(context, text);
}

void SqlLocalDateTimeText(sqlite3_context* context, int, sqlite3_value** args) {
  double seconds = 0;
  if (!ValueNumber(args[0], &seconds)) return;
  const std::string text = LocalDateTimeText(seconds);
  if (!text.empty()) SetText(context, text);
}

void SqlDurationText(sqlite3_context* context, int, sqlite3_value** args) {
  double seconds = 0;
  if (ValueNumber(args[0], &seconds)) SetText(context, DurationText(seconds));
}

void SqlFixedText(sqlite3_context* context, int, sqlite3_value** args) {
  double value = 0;
  const int digits = sqlite3_value_int(args[1]);
  if (digits >= 0 && digits <= 20 && ValueNumber(args[0], &value)) SetText(context, FixedText(value, digits));
}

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

std::string HtmlText(const std::string& text) {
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
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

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

std::string FixedText(double value, int digits) {
  if (std::isnan(value)) return "NaN";
  value += 0.0;  // -0 has no sign here
  std::string sign;
  if (value < 0) {
    sign = "-";
    value = -value;
  }
  if (value >= 1e21) return sign + NumberText(value);
  char text[512];
  // The C library rounds exact halves to even; the script language takes the larger.
  const double scaled = std::ldexp(value, digits + 1);
  const bool half = scaled == std::floor(scaled) && std::fmod(scaled, 2) == 1;
  if (!half) {
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return sign + text;
  }
  // The exact value has one digit more, a 5: drop it and carry one into the rest.
  std::snprintf(text, sizeof text, "%.*f", digits + 1, value);
  std::string out(text);
  out.pop_back();
  if (!out.empty() && out.back() == '.') out.pop_back();
  int i = static_cast<int>(out.size()) - 1;
  for (; i >= 0; --i) {
    if (out[i] == '.') continue;
    if (out[i] != '9') {
      ++out[i];
      break;
    }
    out[i] = '0';
  }
  if (i < 0) out.insert(out.begin(), '1');
  return sign + out;
}

bool DecimalNumber(std::string_view text, double* value) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  if (text.empty()) {
    *value = 0;
    return true;
  }
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // digits [. digits] or . digits, then e [sign] digits
  size_t i = 0, mantissaDigits = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i) ++mantissaDigits;
  if (i < text.size() && text[i] == '.')
    for (++i; i < text.size() && IsDigit(text[i]); ++i) ++mantissaDigits;
  if (mantissaDigits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exponentDigits = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i) ++exponentDigits;
    if (exponentDigits == 0) return false;
  }
  if (i != text.size()) return false;
  double number = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // Beyond the range of numbers the script has Infinity or 0: left to it.
  if (error != std::errc() || end != text.data() + text.size()) return false;
  *value = negative ? -number : number;
  return true;
}

void RegisterSqlFunctions(sqlite3* db) {
  constexpr int kPure = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
  sqlite3_create_function(db, "html_text", 1, kPure, nullptr, SqlHtmlText, nullptr, nullptr);
  // The local time depends on the zone the process runs in.
  sqlite3_create_function(db, "local_datetime_text", 1, SQLITE_UTF8, nullptr, SqlLocalDateTimeText, nullptr,
                          nullptr);
  sqlite3_create_function(db, "duration_text", 1, kPure, nullptr, SqlDurationText, nullptr, nullptr);
  sqlite3_create_function(db, "fixed_text", 2, kPure, nullptr, SqlFixedText, nullptr, nullptr);
  sqlite3_create_function(db, "ordered_text", -1, kPure, nullptr, nullptr, SqlOrderedTextStep, SqlOrderedTextFinal);
}

}  // namespace pagetext
