/* "deflate" and "lzo" through the compression front end. */
#include "fixture.h"

namespace {

class Compress : public ::testing::Test {
protected:
    void SetUp() override { crypto_started(); }
};

std::vector<u8> text_bytes()
{
    std::string s;
    for (int i = 0; i < 8; i++)
        s += "The quick brown fox jumps over the lazy dog. ";
    return std::vector<u8>(s.begin(), s.end());
}

std::vector<u8> noise(size_t n)
{
    std::vector<u8> v(n);
    u32 x = 2463534242u;
    for (auto &b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = (u8)x;
    }
    return v;
}

TEST_F(Compress, DeflateReadsAnotherImplementationsRawStream)
{
    /* The text above as a raw stream with a 2 KB window, made by a
     * different deflate implementation. */
    auto stream = unhex("0bc94855282ccd4cce56482aca2fcf5348cbaf50c82acd2d2856c82f4b2d5228014ae72456552aa4e4a7"
                        "eb29848c2a26573100");
    struct crypto_comp *tfm = crypto_alloc_comp("deflate", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_comp_tfm(tfm)), "deflate-generic");
    std::vector<u8> out(1000);
    unsigned int dlen = (unsigned)out.size();
    ASSERT_EQ(crypto_comp_decompress(tfm, stream.data(), (unsigned)stream.size(), out.data(), &dlen), 0);
    EXPECT_EQ(std::vector<u8>(out.begin(), out.begin() + dlen), text_bytes());

    /* Too little room for the output. */
    dlen = 100;
    EXPECT_EQ(crypto_comp_decompress(tfm, stream.data(), (unsigned)stream.size(), out.data(), &dlen), -EINVAL);
    EXPECT_EQ(dlen, 100u);
    crypto_free_comp(tfm);
}

TEST_F(Compress, RoundTripsAndFailuresOfBothAlgorithms)
{
    for (const char *alg : {"deflate", "lzo"}) {
        struct crypto_comp *a = crypto_alloc_comp(alg, 0, 0);
        struct crypto_comp *b = crypto_alloc_comp(alg, 0, 0);
        ASSERT_FALSE(IS_ERR(a)) << alg;
        ASSERT_FALSE(IS_ERR(b)) << alg;
        for (const auto &in : {text_bytes(), noise(4096), std::vector<u8>(4096, 0)}) {
            /* The worst case of either never fails. */
            std::vector<u8> c1(in.size() + in.size() / 16 + 67 + 64), c2(c1.size()), back(in.size() + 16);
            unsigned int l1 = (unsigned)c1.size(), l2 = (unsigned)c2.size(), lb = (unsigned)back.size();
            ASSERT_EQ(crypto_comp_compress(a, in.data(), (unsigned)in.size(), c1.data(), &l1), 0) << alg;
            l1 = (unsigned)c1.size();
            ASSERT_EQ(crypto_comp_compress(a, in.data(), (unsigned)in.size(), c1.data(), &l1), 0) << alg;
            ASSERT_EQ(crypto_comp_compress(b, in.data(), (unsigned)in.size(), c2.data(), &l2), 0) << alg;
            /* A reused transform and a fresh one agree. */
            EXPECT_EQ(hex(c1.data(), l1), hex(c2.data(), l2)) << alg;
            ASSERT_EQ(crypto_comp_decompress(b, c1.data(), l1, back.data(), &lb), 0) << alg;
            EXPECT_EQ(std::vector<u8>(back.begin(), back.begin() + lb), in) << alg;
            /* A truncated stream does not decompress. */
            lb = (unsigned)back.size();
            EXPECT_EQ(crypto_comp_decompress(b, c1.data(), l1 / 2, back.data(), &lb), -EINVAL) << alg;
        }
        crypto_free_comp(a);
        crypto_free_comp(b);
    }

    /* Incompressible data does not fit its own size: stored uncompressed. */
    struct crypto_comp *d = crypto_alloc_comp("deflate", 0, 0);
    auto in = noise(4096);
    std::vector<u8> out(4096);
    unsigned int dlen = 4096;
    EXPECT_EQ(crypto_comp_compress(d, in.data(), 4096, out.data(), &dlen), -EINVAL);
    EXPECT_EQ(dlen, 4096u);
    crypto_free_comp(d);
}

} // namespace
