// Software Hamming ECC: three code bytes per 256- or 512-byte step that
// correct one flipped bit and detect two.
#include <vexlo/mtd/nand.h>
#include <vexlo/printk.h>

namespace {

struct ecc_tables {
    u8 invparity[256];    // 1 when the index has an even number of set bits
    u8 bitsperbyte[256];  // set bits of the index
    u8 addressbits[256];  // the index's bits 1, 3, 5 and 7 packed into bits 0..3
};

constexpr ecc_tables make_ecc_tables()
{
    ecc_tables t{};
    for (unsigned i = 0; i < 256; i++) {
        unsigned bits = 0;
        for (unsigned b = 0; b < 8; b++)
            bits += (i >> b) & 1;
        t.bitsperbyte[i] = u8(bits);
        t.invparity[i] = u8((bits & 1) ^ 1);
        t.addressbits[i] = u8(((i >> 1) & 1) | ((i >> 2) & 2) | ((i >> 3) & 4) | ((i >> 4) & 8));
    }
    return t;
}

constexpr ecc_tables tables = make_ecc_tables();
constexpr const u8 (&invparity)[256] = tables.invparity;
constexpr const u8 (&bitsperbyte)[256] = tables.bitsperbyte;
constexpr const u8 (&addressbits)[256] = tables.addressbits;

static_assert(invparity[0] == 1 && invparity[0xff] == 1 && invparity[7] == 0);
static_assert(bitsperbyte[0xa5] == 4 && addressbits[0xaa] == 0x0f && addressbits[0x55] == 0);

// The four bytes of a word XORed together: a byte with the word's parity.
inline u8 fold(u32 v)
{
    v ^= v >> 16;
    v ^= v >> 8;
    return u8(v);
}

// The stored (inverted) parity of a byte, as a 0/1 bit.
inline unsigned inv(u8 v) { return invparity[v]; }

}  // namespace

extern "C" {

int __nand_calculate_ecc(const u8 *dat, unsigned int eccsize, u8 *ecc_code)
{
    // Each accumulator gathers the words whose byte index has one bit
    // clear; parity is linear, so XORing the words first and taking one
    // parity at the end gives the even line parity P(2k). The odd ones
    // follow as P(2k) XOR the parity of the whole step.
    const u32 *bp = reinterpret_cast<const u32 *>(dat);
    const unsigned passes = (eccsize / 256) * 4;
    u32 rp4 = 0, rp6 = 0, rp8 = 0, rp10 = 0;  // byte-index bits 2..5 clear
    u32 rp12 = 0, rp14 = 0, rp16 = 0;         // bits 6..8 clear (per pass)
    u32 par = 0;
    for (unsigned pass = 0; pass < passes; pass++, bp += 16) {
        u32 cur = 0;
#pragma clang loop unroll(full)
        for (unsigned i = 0; i < 16; i++) {
            u32 w = bp[i];
            cur ^= w;
            if (!(i & 1))
                rp4 ^= w;
            if (!(i & 2))
                rp6 ^= w;
            if (!(i & 4))
                rp8 ^= w;
            if (!(i & 8))
                rp10 ^= w;
        }
        par ^= cur;
        if (!(pass & 1))
            rp12 ^= cur;
        if (!(pass & 2))
            rp14 ^= cur;
        if (!(pass & 4))
            rp16 ^= cur;
    }

    // Byte-index bits 0 and 1 are the lane within the little-endian word.
    const u8 l0 = u8(par), l1 = u8(par >> 8), l2 = u8(par >> 16), l3 = u8(par >> 24);
    const u8 all = u8(l0 ^ l1 ^ l2 ^ l3);
    const unsigned odd = inv(all) ^ 1;  // parity of every bit of the step

    // Inverted even parities ~P(2k); ~P(2k+1) = ~P(2k) XOR the total parity.
    const unsigned e[9] = {inv(u8(l0 ^ l2)), inv(u8(l0 ^ l1)), inv(fold(rp4)), inv(fold(rp6)),
                           inv(fold(rp8)),   inv(fold(rp10)),  inv(fold(rp12)), inv(fold(rp14)),
                           inv(fold(rp16))};
    u8 b0 = 0, b1 = 0;
    for (unsigned k = 0; k < 4; k++) {
        b1 |= u8((e[k] | (e[k] ^ odd) << 1) << (2 * k));
        b0 |= u8((e[k + 4] | (e[k + 4] ^ odd) << 1) << (2 * k));
    }
    u8 b2 = u8(inv(all & 0xf0) << 7 | inv(all & 0x0f) << 6 | inv(all & 0xcc) << 5 |
               inv(all & 0x33) << 4 | inv(all & 0xaa) << 3 | inv(all & 0x55) << 2);
    b2 |= eccsize == 512 ? u8((e[8] ^ odd) << 1 | e[8]) : u8(3);
    ecc_code[0] = b0;
    ecc_code[1] = b1;
    ecc_code[2] = b2;
    return 0;
}

int nand_calculate_ecc(struct mtd_device *mtd, const u8 *dat, u8 *ecc_code)
{
    return __nand_calculate_ecc(dat, mtd_to_nand(mtd)->ecc.step_size, ecc_code);
}

int __nand_correct_data(u8 *buf, u8 *read_ecc, u8 *calc_ecc, unsigned int eccsize)
{
    u8 s0 = read_ecc[1] ^ calc_ecc[1];
    u8 s1 = read_ecc[0] ^ calc_ecc[0];
    u8 s2 = read_ecc[2] ^ calc_ecc[2];
    if ((s0 | s1 | s2) == 0)
        return 0;
    u8 m2 = eccsize == 512 ? 0x55 : 0x54;
    if (((s0 ^ (s0 >> 1)) & 0x55) == 0x55 && ((s1 ^ (s1 >> 1)) & 0x55) == 0x55 &&
        ((s2 ^ (s2 >> 1)) & m2) == m2) {
        unsigned byte_addr = addressbits[s1] * 16u + addressbits[s0];
        if (eccsize == 512)
            byte_addr += addressbits[s2 & 3] * 256u;
        unsigned bit_addr = addressbits[s2 >> 2];
        buf[byte_addr] ^= u8(1u << bit_addr);
        return 1;
    }
    if (bitsperbyte[s0] + bitsperbyte[s1] + bitsperbyte[s2] == 1)
        return 1;
    printk(KERN_ERR "%s: uncorrectable ECC error\n", "__nand_correct_data");
    return -1;
}

int nand_correct_data(struct mtd_device *mtd, u8 *buf, u8 *read_ecc, u8 *calc_ecc)
{
    return __nand_correct_data(buf, read_ecc, calc_ecc, mtd_to_nand(mtd)->ecc.step_size);
}

}  // extern "C"
