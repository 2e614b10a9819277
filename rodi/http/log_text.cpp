// http/log_text.cpp: requests and responses as the logs may show them.
#include "http/log_text.h"

#include <cstdio>

#include "http/request.h"

namespace http {

namespace {

// Longest method, path and version text a log line takes from a request.
constexpr size_t kMethodLimit = 16;
constexpr size_t kPathLimit = 512;

// Printable ASCII but blanks and "%" as it is; any other byte as "%" and two hex
// digits, so that nothing a peer sends can end a log line. Cut at limit bytes of the
// input, marked by "...".
std::string Printable(std::string_view text, size_t limit) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < text.size() && i < limit; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c > 0x20 && c < 0x7F && c != '%') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (text.size() > limit) out += "...";
  return out;
}

bool IsMethodName(std::string_view text) {
  if (text.empty() || text.size() > kMethodLimit) return false;
  for (char c : text)
    if (c < 'A' || c > 'Z') return false;
  return true;
}

// "HTTP/" and a digit, a dot and a digit: a version says nothing of its own, while
// anything else there is what a client left after the path.
bool IsHttpVersion(std::string_view text) {
  return text.size() == 8 && text.substr(0, 5) == "HTTP/" && text[5] >= '0' && text[5] <= '9' && text[6] == '.' &&
         text[7] >= '0' && text[7] <= '9';
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The path of a request target without its query or fragment: a GET form's fields,
// a password among them, travel in the query.
std::string_view PathOnly(std::string_view target) { return target.substr(0, target.find_first_of("?#")); }

}  // namespace

std::string ExtraDataForLog(std::string_view extra) {
  std::string text = " " + std::to_string(extra.size()) + (extra.size() == 1 ? " byte" : " bytes") + " dropped";
  // A pipelined request begins the bytes, after the line ends a client may put between
  // requests: "METHOD /path HTTP/x.y". Only such a line is named; anything else, a
  // body's rest above all, is counted and never shown.
  std::string_view rest = extra;
  while (!rest.empty() && (rest.front() == '\r' || rest.front() == '\n')) rest.remove_prefix(1);
  std::string_view line = rest.substr(0, rest.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return text;
  const std::string_view method = line.substr(0, blank);
  const std::string_view target = line.substr(blank + 1, line.find(' ', blank + 1) - (blank + 1));
  const size_t versionAt = blank + 1 + target.size() + 1;
  if (!IsMethodName(method) || target.empty() || target.front() != '/' || versionAt >= line.size() ||
      line.compare(versionAt, 5, "HTTP/") != 0)
    return text;
  return text + ", beginning with the request " + std::string(method) + " " + Printable(PathOnly(target), kPathLimit);
}

std::string RequestForLog(const CRequest& request) {
  // A line without blanks is all "method": only a token is one.
  const std::string& method = request.GetMethod();
  std::string text = http::IsToken(method) && method.size() <= kMethodLimit ? method : std::string("(no method)");
  text += " " + Printable(request.GetPath(), kPathLimit);
  if (!request.GetQueryString().empty()) text += "?...";
  // Whatever follows the path, when it is not a version, may be the rest of a form a
  // client failed to encode.
  const std::string& version = request.GetVersion();
  if (IsHttpVersion(version))
    text += " " + version;
  else if (!version.empty())
    text += " (no version)";
  std::string details;
  size_t malformed = 0;
  for (const auto& [name, value] : request.GetHeaders()) {
    (void)value;  // values are never logged
    // A folded header line, begun by a blank or tab, names no header.
    if (!http::IsToken(name)) {
      ++malformed;  // a folded line's text, or worse
      continue;
    }
    details += (details.empty() ? "headers: " : ", ") + Printable(name, kMethodLimit * 4);
  }
  if (malformed > 0)
    details += (details.empty() ? "headers: " : ", ") + std::to_string(malformed) +
               (malformed == 1 ? " malformed line" : " malformed lines");
  const uint64_t body = request.GetBody().Size();
  if (body > 0) details += (details.empty() ? "" : "; ") + std::string("body: ") + std::to_string(body) + " bytes";
  if (!details.empty()) text += " (" + details + ")";
  return text + "\r\n";
}

std::string CrossOriginForLog(const CRequest& request, std::string_view peer) {
  constexpr size_t kOriginLimit = 256;
  std::string text = "Request from another origin refused: " + Printable(request.GetMethod(), kMethodLimit) + " " +
                     Printable(request.GetPath(), kPathLimit) + " from " + Printable(peer, kMethodLimit * 4);
  if (const std::string* site = request.GetHeaders().Find("sec-fetch-site"))
    return text + " (Sec-Fetch-Site: " + Printable(*site, kMethodLimit * 2) + ")";
  return text + " (Origin: " + Printable(request.GetHeader("origin"), kOriginLimit) +
         ", Host: " + Printable(request.GetHeader("host"), kOriginLimit) + ")";
}

std::string UnservedHostForLog(const CRequest& request, std::string_view peer) {
  constexpr size_t kHostLimit = 256;
  return "Request under a host name not served refused: " + Printable(request.GetMethod(), kMethodLimit) + " " +
         Printable(request.GetPath(), kPathLimit) + " from " + Printable(peer, kMethodLimit * 4) +
         " (Host: " + Printable(request.GetHeader("host"), kHostLimit) + ")";
}

std::string ResponseHeadForLog(std::string_view head) {
  std::string out;
  while (!head.empty()) {
    const size_t end = head.find("\r\n");
    const std::string_view line = head.substr(0, end);
    if (StartsWithNoCase(line, "set-cookie:")) {
      out.append(line.substr(0, 11)).append(" (withheld)");
    } else if (StartsWithNoCase(line, "location:")) {
      const std::string_view kept = line.substr(0, line.find('?'));
      out.append(kept);
      if (kept.size() < line.size()) out += "?...";
    } else {
      out.append(line);
    }
    if (end == std::string_view::npos) break;
    out += "\r\n";
    head.remove_prefix(end + 2);
  }
  return out;
}

}  // namespace http
