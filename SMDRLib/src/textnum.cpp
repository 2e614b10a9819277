// Numbers in the C locale and the library's SQL quoting.
#include "textnum.h"

#include <charconv>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <locale.h>

namespace smdr {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

locale_t cLocale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

long long parseWhole(const char* text) {
  if (!text) return 0;
  const char* p = text;
  while (isBlank(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  long long value = 0;
  for (; isDigit(*p); ++p) {
    int d = *p - '0';
    if (value > (LLONG_MAX - d) / 10) return negative ? LLONG_MIN : LLONG_MAX;
    value = value * 10 + d;
  }
  return negative ? -value : value;
}

double parseDecimal(const char* text) {
  if (!text) return 0;
  return strtod_l(text, nullptr, cLocale());
}

std::string formatG(double value) {
  char buf[64];
  // to_chars with a precision formats as printf's %g does in the C locale.
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 6);
  return std::string(buf, r.ptr);
}

std::string formatInt(long long value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

bool isNumber(std::string_view s) {
  size_t i = 0, n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < n && isDigit(s[i])) ++i, ++digits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && isDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < n && isDigit(s[i])) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == n;
}

bool isBareValue(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return equalsNoCase(s, "null") || isNumber(s);
}

void appendQuoted(std::string& sql, const char* text) {
  sql += '\'';
  for (const char* p = text ? text : "";;) {
    const char* quote = std::strchr(p, '\'');
    if (!quote) {
      sql += p;
      break;
    }
    sql.append(p, static_cast<size_t>(quote - p) + 1);
    sql += '\'';
    p = quote + 1;
  }
  sql += '\'';
}

std::string sqlValue(const char* text) {
  if (!text || std::string_view(text) == "null") return "null";
  if (isNumber(text)) return text;
  std::string out;
  appendQuoted(out, text);
  return out;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace smdr
