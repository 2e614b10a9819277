// script/variant.h: Variant, the one value type between C++ members and scripts.
//
// A Variant is empty (a missing argument or undefined), null, a boolean, a 32-bit
// integer, a double, UTF-8 text, a date, an object reference, an array of
// Variants or a byte array. Script numbers that are whole and fit 32 bits arrive
// as integers, others as doubles, as JScript handed them to automation objects.
//
// The To... conversions follow the script language's rules (ToNumber, ToInt32,
// ToBoolean, number formatting), except that empty and null convert to "" and 0,
// as an absent automation value did. Numbers are formatted and parsed without
// the process locale.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "script/object.h"

namespace scr {

enum class VarType { Empty, Null, Bool, Int, Double, String, Date, Object, Array, Bytes };

class Variant {
public:
  Variant() = default;
  Variant(bool value) : v_(value) {}
  Variant(int32_t value) : v_(value) {}
  /// Any other integer: an Int when it fits 32 bits, else a Double.
  template <class I,
            std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, int32_t>, int> = 0>
  Variant(I value) {
    if (std::in_range<int32_t>(value))
      v_ = static_cast<int32_t>(value);
    else
      v_ = static_cast<double>(value);
  }
  Variant(double value) : v_(value) {}
  Variant(const char* text) : v_(std::string(text ? text : "")) {}
  Variant(std::string text) : v_(std::move(text)) {}
  Variant(std::string_view text) : v_(std::string(text)) {}
  /// An object reference (counted); a null pointer gives a null Variant.
  Variant(CDispObject* object);
  template <class T>
  Variant(const CRef<T>& object) : Variant(static_cast<CDispObject*>(object.get())) {}
  Variant(std::vector<Variant> items) : v_(std::move(items)) {}
  Variant(std::vector<uint8_t> bytes) : v_(std::move(bytes)) {}

  static Variant Null() { return Variant(NullTag{}); }
  /// A date as milliseconds since 1970-01-01 UTC, the script Date's time value.
  static Variant Date(double msSinceEpoch) { return Variant(DateTag{msSinceEpoch}); }

  VarType Type() const { return static_cast<VarType>(v_.index()); }
  bool IsEmpty() const { return Type() == VarType::Empty; }
  bool IsNull() const { return Type() == VarType::Null; }
  /// Empty or null: no value at all.
  bool IsNothing() const { return IsEmpty() || IsNull(); }

  bool ToBool() const;
  double ToDouble() const;
  /// ToInt32 of the script language: NaN and infinities give 0, others wrap modulo 2^32.
  int32_t ToInt32() const;
  std::string ToString() const;

  /// The stored text; "" for any other type (no conversion).
  const std::string& GetString() const;
  /// The referenced object (not counted), or null when this is not an object.
  CDispObject* GetObject() const;
  /// Milliseconds since 1970 UTC of a date; NaN for any other type.
  double GetDate() const;
  /// The items of an array; an empty list for any other type.
  const std::vector<Variant>& GetArray() const;
  /// The items of an array for filling in place; null for any other type.
  std::vector<Variant>* MutableArray() { return std::get_if<std::vector<Variant>>(&v_); }
  /// The bytes of a byte array; an empty list for any other type.
  const std::vector<uint8_t>& GetBytes() const;

  bool operator==(const Variant& other) const;

private:
  struct NullTag {
    bool operator==(const NullTag&) const { return true; }
  };
  struct DateTag {
    double ms;
    bool operator==(const DateTag& o) const { return ms == o.ms; }
  };
  explicit Variant(NullTag tag) : v_(tag) {}
  explicit Variant(DateTag tag) : v_(tag) {}

  // The order matches VarType.
  std::variant<std::monostate, NullTag, bool, int32_t, double, std::string, DateTag, CRef<CDispObject>,
               std::vector<Variant>, std::vector<uint8_t>>
      v_;
};

/// A number as the script language writes it: "3", "0.1", "1e+21", "NaN".
std::string FormatNumber(double value);
/// ToNumber of a text: blanks trimmed, "" is 0, decimal, "0x" hexadecimal and
/// "Infinity"; anything else is NaN.
double ParseNumber(std::string_view text);
/// ToInt32 of the script language.
int32_t DoubleToInt32(double value);

}  // namespace scr
