// IPv4 multicast membership: the groups every device has joined, with the
// source filters of their users summed per source; the memberships and
// filters of sockets; the two delivery questions (does the device want the
// group, does this socket want this source); and the IGMP host side of
// versions 1, 2 and 3 that tells multicast routers about all of it.
#include "ipv4_internal.h"

#include <net/checksum.h>
#include <net/igmp.h>

#include <asm/uaccess.h>
#include <vexlo/jiffies.h>
#include <vexlo/printk.h>
#include <vexlo/proc_fs.h>
#include <vexlo/random.h>
#include <vexlo/rcupdate.h>
#include <vexlo/seq_file.h>
#include <vexlo/seq_file_net.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

extern "C" int arp_mc_map(u32 addr, u8 *haddr, struct net_device *dev, int dir);

namespace {

constexpr unsigned long IGMP_V1_ROUTER_PRESENT_TIMEOUT = 400 * HZ;
constexpr unsigned long IGMP_V2_ROUTER_PRESENT_TIMEOUT = 400 * HZ;
constexpr unsigned long IGMP_QUERY_RESPONSE_INTERVAL = 10 * HZ;
constexpr unsigned long IGMP_INITIAL_REPORT_DELAY = 1;
constexpr int IGMP_SIZE = 24 + 8;  // header with router alert, message
constexpr unsigned int MC_HASH_SZ_LOG = 9;

inline u32 all_hosts() { return htonl(IGMP_ALL_HOSTS); }

inline int devconf_all(const struct in_device *in_dev, int index)
{
    return ipv4_devconf_all(dev_net(in_dev->dev), index);
}
inline int devconf(const struct in_device *in_dev, int index) { return in_dev->cnf.data[index - 1]; }

// An older querier is in force while the forcing settings say so or until
// its deadline, the version 1 one taking precedence.
bool igmp_v1_seen(const struct in_device *in_dev)
{
    return devconf_all(in_dev, IPV4_DEVCONF_FORCE_IGMP_VERSION) == 1 || devconf(in_dev, IPV4_DEVCONF_FORCE_IGMP_VERSION) == 1 ||
           (in_dev->mr_v1_seen && time_before(jiffies, in_dev->mr_v1_seen));
}
bool igmp_v2_seen(const struct in_device *in_dev)
{
    return devconf_all(in_dev, IPV4_DEVCONF_FORCE_IGMP_VERSION) == 2 || devconf(in_dev, IPV4_DEVCONF_FORCE_IGMP_VERSION) == 2 ||
           (in_dev->mr_v2_seen && time_before(jiffies, in_dev->mr_v2_seen));
}

unsigned long unsolicited_report_interval(const struct in_device *in_dev)
{
    int ms = igmp_v1_seen(in_dev) || igmp_v2_seen(in_dev)
                 ? devconf(in_dev, IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL)
                 : devconf(in_dev, IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL);
    unsigned long j = msecs_to_jiffies((unsigned int)(ms < 0 ? 0 : ms));
    return j ? j : 1;
}

inline unsigned char robustness(const struct in_device *in_dev)
{
    return in_dev->mr_qrv ? in_dev->mr_qrv : (unsigned char)sysctl_igmp_qrv;
}

// Maximum response code of a version 3 query, in tenths of a second.
unsigned long igmpv3_mrc(u8 code)
{
    if (code < 128)
        return code;
    return (unsigned long)((code & 0x0F) | 0x10) << (((code >> 4) & 0x07) + 3);
}

inline u32 mc_hash(u32 addr) { return (addr * 0x9E370001u) >> (32 - MC_HASH_SZ_LOG); }

inline unsigned long ll_reserved_space(const struct net_device *dev)
{
    return ((dev->hard_header_len + dev->needed_headroom) & ~(unsigned long)(16 - 1)) + 16;  // whole 16-byte units
}

// ---- group records and their timers ----

void ip_ma_put(struct mc_group *im)
{
    if (atomic_dec_and_test(&im->refcnt)) {
        in_dev_put(im->interface);
        kfree_rcu(im, rcu);
    }
}

void igmp_stop_timer(struct mc_group *im)
{
    spin_lock_bh(&im->lock);
    if (del_timer(&im->timer))
        atomic_dec(&im->refcnt);
    im->tm_running = 0;
    im->reporter = 0;
    im->unsolicit_count = 0;
    spin_unlock_bh(&im->lock);
}

// Called with the group lock held.
void igmp_start_timer(struct mc_group *im, unsigned long max_delay)
{
    unsigned long tv = prandom_u32() % max_delay;
    im->tm_running = 1;
    if (!mod_timer(&im->timer, jiffies + tv + 2))
        atomic_inc(&im->refcnt);
}

void igmp_gq_start_timer(struct in_device *in_dev)
{
    unsigned long tv = prandom_u32() % (in_dev->mr_maxdelay ? in_dev->mr_maxdelay : 1);
    in_dev->mr_gq_running = 1;
    if (!mod_timer(&in_dev->mr_gq_timer, jiffies + tv + 2))
        in_dev_hold(in_dev);
}

void igmp_ifc_start_timer(struct in_device *in_dev, unsigned long delay)
{
    unsigned long tv = prandom_u32() % delay;
    if (!mod_timer(&in_dev->mr_ifc_timer, jiffies + tv + 2))
        in_dev_hold(in_dev);
}

// A query restarts the group's timer unless it would fire sooner anyway.
void igmp_mod_timer(struct mc_group *im, unsigned long max_delay)
{
    spin_lock_bh(&im->lock);
    im->unsolicit_count = 0;
    if (del_timer(&im->timer)) {
        if ((long)(im->timer.expires - jiffies) < (long)max_delay) {
            add_timer(&im->timer);
            im->tm_running = 1;
            spin_unlock_bh(&im->lock);
            return;
        }
        atomic_dec(&im->refcnt);
    }
    igmp_start_timer(im, max_delay);
    spin_unlock_bh(&im->lock);
}

void free_src_list(struct mc_group_src *psf)
{
    while (psf) {
        struct mc_group_src *next = psf->sf_next;
        kfree_rcu(psf, rcu);
        psf = next;
    }
}

// ---- sending ----

// The route out of the device to dst; *saddr gets the source it chose.
struct rtable *igmp_route(struct net_device *dev, u32 dst, u32 *saddr)
{
    struct flowi4 fl4 = {};
    fl4.flowi4_oif = dev->ifindex;
    fl4.daddr = dst;
    fl4.flowi4_proto = IPPROTO_IGMP;
    struct rtable *rt = nullptr;
    if (ip_route_output_flow(dev_net(dev), &fl4, nullptr, &rt))
        return nullptr;
    *saddr = fl4.saddr;
    return rt;
}

// The IP header every IGMP message carries: TTL 1, don't fragment, and a
// router-alert option so routers look inside.
void igmp_build_iphdr(struct sk_buff *skb, u32 saddr, u32 dst)
{
    skb_reset_network_header(skb);
    auto *iph = static_cast<struct iphdr *>(skb_put(skb, sizeof(struct iphdr) + 4));
    iph->version = 4;
    iph->ihl = (sizeof(struct iphdr) + 4) >> 2;
    iph->tos = 0xc0;
    iph->frag_off = htons(IP_DF);
    iph->ttl = 1;
    iph->daddr = dst;
    iph->saddr = saddr;
    iph->protocol = IPPROTO_IGMP;
    iph->id = 0;
    iph->tot_len = 0;
    iph->check = 0;
    auto *opt = reinterpret_cast<u8 *>(iph + 1);
    opt[0] = 148;  // router alert
    opt[1] = 4;
    opt[2] = 0;
    opt[3] = 0;
}

struct sk_buff *igmpv3_newpack(struct net_device *dev, unsigned int mtu)
{
    unsigned long hlen = ll_reserved_space(dev), tlen = dev->needed_tailroom;
    unsigned int size = mtu;
    struct sk_buff *skb;
    for (;;) {
        skb = alloc_skb(size + hlen + tlen, GFP_ATOMIC | __GFP_NOWARN);
        if (skb)
            break;
        size >>= 1;
        if (size < 256)
            return nullptr;
    }
    skb->priority = 7;
    u32 saddr = 0;
    struct rtable *rt = igmp_route(dev, htonl(IGMPV3_ALL_MCR), &saddr);
    if (!rt) {
        kfree_skb(skb);
        return nullptr;
    }
    skb_dst_set(skb, &rt->dst);
    skb->dev = dev;
    skb_reserve(skb, (int)hlen);
    igmp_build_iphdr(skb, saddr, htonl(IGMPV3_ALL_MCR));
    skb_set_transport_header(skb, skb->len);
    auto *pig = static_cast<struct igmpv3_report *>(skb_put(skb, sizeof(struct igmpv3_report)));
    pig->type = IGMPV3_HOST_MEMBERSHIP_REPORT;
    pig->resv1 = 0;
    pig->csum = 0;
    pig->resv2 = 0;
    pig->ngrec = 0;
    return skb;
}

inline struct igmpv3_report *igmpv3_report_hdr(struct sk_buff *skb)
{
    return reinterpret_cast<struct igmpv3_report *>(skb_transport_header(skb));
}

// Room left for records: the smaller of the device MTU and the buffer.
int grec_room(struct sk_buff *skb)
{
    if (!skb)
        return 0;
    int limit = (int)skb->dev->mtu;
    int buf = (int)(skb->len + skb_tailroom(skb) - skb->dev->needed_tailroom);
    return (limit < buf ? limit : buf) - (int)skb->len;
}

int igmpv3_sendpack(struct sk_buff *skb)
{
    struct igmpv3_report *pig = igmpv3_report_hdr(skb);
    int len = (int)(skb_tail_pointer(skb) - skb_transport_header(skb));
    pig->csum = 0;
    pig->csum = csum_fold(csum_partial(pig, len, 0));
    return ip_local_out_sk(nullptr, skb);
}

struct sk_buff *add_grhead(struct sk_buff *skb, struct mc_group *pmc, int type, struct igmpv3_grec **ppgr,
                           unsigned int mtu)
{
    if (!skb)
        skb = igmpv3_newpack(pmc->interface->dev, mtu);
    if (!skb)
        return nullptr;
    auto *pgr = static_cast<struct igmpv3_grec *>(skb_put(skb, sizeof(struct igmpv3_grec)));
    pgr->grec_type = (u8)type;
    pgr->grec_auxwords = 0;
    pgr->grec_nsrcs = 0;
    pgr->grec_mca = pmc->multiaddr;
    struct igmpv3_report *pih = igmpv3_report_hdr(skb);
    pih->ngrec = htons((u16)(ntohs(pih->ngrec) + 1));
    *ppgr = pgr;
    return skb;
}

// Whether a source belongs in a record of the given type.
bool is_in(struct mc_group *pmc, struct mc_group_src *psf, int type, bool gdeleted, bool sdeleted)
{
    switch (type) {
    case IGMPV3_MODE_IS_INCLUDE:
    case IGMPV3_MODE_IS_EXCLUDE:
        if (gdeleted || sdeleted)
            return false;
        if (pmc->gsquery && !psf->sf_gsresp)
            return false;
        if (pmc->sfmode == MCAST_INCLUDE)
            return true;
        if (psf->sf_count[MCAST_INCLUDE])
            return type == IGMPV3_MODE_IS_INCLUDE;
        return pmc->sfcount[MCAST_EXCLUDE] == psf->sf_count[MCAST_EXCLUDE];
    case IGMPV3_CHANGE_TO_INCLUDE:
        if (gdeleted || sdeleted)
            return false;
        return psf->sf_count[MCAST_INCLUDE] != 0;
    case IGMPV3_CHANGE_TO_EXCLUDE:
        if (gdeleted || sdeleted)
            return false;
        if (pmc->sfcount[MCAST_EXCLUDE] == 0 || psf->sf_count[MCAST_INCLUDE])
            return false;
        return pmc->sfcount[MCAST_EXCLUDE] == psf->sf_count[MCAST_EXCLUDE];
    case IGMPV3_ALLOW_NEW_SOURCES:
        if (gdeleted || !psf->sf_crcount)
            return false;
        return (pmc->sfmode == MCAST_INCLUDE) != sdeleted;
    case IGMPV3_BLOCK_OLD_SOURCES:
        if (pmc->sfmode == MCAST_INCLUDE)
            return gdeleted || (psf->sf_crcount && sdeleted);
        return psf->sf_crcount && !gdeleted && !sdeleted;
    }
    return false;
}

int grec_size(struct mc_group *pmc, int type, bool gdel, bool sdel)
{
    int scount = 0;
    for (struct mc_group_src *psf = sdel ? pmc->tomb : pmc->sources; psf; psf = psf->sf_next)
        if (is_in(pmc, psf, type, gdel, sdel))
            scount++;
    return scount * 4 + (int)sizeof(struct igmpv3_grec);
}

// Appends a group record (split over packets as needed) to the report
// being built; returns the current buffer, null when none could be had.
struct sk_buff *add_grec(struct sk_buff *skb, struct mc_group *pmc, int type, bool gdeleted, bool sdeleted)
{
    struct net_device *dev = pmc->interface->dev;
    if (pmc->multiaddr == all_hosts())
        return skb;
    unsigned int mtu = dev->mtu;
    bool isquery = type == IGMPV3_MODE_IS_INCLUDE || type == IGMPV3_MODE_IS_EXCLUDE;
    bool truncate = type == IGMPV3_MODE_IS_EXCLUDE || type == IGMPV3_CHANGE_TO_EXCLUDE;
    struct mc_group_src **psf_list = sdeleted ? &pmc->tomb : &pmc->sources;
    struct igmpv3_grec *pgr = nullptr;
    int scount = 0;
    if (*psf_list) {
        struct igmpv3_report *pih = skb ? igmpv3_report_hdr(skb) : nullptr;
        if (truncate && pih && pih->ngrec && grec_room(skb) < grec_size(pmc, type, gdeleted, sdeleted)) {
            igmpv3_sendpack(skb);
            skb = igmpv3_newpack(dev, mtu);
        }
        bool first = true;
        struct mc_group_src *psf_prev = nullptr, *psf_next;
        for (struct mc_group_src *psf = *psf_list; psf; psf = psf_next) {
            psf_next = psf->sf_next;
            if (!is_in(pmc, psf, type, gdeleted, sdeleted)) {
                psf_prev = psf;
                continue;
            }
            if (isquery)
                psf->sf_gsresp = 0;
            if (grec_room(skb) < 4 + (first ? (int)sizeof(struct igmpv3_grec) : 0)) {
                if (truncate && !first)
                    break;  // the rest of an EXCLUDE list is left out
                if (pgr)
                    pgr->grec_nsrcs = htons((u16)scount);
                if (skb)
                    igmpv3_sendpack(skb);
                skb = igmpv3_newpack(dev, mtu);
                pgr = nullptr;
                first = true;
                scount = 0;
            }
            if (first) {
                skb = add_grhead(skb, pmc, type, &pgr, mtu);
                first = false;
            }
            if (!skb)
                return nullptr;
            *static_cast<u32 *>(skb_put(skb, 4)) = psf->sf_inaddr;
            scount++;
            if ((type == IGMPV3_ALLOW_NEW_SOURCES || type == IGMPV3_BLOCK_OLD_SOURCES) && psf->sf_crcount) {
                psf->sf_crcount--;
                if ((sdeleted || gdeleted) && psf->sf_crcount == 0) {
                    if (psf_prev)
                        psf_prev->sf_next = psf->sf_next;
                    else
                        *psf_list = psf->sf_next;
                    kfree_rcu(psf, rcu);
                    continue;
                }
            }
            psf_prev = psf;
        }
    }
    if (!scount) {
        if (type == IGMPV3_ALLOW_NEW_SOURCES || type == IGMPV3_BLOCK_OLD_SOURCES)
            return skb;
        if (pmc->crcount || isquery) {
            if (skb && grec_room(skb) < (int)sizeof(struct igmpv3_grec)) {
                igmpv3_sendpack(skb);
                skb = nullptr;
            }
            skb = add_grhead(skb, pmc, type, &pgr, mtu);
        }
    }
    if (pgr)
        pgr->grec_nsrcs = htons((u16)scount);
    if (isquery)
        pmc->gsquery = 0;
    return skb;
}

// Current-state report of one group, or of all groups when none is given.
int igmpv3_send_report(struct in_device *in_dev, struct mc_group *pmc)
{
    struct sk_buff *skb = nullptr;
    if (!pmc) {
        rcu_read_lock();
        for (pmc = rcu_dereference(in_dev->mc_list); pmc; pmc = rcu_dereference(pmc->next_rcu)) {
            if (pmc->multiaddr == all_hosts())
                continue;
            spin_lock_bh(&pmc->lock);
            int type = pmc->sfcount[MCAST_EXCLUDE] ? IGMPV3_MODE_IS_EXCLUDE : IGMPV3_MODE_IS_INCLUDE;
            skb = add_grec(skb, pmc, type, false, false);
            spin_unlock_bh(&pmc->lock);
        }
        rcu_read_unlock();
    } else {
        spin_lock_bh(&pmc->lock);
        int type = pmc->sfcount[MCAST_EXCLUDE] ? IGMPV3_MODE_IS_EXCLUDE : IGMPV3_MODE_IS_INCLUDE;
        skb = add_grec(skb, pmc, type, false, false);
        spin_unlock_bh(&pmc->lock);
    }
    if (!skb)
        return 0;
    return igmpv3_sendpack(skb);
}

void igmpv3_clear_zeros(struct mc_group_src **ppsf)
{
    struct mc_group_src *psf_prev = nullptr, *psf_next;
    for (struct mc_group_src *psf = *ppsf; psf; psf = psf_next) {
        psf_next = psf->sf_next;
        if (psf->sf_crcount == 0) {
            if (psf_prev)
                psf_prev->sf_next = psf->sf_next;
            else
                *ppsf = psf->sf_next;
            kfree_rcu(psf, rcu);
        } else
            psf_prev = psf;
    }
}

// The state-change report: what left (delete records), then what changed.
void igmpv3_send_cr(struct in_device *in_dev)
{
    struct sk_buff *skb = nullptr;
    spin_lock_bh(&in_dev->mc_tomb_lock);
    struct mc_group *pmc_prev = nullptr, *pmc_next;
    for (struct mc_group *pmc = in_dev->mc_tomb; pmc; pmc = pmc_next) {
        pmc_next = pmc->next_rcu;
        if (pmc->sfmode == MCAST_INCLUDE) {
            skb = add_grec(skb, pmc, IGMPV3_BLOCK_OLD_SOURCES, true, false);
            skb = add_grec(skb, pmc, IGMPV3_BLOCK_OLD_SOURCES, true, true);
        }
        if (pmc->crcount) {
            if (pmc->sfmode == MCAST_EXCLUDE)
                skb = add_grec(skb, pmc, IGMPV3_CHANGE_TO_INCLUDE, true, false);
            pmc->crcount--;
            if (pmc->crcount == 0) {
                igmpv3_clear_zeros(&pmc->tomb);
                igmpv3_clear_zeros(&pmc->sources);
            }
        }
        if (pmc->crcount == 0 && !pmc->tomb && !pmc->sources) {
            if (pmc_prev)
                pmc_prev->next_rcu = pmc_next;
            else
                in_dev->mc_tomb = pmc_next;
            in_dev_put(pmc->interface);
            kfree(pmc);
        } else
            pmc_prev = pmc;
    }
    spin_unlock_bh(&in_dev->mc_tomb_lock);

    rcu_read_lock();
    for (struct mc_group *pmc = rcu_dereference(in_dev->mc_list); pmc; pmc = rcu_dereference(pmc->next_rcu)) {
        spin_lock_bh(&pmc->lock);
        int type, dtype;
        if (pmc->sfcount[MCAST_EXCLUDE]) {
            type = IGMPV3_BLOCK_OLD_SOURCES;
            dtype = IGMPV3_ALLOW_NEW_SOURCES;
        } else {
            type = IGMPV3_ALLOW_NEW_SOURCES;
            dtype = IGMPV3_BLOCK_OLD_SOURCES;
        }
        skb = add_grec(skb, pmc, type, false, false);
        skb = add_grec(skb, pmc, dtype, false, true);
        if (pmc->crcount) {
            type = pmc->sfmode == MCAST_EXCLUDE ? IGMPV3_CHANGE_TO_EXCLUDE : IGMPV3_CHANGE_TO_INCLUDE;
            skb = add_grec(skb, pmc, type, false, false);
            pmc->crcount--;
        }
        spin_unlock_bh(&pmc->lock);
    }
    rcu_read_unlock();
    if (skb)
        (void)igmpv3_sendpack(skb);
}

// ---- delete records ----

void free_delrec(struct mc_group *pmc)
{
    free_src_list(pmc->tomb);
    free_src_list(pmc->sources);
    in_dev_put(pmc->interface);
    kfree(pmc);
}

void igmpv3_add_delrec(struct in_device *in_dev, struct mc_group *im)
{
    auto *pmc = static_cast<struct mc_group *>(kzalloc(sizeof(struct mc_group), GFP_KERNEL));
    if (!pmc)
        return;
    spin_lock_init(&pmc->lock);
    spin_lock_bh(&im->lock);
    pmc->interface = im->interface;
    in_dev_hold(in_dev);
    pmc->multiaddr = im->multiaddr;
    pmc->crcount = robustness(in_dev);
    pmc->sfmode = im->sfmode;
    if (pmc->sfmode == MCAST_INCLUDE) {
        pmc->tomb = im->tomb;
        pmc->sources = im->sources;
        im->tomb = im->sources = nullptr;
        // Every source the record takes, live or already deleted, is
        // reported as blocked robustness times.
        for (struct mc_group_src *psf = pmc->sources; psf; psf = psf->sf_next)
            psf->sf_crcount = pmc->crcount;
        for (struct mc_group_src *psf = pmc->tomb; psf; psf = psf->sf_next)
            psf->sf_crcount = pmc->crcount;
    }
    spin_unlock_bh(&im->lock);
    spin_lock_bh(&in_dev->mc_tomb_lock);
    pmc->next_rcu = in_dev->mc_tomb;
    in_dev->mc_tomb = pmc;
    spin_unlock_bh(&in_dev->mc_tomb_lock);
}

// A group joined again: its pending delete record is moot.
void igmpv3_del_delrec(struct in_device *in_dev, u32 multiaddr)
{
    struct mc_group *pmc, *pmc_prev = nullptr;
    spin_lock_bh(&in_dev->mc_tomb_lock);
    for (pmc = in_dev->mc_tomb; pmc; pmc = pmc->next_rcu) {
        if (pmc->multiaddr == multiaddr)
            break;
        pmc_prev = pmc;
    }
    if (pmc) {
        if (pmc_prev)
            pmc_prev->next_rcu = pmc->next_rcu;
        else
            in_dev->mc_tomb = pmc->next_rcu;
    }
    spin_unlock_bh(&in_dev->mc_tomb_lock);
    if (pmc)
        free_delrec(pmc);
}

// ---- receiving ----

bool igmp_heard_report(struct in_device *in_dev, u32 group)
{
    if (group == all_hosts())
        return false;
    rcu_read_lock();
    for (struct mc_group *im = rcu_dereference(in_dev->mc_list); im; im = rcu_dereference(im->next_rcu)) {
        if (im->multiaddr == group) {
            igmp_stop_timer(im);
            break;
        }
    }
    rcu_read_unlock();
    return false;
}

// EXCLUDE mode: a group-and-source query that names only sources every
// user blocks needs no answer.
bool igmp_xmarksources(struct mc_group *pmc, int nsrcs, const u32 *srcs)
{
    int scount = 0;
    for (struct mc_group_src *psf = pmc->sources; psf; psf = psf->sf_next) {
        if (scount == nsrcs)
            break;
        if (psf->sf_count[MCAST_INCLUDE] || pmc->sfcount[MCAST_EXCLUDE] != psf->sf_count[MCAST_EXCLUDE])
            continue;
        for (int i = 0; i < nsrcs; i++) {
            if (srcs[i] == psf->sf_inaddr) {
                scount++;
                break;
            }
        }
    }
    pmc->gsquery = 0;
    return scount != nsrcs;
}

bool igmp_marksources(struct mc_group *pmc, int nsrcs, const u32 *srcs)
{
    if (pmc->sfmode == MCAST_EXCLUDE)
        return igmp_xmarksources(pmc, nsrcs, srcs);
    int scount = 0;
    for (struct mc_group_src *psf = pmc->sources; psf; psf = psf->sf_next) {
        if (scount == nsrcs)
            break;
        for (int i = 0; i < nsrcs; i++) {
            if (srcs[i] == psf->sf_inaddr) {
                psf->sf_gsresp = 1;
                scount++;
                break;
            }
        }
    }
    if (!scount) {
        pmc->gsquery = 0;
        return false;
    }
    pmc->gsquery = 1;
    return true;
}

// Returns true when the query is refused (dropped).
bool igmp_heard_query(struct in_device *in_dev, struct sk_buff *skb, int len)
{
    auto *ih = reinterpret_cast<struct igmphdr *>(skb_transport_header(skb));
    auto *ih3 = reinterpret_cast<struct igmpv3_query *>(ih);
    u32 group = ih->group;
    unsigned long max_delay;
    bool mark = false;
    if (len == 8) {
        if (ih->code == 0) {
            max_delay = IGMP_QUERY_RESPONSE_INTERVAL;
            in_dev->mr_v1_seen = jiffies + IGMP_V1_ROUTER_PRESENT_TIMEOUT;
            group = 0;
        } else {
            max_delay = ih->code * (HZ / 10);
            in_dev->mr_v2_seen = jiffies + IGMP_V2_ROUTER_PRESENT_TIMEOUT;
        }
        in_dev->mr_ifc_count = 0;
        if (del_timer(&in_dev->mr_ifc_timer))
            in_dev_put(in_dev);
        igmpv3_clear_delrec(in_dev);
    } else if (len < 12) {
        return true;
    } else if (igmp_v1_seen(in_dev)) {
        max_delay = IGMP_QUERY_RESPONSE_INTERVAL;
        group = 0;
    } else if (igmp_v2_seen(in_dev)) {
        max_delay = igmpv3_mrc(ih3->code) * (HZ / 10);
        if (!max_delay)
            max_delay = 1;
    } else {
        if (!pskb_may_pull(skb, sizeof(struct igmpv3_query)))
            return true;
        ih3 = reinterpret_cast<struct igmpv3_query *>(skb_transport_header(skb));
        if (ih3->nsrcs) {
            if (!pskb_may_pull(skb, sizeof(struct igmpv3_query) + ntohs(ih3->nsrcs) * sizeof(u32)))
                return true;
            ih3 = reinterpret_cast<struct igmpv3_query *>(skb_transport_header(skb));
        }
        max_delay = igmpv3_mrc(ih3->code) * (HZ / 10);
        if (!max_delay)
            max_delay = 1;
        in_dev->mr_maxdelay = max_delay;
        if (ih3->qrv)
            in_dev->mr_qrv = ih3->qrv;
        if (!group) {
            if (ih3->nsrcs)
                return true;  // a general query names no sources
            igmp_gq_start_timer(in_dev);
            return false;
        }
        mark = ih3->nsrcs != 0;
    }
    rcu_read_lock();
    for (struct mc_group *im = rcu_dereference(in_dev->mc_list); im; im = rcu_dereference(im->next_rcu)) {
        if (group && group != im->multiaddr)
            continue;
        if (im->multiaddr == all_hosts())
            continue;
        spin_lock_bh(&im->lock);
        if (im->tm_running)
            im->gsquery = im->gsquery && mark;
        else
            im->gsquery = mark;
        bool changed = !im->gsquery || igmp_marksources(im, ntohs(ih3->nsrcs), ih3->srcs);
        spin_unlock_bh(&im->lock);
        if (changed)
            igmp_mod_timer(im, max_delay);
    }
    rcu_read_unlock();
    return false;
}

// ---- timers ----

void igmp_timer_expire(unsigned long data)
{
    auto *im = reinterpret_cast<struct mc_group *>(data);
    struct in_device *in_dev = im->interface;
    spin_lock(&im->lock);
    im->tm_running = 0;
    if (im->unsolicit_count) {
        im->unsolicit_count--;
        igmp_start_timer(im, unsolicited_report_interval(in_dev));
    }
    im->reporter = 1;
    spin_unlock(&im->lock);
    if (igmp_v1_seen(in_dev))
        igmp_send_report(in_dev, im, IGMP_HOST_MEMBERSHIP_REPORT);
    else if (igmp_v2_seen(in_dev))
        igmp_send_report(in_dev, im, IGMPV2_HOST_MEMBERSHIP_REPORT);
    else
        igmp_send_report(in_dev, im, IGMPV3_HOST_MEMBERSHIP_REPORT);
    ip_ma_put(im);
}

void igmp_gq_timer_expire(unsigned long data)
{
    auto *in_dev = reinterpret_cast<struct in_device *>(data);
    in_dev->mr_gq_running = 0;
    igmpv3_send_report(in_dev, nullptr);
    in_dev_put(in_dev);
}

void igmp_ifc_timer_expire(unsigned long data)
{
    auto *in_dev = reinterpret_cast<struct in_device *>(data);
    igmpv3_send_cr(in_dev);
    if (in_dev->mr_ifc_count) {
        in_dev->mr_ifc_count--;
        igmp_ifc_start_timer(in_dev, unsolicited_report_interval(in_dev));
    }
    in_dev_put(in_dev);
}

// ---- link-layer filter ----

void ip_mc_filter_add(struct in_device *in_dev, u32 addr)
{
    u8 buf[MAX_ADDR_LEN];
    if (arp_mc_map(addr, buf, in_dev->dev, 0) == 0)
        (void)dev_mc_add(in_dev->dev, buf);
}

void ip_mc_filter_del(struct in_device *in_dev, u32 addr)
{
    u8 buf[MAX_ADDR_LEN];
    if (arp_mc_map(addr, buf, in_dev->dev, 0) == 0)
        (void)dev_mc_del(in_dev->dev, buf);
}

// ---- device groups ----

void ip_mc_hash_add(struct in_device *in_dev, struct mc_group *im)
{
    struct mc_group **hash = in_dev->mc_hash;
    if (hash) {
        u32 h = mc_hash(im->multiaddr);
        im->next_hash = hash[h];
        rcu_assign_pointer(hash[h], im);
        return;
    }
    if (in_dev->mc_count < 4)
        return;
    hash = static_cast<struct mc_group **>(kzalloc(sizeof(struct mc_group *) << MC_HASH_SZ_LOG, GFP_KERNEL));
    if (!hash)
        return;
    for (struct mc_group *i = in_dev->mc_list; i; i = i->next_rcu) {
        u32 h = mc_hash(i->multiaddr);
        i->next_hash = hash[h];
        hash[h] = i;
    }
    rcu_assign_pointer(in_dev->mc_hash, hash);
}

void ip_mc_hash_remove(struct in_device *in_dev, struct mc_group *im)
{
    struct mc_group **hash = in_dev->mc_hash;
    if (!hash)
        return;
    struct mc_group **pp = &hash[mc_hash(im->multiaddr)];
    while (*pp && *pp != im)
        pp = &(*pp)->next_hash;
    if (*pp)
        *pp = im->next_hash;
}

void ip_mc_clear_src(struct mc_group *pmc)
{
    spin_lock_bh(&pmc->lock);
    struct mc_group_src *tomb = pmc->tomb, *sources = pmc->sources;
    pmc->tomb = pmc->sources = nullptr;
    pmc->sfmode = MCAST_EXCLUDE;
    pmc->sfcount[MCAST_INCLUDE] = 0;
    pmc->sfcount[MCAST_EXCLUDE] = 1;
    spin_unlock_bh(&pmc->lock);
    free_src_list(tomb);
    free_src_list(sources);
}

struct mc_group *find_group_rcu(struct in_device *in_dev, u32 addr)
{
    for (struct mc_group *pmc = rcu_dereference(in_dev->mc_list); pmc; pmc = rcu_dereference(pmc->next_rcu))
        if (pmc->multiaddr == addr)
            return pmc;
    return nullptr;
}

// Records whether each source is included before a change.
void sf_markstate(struct mc_group *pmc)
{
    unsigned long mca_xcount = pmc->sfcount[MCAST_EXCLUDE];
    for (struct mc_group_src *psf = pmc->sources; psf; psf = psf->sf_next) {
        if (pmc->sfcount[MCAST_EXCLUDE])
            psf->sf_oldin = mca_xcount == psf->sf_count[MCAST_EXCLUDE] && !psf->sf_count[MCAST_INCLUDE];
        else
            psf->sf_oldin = psf->sf_count[MCAST_INCLUDE] != 0;
    }
}

// Sources whose inclusion changed get change reports; returns how many.
int sf_setstate(struct mc_group *pmc)
{
    unsigned char qrv = pmc->interface->mr_qrv;
    unsigned long mca_xcount = pmc->sfcount[MCAST_EXCLUDE];
    int rv = 0;
    for (struct mc_group_src *psf = pmc->sources; psf; psf = psf->sf_next) {
        bool new_in = pmc->sfcount[MCAST_EXCLUDE]
                          ? mca_xcount == psf->sf_count[MCAST_EXCLUDE] && !psf->sf_count[MCAST_INCLUDE]
                          : psf->sf_count[MCAST_INCLUDE] != 0;
        if (new_in) {
            if (!psf->sf_oldin) {
                struct mc_group_src *prev = nullptr, *dpsf;
                for (dpsf = pmc->tomb; dpsf; dpsf = dpsf->sf_next) {
                    if (dpsf->sf_inaddr == psf->sf_inaddr)
                        break;
                    prev = dpsf;
                }
                if (dpsf) {
                    if (prev)
                        prev->sf_next = dpsf->sf_next;
                    else
                        pmc->tomb = dpsf->sf_next;
                    kfree_rcu(dpsf, rcu);
                }
                psf->sf_crcount = qrv;
                rv++;
            }
        } else if (psf->sf_oldin) {
            psf->sf_crcount = 0;
            struct mc_group_src *dpsf;
            for (dpsf = pmc->tomb; dpsf; dpsf = dpsf->sf_next)
                if (dpsf->sf_inaddr == psf->sf_inaddr)
                    break;
            if (!dpsf) {
                dpsf = static_cast<struct mc_group_src *>(kmalloc(sizeof(*dpsf), GFP_ATOMIC));
                if (!dpsf)
                    continue;
                *dpsf = *psf;
                dpsf->sf_next = pmc->tomb;
                pmc->tomb = dpsf;
            }
            dpsf->sf_crcount = qrv;
            rv++;
        }
    }
    return rv;
}

// Removes one use of a source; 1 when it moved to the deleted sources.
int ip_mc_del1_src(struct mc_group *pmc, int sfmode, u32 *psfsrc)
{
    struct mc_group_src *psf, *psf_prev = nullptr;
    for (psf = pmc->sources; psf; psf = psf->sf_next) {
        if (psf->sf_inaddr == *psfsrc)
            break;
        psf_prev = psf;
    }
    if (!psf || psf->sf_count[sfmode] == 0)
        return -ESRCH;
    psf->sf_count[sfmode]--;
    if (psf->sf_count[sfmode] == 0)
        ip_rt_multicast_event(pmc->interface);
    int rv = 0;
    if (!psf->sf_count[MCAST_INCLUDE] && !psf->sf_count[MCAST_EXCLUDE]) {
        struct in_device *in_dev = pmc->interface;
        if (psf_prev)
            psf_prev->sf_next = psf->sf_next;
        else
            pmc->sources = psf->sf_next;
        if (psf->sf_oldin && !igmp_v1_seen(in_dev) && !igmp_v2_seen(in_dev)) {
            psf->sf_crcount = robustness(in_dev);
            psf->sf_next = pmc->tomb;
            pmc->tomb = psf;
            rv = 1;
        } else
            kfree_rcu(psf, rcu);
    }
    return rv;
}

int ip_mc_add1_src(struct mc_group *pmc, int sfmode, u32 *psfsrc)
{
    struct mc_group_src *psf, *psf_prev = nullptr;
    for (psf = pmc->sources; psf; psf = psf->sf_next) {
        if (psf->sf_inaddr == *psfsrc)
            break;
        psf_prev = psf;
    }
    if (!psf) {
        psf = static_cast<struct mc_group_src *>(kzalloc(sizeof(*psf), GFP_ATOMIC));
        if (!psf)
            return -ENOBUFS;
        psf->sf_inaddr = *psfsrc;
        if (psf_prev)
            rcu_assign_pointer(psf_prev->sf_next, psf);
        else
            rcu_assign_pointer(pmc->sources, psf);
    }
    psf->sf_count[sfmode]++;
    if (psf->sf_count[sfmode] == 1)
        ip_rt_multicast_event(pmc->interface);
    return 0;
}

void ip_mc_mode_switch(struct in_device *in_dev, struct mc_group *pmc)
{
    unsigned char qrv = robustness(in_dev);
    pmc->crcount = qrv;
    in_dev->mr_ifc_count = qrv;
    for (struct mc_group_src *psf = pmc->sources; psf; psf = psf->sf_next)
        psf->sf_crcount = 0;
    igmp_ifc_event(in_dev);
}

// ---- socket memberships ----

struct in_device *ip_mc_find_dev(struct net *net, struct ip_mreqn *imr)
{
    if (imr->imr_ifindex)
        return inetdev_by_index(net, imr->imr_ifindex);
    struct net_device *dev = nullptr;
    if (imr->imr_address) {
        dev = __ip_dev_find(net, imr->imr_address, false);
        if (!dev)
            return nullptr;
    }
    if (!dev) {
        struct flowi4 fl4 = {};
        fl4.daddr = imr->imr_multiaddr;
        struct rtable *rt = nullptr;
        if (!ip_route_output_flow(net, &fl4, nullptr, &rt)) {
            dev = rt->dst.dev;
            ip_rt_put(rt);
        }
    }
    if (!dev)
        return nullptr;
    imr->imr_ifindex = dev->ifindex;
    return __in_dev_get_rtnl(dev);
}

struct mc_sock_group *find_membership(struct inet_sock *inet, u32 addr, int ifindex)
{
    for (struct mc_sock_group *pmc = inet->mc_list; pmc; pmc = pmc->next)
        if (pmc->multi.imr_multiaddr == addr && pmc->multi.imr_ifindex == ifindex)
            return pmc;
    return nullptr;
}

int ip_mc_leave_src(struct sock *sk, struct mc_sock_group *iml, struct in_device *in_dev)
{
    struct mc_sock_srclist *psf = iml->sflist;
    if (!psf)
        return ip_mc_del_src(in_dev, &iml->multi.imr_multiaddr, (int)iml->sfmode, 0, nullptr, 0);
    int err = ip_mc_del_src(in_dev, &iml->multi.imr_multiaddr, (int)iml->sfmode, (int)psf->sl_count,
                            psf->sl_addr, 0);
    RCU_INIT_POINTER(iml->sflist, nullptr);
    atomic_sub(IP_SFLSIZE(psf->sl_max), &sk->sk_omem_alloc);
    kfree_rcu(psf, rcu);
    return err;
}

void free_membership(struct sock *sk, struct mc_sock_group *iml)
{
    atomic_sub((int)sizeof(*iml), &sk->sk_omem_alloc);
    kfree_rcu(iml, rcu);
}

}  // namespace

extern "C" {

// ---- report machinery entry points ----

int igmp_send_report(struct in_device *in_dev, struct mc_group *pmc, int type)
{
    if (type == IGMPV3_HOST_MEMBERSHIP_REPORT)
        return igmpv3_send_report(in_dev, pmc);
    struct net_device *dev = in_dev->dev;
    u32 group = pmc ? pmc->multiaddr : 0;
    u32 dst = type == IGMP_HOST_LEAVE_MESSAGE ? htonl(IGMP_ALL_ROUTER) : group;
    u32 saddr = 0;
    struct rtable *rt = igmp_route(dev, dst, &saddr);
    if (!rt)
        return -1;
    unsigned long hlen = ll_reserved_space(dev), tlen = dev->needed_tailroom;
    struct sk_buff *skb = alloc_skb((unsigned int)(IGMP_SIZE + hlen + tlen), GFP_ATOMIC);
    if (!skb) {
        ip_rt_put(rt);
        return -1;
    }
    skb->priority = 7;
    skb_dst_set(skb, &rt->dst);
    skb->dev = dev;
    skb_reserve(skb, (int)hlen);
    igmp_build_iphdr(skb, saddr, dst);
    skb_set_transport_header(skb, skb->len);
    auto *ih = static_cast<struct igmphdr *>(skb_put(skb, sizeof(struct igmphdr)));
    ih->type = (u8)type;
    ih->code = 0;
    ih->csum = 0;
    ih->group = group;
    ih->csum = csum_fold(csum_partial(ih, sizeof(*ih), 0));
    return ip_local_out_sk(nullptr, skb);
}

void igmp_ifc_event(struct in_device *in_dev)
{
    if (igmp_v1_seen(in_dev) || igmp_v2_seen(in_dev))
        return;
    in_dev->mr_ifc_count = robustness(in_dev);
    igmp_ifc_start_timer(in_dev, 1);
}

void igmpv3_clear_delrec(struct in_device *in_dev)
{
    spin_lock_bh(&in_dev->mc_tomb_lock);
    struct mc_group *pmc = in_dev->mc_tomb;
    in_dev->mc_tomb = nullptr;
    spin_unlock_bh(&in_dev->mc_tomb_lock);
    while (pmc) {
        struct mc_group *next = pmc->next_rcu;
        free_delrec(pmc);
        pmc = next;
    }
    rcu_read_lock();
    for (pmc = rcu_dereference(in_dev->mc_list); pmc; pmc = rcu_dereference(pmc->next_rcu)) {
        spin_lock_bh(&pmc->lock);
        struct mc_group_src *psf = pmc->tomb;
        pmc->tomb = nullptr;
        spin_unlock_bh(&pmc->lock);
        free_src_list(psf);
    }
    rcu_read_unlock();
}

void igmp_group_added(struct mc_group *im)
{
    struct in_device *in_dev = im->interface;
    if (!im->loaded) {
        im->loaded = 1;
        ip_mc_filter_add(in_dev, im->multiaddr);
    }
    if (im->multiaddr == all_hosts() || in_dev->dead)
        return;
    if (igmp_v1_seen(in_dev) || igmp_v2_seen(in_dev)) {
        spin_lock_bh(&im->lock);
        igmp_start_timer(im, IGMP_INITIAL_REPORT_DELAY);
        spin_unlock_bh(&im->lock);
        return;
    }
    im->crcount = robustness(in_dev);
    igmp_ifc_event(in_dev);
}

void igmp_group_dropped(struct mc_group *im)
{
    struct in_device *in_dev = im->interface;
    if (im->loaded) {
        im->loaded = 0;
        ip_mc_filter_del(in_dev, im->multiaddr);
    }
    if (im->multiaddr == all_hosts())
        return;
    bool reporter = im->reporter;
    igmp_stop_timer(im);
    if (in_dev->dead || igmp_v1_seen(in_dev))
        return;
    if (igmp_v2_seen(in_dev)) {
        if (reporter)
            igmp_send_report(in_dev, im, IGMP_HOST_LEAVE_MESSAGE);
        return;
    }
    igmpv3_add_delrec(in_dev, im);
    igmp_ifc_event(in_dev);
}

int igmp_rcv(struct sk_buff *skb)
{
    struct in_device *in_dev = __in_dev_get_rcu(skb->dev);
    bool dropped = true;
    int len = (int)skb->len;
    if (!in_dev || !pskb_may_pull(skb, sizeof(struct igmphdr)))
        goto drop;
    if (skb->ip_summed != CHECKSUM_UNNECESSARY && csum_fold(skb_checksum(skb, 0, len, 0)))
        goto drop;
    skb_reset_transport_header(skb);
    {
        auto *ih = reinterpret_cast<struct igmphdr *>(skb_transport_header(skb));
        switch (ih->type) {
        case IGMP_HOST_MEMBERSHIP_QUERY:
            dropped = igmp_heard_query(in_dev, skb, len);
            break;
        case IGMP_HOST_MEMBERSHIP_REPORT:
        case IGMPV2_HOST_MEMBERSHIP_REPORT: {
            // Our own reports looped back carry their output route.
            struct rtable *rt = skb_rtable(skb);
            if (rt && !rt->rt_is_input)
                break;
            if (skb->pkt_type == PACKET_MULTICAST || skb->pkt_type == PACKET_BROADCAST)
                dropped = igmp_heard_report(in_dev, ih->group);
            break;
        }
        default:
            break;
        }
    }
drop:
    if (dropped)
        kfree_skb(skb);
    else
        consume_skb(skb);
    return 0;
}

// ---- device groups ----

void ip_mc_inc_group(struct in_device *in_dev, u32 addr)
{
    ASSERT_RTNL();
    struct mc_group *im;
    for (im = in_dev->mc_list; im; im = im->next_rcu) {
        if (im->multiaddr == addr) {
            im->users++;
            (void)ip_mc_add_src(in_dev, &addr, MCAST_EXCLUDE, 0, nullptr, 0);
            return;
        }
    }
    im = static_cast<struct mc_group *>(kzalloc(sizeof(*im), GFP_KERNEL));
    if (!im)
        return;
    im->users = 1;
    im->interface = in_dev;
    in_dev_hold(in_dev);
    im->multiaddr = addr;
    im->sfmode = MCAST_EXCLUDE;
    im->sfcount[MCAST_EXCLUDE] = 1;
    atomic_set(&im->refcnt, 1);
    spin_lock_init(&im->lock);
    setup_timer(&im->timer, igmp_timer_expire, reinterpret_cast<unsigned long>(im));
    im->unsolicit_count = (char)sysctl_igmp_qrv;
    im->next_rcu = in_dev->mc_list;
    in_dev->mc_count++;
    rcu_assign_pointer(in_dev->mc_list, im);
    ip_mc_hash_add(in_dev, im);
    igmpv3_del_delrec(in_dev, im->multiaddr);
    igmp_group_added(im);
    if (!in_dev->dead)
        ip_rt_multicast_event(in_dev);
}

void ip_mc_dec_group(struct in_device *in_dev, u32 addr)
{
    ASSERT_RTNL();
    for (struct mc_group **ip = &in_dev->mc_list, *i; (i = *ip) != nullptr; ip = &i->next_rcu) {
        if (i->multiaddr != addr)
            continue;
        if (--i->users == 0) {
            ip_mc_hash_remove(in_dev, i);
            *ip = i->next_rcu;
            in_dev->mc_count--;
            igmp_group_dropped(i);
            ip_mc_clear_src(i);
            if (!in_dev->dead)
                ip_rt_multicast_event(in_dev);
            ip_ma_put(i);
        }
        return;
    }
}

int ip_mc_add_src(struct in_device *in_dev, u32 *pmca, int sfmode, int sfcount, u32 *psfsrc, int delta)
{
    if (!in_dev)
        return -ENODEV;
    rcu_read_lock();
    struct mc_group *pmc = find_group_rcu(in_dev, *pmca);
    if (!pmc) {
        rcu_read_unlock();
        return -ESRCH;
    }
    spin_lock_bh(&pmc->lock);
    rcu_read_unlock();
    bool isexclude = pmc->sfmode == MCAST_EXCLUDE;
    sf_markstate(pmc);
    if (!delta)
        pmc->sfcount[sfmode]++;
    int err = 0, i;
    for (i = 0; i < sfcount; i++) {
        err = ip_mc_add1_src(pmc, sfmode, &psfsrc[i]);
        if (err)
            break;
    }
    if (err) {
        if (!delta)
            pmc->sfcount[sfmode]--;
        for (int j = 0; j < i; j++)
            (void)ip_mc_del1_src(pmc, sfmode, &psfsrc[j]);
    } else if (isexclude != (pmc->sfcount[MCAST_EXCLUDE] != 0)) {
        if (pmc->sfcount[MCAST_EXCLUDE])
            pmc->sfmode = MCAST_EXCLUDE;
        else if (pmc->sfcount[MCAST_INCLUDE])
            pmc->sfmode = MCAST_INCLUDE;
        ip_mc_mode_switch(in_dev, pmc);
    } else if (sf_setstate(pmc)) {
        igmp_ifc_event(in_dev);
    }
    spin_unlock_bh(&pmc->lock);
    return err;
}

int ip_mc_del_src(struct in_device *in_dev, u32 *pmca, int sfmode, int sfcount, u32 *psfsrc, int delta)
{
    if (!in_dev)
        return -ENODEV;
    rcu_read_lock();
    struct mc_group *pmc = find_group_rcu(in_dev, *pmca);
    if (!pmc) {
        rcu_read_unlock();
        return -ESRCH;
    }
    spin_lock_bh(&pmc->lock);
    rcu_read_unlock();
    sf_markstate(pmc);
    int err = 0;
    if (!delta) {
        if (!pmc->sfcount[sfmode]) {
            spin_unlock_bh(&pmc->lock);
            return -EINVAL;
        }
        pmc->sfcount[sfmode]--;
    }
    bool changerec = false;
    for (int i = 0; i < sfcount; i++) {
        int rv = ip_mc_del1_src(pmc, sfmode, &psfsrc[i]);
        changerec |= rv > 0;
        if (!err && rv < 0)
            err = rv;
    }
    if (pmc->sfmode == MCAST_EXCLUDE && pmc->sfcount[MCAST_EXCLUDE] == 0 && pmc->sfcount[MCAST_INCLUDE]) {
        pmc->sfmode = MCAST_INCLUDE;
        ip_mc_mode_switch(in_dev, pmc);
    } else if (sf_setstate(pmc) || changerec) {
        igmp_ifc_event(in_dev);
    }
    spin_unlock_bh(&pmc->lock);
    return err;
}

void ip_mc_init_dev(struct in_device *in_dev)
{
    ASSERT_RTNL();
    setup_timer(&in_dev->mr_gq_timer, igmp_gq_timer_expire, reinterpret_cast<unsigned long>(in_dev));
    setup_timer(&in_dev->mr_ifc_timer, igmp_ifc_timer_expire, reinterpret_cast<unsigned long>(in_dev));
    in_dev->mr_qrv = (unsigned char)sysctl_igmp_qrv;
    spin_lock_init(&in_dev->mc_tomb_lock);
}

void ip_mc_up(struct in_device *in_dev)
{
    ASSERT_RTNL();
    in_dev->mr_qrv = (unsigned char)sysctl_igmp_qrv;
    ip_mc_inc_group(in_dev, all_hosts());
    for (struct mc_group *pmc = in_dev->mc_list; pmc; pmc = pmc->next_rcu)
        igmp_group_added(pmc);
}

void ip_mc_down(struct in_device *in_dev)
{
    ASSERT_RTNL();
    for (struct mc_group *pmc = in_dev->mc_list; pmc; pmc = pmc->next_rcu)
        igmp_group_dropped(pmc);
    in_dev->mr_ifc_count = 0;
    if (del_timer(&in_dev->mr_ifc_timer))
        in_dev_put(in_dev);
    in_dev->mr_gq_running = 0;
    if (del_timer(&in_dev->mr_gq_timer))
        in_dev_put(in_dev);
    igmpv3_clear_delrec(in_dev);
    ip_mc_dec_group(in_dev, all_hosts());
}

void ip_mc_destroy_dev(struct in_device *in_dev)
{
    ASSERT_RTNL();
    ip_mc_down(in_dev);
    struct mc_group *i;
    while ((i = in_dev->mc_list) != nullptr) {
        in_dev->mc_list = i->next_rcu;
        in_dev->mc_count--;
        ip_mc_clear_src(i);
        ip_ma_put(i);
    }
}

void ip_mc_unmap(struct in_device *in_dev)
{
    ASSERT_RTNL();
    for (struct mc_group *pmc = in_dev->mc_list; pmc; pmc = pmc->next_rcu)
        igmp_group_dropped(pmc);
}

void ip_mc_remap(struct in_device *in_dev)
{
    ASSERT_RTNL();
    for (struct mc_group *pmc = in_dev->mc_list; pmc; pmc = pmc->next_rcu)
        igmp_group_added(pmc);
}

// ---- socket memberships ----

int ip_mc_join_group(struct sock *sk, struct ip_mreqn *imr)
{
    struct inet_sock *inet = inet_sk(sk);
    u32 addr = imr->imr_multiaddr;
    ASSERT_RTNL();
    if (!ipv4_is_multicast(addr))
        return -EINVAL;
    struct in_device *in_dev = ip_mc_find_dev(sock_net(sk), imr);
    if (!in_dev)
        return -ENODEV;
    int count = 0;
    for (struct mc_sock_group *i = inet->mc_list; i; i = i->next) {
        if (i->multi.imr_multiaddr == addr && i->multi.imr_ifindex == imr->imr_ifindex)
            return -EADDRINUSE;
        count++;
    }
    if (count >= sysctl_igmp_max_memberships)
        return -ENOBUFS;
    auto *iml = static_cast<struct mc_sock_group *>(sock_kmalloc(sk, sizeof(struct mc_sock_group), GFP_KERNEL));
    if (!iml)
        return -ENOBUFS;
    memcpy(&iml->multi, imr, sizeof(*imr));
    iml->next = inet->mc_list;
    iml->sflist = nullptr;
    iml->sfmode = MCAST_EXCLUDE;
    rcu_assign_pointer(inet->mc_list, iml);
    ip_mc_inc_group(in_dev, addr);
    return 0;
}

int ip_mc_leave_group(struct sock *sk, struct ip_mreqn *imr)
{
    struct inet_sock *inet = inet_sk(sk);
    u32 group = imr->imr_multiaddr;
    ASSERT_RTNL();
    struct in_device *in_dev = ip_mc_find_dev(sock_net(sk), imr);
    if (!in_dev)
        return -ENODEV;
    int ifindex = imr->imr_ifindex;
    for (struct mc_sock_group **imlp = &inet->mc_list, *iml; (iml = *imlp) != nullptr; imlp = &iml->next) {
        if (iml->multi.imr_multiaddr != group)
            continue;
        if (ifindex) {
            if (iml->multi.imr_ifindex != ifindex)
                continue;
        } else if (imr->imr_address && imr->imr_address != iml->multi.imr_address) {
            continue;
        }
        (void)ip_mc_leave_src(sk, iml, in_dev);
        *imlp = iml->next;
        ip_mc_dec_group(in_dev, group);
        free_membership(sk, iml);
        return 0;
    }
    return -EADDRNOTAVAIL;
}

int ip_mc_source(int add, int omode, struct sock *sk, struct ip_mreq_source *mreqs, int ifindex)
{
    struct inet_sock *inet = inet_sk(sk);
    u32 addr = mreqs->imr_multiaddr;
    ASSERT_RTNL();
    if (!ipv4_is_multicast(addr))
        return -EINVAL;
    struct ip_mreqn imr = {};
    imr.imr_multiaddr = addr;
    imr.imr_address = mreqs->imr_interface;
    imr.imr_ifindex = ifindex;
    struct in_device *in_dev = ip_mc_find_dev(sock_net(sk), &imr);
    if (!in_dev)
        return -ENODEV;
    struct mc_sock_group *pmc = find_membership(inet, addr, imr.imr_ifindex);
    if (!pmc)
        return -EINVAL;
    if (pmc->sflist) {
        if ((int)pmc->sfmode != omode)
            return -EINVAL;
    } else if ((int)pmc->sfmode != omode) {
        // No sources yet: the membership simply changes mode.
        (void)ip_mc_add_src(in_dev, &addr, omode, 0, nullptr, 0);
        (void)ip_mc_del_src(in_dev, &addr, (int)pmc->sfmode, 0, nullptr, 0);
        pmc->sfmode = (unsigned int)omode;
    }
    struct mc_sock_srclist *psl = pmc->sflist;
    u32 source = mreqs->imr_sourceaddr;
    if (!add) {
        if (!psl)
            return -EADDRNOTAVAIL;
        unsigned int i;
        for (i = 0; i < psl->sl_count; i++)
            if (psl->sl_addr[i] == source)
                break;
        if (i == psl->sl_count)
            return -EADDRNOTAVAIL;
        if (psl->sl_count == 1 && omode == MCAST_INCLUDE)
            return ip_mc_leave_group(sk, &imr);
        (void)ip_mc_del_src(in_dev, &addr, omode, 1, &source, 1);
        for (unsigned int j = i + 1; j < psl->sl_count; j++)
            psl->sl_addr[j - 1] = psl->sl_addr[j];
        psl->sl_count--;
        return 0;
    }
    if (psl && (int)psl->sl_count >= sysctl_igmp_max_msf)
        return -ENOBUFS;
    if (!psl || psl->sl_count == psl->sl_max) {
        unsigned int count = IP_SFBLOCK + (psl ? psl->sl_max : 0);
        auto *newpsl = static_cast<struct mc_sock_srclist *>(sock_kmalloc(sk, IP_SFLSIZE(count), GFP_KERNEL));
        if (!newpsl)
            return -ENOBUFS;
        newpsl->sl_max = count;
        newpsl->sl_count = psl ? psl->sl_count : 0;
        if (psl) {
            memcpy(newpsl->sl_addr, psl->sl_addr, psl->sl_count * sizeof(u32));
            atomic_sub(IP_SFLSIZE(psl->sl_max), &sk->sk_omem_alloc);
            kfree_rcu(psl, rcu);
        }
        rcu_assign_pointer(pmc->sflist, newpsl);
        psl = newpsl;
    }
    for (unsigned int i = 0; i < psl->sl_count; i++)
        if (psl->sl_addr[i] == source)
            return -EADDRNOTAVAIL;
    psl->sl_addr[psl->sl_count] = source;
    psl->sl_count++;
    (void)ip_mc_add_src(in_dev, &addr, omode, 1, &source, 1);
    return 0;
}

int ip_mc_msfilter(struct sock *sk, struct ip_msfilter *msf, int ifindex)
{
    struct inet_sock *inet = inet_sk(sk);
    u32 addr = msf->imsf_multiaddr;
    ASSERT_RTNL();
    if (!ipv4_is_multicast(addr))
        return -EINVAL;
    if (msf->imsf_fmode != MCAST_INCLUDE && msf->imsf_fmode != MCAST_EXCLUDE)
        return -EINVAL;
    struct ip_mreqn imr = {};
    imr.imr_multiaddr = addr;
    imr.imr_address = msf->imsf_interface;
    imr.imr_ifindex = ifindex;
    struct in_device *in_dev = ip_mc_find_dev(sock_net(sk), &imr);
    if (!in_dev)
        return -ENODEV;
    if (msf->imsf_fmode == MCAST_INCLUDE && msf->imsf_numsrc == 0)
        return ip_mc_leave_group(sk, &imr);
    struct mc_sock_group *pmc = find_membership(inet, addr, imr.imr_ifindex);
    if (!pmc)
        return -EINVAL;
    int fmode = (int)msf->imsf_fmode;
    struct mc_sock_srclist *newpsl = nullptr;
    if (msf->imsf_numsrc) {
        newpsl = static_cast<struct mc_sock_srclist *>(sock_kmalloc(sk, IP_SFLSIZE(msf->imsf_numsrc), GFP_KERNEL));
        if (!newpsl)
            return -ENOBUFS;
        newpsl->sl_max = newpsl->sl_count = msf->imsf_numsrc;
        memcpy(newpsl->sl_addr, msf->imsf_slist, msf->imsf_numsrc * sizeof(u32));
        int err = ip_mc_add_src(in_dev, &addr, fmode, (int)newpsl->sl_count, newpsl->sl_addr, 0);
        if (err) {
            sock_kfree_s(sk, newpsl, IP_SFLSIZE(newpsl->sl_max));
            return err;
        }
    } else {
        (void)ip_mc_add_src(in_dev, &addr, fmode, 0, nullptr, 0);
    }
    struct mc_sock_srclist *psl = pmc->sflist;
    if (psl) {
        (void)ip_mc_del_src(in_dev, &addr, (int)pmc->sfmode, (int)psl->sl_count, psl->sl_addr, 0);
        atomic_sub(IP_SFLSIZE(psl->sl_max), &sk->sk_omem_alloc);
        kfree_rcu(psl, rcu);
    } else {
        (void)ip_mc_del_src(in_dev, &addr, (int)pmc->sfmode, 0, nullptr, 0);
    }
    rcu_assign_pointer(pmc->sflist, newpsl);
    pmc->sfmode = (unsigned int)fmode;
    return 0;
}

// The filter read back; the routing lock stays held while the list is
// copied out so that a concurrent change cannot free it under us.
int ip_mc_msfget(struct sock *sk, struct ip_msfilter *msf, struct ip_msfilter *optval, int *optlen)
{
    u32 addr = msf->imsf_multiaddr;
    if (!ipv4_is_multicast(addr))
        return -EINVAL;
    rtnl_lock();
    int err;
    struct ip_mreqn imr = {};
    imr.imr_multiaddr = addr;
    imr.imr_address = msf->imsf_interface;
    struct in_device *in_dev = ip_mc_find_dev(sock_net(sk), &imr);
    struct mc_sock_group *pmc = nullptr;
    if (!in_dev) {
        err = -ENODEV;
        goto done;
    }
    pmc = find_membership(inet_sk(sk), addr, imr.imr_ifindex);
    if (!pmc) {
        err = -EADDRNOTAVAIL;
        goto done;
    }
    {
        msf->imsf_fmode = pmc->sfmode;
        struct mc_sock_srclist *psl = pmc->sflist;
        unsigned int count = psl ? psl->sl_count : 0;
        unsigned int copycount = count < msf->imsf_numsrc ? count : msf->imsf_numsrc;
        msf->imsf_numsrc = count;
        err = 0;
        if (put_user((int)IP_MSFILTER_SIZE(copycount), optlen) || copy_to_user(optval, msf, IP_MSFILTER_SIZE(0)) ||
            (copycount && copy_to_user(&optval->imsf_slist[0], psl->sl_addr, copycount * sizeof(u32))))
            err = -EFAULT;
    }
done:
    rtnl_unlock();
    return err;
}

int ip_mc_gsfget(struct sock *sk, struct group_filter *gsf, struct group_filter *optval, int *optlen)
{
    auto *psin = reinterpret_cast<struct sockaddr_in *>(&gsf->gf_group);
    if (psin->sin_family != AF_INET)
        return -EINVAL;
    u32 addr = psin->sin_addr.s_addr;
    if (!ipv4_is_multicast(addr))
        return -EINVAL;
    rtnl_lock();
    int err = -EADDRNOTAVAIL;
    struct mc_sock_group *pmc = find_membership(inet_sk(sk), addr, (int)gsf->gf_interface);
    if (pmc) {
        gsf->gf_fmode = pmc->sfmode;
        struct mc_sock_srclist *psl = pmc->sflist;
        unsigned int count = psl ? psl->sl_count : 0;
        unsigned int copycount = count < gsf->gf_numsrc ? count : gsf->gf_numsrc;
        gsf->gf_numsrc = count;
        err = 0;
        if (put_user((int)GROUP_FILTER_SIZE(copycount), optlen) || copy_to_user(optval, gsf, GROUP_FILTER_SIZE(0)))
            err = -EFAULT;
        for (unsigned int i = 0; !err && i < copycount; i++) {
            struct __kernel_sockaddr_storage ss;
            memset(&ss, 0, sizeof(ss));
            auto *sin = reinterpret_cast<struct sockaddr_in *>(&ss);
            sin->sin_family = AF_INET;
            sin->sin_addr.s_addr = psl->sl_addr[i];
            if (copy_to_user(&optval->gf_slist[i], &ss, sizeof(ss)))
                err = -EFAULT;
        }
    }
    rtnl_unlock();
    return err;
}

int ip_mc_sf_allow(struct sock *sk, u32 loc_addr, u32 rmt_addr, int dif)
{
    struct inet_sock *inet = inet_sk(sk);
    if (!ipv4_is_multicast(loc_addr))
        return 1;
    int ret;
    rcu_read_lock();
    struct mc_sock_group *pmc;
    for (pmc = rcu_dereference(inet->mc_list); pmc; pmc = rcu_dereference(pmc->next))
        if (pmc->multi.imr_multiaddr == loc_addr && pmc->multi.imr_ifindex == dif)
            break;
    if (!pmc) {
        ret = inet->mc_all;
    } else {
        struct mc_sock_srclist *psl = rcu_dereference(pmc->sflist);
        if (!psl) {
            ret = pmc->sfmode == MCAST_EXCLUDE;
        } else {
            unsigned int i;
            for (i = 0; i < psl->sl_count; i++)
                if (psl->sl_addr[i] == rmt_addr)
                    break;
            bool listed = i < psl->sl_count;
            ret = pmc->sfmode == MCAST_INCLUDE ? listed : !listed;
        }
    }
    rcu_read_unlock();
    return ret;
}

int ip_check_mc_rcu(struct in_device *in_dev, u32 mc_addr, u32 src_addr, u16 proto)
{
    struct mc_group *im;
    struct mc_group **hash = rcu_dereference(in_dev->mc_hash);
    if (hash) {
        for (im = rcu_dereference(hash[mc_hash(mc_addr)]); im; im = rcu_dereference(im->next_hash))
            if (im->multiaddr == mc_addr)
                break;
    } else {
        im = find_group_rcu(in_dev, mc_addr);
    }
    if (!im)
        return 0;
    if (proto == IPPROTO_IGMP || !src_addr)
        return 1;
    struct mc_group_src *psf;
    for (psf = rcu_dereference(im->sources); psf; psf = rcu_dereference(psf->sf_next))
        if (psf->sf_inaddr == src_addr)
            break;
    if (psf)
        return psf->sf_count[MCAST_INCLUDE] || psf->sf_count[MCAST_EXCLUDE] != im->sfcount[MCAST_EXCLUDE];
    return im->sfcount[MCAST_EXCLUDE] != 0;
}

void ip_mc_drop_socket(struct sock *sk)
{
    struct inet_sock *inet = inet_sk(sk);
    if (!inet->mc_list)
        return;
    rtnl_lock();
    struct mc_sock_group *iml;
    while ((iml = inet->mc_list) != nullptr) {
        inet->mc_list = iml->next;
        struct in_device *in_dev = inetdev_by_index(sock_net(sk), iml->multi.imr_ifindex);
        (void)ip_mc_leave_src(sk, iml, in_dev);
        if (in_dev)
            ip_mc_dec_group(in_dev, iml->multi.imr_multiaddr);
        free_membership(sk, iml);
    }
    rtnl_unlock();
}

}  // extern "C"

// ---- /proc/net/igmp and /proc/net/mcfilter ----

namespace {

struct mc_iter {
    struct seq_net_private p;
    struct net_device *dev;
    struct in_device *in_dev;
    struct mc_group *im;
    struct mc_group_src *psf;
};

struct net_device *next_dev_rcu(struct net *net, struct net_device *dev)
{
    struct list_head *n = dev ? rcu_dereference(dev->dev_list.next) : rcu_dereference(net->dev_base_head.next);
    return n == &net->dev_base_head ? nullptr : container_of(n, struct net_device, dev_list);
}

// Moves to the next group (igmp) or source (mcfilter) after the current
// position; false at the end.
bool mc_advance(struct mc_iter *st, bool sources)
{
    struct net *net = st->p.net;
    for (;;) {
        if (sources && st->psf) {
            st->psf = rcu_dereference(st->psf->sf_next);
            if (st->psf)
                return true;
        }
        if (st->im) {
            st->im = rcu_dereference(st->im->next_rcu);
        } else {
            st->dev = next_dev_rcu(net, st->dev);
            if (!st->dev)
                return false;
            st->in_dev = __in_dev_get_rcu(st->dev);
            st->im = st->in_dev ? rcu_dereference(st->in_dev->mc_list) : nullptr;
        }
        if (!st->im)
            continue;
        if (!sources)
            return true;
        st->psf = rcu_dereference(st->im->sources);
        if (st->psf)
            return true;
    }
}

void *mc_seq_start_common(struct seq_file *seq, loff_t *pos, bool sources)
{
    rcu_read_lock();
    auto *st = static_cast<struct mc_iter *>(seq->private_);
    st->dev = nullptr;
    st->in_dev = nullptr;
    st->im = nullptr;
    st->psf = nullptr;
    if (!*pos)
        return SEQ_START_TOKEN;
    for (loff_t n = 0; n < *pos; n++)
        if (!mc_advance(st, sources))
            return nullptr;
    return st;
}

void *igmp_mc_seq_start(struct seq_file *seq, loff_t *pos) { return mc_seq_start_common(seq, pos, false); }
void *igmp_mcf_seq_start(struct seq_file *seq, loff_t *pos) { return mc_seq_start_common(seq, pos, true); }

void *igmp_mc_seq_next(struct seq_file *seq, void *, loff_t *pos)
{
    ++*pos;
    auto *st = static_cast<struct mc_iter *>(seq->private_);
    return mc_advance(st, false) ? st : nullptr;
}

void *igmp_mcf_seq_next(struct seq_file *seq, void *, loff_t *pos)
{
    ++*pos;
    auto *st = static_cast<struct mc_iter *>(seq->private_);
    return mc_advance(st, true) ? st : nullptr;
}

void igmp_mc_seq_stop(struct seq_file *, void *) { rcu_read_unlock(); }

int igmp_mc_seq_show(struct seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n");
        return 0;
    }
    auto *st = static_cast<struct mc_iter *>(v);
    struct mc_group *im = st->im;
    struct in_device *in_dev = st->in_dev;
    if (rcu_dereference(in_dev->mc_list) == im) {
        const char *querier = igmp_v1_seen(in_dev) ? "V1" : igmp_v2_seen(in_dev) ? "V2" : "V3";
        seq_printf(seq, "%d\t%-10s: %5d %7s\n", st->dev->ifindex, st->dev->name, in_dev->mc_count, querier);
    }
    long delta = (long)(im->timer.expires - jiffies);
    unsigned long left = im->tm_running && delta > 0 ? (unsigned long)delta / (HZ / 100) : 0;
    seq_printf(seq, "\t\t\t\t%08X %5d %d:%08lX\t\t%d\n", im->multiaddr, im->users, im->tm_running, left,
               im->reporter);
    return 0;
}

int igmp_mcf_seq_show(struct seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "Idx Device        MCA        SRC    INC    EXC\n");
        return 0;
    }
    auto *st = static_cast<struct mc_iter *>(v);
    spin_lock_bh(&st->im->lock);
    seq_printf(seq, "%3d %6.6s 0x%08x 0x%08x %6lu %6lu\n", st->dev->ifindex, st->dev->name, ntohl(st->im->multiaddr),
               ntohl(st->psf->sf_inaddr), st->psf->sf_count[MCAST_INCLUDE], st->psf->sf_count[MCAST_EXCLUDE]);
    spin_unlock_bh(&st->im->lock);
    return 0;
}

const struct seq_operations igmp_mc_seq_ops = {
    .start = igmp_mc_seq_start,
    .stop = igmp_mc_seq_stop,
    .next = igmp_mc_seq_next,
    .show = igmp_mc_seq_show,
};

const struct seq_operations igmp_mcf_seq_ops = {
    .start = igmp_mcf_seq_start,
    .stop = igmp_mc_seq_stop,
    .next = igmp_mcf_seq_next,
    .show = igmp_mcf_seq_show,
};

int igmp_mc_seq_open(struct inode *inode, struct file *file)
{
    return seq_open_net(inode, file, &igmp_mc_seq_ops, sizeof(struct mc_iter));
}
int igmp_mcf_seq_open(struct inode *inode, struct file *file)
{
    return seq_open_net(inode, file, &igmp_mcf_seq_ops, sizeof(struct mc_iter));
}

const struct file_operations igmp_mc_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = igmp_mc_seq_open,
    .release = seq_release_net,
};
const struct file_operations igmp_mcf_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = igmp_mcf_seq_open,
    .release = seq_release_net,
};

// The namespace's socket for addresses joined automatically; one namespace
// exists, so one slot.
struct socket *autojoin_sock;

int igmp_net_init(struct net *net)
{
    if (!proc_create("igmp", 0444, net->proc_net, &igmp_mc_seq_fops))
        return -ENOMEM;
    if (!proc_create("mcfilter", 0444, net->proc_net, &igmp_mcf_seq_fops)) {
        remove_proc_entry("igmp", net->proc_net);
        return -ENOMEM;
    }
    int err = sock_create_kern(net, AF_INET, SOCK_DGRAM, 0, &autojoin_sock);
    if (err < 0) {
        printk(KERN_ERR "Failed to initialize the IGMP autojoin socket (err %d)\n", err);
        remove_proc_entry("mcfilter", net->proc_net);
        remove_proc_entry("igmp", net->proc_net);
        autojoin_sock = nullptr;
        return -ENOMEM;
    }
    return 0;
}

void igmp_net_exit(struct net *net)
{
    remove_proc_entry("mcfilter", net->proc_net);
    remove_proc_entry("igmp", net->proc_net);
    if (autojoin_sock)
        sock_release(autojoin_sock);
    autojoin_sock = nullptr;
}

struct pernet_operations igmp_net_ops = {
    .init = igmp_net_init,
    .exit = igmp_net_exit,
};

// Resend on request: every group reported once more, at once.
void ip_mc_rejoin_groups(struct in_device *in_dev)
{
    for (struct mc_group *im = in_dev->mc_list; im; im = im->next_rcu) {
        if (im->multiaddr == all_hosts())
            continue;
        if (igmp_v1_seen(in_dev))
            igmp_send_report(in_dev, im, IGMP_HOST_MEMBERSHIP_REPORT);
        else if (igmp_v2_seen(in_dev))
            igmp_send_report(in_dev, im, IGMPV2_HOST_MEMBERSHIP_REPORT);
        else
            igmpv3_send_report(in_dev, im);
    }
}

int igmp_netdev_event(struct notifier_block *, unsigned long event, void *ptr)
{
    struct net_device *dev = netdev_notifier_info_to_dev(ptr);
    if (event == NETDEV_RESEND_IGMP) {
        struct in_device *in_dev = __in_dev_get_rtnl(dev);
        if (in_dev)
            ip_mc_rejoin_groups(in_dev);
    }
    return NOTIFY_DONE;
}

struct notifier_block igmp_notifier = {.notifier_call = igmp_netdev_event};

}  // namespace

extern "C" {

// Joins or leaves an address's group for the device it is on, through the
// namespace's auto-join socket.
int ip_mc_config(struct sock *sk, bool join, const struct in_ifaddr *ifa)
{
    ASSERT_RTNL();
    struct ip_mreqn mreq = {};
    mreq.imr_multiaddr = ifa->ifa_address;
    mreq.imr_ifindex = ifa->ifa_dev->dev->ifindex;
    lock_sock(sk);
    int ret = join ? ip_mc_join_group(sk, &mreq) : ip_mc_leave_group(sk, &mreq);
    release_sock(sk);
    return ret;
}

struct sock *ip_mc_autojoin_sk(struct net *) { return autojoin_sock ? autojoin_sock->sk : nullptr; }


struct sock *igmp_autojoin_sock(struct net *) { return autojoin_sock ? autojoin_sock->sk : nullptr; }

int igmp_mc_init(void)
{
    int err = register_pernet_subsys(&igmp_net_ops);
    if (err)
        return err;
    err = register_netdevice_notifier(&igmp_notifier);
    if (err)
        unregister_pernet_subsys(&igmp_net_ops);
    return err;
}

}  // extern "C"
