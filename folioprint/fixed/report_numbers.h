// fixed/report_numbers.h: numbers read from SQL result text in the C locale, whatever
// locale the process runs under.
#pragma once

#include <cstdint>

namespace folioprint {

/// The leading decimal number of text ("12.50", " 3", "65.0"); 0 for null, for text
/// that starts with no number ("--", the blank of to_money(NULL)) and for infinities.
double readDecimal(const char* text);

/// The leading decimal integer of text, clamped to 64 bits; 0 when there is none.
int64_t readInteger(const char* text);

}  // namespace folioprint
