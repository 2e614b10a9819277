// Plain HTTP/1.0 with the program's web server on loopback, for the end-to-end tests: one
// request per connection, written as it stands, and the answer read until the server
// closes the connection.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include "spawn_process.h"

namespace e2e {

struct Response {
  int status = 0;
  std::string head, body;

  /// The value of the first header of that name (as sent), "" when there is none.
  std::string Header(const std::string& name) const {
    const std::string key = "\r\n" + name + ": ";
    const size_t at = head.find(key);
    if (at == std::string::npos) return "";
    const size_t start = at + key.size();
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

/// Sends the request's bytes on a new connection to the port; status 0 when no answer came.
inline Response Exchange(int port, const std::string& request) {
  Response r;
  const int fd = test_support::ConnectLoopback(port);
  if (fd < 0) {
    ADD_FAILURE() << "no connection";
    return r;
  }
  timeval guard{300, 0};  // against a hanging server, not a timing assertion
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  char buffer[65536];
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, static_cast<size_t>(n));
  close(fd);
  const size_t end = raw.find("\r\n\r\n");
  r.head = raw.substr(0, end);
  r.body = end == std::string::npos ? std::string() : raw.substr(end + 4);
  if (r.head.size() > 12) r.status = std::atoi(r.head.c_str() + 9);
  return r;
}

/// headers: whole header lines, each ended by CR LF. A form goes as the body, with its
/// type and length.
inline Response Send(int port, const std::string& method, const std::string& target, const std::string& headers,
                     const std::string& form = "") {
  return Exchange(port, method + " " + target + " HTTP/1.0\r\n" + headers +
                            (form.empty() ? std::string()
                                          : "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                                std::to_string(form.size()) + "\r\n") +
                            "\r\n" + form);
}

/// The header line that carries the session id; none for "".
inline std::string CookieLine(const std::string& session) {
  return session.empty() ? std::string() : "Cookie: RODISESSID=" + session + "\r\n";
}

/// The session id of a Set-Cookie that starts a session; "" for any other.
inline std::string SessionOf(const Response& r) {
  std::smatch m;
  const std::string cookie = r.Header("Set-Cookie");
  return std::regex_search(cookie, m, std::regex("^RODISESSID=([0-9a-f-]{36});")) ? m[1].str() : "";
}

inline Response Get(int port, const std::string& path, const std::string& session = "") {
  return Send(port, "GET", path, CookieLine(session));
}

inline Response Post(int port, const std::string& path, const std::string& form, const std::string& session = "") {
  return Send(port, "POST", path, CookieLine(session), form);
}

/// Logs in through the login form; the session id its cookie carries, "" when refused.
inline std::string LogIn(int port, const std::string& user, const std::string& password,
                         std::string* setCookie = nullptr) {
  const Response r = Post(port, "/index.html", "user=" + user + "&password=" + password);
  if (setCookie) *setCookie = r.Header("Set-Cookie");
  return SessionOf(r);
}

/// Makes a report through the report page; its link, "" with the page's answer in
/// *failure when there is none.
inline std::string Report(int port, const std::string& session, const std::string& form,
                          std::string* failure = nullptr) {
  const Response r = Post(port, "/reports.html", form, session);
  std::smatch m;
  if (std::regex_search(r.body, m, std::regex("id=\"report\" href=\"(Reports/[0-9a-f]{32}\\.(pdf|xls))\"")))
    return m[1].str();
  if (failure) *failure = std::to_string(r.status) + " " + r.body.substr(0, 2000);
  return "";
}

}  // namespace e2e
