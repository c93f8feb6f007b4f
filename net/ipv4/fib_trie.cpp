// The forwarding tables' trie: leaves keyed by prefix value carry the route
// aliases of that value, internal nodes index a run of key bits; lookups
// run under RCU with backtracking to shorter prefixes, writers under RTNL.
// The listing files /proc/net/route and /proc/net/fib_trie walk it.
#include "ipv4_internal.h"

#include <vexlo/init.h>
#include <vexlo/printk.h>
#include <vexlo/proc_fs.h>
#include <vexlo/seq_file.h>
#include <vexlo/seq_file_net.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/vmalloc.h>

namespace {

constexpr int KEYLENGTH = 32;

struct key_vector {
    u32 key;
    unsigned char pos;
    unsigned char bits;
    unsigned char slen;
    union {
        struct hlist_head leaf;  // a leaf's aliases
        struct key_vector *tnode[1];  // an internal node's children
    };
};

struct tnode {
    struct rcu_head rcu;
    u32 empty_children;
    u32 full_children;
    struct key_vector *parent;
    struct key_vector kv[1];
};

constexpr size_t TNODE_SIZE(size_t n) { return offsetof(struct tnode, kv[0].tnode[n]); }
constexpr size_t LEAF_SIZE = TNODE_SIZE(1);

struct trie {
    struct key_vector kv[1];
};

// Alias-list changes readers may walk through: the new entry is complete
// before it becomes reachable.
void fa_add_before_rcu(struct hlist_node *n, struct hlist_node *next)
{
    n->pprev = next->pprev;
    n->next = next;
    smp_wmb();
    WRITE_ONCE(*(n->pprev), n);
    next->pprev = &n->next;
}

void fa_add_behind_rcu(struct hlist_node *n, struct hlist_node *prev)
{
    n->next = prev->next;
    n->pprev = &prev->next;
    smp_wmb();
    WRITE_ONCE(prev->next, n);
    if (n->next)
        n->next->pprev = &n->next;
}

void fa_replace_rcu(struct hlist_node *old, struct hlist_node *n)
{
    struct hlist_node *next = old->next;
    n->next = next;
    n->pprev = old->pprev;
    smp_wmb();
    WRITE_ONCE(*n->pprev, n);
    if (next)
        next->pprev = &n->next;
    old->pprev = nullptr;
}

struct kmem_cache *fn_alias_kmem;
struct kmem_cache *trie_leaf_kmem;

inline struct tnode *tn_info(struct key_vector *kv) { return container_of(kv, struct tnode, kv[0]); }
inline struct key_vector *node_parent(struct key_vector *n) { return tn_info(n)->parent; }
inline struct key_vector *node_parent_rcu(struct key_vector *n) { return READ_ONCE(tn_info(n)->parent); }
inline void node_set_parent(struct key_vector *n, struct key_vector *tp) { tn_info(n)->parent = tp; }
inline unsigned long child_length(const struct key_vector *tn) { return (1ul << tn->bits) & ~1ul; }
inline bool IS_TRIE(const struct key_vector *n) { return n->pos >= KEYLENGTH; }
inline bool IS_TNODE(const struct key_vector *n) { return n->bits != 0; }
inline bool IS_LEAF(const struct key_vector *n) { return !n->bits; }
inline unsigned long get_index(u32 key, const struct key_vector *kv)
{
    unsigned long index = key ^ kv->key;
    if (KEYLENGTH == kv->pos)
        return 0;
    return index >> kv->pos;
}
inline struct key_vector *get_child(struct key_vector *tn, unsigned long i) { return tn->tnode[i]; }
inline struct key_vector *get_child_rcu(struct key_vector *tn, unsigned long i) { return READ_ONCE(tn->tnode[i]); }

void empty_child_inc(struct key_vector *n)
{
    ++tn_info(n)->empty_children ? : ++tn_info(n)->full_children;
}
void empty_child_dec(struct key_vector *n)
{
    tn_info(n)->empty_children-- ? : tn_info(n)->full_children--;
}

void __node_free_rcu(struct rcu_head *head)
{
    struct tnode *n = container_of(head, struct tnode, rcu);
    if (!n->kv[0].bits)
        kmem_cache_free(trie_leaf_kmem, n);
    else if (n->kv[0].bits <= 9)
        kfree(n);
    else
        vfree(n);
}
inline void node_free(struct key_vector *n) { call_rcu(&tn_info(n)->rcu, __node_free_rcu); }

void __alias_free_mem(struct rcu_head *head)
{
    kmem_cache_free(fn_alias_kmem, container_of(head, struct fib_alias, rcu));
}
inline void alias_free_mem_rcu(struct fib_alias *fa) { call_rcu(&fa->rcu, __alias_free_mem); }

struct key_vector *leaf_new(u32 key, struct fib_alias *fa)
{
    auto *kv = static_cast<struct tnode *>(kmem_cache_alloc(trie_leaf_kmem, GFP_KERNEL));
    if (!kv)
        return nullptr;
    struct key_vector *l = kv->kv;
    kv->empty_children = kv->full_children = 0;
    kv->parent = nullptr;
    l->key = key;
    l->pos = 0;
    l->bits = 0;
    l->slen = fa->fa_slen;
    INIT_HLIST_HEAD(&l->leaf);
    hlist_add_head(&fa->fa_list, &l->leaf);
    return l;
}

struct key_vector *tnode_new(u32 key, int pos, int bits)
{
    BUG_ON(!bits || pos + bits > KEYLENGTH);
    if (bits > 29)
        return nullptr;
    size_t sz = TNODE_SIZE(1ul << bits);
    struct tnode *tnode = bits <= 9 ? static_cast<struct tnode *>(kzalloc(sz, GFP_KERNEL))
                                    : static_cast<struct tnode *>(vzalloc(sz));
    if (!tnode)
        return nullptr;
    unsigned int shift = (unsigned)(pos + bits);
    tnode->empty_children = 1u << bits;
    struct key_vector *tn = tnode->kv;
    tn->key = shift < KEYLENGTH ? (key >> shift) << shift : 0;
    tn->pos = (unsigned char)pos;
    tn->bits = (unsigned char)bits;
    tn->slen = (unsigned char)pos;
    return tn;
}

// Whether child n of tn has no skipped bits (it continues where tn ends).
inline bool tnode_full(struct key_vector *tn, struct key_vector *n)
{
    return n && ((n->pos + n->bits) == tn->pos) && IS_TNODE(n);
}

void put_child(struct key_vector *tn, unsigned long i, struct key_vector *n)
{
    struct key_vector *chi = get_child(tn, i);
    BUG_ON(i >= child_length(tn) && !(tn->bits == 0 && i == 0) && !IS_TRIE(tn));
    if (!n && chi)
        empty_child_inc(tn);
    if (n && !chi)
        empty_child_dec(tn);
    bool wasfull = tnode_full(tn, chi);
    bool isfull = tnode_full(tn, n);
    if (wasfull && !isfull)
        tn_info(tn)->full_children--;
    else if (!wasfull && isfull)
        tn_info(tn)->full_children++;
    if (n && tn->slen < n->slen)
        tn->slen = n->slen;
    WRITE_ONCE(tn->tnode[i], n);
}

void put_child_root(struct key_vector *tp, u32 key, struct key_vector *n)
{
    if (IS_TRIE(tp))
        WRITE_ONCE(tp->tnode[0], n);
    else
        put_child(tp, get_index(key, tp), n);
}

unsigned char update_suffix(struct key_vector *tn)
{
    unsigned char slen = tn->pos;
    unsigned long stride, i;
    for (i = 0, stride = 0x2ul; i < child_length(tn); i += stride) {
        struct key_vector *n = get_child(tn, i);
        if (!n || n->slen <= slen)
            continue;
        stride <<= (n->slen - slen);
        slen = n->slen;
        i &= ~(stride - 1);
        if ((slen + 1) >= (tn->pos + tn->bits))
            break;
    }
    tn->slen = slen;
    return slen;
}

// ---- rebalancing ----
//
// A node being replaced and the nodes it gives up are freed together once
// the replacement is in place; they are threaded through their rcu heads
// until then. Nodes built for a replacement are threaded on the new node,
// so that a failed build can free them.

void tnode_free_init(struct key_vector *tn) { tn_info(tn)->rcu.next = nullptr; }

void tnode_free_append(struct key_vector *tn, struct key_vector *n)
{
    tn_info(n)->rcu.next = tn_info(tn)->rcu.next;
    tn_info(tn)->rcu.next = &tn_info(n)->rcu;
}

// Bytes handed to deferred freeing since the last wait (under RTNL): a
// large rebalance waits for readers rather than pile up freed nodes.
size_t tnode_free_size;
constexpr size_t TNODE_FREE_MAX = 128 * 4096;

void tnode_free(struct key_vector *tn)
{
    struct rcu_head *head = &tn_info(tn)->rcu;
    while (head) {
        struct rcu_head *next = head->next;
        struct tnode *n = container_of(head, struct tnode, rcu);
        tnode_free_size += TNODE_SIZE(1ul << n->kv[0].bits);
        node_free(n->kv);
        head = next;
    }
    if (tnode_free_size >= TNODE_FREE_MAX) {
        tnode_free_size = 0;
        synchronize_rcu();
    }
}

// Points the children of a node just put in place at it; a child built
// with it already points there, and its own children are fixed in turn.
void update_children(struct key_vector *tn)
{
    for (unsigned long i = child_length(tn); i;) {
        struct key_vector *inode = get_child(tn, --i);
        if (!inode)
            continue;
        if (node_parent(inode) == tn)
            update_children(inode);
        else
            node_set_parent(inode, tn);
    }
}

struct key_vector *resize(struct trie *t, struct key_vector *tn);

// Puts tn where oldtnode was, frees the old node with what it gave up, and
// rebalances the children that continue where tn ends. Returns the parent.
struct key_vector *replace(struct trie *t, struct key_vector *oldtnode, struct key_vector *tn)
{
    struct key_vector *tp = node_parent(oldtnode);
    // The nodes built for tn stay; only a failed build frees them.
    tnode_free_init(tn);
    node_set_parent(tn, tp);
    put_child_root(tp, tn->key, tn);
    update_children(tn);
    tnode_free(oldtnode);
    for (unsigned long i = child_length(tn); i;) {
        struct key_vector *inode = get_child(tn, --i);
        if (tnode_full(tn, inode))
            resize(t, inode);
    }
    return tp;
}

// Doubles a node: each child slot becomes two; a child that continues
// where the node ends is dissolved into its two halves.
struct key_vector *inflate(struct trie *t, struct key_vector *oldtnode)
{
    struct key_vector *tn = tnode_new(oldtnode->key, oldtnode->pos - 1, oldtnode->bits + 1);
    if (!tn)
        return nullptr;
    tnode_free_init(oldtnode);
    tnode_free_init(tn);
    unsigned long i;
    u32 m;
    for (i = child_length(oldtnode), m = 1u << tn->pos; i;) {
        struct key_vector *inode = get_child(oldtnode, --i);
        if (!inode)
            continue;
        if (!tnode_full(oldtnode, inode)) {
            put_child(tn, get_index(inode->key, tn), inode);
            continue;
        }
        tnode_free_append(oldtnode, inode);
        if (inode->bits == 1) {
            put_child(tn, 2 * i + 1, get_child(inode, 1));
            put_child(tn, 2 * i, get_child(inode, 0));
            continue;
        }
        struct key_vector *node1 = tnode_new(inode->key | m, inode->pos, inode->bits - 1);
        if (!node1)
            goto nomem;
        tnode_free_append(tn, node1);
        struct key_vector *node0 = tnode_new(inode->key, inode->pos, inode->bits - 1);
        if (!node0)
            goto nomem;
        tnode_free_append(tn, node0);
        for (unsigned long k = child_length(inode), j = k / 2; j;) {
            put_child(node1, --j, get_child(inode, --k));
            put_child(node0, j, get_child(inode, j));
            put_child(node1, --j, get_child(inode, --k));
            put_child(node0, j, get_child(inode, j));
        }
        node_set_parent(node1, tn);
        node_set_parent(node0, tn);
        put_child(tn, 2 * i + 1, node1);
        put_child(tn, 2 * i, node0);
    }
    return replace(t, oldtnode, tn);
nomem:
    // Nothing of the old structure was changed: drop what was built.
    tnode_free_init(oldtnode);
    tnode_free(tn);
    return nullptr;
}

// Halves a node: each pair of slots becomes one; a pair holding two
// children gets a new one-bit node for them.
struct key_vector *halve(struct trie *t, struct key_vector *oldtnode)
{
    struct key_vector *tn = tnode_new(oldtnode->key, oldtnode->pos + 1, oldtnode->bits - 1);
    if (!tn)
        return nullptr;
    tnode_free_init(oldtnode);
    tnode_free_init(tn);
    for (unsigned long i = child_length(oldtnode); i;) {
        struct key_vector *node1 = get_child(oldtnode, --i);
        struct key_vector *node0 = get_child(oldtnode, --i);
        if (!node1 || !node0) {
            put_child(tn, i / 2, node1 ? node1 : node0);
            continue;
        }
        struct key_vector *inode = tnode_new(node0->key, oldtnode->pos, 1);
        if (!inode) {
            tnode_free(tn);
            return nullptr;
        }
        tnode_free_append(tn, inode);
        put_child(inode, 1, node1);
        put_child(inode, 0, node0);
        node_set_parent(inode, tn);
        put_child(tn, i / 2, inode);
    }
    return replace(t, oldtnode, tn);
}

// A node with at most one child is replaced by that child (or by nothing).
struct key_vector *collapse(struct key_vector *oldtnode)
{
    struct key_vector *n = nullptr, *tp;
    unsigned long i;
    for (i = child_length(oldtnode); !n && i;)
        n = get_child(oldtnode, --i);
    tp = node_parent(oldtnode);
    put_child_root(tp, oldtnode->key, n);
    if (n)
        node_set_parent(n, tp);
    node_free(oldtnode);
    return tp;
}

// Thresholds in percent of the slots: the root node is kept fuller.
constexpr unsigned int halve_threshold = 25, inflate_threshold = 50;
constexpr unsigned int halve_threshold_root = 15, inflate_threshold_root = 30;

bool should_inflate(struct key_vector *tp, struct key_vector *tn)
{
    unsigned long used = child_length(tn);
    unsigned long threshold = used;
    threshold *= IS_TRIE(tp) ? inflate_threshold_root : inflate_threshold;
    used -= tn_info(tn)->empty_children;
    used += tn_info(tn)->full_children;
    return (used > 1) && tn->pos && ((50 * used) >= threshold);
}

bool should_halve(struct key_vector *tp, struct key_vector *tn)
{
    unsigned long used = child_length(tn);
    unsigned long threshold = used;
    threshold *= IS_TRIE(tp) ? halve_threshold_root : halve_threshold;
    used -= tn_info(tn)->empty_children;
    return (used > 1) && (tn->bits > 1) && ((100 * used) < threshold);
}

bool should_collapse(struct key_vector *tn)
{
    unsigned long used = child_length(tn);
    used -= tn_info(tn)->empty_children;
    if ((tn->bits == KEYLENGTH) && tn_info(tn)->full_children)
        used -= KEYLENGTH;
    return used < 2;
}

constexpr int MAX_WORK = 10;

// Grows, shrinks or removes one node as its use asks; returns its parent.
struct key_vector *resize(struct trie *t, struct key_vector *tn)
{
    struct key_vector *tp = node_parent(tn);
    unsigned long cindex = get_index(tn->key, tp);
    int max_work = MAX_WORK;
    BUG_ON(tn != get_child(tp, cindex));
    while (should_inflate(tp, tn) && max_work) {
        if (!inflate(t, tn))
            break;
        max_work--;
        tn = get_child(tp, cindex);
    }
    tp = node_parent(tn);
    if (max_work != MAX_WORK)
        return tp;
    while (should_halve(tp, tn) && max_work) {
        if (!halve(t, tn))
            break;
        max_work--;
        tn = get_child(tp, cindex);
    }
    if (should_collapse(tn))
        return collapse(tn);
    tp = node_parent(tn);
    if (max_work != MAX_WORK)
        return tp;
    if (tn->slen > tn->pos) {
        unsigned char slen = update_suffix(tn);
        if (slen > tp->slen)
            tp->slen = slen;
    }
    return tp;
}

void trie_rebalance(struct trie *t, struct key_vector *tn)
{
    while (!IS_TRIE(tn))
        tn = resize(t, tn);
}

struct key_vector *fib_find_node(struct trie *t, struct key_vector **tp, u32 key)
{
    struct key_vector *pn, *n = t->kv;
    unsigned long index = 0;
    do {
        pn = n;
        n = get_child_rcu(n, index);
        if (!n)
            break;
        index = get_index(key, n);
        if (index >= (1ul << n->bits)) {
            n = nullptr;
            break;
        }
    } while (IS_TNODE(n));
    *tp = pn;
    return n;
}

struct fib_alias *fib_find_alias(struct hlist_head *fah, u8 slen, u8 tos, u32 prio, u32 tb_id)
{
    struct fib_alias *fa;
    if (!fah)
        return nullptr;
    hlist_for_each_entry(fa, fah, fa_list) {
        if (fa->fa_slen < slen)
            continue;
        if (fa->fa_slen != slen)
            break;
        if (fa->tb_id > tb_id)
            continue;
        if (fa->tb_id != tb_id)
            break;
        if (fa->fa_tos > tos)
            continue;
        if (fa->fa_info->fib_priority >= prio || fa->fa_tos < tos)
            return fa;
    }
    return nullptr;
}

void leaf_pull_suffix(struct key_vector *tp, struct key_vector *l)
{
    while ((tp->slen > tp->pos) && (tp->slen > l->slen)) {
        if (update_suffix(tp) > l->slen)
            break;
        tp = node_parent(tp);
    }
}

void leaf_push_suffix(struct key_vector *tn, struct key_vector *l)
{
    while (tn->slen < l->slen) {
        tn->slen = l->slen;
        tn = node_parent(tn);
    }
}

int fib_insert_node(struct trie *t, struct key_vector *tp, struct fib_alias *new_, u32 key)
{
    struct key_vector *n, *l = leaf_new(key, new_);
    if (!l)
        goto noleaf;
    n = get_child(tp, get_index(key, tp));
    if (n) {
        // Two keys meet: a one-bit node at the highest bit where they
        // differ takes both.
        struct key_vector *tn = tnode_new(key, __fls(key ^ n->key), 1);
        if (!tn)
            goto notnode;
        node_set_parent(tn, tp);
        put_child(tn, get_index(key, tn) ^ 1, n);
        put_child_root(tp, key, tn);
        node_set_parent(n, tn);
        tp = tn;
    }
    node_set_parent(l, tp);
    put_child_root(tp, key, l);
    trie_rebalance(t, tp);
    return 0;
notnode:
    node_free(l);
noleaf:
    return -ENOMEM;
}

int fib_insert_alias(struct trie *t, struct key_vector *tp, struct key_vector *l, struct fib_alias *new_,
                     struct fib_alias *fa, u32 key)
{
    if (!l)
        return fib_insert_node(t, tp, new_, key);
    if (fa) {
        fa_add_before_rcu(&new_->fa_list, &fa->fa_list);
    } else {
        struct fib_alias *last;
        hlist_for_each_entry(last, &l->leaf, fa_list) {
            if (new_->fa_slen < last->fa_slen)
                break;
            if ((new_->fa_slen == last->fa_slen) && (new_->tb_id > last->tb_id))
                break;
            fa = last;
        }
        if (fa)
            fa_add_behind_rcu(&new_->fa_list, &fa->fa_list);
        else
            hlist_add_head_rcu(&new_->fa_list, &l->leaf);
    }
    if (l->slen < new_->fa_slen) {
        l->slen = new_->fa_slen;
        leaf_push_suffix(tp, l);
    }
    return 0;
}

void fib_remove_alias(struct trie *t, struct key_vector *tp, struct key_vector *l, struct fib_alias *old)
{
    struct hlist_node **pprev = old->fa_list.pprev;
    struct fib_alias *fa = hlist_entry(pprev, struct fib_alias, fa_list.next);
    hlist_del_rcu(&old->fa_list);
    if (hlist_empty(&l->leaf)) {
        put_child_root(tp, l->key, nullptr);
        node_free(l);
        trie_rebalance(t, tp);
        return;
    }
    if (*pprev)
        return;
    l->slen = fa->fa_slen;
    leaf_pull_suffix(tp, l);
}

// The first leaf with a key at least *key (in key order), under RCU.
struct key_vector *leaf_walk_rcu(struct key_vector **tn, u32 key)
{
    struct key_vector *pn, *n = *tn;
    unsigned long cindex;
    do {
        pn = n;
        cindex = key ? get_index(key, pn) : 0;
        if (cindex >> pn->bits)
            break;
        n = get_child_rcu(pn, cindex++);
        if (!n)
            break;
        if (IS_LEAF(n) && (n->key >= key))
            goto found;
    } while (IS_TNODE(n));
    while (!IS_TRIE(pn)) {
        if (cindex >= (1ul << pn->bits)) {
            u32 pkey = pn->key;
            pn = node_parent_rcu(pn);
            cindex = get_index(pkey, pn) + 1;
            continue;
        }
        n = get_child_rcu(pn, cindex++);
        if (!n)
            continue;
        if (IS_LEAF(n))
            goto found;
        pn = n;
        cindex = 0;
    }
    *tn = pn;
    return nullptr;
found:
    *tn = pn;
    return n;
}

}  // namespace

extern "C" {

void __init fib_trie_init(void)
{
    fn_alias_kmem = kmem_cache_create("ip_fib_alias", sizeof(struct fib_alias), 0, SLAB_PANIC, nullptr);
    trie_leaf_kmem = kmem_cache_create("ip_fib_trie", LEAF_SIZE, 0, SLAB_PANIC, nullptr);
}

struct fib_table *fib_trie_table(u32 id, struct fib_table *alias)
{
    size_t sz = sizeof(struct fib_table);
    if (!alias)
        sz += sizeof(struct trie);
    auto *tb = static_cast<struct fib_table *>(kzalloc(sz, GFP_KERNEL));
    if (!tb)
        return nullptr;
    tb->tb_id = id;
    tb->tb_num_default = 0;
    tb->tb_default = -1;
    tb->tb_data = alias ? alias->__data : tb->__data;
    if (alias)
        return tb;
    auto *t = reinterpret_cast<struct trie *>(tb->tb_data);
    t->kv[0].pos = KEYLENGTH;
    t->kv[0].slen = KEYLENGTH;
    return tb;
}

void fib_free_table(struct fib_table *tb) { kfree_rcu(tb, rcu); }

int fib_table_insert(struct fib_table *tb, struct fib_config *cfg)
{
    auto *t = reinterpret_cast<struct trie *>(tb->tb_data);
    struct fib_alias *fa, *new_fa;
    struct key_vector *l, *tp;
    struct fib_info *fi;
    u8 plen = cfg->fc_dst_len, slen = (u8)(KEYLENGTH - plen), tos = cfg->fc_tos;
    u32 key;
    int err;
    if (plen > KEYLENGTH)
        return -EINVAL;
    key = ntohl(cfg->fc_dst);
    if ((plen < KEYLENGTH) && (key << plen))
        return -EINVAL;
    fi = fib_create_info(cfg);
    if (IS_ERR(fi))
        return (int)PTR_ERR(fi);
    l = fib_find_node(t, &tp, key);
    fa = l ? fib_find_alias(&l->leaf, slen, tos, fi->fib_priority, tb->tb_id) : nullptr;

    if (fa && fa->fa_tos == tos && fa->fa_info->fib_priority == fi->fib_priority) {
        struct fib_alias *fa_first, *fa_match = nullptr;
        err = -EEXIST;
        if (cfg->fc_nlflags & NLM_F_EXCL)
            goto out;
        fa_first = fa;
        for (; fa; fa = hlist_entry_safe(fa->fa_list.next, struct fib_alias, fa_list)) {
            if ((fa->fa_slen != slen) || (fa->tb_id != tb->tb_id) || (fa->fa_tos != tos))
                break;
            if (fa->fa_info->fib_priority != fi->fib_priority)
                break;
            if (fa->fa_type == cfg->fc_type && fa->fa_info == fi) {
                fa_match = fa;
                break;
            }
        }
        if (cfg->fc_nlflags & NLM_F_REPLACE) {
            fa = fa_first;
            if (fa_match) {
                if (fa == fa_match)
                    err = 0;
                goto out;
            }
            err = -ENOBUFS;
            new_fa = static_cast<struct fib_alias *>(kmem_cache_alloc(fn_alias_kmem, GFP_KERNEL));
            if (!new_fa)
                goto out;
            struct fib_info *fi_drop = fa->fa_info;
            new_fa->fa_tos = fa->fa_tos;
            new_fa->fa_info = fi;
            new_fa->fa_type = cfg->fc_type;
            u8 state = fa->fa_state;
            new_fa->fa_state = state & ~FA_S_ACCESSED;
            new_fa->fa_slen = fa->fa_slen;
            new_fa->tb_id = tb->tb_id;
            fa_replace_rcu(&fa->fa_list, &new_fa->fa_list);
            alias_free_mem_rcu(fa);
            fib_release_info(fi_drop);
            if (state & FA_S_ACCESSED)
                rt_cache_flush(&init_net);
            rtmsg_fib(RTM_NEWROUTE, htonl(key), new_fa, plen, tb->tb_id, cfg, NLM_F_REPLACE);
            return 0;
        }
        if (fa_match)
            goto out;
        // Appended: before the first alias past the group (fa stopped
        // there, or at its end), otherwise before the group.
        if (!(cfg->fc_nlflags & NLM_F_APPEND))
            fa = fa_first;
    }
    err = -ENOENT;
    if (!(cfg->fc_nlflags & NLM_F_CREATE))
        goto out;
    err = -ENOBUFS;
    new_fa = static_cast<struct fib_alias *>(kmem_cache_alloc(fn_alias_kmem, GFP_KERNEL));
    if (!new_fa)
        goto out;
    new_fa->fa_info = fi;
    new_fa->fa_tos = tos;
    new_fa->fa_type = cfg->fc_type;
    new_fa->fa_state = 0;
    new_fa->fa_slen = slen;
    new_fa->tb_id = tb->tb_id;
    INIT_HLIST_NODE(&new_fa->fa_list);
    err = fib_insert_alias(t, tp, l, new_fa, fa, key);
    if (err)
        goto out_free_new_fa;
    if (!plen)
        tb->tb_num_default++;
    rt_cache_flush(&init_net);
    rtmsg_fib(RTM_NEWROUTE, htonl(key), new_fa, plen, new_fa->tb_id, cfg, 0);
    return 0;
out_free_new_fa:
    kmem_cache_free(fn_alias_kmem, new_fa);
out:
    fib_release_info(fi);
    return err;
}

int fib_table_lookup(struct fib_table *tb, const struct flowi4 *flp, struct fib_result *res, int fib_flags)
{
    auto *t = reinterpret_cast<struct trie *>(tb->tb_data);
    const u32 key = ntohl(flp->daddr);
    struct key_vector *n, *pn;
    struct fib_alias *fa;
    struct key_vector **cptr;
    unsigned long index;
    u32 cindex;

    pn = t->kv;
    cindex = 0;
    n = get_child_rcu(pn, cindex);
    if (!n)
        return -EAGAIN;

    // Descend to the longest matching leaf.
    for (;;) {
        index = get_index(key, n);
        if (index >> n->bits)
            break;
        if (IS_LEAF(n))
            goto found;
        if (n->slen > n->pos) {
            pn = n;
            cindex = (u32)index;
        }
        n = get_child_rcu(n, index);
        if (unlikely(!n))
            goto backtrace;
    }

    for (;;) {
        cptr = n->tnode;
        // The key must share the node's prefix down to its lowest set bit,
        // and the subtree must hold something shorter than this node.
        if (unlikely((key ^ n->key) & (n->key | -n->key)) || n->slen == n->pos)
            goto backtrace;
        if (unlikely(IS_LEAF(n)))
            break;
        while ((n = READ_ONCE(*cptr)) == nullptr) {
        backtrace:
            while (!cindex) {
                u32 pkey = pn->key;
                if (IS_TRIE(pn))
                    return -EAGAIN;
                pn = node_parent_rcu(pn);
                cindex = (u32)get_index(pkey, pn);
            }
            cindex &= cindex - 1;
            cptr = &pn->tnode[cindex];
        }
    }

found:
    index = key ^ n->key;
    hlist_for_each_entry_rcu(fa, &n->leaf, fa_list) {
        struct fib_info *fi = fa->fa_info;
        if ((index >= (1ul << fa->fa_slen)) && (fa->fa_slen != KEYLENGTH))
            continue;
        if (fa->fa_tos && fa->fa_tos != flp->flowi4_tos)
            continue;
        if (fi->fib_dead)
            continue;
        if (fa->fa_info->fib_scope < flp->flowi4_scope)
            continue;
        if (!(fa->fa_state & FA_S_ACCESSED))
            fa->fa_state |= FA_S_ACCESSED;
        int err = fib_props[fa->fa_type].error;
        if (unlikely(err < 0))
            return err;
        if (fi->fib_flags & RTNH_F_DEAD)
            continue;
        for (int nhsel = 0; nhsel < fi->fib_nhs; nhsel++) {
            const struct fib_nh *nh = &fi->fib_nh[nhsel];
            if (nh->nh_flags & RTNH_F_DEAD)
                continue;
            if (flp->flowi4_oif && flp->flowi4_oif != nh->nh_oif)
                continue;
            if (!(fib_flags & FIB_LOOKUP_NOREF))
                atomic_inc(&fi->fib_clntref);
            res->prefixlen = (unsigned char)(KEYLENGTH - fa->fa_slen);
            res->nh_sel = (unsigned char)nhsel;
            res->type = fa->fa_type;
            res->scope = fi->fib_scope;
            res->fi = fi;
            res->table = tb;
            res->fa_head = &n->leaf;
            return 0;
        }
    }
    goto backtrace;
}

int fib_table_delete(struct fib_table *tb, struct fib_config *cfg)
{
    auto *t = reinterpret_cast<struct trie *>(tb->tb_data);
    struct fib_alias *fa, *fa_to_delete;
    struct key_vector *l, *tp;
    u8 plen = cfg->fc_dst_len, slen = (u8)(KEYLENGTH - plen), tos = cfg->fc_tos;
    u32 key;
    if (plen > KEYLENGTH)
        return -EINVAL;
    key = ntohl(cfg->fc_dst);
    if ((plen < KEYLENGTH) && (key << plen))
        return -EINVAL;
    l = fib_find_node(t, &tp, key);
    if (!l)
        return -ESRCH;
    fa = fib_find_alias(&l->leaf, slen, tos, 0, tb->tb_id);
    if (!fa)
        return -ESRCH;
    fa_to_delete = nullptr;
    for (; fa; fa = hlist_entry_safe(fa->fa_list.next, struct fib_alias, fa_list)) {
        struct fib_info *fi = fa->fa_info;
        if ((fa->fa_slen != slen) || (fa->tb_id != tb->tb_id) || (fa->fa_tos != tos))
            break;
        if ((!cfg->fc_type || fa->fa_type == cfg->fc_type) &&
            (cfg->fc_scope == RT_SCOPE_NOWHERE || fa->fa_info->fib_scope == cfg->fc_scope) &&
            (!cfg->fc_prefsrc || fi->fib_prefsrc == cfg->fc_prefsrc) &&
            (!cfg->fc_protocol || fi->fib_protocol == cfg->fc_protocol) && fib_nh_match(cfg, fi) == 0) {
            fa_to_delete = fa;
            break;
        }
    }
    if (!fa_to_delete)
        return -ESRCH;
    rtmsg_fib(RTM_DELROUTE, htonl(key), fa_to_delete, plen, tb->tb_id, cfg, 0);
    if (!plen)
        tb->tb_num_default--;
    fib_remove_alias(t, tp, l, fa_to_delete);
    if (fa_to_delete->fa_state & FA_S_ACCESSED)
        rt_cache_flush(&init_net);
    fib_release_info(fa_to_delete->fa_info);
    alias_free_mem_rcu(fa_to_delete);
    return 0;
}

}  // extern "C"

namespace {

// Walks the trie from the top, depth first in reverse slot order, taking
// out the aliases `drop` names (releasing their route information when
// asked); emptied leaves go, nodes are resized on the way up. Returns how
// many aliases went.
template <typename Drop>
int trie_remove_aliases(struct trie *t, Drop drop, bool release)
{
    struct key_vector *pn = t->kv;
    unsigned long cindex = 1;
    struct hlist_node *tmp;
    struct fib_alias *fa;
    int found = 0;
    for (;;) {
        struct key_vector *n;
        if (!(cindex--)) {
            u32 pkey = pn->key;
            if (IS_TRIE(pn))
                break;
            pn = resize(t, pn);
            cindex = get_index(pkey, pn);
            continue;
        }
        n = get_child(pn, cindex);
        if (!n)
            continue;
        if (IS_TNODE(n)) {
            pn = n;
            cindex = 1ul << n->bits;
            continue;
        }
        unsigned char slen = 0;
        hlist_for_each_entry_safe(fa, tmp, &n->leaf, fa_list) {
            if (!drop(fa)) {
                slen = fa->fa_slen;
                continue;
            }
            hlist_del_rcu(&fa->fa_list);
            if (release)
                fib_release_info(fa->fa_info);
            alias_free_mem_rcu(fa);
            found++;
        }
        n->slen = slen;
        if (hlist_empty(&n->leaf)) {
            put_child_root(pn, n->key, nullptr);
            node_free(n);
        }
    }
    return found;
}

// A table built here and never published: everything in it goes.
void fib_trie_free(struct fib_table *tb)
{
    trie_remove_aliases(reinterpret_cast<struct trie *>(tb->tb_data), [](struct fib_alias *) { return true; }, false);
    kfree(tb);
}

}  // namespace

extern "C" {

int fib_table_flush(struct fib_table *tb)
{
    u32 id = tb->tb_id;
    int found = trie_remove_aliases(
        reinterpret_cast<struct trie *>(tb->tb_data),
        [id](struct fib_alias *fa) { return fa->fa_info && (fa->fa_info->fib_flags & RTNH_F_DEAD) && fa->tb_id == id; },
        true);
    return found;
}

// After the split the other table holds its own copies of these aliases
// (and their route information), so nothing is released here.
void fib_table_flush_external(struct fib_table *tb)
{
    u32 id = tb->tb_id;
    trie_remove_aliases(reinterpret_cast<struct trie *>(tb->tb_data),
                        [id](struct fib_alias *fa) { return fa->tb_id != id; }, false);
}

struct fib_table *fib_trie_unmerge(struct fib_table *oldtb)
{
    if (oldtb->tb_data == oldtb->__data)
        return oldtb;
    struct fib_table *local_tb = fib_trie_table(RT_TABLE_LOCAL, nullptr);
    if (!local_tb)
        return nullptr;
    auto *ot = reinterpret_cast<struct trie *>(oldtb->tb_data);
    auto *lt = reinterpret_cast<struct trie *>(local_tb->tb_data);
    struct key_vector *l, *tp = ot->kv;
    u32 key = 0;
    while ((l = leaf_walk_rcu(&tp, key)) != nullptr) {
        struct fib_alias *fa;
        hlist_for_each_entry(fa, &l->leaf, fa_list) {
            if (fa->tb_id != local_tb->tb_id)
                continue;
            auto *new_fa = static_cast<struct fib_alias *>(kmem_cache_alloc(fn_alias_kmem, GFP_KERNEL));
            if (!new_fa)
                goto out;
            memcpy(new_fa, fa, sizeof(*fa));
            INIT_HLIST_NODE(&new_fa->fa_list);
            struct key_vector *local_tp;
            struct key_vector *local_l = fib_find_node(lt, &local_tp, l->key);
            if (fib_insert_alias(lt, local_tp, local_l, new_fa, nullptr, l->key)) {
                kmem_cache_free(fn_alias_kmem, new_fa);
                goto out;
            }
        }
        key = l->key + 1;
        if (key < l->key)
            break;
    }
    return local_tb;
out:
    fib_trie_free(local_tb);
    return nullptr;
}

// Dump: one route message per alias of this table, in key order. The
// callback keeps the key to resume from (args[2]), the alias index within
// that leaf (args[3]) and the number of leaves done (args[4]).
int fib_table_dump(struct fib_table *tb, struct sk_buff *skb, struct netlink_callback *cb)
{
    auto *t = reinterpret_cast<struct trie *>(tb->tb_data);
    struct key_vector *l, *tp = t->kv;
    long s_i = cb->args[3];
    long count = cb->args[4];
    u32 key = (u32)cb->args[2];
    while ((l = leaf_walk_rcu(&tp, key)) != nullptr) {
        int i = 0;
        struct fib_alias *fa;
        hlist_for_each_entry_rcu(fa, &l->leaf, fa_list) {
            if (i < s_i || tb->tb_id != fa->tb_id) {
                i++;
                continue;
            }
            if (fib_dump_info(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWROUTE, tb->tb_id,
                              fa->fa_type, htonl(l->key), KEYLENGTH - fa->fa_slen, fa->fa_tos, fa->fa_info,
                              NLM_F_MULTI) < 0) {
                cb->args[4] = count;
                cb->args[3] = i;
                cb->args[2] = l->key;
                return -1;
            }
            i++;
        }
        s_i = 0;
        count++;
        key = l->key + 1;
        if (key < l->key)
            break;  // the last key of the space
    }
    cb->args[4] = count;
    cb->args[3] = 0;
    cb->args[2] = key;
    return (int)skb->len;
}

}  // extern "C"

// ---- /proc/net/fib_trie and /proc/net/route ----

namespace {

struct fib_trie_iter {
    struct seq_net_private p;
    struct fib_table *tb;
    struct key_vector *tnode;
    unsigned int index;
    unsigned int depth;
};

struct key_vector *fib_trie_get_next(struct fib_trie_iter *iter)
{
    unsigned long cindex = iter->index;
    struct key_vector *pn = iter->tnode;
    while (!IS_TRIE(pn)) {
        while (cindex < child_length(pn)) {
            struct key_vector *n = get_child_rcu(pn, cindex++);
            if (!n)
                continue;
            if (IS_LEAF(n)) {
                iter->tnode = pn;
                iter->index = (unsigned)cindex;
            } else {
                iter->tnode = n;
                iter->index = 0;
                ++iter->depth;
            }
            return n;
        }
        u32 pkey = pn->key;
        pn = node_parent_rcu(pn);
        cindex = get_index(pkey, pn) + 1;
        --iter->depth;
    }
    iter->tnode = pn;
    iter->index = 0;
    return nullptr;
}

struct key_vector *fib_trie_get_first(struct fib_trie_iter *iter, struct trie *t)
{
    if (!t)
        return nullptr;
    struct key_vector *pn = t->kv;
    struct key_vector *n = get_child_rcu(pn, 0);
    if (!n)
        return nullptr;
    if (IS_TNODE(n)) {
        iter->tnode = n;
        iter->index = 0;
        iter->depth = 1;
    } else {
        iter->tnode = pn;
        iter->index = 0;
        iter->depth = 0;
    }
    return n;
}

// The tables in their hash order.
extern "C" struct hlist_head *fib_table_hash_heads(void);
constexpr int FIB_TABLE_HASHSZ = 256;

struct key_vector *fib_trie_get_idx(struct seq_file *seq, loff_t pos)
{
    auto *iter = static_cast<struct fib_trie_iter *>(seq->private_);
    loff_t idx = 0;
    struct hlist_head *heads = fib_table_hash_heads();
    for (int h = 0; h < FIB_TABLE_HASHSZ; h++) {
        struct fib_table *tb;
        hlist_for_each_entry_rcu(tb, &heads[h], tb_hlist) {
            struct key_vector *n;
            for (n = fib_trie_get_first(iter, reinterpret_cast<struct trie *>(tb->tb_data)); n;
                 n = fib_trie_get_next(iter)) {
                if (pos == idx++) {
                    iter->tb = tb;
                    return n;
                }
            }
        }
    }
    return nullptr;
}

void *fib_trie_seq_start(struct seq_file *seq, loff_t *pos)
{
    rcu_read_lock();
    return fib_trie_get_idx(seq, *pos);
}

void *fib_trie_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    auto *iter = static_cast<struct fib_trie_iter *>(seq->private_);
    struct fib_table *tb = iter->tb;
    struct hlist_head *heads = fib_table_hash_heads();
    ++*pos;
    struct key_vector *n = fib_trie_get_next(iter);
    if (n)
        return n;
    // Next table: the rest of this chain, then the following chains.
    unsigned int h = tb->tb_id & (FIB_TABLE_HASHSZ - 1);
    struct hlist_node *tb_node;
    while ((tb_node = READ_ONCE(tb->tb_hlist.next)) != nullptr) {
        tb = hlist_entry(tb_node, struct fib_table, tb_hlist);
        n = fib_trie_get_first(iter, reinterpret_cast<struct trie *>(tb->tb_data));
        if (n)
            goto found;
    }
    while (++h < FIB_TABLE_HASHSZ) {
        hlist_for_each_entry_rcu(tb, &heads[h], tb_hlist) {
            n = fib_trie_get_first(iter, reinterpret_cast<struct trie *>(tb->tb_data));
            if (n)
                goto found;
        }
    }
    return nullptr;
found:
    iter->tb = tb;
    return n;
}

void fib_trie_seq_stop(struct seq_file *, void *) { rcu_read_unlock(); }

void seq_indent(struct seq_file *seq, int n)
{
    while (n-- > 0)
        seq_puts(seq, "   ");
}

const char *rtn_scope(char *buf, size_t len, unsigned char s)
{
    switch (s) {
    case RT_SCOPE_UNIVERSE:
        return "universe";
    case RT_SCOPE_SITE:
        return "site";
    case RT_SCOPE_LINK:
        return "link";
    case RT_SCOPE_HOST:
        return "host";
    case RT_SCOPE_NOWHERE:
        return "nowhere";
    default:
        snprintf(buf, len, "scope=%d", s);
        return buf;
    }
}

const char *const rtn_type_names[RTN_MAX + 1] = {
    "UNSPEC", "UNICAST", "LOCAL", "BROADCAST", "ANYCAST", "MULTICAST",
    "BLACKHOLE", "UNREACHABLE", "PROHIBIT", "THROW", "NAT", "XRESOLVE",
};

const char *rtn_type(char *buf, size_t len, unsigned int t)
{
    if (t < RTN_MAX + 1 && rtn_type_names[t])
        return rtn_type_names[t];
    snprintf(buf, len, "type %u", t);
    return buf;
}

void fib_table_print(struct seq_file *seq, struct fib_table *tb)
{
    if (tb->tb_id == RT_TABLE_LOCAL)
        seq_puts(seq, "Local:\n");
    else if (tb->tb_id == RT_TABLE_MAIN)
        seq_puts(seq, "Main:\n");
    else
        seq_printf(seq, "Id %d:\n", tb->tb_id);
}

int fib_trie_seq_show(struct seq_file *seq, void *v)
{
    auto *iter = static_cast<struct fib_trie_iter *>(seq->private_);
    auto *n = static_cast<struct key_vector *>(v);
    if (IS_TRIE(node_parent_rcu(n)))
        fib_table_print(seq, iter->tb);
    if (IS_TNODE(n)) {
        u32 prf = htonl(n->key);
        seq_indent(seq, (int)iter->depth - 1);
        seq_printf(seq, "  +-- %pI4/%zu %u %u %u\n", &prf, (size_t)(KEYLENGTH - n->pos - n->bits), n->bits,
                   tn_info(n)->full_children, tn_info(n)->empty_children);
    } else {
        u32 val = htonl(n->key);
        struct fib_alias *fa;
        seq_indent(seq, (int)iter->depth);
        seq_printf(seq, "  |-- %pI4\n", &val);
        hlist_for_each_entry_rcu(fa, &n->leaf, fa_list) {
            char buf1[32], buf2[32];
            seq_indent(seq, (int)iter->depth + 1);
            seq_printf(seq, "  /%zu %s %s", (size_t)(KEYLENGTH - fa->fa_slen),
                       rtn_scope(buf1, sizeof(buf1), fa->fa_info->fib_scope),
                       rtn_type(buf2, sizeof(buf2), fa->fa_type));
            if (fa->fa_tos)
                seq_printf(seq, " tos=%d", fa->fa_tos);
            seq_putc(seq, '\n');
        }
    }
    return 0;
}

const struct seq_operations fib_trie_seq_ops = {
    .start = fib_trie_seq_start,
    .stop = fib_trie_seq_stop,
    .next = fib_trie_seq_next,
    .show = fib_trie_seq_show,
};

int fib_trie_seq_open(struct inode *inode, struct file *file)
{
    return seq_open_net(inode, file, &fib_trie_seq_ops, sizeof(struct fib_trie_iter));
}

const struct file_operations fib_trie_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = fib_trie_seq_open,
    .release = seq_release_net,
};

// /proc/net/route: the main table's leaves in key order.
struct fib_route_iter {
    struct seq_net_private p;
    struct fib_table *main_tb;
    struct key_vector *tnode;
    loff_t pos;
    u32 key;
};

struct key_vector *fib_route_get_idx(struct fib_route_iter *iter, loff_t pos)
{
    struct key_vector *l, **tp = &iter->tnode;
    u32 key;
    if (iter->pos > 0 && pos >= iter->pos) {
        key = iter->key;
    } else {
        iter->pos = 1;
        key = 0;
    }
    pos -= iter->pos;
    while ((l = leaf_walk_rcu(tp, key)) && (pos-- > 0)) {
        key = l->key + 1;
        iter->pos++;
        l = nullptr;
        if (!key)
            break;
    }
    if (l)
        iter->key = l->key;
    else
        iter->pos = 0;
    return l;
}

void *fib_route_seq_start(struct seq_file *seq, loff_t *pos)
{
    auto *iter = static_cast<struct fib_route_iter *>(seq->private_);
    rcu_read_lock();
    struct fib_table *tb = fib_get_table(seq_file_net(seq), RT_TABLE_MAIN);
    if (!tb)
        return nullptr;
    iter->main_tb = tb;
    auto *t = reinterpret_cast<struct trie *>(tb->tb_data);
    iter->tnode = t->kv;
    if (*pos != 0)
        return fib_route_get_idx(iter, *pos);
    iter->pos = 0;
    iter->key = 0;
    return SEQ_START_TOKEN;
}

void *fib_route_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    auto *iter = static_cast<struct fib_route_iter *>(seq->private_);
    struct key_vector *l = nullptr;
    u32 key = iter->key;
    ++*pos;
    if (v != SEQ_START_TOKEN)
        key++;
    if (v == SEQ_START_TOKEN || key)
        l = leaf_walk_rcu(&iter->tnode, key);
    if (l) {
        iter->key = l->key;
        iter->pos++;
    } else {
        iter->pos = 0;
    }
    return l;
}

void fib_route_seq_stop(struct seq_file *, void *) { rcu_read_unlock(); }

unsigned int fib_flag_trans(int type, u32 mask, const struct fib_info *fi)
{
    unsigned int flags = 0;
    if (type == RTN_UNREACHABLE || type == RTN_PROHIBIT)
        flags = RTF_REJECT;
    if (fi && fi->fib_nh->nh_gw)
        flags |= RTF_GATEWAY;
    if (mask == htonl(0xFFFFFFFF))
        flags |= RTF_HOST;
    flags |= RTF_UP;
    return flags;
}

int fib_route_seq_show(struct seq_file *seq, void *v)
{
    auto *iter = static_cast<struct fib_route_iter *>(seq->private_);
    struct fib_table *tb = iter->main_tb;
    if (v == SEQ_START_TOKEN) {
        seq_printf(seq, "%-127s\n",
                   "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT");
        return 0;
    }
    auto *l = static_cast<struct key_vector *>(v);
    u32 prefix = htonl(l->key);
    struct fib_alias *fa;
    hlist_for_each_entry_rcu(fa, &l->leaf, fa_list) {
        const struct fib_info *fi = fa->fa_info;
        u32 mask = inet_make_mask(KEYLENGTH - fa->fa_slen);
        if (fa->fa_type == RTN_BROADCAST || fa->fa_type == RTN_MULTICAST)
            continue;
        if (fa->tb_id != tb->tb_id)
            continue;
        unsigned int flags = fib_flag_trans(fa->fa_type, mask, fi);
        // Each record fills 127 columns before its newline.
        size_t start = seq->count;
        if (fi)
            seq_printf(seq, "%s\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u",
                       fi->fib_nh->nh_dev ? fi->fib_nh->nh_dev->name : "*", prefix, fi->fib_nh->nh_gw, flags, 0,
                       0, fi->fib_priority, mask,
                       (fi->fib_metrics[RTAX_ADVMSS - 1] ? fi->fib_metrics[RTAX_ADVMSS - 1] + 40 : 0),
                       fi->fib_metrics[RTAX_WINDOW - 1], fi->fib_metrics[RTAX_RTT - 1] >> 3);
        else
            seq_printf(seq, "*\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u", prefix, 0, flags, 0, 0, 0, mask,
                       0, 0, 0);
        size_t used = seq->count - start;
        if (used < 127)
            seq_printf(seq, "%*s", (int)(127 - used), "");
        seq_putc(seq, '\n');
    }
    return 0;
}

const struct seq_operations fib_route_seq_ops = {
    .start = fib_route_seq_start,
    .stop = fib_route_seq_stop,
    .next = fib_route_seq_next,
    .show = fib_route_seq_show,
};

int fib_route_seq_open(struct inode *inode, struct file *file)
{
    return seq_open_net(inode, file, &fib_route_seq_ops, sizeof(struct fib_route_iter));
}

const struct file_operations fib_route_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = fib_route_seq_open,
    .release = seq_release_net,
};

// ---- /proc/net/fib_triestat ----

struct trie_stat {
    unsigned int totdepth, maxdepth, tnodes, leaves, nullpointers, prefixes;
    unsigned int nodesizes[KEYLENGTH];
};

void trie_stat_leaf(struct trie_stat *st, struct key_vector *l, unsigned int depth)
{
    st->leaves++;
    st->totdepth += depth;
    if (depth > st->maxdepth)
        st->maxdepth = depth;
    struct fib_alias *fa;
    hlist_for_each_entry_rcu(fa, &l->leaf, fa_list)
        st->prefixes++;
}

// An internal node at depth d: its leaves are at d, its internal
// children at d + 1.
void trie_stat_tnode(struct trie_stat *st, struct key_vector *tn, unsigned int depth)
{
    st->tnodes++;
    if (tn->bits < KEYLENGTH)
        st->nodesizes[tn->bits]++;
    st->nullpointers += tn_info(tn)->empty_children;
    for (unsigned long i = 0; i < child_length(tn); i++) {
        struct key_vector *n = get_child_rcu(tn, i);
        if (!n)
            continue;
        if (IS_LEAF(n))
            trie_stat_leaf(st, n, depth);
        else
            trie_stat_tnode(st, n, depth + 1);
    }
}

int fib_triestat_seq_show(struct seq_file *seq, void *)
{
    seq_printf(seq, "Basic info: size of leaf: %d bytes, size of tnode: %d bytes.\n", 32, 28);
    struct hlist_head *heads = fib_table_hash_heads();
    rcu_read_lock();
    for (int h = 0; h < FIB_TABLE_HASHSZ; h++) {
        struct fib_table *tb;
        hlist_for_each_entry_rcu(tb, &heads[h], tb_hlist) {
            auto *t = reinterpret_cast<struct trie *>(tb->tb_data);
            if (!t)
                continue;
            fib_table_print(seq, tb);
            struct trie_stat st = {};
            struct key_vector *root = get_child_rcu(t->kv, 0);
            if (root) {
                if (IS_LEAF(root))
                    trie_stat_leaf(&st, root, 0);
                else
                    trie_stat_tnode(&st, root, 1);
            }
            unsigned int avdepth = st.leaves ? st.totdepth * 100 / st.leaves : 0;
            seq_printf(seq, "\tAver depth:     %u.%02d\n", avdepth / 100, (int)(avdepth % 100));
            seq_printf(seq, "\tMax depth:      %u\n", st.maxdepth);
            seq_printf(seq, "\tLeaves:         %u\n", st.leaves);
            seq_printf(seq, "\tPrefixes:       %u\n", st.prefixes);
            seq_printf(seq, "\tInternal nodes: %u\n\t", st.tnodes);
            int max = KEYLENGTH;
            while (max > 0 && st.nodesizes[max - 1] == 0)
                max--;
            unsigned int pointers = 0;
            for (int i = 1; i < max; i++) {
                if (st.nodesizes[i] != 0) {
                    seq_printf(seq, "  %u: %u", i, st.nodesizes[i]);
                    pointers += (1u << i) * st.nodesizes[i];
                }
            }
            seq_putc(seq, '\n');
            seq_printf(seq, "\tPointers: %u\n", pointers);
            seq_printf(seq, "Null ptrs: %u\n", st.nullpointers);
            seq_printf(seq, "Total size: %u  kB\n",
                       (32 * st.leaves + 28 * st.prefixes + 28 * st.tnodes + 4 * pointers + 1023) / 1024);
        }
    }
    rcu_read_unlock();
    return 0;
}

int fib_triestat_seq_open(struct inode *inode, struct file *file)
{
    return single_open(file, fib_triestat_seq_show, nullptr);
}

const struct file_operations fib_triestat_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = fib_triestat_seq_open,
    .release = single_release,
};

}  // namespace

extern "C" int fib_proc_init(struct net *net)
{
    if (!proc_create("fib_trie", 0444, net->proc_net, &fib_trie_fops))
        return -ENOMEM;
    if (!proc_create("fib_triestat", 0444, net->proc_net, &fib_triestat_fops))
        goto out_trie;
    if (!proc_create("route", 0444, net->proc_net, &fib_route_fops))
        goto out_triestat;
    return 0;
out_triestat:
    remove_proc_entry("fib_triestat", net->proc_net);
out_trie:
    remove_proc_entry("fib_trie", net->proc_net);
    return -ENOMEM;
}

extern "C" void fib_proc_exit(struct net *net)
{
    remove_proc_entry("fib_trie", net->proc_net);
    remove_proc_entry("fib_triestat", net->proc_net);
    remove_proc_entry("route", net->proc_net);
}
