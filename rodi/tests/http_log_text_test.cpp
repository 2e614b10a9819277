// What the logs say of requests and responses: which request it was, never a header
// value, a body byte, a query or a cookie, and nothing that could end a log line.
#include "http/log_text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "http/request.h"

namespace {

// Holds no capitals, so it can be searched for as it stands in a lower-cased log text. kPassword
// has capitals and is searched for as "secret-pw".
constexpr char kSessionId[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char kPassword[] = "Secret-PW-123";

// The count covers the whole of the extra bytes, named or not, while the name stops before the
// query. In the last case the "%" that was sent becomes "%25": "%0D" from a client is logged as
// "%250D" and can't be mistaken for an escaped line end, which would be "%0D".
TEST(HttpLogTextTest, DataAfterARequestIsCountedAndOnlyARequestLineIsNamed) {
  const std::string cookie = std::string("Cookie: RODISESSID=") + kSessionId + "\r\n";
  struct Case {
    const char* what;
    std::string extra;
    std::string named;  // what follows the count
  } cases[] = {
      {"a pipelined request with a cookie", "GET /calls.html HTTP/1.0\r\n" + cookie + "\r\n",
       ", beginning with the request GET /calls.html"},
      {"the rest of a body longer than its Content-Length", std::string("&password=") + kPassword, ""},
      {"a GET form's password in the query",
       std::string("\r\nGET /index.html?user=a&password=") + kPassword + " HTTP/1.1\r\n\r\n",
       ", beginning with the request GET /index.html"},
      {"a line that only looks like a request", std::string("password ") + kPassword + " HTTP/1.0\r\n", ""},
      {"a request line whose path is not one", "GET http://x/?password=1 HTTP/1.0\r\n", ""},
      {"a request line without a version", "GET /calls.html\r\n", ""},
      {"bytes that would end the log line", "GET /a%0D\x01\xff\x1b[2J HTTP/1.0\r\n",
       ", beginning with the request GET /a%250D%01%FF%1B[2J"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The text starts with a blank. "GET /calls.html" and its line end make 17 bytes but carry no
    // version, so the whole result is " 17 bytes dropped".
    EXPECT_EQ(http::ExtraDataForLog(c.extra), " " + std::to_string(c.extra.size()) + " bytes dropped" + c.named);
  }
  EXPECT_EQ(http::ExtraDataForLog("x"), " 1 byte dropped");
  // 2016 bytes in all, with a request line that is well formed and would be named. The bound of
  // 600 shows that the length of a client's path does not set the length of the log line.
  const std::string longPath = "GET /" + std::string(2000, 'a') + " HTTP/1.0\r\n";
  EXPECT_LT(http::ExtraDataForLog(longPath).size(), 600u);
}

TEST(HttpLogTextTest, ARequestIsLoggedByItsLineAndHeaderNames) {
  CRequest request;
  request.SetRequestLine("POST", "/index.html", "HTTP/1.0", std::string("user=a&password=") + kPassword);
  request.SetHeader("cookie", std::string("RODISESSID=") + kSessionId);
  request.SetHeader("authorization", std::string("Basic ") + kPassword);
  request.SetHeader("content-length", "34");
  // 21 bytes before the password and 13 in it make the 34 that the log text must report.
  const std::string body = std::string("user=nobody&password=") + kPassword;
  request.AppendBody(body.data(), body.size());
  // The names come out in alphabetical order, not in the order they were set. The query leaves
  // just "?..." behind, so a reader can tell that there was one.
  EXPECT_EQ(http::RequestForLog(request),
            "POST /index.html?... HTTP/1.0 (headers: authorization, content-length, cookie; body: 34 bytes)\r\n");

  // With no headers and no body the whole bracket is left out. The blank in the path is escaped as
  // well, or "line HTTP/1.0" could pass for the rest of the request line.
  CRequest plain;
  // A decoded path may hold line ends.
  plain.SetRequestLine("GET", "/a\r\nFAKE line", "HTTP/1.0", "");
  EXPECT_EQ(http::RequestForLog(plain), "GET /a%0D%0AFAKE%20line HTTP/1.0\r\n");
}

// A malformed request line keeps nothing past its path but a well-formed version, and a
// folded header line (begun by a blank or tab) is counted, never named: either may carry
// what a client failed to encode. The requests go through the parser, as the server's do.
TEST(HttpLogTextTest, NothingAfterThePathAndNoHeaderNameThatIsNoToken) {
  struct Case {
    const char* what;
    std::string head;
    std::string logged;
  } cases[] = {
      {"a blank before the query", std::string("GET /index.html ?password=") + kPassword + " HTTP/1.0\r\n\r\n",
       "GET /index.html (no version)\r\n"},
      {"a blank inside the query", std::string("GET /index.html?user=a password=") + kPassword + " HTTP/1.1\r\n\r\n",
       "GET /index.html?... (no version)\r\n"},
      {"a version with more behind it", std::string("GET /calls.html HTTP/1.0 ") + kPassword + "\r\n\r\n",
       "GET /calls.html (no version)\r\n"},
      {"no blank at all", std::string("GET/index.html?password=") + kPassword + "\r\n\r\n", "(no method) \r\n"},
      {"a well-formed line", "HEAD /style.css HTTP/1.1\r\nHost: x\r\n\r\n",
       "HEAD /style.css HTTP/1.1 (headers: host)\r\n"},
      {"a folded cookie", std::string("GET /calls.html HTTP/1.0\r\nCookie: a=b\r\n RODISESSID=") + kSessionId +
                              ": x\r\n\tpassword=" + kPassword + ":\r\n\r\n",
       "GET /calls.html HTTP/1.0 (headers: cookie, 2 malformed lines)\r\n"},
      {"a name with a blank inside", std::string("GET / HTTP/1.0\r\nX ") + kPassword + ": 1\r\nAccept: */*\r\n\r\n",
       "GET / HTTP/1.0 (headers: accept, 1 malformed line)\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CRequest request;
    CRequestParser parser;
    // The parser reports these heads as complete although their lines are malformed, so it is up
    // to RequestForLog to keep the secrets out. In the first case what follows the path is
    // "?password=... HTTP/1.0", which is no version and is logged as "(no version)".
    ASSERT_EQ(parser.Parse(request, c.head.data(), c.head.size()).first, CRequestParser::Result::kComplete);
    const std::string logged = http::RequestForLog(request);
    EXPECT_EQ(logged, c.logged);
    // Header names are lower-cased: look for the secrets in any case.
    std::string lower = logged;
    // Without the cast a char with a negative value would be undefined behaviour in std::tolower.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(lower.find("secret-pw"), std::string::npos);
    EXPECT_EQ(lower.find(kSessionId), std::string::npos);
  }
}

TEST(HttpLogTextTest, AResponseHeadKeepsItsCookieAndTheQueryOfItsLocation) {
  // The cookie's value goes together with its attributes, and Location keeps its target up to the
  // "?". The other lines, the status line and the closing empty line must come back byte for byte.
  const std::string head = std::string("HTTP/1.0 302 Redirection\r\nServer: Dudu r2.0\r\nSet-Cookie: RODISESSID=") +
                           kSessionId + "; path=/; HttpOnly\r\nDate: Tue, 01 Jan 1980 01:01:00 GMT\r\n" +
                           "Location: calls.html?session=" + kSessionId + "\r\n\r\n";
  EXPECT_EQ(http::ResponseHeadForLog(head),
            "HTTP/1.0 302 Redirection\r\nServer: Dudu r2.0\r\nSet-Cookie: (withheld)\r\n"
            "Date: Tue, 01 Jan 1980 01:01:00 GMT\r\nLocation: calls.html?...\r\n\r\n");
  // Has neither a cookie nor a query, so the text must come back unchanged.
  const std::string plain = "HTTP/1.0 200 OK\r\nContent-type: text/html\r\n\r\n";
  EXPECT_EQ(http::ResponseHeadForLog(plain), plain);
}

}  // namespace
