// Packet sockets: raw (link header included) and cooked (link header
// removed on receive, built on send) access to the frames a device
// receives and sends, bound to a protocol and optionally one device.
#include <net/ip.h>
#include <vexlo/filter.h>
#include <net/sock.h>
#include <uapi/asm/if_packet.h>
#include <asm/uaccess.h>
#include <uapi/asm/socket.h>
#include <vexlo/cred.h>
#include <vexlo/fs.h>
#include <vexlo/init.h>
#include <vexlo/module.h>
#include <vexlo/netdevice.h>
#include <vexlo/printk.h>
#include <vexlo/proc_fs.h>
#include <vexlo/rculist.h>
#include <vexlo/rcupdate.h>
#include <vexlo/sched.h>
#include <vexlo/seq_file.h>
#include <vexlo/skbuff.h>
#include <vexlo/string.h>
#include <vexlo/uio.h>
#include <vexlo/vmalloc.h>
#include <vexlo/gfp.h>
#include <vexlo/percpu.h>
#include <vexlo/cpumask.h>
#include <vexlo/slab.h>
#include <vexlo/ktime.h>
#include <vexlo/mm.h>
#include <vexlo/mm_area.h>
#include <vexlo/pagemap.h>
#include <vexlo/poll.h>
#include <vexlo/random.h>
#include <vexlo/smp.h>
#include <vexlo/timer.h>
#include <asm/processor.h>
#include <vexlo/ethtool.h>
#include <vexlo/jiffies.h>
#include <vexlo/phy.h>
#include <net/netlink.h>
#include <net/net_namespace.h>
#include <net/sock_diag.h>
#include <uapi/asm/packet_diag.h>

extern "C" unsigned long sock_i_ino(struct sock *sk);

constexpr unsigned int PACKET_FANOUT_MAX = 256;

// A group of sockets sharing the frames of one protocol (and device): the
// group's one hook hands each frame to a single member.
struct pkt_fanout {
    unsigned int member_count;
    u16 id;
    u8 type;
    u8 flags;
    atomic_t rr_counter;
    struct list_head list; /* in fanout_list */
    struct sock *members[PACKET_FANOUT_MAX];
    int rollover_next[PACKET_FANOUT_MAX];
    spinlock_t lock; /* members, member_count, hook_attached */
    atomic_t sock_refs;
    bool hook_attached; /* the hook is off the device layer once its device is gone */
    alignas(32) struct packet_type hook;
};

// Guards fanout_list and every join and leave.
extern "C" {
DEFINE_MUTEX(fanout_mutex);
}

namespace {

// The page behind an address in a ring block: blocks come from the page
// allocator or, when that fails, from virtually contiguous memory.
struct page *pgv_to_page(const void *addr)
{
    return is_vmalloc_addr(addr) ? vmalloc_to_page(addr) : virt_to_page(addr);
}

constexpr int CAP_NET_RAW_ = 13;
constexpr int PF_PACKET = AF_PACKET;

// The socket filter's verdict: 0 drops the frame, a smaller value cuts it.
unsigned int run_filter(struct sock *sk, struct sk_buff *skb, unsigned int res)
{
    rcu_read_lock();
    struct sk_filter *filter = rcu_dereference(sk->sk_filter);
    if (filter)
        res = BPF_PROG_RUN(filter->prog, skb);
    rcu_read_unlock();
    return res;
}

int net_xmit_errno(int e) { return e == 2 /* congestion notified */ ? 0 : -ENOBUFS; }

void error_report(struct sock *sk, int err)
{
    sk->sk_err = err;
    if (!sock_flag(sk, SOCK_DEAD))
        sk->sk_state_change(sk);
}

unsigned int sock_uid_of(struct sock *s)
{
    return s->sk_socket && s->sk_socket->file ? file_inode(s->sk_socket->file)->i_uid : 65534;
}

// A ring of frames shared with the program: blocks of pages, each holding
// frames_per_block frames of frame_size bytes.
// The version-3 receive queue: variable-length frames packed into the
// current block, which is handed to the program when full or too old.
struct blk_core {
    char **blocks;
    u32 feature_req_word;
    unsigned int core_hdr_len;
    u8 frozen;
    u8 timer_stopping;
    u16 active_block;
    u16 priv_size;
    u16 last_seen_block;
    char *block_start, *block_end;
    int block_size;
    unsigned int max_frame_len;
    unsigned int block_total;
    u64 next_seq;
    char *prev_frame;
    char *next_offset;
    struct sk_buff *current_skb;
    atomic_t fill_in_progress; /* frames placed whose data is still being copied */
    u16 retire_tov;            /* milliseconds */
    u16 version;
    unsigned long retire_tov_jiffies;
    struct timer_list retire_timer;
};

struct pkt_ring {
    char **block_vec;
    unsigned int head;
    // Transmit ring: per-processor counts of frames handed to the device and
    // not yet completed (null for the receive ring). A frame may complete on
    // another processor than the one that sent it, so only the sum means
    // anything.
    unsigned int *pending;
    unsigned int frames_per_block, frame_size, frame_max;
    unsigned int block_order, block_pages, block_count;
    struct blk_core prb_bdqc; /* receive ring of version 3, under sk_receive_queue.lock */
};

// One membership a socket holds on a device, counted per add.
struct packet_mclist {
    struct packet_mclist *next;
    int ifindex;
    int count;
    unsigned short type;
    unsigned short alen;
    unsigned char addr[32];
};

struct packet_sock {
    struct sock sk;
    struct tpacket_stats stats;
    unsigned int tp_freeze_q_cnt; /* with stats */
    spinlock_t bind_lock; /* running, the hook, ifindex, proto_num, cached_device */
    struct mutex pg_vec_lock; /* the rings' block vectors, mapped_count */
    struct pkt_ring rx_ring; /* head and frames under sk_receive_queue.lock */
    struct pkt_ring tx_ring;
    atomic_t mapped_count;
    unsigned int ring_version, frame_reserve, copy_thresh, tstamp_flags;
    unsigned int running : 1, want_auxdata : 1, want_origdev : 1, has_vnet_hdr : 1, loss_flag : 1, tx_has_offset : 1;
    int ifindex;
    u16 proto_num; /* network order */
    struct net_device *cached_device;
    struct list_head node; /* in packet_sklist, under packet_sklist_lock */
    struct pkt_fanout *fanout; /* under fanout_mutex */
    struct packet_type prot_hook;
    struct packet_mclist *mclist; /* under RTNL */
    int (*xmit)(struct sk_buff *skb); /* dev_queue_xmit, or packet_direct_xmit past the queueing */
};

struct packet_sock *pkt_sk(struct sock *sk) { return container_of(sk, struct packet_sock, sk); }

// The control block of a queued frame: the link-level address, whose
// first four bytes hold the frame's full length until it is read.
struct packet_skb_cb {
    union {
        struct sockaddr_pkt pkt;
        struct sockaddr_ll ll;
        unsigned int origlen;
    } sa;
};
static_assert(sizeof(struct packet_skb_cb) <= 48);
struct packet_skb_cb *PACKET_SKB_CB(struct sk_buff *skb) { return reinterpret_cast<struct packet_skb_cb *>(skb->cb); }

LIST_HEAD(packet_sklist);
DEFINE_MUTEX(packet_sklist_lock); /* guards packet_sklist */

struct proto packet_proto = {
    .obj_size = sizeof(struct packet_sock),
    .name = "PACKET",
};

extern const struct proto_ops packet_ops;
extern const struct proto_ops packet_ops_spkt;

LIST_HEAD(fanout_list); /* newest first, under fanout_mutex */


void __fanout_link(struct sock *sk, struct packet_sock *po)
{
    struct pkt_fanout *f = po->fanout;
    spin_lock(&f->lock);
    f->members[f->member_count] = sk;
    smp_wmb();
    f->member_count++;
    spin_unlock(&f->lock);
}

void __fanout_unlink(struct sock *sk, struct packet_sock *po)
{
    struct pkt_fanout *f = po->fanout;
    spin_lock(&f->lock);
    for (unsigned int i = 0; i < f->member_count; i++) {
        if (f->members[i] == sk) {
            f->members[i] = f->members[f->member_count - 1];
            f->member_count--;
            break;
        }
    }
    spin_unlock(&f->lock);
}

void register_prot_hook(struct sock *sk)
{
    struct packet_sock *po = pkt_sk(sk);
    if (po->running)
        return;
    if (po->fanout)
        __fanout_link(sk, po);
    else
        dev_add_pack(&po->prot_hook);
    sock_hold(sk);
    po->running = 1;
}

// Detaches the receive hook; with `sync`, waits (with bind_lock released)
// until handlers in progress are done.
void __unregister_prot_hook(struct sock *sk, bool sync)
{
    struct packet_sock *po = pkt_sk(sk);
    po->running = 0;
    if (po->fanout)
        __fanout_unlink(sk, po);
    else
        __dev_remove_pack(&po->prot_hook);
    __sock_put(sk);
    if (sync) {
        spin_unlock(&po->bind_lock);
        synchronize_net();
        spin_lock(&po->bind_lock);
    }
}

void unregister_prot_hook(struct sock *sk, bool sync)
{
    if (pkt_sk(sk)->running)
        __unregister_prot_hook(sk, sync);
}

void count_drop(struct sock *sk)
{
    struct packet_sock *po = pkt_sk(sk);
    unsigned long flags;
    spin_lock_irqsave(&sk->sk_receive_queue.lock, flags);
    po->stats.tp_drops++;
    atomic_inc(&sk->sk_drops);
    spin_unlock_irqrestore(&sk->sk_receive_queue.lock, flags);
}

// The obsolete interface's receive hook: whole frames, named by device.
int packet_rcv_spkt(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev)
{
    struct sock *sk = static_cast<struct sock *>(pt->af_packet_priv);
    if (skb->pkt_type == PACKET_LOOPBACK)
        goto out;
    if (skb_shared(skb)) {
        struct sk_buff *nskb = skb_clone(skb, GFP_ATOMIC);
        consume_skb(skb);
        if (!nskb)
            return 0;
        skb = nskb;
    }
    skb_dst_drop(skb);
    skb_push(skb, unsigned(skb->data - skb_mac_header(skb)));
    {
        struct sockaddr_pkt *spkt = &PACKET_SKB_CB(skb)->sa.pkt;
        spkt->spkt_family = dev->type;
        strlcpy(reinterpret_cast<char *>(spkt->spkt_device), dev->name, sizeof(spkt->spkt_device));
        spkt->spkt_protocol = skb->protocol;
    }
    if (sock_queue_rcv_skb(sk, skb) == 0)
        return 0;
out:
    kfree_skb(skb);
    return 0;
}

int packet_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev)
{
    if (skb->pkt_type == PACKET_LOOPBACK) {
        consume_skb(skb);
        return 0;
    }
    struct sock *sk = static_cast<struct sock *>(pt->af_packet_priv);
    struct packet_sock *po = pkt_sk(sk);
    skb->dev = dev;
    u8 *skb_head = skb->data;
    unsigned int skb_len = skb->len;
    if (dev->header_ops) {
        if (sk->sk_type != SOCK_DGRAM)
            skb_push(skb, unsigned(skb->data - skb_mac_header(skb)));
        else if (skb->pkt_type == PACKET_OUTGOING)
            skb_pull(skb, unsigned(skb_network_offset(skb)));
    }
    // A shared buffer is handed back as it came.
    auto restore = [&] {
        if (skb_head != skb->data && skb_shared(skb)) {
            skb->data = skb_head;
            skb->len = skb_len;
        }
    };
    unsigned int snaplen = skb->len;
    unsigned int res = run_filter(sk, skb, snaplen);
    if (!res) {
        restore();
        consume_skb(skb);
        return 0;
    }
    if (res < snaplen)
        snaplen = res;
    bool ok = atomic_read(&sk->sk_rmem_alloc) < sk->sk_rcvbuf;
    if (ok && skb_shared(skb)) {
        struct sk_buff *nskb = skb_clone(skb, GFP_ATOMIC);
        if (!nskb) {
            ok = false;
        } else {
            if (skb_head != skb->data) {
                skb->data = skb_head;
                skb->len = skb_len;
            }
            consume_skb(skb);
            skb = nskb;
        }
    }
    if (ok) {
        struct sockaddr_ll *sll = &PACKET_SKB_CB(skb)->sa.ll;
        sll->sll_hatype = dev->type;
        sll->sll_pkttype = skb->pkt_type;
        sll->sll_ifindex = po->want_origdev ? orig_dev->ifindex : dev->ifindex;
        sll->sll_halen = 0;
        if (dev->header_ops && dev->header_ops->parse)
            sll->sll_halen = u8(dev->header_ops->parse(skb, sll->sll_addr));
        PACKET_SKB_CB(skb)->sa.origlen = skb->len;
        ok = pskb_trim(skb, snaplen) == 0;
    }
    if (!ok) {
        count_drop(sk);
        restore();
        consume_skb(skb);
        return 0;
    }
    skb_set_owner_r(skb, sk);
    skb->dev = nullptr;
    skb_dst_drop(skb);
    {
        unsigned long flags;
        spin_lock_irqsave(&sk->sk_receive_queue.lock, flags);
        po->stats.tp_packets++;
        __skb_queue_tail(&sk->sk_receive_queue, skb);
        spin_unlock_irqrestore(&sk->sk_receive_queue.lock, flags);
    }
    sk->sk_data_ready(sk);
    return 0;
}


// ---- rings ----

constexpr unsigned int frame_hdr_len_v12 = 32 + sizeof(struct sockaddr_ll);  // 52
constexpr unsigned int frame_hdr_len_v3 = sizeof(struct tpacket3_hdr) + sizeof(struct sockaddr_ll);  // 68
constexpr unsigned int BLK_HDR_LEN = sizeof(struct tpacket_block_desc);

// Transmit-pending counts: each processor changes its own with interrupts
// off (completions run from the device's interrupt path); the sum is read
// without a lock, which is enough for "is anything still in flight".
void packet_inc_pending(struct pkt_ring *rb)
{
    unsigned long flags;
    local_irq_save(flags);
    (*this_cpu_ptr(rb->pending))++;
    local_irq_restore(flags);
}

void packet_dec_pending(struct pkt_ring *rb)
{
    unsigned long flags;
    local_irq_save(flags);
    (*this_cpu_ptr(rb->pending))--;
    local_irq_restore(flags);
}

unsigned int packet_read_pending(const struct pkt_ring *rb)
{
    if (!rb->pending)
        return 0;
    unsigned int sum = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        sum += READ_ONCE(*per_cpu_ptr(rb->pending, cpu));
    return sum;
}

unsigned int frame_hdr_len(const struct packet_sock *po)
{
    return po->ring_version == TPACKET_V3 ? frame_hdr_len_v3 : frame_hdr_len_v12;
}

unsigned int ring_hdr_size(const struct packet_sock *po)
{
    switch (po->ring_version) {
    case TPACKET_V1:
        return sizeof(struct tpacket_hdr);
    case TPACKET_V2:
        return sizeof(struct tpacket2_hdr);
    default:
        return sizeof(struct tpacket3_hdr);
    }
}

unsigned int blk_plus_priv(unsigned int priv) { return BLK_HDR_LEN + ((priv + 7) & ~7u); }

char *packet_lookup_frame(const struct pkt_ring *rb, unsigned int position)
{
    unsigned int pg_vec_pos = position / rb->frames_per_block;
    unsigned int frame_offset = position % rb->frames_per_block;
    return rb->block_vec[pg_vec_pos] + frame_offset * rb->frame_size;
}

char *packet_current_frame(const struct pkt_ring *rb) { return packet_lookup_frame(rb, rb->head); }
char *packet_previous_frame(const struct pkt_ring *rb)
{
    return packet_lookup_frame(rb, rb->head ? rb->head - 1 : rb->frame_max);
}

// ---- version-3 block queue ----

struct tpacket_block_desc *prb_block(const struct blk_core *c, unsigned int i)
{
    return reinterpret_cast<struct tpacket_block_desc *>(c->blocks[i]);
}

struct tpacket_block_desc *prb_current(const struct blk_core *c) { return prb_block(c, c->active_block); }

unsigned int align8(unsigned int n) { return (n + 7) & ~7u; }

// Without an explicit timeout a block is retired after about the time the
// link needs to fill it, and at least every 8 ms.
unsigned int prb_calc_retire_blk_tmo(struct packet_sock *po, unsigned int blk_size)
{
    rtnl_lock();
    struct net_device *dev = __dev_get_by_index(sock_net(&po->sk), po->ifindex);
    if (!dev) {
        rtnl_unlock();
        return 8;
    }
    struct ethtool_cmd cmd = {};
    int err = __ethtool_get_settings(dev, &cmd);
    rtnl_unlock();
    if (err)
        return 0;
    u32 speed = ethtool_cmd_speed(&cmd);
    if (speed < 1000 || speed == u32(SPEED_UNKNOWN))
        return 8;
    int mbits = int(u64(blk_size) * 8 / (1024 * 1024));
    return unsigned(mbits) / (speed / 1000) + 1;
}

void prb_open_block(struct blk_core *c, struct tpacket_block_desc *pbd)
{
    smp_rmb();
    pbd->seq_num = c->next_seq++;
    pbd->num_pkts = 0;
    unsigned int first = blk_plus_priv(c->priv_size);
    pbd->blk_len = first;
    struct timespec64 ts;
    getnstimeofday64(&ts);
    pbd->ts_first_sec = u32(ts.tv_sec);
    pbd->ts_first_nsec = u32(ts.tv_nsec);
    c->block_start = reinterpret_cast<char *>(pbd);
    c->next_offset = c->block_start + first;
    pbd->offset_to_first_pkt = first;
    pbd->offset_to_priv = BLK_HDR_LEN;
    pbd->version = c->version;
    c->prev_frame = c->next_offset;
    c->block_end = c->block_start + c->block_size;
    c->frozen = 0;
    mod_timer(&c->retire_timer, jiffies + c->retire_tov_jiffies);
    c->last_seen_block = c->active_block;
    smp_wmb();
}

void prb_close_block(struct blk_core *c, struct tpacket_block_desc *pbd, struct packet_sock *po, unsigned int extra)
{
    unsigned int status = TP_STATUS_USER | extra;
    if (po->stats.tp_drops)
        status |= TP_STATUS_LOSING;
    auto *last = reinterpret_cast<struct tpacket3_hdr *>(c->prev_frame);
    last->tp_next_offset = 0;
    if (pbd->num_pkts) {
        pbd->ts_last_sec = last->tp_sec;
        pbd->ts_last_nsec = last->tp_nsec;
    } else {
        struct timespec64 ts;
        getnstimeofday64(&ts);
        pbd->ts_last_sec = u32(ts.tv_sec);
        pbd->ts_last_nsec = u32(ts.tv_nsec);
    }
    smp_wmb();
    char *start = reinterpret_cast<char *>(pbd);
    char *end = reinterpret_cast<char *>(PAGE_ALIGN(reinterpret_cast<unsigned long>(c->block_end)));
    for (char *p = start + PAGE_SIZE; p < end; p += PAGE_SIZE)
        flush_dcache_page(pgv_to_page(p));
    smp_wmb();
    pbd->block_status = status;
    flush_dcache_page(pgv_to_page(start));
    smp_wmb();
    po->sk.sk_data_ready(&po->sk);
    c->active_block = u16(c->active_block + 1 == c->block_total ? 0 : c->active_block + 1);
}

void prb_retire_current_block(struct blk_core *c, struct packet_sock *po, unsigned int status)
{
    struct tpacket_block_desc *pbd = prb_current(c);
    if (pbd->block_status & TP_STATUS_USER)
        return;
    if (!(status & TP_STATUS_BLK_TMO))
        while (atomic_read(&c->fill_in_progress))
            cpu_relax();
    prb_close_block(c, pbd, po, status);
}

char *prb_dispatch_next_block(struct blk_core *c, struct packet_sock *po)
{
    struct tpacket_block_desc *pbd = prb_current(c);
    smp_rmb();
    if (pbd->block_status & TP_STATUS_USER) {
        c->frozen = 1;
        po->tp_freeze_q_cnt++;
        return nullptr;
    }
    prb_open_block(c, pbd);
    return c->next_offset;
}

void prb_fill_curr_block(char *curr, struct blk_core *c, struct tpacket_block_desc *pbd, unsigned int len)
{
    auto *ppd = reinterpret_cast<struct tpacket3_hdr *>(curr);
    unsigned int step = align8(len);
    ppd->tp_next_offset = step;
    c->prev_frame = curr;
    c->next_offset += step;
    pbd->blk_len += step;
    pbd->num_pkts++;
    atomic_inc(&c->fill_in_progress);
    ppd->tp_pad16 = 0;
    struct sk_buff *skb = c->current_skb;
    if (skb->vlan_tci & VLAN_TAG_PRESENT) {
        ppd->tp_vlan_tci = skb->vlan_tci & ~VLAN_TAG_PRESENT;
        ppd->tp_vlan_tpid = ntohs(skb->vlan_proto);
        ppd->tp_status = TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID;
    } else {
        ppd->tp_vlan_tci = 0;
        ppd->tp_vlan_tpid = 0;
        ppd->tp_status = 0;
    }
    ppd->tp_rxhash = (c->feature_req_word & 1) ? skb_get_hash(skb) : 0;
}

// Room for a frame of `len` bytes in the current block (or the next one),
// under the receive-queue lock; the frame is already placed.
char *prb_find_room(struct packet_sock *po, struct sk_buff *skb, unsigned int len)
{
    struct blk_core *c = &po->rx_ring.prb_bdqc;
    struct tpacket_block_desc *pbd = prb_current(c);
    if (c->frozen) {
        smp_rmb();
        if (pbd->block_status & TP_STATUS_USER)
            return nullptr;
        prb_open_block(c, pbd);
    }
    smp_mb();
    c->current_skb = skb;
    char *curr = c->next_offset;
    if (curr + align8(len) < c->block_end) {
        prb_fill_curr_block(curr, c, pbd, len);
        return curr;
    }
    prb_retire_current_block(c, po, 0);
    curr = prb_dispatch_next_block(c, po);
    if (curr)
        prb_fill_curr_block(curr, c, prb_current(c), len);
    return curr;
}

void prb_retire_rx_blk_timer_expired(unsigned long data)
{
    auto *sk = reinterpret_cast<struct sock *>(data);
    struct packet_sock *po = pkt_sk(sk);
    struct blk_core *c = &po->rx_ring.prb_bdqc;
    spin_lock(&sk->sk_receive_queue.lock);
    struct tpacket_block_desc *pbd = prb_current(c);
    bool rearm = true;
    if (c->timer_stopping) {
        rearm = false;
    } else {
        if (pbd->num_pkts)
            while (atomic_read(&c->fill_in_progress))
                cpu_relax();
        if (c->last_seen_block == c->active_block) {
            if (!c->frozen) {
                if (pbd->num_pkts) {
                    prb_retire_current_block(c, po, TP_STATUS_BLK_TMO);
                    if (prb_dispatch_next_block(c, po))
                        rearm = false;  // opening the block armed the timer
                }
            } else if (!(pbd->block_status & TP_STATUS_USER)) {
                prb_open_block(c, pbd);
                rearm = false;
            }
        }
    }
    if (rearm) {
        mod_timer(&c->retire_timer, jiffies + c->retire_tov_jiffies);
        c->last_seen_block = c->active_block;
    }
    spin_unlock(&sk->sk_receive_queue.lock);
}

void init_prb_bdqc(struct packet_sock *po, struct pkt_ring *rb, char **pg_vec, const struct tpacket_req3 *req)
{
    struct blk_core *c = &rb->prb_bdqc;
    memset(c, 0, sizeof(*c));
    c->next_seq = 1;
    c->blocks = pg_vec;
    c->block_size = int(req->tp_block_size);
    c->block_total = req->tp_block_nr;
    c->core_hdr_len = frame_hdr_len_v3;
    c->version = u16(po->ring_version);
    po->tp_freeze_q_cnt = 0;
    c->retire_tov = u16(req->tp_retire_blk_tov ? req->tp_retire_blk_tov
                                               : prb_calc_retire_blk_tmo(po, req->tp_block_size));
    c->retire_tov_jiffies = msecs_to_jiffies(c->retire_tov);
    c->priv_size = u16(req->tp_sizeof_priv);
    c->max_frame_len = req->tp_block_size - blk_plus_priv(req->tp_sizeof_priv);
    c->feature_req_word = req->tp_feature_req_word;
    setup_timer(&c->retire_timer, prb_retire_rx_blk_timer_expired, reinterpret_cast<unsigned long>(&po->sk));
    prb_open_block(c, prb_block(c, 0));
}

// Stops the retire timer for good before the blocks go away.
void prb_shutdown_retire_blk_timer(struct packet_sock *po)
{
    struct sock *sk = &po->sk;
    spin_lock_bh(&sk->sk_receive_queue.lock);
    po->rx_ring.prb_bdqc.timer_stopping = 1;
    spin_unlock_bh(&sk->sk_receive_queue.lock);
    del_timer_sync(&po->rx_ring.prb_bdqc.retire_timer);
}

}  // namespace

extern "C" {

// The status word of a version 1 or 2 frame, read after the program's
// writes to it.
int __packet_get_status(struct packet_sock *po, void *frame)
{
    smp_rmb();
    if (po->ring_version == TPACKET_V1) {
        auto *h = static_cast<struct tpacket_hdr *>(frame);
        flush_dcache_page(pgv_to_page(&h->tp_status));
        return int(h->tp_status);
    }
    auto *h = static_cast<struct tpacket2_hdr *>(frame);
    flush_dcache_page(pgv_to_page(&h->tp_status));
    return int(h->tp_status);
}

// Hands a frame over; everything written to it before is visible first.
void __packet_set_status(struct packet_sock *po, void *frame, int status)
{
    if (po->ring_version == TPACKET_V1) {
        auto *h = static_cast<struct tpacket_hdr *>(frame);
        h->tp_status = unsigned(status);
        flush_dcache_page(pgv_to_page(&h->tp_status));
    } else {
        auto *h = static_cast<struct tpacket2_hdr *>(frame);
        h->tp_status = unsigned(status);
        flush_dcache_page(pgv_to_page(&h->tp_status));
    }
    smp_wmb();
}

unsigned int tpacket_get_timestamp(struct sk_buff *skb, struct timespec64 *ts, unsigned int flags)
{
    if ((flags & 0x40 /* raw hardware */) && skb_shinfo(skb)->hwtstamps) {
        *ts = ns_to_timespec64(skb_shinfo(skb)->hwtstamps);
        return TP_STATUS_TS_RAW_HARDWARE;
    }
    if (skb->tstamp) {
        *ts = ns_to_timespec64(skb->tstamp);
        return TP_STATUS_TS_SOFTWARE;
    }
    return 0;
}

void free_pg_vec(char **pg_vec, unsigned int order, unsigned int len)
{
    for (unsigned int i = 0; i < len; i++)
        if (!pg_vec[i])
            continue;
        else if (is_vmalloc_addr(pg_vec[i]))
            vfree(pg_vec[i]);
        else
            free_pages(reinterpret_cast<unsigned long>(pg_vec[i]), order);
    kfree(pg_vec);
}

}  // extern "C"

namespace {

char **alloc_pg_vec(const struct tpacket_req3 *req, unsigned int order)
{
    unsigned int block_nr = req->tp_block_nr;
    if (block_nr > 0x3fffffff)
        return nullptr;
    auto **pg_vec = static_cast<char **>(kcalloc(block_nr, sizeof(char *), GFP_KERNEL));
    if (!pg_vec)
        return nullptr;
    for (unsigned int i = 0; i < block_nr; i++) {
        // One compound block, so that mapping its pages references the block.
        unsigned long p = __get_free_pages(GFP_KERNEL | __GFP_ZERO | __GFP_COMP | __GFP_NOWARN | __GFP_NORETRY, order);
        if (!p)
            p = reinterpret_cast<unsigned long>(vzalloc(PAGE_SIZE << order));
        if (!p)
            p = __get_free_pages(GFP_KERNEL | __GFP_ZERO | __GFP_COMP, order);
        if (!p) {
            free_pg_vec(pg_vec, order, block_nr);
            return nullptr;
        }
        pg_vec[i] = reinterpret_cast<char *>(p);
    }
    return pg_vec;
}

int packet_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev);
int tpacket_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev);

int packet_set_ring(struct sock *sk, struct tpacket_req3 *req, bool closing, bool tx_ring)
{
    struct packet_sock *po = pkt_sk(sk);
    struct pkt_ring *rb = tx_ring ? &po->tx_ring : &po->rx_ring;
    struct sk_buff_head *rb_queue = tx_ring ? &sk->sk_write_queue : &sk->sk_receive_queue;
    char **pg_vec = nullptr;
    unsigned int order = 0;
    int err;
    if (!closing && tx_ring && po->ring_version > TPACKET_V2) {
        if (net_ratelimit())
            pr_warn("Tx-ring is not supported.\n");
        return -EINVAL;
    }
    if (!closing) {
        if (atomic_read(&po->mapped_count))
            return -EBUSY;
        if (tx_ring && packet_read_pending(rb))
            return -EBUSY;
    }
    if (req->tp_block_nr) {
        if (rb->block_vec)
            return -EBUSY;
        if (int(req->tp_block_size) <= 0 || req->tp_block_size % PAGE_SIZE)
            return -EINVAL;
        if (po->ring_version == TPACKET_V3 && req->tp_block_size <= blk_plus_priv(req->tp_sizeof_priv))
            return -EINVAL;
        if (req->tp_frame_size < frame_hdr_len(po) + po->frame_reserve ||
            req->tp_frame_size & (TPACKET_ALIGNMENT - 1))
            return -EINVAL;
        unsigned int fpb = req->tp_block_size / req->tp_frame_size;
        if (fpb == 0 || u64(fpb) * req->tp_block_nr != req->tp_frame_nr)
            return -EINVAL;
        while ((PAGE_SIZE << order) < req->tp_block_size)
            order++;
        pg_vec = alloc_pg_vec(req, order);
        if (!pg_vec)
            return -ENOMEM;
    } else if (req->tp_frame_nr) {
        return -EINVAL;
    }
    lock_sock(sk);
    spin_lock(&po->bind_lock);
    bool was_running = po->running;
    u16 num = po->proto_num;
    if (was_running) {
        po->proto_num = 0;
        __unregister_prot_hook(sk, false);
    }
    spin_unlock(&po->bind_lock);
    synchronize_net();
    err = -EBUSY;
    {
        vx::mutex_guard g(po->pg_vec_lock);
        if (closing || atomic_read(&po->mapped_count) == 0) {
            err = 0;
            bool v3_rx = !tx_ring && po->ring_version == TPACKET_V3;
            if (v3_rx && rb->block_vec)
                prb_shutdown_retire_blk_timer(po);
            if (v3_rx && pg_vec)
                init_prb_bdqc(po, rb, pg_vec, req);
            spin_lock_bh(&rb_queue->lock);
            char **old = rb->block_vec;
            rb->block_vec = pg_vec;
            pg_vec = old;
            rb->frame_max = req->tp_frame_nr - 1;
            rb->head = 0;
            rb->frame_size = req->tp_frame_size;
            spin_unlock_bh(&rb_queue->lock);
            unsigned int old_order = rb->block_order;
            rb->block_order = order;
            order = old_order;
            unsigned int old_count = rb->block_count;
            rb->block_count = req->tp_block_nr;
            rb->frames_per_block = req->tp_frame_size ? req->tp_block_size / req->tp_frame_size : 0;
            rb->block_pages = req->tp_block_size / PAGE_SIZE;
            req->tp_block_nr = old_count;
            po->prot_hook.func = po->rx_ring.block_vec ? tpacket_rcv : packet_rcv;
            skb_queue_purge(rb_queue);
            if (atomic_read(&po->mapped_count))
                pr_err("packet_mmap: vma is busy: %d\n", atomic_read(&po->mapped_count));
        }
    }
    spin_lock(&po->bind_lock);
    if (was_running) {
        po->proto_num = num;
        register_prot_hook(sk);
    }
    spin_unlock(&po->bind_lock);
    release_sock(sk);
    if (pg_vec)
        free_pg_vec(pg_vec, order, req->tp_block_nr);
    return err;
}

// Whether the frame at the head is free to fill (fanout's room check).
bool packet_rcv_has_room(struct packet_sock *po, struct sk_buff *skb)
{
    struct sock *sk = &po->sk;
    if (po->prot_hook.func != tpacket_rcv)
        return atomic_read(&sk->sk_rmem_alloc) + int(skb->truesize) <= sk->sk_rcvbuf;
    spin_lock(&sk->sk_receive_queue.lock);
    bool has_room = po->ring_version == TPACKET_V3
                        ? !(prb_current(&po->rx_ring.prb_bdqc)->block_status & TP_STATUS_USER)
                        : __packet_get_status(po, packet_current_frame(&po->rx_ring)) == TP_STATUS_KERNEL;
    spin_unlock(&sk->sk_receive_queue.lock);
    return has_room;
}

unsigned int fanout_demux_rollover(struct pkt_fanout *f, struct sk_buff *skb, unsigned int idx, unsigned int skip,
                                   unsigned int num)
{
    unsigned int last = unsigned(READ_ONCE(f->rollover_next[idx]));
    unsigned int i = last < num - 1 ? last : num - 1, j = i;
    do {
        if (i != skip && packet_rcv_has_room(pkt_sk(READ_ONCE(f->members[i])), skb)) {
            if (i != j)
                WRITE_ONCE(f->rollover_next[idx], int(i));
            return i;
        }
        if (++i == num)
            i = 0;
    } while (i != j);
    return idx;
}

int packet_rcv_fanout(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev)
{
    auto *f = static_cast<struct pkt_fanout *>(pt->af_packet_priv);
    unsigned int num = READ_ONCE(f->member_count);
    if (!num) {
        kfree_skb(skb);
        return 0;
    }
    smp_rmb();
    if (f->flags & PACKET_FANOUT_FLAG_DEFRAG) {
        skb = ip_check_defrag(skb, IP_DEFRAG_AF_PACKET);
        if (!skb)
            return 0;
    }
    unsigned int idx = 0;
    switch (f->type) {
    case PACKET_FANOUT_HASH:
    default:
        idx = unsigned((u64(skb_get_hash(skb)) * num) >> 32);
        break;
    case PACKET_FANOUT_LB:
        idx = unsigned(atomic_inc_return(&f->rr_counter)) % num;
        break;
    case PACKET_FANOUT_CPU:
        idx = unsigned(smp_processor_id()) % num;
        break;
    case PACKET_FANOUT_ROLLOVER:
        idx = fanout_demux_rollover(f, skb, 0, ~0u, num);
        break;
    case PACKET_FANOUT_RND:
        idx = unsigned((u64(prandom_u32()) * num) >> 32);
        break;
    case PACKET_FANOUT_QM:
        idx = unsigned(skb_get_queue_mapping(skb)) % num;
        break;
    }
    if ((f->flags & PACKET_FANOUT_FLAG_ROLLOVER) && !packet_rcv_has_room(pkt_sk(READ_ONCE(f->members[idx])), skb))
        idx = fanout_demux_rollover(f, skb, idx, idx, num);
    struct packet_sock *po = pkt_sk(READ_ONCE(f->members[idx]));
    return po->prot_hook.func(skb, dev, &po->prot_hook, orig_dev);
}

bool match_fanout_group(struct packet_type *ptype, struct sock *sk)
{
    return sk->sk_family == PF_PACKET && ptype->af_packet_priv == pkt_sk(sk)->fanout;
}

// Frees a group nobody refers to, after the handlers in progress.
void fanout_free(struct pkt_fanout *f)
{
    list_del(&f->list);
    spin_lock(&f->lock);
    bool attached = f->hook_attached;
    f->hook_attached = false;
    spin_unlock(&f->lock);
    if (attached)
        dev_remove_pack(&f->hook);
    else
        synchronize_net();
    kfree(f);
}

// The group's device is going away: its hook leaves the device's list
// now rather than when the last member is released.
void fanout_dev_gone(struct pkt_fanout *f, struct net_device *dev)
{
    spin_lock(&f->lock);
    if (f->hook_attached && f->hook.dev == dev) {
        __dev_remove_pack(&f->hook);
        f->hook_attached = false;
    }
    spin_unlock(&f->lock);
}

int fanout_add(struct sock *sk, u16 id, u16 type_flags)
{
    struct packet_sock *po = pkt_sk(sk);
    u8 type = u8(type_flags & 0xff), flags = u8(type_flags >> 8);
    if (type > PACKET_FANOUT_QM || (type == PACKET_FANOUT_ROLLOVER && (flags & PACKET_FANOUT_FLAG_ROLLOVER)))
        return -EINVAL;
    if (!po->running)
        return -EINVAL;
    if (po->fanout)
        return -EALREADY;
    vx::mutex_guard g(fanout_mutex);
    struct pkt_fanout *match = nullptr, *f;
    list_for_each_entry(f, &fanout_list, list) {
        if (f->id == id) {
            match = f;
            break;
        }
    }
    if (match && match->flags != flags)
        return -EINVAL;
    if (!match) {
        match = static_cast<struct pkt_fanout *>(kzalloc(sizeof(*match), GFP_KERNEL));
        if (!match)
            return -ENOMEM;
        match->id = id;
        match->type = type;
        match->flags = flags;
        atomic_set(&match->rr_counter, 0);
        atomic_set(&match->sock_refs, 0);
        spin_lock_init(&match->lock);
        INIT_LIST_HEAD(&match->list);
        match->hook.type = po->prot_hook.type;
        match->hook.dev = po->prot_hook.dev;
        match->hook.func = packet_rcv_fanout;
        match->hook.af_packet_priv = match;
        match->hook.id_match = match_fanout_group;
        dev_add_pack(&match->hook);
        match->hook_attached = true;
        list_add(&match->list, &fanout_list);
    }
    if (match->type != type || match->hook.type != po->prot_hook.type || match->hook.dev != po->prot_hook.dev)
        return -EINVAL;
    if (unsigned(atomic_read(&match->sock_refs)) >= PACKET_FANOUT_MAX)
        return -ENOSPC;
    spin_lock(&po->bind_lock);
    if (!po->running || po->fanout) {
        // Unbound or joined meanwhile: a group made just now stays empty
        // until its last reference goes, so drop it here.
        spin_unlock(&po->bind_lock);
        if (!atomic_read(&match->sock_refs))
            fanout_free(match);
        return po->fanout ? -EALREADY : -EINVAL;
    }
    __dev_remove_pack(&po->prot_hook);
    po->fanout = match;
    atomic_inc(&match->sock_refs);
    __fanout_link(sk, po);
    spin_unlock(&po->bind_lock);
    return 0;
}

void fanout_release(struct sock *sk)
{
    struct packet_sock *po = pkt_sk(sk);
    vx::mutex_guard g(fanout_mutex);
    struct pkt_fanout *f = po->fanout;
    if (!f)
        return;
    po->fanout = nullptr;
    if (atomic_dec_and_test(&f->sock_refs))
        fanout_free(f);
}

int tpacket_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev)
{
    if (skb->pkt_type == PACKET_LOOPBACK) {
        consume_skb(skb);
        return 0;
    }
    struct sock *sk = static_cast<struct sock *>(pt->af_packet_priv);
    struct packet_sock *po = pkt_sk(sk);
    u8 *skb_head = skb->data;
    unsigned int skb_len = skb->len;
    if (dev->header_ops) {
        if (sk->sk_type != SOCK_DGRAM)
            skb_push(skb, unsigned(skb->data - skb_mac_header(skb)));
        else if (skb->pkt_type == PACKET_OUTGOING)
            skb_pull(skb, unsigned(skb_network_offset(skb)));
    }
    auto restore_and_drop = [&] {
        if (skb_head != skb->data && skb_shared(skb)) {
            skb->data = skb_head;
            skb->len = skb_len;
        }
        kfree_skb(skb);
    };
    unsigned int status = TP_STATUS_USER;
    unsigned int snaplen = skb->len;
    unsigned int res = run_filter(sk, skb, snaplen);
    if (!res) {
        restore_and_drop();
        return 0;
    }
    if (res < snaplen)
        snaplen = res;
    if (skb->ip_summed == CHECKSUM_PARTIAL)
        status |= TP_STATUS_CSUMNOTREADY;
    else if (skb->pkt_type != PACKET_OUTGOING && (skb->ip_summed == CHECKSUM_COMPLETE || skb->ip_summed == CHECKSUM_UNNECESSARY || skb->csum_valid))
        status |= TP_STATUS_CSUM_VALID;
    unsigned int macoff, netoff;
    const unsigned int hdrlen = frame_hdr_len(po);
    const bool v3 = po->ring_version == TPACKET_V3;
    if (sk->sk_type == SOCK_DGRAM) {
        macoff = netoff = TPACKET_ALIGN(hdrlen) + 16 + po->frame_reserve;
    } else {
        unsigned int maclen = unsigned(skb_network_offset(skb));
        netoff = TPACKET_ALIGN(hdrlen + (maclen < 16 ? 16 : maclen)) + po->frame_reserve;
        macoff = netoff - maclen;
    }
    struct sk_buff *copy_skb = nullptr;
    struct pkt_ring *rb = &po->rx_ring;
    if (v3) {
        unsigned int max = rb->prb_bdqc.max_frame_len;
        if (macoff + snaplen > max) {
            pr_err_once("tpacket_rcv: packet too big, clamped from %u to %u. macoff=%u\n", snaplen, max - macoff,
                        macoff);
            if (int(max - macoff) < 0) {
                snaplen = 0;
                macoff = max;
            } else {
                snaplen = max - macoff;
            }
        }
    } else if (macoff + snaplen > rb->frame_size) {
        if (po->copy_thresh && atomic_read(&sk->sk_rmem_alloc) < sk->sk_rcvbuf) {
            if (skb_shared(skb)) {
                copy_skb = skb_clone(skb, GFP_ATOMIC);
            } else {
                copy_skb = skb_get(skb);
                skb_head = skb->data;
            }
            if (copy_skb)
                skb_set_owner_r(copy_skb, sk);
        }
        snaplen = rb->frame_size - macoff;
        if (int(snaplen) < 0)
            snaplen = 0;
    }
    spin_lock(&sk->sk_receive_queue.lock);
    char *h = v3 ? prb_find_room(po, skb, macoff + snaplen) : packet_current_frame(rb);
    if (v3 ? !h : __packet_get_status(po, h) != TP_STATUS_KERNEL) {
        po->stats.tp_drops++;
        atomic_inc(&sk->sk_drops);
        spin_unlock(&sk->sk_receive_queue.lock);
        sk->sk_data_ready(sk);
        if (copy_skb)
            kfree_skb(copy_skb);
        restore_and_drop();
        return 0;
    }
    if (!v3) {
        rb->head = rb->head == rb->frame_max ? 0 : rb->head + 1;
        if (po->stats.tp_drops)
            status |= TP_STATUS_LOSING;
    }
    po->stats.tp_packets++;
    if (copy_skb) {
        status |= TP_STATUS_COPY;
        struct sockaddr_ll *sll = &PACKET_SKB_CB(copy_skb)->sa.ll;
        sll->sll_hatype = dev->type;
        sll->sll_pkttype = copy_skb->pkt_type;
        sll->sll_ifindex = po->want_origdev ? orig_dev->ifindex : dev->ifindex;
        sll->sll_halen = 0;
        if (dev->header_ops && dev->header_ops->parse)
            sll->sll_halen = u8(dev->header_ops->parse(copy_skb, sll->sll_addr));
        __skb_queue_tail(&sk->sk_receive_queue, copy_skb);
    }
    spin_unlock(&sk->sk_receive_queue.lock);
    if (skb_copy_bits(skb, 0, h + macoff, int(snaplen)))
        snaplen = 0;
    struct timespec64 ts;
    unsigned int ts_status = tpacket_get_timestamp(skb, &ts, po->tstamp_flags);
    if (!ts_status)
        getnstimeofday64(&ts);
    status |= ts_status;
    if (po->ring_version == TPACKET_V1) {
        auto *h1 = reinterpret_cast<struct tpacket_hdr *>(h);
        h1->tp_len = skb->len;
        h1->tp_snaplen = snaplen;
        h1->tp_mac = u16(macoff);
        h1->tp_net = u16(netoff);
        h1->tp_sec = u32(ts.tv_sec);
        h1->tp_usec = u32(ts.tv_nsec / 1000);
    } else if (v3) {
        auto *h3 = reinterpret_cast<struct tpacket3_hdr *>(h);
        h3->tp_status |= status;
        h3->tp_len = skb->len;
        h3->tp_snaplen = snaplen;
        h3->tp_mac = u16(macoff);
        h3->tp_net = u16(netoff);
        h3->tp_sec = u32(ts.tv_sec);
        h3->tp_nsec = u32(ts.tv_nsec);
        memset(h3->tp_padding, 0, sizeof(h3->tp_padding));
    } else {
        auto *h2 = reinterpret_cast<struct tpacket2_hdr *>(h);
        h2->tp_len = skb->len;
        h2->tp_snaplen = snaplen;
        h2->tp_mac = u16(macoff);
        h2->tp_net = u16(netoff);
        h2->tp_sec = u32(ts.tv_sec);
        h2->tp_nsec = u32(ts.tv_nsec);
        if (skb->vlan_tci & VLAN_TAG_PRESENT) {
            h2->tp_vlan_tci = u16(skb->vlan_tci & ~VLAN_TAG_PRESENT);
            h2->tp_vlan_tpid = ntohs(skb->vlan_proto);
            status |= TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID;
        } else {
            h2->tp_vlan_tci = 0;
            h2->tp_vlan_tpid = 0;
        }
        memset(h2->tp_padding, 0, sizeof(h2->tp_padding));
    }
    auto *sll = reinterpret_cast<struct sockaddr_ll *>(h + TPACKET_ALIGN(ring_hdr_size(po)));
    sll->sll_halen = 0;
    if (dev->header_ops && dev->header_ops->parse)
        sll->sll_halen = u8(dev->header_ops->parse(skb, sll->sll_addr));
    sll->sll_family = AF_PACKET;
    sll->sll_hatype = dev->type;
    sll->sll_protocol = skb->protocol;
    sll->sll_pkttype = skb->pkt_type;
    sll->sll_ifindex = po->want_origdev ? orig_dev->ifindex : dev->ifindex;
    smp_mb();
    if (v3) {
        // The block carries the frame to the program when it is closed.
        atomic_dec(&rb->prb_bdqc.fill_in_progress);
    } else {
        for (char *start = h, *end = h + macoff + snaplen; start < end; start += PAGE_SIZE)
            flush_dcache_page(pgv_to_page(start));
        smp_wmb();
        __packet_set_status(po, h, int(status));
        sk->sk_data_ready(sk);
    }
    if (skb_head != skb->data && skb_shared(skb)) {
        skb->data = skb_head;
        skb->len = skb_len;
    }
    consume_skb(skb);
    return 0;
}

void packet_mm_open(struct vm_area_struct *vma)
{
    auto *sock = static_cast<struct socket *>(vma->vm_file->private_data);
    if (sock->sk)
        atomic_inc(&pkt_sk(sock->sk)->mapped_count);
}

void packet_mm_close(struct vm_area_struct *vma)
{
    auto *sock = static_cast<struct socket *>(vma->vm_file->private_data);
    if (sock->sk)
        atomic_dec(&pkt_sk(sock->sk)->mapped_count);
}

const struct vm_operations_struct packet_mmap_ops = {
    .open = packet_mm_open,
    .close = packet_mm_close,
};

int packet_mmap(struct file *, struct socket *sock, struct vm_area_struct *vma)
{
    struct sock *sk = sock->sk;
    struct packet_sock *po = pkt_sk(sk);
    if (vma->vm_pgoff)
        return -EINVAL;
    vx::mutex_guard g(po->pg_vec_lock);
    struct pkt_ring *const rings[] = {&po->rx_ring, &po->tx_ring};
    unsigned long expected_size = 0;
    for (struct pkt_ring *rb : rings)
        if (rb->block_vec)
            expected_size += rb->block_count * rb->block_pages * PAGE_SIZE;
    unsigned long size = vma->vm_end - vma->vm_start;
    if (expected_size == 0 || size != expected_size)
        return -EINVAL;
    unsigned long start = vma->vm_start;
    for (struct pkt_ring *rb : rings) {
        if (!rb->block_vec)
            continue;
        for (unsigned int i = 0; i < rb->block_count; i++) {
            char *kaddr = rb->block_vec[i];
            for (unsigned int pg = 0; pg < rb->block_pages; pg++) {
                int err = vm_insert_page(vma, start, pgv_to_page(kaddr));
                if (err)
                    return err;
                start += PAGE_SIZE;
                kaddr += PAGE_SIZE;
            }
        }
    }
    atomic_inc(&po->mapped_count);
    vma->vm_ops = &packet_mmap_ops;
    return 0;
}

unsigned int packet_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait)
{
    struct sock *sk = sock->sk;
    struct packet_sock *po = pkt_sk(sk);
    unsigned int mask = datagram_poll(file, sock, wait);
    spin_lock_bh(&sk->sk_receive_queue.lock);
    if (po->rx_ring.block_vec) {
        bool ready;
        if (po->ring_version == TPACKET_V3) {
            const struct blk_core *c = &po->rx_ring.prb_bdqc;
            unsigned int prev = c->active_block ? c->active_block - 1u : c->block_total - 1u;
            ready = prb_block(c, prev)->block_status != TP_STATUS_KERNEL;
        } else {
            ready = __packet_get_status(po, packet_previous_frame(&po->rx_ring)) != TP_STATUS_KERNEL;
        }
        if (ready)
            mask |= POLLIN | POLLRDNORM;
    }
    spin_unlock_bh(&sk->sk_receive_queue.lock);
    spin_lock_bh(&sk->sk_write_queue.lock);
    if (po->tx_ring.block_vec && __packet_get_status(po, packet_current_frame(&po->tx_ring)) == TP_STATUS_AVAILABLE)
        mask |= POLLOUT | POLLWRNORM;
    spin_unlock_bh(&sk->sk_write_queue.lock);
    return mask;
}

// The transmit ring's completion: the frame is the program's again, with
// its time stamp when the buffer carries one.
void tpacket_destruct_skb(struct sk_buff *skb)
{
    struct packet_sock *po = pkt_sk(skb->sk);
    if (po->tx_ring.block_vec) {
        char *ph = static_cast<char *>(skb_shinfo(skb)->destructor_arg);
        packet_dec_pending(&po->tx_ring);
        struct timespec64 ts;
        unsigned int ts_status = tpacket_get_timestamp(skb, &ts, po->tstamp_flags);
        if (ts_status) {
            if (po->ring_version == TPACKET_V1) {
                auto *h = reinterpret_cast<struct tpacket_hdr *>(ph);
                h->tp_sec = u32(ts.tv_sec);
                h->tp_usec = u32(ts.tv_nsec / 1000);
            } else {
                auto *h = reinterpret_cast<struct tpacket2_hdr *>(ph);
                h->tp_sec = u32(ts.tv_sec);
                h->tp_nsec = u32(ts.tv_nsec);
            }
            flush_dcache_page(pgv_to_page(ph));
            smp_wmb();
        }
        __packet_set_status(po, ph, int(TP_STATUS_AVAILABLE | ts_status));
    }
    sock_wfree(skb);
}

unsigned int tx_frame_len(const struct packet_sock *po, const char *ph)
{
    return po->ring_version == TPACKET_V1 ? reinterpret_cast<const struct tpacket_hdr *>(ph)->tp_len
                                          : reinterpret_cast<const struct tpacket2_hdr *>(ph)->tp_len;
}

// Builds the buffer for one requested frame; the frame's bytes are copied.
int tpacket_fill_skb(struct packet_sock *po, struct sk_buff *skb, char *ph, struct net_device *dev,
                     unsigned int size_max, u16 proto, const unsigned char *addr, int hlen)
{
    struct socket *sock = po->sk.sk_socket;
    unsigned int tp_len = tx_frame_len(po, ph);
    skb->protocol = proto;
    skb->dev = dev;
    skb->priority = po->sk.sk_priority;
    skb->mark = po->sk.sk_mark;
    sock_tx_timestamp(&po->sk, &skb_shinfo(skb)->tx_flags);
    skb_shinfo(skb)->destructor_arg = ph;
    if (tp_len > size_max) {
        pr_err("packet size is too long (%d > %d)\n", int(tp_len), int(size_max));
        return -EMSGSIZE;
    }
    skb_reserve(skb, hlen);
    skb_reset_network_header(skb);
    unsigned int off = frame_hdr_len_v12 - sizeof(struct sockaddr_ll);
    if (po->tx_has_offset) {
        unsigned int off_min = off, off_max = po->tx_ring.frame_size - tp_len;
        const auto *h = reinterpret_cast<const struct tpacket2_hdr *>(ph);
        const auto *h1 = reinterpret_cast<const struct tpacket_hdr *>(ph);
        bool v1 = po->ring_version == TPACKET_V1;
        if (sock->type == SOCK_DGRAM)
            off = v1 ? h1->tp_net : h->tp_net;
        else
            off = v1 ? h1->tp_mac : h->tp_mac;
        if (off < off_min || off > off_max)
            return -EINVAL;
    }
    const char *data = ph + off;
    if (sock->type == SOCK_DGRAM) {
        if (dev_hard_header(skb, dev, ntohs(proto), addr, nullptr, tp_len) < 0)
            return -EINVAL;
    } else if (dev->hard_header_len) {
        if (tp_len <= dev->hard_header_len) {
            if (net_ratelimit())
                pr_warn("%s: packet size is too short (%d <= %d)\n", current->comm, int(tp_len),
                        int(dev->hard_header_len));
            return -EINVAL;
        }
        skb_set_network_header(skb, dev->hard_header_len);
        if (!skb->protocol && dev->type == 1 /* Ethernet */)
            skb->protocol = u16(u8(data[12]) | u8(data[13]) << 8);  // as on the wire
    }
    unsigned int to_write = tp_len;
    if (sock->type == SOCK_RAW && dev->hard_header_len) {
        memcpy(skb_put(skb, dev->hard_header_len), data, dev->hard_header_len);
        data += dev->hard_header_len;
        to_write -= dev->hard_header_len;
    }
    // The rest stays in the ring: its pages are lent to the buffer, and the
    // frame is handed back to the program only when the buffer is freed.
    skb->data_len = to_write;
    skb->len += to_write;
    skb->truesize += to_write;
    atomic_add(int(to_write), &po->sk.sk_wmem_alloc);
    unsigned long offset = reinterpret_cast<unsigned long>(data) & (PAGE_SIZE - 1);
    int nr_frags = skb_shinfo(skb)->nr_frags;
    while (to_write) {
        unsigned int len = unsigned(min_t(unsigned long, PAGE_SIZE - offset, to_write));
        if (nr_frags >= MAX_SKB_FRAGS) {
            pr_err("Packet exceed the number of skb frags(%lu)\n", (unsigned long)MAX_SKB_FRAGS);
            return -EFAULT;
        }
        struct page *page = pgv_to_page(data);
        flush_dcache_page(page);
        get_page(page);
        skb_fill_page_desc(skb, nr_frags, page, int(offset), int(len));
        nr_frags++;
        data += len;
        to_write -= len;
        offset = 0;
    }
    if (!skb_transport_header_was_set(skb)) {
        struct flow_keys keys;
        if (__skb_flow_dissect(skb, &keys, nullptr, 0, 0, 0))
            skb_set_transport_header(skb, keys.transport_offset);
    }
    return int(tp_len);
}

int tpacket_snd(struct packet_sock *po, struct msghdr *msg)
{
    struct sock *sk = &po->sk;
    struct socket *sock = sk->sk_socket;
    vx::mutex_guard g(po->pg_vec_lock);
    struct net_device *dev;
    u16 proto;
    const unsigned char *addr = nullptr;
    auto *saddr = static_cast<struct sockaddr_ll *>(msg->msg_name);
    if (!saddr) {
        rcu_read_lock();
        dev = po->cached_device;
        if (dev)
            dev_hold(dev);
        rcu_read_unlock();
        proto = po->proto_num;
    } else {
        if (msg->msg_namelen < int(sizeof(struct sockaddr_ll)) ||
            msg->msg_namelen < int(offsetof(struct sockaddr_ll, sll_addr) + saddr->sll_halen))
            return -EINVAL;
        proto = saddr->sll_protocol;
        addr = saddr->sll_addr;
        dev = dev_get_by_index(sock_net(sk), saddr->sll_ifindex);
    }
    if (!dev)
        return -ENXIO;
    int err;
    long total = 0;
    bool dontwait = msg->msg_flags & MSG_DONTWAIT;
    int reserve = sock->type == SOCK_RAW ? dev->hard_header_len : 0;
    unsigned int size_max = po->tx_ring.frame_size - (frame_hdr_len_v12 - sizeof(struct sockaddr_ll));
    if (size_max > dev->mtu + unsigned(reserve) + 4)
        size_max = dev->mtu + unsigned(reserve) + 4;
    if (!(dev->flags & IFF_UP)) {
        err = -ENETDOWN;
        goto out_put;
    }
    for (;;) {
        char *ph = packet_current_frame(&po->tx_ring);
        if (__packet_get_status(po, ph) != TP_STATUS_SEND_REQUEST) {
            if (dontwait || !packet_read_pending(&po->tx_ring))
                break;
            _cond_resched();
            continue;
        }
        int hlen = int(((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16);
        struct sk_buff *skb =
            sock_alloc_send_skb(sk, unsigned(hlen) + dev->needed_tailroom + dev->hard_header_len, dontwait, &err);
        if (!skb) {
            if (total)
                err = int(total);
            goto out_put;
        }
        int tp_len = tpacket_fill_skb(po, skb, ph, dev, size_max, proto, addr, hlen);
        if (tp_len > int(dev->mtu) + reserve) {
            const u8 *d = skb->data;
            bool vlan = dev->type == 1 && sock->type == SOCK_RAW && skb->len >= 14 && d[12] == 0x81 && d[13] == 0;
            if (!vlan)
                tp_len = -EMSGSIZE;
        }
        if (tp_len < 0) {
            if (po->loss_flag) {
                __packet_set_status(po, ph, TP_STATUS_AVAILABLE);
                po->tx_ring.head = po->tx_ring.head == po->tx_ring.frame_max ? 0 : po->tx_ring.head + 1;
                kfree_skb(skb);
                continue;
            }
            __packet_set_status(po, ph, TP_STATUS_WRONG_FORMAT);
            err = tp_len;
            kfree_skb(skb);
            goto out_put;
        }
        skb_set_queue_mapping(skb, u16(smp_processor_id() % dev->real_num_tx_queues));
        skb->destructor = tpacket_destruct_skb;
        __packet_set_status(po, ph, TP_STATUS_SENDING);
        packet_inc_pending(&po->tx_ring);
        err = po->xmit(skb);
        if (err > 0 && (err = net_xmit_errno(err)) != 0) {
            if (__packet_get_status(po, ph) == TP_STATUS_AVAILABLE) {
                // Dropped on the way: the program may ask again.
                __packet_set_status(po, ph, TP_STATUS_SEND_REQUEST);
                err = -ENOBUFS;
                goto out_put;
            }
            err = 0;
        }
        po->tx_ring.head = po->tx_ring.head == po->tx_ring.frame_max ? 0 : po->tx_ring.head + 1;
        total += tp_len;
    }
    err = int(total);
out_put:
    dev_put(dev);
    return err;
}

// The transmit that skips the queueing discipline: straight to the
// driver on the buffer's queue, under that queue's lock.
int packet_direct_xmit(struct sk_buff *skb)
{
    struct net_device *dev = skb->dev;
    bool must_linearize = (skb_shinfo(skb)->nr_frags && !(dev->features & NETIF_F_SG)) ||
                          (skb_has_frag_list(skb) && !(dev->features & NETIF_F_FRAGLIST));
    if (!netif_running(dev) || !netif_carrier_ok(dev) || (must_linearize && skb_linearize(skb))) {
        atomic_inc(&dev->tx_dropped);
        kfree_skb(skb);
        return NET_XMIT_DROP;
    }
    struct netdev_queue *txq = netdev_get_tx_queue(dev, skb_get_queue_mapping(skb));
    int ret = NETDEV_TX_BUSY;
    local_bh_disable();
    bool lock = !(dev->features & NETIF_F_LLTX);
    if (lock)
        __netif_tx_lock(txq, smp_processor_id());
    if (!netif_xmit_frozen_or_stopped(txq)) {
        ret = dev->netdev_ops->ndo_start_xmit(skb, dev);
        if (ret == NETDEV_TX_OK)
            txq_trans_update(txq);
    }
    if (lock)
        __netif_tx_unlock(txq);
    local_bh_enable();
    if (ret >= NETDEV_TX_BUSY - 1)  // not taken by the driver: the buffer is still ours
        kfree_skb(skb);
    return ret;
}

// Applies (what = 1) or undoes (what = -1) one membership on a device.
int packet_dev_mc(struct net_device *dev, struct packet_mclist *i, int what)
{
    switch (i->type) {
    case PACKET_MR_MULTICAST:
        if (i->alen != dev->addr_len)
            return -EINVAL;
        return what > 0 ? dev_mc_add(dev, i->addr) : dev_mc_del(dev, i->addr);
    case PACKET_MR_PROMISC:
        return dev_set_promiscuity(dev, what);
    case PACKET_MR_ALLMULTI:
        return dev_set_allmulti(dev, what);
    case PACKET_MR_UNICAST:
        if (i->alen != dev->addr_len)
            return -EINVAL;
        return what > 0 ? dev_uc_add(dev, i->addr) : dev_uc_del(dev, i->addr);
    default:
        return 0;
    }
}

bool packet_mc_same(const struct packet_mclist *ml, const struct packet_mreq *mreq)
{
    return ml->ifindex == mreq->mr_ifindex && ml->type == mreq->mr_type && ml->alen == mreq->mr_alen &&
           !memcmp(ml->addr, mreq->mr_address, ml->alen);
}

int packet_mc_add(struct sock *sk, const struct packet_mreq *mreq)
{
    struct packet_sock *po = pkt_sk(sk);
    rtnl_lock();
    int err = 0;
    struct net_device *dev = __dev_get_by_index(sock_net(sk), mreq->mr_ifindex);
    struct packet_mclist *i = nullptr;
    if (!dev)
        err = -ENODEV;
    else if (mreq->mr_alen > dev->addr_len)
        err = -EINVAL;
    else if (!(i = static_cast<struct packet_mclist *>(kmalloc(sizeof(*i), GFP_KERNEL))))
        err = -ENOBUFS;
    if (!err) {
        for (struct packet_mclist *ml = po->mclist; ml; ml = ml->next) {
            if (packet_mc_same(ml, mreq)) {
                ml->count++;
                kfree(i);
                rtnl_unlock();
                return 0;
            }
        }
        i->type = mreq->mr_type;
        i->ifindex = mreq->mr_ifindex;
        i->alen = mreq->mr_alen;
        memcpy(i->addr, mreq->mr_address, i->alen);
        memset(i->addr + i->alen, 0, sizeof(i->addr) - i->alen);
        i->count = 1;
        i->next = po->mclist;
        po->mclist = i;
        err = packet_dev_mc(dev, i, 1);
        if (err) {
            po->mclist = i->next;
            kfree(i);
        }
    }
    rtnl_unlock();
    return err;
}

int packet_mc_drop(struct sock *sk, const struct packet_mreq *mreq)
{
    rtnl_lock();
    for (struct packet_mclist *ml, **mlp = &pkt_sk(sk)->mclist; (ml = *mlp) != nullptr; mlp = &ml->next) {
        if (!packet_mc_same(ml, mreq))
            continue;
        if (--ml->count == 0) {
            *mlp = ml->next;
            if (struct net_device *dev = __dev_get_by_index(sock_net(sk), ml->ifindex))
                packet_dev_mc(dev, ml, -1);
            kfree(ml);
        }
        break;
    }
    rtnl_unlock();
    return 0;
}

// At release: every membership the socket still holds is undone.
void packet_flush_mclist(struct sock *sk)
{
    struct packet_sock *po = pkt_sk(sk);
    if (!po->mclist)
        return;
    rtnl_lock();
    while (struct packet_mclist *ml = po->mclist) {
        po->mclist = ml->next;
        if (struct net_device *dev = __dev_get_by_index(sock_net(sk), ml->ifindex))
            packet_dev_mc(dev, ml, -1);
        kfree(ml);
    }
    rtnl_unlock();
}

int packet_setsockopt(struct socket *sock, int level, int optname, char *optval, unsigned int optlen)
{
    struct sock *sk = sock->sk;
    struct packet_sock *po = pkt_sk(sk);
    if (level != SOL_PACKET)
        return -ENOPROTOOPT;
    bool ring_exists = po->rx_ring.block_vec || po->tx_ring.block_vec;
    int val;
    switch (optname) {
    case PACKET_RX_RING:
    case PACKET_TX_RING: {
        union {
            struct tpacket_req req;
            struct tpacket_req3 req3;
        } u = {};
        unsigned int len = po->ring_version == TPACKET_V3 ? sizeof(u.req3) : sizeof(u.req);
        if (optlen < len)
            return -EINVAL;
        if (po->has_vnet_hdr)
            return -EINVAL;
        if (copy_from_user(&u, optval, len))
            return -EFAULT;
        return packet_set_ring(sk, &u.req3, false, optname == PACKET_TX_RING);
    }
    case PACKET_COPY_THRESH:
        if (optlen != sizeof(val))
            return -EINVAL;
        if (copy_from_user(&val, optval, sizeof(val)))
            return -EFAULT;
        po->copy_thresh = unsigned(val);
        return 0;
    case PACKET_AUXDATA:
    case PACKET_ORIGDEV:
        if (optlen < sizeof(val))
            return -EINVAL;
        if (copy_from_user(&val, optval, sizeof(val)))
            return -EFAULT;
        if (optname == PACKET_AUXDATA)
            po->want_auxdata = !!val;
        else
            po->want_origdev = !!val;
        return 0;
    case PACKET_VERSION:
    case PACKET_RESERVE:
    case PACKET_LOSS:
    case PACKET_TX_HAS_OFF:
        if (optlen != sizeof(val))
            return -EINVAL;
        if (ring_exists)
            return -EBUSY;
        if (copy_from_user(&val, optval, sizeof(val)))
            return -EFAULT;
        if (optname == PACKET_VERSION) {
            if (val != TPACKET_V1 && val != TPACKET_V2 && val != TPACKET_V3)
                return -EINVAL;
            po->ring_version = unsigned(val);
        } else if (optname == PACKET_RESERVE) {
            po->frame_reserve = unsigned(val);
        } else if (optname == PACKET_LOSS) {
            po->loss_flag = !!val;
        } else {
            po->tx_has_offset = !!val;
        }
        return 0;
    case PACKET_TIMESTAMP:
        if (optlen != sizeof(val))
            return -EINVAL;
        if (copy_from_user(&val, optval, sizeof(val)))
            return -EFAULT;
        po->tstamp_flags = unsigned(val);
        return 0;
    case PACKET_FANOUT:
        if (optlen != sizeof(val))
            return -EINVAL;
        if (copy_from_user(&val, optval, sizeof(val)))
            return -EFAULT;
        return fanout_add(sk, u16(unsigned(val) & 0xffff), u16(unsigned(val) >> 16));
    case PACKET_ADD_MEMBERSHIP:
    case PACKET_DROP_MEMBERSHIP: {
        struct mreq_max {
            struct packet_mreq mreq;
            unsigned char more[24];
        } m = {};
        if (optlen < sizeof(struct packet_mreq))
            return -EINVAL;
        unsigned int len = vx::min<unsigned int>(optlen, sizeof(m));
        if (copy_from_user(&m, optval, len))
            return -EFAULT;
        if (len < m.mreq.mr_alen + offsetof(struct packet_mreq, mr_address))
            return -EINVAL;
        return optname == PACKET_ADD_MEMBERSHIP ? packet_mc_add(sk, &m.mreq) : packet_mc_drop(sk, &m.mreq);
    }
    case PACKET_VNET_HDR:
        if (sock->type != SOCK_RAW)
            return -EINVAL;
        if (ring_exists)
            return -EBUSY;
        if (optlen < sizeof(val))
            return -EINVAL;
        if (copy_from_user(&val, optval, sizeof(val)))
            return -EFAULT;
        po->has_vnet_hdr = !!val;
        return 0;
    case PACKET_QDISC_BYPASS:
        if (optlen != sizeof(val))
            return -EINVAL;
        if (copy_from_user(&val, optval, sizeof(val)))
            return -EFAULT;
        po->xmit = val ? packet_direct_xmit : dev_queue_xmit;
        return 0;
    }
    return -ENOPROTOOPT;
}

int packet_getsockopt(struct socket *sock, int level, int optname, char *optval, int *optlen)
{
    struct sock *sk = sock->sk;
    struct packet_sock *po = pkt_sk(sk);
    if (level != SOL_PACKET)
        return -ENOPROTOOPT;
    int len;
    if (get_user(len, optlen))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;
    int val = 0;
    const void *data = &val;
    unsigned int size = sizeof(val);
    struct tpacket_stats_v3 st;
    switch (optname) {
    case PACKET_STATISTICS:
        spin_lock_bh(&sk->sk_receive_queue.lock);
        st.tp_packets = po->stats.tp_packets + po->stats.tp_drops;
        st.tp_drops = po->stats.tp_drops;
        st.tp_freeze_q_cnt = po->tp_freeze_q_cnt;
        memset(&po->stats, 0, sizeof(po->stats));
        po->tp_freeze_q_cnt = 0;
        spin_unlock_bh(&sk->sk_receive_queue.lock);
        data = &st;
        size = po->ring_version == TPACKET_V3 ? sizeof(struct tpacket_stats_v3) : sizeof(struct tpacket_stats);
        break;
    case PACKET_AUXDATA:
        val = po->want_auxdata;
        break;
    case PACKET_ORIGDEV:
        val = po->want_origdev;
        break;
    case PACKET_VNET_HDR:
        val = po->has_vnet_hdr;
        break;
    case PACKET_VERSION:
        val = int(po->ring_version);
        break;
    case PACKET_HDRLEN:
        if (len > int(sizeof(int)))
            len = sizeof(int);
        if (copy_from_user(&val, optval, unsigned(len)))
            return -EFAULT;
        switch (val) {
        case TPACKET_V1:
            val = sizeof(struct tpacket_hdr);
            break;
        case TPACKET_V2:
            val = sizeof(struct tpacket2_hdr);
            break;
        case TPACKET_V3:
            val = 48;
            break;
        default:
            return -EINVAL;
        }
        break;
    case PACKET_RESERVE:
        val = int(po->frame_reserve);
        break;
    case PACKET_LOSS:
        val = po->loss_flag;
        break;
    case PACKET_TIMESTAMP:
        val = int(po->tstamp_flags);
        break;
    case PACKET_TX_HAS_OFF:
        val = po->tx_has_offset;
        break;
    case PACKET_QDISC_BYPASS:
        val = po->xmit == packet_direct_xmit;
        break;
    case PACKET_FANOUT: {
        struct pkt_fanout *f = READ_ONCE(po->fanout);
        val = f ? int(f->id | unsigned(f->type) << 16 | unsigned(f->flags) << 24) : 0;
        break;
    }
    default:
        return -ENOPROTOOPT;
    }
    if (unsigned(len) > size)
        len = int(size);
    if (put_user(len, optlen))
        return -EFAULT;
    return copy_to_user(optval, data, unsigned(len)) ? -EFAULT : 0;
}

int packet_do_bind(struct sock *sk, int ifindex, u16 proto)
{
    struct packet_sock *po = pkt_sk(sk);
    int ret = 0;
    lock_sock(sk);
    spin_lock(&po->bind_lock);
    rcu_read_lock();
    struct net_device *dev = nullptr;
    if (ifindex) {
        dev = dev_get_by_index_rcu(sock_net(sk), ifindex);
        if (!dev) {
            ret = -ENODEV;
            goto out_unlock;
        }
        dev_hold(dev);
    }
    {
        bool need_rehook = po->prot_hook.type != proto || po->prot_hook.dev != dev;
        struct net_device *dev_curr = po->prot_hook.dev;
        if (need_rehook) {
            if (po->running) {
                rcu_read_unlock();
                __unregister_prot_hook(sk, true);
                rcu_read_lock();
                dev_curr = po->prot_hook.dev;
            }
            po->proto_num = proto;
            po->prot_hook.type = proto;
            po->prot_hook.dev = dev;
            po->ifindex = dev ? dev->ifindex : 0;
            po->cached_device = dev;
        }
        if (dev_curr && dev_curr != dev)
            dev_put(dev_curr);
        else if (!need_rehook && dev)
            dev_put(dev);  // the hook already holds this device
        if (proto == 0 || !need_rehook)
            goto out_unlock;
        if (!dev || (dev->flags & IFF_UP)) {
            register_prot_hook(sk);
        } else {
            error_report(sk, ENETDOWN);
        }
    }
out_unlock:
    rcu_read_unlock();
    spin_unlock(&po->bind_lock);
    release_sock(sk);
    return ret;
}

// The obsolete interface binds by device name, keeping its protocol.
int packet_bind_spkt(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
    struct sock *sk = sock->sk;
    char name[sizeof(uaddr->sa_data) + 1];
    if (addr_len != int(sizeof(struct sockaddr)))
        return -EINVAL;
    memcpy(name, uaddr->sa_data, sizeof(uaddr->sa_data));
    name[sizeof(uaddr->sa_data)] = 0;
    int ifindex = 0;
    rcu_read_lock();
    struct net_device *dev = dev_get_by_name_rcu(sock_net(sk), name);
    if (dev)
        ifindex = dev->ifindex;
    rcu_read_unlock();
    if (!ifindex)
        return -ENODEV;
    return packet_do_bind(sk, ifindex, pkt_sk(sk)->proto_num);
}

int packet_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
    auto *sll = reinterpret_cast<struct sockaddr_ll *>(uaddr);
    struct sock *sk = sock->sk;
    if (addr_len < int(sizeof(struct sockaddr_ll)) || sll->sll_family != AF_PACKET)
        return -EINVAL;
    // A group member's protocol and device are the group's.
    if (pkt_sk(sk)->fanout)
        return -EINVAL;
    return packet_do_bind(sk, sll->sll_ifindex, sll->sll_protocol ? sll->sll_protocol : pkt_sk(sk)->proto_num);
}

void packet_sock_destruct(struct sock *sk)
{
    skb_queue_purge(&sk->sk_error_queue);
    WARN_ON(atomic_read(&sk->sk_rmem_alloc));
    if (!sock_flag(sk, SOCK_DEAD))
        pr_err("Attempt to release alive packet socket: %p\n", sk);
}

int packet_create(struct net *net, struct socket *sock, int protocol, int kern)
{
    if (!capable(CAP_NET_RAW_))
        return -EPERM;
    if (sock->type != SOCK_DGRAM && sock->type != SOCK_RAW && sock->type != SOCK_PACKET)
        return -ESOCKTNOSUPPORT;
    sock->state = SS_UNCONNECTED;
    struct sock *sk = sk_alloc(net, PF_PACKET, GFP_KERNEL, &packet_proto);
    if (!sk)
        return -ENOBUFS;
    pkt_sk(sk)->rx_ring.pending = nullptr;
    pkt_sk(sk)->tx_ring.pending = alloc_percpu(unsigned int);
    if (!pkt_sk(sk)->tx_ring.pending) {
        sk_free(sk);
        return -ENOBUFS;
    }
    sock->ops = sock->type == SOCK_PACKET ? &packet_ops_spkt : &packet_ops;
    sock_init_data(sock, sk);
    struct packet_sock *po = pkt_sk(sk);
    sk->sk_family = PF_PACKET;
    po->proto_num = u16(protocol);
    sk->sk_destruct = packet_sock_destruct;
    spin_lock_init(&po->bind_lock);
    mutex_init(&po->pg_vec_lock);
    po->prot_hook.func = sock->type == SOCK_PACKET ? packet_rcv_spkt : packet_rcv;
    po->prot_hook.af_packet_priv = sk;
    po->xmit = dev_queue_xmit;
    if (protocol) {
        po->prot_hook.type = u16(protocol);
        register_prot_hook(sk);
    }
    vx::mutex_guard g(packet_sklist_lock);
    list_add_rcu(&po->node, &packet_sklist);
    local_bh_disable();
    sock_prot_inuse_add(net, &packet_proto, 1);
    local_bh_enable();
    return 0;
}

int packet_release(struct socket *sock)
{
    struct sock *sk = sock->sk;
    if (!sk)
        return 0;
    struct packet_sock *po = pkt_sk(sk);
    {
        vx::mutex_guard g(packet_sklist_lock);
        list_del_rcu(&po->node);
        local_bh_disable();
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
        local_bh_enable();
    }
    spin_lock(&po->bind_lock);
    unregister_prot_hook(sk, false);
    po->cached_device = nullptr;
    if (po->prot_hook.dev) {
        dev_put(po->prot_hook.dev);
        po->prot_hook.dev = nullptr;
    }
    spin_unlock(&po->bind_lock);
    packet_flush_mclist(sk);
    fanout_release(sk);
    for (int tx = 0; tx < 2; tx++) {
        struct tpacket_req3 req = {};
        if ((tx ? po->tx_ring : po->rx_ring).block_vec)
            packet_set_ring(sk, &req, true, tx);
    }
    synchronize_net();
    sock_orphan(sk);
    sock->sk = nullptr;
    skb_queue_purge(&sk->sk_receive_queue);
    free_percpu(po->tx_ring.pending);
    po->tx_ring.pending = nullptr;
    sock_put(sk);
    return 0;
}

// A queued transmit report: the frame as sent, with its extended error
// (the stamp kind) under the socket's level.
int packet_recv_errqueue(struct sock *sk, struct msghdr *msg, size_t len)
{
    struct sk_buff *skb = sock_dequeue_err_skb(sk);
    if (!skb)
        return -EAGAIN;
    size_t copied = skb->len;
    if (copied > len) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    int err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, int(copied));
    if (err) {
        kfree_skb(skb);
        return err;
    }
    sock_recv_ts_and_drops(msg, sk, skb);
    struct sock_exterr_skb *serr = SKB_EXT_ERR(skb);
    put_cmsg(msg, SOL_PACKET, PACKET_TX_TIMESTAMP, sizeof(serr->ee), &serr->ee);
    msg->msg_flags |= MSG_ERRQUEUE;
    kfree_skb(skb);
    return int(copied);
}

// Describes a received buffer's offload state in the header a
// PACKET_VNET_HDR socket reads before the frame.
int packet_vnet_hdr_from_skb(const struct sk_buff *skb, struct virtio_net_hdr *h)
{
    memset(h, 0, sizeof(*h));
    if (skb_is_gso(skb)) {
        const struct skb_shared_info *sinfo = skb_shinfo(skb);
        h->hdr_len = u16(skb_headlen(skb));
        h->gso_size = sinfo->gso_size;
        if (sinfo->gso_type & SKB_GSO_TCPV4)
            h->gso_type = VIRTIO_NET_HDR_GSO_TCPV4;
        else if (sinfo->gso_type & SKB_GSO_TCPV6)
            h->gso_type = VIRTIO_NET_HDR_GSO_TCPV6;
        else if (sinfo->gso_type & SKB_GSO_UDP)
            h->gso_type = VIRTIO_NET_HDR_GSO_UDP;
        else
            return -EINVAL;  // FCoE or a kind the header cannot describe
        if (sinfo->gso_type & SKB_GSO_TCP_ECN)
            h->gso_type |= VIRTIO_NET_HDR_GSO_ECN;
    }
    if (skb->ip_summed == CHECKSUM_PARTIAL) {
        h->flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
        h->csum_start = u16(skb_checksum_start_offset(skb));
        h->csum_offset = skb->csum_offset;
    } else if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
        h->flags = VIRTIO_NET_HDR_F_DATA_VALID;
    }
    return 0;
}

int packet_recvmsg(struct socket *sock, struct msghdr *msg, size_t len, int flags)
{
    struct sock *sk = sock->sk;
    struct packet_sock *po = pkt_sk(sk);
    if (flags & ~(MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC | MSG_ERRQUEUE))
        return -EINVAL;
    if (flags & MSG_ERRQUEUE)
        return packet_recv_errqueue(sk, msg, len);
    int err;
    struct sk_buff *skb = skb_recv_datagram(sk, unsigned(flags), flags & MSG_DONTWAIT, &err);
    if (!skb)
        return err;
    int vnet_hdr_len = 0;
    if (po->has_vnet_hdr) {
        err = -EINVAL;
        if (len < sizeof(struct virtio_net_hdr))
            goto out_free;
        struct virtio_net_hdr vh;
        if (packet_vnet_hdr_from_skb(skb, &vh))
            goto out_free;
        vnet_hdr_len = int(sizeof(vh));
        err = -EFAULT;
        if (copy_to_iter(&vh, sizeof(vh), &msg->msg_iter) != sizeof(vh))
            goto out_free;
        len -= sizeof(vh);
    }
    {
        size_t copied = skb->len;
        if (copied > len) {
            copied = len;
            msg->msg_flags |= MSG_TRUNC;
        }
        err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, int(copied));
        if (err)
            goto out_free;
        unsigned int origlen = 0;
        if (sock->type != SOCK_PACKET) {
            origlen = PACKET_SKB_CB(skb)->sa.origlen;
            struct sockaddr_ll *sll = &PACKET_SKB_CB(skb)->sa.ll;
            sll->sll_family = AF_PACKET;
            sll->sll_protocol = skb->protocol;
        }
        sock_recv_ts_and_drops(msg, sk, skb);
        if (msg->msg_name) {
            if (sock->type == SOCK_PACKET) {
                msg->msg_namelen = int(sizeof(struct sockaddr_pkt));
                memcpy(msg->msg_name, &PACKET_SKB_CB(skb)->sa.pkt, sizeof(struct sockaddr_pkt));
            } else {
                struct sockaddr_ll *sll = &PACKET_SKB_CB(skb)->sa.ll;
                msg->msg_namelen = int(offsetof(struct sockaddr_ll, sll_addr) + sll->sll_halen);
                memcpy(msg->msg_name, sll, size_t(msg->msg_namelen));
            }
        }
        if (po->want_auxdata) {
            struct tpacket_auxdata aux = {};
            aux.tp_status = TP_STATUS_USER;
            if (skb->ip_summed == CHECKSUM_PARTIAL)
                aux.tp_status |= TP_STATUS_CSUMNOTREADY;
            else if (skb->pkt_type != PACKET_OUTGOING &&
                     (skb->ip_summed == CHECKSUM_COMPLETE || skb->ip_summed == CHECKSUM_UNNECESSARY ||
                      skb->csum_valid))
                aux.tp_status |= TP_STATUS_CSUM_VALID;
            aux.tp_len = origlen;
            aux.tp_snaplen = skb->len;
            aux.tp_mac = 0;
            aux.tp_net = u16(skb_network_offset(skb));
            if (skb_vlan_tag_present(skb)) {
                aux.tp_vlan_tci = u16(skb->vlan_tci & ~VLAN_TAG_PRESENT);
                aux.tp_vlan_tpid = ntohs(skb->vlan_proto);
                aux.tp_status |= TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID;
            }
            put_cmsg(msg, SOL_PACKET, PACKET_AUXDATA, sizeof(aux), &aux);
        }
        err = vnet_hdr_len + int((flags & MSG_TRUNC) ? skb->len : copied);
    }
out_free:
    skb_free_datagram(sk, skb);
    return err;
}

// Reads and checks the virtual-network header in front of a frame to send.
int packet_vnet_hdr_read(struct msghdr *msg, size_t *len, struct virtio_net_hdr *vh, unsigned int *gso_type)
{
    if (*len < sizeof(*vh))
        return -EINVAL;
    if (copy_from_iter(vh, sizeof(*vh), &msg->msg_iter) != sizeof(*vh))
        return -EFAULT;
    *len -= sizeof(*vh);
    if ((vh->flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) && vh->csum_start + vh->csum_offset + 2 > vh->hdr_len)
        vh->hdr_len = u16(vh->csum_start + vh->csum_offset + 2);
    if (vh->hdr_len > *len)
        return -EINVAL;
    *gso_type = 0;
    if (vh->gso_type != VIRTIO_NET_HDR_GSO_NONE) {
        switch (vh->gso_type & ~VIRTIO_NET_HDR_GSO_ECN) {
        case VIRTIO_NET_HDR_GSO_TCPV4:
            *gso_type = SKB_GSO_TCPV4;
            break;
        case VIRTIO_NET_HDR_GSO_TCPV6:
            *gso_type = SKB_GSO_TCPV6;
            break;
        case VIRTIO_NET_HDR_GSO_UDP:
            *gso_type = SKB_GSO_UDP;
            break;
        default:
            return -EINVAL;
        }
        if (vh->gso_type & VIRTIO_NET_HDR_GSO_ECN)
            *gso_type |= SKB_GSO_TCP_ECN;
        if (vh->gso_size == 0)
            return -EINVAL;
    }
    return 0;
}

int packet_sendmsg(struct socket *sock, struct msghdr *msg, size_t len)
{
    struct sock *sk = sock->sk;
    struct packet_sock *po = pkt_sk(sk);
    if (po->tx_ring.block_vec)
        return tpacket_snd(po, msg);
    auto *saddr = static_cast<struct sockaddr_ll *>(msg->msg_name);
    struct net_device *dev;
    u16 proto;
    const unsigned char *addr = nullptr;
    int err;
    if (!saddr) {
        rcu_read_lock();
        dev = po->cached_device;
        if (dev)
            dev_hold(dev);
        rcu_read_unlock();
        proto = po->proto_num;
    } else {
        if (msg->msg_namelen < int(sizeof(struct sockaddr_ll)) ||
            msg->msg_namelen < int(offsetof(struct sockaddr_ll, sll_addr) + saddr->sll_halen))
            return -EINVAL;
        proto = saddr->sll_protocol;
        addr = saddr->sll_addr;
        dev = dev_get_by_index(sock_net(sk), saddr->sll_ifindex);
    }
    if (!dev)
        return -ENXIO;
    int reserve = sock->type == SOCK_RAW ? dev->hard_header_len : 0;
    struct sk_buff *skb = nullptr;
    struct virtio_net_hdr vnet_hdr = {};
    unsigned int gso_type = 0;
    int vnet_hdr_len = 0;
    unsigned int extra_len = 0;
    if (!(dev->flags & IFF_UP)) {
        err = -ENETDOWN;
        goto out_unlock;
    }
    if (po->has_vnet_hdr) {
        err = packet_vnet_hdr_read(msg, &len, &vnet_hdr, &gso_type);
        if (err)
            goto out_unlock;
        vnet_hdr_len = int(sizeof(vnet_hdr));
    }
    if (unlikely(sock_flag(sk, SOCK_NOFCS))) {
        err = -EPROTONOSUPPORT;
        if (!(dev->priv_flags & IFF_SUPP_NOFCS))
            goto out_unlock;
        extra_len = 4;  // the frame check sequence the device leaves out
    }
    if (!gso_type && len > dev->mtu + unsigned(reserve) + VLAN_HLEN + extra_len) {
        err = -EMSGSIZE;
        goto out_unlock;
    }
    {
        unsigned int hlen = (dev->hard_header_len + dev->needed_headroom) & ~15u;
        hlen += 16;
        unsigned int tlen = dev->needed_tailroom;
        // A large frame described by a virtual-network header keeps only its
        // headers in the buffer's head; the payload goes into pages. A raw
        // frame keeps at least its link-level header in the head, where the
        // device layer reads it.
        size_t linear = len;
        if (hlen + tlen + len >= 4096 && vnet_hdr.hdr_len) {
            linear = vnet_hdr.hdr_len;
            if (sock->type == SOCK_RAW && linear < dev->hard_header_len)
                linear = min_t(size_t, len, dev->hard_header_len);
        }
        skb = sock_alloc_send_pskb(sk, hlen + linear + tlen, len - linear, msg->msg_flags & MSG_DONTWAIT, &err, 0);
        if (!skb)
            goto out_unlock;
        skb_reserve(skb, int(hlen));
        skb_reset_network_header(skb);
        skb_put(skb, unsigned(linear));
        skb->data_len = unsigned(len - linear);
        skb->len += unsigned(len - linear);
        int offset = 0;
        if (sock->type == SOCK_DGRAM) {
            offset = dev_hard_header(skb, dev, ntohs(proto), addr, nullptr, unsigned(len));
            if (offset < 0) {
                err = -EINVAL;
                goto out_free;
            }
        } else if (len <= dev->hard_header_len) {
            if (net_ratelimit())
                pr_warn("%s: packet size is too short (%d <= %d)\n", current->comm, int(len),
                        int(dev->hard_header_len));
            err = -EINVAL;
            goto out_free;
        }
        bool copied = skb->data_len ? !skb_copy_datagram_from_iter(skb, offset, &msg->msg_iter, int(len))
                                    : copy_from_iter(skb->data + offset, len, &msg->msg_iter) == len;
        if (!copied) {
            err = -EFAULT;
            goto out_free;
        }
        sock_tx_timestamp(sk, &skb_shinfo(skb)->tx_flags);
        if (!gso_type && len > dev->mtu + unsigned(reserve) + extra_len) {
            // Only a VLAN-tagged Ethernet frame may carry the extra tag.
            u8 type[2] = {};
            bool vlan = dev->type == 1 /* Ethernet */ && sock->type == SOCK_RAW && len >= 14 &&
                        !skb_copy_bits(skb, 12, type, 2) && type[0] == 0x81 && type[1] == 0x00;
            if (!vlan) {
                err = -EMSGSIZE;
                goto out_free;
            }
        }
        if (sock->type == SOCK_RAW)
            skb_set_network_header(skb, reserve);
        skb->protocol = proto;
        skb->dev = dev;
        skb->priority = sk->sk_priority;
        skb->mark = sk->sk_mark;
        skb_set_queue_mapping(skb, u16(smp_processor_id() % dev->real_num_tx_queues));
        if (po->has_vnet_hdr) {
            if ((vnet_hdr.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) &&
                !skb_partial_csum_set(skb, vnet_hdr.csum_start, vnet_hdr.csum_offset)) {
                err = -EINVAL;
                goto out_free;
            }
            skb_shinfo(skb)->gso_size = vnet_hdr.gso_size;
            skb_shinfo(skb)->gso_type = u16(gso_type);
            if (gso_type) {
                // Segment sizes and counts from user space are not trusted.
                skb_shinfo(skb)->gso_type |= SKB_GSO_DODGY;
                skb_shinfo(skb)->gso_segs = 0;
            }
            len += unsigned(vnet_hdr_len);
        }
        if (!skb_transport_header_was_set(skb)) {
            struct flow_keys keys;
            if (__skb_flow_dissect(skb, &keys, nullptr, 0, 0, 0))
                skb_set_transport_header(skb, keys.transport_offset);
            else
                skb_set_transport_header(skb, reserve);
        }
        if (extra_len == 4)
            skb->no_fcs = 1;
        err = po->xmit(skb);
        if (err > 0 && (err = net_xmit_errno(err)) != 0)
            goto out_unlock;
        dev_put(dev);
        return int(len);
    }
out_free:
    kfree_skb(skb);
out_unlock:
    dev_put(dev);
    return err;
}

// The obsolete interface's send: the device by name, the frame as given.
int packet_sendmsg_spkt(struct socket *sock, struct msghdr *msg, size_t len)
{
    struct sock *sk = sock->sk;
    auto *saddr = static_cast<struct sockaddr_pkt *>(msg->msg_name);
    struct sk_buff *skb = nullptr;
    struct net_device *dev;
    u16 proto = 0;
    int err;
    int extra_len = 0;
    if (!saddr)
        return -ENOTCONN;
    if (msg->msg_namelen < int(sizeof(struct sockaddr)))
        return -EINVAL;
    if (msg->msg_namelen == int(sizeof(struct sockaddr_pkt)))
        proto = saddr->spkt_protocol;
    saddr->spkt_device[sizeof(saddr->spkt_device) - 1] = 0;
retry:
    rcu_read_lock();
    dev = dev_get_by_name_rcu(sock_net(sk), reinterpret_cast<const char *>(saddr->spkt_device));
    err = -ENODEV;
    if (!dev)
        goto out_unlock;
    err = -ENETDOWN;
    if (!(dev->flags & IFF_UP))
        goto out_unlock;
    if (unlikely(sock_flag(sk, SOCK_NOFCS))) {
        err = -EPROTONOSUPPORT;
        if (!(dev->priv_flags & IFF_SUPP_NOFCS))
            goto out_unlock;
        extra_len = 4;  // the frame check sequence the device leaves out
    }
    err = -EMSGSIZE;
    if (len > dev->mtu + dev->hard_header_len + VLAN_HLEN + unsigned(extra_len))
        goto out_unlock;
    if (!skb) {
        const unsigned int reserved = (dev->hard_header_len + dev->needed_headroom + 15) & ~15u;
        const unsigned int tlen = dev->needed_tailroom;
        const unsigned int hhlen = dev->header_ops ? dev->hard_header_len : 0;
        rcu_read_unlock();
        skb = sock_wmalloc(sk, len + reserved + tlen, 0, GFP_KERNEL);
        if (!skb)
            return -ENOBUFS;
        skb_reserve(skb, int(reserved));
        skb_reset_network_header(skb);
        // The frame starts with its link-level header, which the device
        // would otherwise have put in front.
        if (hhlen) {
            skb->data -= hhlen;
            skb->tail -= hhlen;
            if (len < hhlen)
                skb_reset_network_header(skb);
        }
        if (copy_from_iter(skb_put(skb, unsigned(len)), len, &msg->msg_iter) != len) {
            err = -EFAULT;
            goto out_free;
        }
        goto retry;
    }
    if (len > dev->mtu + dev->hard_header_len + unsigned(extra_len)) {
        // Only an 802.1Q-tagged Ethernet frame may carry the extra tag.
        if (dev->type != ARPHRD_ETHER || len < ETH_HLEN || skb->data[12] != 0x81 || skb->data[13] != 0x00) {
            err = -EMSGSIZE;
            goto out_unlock;
        }
    }
    skb->protocol = proto;
    skb->dev = dev;
    skb->priority = sk->sk_priority;
    skb->mark = sk->sk_mark;
    sock_tx_timestamp(sk, &skb_shinfo(skb)->tx_flags);
    if (unlikely(extra_len == 4))
        skb->no_fcs = 1;
    skb_reset_transport_header(skb);
    dev_queue_xmit(skb);
    rcu_read_unlock();
    return int(len);
out_unlock:
    rcu_read_unlock();
out_free:
    kfree_skb(skb);
    return err;
}

int packet_getname_spkt(struct socket *sock, struct sockaddr *uaddr, int *uaddr_len, int peer)
{
    if (peer)
        return -EOPNOTSUPP;
    struct sock *sk = sock->sk;
    uaddr->sa_family = AF_PACKET;
    memset(uaddr->sa_data, 0, sizeof(uaddr->sa_data));
    rcu_read_lock();
    struct net_device *dev = dev_get_by_index_rcu(sock_net(sk), pkt_sk(sk)->ifindex);
    if (dev)
        strncpy(uaddr->sa_data, dev->name, sizeof(uaddr->sa_data));
    rcu_read_unlock();
    *uaddr_len = int(sizeof(*uaddr));
    return 0;
}

int packet_getname(struct socket *sock, struct sockaddr *uaddr, int *uaddr_len, int peer)
{
    if (peer)
        return -EOPNOTSUPP;
    struct sock *sk = sock->sk;
    struct packet_sock *po = pkt_sk(sk);
    auto *sll = reinterpret_cast<struct sockaddr_ll *>(uaddr);
    sll->sll_family = AF_PACKET;
    sll->sll_ifindex = po->ifindex;
    sll->sll_protocol = po->proto_num;
    sll->sll_pkttype = 0;
    rcu_read_lock();
    struct net_device *dev = dev_get_by_index_rcu(sock_net(sk), po->ifindex);
    if (dev) {
        sll->sll_hatype = dev->type;
        sll->sll_halen = dev->addr_len;
        memcpy(sll->sll_addr, dev->dev_addr, dev->addr_len);
    } else {
        sll->sll_hatype = 0;
        sll->sll_halen = 0;
    }
    rcu_read_unlock();
    *uaddr_len = int(offsetof(struct sockaddr_ll, sll_addr) + sll->sll_halen);
    return 0;
}

int packet_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
    struct sock *sk = sock->sk;
    int v;
    switch (cmd) {
    case SIOCOUTQ:
        v = sk_wmem_alloc_get(sk);
        break;
    case SIOCINQ: {
        unsigned long flags;
        spin_lock_irqsave(&sk->sk_receive_queue.lock, flags);
        struct sk_buff *skb = skb_peek(&sk->sk_receive_queue);
        v = skb ? int(skb->len) : 0;
        spin_unlock_irqrestore(&sk->sk_receive_queue.lock, flags);
        break;
    }
    default:
        return -ENOIOCTLCMD;
    }
    return put_user(v, reinterpret_cast<int *>(arg)) ? -EFAULT : 0;
}

int packet_notifier(struct notifier_block *, unsigned long msg, void *ptr)
{
    struct net_device *dev = netdev_notifier_info_to_dev(ptr);
    rcu_read_lock();
    struct packet_sock *po;
    list_for_each_entry_rcu(po, &packet_sklist, node) {
        struct sock *sk = &po->sk;
        switch (msg) {
        case NETDEV_UNREGISTER:
            // Memberships on a device that goes away go with it.
            for (struct packet_mclist *ml, **mlp = &po->mclist; (ml = *mlp) != nullptr;) {
                if (ml->ifindex != dev->ifindex) {
                    mlp = &ml->next;
                    continue;
                }
                *mlp = ml->next;
                kfree(ml);
            }
            [[fallthrough]];
        case NETDEV_DOWN:
            if (dev->ifindex != po->ifindex)
                break;
            spin_lock(&po->bind_lock);
            if (po->running) {
                __unregister_prot_hook(sk, false);
                error_report(sk, ENETDOWN);
            }
            if (msg == NETDEV_UNREGISTER) {
                if (struct pkt_fanout *f = READ_ONCE(po->fanout))
                    fanout_dev_gone(f, dev);
                po->cached_device = nullptr;
                po->ifindex = -1;
                if (po->prot_hook.dev)
                    dev_put(po->prot_hook.dev);
                po->prot_hook.dev = nullptr;
            }
            spin_unlock(&po->bind_lock);
            break;
        case NETDEV_UP:
            if (dev->ifindex == po->ifindex) {
                spin_lock(&po->bind_lock);
                if (po->proto_num)
                    register_prot_hook(sk);
                spin_unlock(&po->bind_lock);
            }
            break;
        }
    }
    rcu_read_unlock();
    return NOTIFY_DONE;
}

struct notifier_block packet_netdev_notifier = {.notifier_call = packet_notifier};

int packet_seq_show(struct seq_file *seq, void *)
{
    seq_puts(seq, "sk       RefCnt Type Proto  Iface R Rmem   User   Inode\n");
    rcu_read_lock();
    struct packet_sock *po;
    list_for_each_entry_rcu(po, &packet_sklist, node) {
        struct sock *s = &po->sk;
        seq_printf(seq, "%pK %-6d %-4d %04x   %-5d %1d %-6u %-6u %-6lu\n", s, atomic_read(&s->sk_refcnt), s->sk_type,
                   ntohs(po->proto_num), po->ifindex, po->running ? 1 : 0,
                   unsigned(atomic_read(&s->sk_rmem_alloc)), sock_uid_of(s), sock_i_ino(s));
    }
    rcu_read_unlock();
    return 0;
}

int packet_seq_open(struct inode *, struct file *file) { return single_open(file, packet_seq_show, nullptr); }

const struct file_operations packet_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = packet_seq_open,
    .release = single_release,
};

const struct net_proto_family packet_family_ops = {
    .family = PF_PACKET,
    .create = packet_create,
};

int __init packet_init(void)
{
    int rc = proto_register(&packet_proto, 0);
    if (rc)
        return rc;
    sock_register(&packet_family_ops);
    if (!proc_create("packet", 0, init_net.proc_net, &packet_seq_fops))
        return -ENOMEM;
    register_netdevice_notifier(&packet_netdev_notifier);
    return 0;
}
module_init(packet_init);

// Socket diagnostics: every packet socket of the namespace in a dump, with
// the attributes the request's show bits ask for.
int pdiag_put_info(const struct packet_sock *po, struct sk_buff *nlskb)
{
    struct packet_diag_info pinfo = {};
    pinfo.pdi_index = u32(po->ifindex);
    pinfo.pdi_version = po->ring_version;
    pinfo.pdi_reserve = po->frame_reserve;
    pinfo.pdi_copy_thresh = po->copy_thresh;
    pinfo.pdi_tstamp = po->tstamp_flags;
    pinfo.pdi_flags = (po->running ? PDI_RUNNING : 0) | (po->want_auxdata ? PDI_AUXDATA : 0) |
                      (po->want_origdev ? PDI_ORIGDEV : 0) | (po->has_vnet_hdr ? PDI_VNETHDR : 0) |
                      (po->loss_flag ? PDI_LOSS : 0);
    return nla_put(nlskb, PACKET_DIAG_INFO, sizeof(pinfo), &pinfo);
}

int pdiag_put_mclist(const struct packet_sock *po, struct sk_buff *nlskb)
{
    rtnl_lock();
    int n = 0;
    for (const struct packet_mclist *ml = po->mclist; ml; ml = ml->next)
        n++;
    struct nlattr *attr = nla_reserve(nlskb, PACKET_DIAG_MCLIST, n * int(sizeof(struct packet_diag_mclist)));
    if (!attr) {
        rtnl_unlock();
        return -EMSGSIZE;
    }
    auto *dml = static_cast<struct packet_diag_mclist *>(nla_data(attr));
    for (const struct packet_mclist *ml = po->mclist; ml; ml = ml->next, dml++) {
        dml->pdmc_index = u32(ml->ifindex);
        dml->pdmc_type = ml->type;
        dml->pdmc_alen = ml->alen;
        dml->pdmc_count = u32(ml->count);
        static_assert(sizeof(dml->pdmc_addr) == sizeof(ml->addr));
        memcpy(dml->pdmc_addr, ml->addr, sizeof(ml->addr));
    }
    rtnl_unlock();
    return 0;
}

}  // namespace

extern "C" int pdiag_put_ring(struct pkt_ring *ring, int ver, int nl_type, struct sk_buff *nlskb)
{
    // A version-3 socket's transmit ring is not reported.
    if (!ring->block_vec || (ver == TPACKET_V3 && nl_type == PACKET_DIAG_TX_RING))
        return 0;
    struct packet_diag_ring pdr = {};
    pdr.pdr_block_size = ring->block_pages * PAGE_SIZE;
    pdr.pdr_block_nr = ring->block_count;
    pdr.pdr_frame_size = ring->frame_size;
    pdr.pdr_frame_nr = ring->frame_max + 1;
    if (ver > TPACKET_V2) {
        pdr.pdr_retire_tmo = ring->prb_bdqc.retire_tov;
        pdr.pdr_sizeof_priv = ring->prb_bdqc.priv_size;
        pdr.pdr_features = ring->prb_bdqc.feature_req_word;
    }
    return nla_put(nlskb, nl_type, sizeof(pdr), &pdr);
}

namespace {

int pdiag_put_rings_cfg(struct packet_sock *po, struct sk_buff *skb)
{
    vx::mutex_guard g(po->pg_vec_lock);
    int ret = pdiag_put_ring(&po->rx_ring, int(po->ring_version), PACKET_DIAG_RX_RING, skb);
    if (!ret)
        ret = pdiag_put_ring(&po->tx_ring, int(po->ring_version), PACKET_DIAG_TX_RING, skb);
    return ret;
}

int pdiag_put_fanout(struct packet_sock *po, struct sk_buff *nlskb)
{
    vx::mutex_guard g(fanout_mutex);
    if (!po->fanout)
        return 0;
    const u32 val = u32(po->fanout->id) | (u32(po->fanout->type) << 16);
    return nla_put(nlskb, PACKET_DIAG_FANOUT, sizeof(val), &val);
}

int sk_diag_fill(struct sock *sk, struct sk_buff *skb, const struct packet_diag_req *req, bool may_report_filterinfo,
                 u32 portid, u32 seq, u32 flags, unsigned long sk_ino)
{
    struct packet_sock *po = pkt_sk(sk);
    struct nlmsghdr *nlh = __nlmsg_put(skb, portid, seq, SOCK_DIAG_BY_FAMILY, sizeof(struct packet_diag_msg), int(flags));
    if (!nlh)
        return -EMSGSIZE;
    auto *rp = static_cast<struct packet_diag_msg *>(nlmsg_data(nlh));
    rp->pdiag_family = AF_PACKET;
    rp->pdiag_type = u8(sk->sk_type);
    rp->pdiag_num = ntohs(po->proto_num);
    rp->pdiag_ino = u32(sk_ino);
    sock_diag_save_cookie(sk, rp->pdiag_cookie);
    const u32 uid = sock_uid_of(sk);
    if (((req->pdiag_show & PACKET_SHOW_INFO) &&
         (pdiag_put_info(po, skb) || nla_put(skb, PACKET_DIAG_UID, sizeof(uid), &uid))) ||
        ((req->pdiag_show & PACKET_SHOW_MCLIST) && pdiag_put_mclist(po, skb)) ||
        ((req->pdiag_show & PACKET_SHOW_RING_CFG) && pdiag_put_rings_cfg(po, skb)) ||
        ((req->pdiag_show & PACKET_SHOW_FANOUT) && pdiag_put_fanout(po, skb)) ||
        ((req->pdiag_show & PACKET_SHOW_MEMINFO) && sock_diag_put_meminfo(sk, skb, PACKET_DIAG_MEMINFO)) ||
        ((req->pdiag_show & PACKET_SHOW_FILTER) &&
         sock_diag_put_filterinfo(may_report_filterinfo, sk, skb, PACKET_DIAG_FILTER))) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_end(skb, nlh);
    return 0;
}

}  // namespace

extern "C" int packet_diag_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
    const int s_num = int(cb->args[0]);
    int num = 0;
    auto *req = static_cast<const struct packet_diag_req *>(nlmsg_data(cb->nlh));
    struct net *net = sock_net(skb->sk ? skb->sk : NETLINK_CB(cb->skb).sk);
    const bool may_report_filterinfo = netlink_capable(cb->skb, CAP_NET_ADMIN);
    {
        vx::mutex_guard g(packet_sklist_lock);
        struct packet_sock *po;
        list_for_each_entry(po, &packet_sklist, node) {
            struct sock *sk = &po->sk;
            if (sock_net(sk) != net)
                continue;
            if (num < s_num) {
                num++;
                continue;
            }
            if (sk_diag_fill(sk, skb, req, may_report_filterinfo, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq,
                             NLM_F_MULTI, sock_i_ino(sk)) < 0)
                break;
            num++;
        }
    }
    cb->args[0] = num;
    return int(skb->len);
}

extern "C" int packet_diag_handler_dump(struct sk_buff *skb, struct nlmsghdr *h)
{
    const int hdrlen = sizeof(struct packet_diag_req);
    if (nlmsg_len(h) < hdrlen)
        return -EINVAL;
    auto *req = static_cast<const struct packet_diag_req *>(nlmsg_data(h));
    if (req->sdiag_protocol)
        return -EINVAL;
    if (!(h->nlmsg_flags & NLM_F_DUMP))
        return -EOPNOTSUPP;
    struct netlink_dump_control c = {.dump = packet_diag_dump};
    return __netlink_dump_start(sock_net(NETLINK_CB(skb).sk)->diag_nlsk, skb, h, &c);
}

namespace {

const struct sock_diag_handler packet_diag_handler = {
    .family = AF_PACKET,
    .dump = packet_diag_handler_dump,
};

int __init packet_diag_init(void) { return sock_diag_register(&packet_diag_handler); }
device_initcall(packet_diag_init);

const struct proto_ops packet_ops = {
    .family = PF_PACKET,
    .release = packet_release,
    .bind = packet_bind,
    .connect = sock_no_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = packet_getname,
    .poll = packet_poll,
    .ioctl = packet_ioctl,
    .listen = sock_no_listen,
    .shutdown = sock_no_shutdown,
    .setsockopt = packet_setsockopt,
    .getsockopt = packet_getsockopt,
    .sendmsg = packet_sendmsg,
    .recvmsg = packet_recvmsg,
    .mmap = packet_mmap,
};

const struct proto_ops packet_ops_spkt = {
    .family = PF_PACKET,
    .release = packet_release,
    .bind = packet_bind_spkt,
    .connect = sock_no_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = packet_getname_spkt,
    .poll = datagram_poll,
    .ioctl = packet_ioctl,
    .listen = sock_no_listen,
    .shutdown = sock_no_shutdown,
    .setsockopt = sock_no_setsockopt,
    .getsockopt = sock_no_getsockopt,
    .sendmsg = packet_sendmsg_spkt,
    .recvmsg = packet_recvmsg,
    .mmap = sock_no_mmap,
};

}  // namespace
