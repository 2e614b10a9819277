// The request parser, the decoders and the form parsers, without a socket.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "http/request.h"

namespace {

using Result = CRequestParser::Result;

// Reads through GetBody().Read, so it works alike for a body in memory and for one in a file.
std::string BodyOf(const CRequest& request) { return request.GetBody().Read(0, request.GetBody().Size()); }

struct Parsed {
  Result result;
  // Bytes the parser took, head and body together. Less than the input's size when something
  // follows the request.
  size_t used;
  int status;
  CRequest request;
};

// Feeds the whole input in one call. The parser ends with this function, so its error status is
// copied out here; it means something only when the result is kRefused.
Parsed ParseAll(const std::string& input, const http::HttpLimits& limits = {}) {
  Parsed p{Result::kIndeterminate, 0, 0, CRequest()};
  CRequestParser parser(limits);
  auto [result, used] = parser.Parse(p.request, input.data(), input.size());
  p.result = result;
  p.used = used;
  p.status = parser.ErrorStatus();
  return p;
}

// The same input fed in two pieces, split at each position.
void ExpectSameForEverySplit(const std::string& input, const Parsed& whole) {
  // Both ends are included: split 0 gives the parser an empty first piece, and a split at the
  // input's size leaves an empty second one. The parser here has the default limits, so whole must
  // have been parsed with those too.
  for (size_t split = 0; split <= input.size(); ++split) {
    CRequest request;
    CRequestParser parser;
    auto [r1, used1] = parser.Parse(request, input.data(), split);
    size_t used = used1;
    Result result = r1;
    // A request that is already complete must not be fed again. With "helloEXTRA" as the tail, a
    // split inside "EXTRA" completes in the first call, and that call alone has to report the
    // right count. Otherwise the counts of both calls are added, since each tells just what it
    // took itself.
    if (r1 == Result::kIndeterminate) {
      auto [r2, used2] = parser.Parse(request, input.data() + split, input.size() - split);
      result = r2;
      used += used2;
    }
    SCOPED_TRACE("split at " + std::to_string(split));
    EXPECT_EQ(result, whole.result);
    EXPECT_EQ(used, whole.used);
    EXPECT_EQ(request.GetMethod(), whole.request.GetMethod());
    EXPECT_EQ(request.GetPath(), whole.request.GetPath());
    EXPECT_EQ(BodyOf(request), BodyOf(whole.request));
  }
}

// The path is decoded once and the query left raw. "%%" stands for one "%", so "/%%41" becomes
// "/%41" and is not decoded further to "/A". Blanks before the path are skipped, but after it just
// one is taken as the separator: of the three behind "/spaced" two stay in the version. An empty
// first line counts as the request line, and the GET behind it is not taken for one.
TEST(HttpRequestParser, RequestLinesAndHeaders) {
  struct Case {
    const char* input;
    const char* method;
    const char* path;
    const char* version;
    const char* query;
  } cases[] = {
      {"GET /a%41b?x=1&y=%41 HTTP/1.0\r\nHost: h\r\n\r\n", "GET", "/aAb", "HTTP/1.0", "x=1&y=%41"},
      {"GET /%%41 HTTP/1.1\r\n\r\n", "GET", "/%41", "HTTP/1.1", ""},
      {"GET /a+b%20c HTTP/1.0\n\n", "GET", "/a+b c", "HTTP/1.0", ""},
      {"GET    /spaced   HTTP/1.0\r\n\r\n", "GET", "/spaced", "  HTTP/1.0", ""},
      {"GET /noversion\r\n\r\n", "GET", "/noversion", "", ""},
      {"get /lower HTTP/1.0\r\n\r\n", "get", "/lower", "HTTP/1.0", ""},
      {"GET /%00x HTTP/1.0\r\n\r\n", "GET", "/%00x", "HTTP/1.0", ""},  // never a NUL
      {"\r\nGET / HTTP/1.0\r\n\r\n", "", "", "", ""},                    // empty line first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Parsed p = ParseAll(c.input);
    ASSERT_EQ(p.result, Result::kComplete);
    EXPECT_EQ(p.request.GetMethod(), c.method);
    EXPECT_EQ(p.request.GetPath(), c.path);
    EXPECT_EQ(p.request.GetVersion(), c.version);
    EXPECT_EQ(p.request.GetQueryString(), c.query);
    // Cuts each input inside its escapes, line ends and header names too, where a parser that
    // keeps no state between calls would go wrong.
    ExpectSameForEverySplit(c.input, p);
  }
}

TEST(HttpRequestParser, HeaderNamesAreLowerCasedAndTheLastValueWins) {
  // Blanks before a value are dropped, blanks after it are kept, hence "two " below. The line
  // without a colon adds no header, which leaves a count of 2: x-thing and cookie.
  Parsed p = ParseAll("GET / HTTP/1.0\r\nX-Thing:   one\r\nx-THING: two \r\nno colon here\r\nCookie: a=b\r\n\r\n");
  ASSERT_EQ(p.result, Result::kComplete);
  EXPECT_EQ(p.request.GetHeader("X-Thing"), "two ");
  EXPECT_EQ(p.request.GetHeader("cookie"), "a=b");
  EXPECT_EQ(p.request.GetHeader("missing"), "");
  EXPECT_EQ(p.request.GetHeaders().GetCount(), 2u);
}

TEST(HttpRequestParser, BodyIsContentLengthBytes) {
  const std::string input = "POST /f HTTP/1.0\r\nContent-Length: 5\r\n\r\nhelloEXTRA";
  Parsed p = ParseAll(input);
  ASSERT_EQ(p.result, Result::kComplete);
  EXPECT_EQ(BodyOf(p.request), "hello");
  EXPECT_EQ(p.used, input.size() - 5);  // the bytes after the body are left
  EXPECT_EQ(p.request.GetContentLength(), 5);
  ExpectSameForEverySplit(input, p);

  // Five of ten bytes are there, so the request is neither complete nor refused: the parser waits
  // for more.
  Parsed shortBody = ParseAll("POST /f HTTP/1.0\r\nContent-Length: 10\r\n\r\nhello");
  EXPECT_EQ(shortBody.result, Result::kIndeterminate);

  Parsed zero = ParseAll("POST /f HTTP/1.0\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(zero.result, Result::kComplete);
  EXPECT_EQ(BodyOf(zero.request), "");

  Parsed none = ParseAll("GET /f HTTP/1.0\r\n\r\nbody without length");
  EXPECT_EQ(none.result, Result::kComplete);
  EXPECT_EQ(BodyOf(none.request), "");
  // -1 tells a missing Content-Length from one of 0. Both complete with an empty body.
  EXPECT_EQ(none.request.GetContentLength(), -1);
}

TEST(HttpRequestParser, RefusesMalformedAndOversizedRequests) {
  http::HttpLimits limits;
  limits.maxRequestLine = 64;
  limits.maxHeaderLine = 64;
  limits.maxHeaderCount = 3;
  limits.maxHeadBytes = 400;
  limits.maxBodySize = 100;
  std::string manyHeaders = "GET / HTTP/1.0\r\n";
  // Four short headers against a limit of three: the lines and the head stay far below their own
  // limits, so the count alone is what refuses them.
  for (int i = 0; i < 4; ++i) manyHeaders.append("H").append(std::to_string(i)).append(": v\r\n");
  std::string bigHead = "GET / HTTP/1.0\r\n";
  for (int i = 0; i < 3; ++i) bigHead += "X: " + std::string(60, 'a') + "\r\n";
  // The three X lines have 63 characters, just within the line limit of 64. These 300 bytes bring
  // the head to 16 + 195 + 300 = 511, past its 400, and are too long for a line as well. They have
  // no line end, so the refusal must come without waiting for one.
  bigHead += std::string(300, 'b');
  struct Case {
    // A std::string because two inputs hold a NUL. They are built with an explicit length, 21 and
    // 26, since the constructor from a plain literal would stop at the NUL.
    std::string input;
    // A length that is a number but over the limit, 101 against 100, gives 413. One that is no
    // number, is negative, is empty or has too many digits gives 400. Too long a request line
    // gives 414, too much in the headers 431.
    int status;
  } cases[] = {
      {"GET /" + std::string(100, 'a') + " HTTP/1.0\r\n\r\n", 414},
      {"GET / HTTP/1.0\r\nX: " + std::string(100, 'a') + "\r\n\r\n", 431},
      {manyHeaders + "\r\n", 431},
      {bigHead, 431},
      {"POST / HTTP/1.0\r\nContent-Length: 101\r\n\r\n", 413},
      {"POST / HTTP/1.0\r\nContent-Length: 99999999999999999999999\r\n\r\n", 400},
      {"POST / HTTP/1.0\r\nContent-Length: abc\r\n\r\n", 400},
      {"POST / HTTP/1.0\r\nContent-Length: -1\r\n\r\n", 400},
      {"POST / HTTP/1.0\r\nContent-Length: 1 2\r\n\r\n", 400},
      {"POST / HTTP/1.0\r\nContent-Length:\r\n\r\n", 400},
      {std::string("GET /a\0b HTTP/1.0\r\n\r\n", 21), 400},
      {std::string("GET / HTTP/1.0\r\nX: a\0b\r\n\r\n", 26), 400},
      {"GET /a\x01 HTTP/1.0\r\n\r\n", 400},
      // More than one Host: which one names the server is anyone's guess, equal or not.
      {"GET / HTTP/1.1\r\nHost: evil.example\r\nHost: localhost\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: localhost\r\nX: 1\r\nhOST: localhost\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost:\r\nHost: localhost\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 60));
    Parsed p = ParseAll(c.input, limits);
    EXPECT_EQ(p.result, Result::kRefused);
    EXPECT_EQ(p.status, c.status);
  }
}

// HostNames as an administrator writes it: a name admits that name on any port, a name
// with a port on that port alone (80 when Host leaves it out); an entry that can never
// match a Host is told why.
TEST(HttpHostNames, EntriesWithAndWithoutAPort) {
  // Capitals and a dot at the end of the name do not count, in an entry or in a Host. An entry
  // with a colon but no port stands for port 80, as "empty-port.example:" shows, while one without
  // a colon admits any port. Entries with a fault are passed over and spoil nothing for the good
  // ones beside them.
  const http::CHostNames names({"office.example", "Office-PBX.Example.:8080", "v80.example:80", "empty-port.example:",
                                "bad name", ":8080", "bad-port.example:99999", "*.example"});
  struct Case {
    const char* host;
    bool served;
  } cases[] = {
      {"office.example", true},        {"office.example:8080", true},      {"OFFICE.EXAMPLE.:1", true},
      {"office-pbx.example:8080", true}, {"office-pbx.example.:8080", true}, {"OFFICE-PBX.example:08080", true},
      {"office-pbx.example", false},   {"office-pbx.example:80", false},   {"office-pbx.example:8081", false},
      {"office-pbx.example:", false},  {"v80.example", true},              {"v80.example:80", true},
      {"v80.example:", true},          {"v80.example:8080", false},        {"empty-port.example", true},
      {"empty-port.example:81", false}, {"bad-port.example:99999", false}, {"bad-port.example", false},
      {"a.example", false},            {"bad name", false},                {"localhost:8080", true},
      {"127.0.0.1:1", true},
  };
  for (const Case& c : cases) EXPECT_EQ(names.Serves(c.host), c.served) << c.host;

  // "*" alone is a valid entry, but not with a port or as part of a name. Ports run from 1 to
  // 65535. The literal with the umlaut is cut in two because the "c" after "\xbc" would otherwise
  // be read as another hex digit of the escape.
  struct Entry {
    const char* entry;
    bool fault;
  } entries[] = {
      {"office.example", false}, {"Office.Example.:8080", false}, {"x:", false},     {"10.0.0.1:81", false},
      {"[::1]:8080", false},     {"*", false},                    {"", true},        {":8080", true},
      {"bad name", true},        {"*.example", true},             {"*:80", true},    {"x.example:0", true},
      {"x.example:65536", true}, {"x.example:80a", true},         {"x:1:2", true},   {"http://x.example", true},
      {"b\xc3\xbc" "cher.example", true}, {"[::1", true},               {"[x]:80", true},  {"[::1]8080", true},
  };
  // The function returns the reason as text, and an empty text means the entry is good. The
  // wording is not compared here, just whether there is one.
  for (const Entry& e : entries) EXPECT_EQ(http::HostNameEntryFault(e.entry).empty(), !e.fault) << e.entry;
}

// The two decoders differ in one thing: "+" is a blank in a form value and stays a plus in a path.
// Both go over the text once, so "%2541" ends as "%41" and not as "A". An escape that is cut
// short, is not hex or stands for NUL is kept as it was written.
TEST(HttpDecoding, PathsAndFormValues) {
  struct Case {
    const char* raw;
    const char* path;
    const char* form;
  } cases[] = {
      {"%41", "A", "A"},
      {"%4a%4A", "JJ", "JJ"},
      {"%%", "%", "%"},
      {"%%41", "%41", "%41"},
      {"a+b", "a+b", "a b"},
      {"%2B", "+", "+"},
      {"%00", "%00", "%00"},
      {"%", "%", "%"},
      {"%4", "%4", "%4"},
      {"%zz", "%zz", "%zz"},
      {"%2541", "%41", "%41"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(http::DecodeRequestPath(c.raw), c.path);
    EXPECT_EQ(http::DecodeFormValue(c.raw), c.form);
  }
}

// Empty names and "." are dropped. A name that starts with a dot is otherwise refused with 403,
// even where the result would stay below the root, as in "/a/..": nothing is resolved. A path that
// does not begin with "/" gives 400.
TEST(HttpDecoding, SplitRequestPathKeepsEveryNameBelowTheRoot) {
  struct Case {
    std::string path;
    int status;
    std::vector<std::string> names;
  } cases[] = {
      {"/", 0, {}},
      {"/a/b.txt", 0, {"a", "b.txt"}},
      {"//a///b/", 0, {"a", "b"}},
      {"/a/./b", 0, {"a", "b"}},
      {"/a b/c+d", 0, {"a b", "c+d"}},
      {"/..", 403, {}},
      {"/../etc/passwd", 403, {}},
      {"/a/../../b", 403, {}},
      {"/a/..", 403, {}},
      {"/.hidden", 403, {}},
      {"/a/.git/config", 403, {}},
      {std::string("/a\0b", 4), 403, {}},
      {"a/b", 400, {}},
      {"", 400, {}},
      {"http://host/a", 400, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::string> names;
    EXPECT_EQ(http::SplitRequestPath(c.path, names), c.status);
    // After a refusal the names are not looked at, so a caller must go by the status and not by
    // what the vector holds.
    if (c.status == 0) {
      EXPECT_EQ(names, c.names);
    }
  }
}

TEST(HttpForms, UrlEncodedBodyQueryAndBodyText) {
  CRequest request;
  // The query shares no names with the body, and its fields are read with GetQueryField, apart
  // from the form's. Of two values for "x" the last one counts.
  request.SetRequestLine("POST", "/f", "HTTP/1.0", "q=a+b%21&flag&x=1&x=2");
  // No content type is set, and the body is read as url-encoded. Names are cut off at the first
  // raw "=" and decoded afterwards: "multi%3Dname=v" gives the field "multi=name". The line end
  // after "100%%" is no part of the value.
  const std::string body = "name=J%C3%B6rg+M&skip&=empty&eq=%3D&pct=100%%\r\n&multi%3Dname=v&plus=1+1";
  request.AppendBody(body.data(), body.size());
  EXPECT_EQ(request.GetFormField("name"), "J\xC3\xB6rg M");
  EXPECT_EQ(request.GetFormField("skip"), "");
  // GetFormField gives "" for a missing field as well as for an empty one; Find tells the two
  // apart. "skip" has no "=", so it is no field at all, while "=empty" is a field whose name is
  // empty.
  EXPECT_EQ(request.GetFormMap().Find("skip"), nullptr);
  EXPECT_EQ(request.GetFormField(""), "empty");
  EXPECT_EQ(request.GetFormField("eq"), "=");
  EXPECT_EQ(request.GetFormField("pct"), "100%");
  EXPECT_EQ(request.GetFormField("multi=name"), "v");
  EXPECT_EQ(request.GetFormField("plus"), "1 1");
  EXPECT_FALSE(request.IsMultipart());

  // Query values: "+" is a blank, escapes stay as they are.
  EXPECT_EQ(request.GetQueryField("q"), "a b%21");
  EXPECT_EQ(request.GetQueryField("x"), "2");
  EXPECT_EQ(request.GetQueryField("flag"), "");

  // The body text is only half decoded: pluses become blanks and line ends go, but escapes and
  // "%%" stay as they were sent.
  EXPECT_EQ(request.GetBodyText(), "name=J%C3%B6rg M&skip&=empty&eq=%3D&pct=100%%&multi%3Dname=v&plus=1 1");

  // A value that is set takes the place of the one parsed from the body, even after the form has
  // been read.
  request.SetFormField("name", "other");
  EXPECT_EQ(request.GetFormField("name"), "other");
}

// Holds a line that starts like the delimiter but goes on with "-not", a NUL and a byte that is
// not ASCII. A search that stops at "--XyZ" or at the NUL would cut the upload short. The length
// of 24 is given because of that NUL.
const std::string kUpload = std::string("line1\r\n--XyZ-not\r\n\0\xff end", 24);

// The text before the first delimiter belongs to no part, and the line end before a delimiter
// belongs to the delimiter, not to the value. The upload has its filename before its name, so the
// order of the parameters must not matter.
std::string MultipartBody() {
  return "preamble\r\n"
         "--XyZ\r\n"
         "Content-Disposition: form-data; name=\"title\"\r\n"
         "\r\n"
         "Hello %41+world\r\n"
         "--XyZ\r\n"
         "Content-Disposition: form-data; filename=\"a.bin\"; name=\"f\"\r\n"
         "Content-Type: application/octet-stream\r\n"
         "\r\n" +
         kUpload +
         "\r\n"
         "--XyZ\r\n"
         "Content-Disposition: form-data; name=\"empty\"\r\n"
         "\r\n"
         "\r\n"
         "--XyZ--\r\n";
}

TEST(HttpForms, MultipartFieldsAndUploads) {
  // The type is matched without regard to case, and the boundary may be quoted and followed by
  // another parameter.
  for (const char* contentType : {"multipart/form-data; boundary=XyZ", "Multipart/Form-Data; boundary=\"XyZ\"; x=y"}) {
    SCOPED_TRACE(contentType);
    CRequest request;
    request.SetHeader("content-type", contentType);
    std::string body = MultipartBody();
    request.AppendBody(body.data(), body.size());
    ASSERT_TRUE(request.IsMultipart());
    EXPECT_EQ(request.GetFormField("title"), "Hello %41+world");  // no decoding
    // An upload shows up in the form under its name with "[0]" added, and the value is the
    // client's file name. The plain name "f" is no field; it is what SaveUpload takes.
    EXPECT_EQ(request.GetFormField("f[0]"), "a.bin");
    EXPECT_EQ(request.GetFormField("empty"), "");
    EXPECT_NE(request.GetFormMap().Find("empty"), nullptr);
    EXPECT_EQ(request.GetFormMap().Find("f"), nullptr);
  }
}

TEST(HttpForms, SaveUploadResults) {
  std::string dir = std::filesystem::temp_directory_path() / ("http_upload_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // Opened as binary so that the line ends and the NUL in the upload are compared as they are on
  // disk.
  auto read = [](const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  };

  CRequest request;
  request.SetHeader("content-type", "multipart/form-data; boundary=XyZ");
  std::string body = MultipartBody();
  request.AppendBody(body.data(), body.size());
  EXPECT_EQ(request.SaveUpload("f", dir + "/saved.bin"), 0);
  EXPECT_EQ(read(dir + "/saved.bin"), kUpload);
  // An upload that isn't there gives 3 but still leaves an empty file at the target. A caller that
  // sees just the file can't tell this from an empty upload and must check the result.
  EXPECT_EQ(request.SaveUpload("nothere", dir + "/empty.bin"), 3);
  EXPECT_TRUE(std::filesystem::exists(dir + "/empty.bin"));
  EXPECT_EQ(std::filesystem::file_size(dir + "/empty.bin"), 0u);
  // Missing folders are not created: the target can't be opened, and the result is 2.
  EXPECT_EQ(request.SaveUpload("f", dir + "/no/such/folder/x.bin"), 2);

  CRequest plain;
  plain.AppendBody("a=1", 3);
  // A body that is not multipart gives 1 before the target is touched, unlike the 3 above.
  EXPECT_EQ(plain.SaveUpload("f", dir + "/never.bin"), 1);
  EXPECT_FALSE(std::filesystem::exists(dir + "/never.bin"));
  std::filesystem::remove_all(dir);
}

TEST(HttpForms, TruncatedMultipartKeepsTheCompleteParts) {
  const std::string body = MultipartBody();
  // Every prefix of the body parses without reading past it; parts whose closing
  // boundary is missing are dropped.
  for (size_t length = 0; length <= body.size(); ++length) {
    CMapStringToString form;
    std::map<std::string, http::BodyRange> uploads;
    // The ranges count from the start of the view. A prefix starts where the whole body does, so
    // they can be used on body itself further down.
    http::CBodyView view(std::string_view(body).substr(0, length));
    http::ParseMultipart(view, "multipart/form-data; boundary=XyZ", form, uploads);
    const std::string* title = form.Find("title");
    // A short prefix may well lack the field. What must not happen is that it is there with part
    // of its value.
    if (title) {
      EXPECT_EQ(*title, "Hello %41+world");
    }
    if (uploads.count("f")) {
      EXPECT_EQ(body.substr(uploads["f"].offset, uploads["f"].length), kUpload);
    }
  }
  // A delimiter right after the header's empty line gives an empty value, which still counts as a
  // field. A last "--B" with nothing behind it does not close the part, so that field is dropped.
  // Bare line feeds and a name without quotes are accepted. A content type with no boundary, or
  // with an unclosed quote, gives no fields.
  struct Case {
    const char* body;
    const char* contentType;
    size_t fields;
  } odd[] = {
      {"--B\r\n\r\nx\r\n--B--", "multipart/form-data; boundary=B", 0},  // a part without a header
      {"--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n--B--", "multipart/form-data; boundary=B", 1},
      {"--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n--B", "multipart/form-data; boundary=B", 0},
      {"--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n--Bx\r\n--B--", "multipart/form-data; boundary=B", 1},
      {"--B\r\nContent-Disposition: form-data; name=\"a", "multipart/form-data; boundary=B", 0},
      {"--B\r\nContent-Disposition: form-data; name=a\r\n\r\nv\n--B--\n", "multipart/form-data; boundary=B", 1},
      {"anything", "multipart/form-data", 0},
      {"anything", "multipart/form-data; boundary=\"unclosed", 0},
      {"--", "multipart/form-data; boundary=", 0},
  };
  for (const Case& c : odd) {
    SCOPED_TRACE(c.body);
    CMapStringToString form;
    std::map<std::string, http::BodyRange> uploads;
    http::CBodyView view(c.body);
    http::ParseMultipart(view, c.contentType, form, uploads);
    EXPECT_EQ(form.GetCount(), c.fields);
  }
}

// A folder of its own under the temporary folder, removed with the object.
struct TempFolder {
  TempFolder() : path(std::filesystem::temp_directory_path() / ("http_body_" + std::to_string(getpid()))) {
    // A folder left by an earlier run under the same process id would spoil the counts of files.
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~TempFolder() { std::filesystem::remove_all(path); }
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path)) names.push_back(entry.path().filename());
    // A directory is listed in no particular order; sorting lets the result be compared with a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string path;
};

TEST(HttpRequestBody, ALongBodyIsGatheredInAFileThatGoesWithTheRequest) {
  TempFolder folder;
  http::HttpLimits limits;
  limits.memoryBodyLimit = 8;
  const std::string head = "POST /f HTTP/1.0\r\nContent-Length: ";
  {
    // At the limit: memory.
    CRequest request;
    CRequestParser parser(limits, folder.path);
    const std::string input = head + "8\r\n\r\n12345678";
    EXPECT_EQ(parser.Parse(request, input.data(), input.size()).first, Result::kComplete);
    EXPECT_FALSE(request.GetBody().InFile());
    EXPECT_TRUE(folder.Files().empty());
  }
  {
    // One byte more: a file in the folder, filled as the bytes come.
    auto request = std::make_shared<CRequest>();
    CRequestParser parser(limits, folder.path);
    const std::string input = head + "9\r\n\r\n1234";
    EXPECT_EQ(parser.Parse(*request, input.data(), input.size()).first, Result::kIndeterminate);
    ASSERT_TRUE(request->GetBody().InFile());
    ASSERT_EQ(folder.Files().size(), 1u);
    const std::string name = folder.Files()[0];
    EXPECT_EQ(name.rfind(http::CRequestBody::kFilePrefix, 0), 0u) << name;
    // The file must hold the four bytes that have come so far, though nine are announced: nothing
    // is left waiting in a buffer.
    EXPECT_EQ(std::filesystem::file_size(request->GetBody().FilePath()), 4u);
    // Five bytes complete the body, and the two after it are not taken.
    EXPECT_EQ(parser.Parse(*request, "56789xx", 7), std::make_pair(Result::kComplete, size_t{5}));
    EXPECT_EQ(BodyOf(*request), "123456789");
    // A read that goes past the end gives what is there, here two bytes of the hundred asked for.
    EXPECT_EQ(request->GetBody().Read(7, 100), "89");
    request.reset();
    EXPECT_TRUE(folder.Files().empty());
  }
  {
    // A stop removes the files of live bodies, which stay readable; a start removes
    // what a killed run left, and nothing else.
    CRequest request;
    CRequestParser parser(limits, folder.path);
    const std::string input = head + "10\r\n\r\n0123456789";
    ASSERT_EQ(parser.Parse(request, input.data(), input.size()).first, Result::kComplete);
    // This name has the form of a body file and must go. The next one shares just the beginning
    // and must stay, so the ending counts as well.
    std::ofstream(folder.path + "/httpbody-abc123.tmp") << "left";
    std::ofstream(folder.path + "/httpbody-other.txt") << "kept";
    http::RemoveLeftoverBodyFiles(folder.path);
    EXPECT_EQ(folder.Files().size(), 2u);  // the live body's and the other one
    http::RemoveBodyFiles();
    EXPECT_EQ(folder.Files(), std::vector<std::string>{"httpbody-other.txt"});
    // The file has no name any more at this point, so the body can't be read by opening its path
    // again.
    EXPECT_EQ(BodyOf(request), "0123456789");
  }
  // No folder to put the file in: refused 500, with the reason.
  CRequest request;
  // The parser does not create the folder it is given. Nine bytes are over the limit of eight, so
  // the body needs a file and can't have one.
  CRequestParser parser(limits, folder.path + "/missing");
  const std::string input = head + "9\r\n\r\n123456789";
  EXPECT_EQ(parser.Parse(request, input.data(), input.size()).first, Result::kRefused);
  EXPECT_EQ(parser.ErrorStatus(), 500);
  EXPECT_NE(parser.ErrorText().find("missing"), std::string::npos) << parser.ErrorText();
}

std::map<std::string, std::string> AsMap(const CMapStringToString& map) { return {map.begin(), map.end()}; }

// A request whose body is in a file, or in memory.
std::unique_ptr<CRequest> BodyRequest(const std::string& contentType, const std::string& body, const char* folder) {
  auto request = std::make_unique<CRequest>();
  request->SetHeader("content-type", contentType);
  std::string error;
  EXPECT_TRUE(request->BeginBody(body.size(), folder ? folder : "", error, folder ? 0 : body.size())) << error;
  request->AppendBody(body.data(), body.size());
  EXPECT_EQ(request->GetBody().InFile(), folder && !body.empty());
  return request;
}

TEST(HttpRequestBody, FormsReadTheSameFromAFileAsFromMemory) {
  TempFolder folder;
  const std::string multipart = MultipartBody();
  // Line ends stand before a "&", inside a value and at the very end, so that dropping them is
  // compared in each of these places.
  const std::string encoded = "name=J%C3%B6rg+M&skip&=empty\r\n&pct=100%%&plus=1+1&cr=a\r\rb+\r";
  struct Case {
    const char* contentType;
    std::string body;
  } cases[] = {{"multipart/form-data; boundary=XyZ", multipart},
               {"application/x-www-form-urlencoded", encoded}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contentType);
    auto inMemory = BodyRequest(c.contentType, c.body, nullptr);
    auto inFile = BodyRequest(c.contentType, c.body, folder.path.c_str());
    // Makes sure that the comparisons below are not between two empty forms. The multipart body
    // gives three fields, the encoded one five.
    EXPECT_GT(inMemory->GetFormMap().GetCount(), 2u);
    EXPECT_EQ(AsMap(inMemory->GetFormMap()), AsMap(inFile->GetFormMap()));
    EXPECT_EQ(inMemory->GetBodyText(), inFile->GetBodyText());
    EXPECT_EQ(inMemory->IsMultipart(), inFile->IsMultipart());
    const std::string saved = folder.path + "/saved.bin";
    // For the encoded body both calls give the same error and write nothing, so the files are read
    // for the multipart body alone.
    EXPECT_EQ(inMemory->SaveUpload("f", saved), inFile->SaveUpload("f", saved + "2"));
    if (inMemory->IsMultipart()) {
      std::ifstream a(saved, std::ios::binary), b(saved + "2", std::ios::binary);
      std::stringstream ta, tb;
      ta << a.rdbuf();
      tb << b.rdbuf();
      EXPECT_EQ(ta.str(), kUpload);
      EXPECT_EQ(tb.str(), kUpload);
    }
  }

  // Through windows of every small size, every prefix of the body parses as it does
  // in memory: a delimiter or line end split between two windows is still found.
  for (size_t length = 0; length <= multipart.size(); length += 7) {
    const std::string prefix = multipart.substr(0, length);
    CMapStringToString expectForm;
    std::map<std::string, http::BodyRange> expectUploads;
    http::CBodyView memory(prefix);
    http::ParseMultipart(memory, cases[0].contentType, expectForm, expectUploads);
    auto request = BodyRequest(cases[0].contentType, prefix, folder.path.c_str());
    // The delimiter with its line end, "\r\n--XyZ", has seven bytes. Windows of 1 to 5 can't hold
    // it whole, so it has to be matched across several of them.
    for (size_t window : {1, 2, 3, 5, 8, 13, 64}) {
      SCOPED_TRACE("length " + std::to_string(length) + ", window " + std::to_string(window));
      CMapStringToString form;
      std::map<std::string, http::BodyRange> uploads;
      http::CBodyView view(request->GetBody(), window);
      http::ParseMultipart(view, cases[0].contentType, form, uploads);
      EXPECT_EQ(AsMap(form), AsMap(expectForm));
      // Stops here if the counts differ. The loop below looks ranges up with [], which would
      // quietly add an empty range for a name that is not expected.
      ASSERT_EQ(uploads.size(), expectUploads.size());
      for (const auto& [name, range] : uploads) {
        EXPECT_EQ(range.offset, expectUploads[name].offset);
        EXPECT_EQ(range.length, expectUploads[name].length);
      }
    }
  }
}

TEST(HttpForms, AValueDecodesTheSameHoweverItIsCut) {
  // Escapes, "%%" pairs, pluses, line ends and stray "%" in every arrangement, cut into
  // pieces anywhere: the pieces decode to what the whole does.
  const std::string alphabet = "%%%2545aFz+\r\n0x";
  // A fixed seed, and remainders in place of a library distribution, give the same texts in each
  // run, so a failure can be repeated.
  std::mt19937 random(34);
  for (int round = 0; round < 20000; ++round) {
    std::string raw(random() % 12, ' ');
    for (char& c : raw) c = alphabet[random() % alphabet.size()];
    // The decoder drops line ends by itself, while DecodeFormValue gets the text without them. An
    // escape that a line end cuts in two must therefore still join: "%4\r\n1" decodes to "A".
    std::string whole;
    for (char c : raw)
      if (c != '\r' && c != '\n') whole += c;
    std::string out;
    http::CFormValueDecoder decoder;
    for (size_t at = 0; at < raw.size();) {
      // A piece may be empty, which must change nothing in the decoder.
      const size_t length = std::min<size_t>(random() % 4, raw.size() - at);
      decoder.Feed(std::string_view(raw).substr(at, length), out);
      at += length;
    }
    // A "%" or "%4" at the end of a piece may still become an escape and is held back. Finish puts
    // out what is left of it as it stands.
    decoder.Finish(out);
    ASSERT_EQ(out, http::DecodeFormValue(whole)) << "raw \"" << raw << "\"";
  }
}

// A url-encoded form of many fields with every kind of escape, and values longer than
// the window a body is read through.
std::string LargeForm() {
  const char* values[] = {"plain", "a+b", "%41%42", "100%%", "%e2%82%ac+%2B", "cut%4", "%zz%4z", "x\r\ny", "", "%"};
  std::string form;
  for (int i = 0; i < 10000; ++i) {
    if (i > 0) form += '&';
    // Ten pieces without a "=", which must give no field.
    if (i % 1000 == 7) form += "nofield" + std::to_string(i) + "&";
    form += (i % 3 == 0 ? "n%41me+" : "f") + std::to_string(i % 9000) + "=" + values[i % 10] + std::to_string(i);
    if (i % 2500 == 0) {
      form += "&big" + std::to_string(i) + "=";
      // 210,000 raw bytes for one value, decoding to 120,000. There are four such fields, at 0,
      // 2500, 5000 and 7500, which makes 9004 different names in all.
      for (int k = 0; k < 30000; ++k) form += "%41+%%b";
    }
  }
  return form;
}

TEST(HttpRequestBody, ALargeFormReadFromItsFileGivesEveryFieldExactly) {
  TempFolder folder;
  const std::string form = LargeForm();
  CMapStringToString expected;
  // The form parsed in one go from memory is what the results from the file are measured against.
  http::ParseUrlEncoded(form, true, expected);
  ASSERT_GT(expected.GetCount(), 9000u);
  // Pieces of an odd size, so that escapes, names and "=" fall across them.
  auto feed = [&](const std::function<void(std::string_view)>& take) {
    for (size_t at = 0; at < form.size(); at += 7919) take(std::string_view(form).substr(at, 7919));
  };

  // Through a request, fed as the parser feeds it, with the default index; and through
  // indexes too small for all the names (the rest is found in the body at each look-up).
  CRequest request;
  request.SetHeader("content-type", "application/x-www-form-urlencoded");
  std::string error;
  ASSERT_TRUE(request.BeginBody(form.size(), folder.path, error, 0)) << error;
  feed([&](std::string_view piece) { request.AppendBody(piece.data(), piece.size()); });
  ASSERT_TRUE(request.GetBody().InFile());
  size_t checked = 0;
  for (const auto& [name, value] : expected) {
    // Looks up one name in 97, and the big values without exception, since these are the ones that
    // span many windows.
    if (checked++ % 97 != 0 && name.rfind("big", 0) != 0) continue;
    ASSERT_EQ(request.GetFormField(name), value) << name;
  }
  EXPECT_EQ(request.GetFormField("nofield7"), "");
  EXPECT_EQ(request.GetFormField("missing"), "");
  // Set before the whole map is read, so GetFormMap has to put this value over the one it finds in
  // the file.
  request.SetFormField("f5", "set");
  EXPECT_EQ(request.GetFormField("f5"), "set");
  CMapStringToString withSet = expected;
  withSet.SetAt("f5", "set");
  EXPECT_EQ(AsMap(request.GetFormMap()), AsMap(withSet));

  for (size_t budget : {size_t{0}, size_t{5000}, size_t{1} << 30}) {
    SCOPED_TRACE("budget " + std::to_string(budget));
    // Fed apart from the request but with the same bytes, so the ranges it finds are valid in the
    // request's body.
    http::CUrlEncodedForm index(budget);
    feed([&](std::string_view piece) { index.Feed(piece); });
    // The last field has no "&" behind it and is closed by this call.
    index.Finish();
    // The form has about a million bytes, so just the largest of the three budgets exceeds it.
    // With the other two, some names must be found by searching the body.
    EXPECT_EQ(index.WhollyIndexed(), budget > form.size());
    size_t n = 0;
    for (const auto& [name, value] : expected) {
      if (n++ % 211 != 0 && name.rfind("big", 0) != 0) continue;
      http::BodyRange range;
      // Find gives the place of the raw value in the body; Value then reads and decodes it.
      ASSERT_TRUE(index.Find(request.GetBody(), name, range)) << name;
      ASSERT_EQ(http::CUrlEncodedForm::Value(request.GetBody(), range), value) << name;
    }
    http::BodyRange range;
    EXPECT_FALSE(index.Find(request.GetBody(), "nofield7", range));
    CMapStringToString all;
    index.ReadAll(request.GetBody(), all);
    EXPECT_EQ(AsMap(all), AsMap(expected));
  }
}

// Reads a line such as "VmRSS:   1234 kB": the added 1 skips the colon, and atol skips the blanks
// and stops at the unit. Gives -1 when there is no such file or line.
long StatusKb(const char* key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key) + 1);
  return -1;
}

TEST(HttpRequestBody, ALargeFormTakesTheMemoryOfWhatIsReadOnly) {
  TempFolder folder;
  // 64 MB of form, most of it one value, sent to the request as the network would.
  const std::string head = "a=1&big=";
  // Stands behind the large value, so finding "z" means getting past that value without holding
  // it.
  const std::string tail = "&z=last%21";
  const std::string unit = "%41+%%";
  constexpr size_t kUnits = (64u << 20) / 6;
  CRequest request;
  request.SetHeader("content-type", "application/x-www-form-urlencoded");
  std::string error;
  ASSERT_TRUE(request.BeginBody(head.size() + kUnits * unit.size() + tail.size(), folder.path, error)) << error;
  request.AppendBody(head.data(), head.size());
  std::string piece;
  // 2730 whole units, 16,380 bytes, so that pieces can be repeated without cutting a unit.
  for (size_t i = 0; i < 16384 / unit.size(); ++i) piece += unit;
  const size_t perPiece = piece.size() / unit.size();
  for (size_t units = 0; units < kUnits; units += perPiece) {
    // The last piece is shortened so that the bytes sent match the size announced to BeginBody.
    const size_t n = std::min(perPiece, kUnits - units);
    ASSERT_TRUE(request.AppendBody(piece.data(), n * unit.size(), error)) << error;
  }
  request.AppendBody(tail.data(), tail.size());

  // The peak from here on: the fields around the large value cost next to nothing.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = StatusKb("VmRSS");
  EXPECT_EQ(request.GetFormField("a"), "1");
  EXPECT_EQ(request.GetFormField("z"), "last!");
  const long peak = StatusKb("VmHWM");
  // Fails where the figure can't be read and StatusKb gave -1; the comparison below would mean
  // nothing then.
  ASSERT_GT(before, 0);
  // The bound is 16 MB against a value of 64 MB, so a look-up that loads the whole body can't
  // pass.
  EXPECT_LT(peak - before, 16 * 1024) << "VmRSS before " << before << " kB, peak " << peak << " kB";

  // The large value itself is all there when it is asked for.
  const std::string big = request.GetFormField("big");
  ASSERT_EQ(big.size(), kUnits * 3);
  EXPECT_EQ(big.substr(0, 6), "A %A %");
  EXPECT_EQ(big.substr(big.size() - 3), "A %");
}

}  // namespace
