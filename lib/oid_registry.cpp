// The registry of known object identifiers. Its tables are generated at
// build time from the dotted list below: the DER contents octets, their
// offsets, and the search table sorted by hash, length and bytes read from
// the end.
#include <vexlo/bug.h>
#include <vexlo/errno.h>
#include <vexlo/oid_registry.h>
#include <vexlo/sprintf.h>

namespace {

constexpr const char *oid_list[OID__NR] = {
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
    "2.5.4.6", "2.5.4.7", "2.5.4.8", "2.5.4.10", "2.5.4.11", "2.5.4.12", "2.5.4.13", "2.5.4.41",
    "2.5.4.42", "2.5.4.43", "2.5.4.44", "2.5.29.14", "2.5.29.15", "2.5.29.17", "2.5.29.18",
    "2.5.29.19", "2.5.29.31", "2.5.29.32", "2.5.29.35", "2.5.29.37",
};

constexpr unsigned int data_size = 334;

struct encoded {
    unsigned char bytes[16];
    unsigned int len;
};

// DER contents octets of a dotted identifier.
constexpr encoded encode(const char *s)
{
    unsigned long comps[16] = {};
    unsigned int n = 0;
    for (; *s; ++s) {
        if (*s == '.')
            ++n;
        else
            comps[n] = comps[n] * 10 + (unsigned long)(*s - '0');
    }
    ++n;
    encoded e{};
    e.bytes[e.len++] = (unsigned char)(comps[0] * 40 + comps[1]);
    for (unsigned int i = 2; i < n; i++) {
        unsigned char groups[5];
        unsigned int g = 0;
        unsigned long v = comps[i];
        do {
            groups[g++] = (unsigned char)(v & 0x7f);
            v >>= 7;
        } while (v);
        while (g--)
            e.bytes[e.len++] = (unsigned char)(groups[g] | (g ? 0x80 : 0));
    }
    return e;
}

constexpr unsigned char oid_hash(const unsigned char *p, unsigned int len)
{
    u32 hash = len - 1;
    for (unsigned int i = 0; i < len; i++)
        hash += (u32)p[i] * 33;
    hash = (hash >> 24) ^ (hash >> 16) ^ (hash >> 8) ^ hash;
    return (unsigned char)(hash & 0xff);
}

struct search_entry {
    unsigned char hash;
    unsigned char oid;
};

struct tables {
    unsigned char data[data_size];
    unsigned short index[OID__NR + 1];
    search_entry search[OID__NR];
};

// Orders two identifiers as the search does: hash, length, bytes from the end.
constexpr int compare(const tables &t, unsigned int a, unsigned int b)
{
    unsigned char ha = oid_hash(t.data + t.index[a], t.index[a + 1] - t.index[a]);
    unsigned char hb = oid_hash(t.data + t.index[b], t.index[b + 1] - t.index[b]);
    if (ha != hb)
        return ha < hb ? -1 : 1;
    unsigned int la = t.index[a + 1] - t.index[a], lb = t.index[b + 1] - t.index[b];
    if (la != lb)
        return la < lb ? -1 : 1;
    for (unsigned int i = la; i-- > 0;) {
        unsigned char ca = t.data[t.index[a] + i], cb = t.data[t.index[b] + i];
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    return 0;
}

constexpr tables build()
{
    tables t{};
    unsigned int off = 0;
    for (unsigned int n = 0; n < OID__NR; n++) {
        encoded e = encode(oid_list[n]);
        t.index[n] = (unsigned short)off;
        for (unsigned int i = 0; i < e.len; i++)
            t.data[off++] = e.bytes[i];
    }
    t.index[OID__NR] = (unsigned short)off;
    unsigned int order[OID__NR] = {};
    for (unsigned int n = 0; n < OID__NR; n++) {
        unsigned int j = n;
        while (j > 0 && compare(t, order[j - 1], n) > 0) {
            order[j] = order[j - 1];
            j--;
        }
        order[j] = n;
    }
    for (unsigned int n = 0; n < OID__NR; n++)
        t.search[n] = {oid_hash(t.data + t.index[order[n]], t.index[order[n] + 1] - t.index[order[n]]),
                       (unsigned char)order[n]};
    return t;
}

constexpr tables oid_tables = build();
static_assert(oid_tables.index[OID__NR] == data_size, "the encoded identifiers take 334 bytes");

}  // namespace

extern "C" {

enum OID look_up_OID(const void *data, size_t datasize)
{
    const unsigned char *octets = (const unsigned char *)data;
    unsigned char xhash = oid_hash(octets, (unsigned int)datasize);
    unsigned int i = 0, j = OID__NR;
    while (i < j) {
        unsigned int k = (i + j) / 2;
        const search_entry &e = oid_tables.search[k];
        if (xhash != e.hash) {
            if (xhash > e.hash)
                i = k + 1;
            else
                j = k;
            continue;
        }
        unsigned int oid = e.oid;
        size_t len = oid_tables.index[oid + 1] - oid_tables.index[oid];
        if (datasize != len) {
            if (datasize > len)
                i = k + 1;
            else
                j = k;
            continue;
        }
        // Variation is mostly at the end of an identifier: compare from there.
        int d = 0;
        for (size_t b = len; b-- > 0;) {
            d = (int)octets[b] - (int)oid_tables.data[oid_tables.index[oid] + b];
            if (d)
                break;
        }
        if (d > 0)
            i = k + 1;
        else if (d < 0)
            j = k;
        else
            return (enum OID)oid;
    }
    return OID__NR;
}

int sprint_oid(const void *data, size_t datasize, char *buffer, size_t bufsize)
{
    const unsigned char *v = (const unsigned char *)data, *end = v + datasize;
    int count = 0, ret;
    if (v >= end)
        return -EBADMSG;

    unsigned char n = *v++;
    ret = count = snprintf(buffer, bufsize, "%u.%u", n / 40, n % 40);
    if ((size_t)count >= bufsize)
        return -ENOBUFS;
    buffer += count;
    bufsize -= (size_t)count;

    while (v < end) {
        unsigned long num = 0;
        n = *v++;
        if (!(n & 0x80)) {
            num = n;
        } else {
            num = n & 0x7f;
            do {
                if (v >= end)
                    return -EBADMSG;
                n = *v++;
                num <<= 7;
                num |= n & 0x7f;
            } while (n & 0x80);
        }
        ret += count = snprintf(buffer, bufsize, ".%lu", num);
        if ((size_t)count >= bufsize)
            return -ENOBUFS;
        buffer += count;
        bufsize -= (size_t)count;
    }
    return ret;
}

int sprint_OID(enum OID oid, char *buffer, size_t bufsize)
{
    BUG_ON((unsigned int)oid >= OID__NR);
    int ret = sprint_oid(oid_tables.data + oid_tables.index[oid],
                         (size_t)(oid_tables.index[oid + 1] - oid_tables.index[oid]), buffer, bufsize);
    BUG_ON(ret == -EBADMSG);
    return ret;
}

}  // extern "C"
