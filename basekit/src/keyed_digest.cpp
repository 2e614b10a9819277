// keyed_digest.cpp: SipHash-2-4 (Aumasson and Bernstein, 2012).
#include <basekit/keyed_digest.h>

#include <sqlite3.h>

#include <array>

namespace sqlw {

namespace {

uint64_t Rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

}  // namespace

uint64_t SipHash24(const uint64_t key[2], const std::string& text) {
  uint64_t v0 = 0x736f6d6570736575ULL ^ key[0], v1 = 0x646f72616e646f6dULL ^ key[1];
  uint64_t v2 = 0x6c7967656e657261ULL ^ key[0], v3 = 0x7465646279746573ULL ^ key[1];
  auto round = [&] {
    v0 += v1, v1 = Rotl(v1, 13), v1 ^= v0, v0 = Rotl(v0, 32);
    v2 += v3, v3 = Rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = Rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = Rotl(v1, 17), v1 ^= v2, v2 = Rotl(v2, 32);
  };
  const size_t n = text.size();
  uint64_t last = static_cast<uint64_t>(n & 0xff) << 56;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t m = 0;
    for (int k = 7; k >= 0; --k) m = (m << 8) | static_cast<unsigned char>(text[i + k]);
    v3 ^= m, round(), round(), v0 ^= m;
  }
  for (int k = 0; i + k < n; ++k) last |= static_cast<uint64_t>(static_cast<unsigned char>(text[i + k])) << (8 * k);
  v3 ^= last, round(), round(), v0 ^= last;
  v2 ^= 0xff;
  round(), round(), round(), round();
  return v0 ^ v1 ^ v2 ^ v3;
}

uint64_t ProcessDigest(const std::string& text) {
  static const auto key = [] {
    std::array<uint64_t, 2> k{};
    sqlite3_randomness(sizeof k, k.data());
    return k;
  }();
  return SipHash24(key.data(), text);
}

}  // namespace sqlw
