// C-locale reading of the numbers in SQL result text.
#include "fixed/report_numbers.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace folioprint {
namespace {

// Reads the number at the start of a text by hand or with from_chars, so the process locale cannot
// change the decimal point. Reading stops at the first character that does not fit: "12.50 x"
// gives 12.5.
const char* skipBlanks(const char* p) {
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
  return p;
}

}  // namespace

double readDecimal(const char* text) {
  if (!text) return 0;
  const char* p = skipBlanks(text);
  if (*p == '+') ++p;
  double v = 0;
  auto [end, ec] = std::from_chars(p, p + std::strlen(p), v, std::chars_format::general);
  if (ec != std::errc() || !std::isfinite(v)) return 0;
  return v;
}

int64_t readInteger(const char* text) {
  if (!text) return 0;
  const char* p = skipBlanks(text);
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int64_t v = 0;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  for (; *p >= '0' && *p <= '9'; ++p) {
    int d = *p - '0';
    // Tests before multiplying, since signed overflow is undefined: at v = 922337203685477580 a 7
    // still fits and an 8 clamps.
    if (v > (kMax - d) / 10) return negative ? std::numeric_limits<int64_t>::min() : kMax;
    v = v * 10 + d;
  }
  return negative ? -v : v;
}

}  // namespace folioprint
