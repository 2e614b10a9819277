// gridcore's one value type: a small tagged union carrying the automation type
// numbers that callers use (0 empty, 1 null, 2-6 numbers, 7 date, 8 string,
// 11 boolean, 16-20 integers). Strings are UTF-8.
#pragma once

#include <cstdint>
#include <string>

namespace gridcore {

class Variant {
 public:
  enum Type : uint16_t {
    kEmpty = 0,
    kNull = 1,
    kI2 = 2,
    kI4 = 3,
    kR4 = 4,
    kR8 = 5,
    kCurrency = 6,
    kDate = 7,
    kString = 8,
    kBool = 11,
    kI1 = 16,
    kUI1 = 17,
    kUI2 = 18,
    kUI4 = 19,
    kI8 = 20,
  };

  Variant() = default;
  static Variant Empty() { return Variant(); }
  static Variant Null() { return Make(kNull); }
  static Variant Int(int64_t v, Type t = kI4) {
    Variant x = Make(t);
    x.i_ = v;
    return x;
  }
  static Variant Double(double v, Type t = kR8) {
    Variant x = Make(t);
    x.d_ = v;
    return x;
  }
  // Currency in units of 1/10000.
  static Variant Currency(int64_t scaled) {
    Variant x = Make(kCurrency);
    x.i_ = scaled;
    return x;
  }
  // An automation date: days since 1899-12-30, the fraction is the time of day.
  static Variant Date(double days) {
    Variant x = Make(kDate);
    x.d_ = days;
    return x;
  }
  static Variant String(std::string s) {
    Variant x = Make(kString);
    x.s_ = std::move(s);
    return x;
  }
  static Variant Bool(bool b) {
    Variant x = Make(kBool);
    x.i_ = b ? 1 : 0;
    return x;
  }

  Type type() const { return type_; }
  bool IsEmpty() const { return type_ == kEmpty; }
  bool IsNumber() const;
  // The number of a numeric, date or boolean value; 0 for others.
  double AsDouble() const;
  bool AsBool() const { return AsDouble() != 0; }
  const std::string& Str() const { return s_; }
  // Text form in the C locale: numbers with ".", booleans "True"/"False",
  // dates "YYYY-MM-DD[ HH:MM:SS]".
  std::string ToText() const;

  bool operator==(const Variant& o) const {
    return type_ == o.type_ && i_ == o.i_ && (d_ == o.d_ || (d_ != d_ && o.d_ != o.d_)) && s_ == o.s_;
  }

 private:
  static Variant Make(Type t) {
    Variant x;
    x.type_ = t;
    return x;
  }
  bool IsIntegerType() const;
  Type type_ = kEmpty;
  int64_t i_ = 0;
  double d_ = 0;
  std::string s_;
};

// "%.15g"-style shortest text that reads back as the same double, C locale.
std::string FormatDouble(double d);
// Date text of an automation date: "YYYY-MM-DD", plus " HH:MM:SS" with a time part.
std::string FormatDate(double days);

}  // namespace gridcore
