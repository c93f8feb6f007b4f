// The identifier registry: every registered identifier is found from its
// own encoding and printed back to its dotted form; near misses are not.
#include <gtest/gtest.h>

#include <string>

#include <vexlo/oid_registry.h>

namespace {
constexpr int kEbadmsg = 77, kEnobufs = 132;  // the kernel's numbers
}

TEST(OidRegistry, EdgeCases)
{
    const unsigned char rsa[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
    EXPECT_EQ(look_up_OID(rsa, sizeof(rsa)), OID_rsaEncryption);
    unsigned char miss[sizeof(rsa)];
    memcpy(miss, rsa, sizeof(rsa));
    miss[8] = 0x7f;
    EXPECT_EQ(look_up_OID(miss, sizeof(miss)), OID__NR);

    char buf[64];
    const unsigned char sha256rsa[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0b};
    EXPECT_EQ(sprint_oid(sha256rsa, sizeof(sha256rsa), buf, sizeof(buf)), 21);
    EXPECT_STREQ(buf, "1.2.840.113549.1.1.11");
    const unsigned char one[] = {0x2b};
    EXPECT_EQ(sprint_oid(one, 1, buf, sizeof(buf)), 3);
    EXPECT_STREQ(buf, "1.3");
    const unsigned char cut[] = {0x2a, 0x86};
    EXPECT_EQ(sprint_oid(cut, 2, buf, sizeof(buf)), -kEbadmsg);
    EXPECT_EQ(sprint_oid(cut, 0, buf, sizeof(buf)), -kEbadmsg);
    const unsigned char three[] = {0x2a, 0x86, 0x48};
    EXPECT_EQ(sprint_oid(three, 3, buf, 4), -kEnobufs);
}

TEST(OidRegistry, EveryIdentifierRoundTrips)
{
    static const char *const dotted[OID__NR] = {
        "1.2.840.10030.4.3", "1.2.840.10040.4.1", "1.2.840.10045.4.1", "1.2.840.10045.2.1",
        "1.2.840.113549.1.1.1", "1.2.840.113549.1.1.2", "1.2.840.113549.1.1.3",
        "1.2.840.113549.1.1.4", "1.2.840.113549.1.1.5", "1.2.840.113549.1.1.11",
        "1.2.840.113549.1.1.12", "1.2.840.113549.1.1.13", "1.2.840.113549.1.1.14",
        "1.2.840.113549.1.7.1", "1.2.840.113549.1.7.2", "1.2.840.113549.1.9.1",
        "1.2.840.113549.1.9.3", "1.2.840.113549.1.9.4", "1.2.840.113549.1.9.5",
        "1.2.840.113549.1.9.15", "1.2.840.113549.1.9.16.2.11", "1.2.840.113549.2.2",
        "1.2.840.113549.2.4", "1.2.840.113549.2.5", "1.3.6.1.4.1.311.2.1.4",
        "1.3.6.1.4.1.311.2.1.15", "1.3.6.1.4.1.311.2.1.21", "1.3.6.1.4.1.311.16.4",
        "1.3.6.1.5.5.7.1.1", "1.3.14.3.2.26", "2.16.840.1.101.3.4.2.1", "2.5.4.3", "2.5.4.4",
        "2.5.4.6", "2.5.4.7", "2.5.4.8", "2.5.4.10", "2.5.4.11", "2.5.4.12", "2.5.4.13",
        "2.5.4.41", "2.5.4.42", "2.5.4.43", "2.5.4.44", "2.5.29.14", "2.5.29.15", "2.5.29.17",
        "2.5.29.18", "2.5.29.19", "2.5.29.31", "2.5.29.32", "2.5.29.35", "2.5.29.37",
    };
    for (int n = 0; n < OID__NR; n++) {
        char text[64];
        ASSERT_EQ(sprint_OID((OID)n, text, sizeof(text)), (int)strlen(dotted[n])) << n;
        EXPECT_STREQ(text, dotted[n]);
        // Encode the dotted text independently and look it up.
        std::string enc;
        unsigned long comps[16] = {};
        int k = 0;
        for (const char *p = dotted[n]; *p; ++p)
            *p == '.' ? (void)++k : (void)(comps[k] = comps[k] * 10 + (*p - '0'));
        enc.push_back((char)(comps[0] * 40 + comps[1]));
        for (int i = 2; i <= k; i++) {
            std::string g;
            unsigned long v = comps[i];
            do {
                g.insert(g.begin(), (char)((v & 0x7f) | (g.empty() ? 0 : 0x80)));
                v >>= 7;
            } while (v);
            enc += g;
        }
        EXPECT_EQ(look_up_OID(enc.data(), enc.size()), (OID)n) << dotted[n];
        enc.push_back(0);  // one more component, 0: registered nowhere
        EXPECT_EQ(look_up_OID(enc.data(), enc.size()), OID__NR) << dotted[n];
    }
}
