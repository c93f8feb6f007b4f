/* In-kernel cases of the filter registries: extension lookup by revision,
 * the checks of an extension's use with their messages, table
 * registration, replacement and hook links, the "tcp" and "udp" matches
 * on crafted packets, logger and socket-option registration, the log
 * buffer, and the queue verdicts with and without a handler. */
#include "nf_internals.h"

#include <net/net_namespace.h>
#include <net/x_tables.h>
#include <uapi/asm/socket.h>
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/ktest.h>
#include <vexlo/mm.h>
#include <vexlo/module.h>
#include <vexlo/printk.h>
#include <vexlo/skbuff.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

#include "../../kernel/printk/printk_internal.h"

namespace {

// The text of the newest kernel-log record.
const char *last_log()
{
    static char text[256];
    struct printk_log_positions p;
    printk_get_positions(&p);
    text[0] = 0;
    if (p.first_seq == p.next_seq)
        return text;
    u32 idx = p.first_idx;
    const printk_log *m = nullptr;
    for (u64 seq = p.first_seq; seq < p.next_seq; seq++) {
        m = reinterpret_cast<const printk_log *>(p.buf + idx);
        if (!m->len) {
            m = reinterpret_cast<const printk_log *>(p.buf);
            idx = 0;
        }
        idx += m->len;
    }
    size_t n = m->text_len < sizeof(text) - 1 ? m->text_len : sizeof(text) - 1;
    memcpy(text, reinterpret_cast<const char *>(m) + sizeof(*m), n);
    text[n] = 0;
    return text;
}

bool no_match(const struct sk_buff *, struct xt_action_param *) { return false; }
int positive_check(const struct xt_mtchk_param *) { return 1; }

}  // namespace

KTEST(xtables, lookup_by_revision)
{
    // "tcp" has only revision 0, and family 0 has no "tcp".
    struct xt_match *m = xt_find_match(NFPROTO_IPV4, "tcp", 0);
    KT_EXPECT_TRUE(t, !IS_ERR(m) && m->family == NFPROTO_IPV4 && m->proto == 6);
    if (!IS_ERR(m))
        module_put(m->me);
    KT_EXPECT_EQ(t, PTR_ERR(xt_find_match(NFPROTO_IPV4, "tcp", 1)), -ENOENT);
    int err;
    KT_EXPECT_EQ(t, xt_find_revision(NFPROTO_IPV4, "tcp", 1, 0, &err), 1);
    KT_EXPECT_EQ(t, err, -EPROTONOSUPPORT);
    KT_EXPECT_EQ(t, xt_find_revision(NFPROTO_IPV4, "tcp", 0, 0, &err), 1);
    KT_EXPECT_EQ(t, err, 0);
    KT_EXPECT_EQ(t, xt_find_revision(NFPROTO_IPV4, "nosuch", 0, 0, &err), 0);
    KT_EXPECT_EQ(t, err, -ENOENT);
    KT_EXPECT_EQ(t, xt_find_revision(NFPROTO_IPV4, "tcp", 0, 1, &err), 0);  // not a target

    // Family-independent extensions: found from any family; the newest
    // revision reported; other revisions only give -EPROTOTYPE there.
    static struct xt_match any[] = {
        {.name = "ktany", .revision = 1, .match = no_match, .matchsize = 4, .family = NFPROTO_UNSPEC},
        {.name = "ktany", .revision = 3, .match = no_match, .matchsize = 4, .family = NFPROTO_UNSPEC},
    };
    static struct xt_target tg = {.name = "ktarget", .revision = 2, .targetsize = 4, .family = NFPROTO_UNSPEC};
    xt_register_matches(any, 2);
    xt_register_target(&tg);
    m = xt_find_match(NFPROTO_IPV4, "ktany", 3);
    KT_EXPECT_TRUE(t, m == &any[1]);
    if (!IS_ERR(m))
        module_put(m->me);
    KT_EXPECT_EQ(t, PTR_ERR(xt_find_match(NFPROTO_UNSPEC, "ktany", 2)), -EPROTOTYPE);
    KT_EXPECT_EQ(t, PTR_ERR(xt_find_match(NFPROTO_IPV4, "ktany", 2)), -EPROTOTYPE);
    KT_EXPECT_EQ(t, xt_find_revision(NFPROTO_IPV4, "ktany", 1, 0, &err), 1);
    KT_EXPECT_EQ(t, err, 3);
    KT_EXPECT_EQ(t, xt_find_revision(NFPROTO_IPV4, "ktany", 2, 0, &err), 1);
    KT_EXPECT_EQ(t, err, -EPROTONOSUPPORT);
    struct xt_target *found = xt_find_target(NFPROTO_ARP, "ktarget", 2);
    KT_EXPECT_TRUE(t, found == &tg);
    if (!IS_ERR(found))
        module_put(found->me);
    KT_EXPECT_EQ(t, PTR_ERR(xt_find_target(NFPROTO_ARP, "ktany", 1)), -ENOENT);
    xt_unregister_target(&tg);
    xt_unregister_matches(any, 2);
    KT_EXPECT_EQ(t, PTR_ERR(xt_find_match(NFPROTO_IPV4, "ktany", 3)), -ENOENT);
}

// Each check in turn, with its message.
KTEST(xtables, extension_checks)
{
    static struct xt_match m = {.name = "ktchk", .match = no_match, .family = NFPROTO_IPV4};
    static struct xt_target tg = {.name = "KTCHK", .revision = 1, .family = NFPROTO_IPV4};
    const struct {
        bool target;
        int size;
        const char *table;
        unsigned int hooks;
        u16 proto;
        bool positive;
        unsigned int given, used_hooks;
        u8 rule_proto;
        bool inv;
        int want;
        const char *msg;
    } cases[] = {
        {false, 10, nullptr, 0, 0, false, 16, 1, 0, false, 0, nullptr},
        {false, 10, nullptr, 0, 0, false, 12, 1, 0, false, -EINVAL,
         "x_tables: ip_tables: ktchk.0 match: invalid size 16 (kernel) != (user) 12"},
        {false, 10, nullptr, 0, 0, false, 8, 1, 0, false, -EINVAL,
         "x_tables: ip_tables: ktchk.0 match: invalid size 16 (kernel) != (user) 8"},
        {false, -1, nullptr, 0, 0, false, 40, 1, 0, false, 0, nullptr},
        {false, 4, "nat", 0, 0, false, 8, 1, 0, false, -EINVAL,
         "x_tables: ip_tables: ktchk match: only valid in nat table, not filter"},
        {false, 4, nullptr, 0x3, 0, false, 8, 0x12, 0, false, -EINVAL,
         "x_tables: ip_tables: ktchk match: used from hooks INPUT/POSTROUTING, but only valid from "
         "PREROUTING/INPUT"},
        {false, 4, nullptr, 0x3, 0, false, 8, 0x2, 0, false, 0, nullptr},
        {false, 4, nullptr, 0, 6, false, 8, 1, 17, false, -EINVAL,
         "x_tables: ip_tables: ktchk match: only valid for protocol 6"},
        {false, 4, nullptr, 0, 6, false, 8, 1, 6, true, -EINVAL,
         "x_tables: ip_tables: ktchk match: only valid for protocol 6"},
        {false, 4, nullptr, 0, 0, true, 8, 1, 0, false, -EIO, nullptr},
        {true, 4, nullptr, 0, 0, false, 16, 1, 0, false, -EINVAL,
         "x_tables: ip_tables: KTCHK.1 target: invalid size 8 (kernel) != (user) 16"},
        {true, 4, "mangle", 0, 0, false, 8, 1, 0, false, -EINVAL,
         "x_tables: ip_tables: KTCHK target: only valid in mangle table, not filter"},
        {true, 4, nullptr, 0x8, 0, false, 8, 0x1c, 0, false, -EINVAL,
         "x_tables: ip_tables: KTCHK target: used from hooks FORWARD/OUTPUT/POSTROUTING, but only usable from "
         "OUTPUT"},
        {true, 4, nullptr, 0, 17, false, 8, 1, 6, false, -EINVAL,
         "x_tables: ip_tables: KTCHK target: only valid for protocol 17"},
        {true, 4, nullptr, 0, 0, false, 8, 1, 0, false, 0, nullptr},
    };
    int i = 0;
    for (const auto &c : cases) {
        int got;
        printk(KERN_INFO "ktest xtables case %d\n", i);
        if (c.target) {
            tg.targetsize = (unsigned int)c.size;
            tg.table = c.table;
            tg.hooks = c.hooks;
            tg.proto = c.proto;
            struct xt_tgchk_param par = {};
            par.table = "filter";
            par.target = &tg;
            par.hook_mask = c.used_hooks;
            par.family = NFPROTO_IPV4;
            got = xt_check_target(&par, c.given, c.rule_proto, c.inv);
        } else {
            m.matchsize = c.size;
            m.table = c.table;
            m.hooks = c.hooks;
            m.proto = c.proto;
            m.checkentry = c.positive ? positive_check : nullptr;
            struct xt_mtchk_param par = {};
            par.table = "filter";
            par.match = &m;
            par.hook_mask = c.used_hooks;
            par.family = NFPROTO_IPV4;
            got = xt_check_match(&par, c.given, c.rule_proto, c.inv);
        }
        KT_EXPECT_EQ(t, got, c.want);
        const char *log = last_log();
        if (c.msg)
            KT_EXPECT_STREQ(t, log, c.msg);
        else
            KT_EXPECT_TRUE(t, strncmp(log, "ktest xtables case", 18) == 0);
        i++;
    }
    // ARP hook names.
    m.matchsize = 4;
    m.table = nullptr;
    m.hooks = 0x1;
    m.proto = 0;
    m.checkentry = nullptr;
    struct xt_mtchk_param par = {};
    par.table = "filter";
    par.match = &m;
    par.hook_mask = 0x6;
    par.family = NFPROTO_ARP;
    KT_EXPECT_EQ(t, xt_check_match(&par, 8, 0, false), -EINVAL);
    KT_EXPECT_STREQ(t, last_log(), "x_tables: arp_tables: ktchk match: used from hooks FORWARD/OUTPUT, but only valid from INPUT");
}

namespace {

int hook_calls;
unsigned int count_hook(const struct nf_hook_ops *, struct sk_buff *, const struct nf_hook_state *)
{
    hook_calls++;
    return NF_ACCEPT;
}

bool linked(const struct nf_hook_ops *ops, u8 pf, unsigned int hook)
{
    const struct nf_hook_ops *e;
    list_for_each_entry(e, &nf_hooks[pf][hook], list) {
        if (e == ops)
            return true;
    }
    return false;
}

}  // namespace

KTEST(xtables, table_lifecycle)
{
    static const struct xt_table tmpl = {
        .valid_hooks = (1u << NF_INET_PRE_ROUTING) | (1u << NF_INET_LOCAL_OUT),
        .af = NFPROTO_DECNET,
        .priority = -77,
        .name = "kttab",
    };
    struct xt_table_info *boot = xt_alloc_table_info(64), *first = xt_alloc_table_info(64);
    KT_EXPECT_TRUE(t, boot && first);
    if (!boot || !first)
        return;
    KT_EXPECT_TRUE(t, xt_alloc_table_info((unsigned int)(totalram_pages * PAGE_SIZE)) == nullptr);
    first->number = 3;
    first->stacksize = 5;
    struct xt_table *tab = xt_register_table(&init_net, &tmpl, boot, first);
    KT_EXPECT_TRUE(t, !IS_ERR(tab));
    if (IS_ERR(tab))
        return;
    KT_EXPECT_TRUE(t, tab != &tmpl && tab->priv == first);
    KT_EXPECT_EQ(t, first->initial_entries, 3u);
    KT_EXPECT_EQ(t, first->stacksize, 10u);  // doubled for nesting
    KT_EXPECT_TRUE(t, first->jumpstack && first->stackptr);
    xt_free_table_info(boot);

    // A second table of that name in the family is refused.
    struct xt_table_info *b2 = xt_alloc_table_info(64), *n2 = xt_alloc_table_info(64);
    KT_EXPECT_EQ(t, PTR_ERR(xt_register_table(&init_net, &tmpl, b2, n2)), -EEXIST);
    xt_free_table_info(b2);

    // Replacement: a stale rule count leaves the old rules in force.
    int err = 0;
    n2->number = 1;
    KT_EXPECT_TRUE(t, xt_replace_table(tab, 2, n2, &err) == nullptr);
    KT_EXPECT_EQ(t, err, -EAGAIN);
    KT_EXPECT_TRUE(t, tab->priv == first);
    xt_free_table_info(n2);
    struct xt_table_info *n3 = xt_alloc_table_info(64);
    KT_EXPECT_TRUE(t, xt_replace_table(tab, 3, n3, &err) == first);
    KT_EXPECT_TRUE(t, tab->priv == n3);
    KT_EXPECT_EQ(t, n3->initial_entries, 3u);
    xt_free_table_info(first);

    // Found (and its family held) by name only in its family.
    KT_EXPECT_TRUE(t, xt_find_table_lock(&init_net, NFPROTO_IPV4, "kttab") == nullptr);
    struct xt_table *f = xt_find_table_lock(&init_net, NFPROTO_DECNET, "kttab");
    KT_EXPECT_TRUE(t, f == tab);
    if (f) {
        module_put(f->me);
        xt_table_unlock(f);
    }

    // Hook links: one per valid hook, at the table's priority.
    struct nf_hook_ops *ops = xt_hook_link(tab, count_hook);
    KT_EXPECT_TRUE(t, !IS_ERR(ops));
    if (!IS_ERR(ops)) {
        KT_EXPECT_TRUE(t, ops[0].hooknum == NF_INET_PRE_ROUTING && ops[1].hooknum == NF_INET_LOCAL_OUT);
        KT_EXPECT_TRUE(t, ops[0].priority == -77 && ops[1].pf == NFPROTO_DECNET);
        KT_EXPECT_TRUE(t, linked(&ops[0], NFPROTO_DECNET, NF_INET_PRE_ROUTING) &&
                              linked(&ops[1], NFPROTO_DECNET, NF_INET_LOCAL_OUT));
        xt_hook_unlink(tab, ops);
        KT_EXPECT_TRUE(t, list_empty(&nf_hooks[NFPROTO_DECNET][NF_INET_PRE_ROUTING]));
    }
    KT_EXPECT_TRUE(t, xt_unregister_table(tab) == n3);
    xt_free_table_info(n3);
    KT_EXPECT_TRUE(t, xt_find_table_lock(&init_net, NFPROTO_DECNET, "kttab") == nullptr);
}

namespace {

// A transport header (and what follows) in a packet of its own.
struct sk_buff *l4_packet(const u8 *bytes, unsigned int len)
{
    struct sk_buff *skb = alloc_skb(len + 16, GFP_KERNEL);
    memcpy(skb_put(skb, len), bytes, len);
    return skb;
}

struct mt_result {
    bool hit, hotdrop;
};

mt_result run_match(const char *name, const void *info, const u8 *bytes, unsigned int len, int fragoff = 0)
{
    struct xt_match *m = xt_find_match(NFPROTO_IPV4, name, 0);
    if (IS_ERR(m))
        return {false, false};
    struct sk_buff *skb = l4_packet(bytes, len);
    struct xt_action_param par = {};
    par.match = m;
    par.matchinfo = info;
    par.fragoff = fragoff;
    par.thoff = 0;
    par.family = NFPROTO_IPV4;
    bool hit = m->match(skb, &par);
    kfree_skb(skb);
    module_put(m->me);
    return {hit, par.hotdrop};
}

}  // namespace

KTEST(xtables, tcp_match)
{
    // Ports 1000 -> 80, SYN, data offset 8 words: options 01 01 02 04 05 b4 04 02 01 01 01 01.
    u8 syn[32] = {0x03, 0xe8, 0x00, 0x50, 0, 0, 0, 1, 0, 0, 0, 0, 0x80, 0x02, 0xff, 0xff,
                  0, 0, 0, 0, 0x01, 0x01, 0x02, 0x04, 0x05, 0xb4, 0x04, 0x02, 0x01, 0x01, 0x01, 0x01};
    // Options 02 04 05 b4 only (data offset 6).
    u8 mss[24] = {0x03, 0xe8, 0x00, 0x50, 0, 0, 0, 1, 0, 0, 0, 0, 0x60, 0x10, 0xff, 0xff,
                  0, 0, 0, 0, 0x02, 0x04, 0x05, 0xb4};
    // No options, ACK.
    u8 plain[20] = {0x03, 0xe8, 0x00, 0x50, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x10, 0xff, 0xff, 0, 0, 0, 0};
    // A kind in the last option byte: its length byte lies outside.
    u8 tail[24] = {0x03, 0xe8, 0x00, 0x50, 0, 0, 0, 1, 0, 0, 0, 0, 0x60, 0x10, 0xff, 0xff,
                   0, 0, 0, 0, 0x01, 0x01, 0x01, 0x03};
    const struct {
        struct xt_tcp info;
        const u8 *pkt;
        unsigned int len;
        int fragoff;
        bool hit, hotdrop;
    } cases[] = {
        {{{0, 0xffff}, {80, 80}, 0, 0, 0, 0}, plain, 20, 0, true, false},
        {{{0, 0xffff}, {81, 90}, 0, 0, 0, 0}, plain, 20, 0, false, false},
        {{{0, 0xffff}, {81, 90}, 0, 0, 0, XT_TCP_INV_DSTPT}, plain, 20, 0, true, false},
        {{{1000, 1000}, {0, 0xffff}, 0, 0, 0, XT_TCP_INV_SRCPT}, plain, 20, 0, false, false},
        // Flags: SYN without ACK.
        {{{0, 0xffff}, {0, 0xffff}, 0, 0x12, 0x02, 0}, syn, 32, 0, true, false},
        {{{0, 0xffff}, {0, 0xffff}, 0, 0x12, 0x02, 0}, plain, 20, 0, false, false},
        {{{0, 0xffff}, {0, 0xffff}, 0, 0x12, 0x02, XT_TCP_INV_FLAGS}, plain, 20, 0, true, false},
        // Options.
        {{{0, 0xffff}, {0, 0xffff}, 2, 0, 0, 0}, syn, 32, 0, true, false},
        {{{0, 0xffff}, {0, 0xffff}, 4, 0, 0, 0}, syn, 32, 0, true, false},
        {{{0, 0xffff}, {0, 0xffff}, 8, 0, 0, 0}, mss, 24, 0, false, false},
        {{{0, 0xffff}, {0, 0xffff}, 8, 0, 0, XT_TCP_INV_OPTION}, mss, 24, 0, true, false},
        {{{0, 0xffff}, {0, 0xffff}, 2, 0, 0, XT_TCP_INV_OPTION}, mss, 24, 0, false, false},
        {{{0, 0xffff}, {0, 0xffff}, 2, 0, 0, 0}, plain, 20, 0, false, false},
        {{{0, 0xffff}, {0, 0xffff}, 2, 0, 0, XT_TCP_INV_OPTION}, plain, 20, 0, true, false},
        {{{0, 0xffff}, {0, 0xffff}, 8, 0, 0, 0}, tail, 24, 0, false, false},
        {{{0, 0xffff}, {0, 0xffff}, 3, 0, 0, 0}, tail, 24, 0, true, false},
        // Options promised past the end of the packet.
        {{{0, 0xffff}, {0, 0xffff}, 2, 0, 0, 0}, syn, 24, 0, false, true},
        // Fragments: offset 1 is dropped, later ones just do not match.
        {{{0, 0xffff}, {0, 0xffff}, 0, 0, 0, 0}, plain, 20, 1, false, true},
        {{{0, 0xffff}, {0, 0xffff}, 0, 0, 0, 0}, plain, 20, 2, false, false},
        // Too short for the header.
        {{{0, 0xffff}, {0, 0xffff}, 0, 0, 0, 0}, plain, 12, 0, false, true},
    };
    int i = 0;
    for (const auto &c : cases) {
        mt_result r = run_match("tcp", &c.info, c.pkt, c.len, c.fragoff);
        if (r.hit != c.hit || r.hotdrop != c.hotdrop)
            ktest_fail(t, __FILE__, __LINE__, "tcp case %d: hit %d hotdrop %d", i, r.hit, r.hotdrop);
        i++;
    }
    struct xt_match *m = xt_find_match(NFPROTO_IPV4, "tcp", 0);
    struct xt_tcp bad = {{0, 0}, {0, 0}, 0, 0, 0, 0x10};
    struct xt_mtchk_param par = {};
    par.matchinfo = &bad;
    KT_EXPECT_EQ(t, m->checkentry(&par), -EINVAL);
    bad.invflags = XT_TCP_INV_MASK;
    KT_EXPECT_EQ(t, m->checkentry(&par), 0);
    module_put(m->me);
}

KTEST(xtables, udp_match)
{
    const u8 dgram[8] = {0x13, 0x88, 0x00, 0x35, 0x00, 0x08, 0, 0};  // 5000 -> 53
    const struct {
        const char *name;
        struct xt_udp info;
        unsigned int len;
        int fragoff;
        bool hit, hotdrop;
    } cases[] = {
        {"udp", {{5000, 5000}, {53, 53}, 0, 0}, 8, 0, true, false},
        {"udp", {{5001, 6000}, {53, 53}, 0, 0}, 8, 0, false, false},
        {"udp", {{5001, 6000}, {53, 53}, XT_UDP_INV_SRCPT, 0}, 8, 0, true, false},
        {"udp", {{0, 0xffff}, {53, 53}, XT_UDP_INV_DSTPT, 0}, 8, 0, false, false},
        {"udplite", {{0, 0xffff}, {50, 60}, 0, 0}, 8, 0, true, false},
        {"udp", {{0, 0xffff}, {0, 0xffff}, 0, 0}, 8, 1, false, false},  // no drop for UDP fragments
        {"udp", {{0, 0xffff}, {0, 0xffff}, 0, 0}, 6, 0, false, true},
    };
    int i = 0;
    for (const auto &c : cases) {
        mt_result r = run_match(c.name, &c.info, dgram, c.len, c.fragoff);
        if (r.hit != c.hit || r.hotdrop != c.hotdrop)
            ktest_fail(t, __FILE__, __LINE__, "udp case %d: hit %d hotdrop %d", i, r.hit, r.hotdrop);
        i++;
    }
    struct xt_match *m = xt_find_match(NFPROTO_IPV4, "udplite", 0);
    struct xt_udp bad = {{0, 0}, {0, 0}, 0x04, 0};
    struct xt_mtchk_param par = {};
    par.matchinfo = &bad;
    KT_EXPECT_EQ(t, m->checkentry(&par), -EINVAL);
    KT_EXPECT_EQ(t, m->proto, 136);
    module_put(m->me);
}

namespace {

void null_logfn(struct net *, u8, unsigned int, const struct sk_buff *, const struct net_device *,
                const struct net_device *, const struct nf_loginfo *, const char *)
{
}

int nop_set(struct sock *, int, void *, unsigned int) { return 0; }
int nop_get(struct sock *, int, void *, int *) { return 0; }

}  // namespace

KTEST(nfreg, loggers_and_option_ranges)
{
    // Family 0 takes every family's slot of the type, or none at all.
    static struct nf_logger a = {.name = "kta", .type = NF_LOG_TYPE_ULOG, .logfn = null_logfn};
    static struct nf_logger b = {.name = "ktb", .type = NF_LOG_TYPE_ULOG, .logfn = null_logfn};
    KT_EXPECT_EQ(t, nf_log_register(NFPROTO_NUMPROTO, &a), -EINVAL);
    KT_EXPECT_EQ(t, nf_log_register(NFPROTO_ARP, &a), 0);
    KT_EXPECT_EQ(t, nf_log_register(NFPROTO_UNSPEC, &b), -EEXIST);
    KT_EXPECT_EQ(t, nf_log_register(NFPROTO_ARP, &b), -EEXIST);
    KT_EXPECT_EQ(t, nf_logger_find_get(NFPROTO_IPV6, NF_LOG_TYPE_ULOG), -ENOENT);
    KT_EXPECT_EQ(t, nf_log_bind_pf(&init_net, NFPROTO_IPV6, &a), -ENOENT);
    KT_EXPECT_EQ(t, nf_log_bind_pf(&init_net, NFPROTO_ARP, &a), 0);
    KT_EXPECT_TRUE(t, nf_net(&init_net)->nf_loggers[NFPROTO_ARP] == &a);
    nf_log_unregister(&a);
    KT_EXPECT_EQ(t, nf_log_register(NFPROTO_UNSPEC, &b), 0);
    KT_EXPECT_EQ(t, nf_logger_find_get(NFPROTO_IPV6, NF_LOG_TYPE_ULOG), 0);
    nf_logger_put(NFPROTO_IPV6, NF_LOG_TYPE_ULOG);
    nf_log_unset(&init_net, &a);
    KT_EXPECT_TRUE(t, nf_net(&init_net)->nf_loggers[NFPROTO_ARP] == nullptr);
    nf_log_set(&init_net, NFPROTO_ARP, &b);
    nf_log_set(&init_net, NFPROTO_ARP, &a);  // one is bound already
    KT_EXPECT_TRUE(t, nf_net(&init_net)->nf_loggers[NFPROTO_ARP] == &b);
    nf_log_unbind_pf(&init_net, NFPROTO_ARP);
    nf_log_unregister(&b);

    // Option ranges: overlap by one refused, touching accepted.
    static struct nf_sockopt_ops r1 = {.pf = PF_INET, .set_optmin = 200, .set_optmax = 204, .set = nop_set,
                                       .get_optmin = 200, .get_optmax = 204, .get = nop_get};
    static struct nf_sockopt_ops r2 = {.pf = PF_INET, .set_optmin = 300, .set_optmax = 301, .set = nop_set,
                                       .get_optmin = 203, .get_optmax = 206, .get = nop_get};
    static struct nf_sockopt_ops r3 = {.pf = PF_INET, .set_optmin = 204, .set_optmax = 206, .set = nop_set,
                                       .get_optmin = 204, .get_optmax = 206, .get = nop_get};
    static struct nf_sockopt_ops r4 = {.pf = 10, .set_optmin = 200, .set_optmax = 204, .set = nop_set,
                                       .get_optmin = 200, .get_optmax = 204, .get = nop_get};
    KT_EXPECT_EQ(t, nf_register_sockopt(&r1), 0);
    KT_EXPECT_EQ(t, nf_register_sockopt(&r2), -EBUSY);
    KT_EXPECT_EQ(t, nf_register_sockopt(&r3), 0);
    KT_EXPECT_EQ(t, nf_register_sockopt(&r4), 0);  // another family
    int len = 4;
    KT_EXPECT_EQ(t, nf_getsockopt(nullptr, PF_INET, 206, nullptr, &len), -ENOPROTOOPT);
    KT_EXPECT_EQ(t, nf_setsockopt(nullptr, PF_INET, 199, nullptr, 0), -ENOPROTOOPT);
    KT_EXPECT_EQ(t, nf_setsockopt(nullptr, PF_INET, 205, nullptr, 0), 0);
    nf_unregister_sockopt(&r1);
    nf_unregister_sockopt(&r3);
    nf_unregister_sockopt(&r4);
    KT_EXPECT_EQ(t, nf_setsockopt(nullptr, PF_INET, 205, nullptr, 0), -ENOPROTOOPT);
}

KTEST(nfreg, log_buffer_truncates)
{
    struct nf_log_buf *m = nf_log_buf_open();
    char chunk[101];
    memset(chunk, 'a', 100);
    chunk[100] = 0;
    int ret = 0, i;
    for (i = 0; i < 10; i++)
        ret |= nf_log_buf_add(m, "%s", chunk);
    KT_EXPECT_EQ(t, ret, 0);
    KT_EXPECT_EQ(t, m->count, 1000u);
    KT_EXPECT_EQ(t, nf_log_buf_add(m, "%s", "bbbbbbbbbbbbbbbbbb"), 0);  // 1018 bytes
    KT_EXPECT_EQ(t, nf_log_buf_add(m, "%s", "c"), -1);
    KT_EXPECT_EQ(t, m->count, 1019u);
    KT_EXPECT_STREQ(t, last_log(), "netfilter please increase S_SIZE");
    printk(KERN_INFO "ktest nf marker\n");
    KT_EXPECT_EQ(t, nf_log_buf_add(m, "%s", "d"), -1);
    KT_EXPECT_STREQ(t, last_log(), "ktest nf marker");  // said once
    m->count = 0;
    KT_EXPECT_EQ(t, nf_log_buf_add(m, KERN_INFO "ktest %s", "line"), 0);
    nf_log_buf_close(m);
    KT_EXPECT_STREQ(t, last_log(), "ktest line");
}

namespace {

int okfn_calls;
int count_okfn(struct sock *, struct sk_buff *skb)
{
    okfn_calls++;
    kfree_skb(skb);
    return 0;
}

unsigned int queue_verdict;
int queue_hook_calls;
unsigned int queue_hook(const struct nf_hook_ops *, struct sk_buff *, const struct nf_hook_state *)
{
    queue_hook_calls++;
    return queue_hook_calls == 1 ? queue_verdict : NF_ACCEPT;
}

struct nf_queue_entry *held;
int hold_entry(struct nf_queue_entry *entry, unsigned int)
{
    held = entry;
    return 0;
}
void drop_none(struct net *, struct nf_hook_ops *) {}
const struct nf_queue_handler holder = {.outfn = hold_entry, .nf_hook_drop = drop_none};

int run_point(struct nf_hook_ops *ops, unsigned int verdict)
{
    queue_verdict = verdict;
    queue_hook_calls = 0;
    okfn_calls = 0;
    hook_calls = 0;
    struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
    skb_put(skb, 20);
    skb_reset_network_header(skb);
    (void)ops;
    return NF_HOOK(NFPROTO_IPV4, NF_INET_FORWARD, nullptr, skb, nullptr, nullptr, count_okfn);
}

}  // namespace

// The queue verdict with and without a handler, and reinjection.
KTEST(nfreg, queue_verdicts)
{
    static struct nf_hook_ops ops[2] = {
        {.hook = queue_hook, .pf = NFPROTO_IPV4, .hooknum = NF_INET_FORWARD, .priority = 10},
        {.hook = count_hook, .pf = NFPROTO_IPV4, .hooknum = NF_INET_FORWARD, .priority = 20},
    };
    nf_register_hooks(ops, 2);
    run_point(ops, NF_QUEUE);
    KT_EXPECT_TRUE(t, okfn_calls == 0 && hook_calls == 0);  // dropped
    run_point(ops, NF_QUEUE | NF_VERDICT_FLAG_QUEUE_BYPASS);
    KT_EXPECT_TRUE(t, okfn_calls == 1 && hook_calls == 1);  // went on

    nf_register_queue_handler(&holder);
    held = nullptr;
    run_point(ops, NF_QUEUE | (7u << NF_VERDICT_QBITS));
    KT_EXPECT_TRUE(t, held != nullptr && okfn_calls == 0 && hook_calls == 0);
    if (held) {
        KT_EXPECT_TRUE(t, held->elem == &ops[0] && held->state.hook == NF_INET_FORWARD);
        KT_EXPECT_EQ(t, held->size, sizeof(struct nf_queue_entry) + 16);
        // Repeat runs the queuing hook again, then the rest.
        struct nf_queue_entry *e = held;
        held = nullptr;
        nf_reinject(e, NF_REPEAT);
        KT_EXPECT_TRUE(t, queue_hook_calls == 2 && hook_calls == 1 && okfn_calls == 1);
    }
    run_point(ops, NF_QUEUE);
    if (held) {
        struct nf_queue_entry *e = held;
        held = nullptr;
        nf_reinject(e, NF_DROP);
        KT_EXPECT_TRUE(t, queue_hook_calls == 1 && hook_calls == 0 && okfn_calls == 0);
    }
    nf_unregister_queue_handler(&holder);
    nf_unregister_hooks(ops, 2);
}

namespace {

// Hooks of the test record their order and answer from a script: each
// registration returns its own verdict, a repeat only the first time.
constexpr int NHOOKS = 3;
int hook_order[16], n_order;
unsigned int hook_verdict[NHOOKS];
bool repeated;
unsigned int scripted_hook(const struct nf_hook_ops *ops, struct sk_buff *, const struct nf_hook_state *)
{
    int me = (int)(reinterpret_cast<unsigned long>(ops->priv));
    if (n_order < 16)
        hook_order[n_order++] = me;
    if (hook_verdict[me] == NF_REPEAT && repeated)
        return NF_ACCEPT;
    repeated = hook_verdict[me] == NF_REPEAT;
    return hook_verdict[me];
}

int ok_calls;
int okfn_take(struct sock *, struct sk_buff *skb)
{
    ok_calls++;
    kfree_skb(skb);
    return 0;
}

}  // namespace

// A point's hooks run by priority, earlier registrations first among
// equals, and the verdicts decide what becomes of the packet and what the
// call site returns. With the last hook gone the point is skipped again.
KTEST(nfcore, order_and_verdicts)
{
    static struct nf_hook_ops ops[NHOOKS] = {
        {.hook = scripted_hook, .priv = (void *)0, .pf = NFPROTO_BRIDGE, .hooknum = 5, .priority = 0},
        {.hook = scripted_hook, .priv = (void *)1, .pf = NFPROTO_BRIDGE, .hooknum = 5, .priority = -100},
        {.hook = scripted_hook, .priv = (void *)2, .pf = NFPROTO_BRIDGE, .hooknum = 5, .priority = 0},
    };
    KT_EXPECT_EQ(t, nf_register_hooks(ops, NHOOKS), 0);
    const u32 A = NF_ACCEPT;
    const struct {
        unsigned int v0, v1, v2;  // by registration
        int ret, okfn;
        int order[5];             // the registrations called, in order; -1 ends
        const char *what;
    } cases[] = {
        {A, A, A, 0, 1, {1, 0, 2, -1}, "all accept: by priority, equals in registration order"},
        {NF_DROP | (22u << NF_VERDICT_QBITS), A, A, -22, 0, {1, 0, -1}, "drop with error 22"},
        {NF_DROP, A, A, -1, 0, {1, 0, -1}, "drop without an error"},
        {A, NF_REPEAT, A, 0, 1, {1, 1, 0, 2, -1}, "repeat calls the same hook again"},
        {A, NF_STOP, A, 0, 1, {1, -1}, "stop skips the later hooks"},
        {A, NF_STOLEN, A, 0, 0, {1, -1}, "stolen: the hook owns the packet"},
        {NF_STOP | 0x100, A, A, 0, 0, {1, 0, -1}, "stop with other bits set is not an accept"},
    };
    for (const auto &c : cases) {
        hook_verdict[0] = c.v0;
        hook_verdict[1] = c.v1;
        hook_verdict[2] = c.v2;
        n_order = 0;
        ok_calls = 0;
        repeated = false;
        struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
        if (!skb)
            break;
        int ret = NF_HOOK(NFPROTO_BRIDGE, 5, nullptr, skb, nullptr, nullptr, okfn_take);
        int i = 0;
        bool order_ok = true;
        for (; c.order[i] >= 0; i++)
            order_ok &= i < n_order && hook_order[i] == c.order[i];
        order_ok &= i == n_order;
        if (ret != c.ret || ok_calls != c.okfn || !order_ok)
            ktest_fail(t, __FILE__, __LINE__, "%s: returned %d, continuation %d, %d hooks run", c.what, ret,
                       ok_calls, n_order);
        if ((c.v0 | c.v1 | c.v2) & 0x100 || c.v1 == NF_STOLEN)
            kfree_skb(skb);  // left with the hooks
    }
    nf_unregister_hooks(ops, NHOOKS);
    KT_EXPECT_TRUE(t, !static_key_false(&nf_hooks_needed[NFPROTO_BRIDGE][5]));
    n_order = 0;
    ok_calls = 0;
    struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
    if (skb)
        KT_EXPECT_EQ(t, NF_HOOK(NFPROTO_BRIDGE, 5, nullptr, skb, nullptr, nullptr, okfn_take), 0);
    KT_EXPECT_TRUE(t, n_order == 0 && ok_calls == 1);

    // Writable heads: never beyond the packet, and the packet untouched.
    skb = alloc_skb(128, GFP_KERNEL);
    if (!skb)
        return;
    skb_put(skb, 40);
    struct sk_buff *clone = skb_clone(skb, GFP_KERNEL);
    unsigned char *head = skb->head;
    KT_EXPECT_EQ(t, skb_make_writable(skb, 41), 0);
    KT_EXPECT_TRUE(t, skb->head == head && skb->len == 40);
    KT_EXPECT_EQ(t, skb_make_writable(skb, 40), 1);
    KT_EXPECT_EQ(t, skb->len, 40u);
    kfree_skb(clone);
    kfree_skb(skb);
}
