/* Shared set-up of the crypto host tests: the layer started once, and hex
 * helpers for the published vectors. */
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_services.h"

/* The host's own headers (pulled in by the test framework) declare these
 * byte-order types with other base types; the kernel's get their own
 * names in the test programs. */
#define __le64 vexlo_le64
#define __be64 vexlo_be64

#include <crypto/hash.h>
#include "internal.h"

inline std::vector<u8> unhex(const std::string &s)
{
    std::vector<u8> v;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        v.push_back((u8)std::stoul(s.substr(i, 2), nullptr, 16));
    return v;
}

inline std::string hex(const u8 *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

inline void crypto_started()
{
    static bool done = false;
    if (!done) {
        ASSERT_EQ(crypto_init_all(), 0);
        done = true;
    }
}

/* Digest of data through a shash transform, the data placed at the given
 * misalignment and fed in pieces of at most `chunk` bytes. */
inline std::string shash_hex(struct crypto_shash *tfm, const std::vector<u8> &data, size_t misalign,
                             size_t chunk)
{
    std::vector<u8> buf(data.size() + 8);
    std::copy(data.begin(), data.end(), buf.begin() + misalign);
    alignas(128) char descbuf[sizeof(struct shash_desc) + 512];
    auto *desc = (struct shash_desc *)descbuf;
    desc->tfm = tfm;
    desc->flags = 0;
    u8 out[80];
    EXPECT_EQ(crypto_shash_init(desc), 0);
    size_t done = 0;
    while (data.size() - done > chunk) {
        EXPECT_EQ(crypto_shash_update(desc, buf.data() + misalign + done, (unsigned)chunk), 0);
        done += chunk;
    }
    EXPECT_EQ(crypto_shash_finup(desc, buf.data() + misalign + done, (unsigned)(data.size() - done),
                                 out + (misalign & 1)),
              0);
    return hex(out + (misalign & 1), crypto_shash_digestsize(tfm));
}
