// libFuzzer target for the HTTP request parser and the parsers behind it: the request
// head and body, path splitting, url-encoded and multipart forms, and the dates of
// If-Modified-Since. Built and run by run_request_fuzzer.sh; not part of CI.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "http/request.h"
#include "http/response.h"

namespace {

void CheckNames(const std::string& path) {
  std::vector<std::string> names;
  if (http::SplitRequestPath(path, names) != 0) return;
  // Whatever came in, an accepted path names nothing that climbs, hides or nests.
  for (const std::string& name : names) {
    if (name.empty() || name[0] == '.' || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte splits the rest into two reads, as the network may.
  size_t split = data[0] % (size - 1);
  const char* text = reinterpret_cast<const char*>(data + 1);
  size_t length = size - 1;

  http::HttpLimits limits;
  limits.maxRequestLine = 512;
  limits.maxHeaderLine = 512;
  limits.maxHeaderCount = 16;
  limits.maxHeadBytes = 2048;
  limits.maxBodySize = 4096;
  CRequest request;
  CRequestParser parser(limits);
  auto [result, used] = parser.Parse(request, text, split);
  size_t total = used;
  if (result == CRequestParser::Result::kIndeterminate) {
    auto [again, used2] = parser.Parse(request, text + split, length - split);
    result = again;
    total += used2;
  }
  if (total > length) std::abort();
  if (result == CRequestParser::Result::kRefused) {
    int status = parser.ErrorStatus();
    if (status != 400 && status != 413 && status != 414 && status != 431) std::abort();
  }
  if (request.GetBody().Size() > limits.maxBodySize) std::abort();

  CheckNames(request.GetPath());
  CheckNames(http::DecodeRequestPath(std::string(text, length)));
  request.GetQueryField("a");
  // A url-encoded form read through its index, field by field and whole, gives what
  // the whole text parses to.
  if (!request.IsMultipart()) {
    CMapStringToString whole;
    http::ParseUrlEncoded(request.GetBody().Read(0, request.GetBody().Size()), true, whole);
    for (const auto& [name, value] : whole)
      if (request.GetFormField(name) != value) std::abort();
    if (request.GetFormField("a") != (whole.Find("a") ? *whole.Find("a") : std::string())) std::abort();
    if (request.GetFormMap().GetCount() != whole.GetCount()) std::abort();
    for (const auto& [name, value] : request.GetFormMap())
      if (!whole.Find(name) || *whole.Find(name) != value) std::abort();
  }
  request.GetFormMap();
  request.GetBodyText();
  time_t when = 0;
  http::ParseHttpDate(request.GetHeader("if-modified-since"), when);
  http::ParseHttpDate(std::string_view(text, length), when);

  // The whole input as a multipart body, its boundary taken from its first bytes.
  size_t boundaryLength = 1 + data[0] % 8;
  if (length > boundaryLength) {
    std::string contentType = "multipart/form-data; boundary=" + std::string(text, boundaryLength);
    CMapStringToString form;
    std::map<std::string, http::BodyRange> uploads;
    std::string_view body(text + boundaryLength, length - boundaryLength);
    http::CBodyView view(body);
    http::ParseMultipart(view, contentType, form, uploads);
    for (const auto& [name, range] : uploads)
      if (range.offset > body.size() || range.length > body.size() - range.offset) std::abort();
  }
  return 0;
}
