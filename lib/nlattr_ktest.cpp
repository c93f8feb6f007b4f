/* In-kernel cases of the netlink attribute readers: the policy rules as a
 * table, parsing with leftovers and the copy helpers. */
#include <net/netlink.h>
#include <vexlo/errno.h>
#include <vexlo/ktest.h>
#include <vexlo/skbuff.h>
#include <vexlo/string.h>
#include <vexlo/string.h>

namespace {

/* Appends one attribute to a stream; returns the new length. */
int put(u8 *buf, int at, u16 type, const void *data, int len)
{
    struct nlattr *nla = (struct nlattr *)(buf + at);
    nla->nla_len = (u16)(NLA_HDRLEN + len);
    nla->nla_type = type;
    memcpy(nla_data(nla), data, (size_t)len);
    memset((u8 *)nla_data(nla) + len, 0, (size_t)nla_padlen(len));
    return at + nla_total_size(len);
}

}  // namespace

KTEST(nlattr, policy_rules)
{
    static const struct {
        u16 type, len;
        const char *payload;
        int plen;
        int want;
    } cases[] = {
        {NLA_STRING, 4, "abcd", 5, 0},        {NLA_STRING, 4, "abcd", 4, 0},
        {NLA_STRING, 4, "abcde", 5, -ERANGE}, {NLA_STRING, 0, "", 0, -ERANGE},
        {NLA_NUL_STRING, 4, "abcde", 5, -EINVAL}, {NLA_NUL_STRING, 4, "abc", 4, 0},
        {NLA_NUL_STRING, 0, "", 0, -EINVAL},  {NLA_FLAG, 0, "x", 1, -ERANGE},
        {NLA_FLAG, 0, "", 0, 0},              {NLA_NESTED, 0, "", 0, 0},
        {NLA_NESTED, 0, "ab", 2, -ERANGE},    {NLA_U32, 0, "ab", 2, -ERANGE},
        {NLA_U32, 0, "abcd", 4, 0},           {NLA_U8, 2, "a", 1, -ERANGE},
        {NLA_BINARY, 3, "abcd", 4, -ERANGE},  {NLA_BINARY, 0, "abcdefgh", 8, 0},
        {NLA_S64, 0, "abcdefg", 7, -ERANGE},  {NLA_MSECS, 0, "abcdefgh", 8, 0},
        {NLA_UNSPEC, 3, "ab", 2, -ERANGE},
    };
    static u8 buf[64];
    for (const auto &c : cases) {
        struct nla_policy policy[3] = {};
        policy[2] = {c.type, c.len};
        int len = put(buf, 0, 2, c.payload, c.plen);
        KT_EXPECT_EQ(t, validate_nla((struct nlattr *)buf, 2, policy), c.want);
        KT_EXPECT_EQ(t, nla_validate((struct nlattr *)buf, len, 2, policy), c.want);
        KT_EXPECT_EQ(t, validate_nla((struct nlattr *)buf, 1, policy), 0); /* beyond maxtype */
    }
}

KTEST(nlattr, parse_find_and_copy)
{
    static u8 buf[128];
    u32 v = 0x11223344;
    int len = put(buf, 0, 1, &v, 4);
    len = put(buf, len, 3 | NLA_F_NESTED, "nest", 4);
    len = put(buf, len, 2, "0123456789", 10);
    len = put(buf, len, 1, &v, 2); /* a later attribute of type 1 replaces the first */
    int complete = len;
    memset(buf + len, 0xee, 3);
    len += 3; /* a trailing fragment: leftover, not an error */
    struct nlattr *tb[4];
    static const struct nla_policy policy[4] = {{}, {NLA_U16, 0}, {NLA_STRING, 0}, {NLA_NESTED, 0}};
    KT_EXPECT_EQ(t, nla_parse(tb, 3, (struct nlattr *)buf, len, policy), 0);
    KT_EXPECT_TRUE(t, tb[1] == (struct nlattr *)(buf + 32));
    KT_EXPECT_TRUE(t, tb[3] == (struct nlattr *)(buf + 8));
    KT_EXPECT_EQ(t, nla_len(tb[2]), 10);
    KT_EXPECT_TRUE(t, nla_find((struct nlattr *)buf, complete, 3) == tb[3]);
    KT_EXPECT_TRUE(t, nla_find((struct nlattr *)buf, complete, 7) == nullptr);

    char dst[8];
    KT_EXPECT_EQ(t, nla_strlcpy(dst, tb[2], sizeof(dst)), 10);
    KT_EXPECT_STREQ(t, dst, "0123456");
    KT_EXPECT_EQ(t, nla_strcmp(tb[2], "0123456789"), 0);
    KT_EXPECT_TRUE(t, nla_strcmp(tb[2], "01234") > 0);
    KT_EXPECT_EQ(t, nla_memcmp(tb[2], "0123456789", 10), 0);
    u8 out[12];
    memset(out, 0xff, sizeof(out));
    KT_EXPECT_EQ(t, nla_memcpy(out, tb[2], 12), 10);
    KT_EXPECT_EQ(t, out[10], 0);
    KT_EXPECT_EQ(t, out[11], 0);

    /* An attribute with length 2 ends the walk: all of it is leftover. */
    ((struct nlattr *)buf)->nla_len = 2;
    KT_EXPECT_EQ(t, nla_parse(tb, 3, (struct nlattr *)buf, complete, policy), 0);
    KT_EXPECT_TRUE(t, !tb[1] && !tb[2] && !tb[3]);
    KT_EXPECT_EQ(t, nla_policy_len(policy, 4), 8 + 8); /* u16 and nested minimums; strings none */;
}

namespace {

// A message buffer with exactly n bytes of room: socket buffers round
// their data areas up, so the rest goes to headroom.
struct sk_buff *room_skb(int n)
{
    struct sk_buff *skb = alloc_skb((unsigned)n, GFP_KERNEL);
    if (skb)
        skb_reserve(skb, skb_tailroom(skb) - n);
    return skb;
}

}  // namespace

// A 5-byte attribute takes 12 bytes with zeroed padding; a write that does
// not fit is refused with -EMSGSIZE and leaves the message unchanged.
KTEST(nlattr, writers_and_room)
{
    struct sk_buff *skb = room_skb(11);
    KT_EXPECT_TRUE(t, skb != nullptr);
    if (!skb)
        return;
    KT_EXPECT_EQ(t, nla_put(skb, 3, 5, "abcde"), -EMSGSIZE);
    KT_EXPECT_EQ(t, skb->len, 0u);
    KT_EXPECT_TRUE(t, nla_reserve(skb, 1, 8) == nullptr);
    KT_EXPECT_EQ(t, nla_put_nohdr(skb, 7, "1234567"), 0);  // padded to 8, no header
    KT_EXPECT_EQ(t, skb->len, 8u);
    KT_EXPECT_EQ(t, nla_append(skb, 3, "xyz"), -EMSGSIZE);  // room is checked padded
    kfree_skb(skb);

    skb = room_skb(12);
    if (!skb)
        return;
    KT_EXPECT_EQ(t, nla_put_nohdr(skb, 8, "12345678"), 0);
    KT_EXPECT_EQ(t, nla_append(skb, 3, "xyz"), 0);  // exactly 3 bytes, unpadded
    KT_EXPECT_EQ(t, skb->len, 11u);
    kfree_skb(skb);

    skb = room_skb(12);
    if (!skb)
        return;
    memset(skb->data, 0xee, 12);
    KT_EXPECT_EQ(t, nla_put(skb, 3, 5, "abcde"), 0);
    KT_EXPECT_EQ(t, skb->len, 12u);
    const struct nlattr *nla = reinterpret_cast<const struct nlattr *>(skb->data);
    KT_EXPECT_EQ(t, nla->nla_len, 9);
    KT_EXPECT_EQ(t, nla->nla_type, 3);
    KT_EXPECT_MEMEQ(t, skb->data + 4, "abcde\0\0\0", 8);
    KT_EXPECT_EQ(t, skb_tailroom(skb), 0);
    kfree_skb(skb);
}
