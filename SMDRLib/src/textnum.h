// Numbers and SQL text as the rating library reads and writes them.
//
// Every number is parsed and formatted in the C locale, whatever the process locale
// (a "," decimal point would break stored costs and durations). The one SQL quoting
// routine of the library lives here too.
#pragma once

#include <string>
#include <string_view>

namespace smdr {

/// Leading whole number as atoi reads it (blanks, sign, digits); 0 when there is none,
/// clamped to the range of long long.
long long parseWhole(const char* text);
/// Leading decimal number as atof reads it, in the C locale; 0 when there is none.
double parseDecimal(const char* text);

/// "%g": six significant digits.
std::string formatG(double value);
std::string formatInt(long long value);

/// True for an SQL numeric literal: optional sign, digits with an optional fraction
/// (or a fraction alone), optional exponent.
bool isNumber(std::string_view text);
/// What may be written bare into SQL: a number or "null" (any case), blanks around
/// allowed. Anything else would be SQL of its own.
bool isBareValue(std::string_view text);

/// Appends text as an SQL string literal, apostrophes doubled (the rule of %q).
void appendQuoted(std::string& sql, const char* text);
/// A value of a statement that the library builds from stored text: a number as it is,
/// "null" (or no value) as null, anything else quoted.
std::string sqlValue(const char* text);

bool equalsNoCase(std::string_view a, std::string_view b);

}  // namespace smdr
