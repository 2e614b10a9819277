// http/request.h: CRequest, one parsed HTTP request, and CRequestParser, which
// builds it from the bytes of a connection.
//
// The parser knows nothing of sockets: it takes any run of bytes, however the
// network split them, and says whether the request is complete, needs more, or is
// refused with a status code. Queries and multipart forms are parsed from the request
// on first use; a url-encoded form is indexed as its body arrives, and each value is
// read from the body when it is asked for, so that a large form costs no more memory
// than the values a page reads. Paths are decoded here and checked (http::SplitRequestPath) before
// anything touches the disk.
#pragma once

#include <platform/strmap.h>

#include "http/request_body.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace http {

/// What one request may hold. Beyond them the request is refused with the status
/// the parser names.
struct HttpLimits {
  size_t maxRequestLine = 8192;  ///< 414 beyond
  size_t maxHeaderLine = 8192;   ///< 431 beyond
  size_t maxHeaderCount = 100;   ///< 431 beyond
  size_t maxHeadBytes = 65536;   ///< request line and headers together; 431 beyond
  /// Content-Length above it: 413 before any of the body is read. The profile key
  /// MaxBodySize of section Web sets it.
  uint64_t maxBodySize = 64ull << 20;
  /// A longer body is gathered in a temporary file, not in memory.
  uint64_t memoryBodyLimit = CRequestBody::kMemoryLimit;
  /// A url-encoded body longer than this, or the fields of a multipart form (its files
  /// aside) longer together, are refused 413: what a form needs, which pages read
  /// into memory. The profile key MaxFormSize of section Web sets it.
  uint64_t maxFormSize = 4ull << 20;
};

/// A request path as sent, percent-decoded: "%" and two hex digits become the byte,
/// "%%" becomes "%", and "+" stays a plus sign (a file name may hold one).
std::string DecodeRequestPath(std::string_view raw);
/// A url-encoded form name or value: as DecodeRequestPath, but "+" is a blank.
std::string DecodeFormValue(std::string_view raw);

/// Splits a decoded request path into the names below the web root. Empty names and
/// "." are dropped. Returns 0, or the status that refuses the path: 400 when it
/// does not begin with "/"; 403 when it holds a NUL or a name is ".." or begins with
/// a dot (hidden files and folders are never served, and nothing leaves the root).
int SplitRequestPath(std::string_view path, std::vector<std::string>& names);

/// Whether c is one of an HTTP token's characters (RFC 9110's tchar), of which methods
/// and header names are made; a token is one or more of them.
bool IsTokenChar(char c);
bool IsToken(std::string_view text);

/// Whether an Origin header names the origin that a Host header addresses: the scheme
/// "http" and the same host and port, letters in any case, the port 80 that browsers
/// leave out written or not. False for "null", another scheme, a path, or either text
/// not holding a host (a name, an IPv4 address or a bracketed IPv6 address) and port.
bool OriginMatchesHost(std::string_view origin, std::string_view host);

/// The host names a server answers to, against DNS rebinding: a page of another site
/// whose name was pointed at the server's address is, to the browser, of the server's
/// own origin, and its requests carry that name in Host. Served always: an IPv4
/// address, a bracketed IPv6 address, "localhost" and the names under ".localhost",
/// which no one else's name service can hand out; besides them the names given, or any
/// name when one of them is "*". Letters in any case, a final dot or not; a name given
/// without a port is served with any port, one given with a port ("name:8080") with that
/// port alone (80 where Host names none).
class CHostNames {
public:
  CHostNames() = default;
  /// Blanks around a name and its final dot are dropped; a name that HostNameEntryFault
  /// finds fault with is skipped.
  explicit CHostNames(const std::vector<std::string>& names);
  /// Whether the value of a Host header names this server. Makes no copy of it: every
  /// request asks.
  bool Serves(std::string_view host) const;

private:
  struct Entry {
    std::string name;   // lower-cased
    unsigned port = 0;  // 0: any
  };
  bool any_ = false;
  std::vector<Entry> names_;
};

/// Why a name given to CHostNames can never match a Host header (it is empty, holds a
/// character no host name holds, or its port is not one from 1 to 65535), in words for
/// the log; "" for a name that can, and for "*".
std::string HostNameEntryFault(std::string_view entry);

/// The names this machine goes by: its host name (gethostname) and, when the name
/// service gives one, its fully qualified name. Looked up on the first call only.
const std::vector<std::string>& MachineHostNames();

/// A comma-separated list of host names (key HostNames of section Web) split, blanks
/// around each dropped; an empty item stays (nothing for a blank list).
std::vector<std::string> SplitHostNames(std::string_view list);

/// Url-encoded pairs split at "&" into map; a pair without "=" is skipped, a repeated
/// name keeps its last value. decode: percent-decode names and values ("+" always
/// becomes a blank).
void ParseUrlEncoded(std::string_view text, bool decode, CMapStringToString& map);

/// DecodeFormValue over text that comes in pieces, with CR and LF dropped as a
/// url-encoded body has them dropped: the pieces of a value, fed one after another,
/// give what DecodeFormValue gives for the whole, however they are cut.
class CFormValueDecoder {
public:
  /// Appends to out what the raw bytes decode to; an escape cut at the piece's end
  /// waits for the next piece.
  void Feed(std::string_view raw, std::string& out);
  /// The end of the value: what still waits goes to out, and the decoder is ready
  /// for the next value.
  void Finish(std::string& out);

private:
  void Put(char c, std::string& out);
  void Drain(bool atEnd, std::string& out);

  bool percent_ = false;  // a "%" that a second "%" would make a literal one
  char held_[3] = {};     // the start of an escape, waiting for its digits
  size_t heldCount_ = 0;
};

/// Walks url-encoded text fed in pieces and tells where each field lies: its name,
/// decoded (kept up to a limit), and the raw bytes of its value, to be decoded when
/// they are wanted. A field without "=" is skipped, as the parsers skip it.
class CUrlEncodedScanner {
public:
  struct Field {
    uint64_t start = 0;      ///< the offset of the field's first byte
    std::string name;        ///< decoded; cut at the limit when nameWhole is false
    bool nameWhole = true;   ///< the decoded name is no longer than the limit
    BodyRange value;         ///< the raw value (CR and LF still in it)
  };
  /// Returns false to stop the scan.
  using OnField = std::function<bool(const Field&)>;

  /// offset: where the first byte fed lies; nameLimit: the longest name kept.
  explicit CUrlEncodedScanner(size_t nameLimit, uint64_t offset = 0);
  /// The next bytes. False when onField stopped the scan; the scanner is done then.
  bool Feed(std::string_view piece, const OnField& onField);
  /// The end of the text: the last field is told.
  bool Finish(const OnField& onField);

private:
  void FeedName(std::string_view raw);
  bool EndField(uint64_t end, const OnField& onField);
  void NextField(uint64_t start);

  size_t nameLimit_;
  uint64_t at_;          // the offset of the next byte
  bool inValue_ = false;
  uint64_t valueStart_ = 0;
  Field field_;
  CFormValueDecoder nameDecoder_;
};

/// The fields of a url-encoded body by name, found as its bytes arrive. Only names and
/// the places of values are kept, so that the memory a form takes does not grow with
/// its values: a value is read from the body, which may be a file, when it is asked
/// for. The names take at most budget bytes, as much as a body may hold in memory;
/// the fields beyond are looked for in the body again at each look-up (a form of
/// that many fields is not a browser's).
class CUrlEncodedForm {
public:
  static constexpr size_t kBudget = CRequestBody::kMemoryLimit;
  /// Names longer than this are not kept either.
  static constexpr size_t kNameLimit = 4096;

  explicit CUrlEncodedForm(size_t budget = kBudget);
  /// The body's next bytes.
  void Feed(std::string_view piece);
  /// The end of the body.
  void Finish();
  /// Where the value of the last field called name lies; false when there is none.
  bool Find(const CRequestBody& body, const std::string& name, BodyRange& value) const;
  /// Every field with its decoded value (a repeated name keeps its last one).
  void ReadAll(const CRequestBody& body, CMapStringToString& map) const;
  /// The decoded value of the raw bytes at range.
  static std::string Value(const CRequestBody& body, BodyRange range);
  /// True when every field is known by name without reading the body again.
  bool WhollyIndexed() const { return !full_; }

private:
  bool Take(const CUrlEncodedScanner::Field& field);
  /// Scans the fields past what is indexed.
  void ScanRest(const CRequestBody& body, size_t nameLimit, const CUrlEncodedScanner::OnField& onField) const;

  size_t budget_;
  size_t used_ = 0;
  bool full_ = false;   // the budget ran out: the fields from rest_ on are not indexed
  uint64_t rest_ = 0;
  std::unordered_map<std::string, BodyRange> fields_;
  CUrlEncodedScanner scanner_;
};

/// The parts of a multipart/form-data body. A part with a file name puts the file
/// name under "<name>[0]" into form and where its bytes lie under name into uploads
/// (they stay in the body, which may be a file); a part
/// without one puts its bytes, undecoded, into form under name. contentType is the
/// Content-Type header whose boundary= separates the parts. Every offset is checked
/// against the body: a part without its closing boundary is dropped. The fields (not
/// the files) may take fieldBudget bytes with their names; false, and the parse stops,
/// at one that would go beyond.
bool ParseMultipart(CBodyView& body, std::string_view contentType, CMapStringToString& form,
                    std::map<std::string, BodyRange>& uploads, uint64_t fieldBudget = UINT64_MAX);

}  // namespace http

/// Attributes of the file a request resolved to.
struct CRequestFileInfo {
  bool exists = false;
  bool isFolder = false;
  uint64_t size = 0;
  time_t lastWrite = 0;
};

/// One HTTP request. Made by the connection, shared with the script objects that
/// serve it (hold it by shared_ptr); used on the HTTP engine thread only.
class CRequest {
public:
  CRequest();

  // ---- The request as received (set by the parser).
  const std::string& GetMethod() const { return method_; }
  /// The decoded path without the query.
  const std::string& GetPath() const { return path_; }
  const std::string& GetVersion() const { return version_; }
  /// The text after the first "?" of the request line, as sent.
  const std::string& GetQueryString() const { return queryString_; }
  /// The value of a header by name, any case; "" when absent.
  std::string GetHeader(std::string_view name) const;
  /// Lower-cased names; a repeated header keeps its last value.
  const CMapStringToString& GetHeaders() const { return headers_; }
  /// The body as received (Content-Length bytes), in memory or in its file.
  const http::CRequestBody& GetBody() const { return body_; }
  /// Content-Length; -1 when the request had none.
  int64_t GetContentLength() const { return contentLength_; }
  time_t GetCreationTime() const { return created_; }
  /// True when the browser says the request comes from a page of another origin: another
  /// site, or another port of this host. Its Sec-Fetch-Site decides when it sent one
  /// (only "same-origin" and "none", an address typed or a bookmark, pass); else an
  /// Origin header that does not match Host (http::OriginMatchesHost); else a Referer
  /// whose origin does not. A request with none of them is no browser's form or link
  /// from elsewhere (a script's, a test's, an address typed): false.
  bool IsCrossOrigin() const;

  // ---- Query, form and uploads, parsed on first use.
  /// A query field; "+" turned into blanks, not percent-decoded. "" when absent.
  std::string GetQueryField(const std::string& name);
  /// A form field of the body (url-encoded or multipart); "" when absent. A
  /// url-encoded value is read from the body, which may be a file, at each call.
  std::string GetFormField(const std::string& name);
  /// The same, telling an absent field from an empty one.
  bool FindFormField(const std::string& name, std::string& value);
  /// Replaces a form field, so that later reads and the reports see the new value.
  void SetFormField(const std::string& name, const std::string& value);
  /// The whole form, for the report parameter maps: every value in memory.
  CMapStringToString& GetFormMap();
  /// Reads fields of request's form on another thread (a report job's form map), one
  /// at a time as they are asked for, so a field nobody reads is never copied. The form
  /// is parsed here first; the reader only reads, and holds request. Nothing else may
  /// touch request's form while the reader is in use (its page waits for the job).
  static std::function<bool(const std::string&, std::string&)> FormReader(std::shared_ptr<CRequest> request);
  /// True when the fields of a multipart form (not its files), which are held in
  /// memory, take more than the form limit together (parses the form).
  bool IsFormTooLarge();
  /// The most the fields of a multipart form may take (set by the parser).
  void SetFormLimit(uint64_t limit) { formLimit_ = limit; }
  /// The body with "+" turned into blanks and every CR LF removed.
  const std::string& GetBodyText();
  /// True when the body is multipart form data (parses the form).
  bool IsMultipart();
  /// True when Content-Type names multipart form data (parses nothing).
  bool IsMultipartType() const;
  /// Writes the upload of field name to path: 0 saved; 1 the body is not multipart;
  /// 2 the file cannot be created or written whole (a full disk: nothing under that
  /// name changes); 3 no upload under that name (the file is left created and empty).
  int SaveUpload(const std::string& field, const std::string& path);

  // ---- What the connection found out.
  const std::string& GetClientAddress() const { return clientAddress_; }
  /// The file that the path resolved to.
  const std::string& GetFilePath() const { return filePath_; }
  const CRequestFileInfo& GetFileInfo() const { return fileInfo_; }
  /// The part of the path below the file found ("/extra" of "/report.pdf/extra").
  const std::string& GetPathInfo() const { return pathInfo_; }
  /// The path info under the web root.
  const std::string& GetPathTranslated() const { return pathTranslated_; }
  /// The status sent; 0 until a status line was written.
  int GetStatus() const { return status_; }
  uint64_t GetBytesSent() const { return bytesSent_; }
  /// Set when the connection has ended: nothing sent any more reaches the peer.
  bool IsReleased() const { return released_; }

  // ---- Setters for the parser and the connection.
  void SetRequestLine(std::string method, std::string path, std::string version, std::string query);
  void SetHeader(const std::string& lowerName, const std::string& value);
  /// Prepares the body for length bytes (a file when they are many); false, with
  /// error set, when its file cannot be made. Call it once the headers are set: a
  /// url-encoded form is indexed as its bytes arrive.
  bool BeginBody(uint64_t length, const std::string& folder, std::string& error,
                 uint64_t memoryLimit = http::CRequestBody::kMemoryLimit);
  /// False, with error set, when the body's file cannot take the bytes.
  bool AppendBody(const char* data, size_t size, std::string& error);
  void AppendBody(const char* data, size_t size) {
    std::string ignored;
    AppendBody(data, size, ignored);
  }
  void SetContentLength(int64_t length) { contentLength_ = length; }
  void SetPath(std::string path) { path_ = std::move(path); }
  void SetClientAddress(std::string address) { clientAddress_ = std::move(address); }
  void SetFile(std::string path, const CRequestFileInfo& info) {
    filePath_ = std::move(path);
    fileInfo_ = info;
  }
  void SetPathInfo(std::string info, std::string translated) {
    pathInfo_ = std::move(info);
    pathTranslated_ = std::move(translated);
  }
  void SetStatus(int status) { status_ = status; }
  void AddBytesSent(uint64_t count) { bytesSent_ += count; }
  void MarkReleased() { released_ = true; }

private:
  void ParseForm();
  /// Makes formMap_ hold the whole form.
  void MakeFormMap();

  std::string pathInfo_;
  std::string pathTranslated_;
  std::string clientAddress_;
  std::string method_;
  std::string path_;
  std::string version_;
  CMapStringToString headers_;
  std::string filePath_;
  std::string queryString_;
  time_t created_;
  int status_ = 0;
  uint64_t bytesSent_ = 0;
  bool released_ = false;
  CMapStringToString queryMap_;
  bool queryParsed_ = false;
  // A url-encoded form is looked up in its index, and its values read from the body,
  // until something wants the whole form: then formMap_ is made and holds it. A
  // multipart form is parsed into formMap_ at once.
  CMapStringToString formMap_;
  bool formParsed_ = false;
  bool formMapMade_ = false;
  std::unique_ptr<http::CUrlEncodedForm> urlForm_;
  CMapStringToString formSet_;  // fields set before formMap_ was made
  std::string bodyText_;
  bool bodyTextMade_ = false;
  std::map<std::string, http::BodyRange> uploads_;
  http::CRequestBody body_;
  CRequestFileInfo fileInfo_;
  int64_t contentLength_ = -1;
  bool multipart_ = false;
  uint64_t formLimit_ = UINT64_MAX;
  bool formTooLarge_ = false;
};

/// Builds a CRequest from the bytes of one connection.
///
/// Lines end at LF; CR is dropped. The first line is the request line; an empty line
/// ends the head, even before a request line (the request then has no method). Then
/// Content-Length bytes of body follow; without Content-Length the request ends with
/// its head.
class CRequestParser {
public:
  enum class Result { kIndeterminate, kComplete, kRefused };

  /// bodyFolder: where a long body's file goes ("" is the current folder).
  explicit CRequestParser(const http::HttpLimits& limits = {}, std::string bodyFolder = {})
      : limits_(limits), bodyFolder_(std::move(bodyFolder)) {}

  /// Feeds data into request. Returns the result and how many bytes were used: on
  /// kComplete the bytes after the request are left unused; on kRefused ErrorStatus
  /// says why (400, 413, 414 or 431; 500 when the body's file failed, ErrorText
  /// saying how). Feeding after either is a no-op.
  std::pair<Result, size_t> Parse(CRequest& request, const char* data, size_t size);
  int ErrorStatus() const { return errorStatus_; }
  /// True until the request line and the headers have all come.
  bool InHead() const { return state_ == State::kRequestLine || state_ == State::kHeaders; }
  /// True while the body is still coming.
  bool InBody() const { return state_ == State::kBody; }
  const std::string& ErrorText() const { return errorText_; }

private:
  enum class State { kRequestLine, kHeaders, kBody, kDone, kRefused };

  Result Refuse(int status);
  Result EndLine(CRequest& request);
  Result EndHead(CRequest& request);

  http::HttpLimits limits_;
  std::string bodyFolder_;
  std::string errorText_;
  State state_ = State::kRequestLine;
  std::string line_;
  size_t headBytes_ = 0;
  size_t headerCount_ = 0;
  uint64_t bodyLeft_ = 0;
  int errorStatus_ = 0;
};
