// http/response.h: what a response head is made of: status texts, header lines and
// HTTP dates. Everything here is pure; the connection (request_socket.h) decides what
// to send.
//
// Every response is HTTP/1.0: the status line, then Server, Set-Cookie (when the
// connection has a cookie text) and Date, then the headers of the response, then the
// empty line.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace http {

/// The Server header's value.
inline constexpr char kServerName[] = "Dudu r2.0";

/// The status text sent after "HTTP/1.0 " for a code ("404 Not Found"); a code the
/// server never sends gives the text of 500.
const char* StatusText(int code);

/// The short page that a status-only answer carries, so that a browser shows our
/// words rather than its own: for 404 (naming the path) and 403 (naming nothing
/// that was refused); empty for any other status.
std::string StatusPage(int status, std::string_view path);

/// The page of the 403 that refuses a form sent from a page of another origin.
std::string CrossOriginPage();

/// The page of the 421 that refuses a request whose Host (given) names no name the
/// server answers to; it names the key that adds one.
std::string MisdirectedPage(std::string_view host);

/// time in UTC as "Tue, 01 Jan 1980 01:01:00 GMT". English names whatever the
/// process locale is: a page or GTK may have set another one.
std::string FormatHttpDate(time_t time);

/// Parses an If-Modified-Since value in any of its three forms, by fixed positions:
///   asctime   "Sun Nov  6 08:49:37 1994"      (a blank at position 3)
///   RFC 1123  "Sun, 06 Nov 1994 08:49:37 GMT" (a comma at position 3)
///   RFC 850   "Sunday, 06-Nov-94 08:49:37 GMT" (after the first ", "; a two-digit
///             year below 51 is 20xx, else 19xx)
/// The time is read as UTC. False, with time untouched, when a field lies beyond the
/// text, is not a number or month name, or is out of range.
bool ParseHttpDate(std::string_view text, time_t& time);

/// A response head under construction.
class CResponseHead {
public:
  /// The status line and the common headers. cookie: the connection's Set-Cookie
  /// text, left out when empty. now: the Date header's time.
  CResponseHead(int status, std::string_view cookie, time_t now);

  /// "name: value\r\n"; CR, LF and NUL are taken out of the value, so that a value from
  /// a request or a script cannot end its line and start another header.
  void Add(std::string_view name, std::string_view value);
  void Add(std::string_view name, int64_t value);
  /// Cache-control "no-cache", Pragma "no-cache", Cache-control "no-store" and an
  /// Expires date in the past, in this order: script pages, logs, reports.
  void AddNoCache();
  /// Expires seconds after now.
  void AddExpires(time_t now, int seconds);
  /// Ends the head with the empty line and hands it over.
  std::string Finish();

private:
  std::string text_;
};

}  // namespace http
