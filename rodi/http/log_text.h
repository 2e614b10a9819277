// http/log_text.h: what the web server writes to its logs about requests and
// responses.
//
// The main log and the web log are served to every login with full rights
// (/billlog.txt, /weblog.txt), so they never carry what a request or response holds
// in secret: no header value of a request (a cookie carries a session id) but those
// that say which page sent it (Sec-Fetch-Site, Origin, Host), no body
// byte (a login form carries a password), no query string (a GET form carries its
// fields there) and no Set-Cookie value. What is left says which request it was.
// Bytes that reach a log are made printable, so that a request cannot write lines of
// its own into it.
#pragma once

#include <string>
#include <string_view>

class CRequest;

namespace http {

/// The text after "WARNING! Data after request done:" for bytes that followed a
/// complete request and were dropped: their count and, when they begin with a request
/// line, its method and path without the query, e.g.
/// " 187 bytes dropped, beginning with the request GET /calls.html".
std::string ExtraDataForLog(std::string_view extra);

/// One line for the web log of a request as parsed: the method, the path (a query
/// stands as "?..."), the version, the names of the headers and the body's length,
/// e.g. "POST /index.html HTTP/1.0 (headers: content-length, cookie; body: 33 bytes)\r\n".
/// Nothing of the line after the path shows but a well-formed version, and a header
/// line whose name is no token (a folded line) is only counted.
std::string RequestForLog(const CRequest& request);

/// One line for the main log of a request refused because a page of another origin
/// sent it: the method, the path without its query, the peer and what said so, e.g.
/// "Request from another origin refused: POST /index.html from 127.0.0.1
/// (Sec-Fetch-Site: cross-site)"; without Sec-Fetch-Site, "(Origin: ..., Host: ...)".
std::string CrossOriginForLog(const CRequest& request, std::string_view peer);

/// One line for the main log of a request refused because its Host names no name the
/// server answers to: the method, the path without its query, the peer and the Host,
/// e.g. "Request under a host name not served refused: GET /index.html from 127.0.0.1
/// (Host: rebind.example:8080)".
std::string UnservedHostForLog(const CRequest& request, std::string_view peer);

/// A response head for the web log: as sent, but a Set-Cookie value stands as
/// "(withheld)" and a Location keeps no query.
std::string ResponseHeadForLog(std::string_view head);

}  // namespace http
