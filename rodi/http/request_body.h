// http/request_body.h: the body of a request, in memory or in a temporary file.
//
// A body up to kMemoryLimit bytes is kept in memory; a longer one goes to a file
// "httpbody-XXXXXX.tmp" in the working folder as it arrives, so that large uploads do
// not take the server's memory. Everything that reads a body goes through Read or
// CBodyView and sees the same bytes either way. The file is removed when the body
// goes (the request has ended, its connection broke or failed), and RemoveBodyFiles
// removes those of bodies still alive when the server stops.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

/// A run of bytes of a body: an upload's data.
struct BodyRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};

class CRequestBody {
public:
  /// Bodies longer than this go to a file.
  static constexpr uint64_t kMemoryLimit = 1 << 20;
  /// The name of a body file starts with this.
  static constexpr char kFilePrefix[] = "httpbody-";

  CRequestBody() = default;
  /// Closes and removes the file.
  ~CRequestBody();
  /// A moved body takes the file along.
  CRequestBody(CRequestBody&& other) noexcept;
  CRequestBody& operator=(CRequestBody&& other) noexcept;

  /// Prepares for a body of length bytes: above memoryLimit a file in folder ("" is
  /// the current folder). False, with error set, when the file cannot be made.
  bool Begin(uint64_t length, const std::string& folder, std::string& error,
             uint64_t memoryLimit = kMemoryLimit);
  /// Adds bytes at the end. False, with error set, when the file cannot take them.
  bool Append(const char* data, size_t size, std::string& error);

  uint64_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  bool InFile() const { return fd_ >= 0; }
  /// The file's path; "" for a body in memory.
  const std::string& FilePath() const { return path_; }
  /// The bytes of a body in memory.
  std::string_view Memory() const { return memory_; }

  /// Copies up to size bytes from offset into out; the number copied (short only at
  /// the end of the body or when the file cannot be read).
  size_t Read(uint64_t offset, char* out, size_t size) const;
  /// At most size bytes from offset.
  std::string Read(uint64_t offset, uint64_t size) const;
  /// Hands the bytes of range to take in pieces of at most kPiece bytes; stops and
  /// returns false when take does or the body cannot be read.
  bool ForEachPiece(BodyRange range, const std::function<bool(std::string_view)>& take) const;
  static constexpr size_t kPiece = 65536;

private:
  void Release();

  std::string memory_;
  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

/// Removes the files of every body still alive (the server stops); their open
/// descriptors stay readable.
void RemoveBodyFiles();
/// Whether name (a file name without its folder) is that of a body file:
/// "httpbody-", mkstemp's six letters or digits, ".tmp".
bool IsBodyFileName(const std::string& name);
/// Removes the body files in folder ("" is the current folder) that no body of this
/// process owns: what a killed run left there. For the start of the server.
void RemoveLeftoverBodyFiles(const std::string& folder);

/// Searching and reading a body by position, in memory or in its file. A file is read
/// through a window of kWindow bytes, so that a search over a large body never holds
/// it whole.
class CBodyView {
public:
  static constexpr size_t npos = static_cast<size_t>(-1);
  static constexpr size_t kWindow = 65536;

  explicit CBodyView(std::string_view memory);
  /// window: the window's size for a body in a file (tests make it small).
  explicit CBodyView(const CRequestBody& body, size_t window = kWindow);

  size_t size() const { return size_; }
  /// The byte at pos (pos < size()).
  char operator[](size_t pos);
  /// The first position at or after from where what begins; npos when none.
  size_t find(std::string_view what, size_t from = 0);
  size_t find(char what, size_t from = 0) { return find(std::string_view(&what, 1), from); }
  /// At most count bytes from pos, as std::string_view::substr gives them.
  std::string substr(size_t pos, size_t count = npos);
  bool Equals(size_t pos, std::string_view what);

private:
  /// Makes the window hold pos and at least want bytes from it (fewer at the end).
  bool Load(size_t pos, size_t want);

  const CRequestBody* body_ = nullptr;
  size_t size_ = 0;
  size_t windowSize_ = kWindow;
  std::vector<char> buffer_;
  size_t start_ = 0;       // the body position of window_'s first byte
  std::string_view window_;
};

}  // namespace http
