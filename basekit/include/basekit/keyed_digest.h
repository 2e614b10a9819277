// basekit/keyed_digest.h: SipHash-2-4, a keyed 64-bit digest, for texts that are
// compared or grouped without being kept or shown.
#pragma once

#include <basekit/export.h>

#include <cstdint>
#include <string>

namespace sqlw {

/// SipHash-2-4 of text under the 128-bit key (key[0] the low half).
BASEKIT_API uint64_t SipHash24(const uint64_t key[2], const std::string& text);

/// SipHash-2-4 under a key drawn at random once per process: the same text gives the
/// same digest for the life of the process, and nobody outside it can tell the text
/// from the digest or make two texts of one digest on purpose.
BASEKIT_API uint64_t ProcessDigest(const std::string& text);

}  // namespace sqlw
