// sqlfuncs.cpp: the SQL functions and aggregates and their exported
// helpers (basekit/sqlfuncs.h).
//
// Two registration sets exist: the report set (TSQLAccess::AuxInit ->
// registerReportSet) and the connection set (TSQLDB::initEx -> registerConnectionSet).
// They share the date and time rules below but keep separate process-wide format sets.
//
// SQLite 2.8 passed every argument as text, so every function reads its arguments
// with sqlite3_value_text and atoi/atof rules (leading digits, else 0). Numeric
// functions return SQLite INTEGER or REAL values (a text result would make
// "date >= N" compare as text); text functions return text.
//
// Numbers are parsed and printed, and strftime runs, in the C locale whatever the
// process locale is (GTK may call setlocale).
#include <basekit/sqlfuncs.h>

#include "sqlfuncs_internal.h"

#include <locale.h>
#include <sqlite3.h>
#include <strings.h>
#include <time.h>

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------- locale and reading

locale_t cLocale() {
  // Never freed: lives as long as the process, like the format sets.
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

/// Switches the calling thread to the C locale for its lifetime (printf, strtod).
class CLocaleScope {
public:
  CLocaleScope() : old_(cLocale() ? uselocale(cLocale()) : static_cast<locale_t>(nullptr)) {}
  ~CLocaleScope() {
    if (old_) uselocale(old_);
  }
  CLocaleScope(const CLocaleScope&) = delete;
  CLocaleScope& operator=(const CLocaleScope&) = delete;

private:
  locale_t old_;
};

bool isEmpty(const char* s) { return !s || !*s; }

/// atoi rules (leading blanks, sign, digits; anything else 0); null reads 0. Values
/// beyond 32 bits are clamped instead of wrapping.
int readInt(const char* s) {
  if (!s) return 0;
  long long v = std::strtoll(s, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

/// atof rules in the C locale; null reads 0.
double readDouble(const char* s) {
  if (!s) return 0.0;
  CLocaleScope c;
  return std::strtod(s, nullptr);
}

/// printf into a std::string in the C locale.
std::string strf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string strf(const char* fmt, ...) {
  CLocaleScope c;
  char small[128];
  va_list args;
  va_start(args, fmt);
  int n = std::vsnprintf(small, sizeof small, fmt, args);
  va_end(args);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  va_start(args, fmt);
  std::vsnprintf(out.data(), out.size(), fmt, args);
  va_end(args);
  out.resize(static_cast<size_t>(n));
  return out;
}

/// Copies text into buf, cut to len - 1 bytes; nothing when buf is null or len <= 0.
void copyCut(char* buf, int len, const char* text) {
  if (!buf || len <= 0) return;
  std::snprintf(buf, static_cast<size_t>(len), "%s", text);
}

// ---------------------------------------------------------------- UTF-8 characters
// Texts are UTF-8; the "characters" of the Part's limits are code points, so a cut never
// splits a multi-byte sequence. A character is a lead byte and the continuation bytes
// (10xxxxxx) after it.

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

/// Byte length of the first n characters of s (the whole length when s is shorter).
size_t charPrefix(const char* s, size_t len, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < len; ++i) {
    if (!isContinuation(static_cast<unsigned char>(s[i]))) {
      if (count == n) return i;
      ++count;
    }
  }
  return len;
}

std::string cutChars(const char* s, size_t n) {
  size_t len = std::strlen(s);
  return std::string(s, charPrefix(s, len, n));
}

/// Byte length of the character that starts at s[0] (within len bytes).
size_t charLen(const char* s, size_t len) {
  size_t k = 1;
  while (k < len && isContinuation(static_cast<unsigned char>(s[k]))) ++k;
  return k;
}

// ---------------------------------------------------------------- date and time rules

/// tm_year of a date maker's year: above 1900 as is, 70 or more from 1900, else 2000.
long long tmYearOf(long long year) {
  if (year > 1900) return year - 1900;
  if (year >= 70) return year;
  return year + 100;
}

/// Full year of the text functions: below 1900, above 69 plus 1900, else plus 2000.
long long fullYear(long long year) {
  if (year < 1900) return year > 69 ? year + 1900 : year + 2000;
  return year;
}

long long applyAmPm(long long hour, int ampm) {
  if (ampm == sqlw::AMPM_AM && hour == 12) return 0;
  if (ampm == sqlw::AMPM_PM && hour < 12) return hour + 12;
  return hour;
}

bool fitsInt(long long v) { return v >= INT_MIN && v <= INT_MAX; }

/// Time value of a broken-down date (tm_year and 0-based month), local or zone-free;
/// -1 when it cannot be converted or does not fit 32 bits.
int32_t toTimeValue(long long tmYear, long long mon0, long long mday, long long hour,
                    long long minute, long long second, bool local) {
  if (!fitsInt(tmYear) || !fitsInt(mon0) || !fitsInt(mday) || !fitsInt(hour) ||
      !fitsInt(minute) || !fitsInt(second))
    return -1;
  struct tm t {};
  t.tm_year = static_cast<int>(tmYear);
  t.tm_mon = static_cast<int>(mon0);
  t.tm_mday = static_cast<int>(mday);
  t.tm_hour = static_cast<int>(hour);
  t.tm_min = static_cast<int>(minute);
  t.tm_sec = static_cast<int>(second);
  t.tm_isdst = -1;  // local: daylight saving decided by the C runtime
  time_t v = local ? mktime(&t) : timegm(&t);
  if (v == static_cast<time_t>(-1)) return -1;
  if (v < INT32_MIN || v > INT32_MAX) return -1;
  return static_cast<int32_t>(v);
}

int32_t makeDateTime(int day, int month, int year, int hour, int minute, int second, int ampm,
                     bool local) {
  return toTimeValue(tmYearOf(year), static_cast<long long>(month) - 1, day,
                     applyAmPm(hour, ampm), minute, second, local);
}

int32_t makeDate(int day, int month, int year, bool local) {
  return toTimeValue(tmYearOf(year), static_cast<long long>(month) - 1, day, 0, 0, 0, local);
}

/// Clock time built on 1970-01-02, so that small results stay positive.
int32_t makeTime(int hour, int minute, int second, int ampm, bool local) {
  return toTimeValue(70, 0, 2, applyAmPm(hour, ampm), minute, second, local);
}

/// Zone-free date after the text functions' year mapping (the mapped year is a full
/// year, so it is not mapped a second time).
int32_t dateToInt(int day, int month, int year) {
  return toTimeValue(fullYear(year) - 1900, static_cast<long long>(month) - 1, day, 0, 0, 0,
                     false);
}

int64_t secondsOfDay(int hour, int minute, int second, int ampm) {
  return applyAmPm(hour, ampm) * 3600 + static_cast<int64_t>(minute) * 60 + second;
}

int32_t currentTime() {
  time_t now = time(nullptr);
  if (now < INT32_MIN || now > INT32_MAX) return -1;
  return static_cast<int32_t>(now);
}

/// strftime of t in the C locale. Negative time values (and any failed conversion)
/// print "error"; a result that does not fit buf prints "".
char* printTime(int32_t t, const char* fmt, char* buf, int len, bool local) {
  if (!buf || len <= 0) return buf;
  buf[0] = '\0';
  struct tm parts {};
  time_t tt = t;
  if (t < 0 || !(local ? localtime_r(&tt, &parts) : gmtime_r(&tt, &parts))) {
    copyCut(buf, len, "error");
    return buf;
  }
  if (isEmpty(fmt)) fmt = "%x %X";
  size_t n = cLocale() ? strftime_l(buf, static_cast<size_t>(len), fmt, &parts, cLocale())
                       : strftime(buf, static_cast<size_t>(len), fmt, &parts);
  // strftime leaves the buffer's contents unspecified when the result does not fit.
  if (n == 0) buf[0] = '\0';
  return buf;
}

// ---------------------------------------------------------------- text forms

/// date_to_str's text; false for a format that is neither "d..." nor "y...".
/// A format without a second character prints no separator.
bool formatDate(int a, int b, int year, const char* fmt, std::string& out) {
  if (!fmt) return false;
  long long y = fullYear(year);
  char sep = fmt[0] ? fmt[1] : '\0';
  if (fmt[0] == 'd') {
    out = sep ? strf("%02d%c%02d%c%04lld", a, sep, b, sep, y) : strf("%02d%02d%04lld", a, b, y);
  } else if (fmt[0] == 'y') {
    out = sep ? strf("%04lld%c%02d%c%02d", y, sep, b, sep, a) : strf("%04lld%02d%02d", y, b, a);
  } else {
    return false;
  }
  if (out.size() > 10) out.resize(10);
  return true;
}

/// Clock text of time_to_str and time_from_int ("1": 12-hour, "2": 24-hour, second
/// character "s": with seconds); false for any other format. Hours are not wrapped.
bool formatClock(long long hour, long long minute, long long second, const char* fmt,
                 std::string& out) {
  if (!fmt || (fmt[0] != '1' && fmt[0] != '2')) return false;
  bool withSeconds = fmt[1] == 's';
  if (fmt[0] == '2') {
    out = withSeconds ? strf("%02lld:%02lld:%02lld", hour, minute, second)
                      : strf("%02lld:%02lld", hour, minute);
    return true;
  }
  const char* marker = "AM";
  if (hour < 12) {
    if (hour == 0) hour = 12;
  } else {
    marker = "PM";
    if (hour > 12) hour -= 12;
  }
  out = withSeconds ? strf("%02lld:%02lld:%02lld%s", hour, minute, second, marker)
                    : strf("%02lld:%02lld%s", hour, minute, marker);
  return true;
}

bool timeFromInt(long long seconds, const char* fmt, std::string& out) {
  return formatClock(seconds / 3600, (seconds % 3600) / 60, seconds % 60, fmt, out);
}

bool timeToStr(int hour, int minute, int second, const char* marker, const char* fmt,
               std::string& out) {
  if (!formatClock(applyAmPm(hour, sqlw::AMPMFromText(marker)), minute, second, fmt, out))
    return false;
  if (out.size() > 10) out.resize(10);
  return true;
}

// A cost read from its decimal text is a binary double a hair off the decimal value:
// 1.10 times 100 is 110.00000000000001, and a sum of many 0.10 drifts further. The
// cents are rounded to four decimals first, so only a true fraction of a cent (12.341)
// rounds up. Adding 0.0 turns the ceiling's -0 into 0.
double moneyUp(double value) {
  const double scaled = value * 1e6;
  const double cents = std::isfinite(scaled) ? std::round(scaled) / 1e4 : value * 100.0;
  return std::ceil(cents) / 100.0 + 0.0;
}

std::string moneyCeil(double value) { return strf("%.2f", moneyUp(value)); }

/// get_time_cat; false when start equals end (no span to cut) or the quotient is no
/// finite 64-bit integer. n = 0 makes the bucket infinitely wide: bucket 0.
bool timeCat(int32_t t, int32_t start, int32_t end, int n, int64_t& out) {
  if (start == end) return false;
  long double width = (static_cast<long double>(end) - start) / n;
  long double q = (static_cast<long double>(t) - start) / width;
  if (!std::isfinite(q)) return false;
  q = std::trunc(q);
  if (q < -9.2e18L || q > 9.2e18L) return false;
  out = static_cast<int64_t>(q);
  return true;
}

/// like_one_of: patterns cut at commas, blanks dropped, each at most 254 characters and
/// wrapped in "%". The text before each comma is a pattern even when empty (it then
/// matches everything); the text after the last comma only when not empty.
bool likeOneOf(const char* value, const char* list) {
  if (!value || isEmpty(list)) return false;
  std::string pattern;
  auto matches = [&]() {
    std::string p = pattern;
    p.resize(charPrefix(p.data(), p.size(), 254));
    p = "%" + p + "%";
    return sqlite3_strlike(p.c_str(), value, 0) == 0;
  };
  for (const char* c = list; *c; ++c) {
    if (*c == ',') {
      if (matches()) return true;
      pattern.clear();
    } else if (*c != ' ') {
      pattern += *c;
    }
  }
  return !pattern.empty() && matches();
}

int64_t convertTime(const char* text) {
  static const int64_t kWeights[] = {3600, 60, 1};
  int64_t sum = 0;
  size_t index = 0;
  const char* p = text;
  for (;;) {
    const char* colon = std::strchr(p, ':');
    size_t n = colon ? static_cast<size_t>(colon - p) : std::strlen(p);
    // Each part is read from at most 31 characters (the Part's 32-byte buffer).
    std::string part(p, n < 31 ? n : 31);
    int64_t weight = index < 3 ? kWeights[index] : 0;
    sum += weight * readInt(part.c_str());
    ++index;
    if (!colon) break;
    p = colon + 1;
  }
  return sum;
}

// ---------------------------------------------------------------- format sets

enum class Which { Date, Time, DateTime };

/// One process-wide set of current formats. Every access holds the lock; printing
/// works on a copy taken under it.
class FormatSet {
public:
  FormatSet(size_t dateMax, size_t timeMax, size_t dateTimeMax, bool acceptBackslashAmPm)
      : dateMax_(dateMax), timeMax_(timeMax), dateTimeMax_(dateTimeMax),
        acceptBackslashAmPm_(acceptBackslashAmPm) {}

  /// Returns the previous date format.
  std::string setDate(const char* fmt) {
    std::lock_guard<std::mutex> lock(mu_);
    std::string previous = date_;
    if (isEmpty(fmt)) return previous;
    std::string next = strcasecmp(fmt, "Asian") == 0      ? "%d/%m/%Y"
                       : strcasecmp(fmt, "American") == 0 ? "%m/%d/%Y"
                                                          : fmt;
    apply(next, time_);
    return previous;
  }

  /// Returns the previous time format.
  std::string setTime(const char* style, bool seconds) {
    std::lock_guard<std::mutex> lock(mu_);
    std::string previous = time_;
    if (isEmpty(style)) return previous;
    std::string next;
    if (strcasecmp(style, "24hour") == 0)
      next = seconds ? "%H:%M:%S" : "%H:%M";
    else if (strcasecmp(style, "Am/Pm") == 0 ||
             (acceptBackslashAmPm_ && strcasecmp(style, "Am\\Pm") == 0))
      next = seconds ? "%I:%M:%S%p" : "%I:%M%p";
    else
      next = style;
    apply(date_, next);
    return previous;
  }

  std::string get(Which which) {
    std::lock_guard<std::mutex> lock(mu_);
    switch (which) {
      case Which::Date: return date_;
      case Which::Time: return time_;
      default: return dateTime_;
    }
  }

private:
  // The formats stand in for fixed buffers (date, time, date-time). A format that is
  // longer than its buffer, or that would make the rebuilt date-time format longer
  // than its buffer, is refused as a whole and the old formats stay: a cut format
  // could end in half a conversion ("%").
  void apply(const std::string& date, const std::string& time) {
    if (date.size() > dateMax_ || time.size() > timeMax_ ||
        date.size() + 1 + time.size() > dateTimeMax_)
      return;
    date_ = date;
    time_ = time;
    dateTime_ = date_ + " " + time_;
  }

  std::mutex mu_;
  const size_t dateMax_, timeMax_, dateTimeMax_;
  const bool acceptBackslashAmPm_;
  std::string date_ = "%x";
  std::string time_ = "%X";
  std::string dateTime_ = "%x %X";
};

FormatSet& reportFormats() {
  static FormatSet set(255, 255, 255, false);
  return set;
}

FormatSet& connectionFormats() {
  static FormatSet set(31, 31, 63, true);
  return set;
}

char* printCurFmt(FormatSet& set, Which which, int32_t t, char* buf, int len, bool local) {
  std::string fmt = set.get(which);
  return printTime(t, fmt.c_str(), buf, len, local);
}

// ---------------------------------------------------------------- SQL glue

constexpr int kSqlBuf = 127;  // SQL functions print into a buffer of 127 bytes

const char* arg(sqlite3_value** argv, int i) {
  return reinterpret_cast<const char*>(sqlite3_value_text(argv[i]));
}

void resultText(sqlite3_context* ctx, const std::string& s) {
  sqlite3_result_text(ctx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

void resultText(sqlite3_context* ctx, const char* s) {
  sqlite3_result_text(ctx, s, -1, SQLITE_TRANSIENT);
}

void invalidFormat(sqlite3_context* ctx) { sqlite3_result_error(ctx, "Invalid format", -1); }

FormatSet& formatsOf(sqlite3_context* ctx) {
  return *static_cast<FormatSet*>(sqlite3_user_data(ctx));
}

// ---- report set

void fnDateToStr(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const char *a = arg(argv, 0), *b = arg(argv, 1), *y = arg(argv, 2), *fmt = arg(argv, 3);
  if (!a || !b || !y || !fmt) return sqlite3_result_null(ctx);
  std::string out;
  if (!formatDate(readInt(a), readInt(b), readInt(y), fmt, out)) return invalidFormat(ctx);
  resultText(ctx, out);
}

void fnTimeToStr(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const char *h = arg(argv, 0), *m = arg(argv, 1), *s = arg(argv, 2), *fmt = arg(argv, 4);
  if (!h || !m || !fmt) return sqlite3_result_null(ctx);
  std::string out;
  if (!timeToStr(readInt(h), readInt(m), readInt(s), arg(argv, 3), fmt, out))
    return invalidFormat(ctx);
  resultText(ctx, out);
}

void fnTimeToInt(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const char *h = arg(argv, 0), *m = arg(argv, 1);
  if (!h || !m) return sqlite3_result_null(ctx);
  sqlite3_result_int64(ctx, secondsOfDay(readInt(h), readInt(m), readInt(arg(argv, 2)),
                                         sqlw::AMPMFromText(arg(argv, 3))));
}

void fnDateToInt(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const char *d = arg(argv, 0), *m = arg(argv, 1), *y = arg(argv, 2);
  if (!d || !m || !y) return sqlite3_result_null(ctx);
  sqlite3_result_int64(ctx, dateToInt(readInt(d), readInt(m), readInt(y)));
}

void fnToMoneyCeil(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const char* v = arg(argv, 0);
  if (!v) return resultText(ctx, " ");
  resultText(ctx, moneyCeil(readDouble(v)));
}

void fnGetDest(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const char *flag = arg(argv, 0), *name = arg(argv, 1);
  if (!isEmpty(name)) return resultText(ctx, cutChars(name, 255));
  resultText(ctx, !isEmpty(flag) && readInt(flag) == 0 ? "Local" : "unknown");
}

void fnTimeFromInt(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const char *s = arg(argv, 0), *fmt = arg(argv, 1);
  if (!s || !fmt) return sqlite3_result_null(ctx);
  std::string out;
  if (!timeFromInt(readInt(s), fmt, out)) return invalidFormat(ctx);
  resultText(ctx, out);
}

void fnGetCityPart(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const char *flag = arg(argv, 0), *name = arg(argv, 1);
  if (!isEmpty(name)) return resultText(ctx, std::string("/").append(cutChars(name, 254)));
  resultText(ctx, !isEmpty(flag) && readInt(flag) == 0 ? " " : "/unknown");
}

void fnLimLen(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const char *text = arg(argv, 0), *limit = arg(argv, 1);
  if (!text) return sqlite3_result_null(ctx);
  int n = isEmpty(limit) ? 255 : readInt(limit);
  if (n > 255) n = 255;
  if (n < 0) return resultText(ctx, text);
  resultText(ctx, cutChars(text, static_cast<size_t>(n)));
}

void fnLikeOneOf(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // A NULL value matches nothing (0).
  sqlite3_result_int(ctx, likeOneOf(arg(argv, 0), arg(argv, 1)) ? 1 : 0);
}

void fnConvertTime(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const char* text = arg(argv, 0);
  if (!text) return sqlite3_result_null(ctx);
  sqlite3_result_int64(ctx, convertTime(text));
}

void fnCurDate(sqlite3_context* ctx, int, sqlite3_value**) {
  sqlite3_result_int64(ctx, currentTime());
}

template <bool Local>
void fnMakeDate(sqlite3_context* ctx, int, sqlite3_value** argv) {
  sqlite3_result_int64(
      ctx, makeDate(readInt(arg(argv, 0)), readInt(arg(argv, 1)), readInt(arg(argv, 2)), Local));
}

template <bool Local>
void fnMakeDateTime(sqlite3_context* ctx, int, sqlite3_value** argv) {
  sqlite3_result_int64(
      ctx, makeDateTime(readInt(arg(argv, 0)), readInt(arg(argv, 1)), readInt(arg(argv, 2)),
                        readInt(arg(argv, 3)), readInt(arg(argv, 4)), readInt(arg(argv, 5)),
                        sqlw::AMPMFromText(arg(argv, 6)), Local));
}

template <bool Local>
void fnMakeTime(sqlite3_context* ctx, int, sqlite3_value** argv) {
  sqlite3_result_int64(ctx, makeTime(readInt(arg(argv, 0)), readInt(arg(argv, 1)),
                                     readInt(arg(argv, 2)), sqlw::AMPMFromText(arg(argv, 3)),
                                     Local));
}

template <bool Local>
void fnPrintDateTime(sqlite3_context* ctx, int, sqlite3_value** argv) {
  char buf[kSqlBuf];
  printTime(readInt(arg(argv, 0)), arg(argv, 1), buf, sizeof buf, Local);
  resultText(ctx, buf);
}

void fnSetDateFormat(sqlite3_context* ctx, int, sqlite3_value** argv) {
  resultText(ctx, formatsOf(ctx).setDate(arg(argv, 0)));
}

void fnSetTimeFormat(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const char* flag = arg(argv, 1);
  resultText(ctx, formatsOf(ctx).setTime(arg(argv, 0), flag && flag[0] == '1'));
}

template <Which W, bool Local>
void fnPrintCurFmt(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const char* t = arg(argv, 0);
  if (isEmpty(t)) return resultText(ctx, "");
  char buf[kSqlBuf];
  printCurFmt(formatsOf(ctx), W, readInt(t), buf, sizeof buf, Local);
  resultText(ctx, buf);
}

void fnGetTimeCat(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const char* n = arg(argv, 3);
  int64_t out = 0;
  // Start equal to end has no span to cut: NULL rather than 0 / 0.
  if (!timeCat(readInt(arg(argv, 0)), readInt(arg(argv, 1)), readInt(arg(argv, 2)),
               isEmpty(n) ? 1 : readInt(n), out))
    return sqlite3_result_null(ctx);
  sqlite3_result_int64(ctx, out);
}

// ---- connection set

void fnReplaceChar(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const char *text = arg(argv, 0), *from = arg(argv, 1), *to = arg(argv, 2);
  if (isEmpty(text) || isEmpty(from) || isEmpty(to)) return resultText(ctx, "");
  // Whole UTF-8 characters are replaced, so a multi-byte character is never split.
  std::string f(from, charLen(from, std::strlen(from)));
  std::string r(to, charLen(to, std::strlen(to)));
  std::string src = cutChars(text, 1024);
  std::string out;
  out.reserve(src.size());
  for (size_t i = 0; i < src.size();) {
    size_t k = charLen(src.data() + i, src.size() - i);
    if (src.compare(i, k, f) == 0)
      out += r;
    else
      out.append(src, i, k);
    i += k;
  }
  resultText(ctx, out);
}

void fnPrintDuration(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const char* s = arg(argv, 0);
  if (isEmpty(s)) return resultText(ctx, "");
  char buf[kSqlBuf];
  sqlw::PrintDuration(readInt(s), buf, sizeof buf);
  resultText(ctx, buf);
}

void fnDifftime(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // Both arguments are time values (32 bits), so the difference is a whole number of
  // at most 10 digits, within the 12 significant digits of the Part: an INTEGER.
  int64_t a = readInt(arg(argv, 0)), b = readInt(arg(argv, 1));
  sqlite3_result_int64(ctx, a - b);
}

void fnIfEmpty(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const char *a = arg(argv, 0), *b = arg(argv, 1);
  if (!isEmpty(a)) return resultText(ctx, a);
  if (!b) return sqlite3_result_null(ctx);
  resultText(ctx, b);
}

void xcountStep(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto* count = static_cast<int64_t*>(sqlite3_aggregate_context(ctx, sizeof(int64_t)));
  if (!count) return sqlite3_result_error_nomem(ctx);
  const char* v = arg(argv, 0);
  if (v && v[0] != '0') ++*count;
}

void xcountFinal(sqlite3_context* ctx) {
  auto* count = static_cast<int64_t*>(sqlite3_aggregate_context(ctx, 0));
  sqlite3_result_int64(ctx, count ? *count : 0);
}

void sumMoneyStep(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto* sum = static_cast<double*>(sqlite3_aggregate_context(ctx, sizeof(double)));
  if (!sum) return sqlite3_result_error_nomem(ctx);
  const char* v = arg(argv, 0);
  if (v) *sum += readDouble(v);
}

void sumMoneyFinal(sqlite3_context* ctx) {
  auto* sum = static_cast<double*>(sqlite3_aggregate_context(ctx, 0));
  sqlite3_result_double(ctx, sum ? *sum : 0.0);
}

// ---- registration

using ScalarFn = void (*)(sqlite3_context*, int, sqlite3_value**);
using FinalFn = void (*)(sqlite3_context*);

struct Registration {
  const char* name;
  int args;
  ScalarFn func;   // scalar function, or null for an aggregate
  ScalarFn step;   // aggregate
  FinalFn final;   // aggregate
  void* data;      // the format set for the format functions
};

/// Attempts every registration; true when all succeeded.
bool registerAll(sqlite3* db, const std::vector<Registration>& list) {
  if (!db) return false;
  bool ok = true;
  for (const Registration& r : list) {
    int rc = sqlite3_create_function(db, r.name, r.args, SQLITE_UTF8, r.data, r.func, r.step,
                                     r.final);
    if (rc != SQLITE_OK) ok = false;
  }
  return ok;
}

}  // namespace

// ---------------------------------------------------------------- registration sets

namespace sqlw::detail {

bool registerReportSet(sqlite3* db) {
  void* fs = &reportFormats();
  const std::vector<Registration> list = {
      {"date_to_str", 4, fnDateToStr, nullptr, nullptr, nullptr},
      {"time_to_str", 5, fnTimeToStr, nullptr, nullptr, nullptr},
      {"time_to_int", 4, fnTimeToInt, nullptr, nullptr, nullptr},
      {"date_to_int", 3, fnDateToInt, nullptr, nullptr, nullptr},
      {"to_money", 1, fnToMoneyCeil, nullptr, nullptr, nullptr},
      {"get_dest", 2, fnGetDest, nullptr, nullptr, nullptr},
      {"time_from_int", 2, fnTimeFromInt, nullptr, nullptr, nullptr},
      {"get_city_part", 2, fnGetCityPart, nullptr, nullptr, nullptr},
      {"lim_len", 2, fnLimLen, nullptr, nullptr, nullptr},
      {"like_one_of", 2, fnLikeOneOf, nullptr, nullptr, nullptr},
      {"convert_time", 1, fnConvertTime, nullptr, nullptr, nullptr},
      {"CurDate", 0, fnCurDate, nullptr, nullptr, nullptr},
      {"MakeDate", 3, fnMakeDate<false>, nullptr, nullptr, nullptr},
      {"MakeDateTime", 7, fnMakeDateTime<false>, nullptr, nullptr, nullptr},
      {"MakeTime", 4, fnMakeTime<false>, nullptr, nullptr, nullptr},
      {"PrintDateTime", 2, fnPrintDateTime<false>, nullptr, nullptr, nullptr},
      {"SetDateFormat", 1, fnSetDateFormat, nullptr, nullptr, fs},
      {"SetTimeFormat", 2, fnSetTimeFormat, nullptr, nullptr, fs},
      {"PrintCurFmtDate", 1, fnPrintCurFmt<Which::Date, false>, nullptr, nullptr, fs},
      {"PrintCurFmtTime", 1, fnPrintCurFmt<Which::Time, false>, nullptr, nullptr, fs},
      {"PrintCurFmtDateTime", 1, fnPrintCurFmt<Which::DateTime, false>, nullptr, nullptr, fs},
      {"get_time_cat", 4, fnGetTimeCat, nullptr, nullptr, nullptr},
      {"PrintCurFmtLocaleDate", 1, fnPrintCurFmt<Which::Date, true>, nullptr, nullptr, fs},
      {"PrintCurFmtLocaleTime", 1, fnPrintCurFmt<Which::Time, true>, nullptr, nullptr, fs},
      {"PrintCurFmtLocaleDateTime", 1, fnPrintCurFmt<Which::DateTime, true>, nullptr, nullptr,
       fs},
  };
  return registerAll(db, list);
}

bool registerConnectionSet(sqlite3* db) {
  void* fs = &connectionFormats();
  const std::vector<Registration> list = {
      // Reports on these connections print money as the report set does.
      {"to_money", 1, fnToMoneyCeil, nullptr, nullptr, nullptr},
      {"CurDate", 0, fnCurDate, nullptr, nullptr, nullptr},
      {"MakeDate", 3, fnMakeDate<true>, nullptr, nullptr, nullptr},
      {"MakeDatetime", 7, fnMakeDateTime<true>, nullptr, nullptr, nullptr},
      {"MakeGMTDatetime", 7, fnMakeDateTime<false>, nullptr, nullptr, nullptr},
      {"MakeTime", 4, fnMakeTime<true>, nullptr, nullptr, nullptr},
      {"PrintDateTime", 2, fnPrintDateTime<false>, nullptr, nullptr, nullptr},
      {"PrintLocaleDateTime", 2, fnPrintDateTime<true>, nullptr, nullptr, nullptr},
      {"SetDateFormat", 1, fnSetDateFormat, nullptr, nullptr, fs},
      {"SetTimeFormat", 2, fnSetTimeFormat, nullptr, nullptr, fs},
      {"PrintCurFmtDate", 1, fnPrintCurFmt<Which::Date, false>, nullptr, nullptr, fs},
      {"PrintCurFmtTime", 1, fnPrintCurFmt<Which::Time, false>, nullptr, nullptr, fs},
      {"PrintCurFmtDateTime", 1, fnPrintCurFmt<Which::DateTime, false>, nullptr, nullptr, fs},
      {"PrintCurFmtLocaleDate", 1, fnPrintCurFmt<Which::Date, true>, nullptr, nullptr, fs},
      {"PrintCurFmtLocaleTime", 1, fnPrintCurFmt<Which::Time, true>, nullptr, nullptr, fs},
      {"PrintCurFmtLocaleDateTime", 1, fnPrintCurFmt<Which::DateTime, true>, nullptr, nullptr,
       fs},
      {"ReplaceChar", 3, fnReplaceChar, nullptr, nullptr, nullptr},
      {"PrintDuration", 1, fnPrintDuration, nullptr, nullptr, nullptr},
      {"Difftime", 2, fnDifftime, nullptr, nullptr, nullptr},
      {"ifempty", 2, fnIfEmpty, nullptr, nullptr, nullptr},
      {"xcount", 1, nullptr, xcountStep, xcountFinal, nullptr},
      {"SumMoney", 1, nullptr, sumMoneyStep, sumMoneyFinal, nullptr},
  };
  return registerAll(db, list);
}

}  // namespace sqlw::detail

// ---------------------------------------------------------------- exported: sqlw::

namespace sqlw {

int AMPMFromText(const char* marker) {
  if (!marker) return AMPM_NONE;
  if (marker[0] == 'A' || marker[0] == 'a') return AMPM_AM;
  if (marker[0] == 'P' || marker[0] == 'p') return AMPM_PM;
  return AMPM_NONE;
}

int32_t CurDate() { return currentTime(); }

int32_t CurGMTDate() { return currentTime(); }

char* szCurDate(char* buf, int len) {
  if (!buf || len <= 0) return buf;
  if (len < 32)
    copyCut(buf, len, "null");
  else
    std::snprintf(buf, static_cast<size_t>(len), "%d", static_cast<int>(currentTime()));
  return buf;
}

int32_t MakeDate(int day, int month, int year) { return makeDate(day, month, year, true); }

int32_t szMakeDate(const char* day, const char* month, const char* year) {
  return makeDate(readInt(day), readInt(month), readInt(year), true);
}

int32_t MakeTime(int hour, int minute, int second, int ampm) {
  return makeTime(hour, minute, second, ampm, true);
}

int32_t szMakeTime(const char* hour, const char* minute, const char* second,
                   const char* marker) {
  return makeTime(readInt(hour), readInt(minute), readInt(second), AMPMFromText(marker), true);
}

int32_t MakeDateTime(int day, int month, int year, int hour, int minute, int second, int ampm) {
  return makeDateTime(day, month, year, hour, minute, second, ampm, true);
}

int32_t szMakeDateTime(const char* day, const char* month, const char* year, const char* hour,
                       const char* minute, const char* second, const char* marker) {
  return makeDateTime(readInt(day), readInt(month), readInt(year), readInt(hour),
                      readInt(minute), readInt(second), AMPMFromText(marker), true);
}

int32_t MakeGMTDateTime(int day, int month, int year, int hour, int minute, int second,
                        int ampm) {
  return makeDateTime(day, month, year, hour, minute, second, ampm, false);
}

int32_t szMakeGMTDateTime(const char* day, const char* month, const char* year,
                          const char* hour, const char* minute, const char* second,
                          const char* marker) {
  return makeDateTime(readInt(day), readInt(month), readInt(year), readInt(hour),
                      readInt(minute), readInt(second), AMPMFromText(marker), false);
}

char* PrintDateTime(int32_t t, const char* format, char* buf, int len, bool local) {
  return printTime(t, format, buf, len, local);
}

char* szPrintDateTime(const char* t, const char* format, char* buf, int len, bool local) {
  return printTime(readInt(t), format, buf, len, local);
}

char* PrintDuration(int32_t seconds, char* buf, int len) {
  if (!buf || len <= 0) return buf;
  std::snprintf(buf, static_cast<size_t>(len), "%02d:%02d:%02d", seconds / 3600,
                (seconds % 3600) / 60, seconds % 60);
  return buf;
}

char* szPrintDuration(const char* seconds, char* buf, int len) {
  return PrintDuration(readInt(seconds), buf, len);
}

std::string SetCurDateFormat(const char* format) { return connectionFormats().setDate(format); }

std::string SetCurTimeFormat(const char* style, bool seconds) {
  return connectionFormats().setTime(style, seconds);
}

std::string GetCurTimeFormat() { return connectionFormats().get(Which::Time); }

char* PrintCurFmtDate(int32_t t, char* buf, int len, bool local) {
  return printCurFmt(connectionFormats(), Which::Date, t, buf, len, local);
}

char* PrintCurFmtTime(int32_t t, char* buf, int len, bool local) {
  return printCurFmt(connectionFormats(), Which::Time, t, buf, len, local);
}

char* PrintCurFmtDateTime(int32_t t, char* buf, int len, bool local) {
  return printCurFmt(connectionFormats(), Which::DateTime, t, buf, len, local);
}

char* ReplaceChar(char* text, char from, char to, int len) {
  if (!text) return text;
  for (int i = 0; (len < 0 || i < len) && text[i]; ++i)
    if (text[i] == from) text[i] = to;
  return text;
}

}  // namespace sqlw

// ---------------------------------------------------------------- exported: report set

int32_t MakeDate(int day, int month, int year) { return makeDate(day, month, year, false); }

int32_t szMakeDate(const char* day, const char* month, const char* year) {
  return makeDate(readInt(day), readInt(month), readInt(year), false);
}

int32_t MakeTime(int hour, int minute, int second, int ampm) {
  return makeTime(hour, minute, second, ampm, false);
}

int32_t szMakeTime(const char* hour, const char* minute, const char* second, const char* marker) {
  return makeTime(readInt(hour), readInt(minute), readInt(second), sqlw::AMPMFromText(marker),
                  false);
}

std::string SetCurDateFormat(const char* format) { return reportFormats().setDate(format); }

std::string SetCurTimeFormat(const char* style, bool seconds) {
  return reportFormats().setTime(style, seconds);
}

char* PrintCurFmtDate(int32_t t, char* buf, int len, bool local) {
  return printCurFmt(reportFormats(), Which::Date, t, buf, len, local);
}

char* PrintCurFmtTime(int32_t t, char* buf, int len, bool local) {
  return printCurFmt(reportFormats(), Which::Time, t, buf, len, local);
}

char* PrintCurFmtDateTime(int32_t t, char* buf, int len, bool local) {
  return printCurFmt(reportFormats(), Which::DateTime, t, buf, len, local);
}

int64_t getTimeCat(int32_t t, int32_t start, int32_t end, int n) {
  int64_t out = 0;
  return timeCat(t, start, end, n, out) ? out : 0;
}

int32_t DecodeDateToInt(const char* text, const char* format) {
  // Three numbers separated by "/"; missing ones read 0.
  long first = 0, second = 0, year = 0;
  long* fields[] = {&first, &second, &year};
  const char* p = text ? text : "";
  for (int i = 0; i < 3; ++i) {
    char* end = nullptr;
    long v = std::strtol(p, &end, 10);
    if (end == p) break;
    *fields[i] = v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : v;
    p = end;
    if (i < 2) {
      if (*p != '/') break;
      ++p;
    }
  }
  bool dayFirst = format && std::strcmp(format, "d/") == 0;
  int a = static_cast<int>(first), b = static_cast<int>(second);
  return dateToInt(dayFirst ? a : b, dayFirst ? b : a, static_cast<int>(year));
}

int32_t DecodeTimeToInt(const char* text, const char* format) {
  // "h:m" and an optional word (sscanf "%d:%d %s"); missing numbers read 0. The word is
  // taken as an AM/PM marker when it begins with "A" or "P" (callers pass 24-hour texts,
  // which carry no such word); the format does not change the result.
  long hour = 0, minute = 0;
  const char* p = text ? text : "";
  char* end = nullptr;
  hour = std::strtol(p, &end, 10);
  int ampm = sqlw::AMPM_NONE;
  if (end != p && *end == ':') {
    p = end + 1;
    minute = std::strtol(p, &end, 10);
    if (end != p) {
      while (*end == ' ' || *end == '\t') ++end;
      ampm = sqlw::AMPMFromText(end);
    }
  }
  hour = hour < INT_MIN ? INT_MIN : hour > INT_MAX ? INT_MAX : hour;
  minute = minute < INT_MIN ? INT_MIN : minute > INT_MAX ? INT_MAX : minute;
  long long v = applyAmPm(hour, ampm) * 3600 + static_cast<long long>(minute) * 60;
  if (v < INT32_MIN || v > INT32_MAX) return -1;
  return static_cast<int32_t>(v);
}

std::string GetDateFromInt(int32_t t, const char* format) {
  char buf[256];
  bool dayFirst = format && std::strcmp(format, "d/") == 0;
  printTime(t, dayFirst ? "%d/%m/%Y" : "%m/%d/%Y", buf, sizeof buf, false);
  return buf;
}

std::string GetTimeFromInt(int32_t seconds, const char* format) {
  std::string out;
  if (!timeFromInt(seconds, format, out)) return "Invalid format";
  return out;
}

int32_t DateToInt(int day, int month, int year) { return dateToInt(day, month, year); }

int64_t TimeToInt(int hour, int minute, int second, const char* marker) {
  return secondsOfDay(hour, minute, second, sqlw::AMPMFromText(marker));
}

std::string DateToStr(int a, int b, int year, const char* format) {
  std::string out;
  if (!formatDate(a, b, year, format, out)) return "Invalid format";
  return out;
}

std::string TimeToStr(int hour, int minute, int second, const char* marker, const char* format) {
  std::string out;
  if (!timeToStr(hour, minute, second, marker, format, out)) return "Invalid format";
  return out;
}

double MoneyUp(double value) { return moneyUp(value); }

std::string ToMoney(double value) { return moneyCeil(value); }
