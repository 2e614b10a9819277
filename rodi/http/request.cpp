// http/request.cpp: CRequest, its parser, and the decoding of paths, queries, forms
// and multipart bodies.
#include "http/request.h"

#include <algorithm>
#include <cstdio>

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

void ParseUrlEncoded(const CRequestBody& body, bool decode, CMapStringToString& map) {
  UrlEncodedSplitter splitter(decode, map);
  body.ForEachPiece({0, body.Size()}, [&](std::string_view piece) {
    splitter.Feed(piece);
    return true;
  });
  splitter.Finish();
}

void ParseMultipart(CBodyView& body, std::string_view contentType, CMapStringToString& form,
                    std::map<std::string, BodyRange>& uploads) {
  std::string boundary = BoundaryOf(contentType);
  if (boundary.empty()) return;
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
    if (body.Equals(p, "--")) return;  // the closing delimiter
    size_t eol = body.find('\n', p);
    if (eol == CBodyView::npos) return;
    p = eol + 1;

    std::string name, fileName;
    bool haveName = false, haveFile = false;
    for (bool first = true;; first = false) {
      eol = body.find('\n', p);
      if (eol == CBodyView::npos) return;
      const std::string text = body.substr(p, eol - p);
      std::string_view line = text;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      p = eol + 1;
      if (line.empty()) {
        if (first) return;  // a part without a header ends the form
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
    if (next == CBodyView::npos) return;  // no closing delimiter: the part is dropped
    size_t end = next - 1;
    if (end > p && body[end - 1] == '\r') --end;
    if (end < p) end = p;
    if (haveName) {
      if (haveFile) {
        form.SetAt(name + "[0]", fileName);
        uploads[name] = BodyRange{p, end - p};
      } else {
        form.SetAt(name, body.substr(p, end - p));
      }
    }
    pos = next;
  }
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

std::string CRequest::GetQueryField(const std::string& name) {
  if (!queryParsed_) {
    http::ParseUrlEncoded(queryString_, false, queryMap_);
    queryParsed_ = true;
  }
  const std::string* value = queryMap_.Find(name);
  return value ? *value : std::string();
}

void CRequest::ParseForm() {
  if (formParsed_) return;
  formParsed_ = true;
  std::string contentType = GetHeader("content-type");
  std::string_view media = std::string_view(contentType).substr(0, contentType.find(';'));
  media = http::TrimLeft(http::TrimRight(media));
  multipart_ = media.size() == 19 && http::StartsWithNoCase(media, "multipart/form-data");
  if (multipart_) {
    http::CBodyView view(body_);
    http::ParseMultipart(view, contentType, formMap_, uploads_);
  } else {
    http::ParseUrlEncoded(body_, true, formMap_);
  }
}

std::string CRequest::GetFormField(const std::string& name) {
  ParseForm();
  const std::string* value = formMap_.Find(name);
  return value ? *value : std::string();
}

void CRequest::SetFormField(const std::string& name, const std::string& value) {
  ParseForm();
  formMap_.SetAt(name, value);
}

CMapStringToString& CRequest::GetFormMap() {
  ParseForm();
  return formMap_;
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
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return 2;
  auto it = uploads_.find(field);
  if (it == uploads_.end()) {
    std::fclose(file);
    return 3;
  }
  // A short write is a file that cannot be created whole.
  bool whole = body_.ForEachPiece(it->second, [&](std::string_view piece) {
    return std::fwrite(piece.data(), 1, piece.size(), file) == piece.size();
  });
  if (std::fclose(file) != 0 || !whole) return 2;
  return 0;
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
