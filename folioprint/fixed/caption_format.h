// fixed/caption_format.h: captions from legreps.ini that the reports use as printf
// formats. A translator may change them, so each is checked against the arguments the
// report passes before it is used; a caption that does not fit falls back to the
// English default. Texts from the database are never used as formats.
#pragma once

#include <string>
#include <string_view>

namespace folioprint {

/// A title format: exactly one "%s"; "%%" is allowed, no other conversion.
bool isTitleFormat(std::string_view format);

/// A summary format: "%s" followed by three integer conversions ("%d" or "%i" with
/// optional flags and a width of up to two digits, as in "%02d"), in this order;
/// "%%" is allowed.
bool isSummaryFormat(std::string_view format);

/// The title format with value in place of "%s"; the fallback when format is no title
/// format (the fallback must be one).
std::string formatTitle(const std::string& format, const std::string& fallback, const std::string& value);

/// The summary format filled with the money text and hours, minutes and seconds; the
/// fallback when format is no summary format.
std::string formatSummary(const std::string& format, const std::string& fallback, const std::string& money, int hours,
                          int minutes, int seconds);

}  // namespace folioprint
