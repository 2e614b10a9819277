// basekit/sqlfuncs.h: the date, time, money and text helpers behind the SQL functions.
//
// The SQL functions themselves are registered on a connection by
// sqlw::TSQLDB<RSQLite28>::initEx (the connection set) and by
// TSQLAccess<RSQLite28>::AuxInit (the report set); these exported helpers follow the
// same rules for C++ callers.
//
// Shared rules:
// - A time value is signed 32-bit seconds since 1970-01-01 00:00:00 UTC. A date or
//   time that cannot be converted, or whose value does not fit 32 bits, gives -1
//   (what a 32-bit C runtime gives).
// - "local" conversions take the date as local time of the machine (mktime, daylight
//   saving decided by the runtime); "zone-free" ones take it as UTC (timegm).
// - Year rule of the date makers: a year above 1900 is used as it is; otherwise it is
//   an offset from 1900 when it is 70 or more and from 2000 when it is below 70.
// - AM/PM part: 0 none, 1 AM (hour 12 becomes 0), 2 PM (12 is added to hours below 12).
//   A text marker beginning with "A"/"a" is AM, "P"/"p" is PM, anything else none.
// - "sz" variants read their texts with atoi rules; a null or empty text reads 0.
// - Printing goes through strftime in the C locale; a negative time value prints
//   "error"; a result that does not fit the buffer prints "" (never partial text).
//   Buffers are always terminated when len > 0; a null buffer or len <= 0 is left alone.
// - The current formats are process-wide (one set for the connection set, one for the
//   report set), guarded by a lock, and shared by every thread and connection.
#pragma once

#include <basekit/export.h>

#include <cstdint>
#include <string>

namespace sqlw {

/// AM/PM part of a clock time.
enum AMPMPart : int { AMPM_NONE = 0, AMPM_AM = 1, AMPM_PM = 2 };

/// The AM/PM part of a text marker (null reads as none).
BASEKIT_API int AMPMFromText(const char* marker);

/// The current time value.
BASEKIT_API int32_t CurDate();
/// The current time value (the same value as CurDate: time values are UTC-based).
BASEKIT_API int32_t CurGMTDate();
/// The current time value as decimal text; "null" when len is below 32. Returns buf.
BASEKIT_API char* szCurDate(char* buf, int len);

/// Local time value of day.month.year 00:00:00.
BASEKIT_API int32_t MakeDate(int day, int month, int year);
BASEKIT_API int32_t szMakeDate(const char* day, const char* month, const char* year);
/// Local time value of the clock time on 1970-01-02 (ampm: AMPMPart).
BASEKIT_API int32_t MakeTime(int hour, int minute, int second, int ampm);
BASEKIT_API int32_t szMakeTime(const char* hour, const char* minute, const char* second,
                               const char* marker);
/// Local time value of a date and clock time.
BASEKIT_API int32_t MakeDateTime(int day, int month, int year, int hour, int minute, int second,
                                 int ampm);
BASEKIT_API int32_t szMakeDateTime(const char* day, const char* month, const char* year,
                                   const char* hour, const char* minute, const char* second,
                                   const char* marker);
/// Zone-free time value of a date and clock time.
BASEKIT_API int32_t MakeGMTDateTime(int day, int month, int year, int hour, int minute,
                                    int second, int ampm);
BASEKIT_API int32_t szMakeGMTDateTime(const char* day, const char* month, const char* year,
                                      const char* hour, const char* minute, const char* second,
                                      const char* marker);

/// Prints t with strftime format (null or empty: "%x %X") as local time or UTC.
/// Returns buf.
BASEKIT_API char* PrintDateTime(int32_t t, const char* format, char* buf, int len, bool local);
BASEKIT_API char* szPrintDateTime(const char* t, const char* format, char* buf, int len,
                                  bool local);
/// Seconds as "%02d:%02d:%02d" (hours, minutes, seconds; hours not wrapped at 24).
BASEKIT_API char* PrintDuration(int32_t seconds, char* buf, int len);
BASEKIT_API char* szPrintDuration(const char* seconds, char* buf, int len);

/// Sets the connection set's date format ("Asian", "American" or a strftime format;
/// null or empty keeps it) and returns the previous one. A format longer than 31
/// bytes, or one that would make the date-time format longer than 63, is refused.
BASEKIT_API std::string SetCurDateFormat(const char* format);
/// Sets the connection set's time format from a style ("24hour", "Am/Pm", "Am\Pm" or
/// a strftime format; null or empty keeps it) and returns the previous one.
BASEKIT_API std::string SetCurTimeFormat(const char* style, bool seconds);
/// The connection set's current time format.
BASEKIT_API std::string GetCurTimeFormat();
/// Print t with the connection set's date, time or date-time format. Return buf.
BASEKIT_API char* PrintCurFmtDate(int32_t t, char* buf, int len, bool local);
BASEKIT_API char* PrintCurFmtTime(int32_t t, char* buf, int len, bool local);
BASEKIT_API char* PrintCurFmtDateTime(int32_t t, char* buf, int len, bool local);

/// Replaces every byte from by to in text, in place, over len bytes (-1: up to the
/// terminating zero; it also stops at a zero byte). Returns text.
BASEKIT_API char* ReplaceChar(char* text, char from, char to, int len = -1);

}  // namespace sqlw

// ---- Report-set helpers (global scope, as the report libraries name them) ----------

/// Zone-free time value of day.month.year 00:00:00.
BASEKIT_API int32_t MakeDate(int day, int month, int year);
BASEKIT_API int32_t szMakeDate(const char* day, const char* month, const char* year);
/// Zone-free time value of the clock time on 1970-01-02: 86,400 plus the seconds since
/// midnight (ampm: sqlw::AMPMPart).
BASEKIT_API int32_t MakeTime(int hour, int minute, int second, int ampm);
BASEKIT_API int32_t szMakeTime(const char* hour, const char* minute, const char* second,
                               const char* marker);

/// The report set's formats; same rules as the sqlw:: ones, with 255-byte limits (the
/// rebuilt date-time format included). Setters return the previous format.
BASEKIT_API std::string SetCurDateFormat(const char* format);
BASEKIT_API std::string SetCurTimeFormat(const char* style, bool seconds);
BASEKIT_API char* PrintCurFmtDate(int32_t t, char* buf, int len, bool local);
BASEKIT_API char* PrintCurFmtTime(int32_t t, char* buf, int len, bool local);
BASEKIT_API char* PrintCurFmtDateTime(int32_t t, char* buf, int len, bool local);

/// Bucket (from 0) of t when [start, end) is cut into n equal buckets:
/// (t - start) / ((end - start) / n) truncated toward zero. 0 when start equals end
/// or the result is not a finite integer (the SQL function gives NULL there).
BASEKIT_API int64_t getTimeCat(int32_t t, int32_t start, int32_t end, int n);

/// "m/d/y" (or "d/m/y" when format is exactly "d/") to the zone-free time value of that
/// date; a year below 1900 maps to 19xx above 69, else 20xx. Missing numbers read 0.
BASEKIT_API int32_t DecodeDateToInt(const char* text, const char* format);
/// "h:m" to h * 3600 + m * 60. A word after the minutes beginning with "A"/"P"
/// (e.g. "1:30 PM") applies as an AM/PM marker; format is not used.
BASEKIT_API int32_t DecodeTimeToInt(const char* text, const char* format);
/// t printed as UTC, "%d/%m/%Y" when format is exactly "d/", else "%m/%d/%Y".
BASEKIT_API std::string GetDateFromInt(int32_t t, const char* format);
/// Seconds since midnight as time_from_int prints them (format "1", "1s", "2", "2s");
/// "Invalid format" for any other format.
BASEKIT_API std::string GetTimeFromInt(int32_t seconds, const char* format);
/// Zone-free time value of a date, years below 1900 mapped as in DecodeDateToInt.
BASEKIT_API int32_t DateToInt(int day, int month, int year);
/// Seconds since midnight, the text marker applied (as time_to_int).
BASEKIT_API int64_t TimeToInt(int hour, int minute, int second, const char* marker);
/// As date_to_str; "Invalid format" for an unknown format.
BASEKIT_API std::string DateToStr(int a, int b, int year, const char* format);
/// As time_to_str; "Invalid format" for an unknown format.
BASEKIT_API std::string TimeToStr(int hour, int minute, int second, const char* marker,
                                  const char* format);
/// The value rounded up to the cent (12.341 gives 12.35); a value that is a whole
/// number of cents in decimal (1.10) stays as it is. Every printed amount goes
/// through it, totals too: a total is the rounded sum of the stored costs.
BASEKIT_API double MoneyUp(double value);
/// MoneyUp printed "%.2f" (to_money in SQL).
BASEKIT_API std::string ToMoney(double value);
