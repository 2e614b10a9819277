// http/request.cpp: CRequest, its parser, and the decoding of paths, queries, forms
// and multipart bodies.
#include "http/request.h"

#include <arpa/inet.h>
#include <limits.h>
#include <netdb.h>
#include <platform/whole_file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "app/utils.h"

namespace http {

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimLeft(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  return text;
}

std::string_view TrimRight(std::string_view text) {
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (Lower(text[i]) != Lower(prefix[i])) return false;
  return true;
}

size_t FindNoCase(std::string_view text, std::string_view what, size_t from = 0) {
  for (size_t i = from; i + what.size() <= text.size(); ++i)
    if (StartsWithNoCase(text.substr(i), what)) return i;
  return std::string_view::npos;
}

// "%%" becomes "%25" so that UrlDecode, which leaves a "%" that no hex digit
// follows, turns it into one "%" as request paths and forms always had it.
std::string EscapePercentPairs(std::string_view raw, bool keepPlus) {
  std::string out;
  out.reserve(raw.size() + 8);
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 1 < raw.size() && raw[i + 1] == '%') {
      out += "%25";
      ++i;
    } else if (raw[i] == '+' && keepPlus) {
      out += "%2B";
    } else {
      out += raw[i];
    }
  }
  return out;
}

// The value of parameter name in a header line (name="value" or name=value), where
// name stands alone: "name" is not found inside "filename". False when absent.
bool HeaderParam(std::string_view line, std::string_view name, std::string& value) {
  for (size_t at = FindNoCase(line, name); at != std::string_view::npos; at = FindNoCase(line, name, at + 1)) {
    size_t eq = at + name.size();
    if (at > 0 && !(IsBlank(line[at - 1]) || line[at - 1] == ';')) continue;
    if (eq >= line.size() || line[eq] != '=') continue;
    std::string_view rest = line.substr(eq + 1);
    if (!rest.empty() && rest[0] == '"') {
      size_t close = rest.find('"', 1);
      value = std::string(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    } else {
      value = std::string(TrimRight(rest.substr(0, rest.find(';'))));
    }
    return true;
  }
  return false;
}

// The boundary of a multipart Content-Type, without quotes; "" when none.
std::string BoundaryOf(std::string_view contentType) {
  size_t at = FindNoCase(contentType, "boundary=");
  if (at == std::string_view::npos) return std::string();
  std::string_view rest = contentType.substr(at + 9);
  if (!rest.empty() && rest[0] == '"') {
    size_t close = rest.find('"', 1);
    if (close == std::string_view::npos) return std::string();
    return std::string(rest.substr(1, close - 1));
  }
  size_t end = 0;
  while (end < rest.size() && rest[end] != ';' && !IsBlank(rest[end])) ++end;
  return std::string(rest.substr(0, end));
}

}  // namespace

std::string DecodeRequestPath(std::string_view raw) {
  // UrlDecode turns "+" into a blank, as forms want; in a path it is a plus sign, so
  // it goes in escaped and comes out as itself.
  std::string text = EscapePercentPairs(raw, true);
  UrlDecode(text);
  return text;
}

std::string DecodeFormValue(std::string_view raw) {
  std::string text = EscapePercentPairs(raw, false);
  UrlDecode(text);
  return text;
}

int SplitRequestPath(std::string_view path, std::vector<std::string>& names) {
  names.clear();
  if (path.empty() || path[0] != '/') return 400;
  if (path.find('\0') != std::string_view::npos) return 403;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view name = path.substr(start, end - start);
    start = end + 1;
    if (name.empty() || name == ".") continue;
    // ".." would climb out of the web root; other dot names are hidden files.
    if (name[0] == '.') return 403;
    names.emplace_back(name);
  }
  return 0;
}

namespace {

// Url-encoded text, given in pieces, split at "&" into fields, with CR and LF dropped.
class UrlEncodedSplitter {
public:
  UrlEncodedSplitter(bool decode, CMapStringToString& map) : decode_(decode), map_(map) {}
  void Feed(std::string_view piece) {
    for (char c : piece) {
      if (c == '\r' || c == '\n') continue;
      if (c == '&') {
        Add();
      } else {
        field_ += c;
      }
    }
  }
  void Finish() { Add(); }

private:
  void Add() {
    std::string_view field = field_;
    size_t eq = field.find('=');
    if (eq != std::string_view::npos) {
      std::string_view name = field.substr(0, eq);
      std::string_view value = field.substr(eq + 1);
      if (decode_) {
        // Name and value are decoded apart, so that an escaped "=" stays in its half.
        map_.SetAt(DecodeFormValue(name), DecodeFormValue(value));
      } else {
        std::string n(name), v(value);
        for (char& c : n)
          if (c == '+') c = ' ';
        for (char& c : v)
          if (c == '+') c = ' ';
        map_.SetAt(n, v);
      }
    }
    field_.clear();
  }

  bool decode_;
  CMapStringToString& map_;
  std::string field_;
};

}  // namespace

void ParseUrlEncoded(std::string_view text, bool decode, CMapStringToString& map) {
  UrlEncodedSplitter splitter(decode, map);
  splitter.Feed(text);
  splitter.Finish();
}

// ---- Url-encoded forms in pieces ----------------------------------------------------

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Two stages, as DecodeFormValue has them: a "%%" pair becomes "%25", then "+" becomes
// a blank and "%" with its digits the byte, as UrlDecode decodes (one hex digit and
// another character still count as an escape; one that gives 0 does not).
void CFormValueDecoder::Feed(std::string_view raw, std::string& out) {
  for (char c : raw) {
    if (c == '\r' || c == '\n') continue;
    if (percent_) {
      percent_ = false;
      if (c == '%') {
        Put('%', out);
        Put('2', out);
        Put('5', out);
        continue;
      }
      Put('%', out);
    }
    if (c == '%')
      percent_ = true;
    else
      Put(c, out);
  }
}

void CFormValueDecoder::Finish(std::string& out) {
  if (percent_) Put('%', out);
  percent_ = false;
  Drain(true, out);
}

void CFormValueDecoder::Put(char c, std::string& out) {
  if (heldCount_ == 0 && c != '%') {
    out += c == '+' ? ' ' : c;
    return;
  }
  held_[heldCount_++] = c == '+' ? ' ' : c;
  Drain(false, out);
}

void CFormValueDecoder::Drain(bool atEnd, std::string& out) {
  auto drop = [&](size_t count) {
    for (size_t i = count; i < heldCount_; ++i) held_[i - count] = held_[i];
    heldCount_ -= count;
  };
  while (heldCount_ > 0) {
    if (held_[0] != '%') {
      out += held_[0];
      drop(1);
      continue;
    }
    if (heldCount_ < 3) {
      // A "%" too near the end to be an escape stays as it is.
      if (!atEnd) return;
      out += held_[0];
      drop(1);
      continue;
    }
    const int high = HexValue(held_[1]);
    const int low = HexValue(held_[2]);
    const int value = high < 0 ? 0 : (low < 0 ? high : high * 16 + low);
    if (value != 0) {
      out += static_cast<char>(value);
      heldCount_ = 0;
    } else {
      out += '%';
      drop(1);
    }
  }
}

CUrlEncodedScanner::CUrlEncodedScanner(size_t nameLimit, uint64_t offset) : nameLimit_(nameLimit), at_(offset) {
  field_.start = offset;
}

void CUrlEncodedScanner::FeedName(std::string_view raw) {
  if (!field_.nameWhole || raw.empty()) return;
  nameDecoder_.Feed(raw, field_.name);
  if (field_.name.size() > nameLimit_) {
    // The rest of a long name is not wanted: the field is only told to be one.
    field_.name.resize(nameLimit_);
    field_.nameWhole = false;
  }
}

void CUrlEncodedScanner::NextField(uint64_t start) {
  field_.start = start;
  field_.name.clear();
  field_.nameWhole = true;
  field_.value = BodyRange{};
  inValue_ = false;
  nameDecoder_ = CFormValueDecoder();
}

bool CUrlEncodedScanner::EndField(uint64_t end, const OnField& onField) {
  field_.value = BodyRange{valueStart_, end - valueStart_};
  if (!onField(field_)) return false;
  NextField(end + 1);
  return true;
}

bool CUrlEncodedScanner::Feed(std::string_view piece, const OnField& onField) {
  const uint64_t base = at_;
  at_ += piece.size();
  size_t i = 0;
  while (i < piece.size()) {
    if (inValue_) {
      // A value is only passed over: it is read when it is wanted.
      const size_t amp = piece.find('&', i);
      if (amp == std::string_view::npos) break;
      if (!EndField(base + amp, onField)) return false;
      i = amp + 1;
      continue;
    }
    const size_t stop = piece.find_first_of("&=", i);
    FeedName(piece.substr(i, (stop == std::string_view::npos ? piece.size() : stop) - i));
    if (stop == std::string_view::npos) break;
    if (piece[stop] == '=') {
      if (field_.nameWhole) {
        nameDecoder_.Finish(field_.name);
        if (field_.name.size() > nameLimit_) {
          field_.name.resize(nameLimit_);
          field_.nameWhole = false;
        }
      }
      inValue_ = true;
      valueStart_ = base + stop + 1;
    } else {
      NextField(base + stop + 1);  // a field without "=" is skipped
    }
    i = stop + 1;
  }
  return true;
}

bool CUrlEncodedScanner::Finish(const OnField& onField) {
  const bool more = !inValue_ || EndField(at_, onField);
  NextField(at_);
  return more;
}

CUrlEncodedForm::CUrlEncodedForm(size_t budget) : budget_(budget), scanner_(kNameLimit) {}

bool CUrlEncodedForm::Take(const CUrlEncodedScanner::Field& field) {
  // What a name costs in the index, about: its text and the table's node.
  const size_t cost = field.name.size() + sizeof(BodyRange) + 64;
  auto it = fields_.find(field.name);
  if (it != fields_.end()) {
    it->second = field.value;
    return true;
  }
  if (!field.nameWhole || used_ + cost > budget_) {
    full_ = true;
    rest_ = field.start;
    return false;
  }
  used_ += cost;
  fields_.emplace(field.name, field.value);
  return true;
}

void CUrlEncodedForm::Feed(std::string_view piece) {
  if (!full_) scanner_.Feed(piece, [this](const CUrlEncodedScanner::Field& field) { return Take(field); });
}

void CUrlEncodedForm::Finish() {
  if (!full_) scanner_.Finish([this](const CUrlEncodedScanner::Field& field) { return Take(field); });
}

void CUrlEncodedForm::ScanRest(const CRequestBody& body, size_t nameLimit,
                               const CUrlEncodedScanner::OnField& onField) const {
  CUrlEncodedScanner scanner(nameLimit, rest_);
  body.ForEachPiece({rest_, body.Size() - std::min(rest_, body.Size())},
                    [&](std::string_view piece) { return scanner.Feed(piece, onField); });
  scanner.Finish(onField);
}

bool CUrlEncodedForm::Find(const CRequestBody& body, const std::string& name, BodyRange& value) const {
  bool found = false;
  if (full_) {
    // The fields past the index come later in the body: their value wins.
    ScanRest(body, name.size(), [&](const CUrlEncodedScanner::Field& field) {
      if (field.nameWhole && field.name == name) {
        value = field.value;
        found = true;
      }
      return true;
    });
    if (found) return true;
  }
  auto it = fields_.find(name);
  if (it == fields_.end()) return false;
  value = it->second;
  return true;
}

void CUrlEncodedForm::ReadAll(const CRequestBody& body, CMapStringToString& map) const {
  for (const auto& [name, range] : fields_) map.SetAt(name, Value(body, range));
  if (!full_) return;
  ScanRest(body, std::string::npos, [&](const CUrlEncodedScanner::Field& field) {
    map.SetAt(field.name, Value(body, field.value));
    return true;
  });
}

std::string CUrlEncodedForm::Value(const CRequestBody& body, BodyRange range) {
  std::string out;
  CFormValueDecoder decoder;
  body.ForEachPiece(range, [&](std::string_view piece) {
    decoder.Feed(piece, out);
    return true;
  });
  decoder.Finish(out);
  return out;
}

bool ParseMultipart(CBodyView& body, std::string_view contentType, CMapStringToString& form,
                    std::map<std::string, BodyRange>& uploads, uint64_t fieldBudget) {
  std::string boundary = BoundaryOf(contentType);
  if (boundary.empty()) return true;
  const std::string delimiter = "--" + boundary;
  // A delimiter is "--" and the boundary followed by "--" (the last one) or by blanks
  // and a line end; the same bytes followed by anything else are data.
  auto findDelimiter = [&](size_t from) {
    for (size_t at = body.find(delimiter, from); at != std::string_view::npos; at = body.find(delimiter, at + 1)) {
      size_t after = at + delimiter.size();
      if (body.Equals(after, "--")) return at;
      while (after < body.size() && IsBlank(body[after])) ++after;
      if (after < body.size() && (body[after] == '\r' || body[after] == '\n')) return at;
    }
    return CBodyView::npos;
  };
  size_t pos = findDelimiter(0);
  while (pos != CBodyView::npos) {
    size_t p = pos + delimiter.size();
    if (body.Equals(p, "--")) return true;  // the closing delimiter
    size_t eol = body.find('\n', p);
    if (eol == CBodyView::npos) return true;
    p = eol + 1;

    std::string name, fileName;
    bool haveName = false, haveFile = false;
    for (bool first = true;; first = false) {
      eol = body.find('\n', p);
      if (eol == CBodyView::npos) return true;
      const std::string text = body.substr(p, eol - p);
      std::string_view line = text;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      p = eol + 1;
      if (line.empty()) {
        if (first) return true;  // a part without a header ends the form
        break;
      }
      if (StartsWithNoCase(line, "content-disposition")) {
        haveName = HeaderParam(line, "name", name);
        haveFile = HeaderParam(line, "filename", fileName);
      }
    }

    // The data ends at the line end before the next delimiter. An empty part may have
    // no line end of its own: the blank line's serves.
    size_t next = p;
    for (next = findDelimiter(p); next != CBodyView::npos && body[next - 1] != '\n';
         next = findDelimiter(next + 1)) {
    }
    if (next == CBodyView::npos) return true;  // no closing delimiter: the part is dropped
    size_t end = next - 1;
    if (end > p && body[end - 1] == '\r') --end;
    if (end < p) end = p;
    if (haveName) {
      if (haveFile) {
        form.SetAt(name + "[0]", fileName);
        uploads[name] = BodyRange{p, end - p};
      } else {
        // A field is held in memory: beyond the budget the form is left unread.
        const uint64_t size = name.size() + (end - p);
        if (size > fieldBudget) return false;
        fieldBudget -= size;
        form.SetAt(name, body.substr(p, end - p));
      }
    }
    pos = next;
  }
  return true;
}

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '.' || c == '-' || c == '_';
}

bool IsAddress6Char(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// What may follow a host: nothing, ":" (both the scheme's port, 80 here, as http has
// it) or ":" and up to five digits, whose number goes to port unchecked against the
// ports that exist. False for anything else.
bool ReadPort(std::string_view rest, unsigned& port) {
  port = 80;
  if (rest.empty()) return true;
  if (rest.front() != ':') return false;
  rest.remove_prefix(1);
  if (rest.empty()) return true;
  if (rest.size() > 5 || !std::all_of(rest.begin(), rest.end(), IsDigit)) return false;
  port = 0;
  for (char c : rest) port = port * 10 + static_cast<unsigned>(c - '0');
  return true;
}

bool IsPortNumber(unsigned port) { return port > 0 && port <= 65535; }

// "host:port" lower-cased with the port written out (80 when the text leaves it out, as
// http does); "" when the text is anything else than a host and an optional port.
std::string Authority(std::string_view text) {
  std::string_view host, rest;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close < 2) return std::string();
    host = text.substr(0, close + 1);
    rest = text.substr(close + 1);
    if (!std::all_of(host.begin() + 1, host.end() - 1, IsAddress6Char)) return std::string();
  } else {
    const size_t colon = text.find(':');
    host = text.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
    if (host.empty() || !std::all_of(host.begin(), host.end(), IsHostNameChar)) return std::string();
  }
  unsigned port = 80;
  if (!ReadPort(rest, port) || !IsPortNumber(port)) return std::string();
  std::string out;
  for (char c : host) out += Lower(c);
  return out + ":" + std::to_string(port);
}

}  // namespace

bool IsTokenChar(char c) {
  const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return alnum || (c != '\0' && std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos);
}

bool IsToken(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar); }

bool OriginMatchesHost(std::string_view origin, std::string_view host) {
  origin = TrimRight(TrimLeft(origin));
  if (!StartsWithNoCase(origin, "http://")) return false;
  const std::string ours = Authority(TrimRight(TrimLeft(host)));
  return !ours.empty() && Authority(origin.substr(7)) == ours;
}

namespace {

bool SameNoCase(std::string_view a, std::string_view b) { return a.size() == b.size() && StartsWithNoCase(a, b); }

bool EndsWithNoCase(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && SameNoCase(text.substr(text.size() - end.size()), end);
}

// A host name with its final dot, which names the same host, dropped.
std::string_view WithoutFinalDot(std::string_view name) {
  if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
  return name;
}

bool IsAddress(int family, std::string_view text) {
  char buffer[64];  // the longest IPv6 address text is 45 characters
  if (text.empty() || text.size() >= sizeof buffer) return false;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  unsigned char address[sizeof(in6_addr)];
  return inet_pton(family, buffer, address) == 1;
}

// A Host value or a HostNames entry cut into its host (a bracketed IPv6 address, or a
// name without its final dot) and what follows it; false for brackets that hold no
// IPv6 address.
bool SplitHost(std::string_view text, std::string_view& host, std::string_view& rest) {
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || !IsAddress(AF_INET6, text.substr(1, close - 1))) return false;
    host = text.substr(0, close + 1);
    rest = text.substr(close + 1);
    return true;
  }
  const size_t colon = text.find(':');
  host = WithoutFinalDot(text.substr(0, colon));
  rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  return true;
}

// An entry of HostNames read: its name lower-cased without a final dot, and its port (0:
// any). The fault that keeps it from ever matching a Host, or "".
std::string ParseHostEntry(std::string_view entry, std::string& name, unsigned& port) {
  entry = TrimRight(TrimLeft(entry));
  name.clear();
  port = 0;
  if (entry.empty()) return "it is empty";
  std::string_view host, rest;
  if (!SplitHost(entry, host, rest)) return "it is not an IPv6 address in brackets";
  if (entry.front() == '[') {
    if (!rest.empty() && rest.front() != ':') return "only a port, after a colon, may follow the address";
  } else {
    if (entry.find('/') != std::string_view::npos) return "it is an address, not a host name with a port";
    if (host.empty() || host == ".") return "it names no host";
    if (!std::all_of(host.begin(), host.end(), IsHostNameChar))
      return "a host name holds only letters, digits, '.', '-' and '_' (a name in other letters is written in its "
             "xn-- form, as browsers send it)";
  }
  // An empty port is the scheme's own, as in Host.
  if (!rest.empty() && (!ReadPort(rest, port) || !IsPortNumber(port)))
    return "its port is not a number from 1 to 65535";
  for (char c : host) name += Lower(c);
  return std::string();
}

}  // namespace

std::string HostNameEntryFault(std::string_view entry) {
  if (TrimRight(TrimLeft(entry)) == "*") return std::string();
  std::string name;
  unsigned port = 0;
  return ParseHostEntry(entry, name, port);
}

CHostNames::CHostNames(const std::vector<std::string>& names) {
  for (const std::string& given : names) {
    if (TrimRight(TrimLeft(given)) == "*") {
      any_ = true;
      continue;
    }
    Entry entry;
    if (ParseHostEntry(given, entry.name, entry.port).empty()) names_.push_back(std::move(entry));
  }
}

bool CHostNames::Serves(std::string_view host) const {
  if (any_) return true;
  std::string_view name, rest;
  unsigned port = 80;
  // Nothing but a port may follow; an empty one is the scheme's own.
  if (!SplitHost(TrimRight(TrimLeft(host)), name, rest) || !ReadPort(rest, port) || name.empty()) return false;
  if (name.front() == '[') return true;
  if (IsAddress(AF_INET, name) || SameNoCase(name, "localhost") || EndsWithNoCase(name, ".localhost")) return true;
  return std::any_of(names_.begin(), names_.end(), [&](const Entry& served) {
    return (served.port == 0 || served.port == port) && SameNoCase(name, served.name);
  });
}

const std::vector<std::string>& MachineHostNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    char own[HOST_NAME_MAX + 1] = {};
    if (gethostname(own, sizeof own - 1) != 0 || own[0] == '\0') return out;
    out.push_back(own);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    if (getaddrinfo(own, nullptr, &hints, &found) == 0 && found) {
      if (found->ai_canonname && *found->ai_canonname && !SameNoCase(found->ai_canonname, own))
        out.push_back(found->ai_canonname);
      freeaddrinfo(found);
    }
    return out;
  }();
  return names;
}

std::vector<std::string> SplitHostNames(std::string_view list) {
  std::vector<std::string> names;
  if (TrimRight(TrimLeft(list)).empty()) return names;
  while (true) {
    const size_t comma = list.find(',');
    names.emplace_back(TrimRight(TrimLeft(list.substr(0, comma))));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return names;
}

}  // namespace http

// ---- CRequest ---------------------------------------------------------------------

CRequest::CRequest() : created_(time(nullptr)) {}

std::string CRequest::GetHeader(std::string_view name) const {
  std::string key(name);
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const std::string* value = headers_.Find(key);
  return value ? *value : std::string();
}

bool CRequest::IsCrossOrigin() const {
  // As browsers send it; a value they never send (an empty one included) is not ours.
  if (const std::string* site = headers_.Find("sec-fetch-site")) {
    std::string_view value(*site);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return value != "same-origin" && value != "none";
  }
  if (const std::string* origin = headers_.Find("origin")) return !http::OriginMatchesHost(*origin, GetHeader("host"));
  // Over plain HTTP to an address that is not the machine's own, a link's GET carries
  // neither: the page it came from, which browsers name by default, tells.
  if (const std::string* referer = headers_.Find("referer")) {
    std::string_view from(*referer);
    const size_t scheme = from.find("://");
    const size_t end = scheme == std::string_view::npos ? from.size() : from.find_first_of("/?#", scheme + 3);
    return !http::OriginMatchesHost(from.substr(0, end), GetHeader("host"));
  }
  return false;
}

std::string CRequest::GetQueryField(const std::string& name) {
  if (!queryParsed_) {
    http::ParseUrlEncoded(queryString_, false, queryMap_);
    queryParsed_ = true;
  }
  const std::string* value = queryMap_.Find(name);
  return value ? *value : std::string();
}

bool CRequest::IsMultipartType() const {
  std::string contentType = GetHeader("content-type");
  std::string_view media = std::string_view(contentType).substr(0, contentType.find(';'));
  media = http::TrimLeft(http::TrimRight(media));
  return media.size() == 19 && http::StartsWithNoCase(media, "multipart/form-data");
}

bool CRequest::BeginBody(uint64_t length, const std::string& folder, std::string& error, uint64_t memoryLimit) {
  // The fields of a url-encoded body are found as it arrives, so that a large form is
  // not read again, at once, when a page first asks for a field.
  if (length > 0 && !formParsed_ && !IsMultipartType()) urlForm_ = std::make_unique<http::CUrlEncodedForm>();
  return body_.Begin(length, folder, error, memoryLimit);
}

bool CRequest::AppendBody(const char* data, size_t size, std::string& error) {
  const uint64_t before = body_.Size();
  const bool stored = body_.Append(data, size, error);
  if (urlForm_ && !formParsed_) urlForm_->Feed(std::string_view(data, static_cast<size_t>(body_.Size() - before)));
  return stored;
}

void CRequest::ParseForm() {
  if (formParsed_) return;
  formParsed_ = true;
  multipart_ = IsMultipartType();
  if (multipart_) {
    urlForm_.reset();
    std::string contentType = GetHeader("content-type");
    http::CBodyView view(body_);
    formTooLarge_ = !http::ParseMultipart(view, contentType, formMap_, uploads_, formLimit_);
    formMapMade_ = true;
    return;
  }
  if (!urlForm_) {
    // A body that came without BeginBody: indexed now.
    urlForm_ = std::make_unique<http::CUrlEncodedForm>();
    body_.ForEachPiece({0, body_.Size()}, [&](std::string_view piece) {
      urlForm_->Feed(piece);
      return true;
    });
  }
  urlForm_->Finish();
}

void CRequest::MakeFormMap() {
  ParseForm();
  if (formMapMade_) return;
  urlForm_->ReadAll(body_, formMap_);
  for (const auto& [name, value] : formSet_) formMap_.SetAt(name, value);
  formSet_.RemoveAll();
  formMapMade_ = true;
}

std::string CRequest::GetFormField(const std::string& name) {
  std::string value;
  FindFormField(name, value);
  return value;
}

bool CRequest::FindFormField(const std::string& name, std::string& value) {
  ParseForm();
  const std::string* held = formMapMade_ ? formMap_.Find(name) : formSet_.Find(name);
  if (held) {
    value = *held;
    return true;
  }
  http::BodyRange range;
  if (formMapMade_ || !urlForm_->Find(body_, name, range)) return false;
  value = http::CUrlEncodedForm::Value(body_, range);
  return true;
}

void CRequest::SetFormField(const std::string& name, const std::string& value) {
  ParseForm();
  (formMapMade_ ? formMap_ : formSet_).SetAt(name, value);
}

CMapStringToString& CRequest::GetFormMap() {
  MakeFormMap();
  return formMap_;
}

std::function<bool(const std::string&, std::string&)> CRequest::FormReader(std::shared_ptr<CRequest> request) {
  request->ParseForm();
  return [request = std::move(request)](const std::string& name, std::string& value) {
    return request->FindFormField(name, value);
  };
}

bool CRequest::IsFormTooLarge() {
  ParseForm();
  return formTooLarge_;
}

const std::string& CRequest::GetBodyText() {
  if (!bodyTextMade_) {
    bodyTextMade_ = true;
    bodyText_.reserve(static_cast<size_t>(body_.Size()));
    // A CR whose LF may begin the next piece waits for it.
    bool cr = false;
    body_.ForEachPiece({0, body_.Size()}, [&](std::string_view piece) {
      for (char c : piece) {
        if (cr) {
          cr = false;
          if (c == '\n') continue;
          bodyText_ += '\r';
        }
        if (c == '\r') {
          cr = true;
          continue;
        }
        bodyText_ += c == '+' ? ' ' : c;
      }
      return true;
    });
    if (cr) bodyText_ += '\r';
  }
  return bodyText_;
}

bool CRequest::IsMultipart() {
  ParseForm();
  return multipart_;
}

int CRequest::SaveUpload(const std::string& field, const std::string& path) {
  if (!IsMultipart()) return 1;
  platform::WholeFile file;
  if (!file.Open(path, nullptr)) return 2;
  auto it = uploads_.find(field);
  // As callers expect, no such field leaves the file created and empty.
  if (it == uploads_.end()) return file.Commit(nullptr) ? 3 : 2;
  // Whole or not at all: a full disk leaves no cut file, and an older one of that name.
  body_.ForEachPiece(it->second, [&](std::string_view piece) { return file.Write(piece.data(), piece.size()); });
  return file.Commit(nullptr) ? 0 : 2;
}

void CRequest::SetRequestLine(std::string method, std::string path, std::string version, std::string query) {
  method_ = std::move(method);
  path_ = std::move(path);
  version_ = std::move(version);
  queryString_ = std::move(query);
}

void CRequest::SetHeader(const std::string& lowerName, const std::string& value) {
  headers_.SetAt(lowerName, value);
}

// ---- CRequestParser ---------------------------------------------------------------

CRequestParser::Result CRequestParser::Refuse(int status) {
  state_ = State::kRefused;
  errorStatus_ = status;
  line_.clear();
  return Result::kRefused;
}

CRequestParser::Result CRequestParser::EndLine(CRequest& request) {
  if (line_.empty()) return EndHead(request);
  if (state_ == State::kRequestLine) {
    for (char c : line_)
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return Refuse(400);
    std::string_view line = line_;
    size_t blank = line.find(' ');
    std::string method(line.substr(0, blank));
    std::string_view rest = blank == std::string_view::npos ? std::string_view() : http::TrimLeft(line.substr(blank + 1));
    std::string_view path, version;
    blank = rest.find(' ');
    if (blank == std::string_view::npos) {
      path = http::TrimRight(rest);
    } else {
      path = rest.substr(0, blank);
      version = rest.substr(blank + 1);
    }
    size_t question = path.find('?');
    std::string query;
    if (question != std::string_view::npos) {
      query = std::string(path.substr(question + 1));
      path = path.substr(0, question);
    }
    request.SetRequestLine(std::move(method), http::DecodeRequestPath(path), std::string(version), std::move(query));
    state_ = State::kHeaders;
  } else {
    size_t colon = line_.find(':');
    if (colon != std::string::npos) {
      if (++headerCount_ > limits_.maxHeaderCount) return Refuse(431);
      std::string name = line_.substr(0, colon);
      for (char& c : name) c = http::Lower(c);
      // Which of two Host lines names the server is each reader's guess (the last one
      // would be judged, the first one believed elsewhere): neither is taken.
      if (name == "host" && request.GetHeaders().Find(name) != nullptr) return Refuse(400);
      request.SetHeader(name, std::string(http::TrimLeft(std::string_view(line_).substr(colon + 1))));
    }
  }
  line_.clear();
  return Result::kIndeterminate;
}

CRequestParser::Result CRequestParser::EndHead(CRequest& request) {
  std::string length = request.GetHeader("content-length");
  if (length.empty() && request.GetHeaders().Find("content-length") == nullptr) {
    state_ = State::kDone;
    return Result::kComplete;
  }
  std::string_view digits = http::TrimRight(http::TrimLeft(length));
  // A length that is not a plain decimal number could mean anything: refuse it.
  if (digits.empty() || digits.size() > 18) return Refuse(400);
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Refuse(400);
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > limits_.maxBodySize) return Refuse(413);
  // Any body but a multipart one is a url-encoded form to the pages, whose fields they
  // read into memory: no longer than a form needs.
  if (value > limits_.maxFormSize && !request.IsMultipartType()) return Refuse(413);
  request.SetFormLimit(limits_.maxFormSize);
  request.SetContentLength(static_cast<int64_t>(value));
  if (value > 0 && !request.BeginBody(value, bodyFolder_, errorText_, limits_.memoryBodyLimit)) return Refuse(500);
  if (value == 0) {
    state_ = State::kDone;
    return Result::kComplete;
  }
  bodyLeft_ = value;
  state_ = State::kBody;
  return Result::kIndeterminate;
}

std::pair<CRequestParser::Result, size_t> CRequestParser::Parse(CRequest& request, const char* data, size_t size) {
  if (state_ == State::kDone) return {Result::kComplete, 0};
  if (state_ == State::kRefused) return {Result::kRefused, 0};
  size_t i = 0;
  while (i < size) {
    if (state_ == State::kBody) {
      size_t take = static_cast<size_t>(std::min<uint64_t>(bodyLeft_, size - i));
      if (!request.AppendBody(data + i, take, errorText_)) return {Refuse(500), i};
      i += take;
      bodyLeft_ -= take;
      if (bodyLeft_ == 0) {
        state_ = State::kDone;
        return {Result::kComplete, i};
      }
      continue;
    }
    char c = data[i++];
    if (++headBytes_ > limits_.maxHeadBytes) return {Refuse(state_ == State::kRequestLine ? 414 : 431), i};
    if (c == '\n') {
      Result result = EndLine(request);
      if (result != Result::kIndeterminate) return {result, i};
      continue;
    }
    if (c == '\r') continue;
    // A NUL has no place in a request head and would cut the texts made from it.
    if (c == '\0') return {Refuse(400), i};
    line_ += c;
    if (state_ == State::kRequestLine && line_.size() > limits_.maxRequestLine) return {Refuse(414), i};
    if (state_ == State::kHeaders && line_.size() > limits_.maxHeaderLine) return {Refuse(431), i};
  }
  return {Result::kIndeterminate, i};
}
