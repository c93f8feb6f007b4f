/* Shared set-up of the crypto host tests: the layer started once, and hex
 * helpers for the published vectors. */
#pragma once

#include "testvec.h"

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

/* The bytes of a shared-table message or key. */
inline std::vector<u8> tv_vec(const struct tv_bytes &b)
{
    if (b.text)
        return std::vector<u8>(b.text, b.text + strlen(b.text));
    return std::vector<u8>(b.n, b.fill);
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

/* A message described by a scatter list: one entry
 * per given length, each in its own memory at the given offset into a
 * page, so that a walk which strays past an entry reads the wrong bytes. */
struct SgMsg {
    std::vector<struct scatterlist> sg;
    std::vector<u8 *> parts;
    std::vector<size_t> lens;
    std::vector<u8 *> bases;
    SgMsg(const SgMsg &) = delete;
    SgMsg &operator=(const SgMsg &) = delete;
    ~SgMsg()
    {
        for (u8 *b : bases)
            free(b);
    }

    SgMsg(const std::vector<size_t> &lengths, size_t offset = 0)
    {
        size_t n = lengths.empty() ? 1 : lengths.size();
        sg.resize(n);
        sg_init_table(sg.data(), (unsigned)n);
        for (size_t i = 0; i < n; i++) {
            size_t len = lengths.empty() ? 0 : lengths[i];
            size_t size = (len + offset + 64 + 4095) & ~size_t(4095);
            u8 *base = (u8 *)aligned_alloc(4096, size);
            bases.push_back(base);
            u8 *p = base + offset;
            memset(p, 0xee, len + 32);
            parts.push_back(p);
            lens.push_back(len);
            sg_set_buf(&sg[i], p, (unsigned)len);
        }
    }
    /* Entries of at most `piece` bytes covering `total`. */
    static std::vector<size_t> pieces(size_t total, size_t piece)
    {
        std::vector<size_t> v;
        for (size_t done = 0; done < total; done += piece)
            v.push_back((std::min)(piece, total - done));
        return v;
    }
    struct scatterlist *list() { return sg.data(); }
    void fill(const std::vector<u8> &data)
    {
        size_t off = 0;
        for (size_t i = 0; i < parts.size(); i++) {
            size_t n = (std::min)(lens[i], data.size() - off);
            if (n)
                memcpy(parts[i], data.data() + off, n);
            off += n;
        }
    }
    std::vector<u8> gather(size_t total) const
    {
        std::vector<u8> v;
        for (size_t i = 0; i < parts.size() && v.size() < total; i++)
            v.insert(v.end(), parts[i], parts[i] + (std::min)(lens[i], total - v.size()));
        return v;
    }
};
