/*
 * Checks TMd5Stream against published digests and the md5sum command, writing inputs in pieces so
 * that state carried between Write calls is exercised too. Digests are compared as lowercase hex
 * text, the form both sources give.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "md5.h"

using gridcore::drawing::TMd5Stream;

namespace {

std::string Hex(const std::array<uint8_t, 16>& d) {
  static const char* k = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) { s += k[b >> 4]; s += k[b & 15]; }
  return s;
}

// chunk must not be zero, or the loop never advances; an empty s makes no Write call at all.
std::string Md5Of(const std::string& s, size_t chunk) {
  TMd5Stream m;
  for (size_t i = 0; i < s.size(); i += chunk) m.Write(s.data() + i, std::min(chunk, s.size() - i));
  return Hex(m.Digest());
}

}  // namespace

// The test suite of RFC 1321, written in one piece and in odd-sized pieces.
TEST(Md5, Rfc1321Vectors) {
  struct Case { std::string in, out; } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (auto& c : cases) {
    // The + 1 keeps the chunk above zero for the empty input while still giving one write.
    EXPECT_EQ(Md5Of(c.in, c.in.size() + 1), c.out) << c.in;
    // 7 does not divide the 64-byte block: for the 80-byte input, the tenth write covers bytes 63
    // to 69.
    EXPECT_EQ(Md5Of(c.in, 7), c.out) << c.in;
  }
}

// Around the padding boundaries (55, 56, 64 bytes) against the system's md5sum.
TEST(Md5, MatchesMd5sum) {
  // 55 bytes plus the 0x80 marker and 8-byte length fill one block exactly; 56 need a second.
  for (size_t n : {55u, 56u, 63u, 64u, 65u, 1000u, 100000u}) {
    std::string data;
    for (size_t i = 0; i < n; ++i) data += char((i * 131 + 7) & 0xFF);
    char path[] = "/tmp/md5testXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
    close(fd);
    std::string cmd = std::string("md5sum ") + path;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[64] = {};
    ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
    pclose(p);
    unlink(path);
    // md5sum prints 32 hex digits before the file name, so only those are compared.
    EXPECT_EQ(Md5Of(data, 13), std::string(buf, 32)) << n;
  }
}
