// TMd5Stream: the MD5 digest (RFC 1321) of every byte written to it. Pictures
// are identified in the picture store by this digest of their data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace gridcore::drawing {

class TMd5Stream {
 public:
  TMd5Stream();
  void Write(const void* data, size_t size);
  // Ends the stream; further writes are not allowed.
  std::array<uint8_t, 16> Digest();

 private:
  void Block(const uint8_t* p);
  uint32_t state_[4];
  uint64_t length_ = 0;  // bytes written
  uint8_t buffer_[64];
  size_t used_ = 0;
  bool finished_ = false;
};

}  // namespace gridcore::drawing
