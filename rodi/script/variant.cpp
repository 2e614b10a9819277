// variant.cpp: Variant's conversions and the locale-free number formatting and
// parsing they share with the script engine.
#include "script/variant.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

namespace scr {

Variant::Variant(CDispObject* object) {
  if (object)
    v_ = CRef<CDispObject>(object);
  else
    v_ = NullTag{};
}

std::string FormatNumber(double value) {
  if (std::isnan(value)) return "NaN";
  if (value == 0) return "0";  // also -0
  if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
  std::string out = value < 0 ? "-" : "";
  // Shortest round-trip digits, then laid out as Number.prototype.toString does.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  size_t e = sci.find('e');
  std::string digits;
  for (size_t i = 0; i < e; ++i)
    if (sci[i] != '.') digits += sci[i];
  int exp = std::stoi(sci.substr(e + 1));
  int k = static_cast<int>(digits.size());
  int n = exp + 1;  // position of the decimal point
  if (k <= n && n <= 21) {
    out += digits + std::string(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, 0, static_cast<size_t>(n));
    out += '.';
    out.append(digits, static_cast<size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += n - 1 >= 0 ? "e+" : "e-";
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

double ParseNumber(std::string_view text) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (text.empty()) return 0;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    double v = 0;
    for (char c : text.substr(2)) {
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return kNaN;
      v = v * 16 + d;
    }
    return v;
  }
  double sign = 1;
  if (text[0] == '+' || text[0] == '-') {
    if (text[0] == '-') sign = -1;
    text.remove_prefix(1);
  }
  if (text == "Infinity") return sign * std::numeric_limits<double>::infinity();
  // from_chars takes "inf", "nan" and hexadecimal floats, which scripts do not.
  if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.')) return kNaN;
  double v = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range && res.ptr == text.data() + text.size()) {
    // Overflow is Infinity, underflow 0; from_chars leaves the value alone.
    size_t e = text.find_first_of("eE");
    bool tiny = e != std::string_view::npos ? text.substr(e + 1).starts_with('-')
                                            : text.starts_with("0.") || text.starts_with('.');
    v = tiny ? 0 : std::numeric_limits<double>::infinity();
  } else if (res.ec != std::errc() || res.ptr != text.data() + text.size()) {
    return kNaN;
  }
  return sign * v;
}

int32_t DoubleToInt32(double value) {
  if (!std::isfinite(value)) return 0;
  double t = std::trunc(value);
  double m = std::fmod(t, 4294967296.0);
  if (m < 0) m += 4294967296.0;
  return static_cast<int32_t>(static_cast<uint32_t>(m));
}

bool Variant::ToBool() const {
  switch (Type()) {
    case VarType::Empty:
    case VarType::Null:
      return false;
    case VarType::Bool:
      return std::get<bool>(v_);
    case VarType::Int:
      return std::get<int32_t>(v_) != 0;
    case VarType::Double: {
      double d = std::get<double>(v_);
      return d != 0 && !std::isnan(d);
    }
    case VarType::String:
      return !std::get<std::string>(v_).empty();
    default:
      return true;  // objects, dates and arrays
  }
}

double Variant::ToDouble() const {
  switch (Type()) {
    case VarType::Empty:
    case VarType::Null:
      return 0;
    case VarType::Bool:
      return std::get<bool>(v_) ? 1 : 0;
    case VarType::Int:
      return std::get<int32_t>(v_);
    case VarType::Double:
      return std::get<double>(v_);
    case VarType::String:
      return ParseNumber(std::get<std::string>(v_));
    case VarType::Date:
      return std::get<DateTag>(v_).ms;
    default:
      return ParseNumber(ToString());
  }
}

int32_t Variant::ToInt32() const {
  if (Type() == VarType::Int) return std::get<int32_t>(v_);
  return DoubleToInt32(ToDouble());
}

std::string Variant::ToString() const {
  switch (Type()) {
    case VarType::Empty:
    case VarType::Null:
      return "";
    case VarType::Bool:
      return std::get<bool>(v_) ? "true" : "false";
    case VarType::Int:
      return std::to_string(std::get<int32_t>(v_));
    case VarType::Double:
      return FormatNumber(std::get<double>(v_));
    case VarType::String:
      return std::get<std::string>(v_);
    case VarType::Date: {
      double ms = std::get<DateTag>(v_).ms;
      if (!std::isfinite(ms)) return "Invalid Date";
      double secs = std::floor(ms / 1000);
      time_t t = static_cast<time_t>(secs);
      struct tm tm {};
      gmtime_r(&t, &tm);
      char buf[64];
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                    tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms - secs * 1000));
      return buf;
    }
    case VarType::Object:
      return "[object Object]";
    case VarType::Array: {
      std::string out;
      const auto& items = std::get<std::vector<Variant>>(v_);
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        out += items[i].ToString();
      }
      return out;
    }
    case VarType::Bytes: {
      const auto& bytes = std::get<std::vector<uint8_t>>(v_);
      return std::string(bytes.begin(), bytes.end());
    }
  }
  return "";
}

const std::string& Variant::GetString() const {
  static const std::string kNone;
  const std::string* s = std::get_if<std::string>(&v_);
  return s ? *s : kNone;
}

CDispObject* Variant::GetObject() const {
  if (Type() != VarType::Object) return nullptr;
  return std::get<CRef<CDispObject>>(v_).get();
}

double Variant::GetDate() const {
  if (Type() != VarType::Date) return std::numeric_limits<double>::quiet_NaN();
  return std::get<DateTag>(v_).ms;
}

const std::vector<Variant>& Variant::GetArray() const {
  static const std::vector<Variant> kNone;
  if (Type() != VarType::Array) return kNone;
  return std::get<std::vector<Variant>>(v_);
}

const std::vector<uint8_t>& Variant::GetBytes() const {
  static const std::vector<uint8_t> kNone;
  if (Type() != VarType::Bytes) return kNone;
  return std::get<std::vector<uint8_t>>(v_);
}

bool Variant::operator==(const Variant& other) const { return v_ == other.v_; }

}  // namespace scr
