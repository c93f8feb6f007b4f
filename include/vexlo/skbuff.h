/* Socket buffers: the record of one packet with four pointers into a
 * separately allocated data area whose end holds the shared information
 * (page fragments, the fragment list, segmentation parameters and the data
 * reference count). Header positions are 16-bit offsets from head. */
#pragma once

#include <vexlo/atomic.h>
#include <vexlo/bug.h>
#include <vexlo/compiler.h>
#include <vexlo/gfp.h>
#include <vexlo/mm.h>
#include <vexlo/spinlock.h>
#include <vexlo/string.h>
#include <vexlo/types.h>

struct sock;
struct net_device;
struct napi_struct;
struct page;

#define CHECKSUM_NONE 0
#define CHECKSUM_UNNECESSARY 1
#define CHECKSUM_COMPLETE 2
#define CHECKSUM_PARTIAL 3

#define SKB_FCLONE_UNAVAILABLE 0
#define SKB_FCLONE_ORIG 1
#define SKB_FCLONE_CLONE 2

#define SKB_ALLOC_FCLONE 0x01
#define SKB_ALLOC_RX 0x02
#define SKB_ALLOC_NAPI 0x04

#define PACKET_HOST 0
#define PACKET_BROADCAST 1
#define PACKET_MULTICAST 2
#define PACKET_OTHERHOST 3
#define PACKET_OUTGOING 4
#define PACKET_LOOPBACK 5
#define PACKET_USER 6    // netlink traffic to or from a user socket, as a tap sees it
#define PACKET_KERNEL 7  // netlink traffic of a kernel socket

#define MAX_SKB_FRAGS 17
#define SMP_CACHE_BYTES 64
#define SKB_DATA_ALIGN(x) (((x) + (SMP_CACHE_BYTES - 1)) & ~(SMP_CACHE_BYTES - 1))
#define NET_SKB_PAD 64
#define NET_IP_ALIGN 2

#define SKBTX_HW_TSTAMP 0x01
#define SKBTX_SW_TSTAMP 0x02
#define SKBTX_DEV_ZEROCOPY 0x08
#define SKBTX_SHARED_FRAG 0x20
#define SKBTX_SCHED_TSTAMP 0x40
#define SKBTX_ACK_TSTAMP 0x80

#define SKB_GSO_TCPV4 (1 << 0)
#define SKB_GSO_UDP (1 << 1)
#define SKB_GSO_DODGY (1 << 2)
#define SKB_GSO_TCP_ECN (1 << 3)
#define SKB_GSO_TCPV6 (1 << 4)

#define VLAN_TAG_PRESENT 0x1000
#define VLAN_HLEN 4
#define VLAN_ETH_HLEN 18

struct skb_frag {
    struct page *page;
    u16 page_offset;
    u16 size;
};
typedef struct skb_frag skb_frag_t;

struct ubuf_info {
    void (*callback)(struct ubuf_info *, bool zerocopy_success);
    void *ctx;
    unsigned long desc;
};

struct sk_buff;

struct skb_shared_info {
    u8 nr_frags;
    u8 tx_flags;
    u16 gso_size;
    u16 gso_segs;
    u16 gso_type;
    struct sk_buff *frag_list;
    s64 hwtstamps;
    u32 tskey;
    u32 ip6_frag_id;
    atomic_t dataref;  // low half: every holder; high half: payload-only holders
    void *destructor_arg;
    skb_frag_t frags[MAX_SKB_FRAGS];
};

#define SKB_DATAREF_SHIFT 16
#define SKB_DATAREF_MASK ((1 << SKB_DATAREF_SHIFT) - 1)

/* The head of a connection-tracking entry: the packets that belong to the
 * connection each hold one reference; the tracking module frees the entry
 * when the last one goes. */
struct nf_conntrack {
    atomic_t use;
};

struct sk_buff {
    struct sk_buff *next, *prev;
    s64 tstamp;
    struct sock *sk;
    struct net_device *dev;
    char cb[48] __aligned(8);  // private to the layer holding the buffer
    unsigned long dst_ref;     // dst_entry address | 1 when borrowed
    void (*destructor)(struct sk_buff *skb);
    void *sec_path;   // first word: reference count
    struct nf_conntrack *conntrack;  // a tracked connection's reference, or null
    unsigned int len, data_len;
    u16 mac_len, hdr_len;
    u16 queue_mapping;
    u8 cloned : 1, nohdr : 1, fclone : 2, peeked : 1, head_frag : 1, xmit_more : 1, flags_spare : 1;
    union {
        struct {
            u8 pkt_type : 3, pfmemalloc : 1, ignore_df : 1, conntrack_info : 3;
            u8 nf_trace : 1, ip_summed : 2, ooo_okay : 1, l4_hash : 1, sw_hash : 1, wifi_acked_valid : 1,
                wifi_acked : 1;
            u8 no_fcs : 1, encapsulation : 1, encap_hdr_csum : 1, csum_valid : 1, csum_complete_sw : 1,
                csum_level : 2, csum_bad : 1;
            u8 ndisc_nodetype : 2, ipvs_property : 1, inner_protocol_type : 1, remcsum_offload : 1,
                hdr_spare : 3;
            union {
                u32 csum;
                struct {
                    u16 csum_start;
                    u16 csum_offset;
                };
            };
            u32 priority;
            int iif;
            u32 hash;
            u16 vlan_proto;  // network order
            u16 vlan_tci;
            union {
                unsigned int napi_id;
                unsigned int sender_cpu;
            };
            u32 mark;
            u16 inner_protocol;
            u16 inner_transport_header, inner_network_header, inner_mac_header;
            u16 protocol;  // network order
            u16 transport_header, network_header, mac_header;
        };
        u8 header_block[48];
    };
    unsigned char *tail;
    unsigned char *end;
    unsigned char *head, *data;
    unsigned int truesize;
    atomic_t users;
};

static_assert(sizeof(struct skb_shared_info) <= 192 && SKB_DATA_ALIGN(sizeof(struct skb_shared_info)) == 192);
static_assert(SKB_DATA_ALIGN(sizeof(struct sk_buff)) == 192);
static_assert(__builtin_offsetof(struct sk_buff, tail) - __builtin_offsetof(struct sk_buff, header_block) == 48);

/* The sizes the charging rule counts the two records at. */
#define SKB_SHINFO_SIZE 192
#define SKB_HEAD_SIZE 192
#define SKB_TRUESIZE(x) ((x) + SKB_HEAD_SIZE + SKB_SHINFO_SIZE)

struct sk_buff_fclones {
    struct sk_buff skb1;
    struct sk_buff skb2;
    atomic_t fclone_ref;
};

struct sk_buff_head {
    struct sk_buff *next, *prev;  // a circular list through the head itself
    u32 qlen;
    spinlock_t lock;
};

struct page_frag_cache {
    struct page *page;
    u16 offset;  // end of the free region; fragments are carved downwards
    u16 size;
    unsigned int pagecnt_bias;
};

/* A page a sender fills from the front, fragment by fragment. */
struct page_frag {
    struct page *page;
    u16 offset;
    u16 size;
};

__BEGIN_C
void skb_init(void);
struct sk_buff *__alloc_skb(unsigned int size, gfp_t priority, int flags, int node);
struct sk_buff *__alloc_skb_head(gfp_t priority, int node);
struct sk_buff *__build_skb(void *data, unsigned int frag_size);
struct sk_buff *build_skb(void *data, unsigned int frag_size);
void *netdev_alloc_frag(unsigned int fragsz);
void *napi_alloc_frag(unsigned int fragsz);
void *__alloc_page_frag(struct page_frag_cache *nc, unsigned int fragsz, gfp_t gfp);
struct sk_buff *__alloc_rx_skb(unsigned int length, gfp_t gfp, int flags);
struct sk_buff *__netdev_alloc_skb(struct net_device *dev, unsigned int length, gfp_t gfp);
struct sk_buff *__napi_alloc_skb(struct napi_struct *napi, unsigned int length, gfp_t gfp);
struct sk_buff *alloc_skb_with_frags(unsigned long header_len, unsigned long data_len, int max_page_order,
                                     int *errcode, gfp_t gfp);
void kfree_skb(struct sk_buff *skb);
void consume_skb(struct sk_buff *skb);
void __kfree_skb(struct sk_buff *skb);
void kfree_skb_list(struct sk_buff *segs);
void kfree_skb_partial(struct sk_buff *skb, bool head_stolen);
void skb_release_head_state(struct sk_buff *skb);
void skb_tx_error(struct sk_buff *skb);
struct sk_buff *skb_clone(struct sk_buff *skb, gfp_t gfp);
struct sk_buff *skb_morph(struct sk_buff *dst, struct sk_buff *src);
struct sk_buff *skb_copy(const struct sk_buff *skb, gfp_t gfp);
struct sk_buff *skb_copy_expand(const struct sk_buff *skb, int newheadroom, int newtailroom, gfp_t gfp);
struct sk_buff *__pskb_copy_fclone(struct sk_buff *skb, int headroom, gfp_t gfp, bool fclone);
[[nodiscard]] int pskb_expand_head(struct sk_buff *skb, int nhead, int ntail, gfp_t gfp);
struct sk_buff *skb_realloc_headroom(struct sk_buff *skb, unsigned int headroom);
[[nodiscard]] int skb_copy_ubufs(struct sk_buff *skb, gfp_t gfp);
void skb_headers_offset_update(struct sk_buff *skb, int off);
void __copy_skb_header(struct sk_buff *dst, const struct sk_buff *src);
void skb_panic(struct sk_buff *skb, unsigned int sz, void *addr, const char msg[]) __noreturn;

void *skb_put(struct sk_buff *skb, unsigned int len);
void *pskb_put(struct sk_buff *skb, struct sk_buff *tail, int len);
void *skb_push(struct sk_buff *skb, unsigned int len);
void *skb_pull(struct sk_buff *skb, unsigned int len);
void skb_trim(struct sk_buff *skb, unsigned int len);
[[nodiscard]] int ___pskb_trim(struct sk_buff *skb, unsigned int len);
[[nodiscard]] int skb_pad(struct sk_buff *skb, int pad);
unsigned char *__pskb_pull_tail(struct sk_buff *skb, int delta);
[[nodiscard]] int skb_ensure_writable(struct sk_buff *skb, int write_len);
[[nodiscard]] int skb_copy_bits(const struct sk_buff *skb, int offset, void *to, int len);
[[nodiscard]] int skb_store_bits(struct sk_buff *skb, int offset, const void *from, int len);
void skb_add_rx_frag(struct sk_buff *skb, int i, struct page *page, int off, int size, unsigned int truesize);
void skb_coalesce_rx_frag(struct sk_buff *skb, int i, int size, unsigned int truesize);
void skb_split(struct sk_buff *skb, struct sk_buff *skb1, const u32 len);
bool skb_try_coalesce(struct sk_buff *to, struct sk_buff *from, bool *fragstolen, int *delta_truesize);
int skb_shift(struct sk_buff *tgt, struct sk_buff *skb, int shiftlen);
unsigned int skb_zerocopy_headlen(const struct sk_buff *from);
[[nodiscard]] int skb_zerocopy(struct sk_buff *to, struct sk_buff *from, int len, int hlen);
[[nodiscard]] int skb_cow_data(struct sk_buff *skb, int tailbits, struct sk_buff **trailer);
[[nodiscard]] int skb_append_datato_frags(struct sock *sk, struct sk_buff *skb,
                                          int (*getfrag)(void *from, char *to, int offset, int len, int odd,
                                                         struct sk_buff *skb),
                                          void *from, int length);
[[nodiscard]] int __skb_append_datato_frags(struct sock *sk, struct sk_buff *skb, struct page_frag *pfrag,
                                            int (*getfrag)(void *from, char *to, int offset, int len, int odd,
                                                           struct sk_buff *skb),
                                            void *from, int length);
[[nodiscard]] int skb_checksum_setup(struct sk_buff *skb, bool recalculate);
void skb_scrub_packet(struct sk_buff *skb, bool xnet);
void skb_orphan(struct sk_buff *skb);
int skb_vlan_push(struct sk_buff *skb, u16 vlan_proto, u16 vlan_tci);
int skb_vlan_pop(struct sk_buff *skb);
int __skb_vlan_pop(struct sk_buff *skb, u16 *vlan_tci);
struct sk_buff *skb_vlan_untag(struct sk_buff *skb);

void skb_queue_head(struct sk_buff_head *list, struct sk_buff *newsk);
void skb_queue_tail(struct sk_buff_head *list, struct sk_buff *newsk);
struct sk_buff *skb_dequeue(struct sk_buff_head *list);
struct sk_buff *skb_dequeue_tail(struct sk_buff_head *list);
void skb_unlink(struct sk_buff *skb, struct sk_buff_head *list);
void skb_append(struct sk_buff *old, struct sk_buff *newsk, struct sk_buff_head *list);
void skb_insert(struct sk_buff *old, struct sk_buff *newsk, struct sk_buff_head *list);
void skb_queue_purge(struct sk_buff_head *list);

u32 __skb_checksum(const struct sk_buff *skb, int offset, int len, u32 csum,
                   u32 (*update)(const void *mem, int len, u32 wsum),
                   u32 (*combine)(u32 csum, u32 csum2, int offset, int len));
u32 skb_checksum(const struct sk_buff *skb, int offset, int len, u32 csum);
u32 csum_partial_ext(const void *buff, int len, u32 sum);
u32 csum_block_add_ext(u32 csum, u32 csum2, int offset, int len);
u32 skb_copy_and_csum_bits(const struct sk_buff *skb, int offset, u8 *to, int len, u32 csum);
void skb_copy_and_csum_dev(const struct sk_buff *skb, u8 *to);
unsigned char *skb_pull_rcsum(struct sk_buff *skb, unsigned int len);
bool skb_partial_csum_set(struct sk_buff *skb, u16 start, u16 off);
u16 __skb_checksum_complete_head(struct sk_buff *skb, int len);
u16 __skb_checksum_complete(struct sk_buff *skb);
void __skb_tstamp_tx(struct sk_buff *orig_skb, const s64 *hwtstamp, struct sock *sk, int tstype);
void skb_tstamp_tx(struct sk_buff *orig_skb, const s64 *hwtstamp);
void skb_complete_tx_timestamp(struct sk_buff *skb, const s64 *hwtstamp);
void skb_complete_wifi_ack(struct sk_buff *skb, bool acked);
struct sk_buff *skb_clone_sk(struct sk_buff *skb);
void nf_conntrack_destroy(struct nf_conntrack *nfct);
__END_C

static inline void nf_conntrack_get(struct nf_conntrack *nfct)
{
    if (nfct)
        atomic_inc(&nfct->use);
}

static inline void nf_conntrack_put(struct nf_conntrack *nfct)
{
    if (nfct && atomic_dec_and_test(&nfct->use))
        nf_conntrack_destroy(nfct);
}

/* A block-by-block read of a byte range of a buffer: the linear part, each
 * fragment, then the fragment list, without copying. At most one fragment
 * page is mapped at a time, held between calls: finish or abort the read
 * before sleeping. */
struct skb_seq_state {
    u32 lower_offset;
    u32 upper_offset;
    u32 frag_idx;
    u32 stepped_offset;
    struct sk_buff *root_skb;
    struct sk_buff *cur_skb;
    u8 *frag_data;
};

struct ts_config;
struct ts_state;
struct scatterlist;
struct pipe_inode_info;
struct splice_pipe_desc;

__BEGIN_C
void skb_prepare_seq_read(struct sk_buff *skb, unsigned int from, unsigned int to, struct skb_seq_state *st);
unsigned int skb_seq_read(unsigned int consumed, const u8 **data, struct skb_seq_state *st);
void skb_abort_seq_read(struct skb_seq_state *st);
unsigned int skb_find_text(struct sk_buff *skb, unsigned int from, unsigned int to, struct ts_config *config);
int skb_to_sgvec(struct sk_buff *skb, struct scatterlist *sg, int offset, int len);
int skb_to_sgvec_nomark(struct sk_buff *skb, struct scatterlist *sg, int offset, int len);
int skb_splice_bits(struct sk_buff *skb, unsigned int offset, struct pipe_inode_info *pipe, unsigned int len,
                    unsigned int flags);
void sock_spd_release(struct splice_pipe_desc *spd, unsigned int i);
__END_C

/* ---- Inline accessors ---- */

static inline struct skb_shared_info *skb_shinfo(const struct sk_buff *skb)
{
    return reinterpret_cast<struct skb_shared_info *>(skb->end);
}
static inline bool skb_is_nonlinear(const struct sk_buff *skb) { return skb->data_len != 0; }
static inline unsigned int skb_headlen(const struct sk_buff *skb) { return skb->len - skb->data_len; }
static inline unsigned int skb_headroom(const struct sk_buff *skb) { return (unsigned)(skb->data - skb->head); }
static inline int skb_tailroom(const struct sk_buff *skb)
{
    return skb_is_nonlinear(skb) ? 0 : (int)(skb->end - skb->tail);
}
static inline unsigned int skb_end_offset(const struct sk_buff *skb) { return (unsigned)(skb->end - skb->head); }
static inline bool skb_cloned(const struct sk_buff *skb)
{
    return skb->cloned && (atomic_read(&skb_shinfo(skb)->dataref) & SKB_DATAREF_MASK) != 1;
}
static inline bool skb_header_cloned(const struct sk_buff *skb)
{
    if (!skb->cloned)
        return false;
    int dataref = atomic_read(&skb_shinfo(skb)->dataref);
    return (dataref & SKB_DATAREF_MASK) - (dataref >> SKB_DATAREF_SHIFT) != 1;
}
static inline bool skb_shared(const struct sk_buff *skb) { return atomic_read(&skb->users) != 1; }
static inline struct sk_buff *skb_get(struct sk_buff *skb)
{
    atomic_inc(&skb->users);
    return skb;
}
static inline bool skb_has_frag_list(const struct sk_buff *skb) { return skb_shinfo(skb)->frag_list != nullptr; }
static inline bool skb_is_gso(const struct sk_buff *skb) { return skb_shinfo(skb)->gso_size != 0; }
static inline bool skb_zcopy(const struct sk_buff *skb)
{
    return (skb_shinfo(skb)->tx_flags & SKBTX_DEV_ZEROCOPY) != 0;
}
/* Head locked: its data area may not be given away as a page fragment. */
static inline bool skb_head_is_locked(const struct sk_buff *skb) { return !skb->head_frag || skb_cloned(skb); }

static inline void skb_reserve(struct sk_buff *skb, int len)
{
    skb->data += len;
    skb->tail += len;
}
static inline unsigned char *skb_tail_pointer(const struct sk_buff *skb) { return skb->tail; }
static inline void skb_reset_tail_pointer(struct sk_buff *skb) { skb->tail = skb->data; }
static inline void skb_set_tail_pointer(struct sk_buff *skb, int offset) { skb->tail = skb->data + offset; }
static inline void *__skb_put(struct sk_buff *skb, unsigned int len)
{
    unsigned char *tmp = skb->tail;
    skb->tail += len;
    skb->len += len;
    return tmp;
}
static inline void *__skb_push(struct sk_buff *skb, unsigned int len)
{
    skb->data -= len;
    skb->len += len;
    return skb->data;
}
static inline void *__skb_pull(struct sk_buff *skb, unsigned int len)
{
    skb->len -= len;
    BUG_ON(skb->len < skb->data_len);
    return skb->data += len;
}
static inline void __skb_trim(struct sk_buff *skb, unsigned int len)
{
    skb->len = len;
    skb_set_tail_pointer(skb, (int)len);
}
static inline int pskb_trim(struct sk_buff *skb, unsigned int len)
{
    return len < skb->len ? ___pskb_trim(skb, len) : 0;
}
static inline bool pskb_may_pull(struct sk_buff *skb, unsigned int len)
{
    if (likely(len <= skb_headlen(skb)))
        return true;
    if (unlikely(len > skb->len))
        return false;
    return __pskb_pull_tail(skb, (int)(len - skb_headlen(skb))) != nullptr;
}
static inline int skb_linearize(struct sk_buff *skb)
{
    return skb_is_nonlinear(skb) ? (__pskb_pull_tail(skb, (int)skb->data_len) ? 0 : -12) : 0;
}
static inline int skb_padto(struct sk_buff *skb, unsigned int len)
{
    return skb->len >= len ? 0 : skb_pad(skb, (int)(len - skb->len));
}

/* Header offsets. */
static inline unsigned char *skb_mac_header(const struct sk_buff *skb) { return skb->head + skb->mac_header; }
static inline unsigned char *skb_network_header(const struct sk_buff *skb)
{
    return skb->head + skb->network_header;
}
static inline unsigned char *skb_transport_header(const struct sk_buff *skb)
{
    return skb->head + skb->transport_header;
}
static inline bool skb_mac_header_was_set(const struct sk_buff *skb) { return skb->mac_header != 0xFFFF; }
static inline bool skb_transport_header_was_set(const struct sk_buff *skb) { return skb->transport_header != 0xFFFF; }
static inline void skb_reset_mac_header(struct sk_buff *skb) { skb->mac_header = (u16)(skb->data - skb->head); }
static inline void skb_reset_network_header(struct sk_buff *skb)
{
    skb->network_header = (u16)(skb->data - skb->head);
}
static inline void skb_reset_transport_header(struct sk_buff *skb)
{
    skb->transport_header = (u16)(skb->data - skb->head);
}
static inline void skb_set_network_header(struct sk_buff *skb, int offset)
{
    skb->network_header = (u16)(skb->data - skb->head + offset);
}
static inline void skb_set_transport_header(struct sk_buff *skb, int offset)
{
    skb->transport_header = (u16)(skb->data - skb->head + offset);
}
static inline void skb_reset_mac_len(struct sk_buff *skb) { skb->mac_len = skb->network_header - skb->mac_header; }
static inline int skb_network_offset(const struct sk_buff *skb) { return (int)(skb_network_header(skb) - skb->data); }
static inline int skb_checksum_start_offset(const struct sk_buff *skb)
{
    return skb->csum_start - (int)skb_headroom(skb);
}
static inline unsigned int skb_frag_size(const skb_frag_t *frag) { return frag->size; }
static inline void *skb_frag_address(const skb_frag_t *frag)
{
    return static_cast<char *>(page_address(frag->page)) + frag->page_offset;
}
static inline void __skb_frag_ref(skb_frag_t *frag) { get_page(frag->page); }
static inline void __skb_frag_unref(skb_frag_t *frag) { put_page(frag->page); }
// A freshly allocated block whose allocation ignored the watermarks carries
// the all-ones marker in its head page's index.
static inline bool skb_page_from_reserves(struct page *page) { return compound_head(page)->index == ~0UL; }
static inline void skb_fill_page_desc(struct sk_buff *skb, int i, struct page *page, int off, int size)
{
    skb_frag_t *frag = &skb_shinfo(skb)->frags[i];
    frag->page = page;
    frag->page_offset = (u16)off;
    frag->size = (u16)size;
    skb_shinfo(skb)->nr_frags = (u8)(i + 1);
}
static inline u16 skb_get_queue_mapping(const struct sk_buff *skb) { return skb->queue_mapping; }
static inline void skb_set_queue_mapping(struct sk_buff *skb, u16 q) { skb->queue_mapping = q; }
static inline bool skb_vlan_tag_present(const struct sk_buff *skb) { return (skb->vlan_tci & VLAN_TAG_PRESENT) != 0; }

static inline struct sk_buff *alloc_skb(unsigned int size, gfp_t priority)
{
    return __alloc_skb(size, priority, 0, -1);
}
static inline struct sk_buff *alloc_skb_fclone(unsigned int size, gfp_t priority)
{
    return __alloc_skb(size, priority, SKB_ALLOC_FCLONE, -1);
}
static inline struct sk_buff *netdev_alloc_skb(struct net_device *dev, unsigned int length)
{
    return __netdev_alloc_skb(dev, length, GFP_ATOMIC);
}
static inline struct sk_buff *pskb_copy(struct sk_buff *skb, gfp_t gfp)
{
    return __pskb_copy_fclone(skb, (int)skb_headroom(skb), gfp, false);
}
static inline int skb_cow_head(struct sk_buff *skb, unsigned int headroom)
{
    int delta = 0;
    if (headroom > skb_headroom(skb))
        delta = (int)(headroom - skb_headroom(skb));
    if (delta || skb_header_cloned(skb))
        return pskb_expand_head(skb, SKB_DATA_ALIGN(delta), 0, GFP_ATOMIC);
    return 0;
}

/* Queues (the unlocked forms; the caller holds the queue's lock). */
static inline void __skb_queue_head_init(struct sk_buff_head *list)
{
    list->prev = list->next = reinterpret_cast<struct sk_buff *>(list);
    list->qlen = 0;
}
static inline void skb_queue_head_init(struct sk_buff_head *list)
{
    spin_lock_init(&list->lock);
    __skb_queue_head_init(list);
}
static inline bool skb_queue_empty(const struct sk_buff_head *list)
{
    return list->next == reinterpret_cast<const struct sk_buff *>(list);
}
static inline u32 skb_queue_len(const struct sk_buff_head *list) { return list->qlen; }
static inline struct sk_buff *skb_peek(const struct sk_buff_head *list)
{
    struct sk_buff *skb = list->next;
    return skb == reinterpret_cast<const struct sk_buff *>(list) ? nullptr : skb;
}
static inline bool skb_queue_is_last(const struct sk_buff_head *list, const struct sk_buff *skb)
{
    return skb->next == reinterpret_cast<const struct sk_buff *>(list);
}
static inline void __skb_insert(struct sk_buff *newsk, struct sk_buff *prev, struct sk_buff *next,
                                struct sk_buff_head *list)
{
    newsk->next = next;
    newsk->prev = prev;
    next->prev = prev->next = newsk;
    list->qlen++;
}
static inline void __skb_queue_after(struct sk_buff_head *list, struct sk_buff *prev, struct sk_buff *newsk)
{
    __skb_insert(newsk, prev, prev->next, list);
}
static inline void __skb_queue_before(struct sk_buff_head *list, struct sk_buff *next, struct sk_buff *newsk)
{
    __skb_insert(newsk, next->prev, next, list);
}
static inline void __skb_queue_head(struct sk_buff_head *list, struct sk_buff *newsk)
{
    __skb_queue_after(list, reinterpret_cast<struct sk_buff *>(list), newsk);
}
static inline void __skb_queue_tail(struct sk_buff_head *list, struct sk_buff *newsk)
{
    __skb_queue_before(list, reinterpret_cast<struct sk_buff *>(list), newsk);
}
static inline void __skb_unlink(struct sk_buff *skb, struct sk_buff_head *list)
{
    list->qlen--;
    struct sk_buff *next = skb->next, *prev = skb->prev;
    skb->next = skb->prev = nullptr;
    next->prev = prev;
    prev->next = next;
}
static inline struct sk_buff *__skb_dequeue(struct sk_buff_head *list)
{
    struct sk_buff *skb = skb_peek(list);
    if (skb)
        __skb_unlink(skb, list);
    return skb;
}
/* Moves every buffer of list to the tail of head; list is left empty. */
static inline void skb_queue_splice_tail_init(struct sk_buff_head *list, struct sk_buff_head *head)
{
    if (skb_queue_empty(list))
        return;
    struct sk_buff *first = list->next, *last = list->prev;
    struct sk_buff *at = head->prev;
    first->prev = at;
    at->next = first;
    last->next = reinterpret_cast<struct sk_buff *>(head);
    head->prev = last;
    head->qlen += list->qlen;
    __skb_queue_head_init(list);
}
static inline void __skb_queue_purge(struct sk_buff_head *list)
{
    struct sk_buff *skb;
    while ((skb = __skb_dequeue(list)) != nullptr)
        kfree_skb(skb);
}
#define skb_queue_walk_safe(queue, skb, tmp)                                                   \
    for (skb = (queue)->next, tmp = skb->next; skb != reinterpret_cast<struct sk_buff *>(queue); \
         skb = tmp, tmp = skb->next)

/* Kinds of transmit time stamps (ee_info of the report). */
enum { SCM_TSTAMP_SND = 0, SCM_TSTAMP_SCHED = 1, SCM_TSTAMP_ACK = 2 };

/* A driver's software stamp as it hands a buffer to the hardware. */
static inline void skb_tx_timestamp(struct sk_buff *skb)
{
    if (skb_shinfo(skb)->tx_flags & SKBTX_SW_TSTAMP)
        skb_tstamp_tx(skb, nullptr);
}
