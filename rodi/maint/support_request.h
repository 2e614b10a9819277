// maint/support_request.h: sending a file to the support server in parts.
//
// First a GET of <supportRoot>/getsize.php asks for the part limit: a number whose
// last character gives the unit ("B" times 1024, "M" times 1048576, else bytes); no
// answer, an error or 0 give 2 MiB. Each part carries at most the limit less 64 KiB of
// the file. Every part is one POST of multipart form data to path, with the boundary
// "---------------------------7d41e116302a0", holding the form fields given, then
// "isLastPart" ("1" for the part that reaches the end of the file) and "itemIndex"
// (0, 1, ...), then the file piece as field "requestInfo" of type
// "application/x-gzip-compressed". Its length is announced before the body.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

struct SupportRequest {
  std::string host;
  int port = 80;
  /// The upload path, e.g. "/support/upload.php".
  std::string path;
  /// The file to send and the name it is sent under.
  std::string file;
  std::string fileName;
  /// The value of key SupportRoot of the application identity.
  std::string supportRoot;
  /// Form fields sent with every part, in order.
  std::vector<std::pair<std::string, std::string>> fields;
  /// Called with the percentage of the file sent so far.
  std::function<void(int percent)> progress;
  /// A server that takes the connection but then takes and sends nothing for this many
  /// seconds ends the request (the connect has a limit of its own).
  long stallSeconds = 60;
};

namespace support {
inline constexpr char kAgent[] = "Dorvane Service(MSIE 5.0 Compatible)";
inline constexpr char kBoundary[] = "---------------------------7d41e116302a0";
inline constexpr int64_t kDefaultLimit = 2097152;
inline constexpr int64_t kReserve = 65536;

/// The part limit from the answer of getsize.php (trailing blanks ignored); 0 when
/// the answer is no positive number.
int64_t ParsePartLimit(const std::string& answer);
}  // namespace support

/// Sends the file. The body of the last answer with status 200 is the result; the
/// parts stop after the last one, at an answer that begins with "error", or at an
/// answer other than 200 ("error~HTTP <status>": the server did not take that part).
/// A network failure logs "Error delivering support request: " and its message and
/// gives "error~" followed by the message; no 200 answer at all gives "error~". A
/// server that stalls (stallSeconds) ends the request at once with "error~no answer
/// from the support server within <n> seconds" (or "1 second"), the part-limit query included. Never
/// throws.
std::string SendSupportRequest(const SupportRequest& request);
