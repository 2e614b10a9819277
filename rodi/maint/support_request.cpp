// maint/support_request.cpp: the support upload over libcurl.
#include "maint/support_request.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "app/rodi_app.h"

namespace {

constexpr size_t kPiece = 65536;  // file bytes read per step, and progress steps
constexpr long kConnectTimeout = 30;

// A network failure; the text is what the result and the log carry.
struct CNetError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

size_t Collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// One part's body: the fields, the file header, the piece of the file, the end.
struct PartBody {
  std::string head;
  FILE* file = nullptr;
  int64_t left = 0;  // file bytes of this part not yet read
  std::string tail;
  size_t headAt = 0, tailAt = 0;
  int64_t sentBefore = 0;  // file bytes of earlier parts
  int64_t sentHere = 0;
  int64_t fileSize = 0;
  std::function<void(int)> progress;
  std::vector<char> buffer;
  size_t bufferAt = 0;
  bool readFailed = false;

  size_t Read(char* out, size_t room) {
    size_t n = 0;
    if (headAt < head.size()) {
      n = std::min(room, head.size() - headAt);
      std::memcpy(out, head.data() + headAt, n);
      headAt += n;
      return n;
    }
    if (bufferAt < buffer.size()) return FromBuffer(out, room);
    if (left > 0) {
      buffer.resize(static_cast<size_t>(std::min<int64_t>(left, kPiece)));
      bufferAt = 0;
      size_t got = std::fread(buffer.data(), 1, buffer.size(), file);
      if (got != buffer.size()) {
        readFailed = true;
        return CURL_READFUNC_ABORT;
      }
      left -= static_cast<int64_t>(got);
      sentHere += static_cast<int64_t>(got);
      if (progress && fileSize > 0) progress(static_cast<int>((sentBefore + sentHere) * 100 / fileSize));
      return FromBuffer(out, room);
    }
    n = std::min(room, tail.size() - tailAt);
    std::memcpy(out, tail.data() + tailAt, n);
    tailAt += n;
    return n;
  }

  size_t FromBuffer(char* out, size_t room) {
    size_t n = std::min(room, buffer.size() - bufferAt);
    std::memcpy(out, buffer.data() + bufferAt, n);
    bufferAt += n;
    if (bufferAt == buffer.size()) buffer.clear(), bufferAt = 0;
    return n;
  }

  static size_t Callback(char* out, size_t size, size_t count, void* user) {
    return static_cast<PartBody*>(user)->Read(out, size * count);
  }
};

std::string BaseUrl(const SupportRequest& r) { return "http://" + r.host + ":" + std::to_string(r.port); }

// Ends a transfer in which no byte has moved either way for the request's stall time.
// The request runs on the web engine's thread: a server that takes the connection and
// then nothing more must not hold it for ever; a slow line that keeps moving is fine.
struct StallWatch {
  std::chrono::steady_clock::duration limit;
  std::chrono::steady_clock::time_point moved = std::chrono::steady_clock::now();
  curl_off_t down = 0, up = 0;
  bool stalled = false;

  explicit StallWatch(const SupportRequest& r) : limit(std::chrono::seconds(std::max(r.stallSeconds, 1L))) {}

  static int Callback(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* watch = static_cast<StallWatch*>(user);
    const auto now = std::chrono::steady_clock::now();
    if (dlnow != watch->down || ulnow != watch->up) {
      watch->down = dlnow;
      watch->up = ulnow;
      watch->moved = now;
      return 0;
    }
    watch->stalled = now - watch->moved >= watch->limit;
    return watch->stalled ? 1 : 0;
  }
};

std::unique_ptr<CURL, CurlDeleter> NewHandle(StallWatch& watch, char* errorBuffer) {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) throw CNetError("unable to create an internet session");
  curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, support::kAgent);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, kConnectTimeout);
  curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, StallWatch::Callback);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &watch);
  return curl;
}

std::string StallMessage(const SupportRequest& r) {
  const long seconds = std::max(r.stallSeconds, 1L);
  return "no answer from the support server within " + std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

std::string CurlMessage(CURLcode rc, const char* errorBuffer) {
  return errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc);
}

int64_t AskPartLimit(const SupportRequest& r) {
  char error[CURL_ERROR_SIZE] = {};
  StallWatch watch(r);
  auto curl = NewHandle(watch, error);
  std::string answer;
  std::string url = BaseUrl(r) + r.supportRoot + "/getsize.php";
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
  long status = 0;
  const CURLcode rc = curl_easy_perform(curl.get());
  // A server that stalls here would stall the parts too: not waited for twice.
  if (watch.stalled) throw CNetError(StallMessage(r));
  if (rc == CURLE_OK) curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  int64_t limit = status == 200 ? support::ParsePartLimit(answer) : 0;
  return limit > 0 ? limit : support::kDefaultLimit;
}

std::string FieldText(const std::string& name, const std::string& value) {
  return std::string("--") + support::kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
         value;
}

// Sends one part; the answer's status and body.
long SendPart(const SupportRequest& r, PartBody& body, std::string& answer) {
  char error[CURL_ERROR_SIZE] = {};
  StallWatch watch(r);
  auto curl = NewHandle(watch, error);
  std::unique_ptr<curl_slist, SListDeleter> headers(curl_slist_append(
      nullptr, (std::string("Content-Type: multipart/form-data; boundary=") + support::kBoundary).c_str()));
  // The whole body follows at once: no waiting for "100 Continue".
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  const std::string url = BaseUrl(r) + r.path;
  const curl_off_t total = static_cast<curl_off_t>(body.head.size() + body.tail.size()) + body.left;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, total);
  curl_easy_setopt(curl.get(), CURLOPT_READFUNCTION, PartBody::Callback);
  curl_easy_setopt(curl.get(), CURLOPT_READDATA, &body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
  CURLcode rc = curl_easy_perform(curl.get());
  if (body.readFailed) throw CNetError("unable to read " + r.file);
  if (watch.stalled) throw CNetError(StallMessage(r));
  if (rc != CURLE_OK) throw CNetError(CurlMessage(rc, error));
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  return status;
}

std::string Send(const SupportRequest& r) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(r.file.c_str(), "rb"), std::fclose);
  if (!file) throw CNetError("unable to open " + r.file + ": " + std::strerror(errno));
  struct stat st {};
  if (fstat(fileno(file.get()), &st) != 0) throw CNetError("unable to read " + r.file);
  const int64_t size = st.st_size;

  const int64_t limit = AskPartLimit(r);
  // A limit at or below the reserve would leave no room for the file: send it in parts
  // of the limit itself rather than loop without progress.
  const int64_t partSize = limit > support::kReserve ? limit - support::kReserve : limit;

  std::string result = "error~";
  int64_t offset = 0;
  for (int index = 0;; ++index) {
    const int64_t count = std::min(partSize, size - offset);
    const bool last = offset + count >= size;
    PartBody body;
    for (const auto& [name, value] : r.fields) body.head += FieldText(name, value) + "\r\n";
    body.head += FieldText("isLastPart", last ? "1" : "0") + "\r\n";
    body.head += FieldText("itemIndex", std::to_string(index));
    body.head += std::string("\r\n--") + support::kBoundary +
                 "\r\nContent-Disposition: form-data; name=\"requestInfo\"; filename=\"" + r.fileName +
                 "\"\r\nContent-Type: application/x-gzip-compressed\r\n\r\n";
    body.tail = std::string("\r\n--") + support::kBoundary + "--";
    body.file = file.get();
    body.left = count;
    body.sentBefore = offset;
    body.fileSize = size;
    body.progress = r.progress;

    std::string answer;
    long status = SendPart(r, body, answer);
    // A part the server did not take leaves the upload incomplete: stop, and answer as
    // when no part was taken, rather than with an earlier or later part's success.
    if (status != 200) return "error~";
    result = answer;
    offset += count;
    if (last || answer.compare(0, 5, "error") == 0) break;
  }
  return result;
}

}  // namespace

namespace support {

int64_t ParsePartLimit(const std::string& answer) {
  std::string text = answer;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  if (text.empty()) return 0;
  char* end = nullptr;
  long long number = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || number <= 0) return 0;
  int64_t unit = 1;
  if (text.back() == 'B') unit = 1024;
  if (text.back() == 'M') unit = 1048576;
  return static_cast<int64_t>(number) * unit;
}

}  // namespace support

std::string SendSupportRequest(const SupportRequest& request) {
  try {
    return Send(request);
  } catch (const std::exception& e) {
    LogMain("Error delivering support request: %s", e.what());
    return std::string("error~") + e.what();
  }
}
