// Software Hamming ECC: three code bytes per 256- or 512-byte step that
// correct one flipped bit and detect two.
#include <vexlo/mtd/nand.h>
#include <vexlo/printk.h>

namespace {

constexpr int parity8(unsigned v) { return __builtin_parity(v & 0xff); }

// Index bits 1, 3, 5 and 7 packed into bits 0..3.
constexpr u8 address_bits(unsigned i)
{
    return u8(((i >> 1) & 1) | ((i >> 2) & 2) | ((i >> 3) & 4) | ((i >> 4) & 8));
}

}  // namespace

extern "C" {

int __nand_calculate_ecc(const u8 *dat, unsigned int eccsize, u8 *ecc_code)
{
    // Line parities: the parity of every byte, gathered into P(2k) over
    // the bytes whose index has bit k clear and P(2k+1) over the others.
    unsigned lines = eccsize == 512 ? 9 : 8;
    unsigned pe = 0, po = 0;  // bit k: P(2k), P(2k+1)
    u8 all = 0;
    const u32 *w = reinterpret_cast<const u32 *>(dat);
    for (unsigned i = 0; i < eccsize / 4; i++) {
        u32 v = w[i];
        all ^= u8(v ^ (v >> 8) ^ (v >> 16) ^ (v >> 24));
        for (unsigned lane = 0; lane < 4; lane++) {
            unsigned idx = 4 * i + lane;
            if (!parity8(v >> (8 * lane)))
                continue;
            for (unsigned k = 0; k < lines; k++) {
                if (idx & (1u << k))
                    po ^= 1u << k;
                else
                    pe ^= 1u << k;
            }
        }
    }
    auto p = [&](unsigned n) { return (n & 1) ? (po >> (n / 2)) & 1 : (pe >> (n / 2)) & 1; };
    u8 b0 = 0, b1 = 0;
    for (unsigned n = 0; n < 8; n++) {
        b1 |= u8(p(n) << n);
        b0 |= u8(p(n + 8) << n);
    }
    int c0 = parity8(all & 0x55), c1 = parity8(all & 0xaa), c2 = parity8(all & 0x33),
        c3 = parity8(all & 0xcc), c4 = parity8(all & 0x0f), c5 = parity8(all & 0xf0);
    u8 b2 = u8(c5 << 7 | c4 << 6 | c3 << 5 | c2 << 4 | c1 << 3 | c0 << 2);
    if (eccsize == 512)
        b2 |= u8(p(17) << 1 | p(16));
    ecc_code[0] = u8(~b0);
    ecc_code[1] = u8(~b1);
    ecc_code[2] = u8(eccsize == 512 ? ~b2 : (~b2 | 3));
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
        unsigned byte_addr = address_bits(s1) * 16u + address_bits(s0);
        if (eccsize == 512)
            byte_addr += address_bits(s2 & 3) * 256u;
        unsigned bit_addr = address_bits(s2 >> 2);
        buf[byte_addr] ^= u8(1u << bit_addr);
        return 1;
    }
    if (__builtin_popcount(s0) + __builtin_popcount(s1) + __builtin_popcount(s2) == 1)
        return 1;
    printk(KERN_ERR "%s: uncorrectable ECC error\n", "__nand_correct_data");
    return -1;
}

int nand_correct_data(struct mtd_device *mtd, u8 *buf, u8 *read_ecc, u8 *calc_ecc)
{
    return __nand_correct_data(buf, read_ecc, calc_ecc, mtd_to_nand(mtd)->ecc.step_size);
}

}  // extern "C"
