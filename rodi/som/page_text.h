// som/page_text.h: the text helpers of the web root's pages (HTML escapes, local date
// and time, durations, fixed decimals), native so that a page of many rows does not
// run them in the script interpreter. Each gives what the script expression it stands
// for gives for the same value, numbers as the script engine prints them.
#pragma once

#include <string>
#include <string_view>

struct sqlite3;

namespace pagetext {

/// A number as the script language's String(number) writes it: the shortest digits
/// that read back to the same value, "1e+21" above 1e21, "NaN", "Infinity".
std::string NumberText(double value);

/// & < > " ' as &amp; &lt; &gt; &quot; &#39;; everything else unchanged.
std::string HtmlText(const std::string& text);

/// Seconds since 1970 as local "YYYY-MM-DD hh:mm:ss" (new Date(seconds * 1000) and its
/// local fields) for times in the years 1971 to 2037 (UTC); "" for any other value.
std::string LocalDateTimeText(double seconds);

/// Whole seconds (floored; NaN and negatives as 0) as "h:mm:ss".
std::string DurationText(double seconds);

/// value.toFixed(digits), digits 0 to 20: halves round away from zero as the script
/// language's exact decimal rule says, 1e21 and above as NumberText.
std::string FixedText(double value, int digits);

/// The number the script language's Number() makes of text in its plain decimal form
/// (ASCII blanks around it, a sign, digits with a point and an exponent; nothing at all
/// is 0). False for any other text, which the caller leaves to the script.
bool DecimalNumber(std::string_view text, double* value);

/// The same helpers as SQL functions of a connection, so that a page's query can hand
/// back its rows as text ready to send. Each takes a value as a page reads it (its text,
/// "" for NULL) and then as Number() reads that text; NULL where the helper above gives
/// no answer for it or the text is no plain decimal, so that the page does that row
/// itself: html_text(x), local_datetime_text(x), duration_text(x), fixed_text(x, digits).
/// And one aggregate, so that a page reads its whole table in one value:
/// ordered_text(n, text...) joins the texts of each row and the rows in the order of n
/// (rows whose n is NULL left out); NULL when a text of a row left in is NULL.
void RegisterSqlFunctions(sqlite3* db);

}  // namespace pagetext
