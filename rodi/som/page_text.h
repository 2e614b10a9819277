// som/page_text.h: the text helpers of the web root's pages (HTML escapes, call date
// and time, durations), native so that a page of many rows does not
// run them in the script interpreter. Each gives what the script expression it stands
// for gives for the same value, numbers as the script engine prints them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pagetext {

/// A number as the script language's String(number) writes it: the shortest digits
/// that read back to the same value, "1e+21" above 1e21, "NaN", "Infinity".
std::string NumberText(double value);

/// What the script engine's Number(text) gives for a short plain decimal numeral: an
/// optional minus, then at most 15 digits in all, with an optional fraction of at least
/// one digit ("-12.5", "0042"), as a database writes numbers. nullopt for any other text:
/// the engine reads those by rules of its own. (Such a numeral is its digits as a whole
/// number divided by a power of ten, both exact doubles, so the one rounding of the
/// division is the engine's rounding too.)
std::optional<double> PlainNumber(std::string_view text);

/// & < > " as &amp; &lt; &gt; &quot; and ' as apostrophe; everything else unchanged.
std::string MarkupText(const std::string& text, const char* apostrophe);

/// MarkupText with &#39;, which HTML and XML both read.
std::string HtmlText(const std::string& text);

/// Seconds since 1970 as "YYYY-MM-DD hh:mm:ss" of UTC (new Date(seconds * 1000) and its
/// UTC fields); "" where that is no date (NaN, beyond 8.64e15 ms). Call times are stored
/// so: the PBX's own clock reckoned as UTC, which the reports print the same way,
/// whatever the server's zone.
std::string UtcDateTimeText(double seconds);

/// Whole seconds (floored; NaN and negatives as 0) as "h:mm:ss".
std::string DurationText(double seconds);

}  // namespace pagetext
