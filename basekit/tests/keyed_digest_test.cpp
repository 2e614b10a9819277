// SipHash-2-4 against the reference vectors of its authors (key 00..0f, message
// 00 01 02 ... of each length).
#include <basekit/keyed_digest.h>
#include <gtest/gtest.h>

namespace {

TEST(KeyedDigest, ReferenceVectors) {
  const uint64_t key[2] = {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  struct Case {
    size_t length;
    uint64_t digest;
  } cases[] = {{0, 0x726fdb47dd0e0e31ULL}, {1, 0x74f839c593dc67fdULL}, {15, 0xa129ca6149be45e5ULL}};
  for (const Case& c : cases) {
    std::string message;
    for (size_t i = 0; i < c.length; ++i) message += static_cast<char>(i);
    EXPECT_EQ(sqlw::SipHash24(key, message), c.digest) << c.length;
  }
}

}  // namespace
