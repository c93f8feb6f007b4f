/* Half-MD4: MD4's three rounds cut to eight steps each over eight words,
 * for directory hashing and sequence-number secrets. */
#include <vexlo/cryptohash.h>

namespace {

inline u32 rol32(u32 x, unsigned s) { return (x << s) | (x >> (32 - s)); }

inline u32 F(u32 x, u32 y, u32 z) { return (x & y) | (~x & z); }
inline u32 G(u32 x, u32 y, u32 z) { return (x & y) + ((x ^ y) & z); }
inline u32 H(u32 x, u32 y, u32 z) { return x ^ y ^ z; }

constexpr u32 K1 = 0;
constexpr u32 K2 = 0x5a827999;
constexpr u32 K3 = 0x6ed9eba1;

template <u32 (*f)(u32, u32, u32)>
inline void round(u32 &a, u32 &b, u32 &c, u32 &d, const u32 *in, const int (&idx)[8], u32 k,
                  const unsigned (&s)[4])
{
    a = rol32(a + f(b, c, d) + in[idx[0]] + k, s[0]);
    d = rol32(d + f(a, b, c) + in[idx[1]] + k, s[1]);
    c = rol32(c + f(d, a, b) + in[idx[2]] + k, s[2]);
    b = rol32(b + f(c, d, a) + in[idx[3]] + k, s[3]);
    a = rol32(a + f(b, c, d) + in[idx[4]] + k, s[0]);
    d = rol32(d + f(a, b, c) + in[idx[5]] + k, s[1]);
    c = rol32(c + f(d, a, b) + in[idx[6]] + k, s[2]);
    b = rol32(b + f(c, d, a) + in[idx[7]] + k, s[3]);
}

}  // namespace

extern "C" u32 half_md4_transform(u32 buf[4], const u32 in[8])
{
    u32 a = buf[0], b = buf[1], c = buf[2], d = buf[3];
    static constexpr int r1[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    static constexpr int r2[8] = {1, 3, 5, 7, 0, 2, 4, 6};
    static constexpr int r3[8] = {3, 7, 2, 6, 1, 5, 0, 4};
    static constexpr unsigned s1[4] = {3, 7, 11, 19};
    static constexpr unsigned s2[4] = {3, 5, 9, 13};
    static constexpr unsigned s3[4] = {3, 9, 11, 15};

    round<F>(a, b, c, d, in, r1, K1, s1);
    round<G>(a, b, c, d, in, r2, K2, s2);
    round<H>(a, b, c, d, in, r3, K3, s3);

    buf[0] += a;
    buf[1] += b;
    buf[2] += c;
    buf[3] += d;
    return buf[1];
}
