// The boot firmware's check of the memory it resumes into after deep
// standby: the kernel leaves a one-time key, the regions to check and their
// HMAC-SHA-256 in the always-on block, which keeps its registers while the
// chip is off; memory altered while it sat in self-refresh does not match,
// and the firmware cold-boots instead of jumping into it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace rov {

using Digest256 = std::array<uint8_t, 32>;

Digest256 sha256(const uint8_t *data, size_t len);

// An HMAC-SHA-256 over the concatenation of the parts.
struct HmacPart {
    const uint8_t *data;
    size_t len;
};
Digest256 hmac_sha256(const uint8_t *key, size_t key_len, const HmacPart *parts, size_t n);

}  // namespace rov
