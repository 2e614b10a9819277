/*
 * Turns a typed cell value into a number or into display text. ToText picks the conversion by the
 * type tag: dates go through FormatDate, and numeric types through AsDouble and FormatDouble.
 * Integers, booleans and currency share the integer field, floating types and dates the double.
 */
#include "gridcore/variant.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace gridcore {

bool Variant::IsIntegerType() const {
  switch (type_) {
    case kI2: case kI4: case kI1: case kUI1: case kUI2: case kUI4: case kI8: case kBool:
      return true;
    default:
      return false;
  }
}

bool Variant::IsNumber() const {
  switch (type_) {
    case kI2: case kI4: case kR4: case kR8: case kCurrency:
    case kI1: case kUI1: case kUI2: case kUI4: case kI8:
      return true;
    default:
      return false;
  }
}

double Variant::AsDouble() const {
  if (IsIntegerType()) return static_cast<double>(i_);
  // Currency is an integer count of ten-thousandths, so 12345 gives 1.2345.
  if (type_ == kCurrency) return static_cast<double>(i_) / 10000.0;
  if (type_ == kR4 || type_ == kR8 || type_ == kDate) return d_;
  return 0;
}

std::string FormatDouble(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  // Shortest form that reads back exactly; to_chars ignores the locale.
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

std::string FormatDate(double days) {
  if (!std::isfinite(days)) return FormatDouble(days);
  // Whole seconds, rounded, so 0.5 s drift of a stored time does not show.
  double total = std::floor(days * 86400.0 + 0.5);
  long long secs_total = static_cast<long long>(total);
  // Rounds towards minus infinity so that secs stays within 0 to 86399: a total of -1 gives day -1
  // and 86399 seconds, that is 23:59:59.
  long long day = secs_total >= 0 ? secs_total / 86400 : -((-secs_total + 86399) / 86400);
  long long secs = secs_total - day * 86400;
  // Days since 1899-12-30 to a civil date (days from 1970-01-01 algorithm).
  long long z = day - 25569 + 719468;
  // The computed year starts in March, so January and February move to the next one below. Day
  // 25569 gives z 719468, era 4, yoe 369, doy 306 and mp 10, which ends as 1970-01-01.
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  long long dd = doy - (153 * mp + 2) / 5 + 1;
  long long mm = mp < 10 ? mp + 3 : mp - 9;
  if (mm <= 2) ++y;
  char buf[96];
  if (secs == 0)
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", y, mm, dd);
  else
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld", y, mm, dd, secs / 3600,
                  secs / 60 % 60, secs % 60);
  return buf;
}

std::string Variant::ToText() const {
  switch (type_) {
    case kEmpty: case kNull: return "";
    case kString: return s_;
    case kBool: return i_ ? "True" : "False";
    case kDate: return FormatDate(d_);
    default: return FormatDouble(AsDouble());
  }
}

}  // namespace gridcore
