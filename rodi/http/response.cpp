// http/response.cpp: status texts, response heads and HTTP dates.
#include "http/response.h"

#include <cstdio>
#include <cstring>

namespace http {

namespace {

// Builds the text of HTTP response heads and of the short HTML pages that go with some refusals,
// and converts HTTP dates in both directions. A head begins in the constructor with the status
// line and the common headers; later Add calls append to the same string, and Finish closes it and
// moves the string out, so Finish comes last and once. Request text is HTML-escaped before it
// enters a page, and header values are filtered for line ends before they enter a head. The free
// functions keep no state between calls.
struct StatusEntry {
  int code;
  const char* text;
};

// The texts as the program always sent them ("302 Redirection" included). 413, 414
// and 431 answer requests beyond the server's limits, 421 one under a host name the
// server does not answer to.
constexpr StatusEntry kStatusTexts[] = {
    {200, "200 OK"},
    {201, "201 Created"},
    {202, "202 Accepted"},
    {204, "204 No Content"},
    {301, "301 Moved Permanently"},
    {302, "302 Redirection"},
    {304, "304 Not Modified"},
    {400, "400 Bad Request"},
    {401, "401 Unauthorized"},
    {403, "403 Forbidden"},
    {404, "404 Not Found"},
    {413, "413 Request Entity Too Large"},
    {414, "414 Request-URI Too Long"},
    {421, "421 Misdirected Request"},
    {431, "431 Request Header Fields Too Large"},
    {500, "500 Internal Server Error"},
    {501, "501 Not Implemented"},
    {502, "502 Bad Gateway"},
    {503, "503 Service Unavailable"},
};

// Indexed by tm_wday, where 0 is Sunday. FormatHttpDate copies exactly three characters of a name,
// so each must have three letters.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Indexed by tm_mon, which counts from 0; ReadMonth gives the index plus 1.
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Covers element text and double-quoted attributes; a single quote passes unchanged. The text a<b
// grows from 3 to 6 characters.
std::string HtmlEscaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// A plain range test: no locale takes part, and a char with a negative value is simply no digit.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The number in the width characters at pos, blanks before it skipped, read up to the
// first character that is not a digit. False when the field does not lie wholly in
// the text or holds no digit.
bool ReadNumber(std::string_view text, size_t pos, size_t width, int& value) {
  // Testing pos first keeps the subtraction from wrapping below zero; pos + width could itself
  // overflow.
  if (pos > text.size() || width > text.size() - pos) return false;
  std::string_view field = text.substr(pos, width);
  size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  // A field of blanks alone leaves i at its end, so the size test must come before the index.
  if (i == field.size() || !IsDigit(field[i])) return false;
  int result = 0;
  // The callers use widths of 2 and 4, so the result is at most 9999 and cannot overflow.
  for (; i < field.size() && IsDigit(field[i]); ++i) result = result * 10 + (field[i] - '0');
  value = result;
  return true;
}

// Month 1 to 12 of the three letters at pos, any case; 13 for an unknown name.
bool ReadMonth(std::string_view text, size_t pos, int& month) {
  if (pos > text.size() || 3 > text.size() - pos) return false;
  // An unknown name still returns true; the month > 12 test in ParseHttpDate is what rejects the
  // 13.
  month = 13;
  for (int m = 0; m < 12; ++m) {
    if (Lower(text[pos]) == Lower(kMonths[m][0]) && Lower(text[pos + 1]) == Lower(kMonths[m][1]) &&
        Lower(text[pos + 2]) == Lower(kMonths[m][2])) {
      month = m + 1;
      break;
    }
  }
  return true;
}

}  // namespace

// The result points to a string literal, so it stays valid for the whole run and is not to be
// freed.
const char* StatusText(int code) {
  for (const StatusEntry& entry : kStatusTexts)
    if (entry.code == code) return entry.text;
  return "500 Internal Server Error";
}

std::string StatusPage(int status, std::string_view path) {
  switch (status) {
    case 404:
      return "<html><head><title>404 Not Found</title></head><body><h1>Not Found</h1><p>" + HtmlEscaped(path) +
             " was not found on this server.</p></body></html>\n";
    case 403:
      // Whatever was refused, the page says nothing of what it holds.
      return "<html><head><title>403 Forbidden</title></head><body><h1>Forbidden</h1><p>This address is not "
             "open to you. Some, such as the logs, are open only to a login with full rights.</p>"
             "</body></html>\n";
    default:
      return std::string();
  }
}

std::string CrossOriginPage() {
  return "<html><head><title>403 Forbidden</title></head><body><h1>Forbidden</h1><p>This server takes forms "
         "only from its own pages: a page of another site, or of another port of this server, cannot log in, log "
         "out or make a report here. Open this server's own page and send the form from there.</p></body></html>\n";
}

std::string MisdirectedPage(std::string_view host) {
  // The name comes from the request, so its length is bounded. Cutting before escaping never
  // splits an entity; 256 double quotes still grow to 1536 characters.
  constexpr size_t kHostLimit = 256;
  return "<html><head><title>421 Misdirected Request</title></head><body><h1>Misdirected Request</h1><p>This "
         "server does not answer to the name " +
         HtmlEscaped(host.substr(0, kHostLimit)) +
         ": a page of another site could reach it under a name of its own. Open it by its address, as localhost or "
         "by its machine's name, or let its administrator add this name to <code>HostNames</code> in section "
         "<code>[Web]</code> of <code>rodi.ini</code> (names separated by commas; a name without a port answers on "
         "every port, one with a port on that port alone).</p></body></html>\n";
}

std::string FormatHttpDate(time_t time) {
  struct tm t {};
  gmtime_r(&time, &t);
  const int year = t.tm_year + 1900;
  // The fixed layout below has four digits for the year, so any other year goes through snprintf.
  if (year < 0 || year > 9999) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday % 7], t.tm_mday,
                  kMonths[t.tm_mon % 12], year, t.tm_hour, t.tm_min, t.tm_sec);
    return buffer;
  }
  // Written by hand: every response carries one or two, and snprintf cost more than
  // the rest of a small file's head.
  char text[] = "Day, 00 Mon 0000 00:00:00 GMT";
  // Holds for values 0 to 99 only: 7 is written as "07".
  auto two = [&](size_t at, int value) {
    text[at] = static_cast<char>('0' + value / 10);
    text[at + 1] = static_cast<char>('0' + value % 10);
  };
  // Copies the letters without their terminating NUL, so the comma after them stays.
  std::memcpy(text, kDays[t.tm_wday % 7], 3);
  two(5, t.tm_mday);
  std::memcpy(text + 8, kMonths[t.tm_mon % 12], 3);
  // The year goes out in two halves: 1994 puts 19 at position 12 and 94 at 14.
  two(12, year / 100);
  two(14, year % 100);
  two(17, t.tm_hour);
  two(20, t.tm_min);
  two(23, t.tm_sec);
  // The array's size counts the terminating NUL; without it the date has 29 characters.
  return std::string(text, sizeof text - 1);
}

bool ParseHttpDate(std::string_view text, time_t& time) {
  int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
  bool ok;
  if (text.size() > 3 && text[3] == ' ') {
    // In this form the day is padded with a blank, which ReadNumber skips: " 6" gives 6.
    ok = ReadNumber(text, 8, 2, day) && ReadMonth(text, 4, month) && ReadNumber(text, 20, 4, year) &&
         ReadNumber(text, 11, 2, hour) && ReadNumber(text, 14, 2, minute) && ReadNumber(text, 17, 2, second);
  } else if (text.size() > 3 && text[3] == ',') {
    ok = ReadNumber(text, 5, 2, day) && ReadMonth(text, 8, month) && ReadNumber(text, 12, 4, year) &&
         ReadNumber(text, 17, 2, hour) && ReadNumber(text, 20, 2, minute) && ReadNumber(text, 23, 2, second);
  } else {
    size_t p = text.find(", ");
    if (p == std::string_view::npos) return false;
    // Positions count from the comma because the weekday's length varies: after "Sunday" p is 6,
    // so the day is at 8 and the month at 11.
    ok = ReadNumber(text, p + 2, 2, day) && ReadMonth(text, p + 5, month) && ReadNumber(text, p + 9, 2, year) &&
         ReadNumber(text, p + 12, 2, hour) && ReadNumber(text, p + 15, 2, minute) &&
         ReadNumber(text, p + 18, 2, second);
    // 94 becomes 1994, 50 becomes 2050 and 51 becomes 1951.
    year += year < 51 ? 2000 : 1900;
  }
  // Second 60 is let through for a leap second; timegm carries it into the next minute.
  if (!ok || year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 60)
    return false;
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // timegm takes the fields as UTC, where mktime would apply the machine's time zone.
  time = timegm(&t);
  return true;
}

CResponseHead::CResponseHead(int status, std::string_view cookie, time_t now) {
  text_.reserve(256);
  text_ += "HTTP/1.0 ";
  text_ += StatusText(status);
  text_ += "\r\n";
  Add("Server", kServerName);
  if (!cookie.empty()) Add("Set-Cookie", cookie);
  Add("Date", FormatHttpDate(now));
}

void CResponseHead::Add(std::string_view name, std::string_view value) {
  text_ += name;
  text_ += ": ";
  // Appended in runs between the characters a value may not carry.
  for (size_t start = 0; start <= value.size();) {
    // The length 3 is given because the set itself contains a NUL, at which a plain C string would
    // end. "a\r\nb" is appended as "a", an empty run and "b".
    size_t end = value.find_first_of(std::string_view("\r\n\0", 3), start);
    if (end == std::string_view::npos) end = value.size();
    text_.append(value.data() + start, end - start);
    // After the last run start is one past the size, which ends the loop; an empty value makes one
    // pass and appends nothing.
    start = end + 1;
  }
  text_ += "\r\n";
}

void CResponseHead::Add(std::string_view name, int64_t value) { Add(name, std::to_string(value)); }

// Add never replaces an earlier line, so both Cache-control lines are sent.
void CResponseHead::AddNoCache() {
  Add("Cache-control", "no-cache");
  Add("Pragma", "no-cache");
  Add("Cache-control", "no-store");
  Add("Expires", "Tue, 01 Jan 1980 01:01:00 GMT");
}

void CResponseHead::AddExpires(time_t now, int seconds) { Add("Expires", FormatHttpDate(now + seconds)); }

std::string CResponseHead::Finish() {
  text_ += "\r\n";
  return std::move(text_);
}

}  // namespace http
