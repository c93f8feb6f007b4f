// Boot-time IP configuration: before user space starts, one interface is
// configured from the "ip=" boot option, or by asking the network with
// DHCP, BOOTP or RARP. The result goes through the ordinary address and
// route ioctls and is shown in /proc/net/pnp (for a resolver configuration).
#include "ipv4_internal.h"

#include <asm/uaccess.h>
#include <net/inetdevice.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <uapi/asm/in.h>
#include <vexlo/cred.h>
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/jiffies.h>
#include <vexlo/netdevice.h>
#include <vexlo/printk.h>
#include <vexlo/proc_fs.h>
#include <vexlo/random.h>
#include <vexlo/sched.h>
#include <vexlo/seq_file.h>
#include <vexlo/skbuff.h>
#include <vexlo/slab.h>
#include <vexlo/spinlock.h>
#include <vexlo/string.h>
#include <vexlo/timer.h>
#include <vexlo/utsname.h>

namespace {

constexpr u32 NONE = 0xffffffffu;  // htonl(INADDR_NONE)
constexpr int IC_BOOTP = 0x001;
constexpr int IC_RARP = 0x002;
constexpr int IC_PROTO_MASK = IC_BOOTP | IC_RARP;
constexpr int IC_USE_DHCP = 0x100;

constexpr int CONF_OPEN_RETRIES = 2;
constexpr int CONF_SEND_RETRIES = 6;
constexpr unsigned long CONF_BASE_TIMEOUT = HZ * 2;
constexpr unsigned long CONF_TIMEOUT_RANDOM = HZ;
constexpr unsigned long CONF_TIMEOUT_MULT = 7;
constexpr unsigned long CONF_TIMEOUT_DIV = 4;
constexpr unsigned long CONF_TIMEOUT_MAX = HZ * 30;
constexpr unsigned long CONF_INTER_TIMEOUT = HZ / 2;
constexpr int CONF_CARRIER_TIMEOUT = 120000;  // ms
constexpr int CONF_DEV_WAIT_TRIES = 12;

constexpr u16 ETH_P_RARP_ = 0x8035;
constexpr u16 ARPOP_RREQUEST_ = 3;
constexpr u16 ARPOP_RREPLY_ = 4;
constexpr u16 ARPHRD_FDDI_ = 774;

constexpr unsigned char ic_bootp_cookie[4] = {99, 130, 83, 99};
constexpr unsigned char ic_req_params[] = {1, 3, 6, 12, 15, 17, 26, 40};

// One DHCP/BOOTP message as it travels: IPv4 and UDP headers, then the
// fixed BOOTP fields and the option area.
struct bootp_pkt {
    struct iphdr iph;
    struct udphdr udph;
    u8 op;
    u8 htype;
    u8 hlen;
    u8 hops;
    u32 xid;
    u16 secs;
    u16 flags;
    u32 client_ip;
    u32 your_ip;
    u32 server_ip;
    u32 relay_ip;
    u8 hw_addr[16];
    u8 serv_name[64];
    u8 boot_file[128];
    u8 exten[312];
};
static_assert(sizeof(struct bootp_pkt) == 576);
static_assert(__builtin_offsetof(struct bootp_pkt, exten) == 264);

struct ic_device {
    struct ic_device *next;
    struct net_device *dev;
    unsigned short flags;
    short able;
    u32 xid;
};

}  // namespace

extern "C" {

void arp_send(int type, int ptype, u32 dest_ip, struct net_device *dev, u32 src_ip, const unsigned char *dest_hw,
              const unsigned char *src_hw, const unsigned char *target_hw);
u32 in_aton(const char *str);
int dev_ioctl(struct net *net, unsigned int cmd, void *arg);

int ic_enable;
int ic_proto_enabled = IC_BOOTP | IC_RARP | IC_USE_DHCP;
int ic_host_name_set;
u32 ic_myaddr = NONE;
u32 ic_netmask = NONE;
u32 ic_gateway = NONE;
u32 ic_addrservaddr = NONE;
u32 ic_servaddr = NONE;
u32 root_server_addr = NONE;
u8 root_server_path[256];
u32 ic_nameservers[3] = {NONE, NONE, NONE};
char ic_domain[64];
int ic_proto_used;
struct net_device *ic_dev;

int ip_auto_config_setup(char *addrs);
int nfsaddrs_config_setup(char *addrs);
int vendor_class_identifier_setup(char *addrs);
u32 root_nfs_parse_addr(char *name);
int ic_bootp_recv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev);
int ic_rarp_recv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev);
}

namespace {

char user_dev_name[IFNAMSIZ_];
char vendor_class_identifier[253];
int ic_dev_mtu;
int ic_proto_have_if;
volatile int ic_got_reply;
int ic_dhcp_msgtype;
u32 ic_dev_xid;
DEFINE_SPINLOCK(ic_recv_lock);
struct ic_device *ic_first_dev;

// The root device is never the network file system here.
constexpr bool root_is_nfs = false;

bool ic_is_init_dev(struct net_device *dev)
{
    if (dev->flags & IFF_LOOPBACK)
        return false;
    return user_dev_name[0] ? !strcmp(dev->name, user_dev_name)
                            : (!(dev->flags & IFF_LOOPBACK) && (dev->flags & (IFF_POINTOPOINT | IFF_BROADCAST)) &&
                               strncmp(dev->name, "dummy", 5));
}

int ic_open_devs(void)
{
    struct ic_device *d, **last = &ic_first_dev;
    struct net_device *dev;

    rtnl_lock();
    list_for_each_entry(dev, &init_net.dev_base_head, dev_list) {
        if (!(dev->flags & IFF_LOOPBACK))
            continue;
        if (dev_change_flags(dev, dev->flags | IFF_UP) < 0)
            pr_err("IP-Config: Failed to open %s\n", dev->name);
    }
    list_for_each_entry(dev, &init_net.dev_base_head, dev_list) {
        if (!ic_is_init_dev(dev))
            continue;
        int able = 0;
        if (dev->mtu >= 364)
            able |= IC_BOOTP;
        else
            pr_warn("DHCP/BOOTP: Ignoring device %s, MTU %d too small\n", dev->name, dev->mtu);
        if (!(dev->flags & IFF_NOARP))
            able |= IC_RARP;
        able &= ic_proto_enabled;
        if (ic_proto_enabled && !able)
            continue;
        unsigned short oflags = (unsigned short)dev->flags;
        if (dev_change_flags(dev, oflags | IFF_UP) < 0) {
            pr_err("IP-Config: Failed to open %s\n", dev->name);
            continue;
        }
        d = static_cast<struct ic_device *>(kmalloc(sizeof(*d), GFP_KERNEL));
        if (!d) {
            rtnl_unlock();
            return -ENOMEM;
        }
        d->dev = dev;
        *last = d;
        last = &d->next;
        d->flags = oflags;
        d->able = (short)able;
        d->xid = 0;
        if (able & IC_BOOTP)
            get_random_bytes(&d->xid, sizeof(d->xid));
        ic_proto_have_if |= able;
    }
    *last = nullptr;

    if (ic_first_dev) {
        // Wait for a carrier on one of the chosen devices.
        unsigned long start = jiffies, next_msg = start + msecs_to_jiffies(10000);
        while (time_before(jiffies, start + msecs_to_jiffies(CONF_CARRIER_TIMEOUT))) {
            bool carrier = false;
            list_for_each_entry(dev, &init_net.dev_base_head, dev_list) {
                if (ic_is_init_dev(dev) && netif_carrier_ok(dev)) {
                    carrier = true;
                    break;
                }
            }
            if (carrier)
                break;
            msleep(1);
            if (time_before(jiffies, next_msg))
                continue;
            int elapsed = (int)jiffies_to_msecs(jiffies - start);
            pr_info("Waiting up to %d more seconds for network.\n", (CONF_CARRIER_TIMEOUT - elapsed + 500) / 1000);
            next_msg = jiffies + msecs_to_jiffies(10000);
        }
    }
    rtnl_unlock();

    if (!ic_first_dev) {
        if (user_dev_name[0])
            pr_err("IP-Config: Device `%s' not found\n", user_dev_name);
        else
            pr_err("IP-Config: No network devices available\n");
        return -ENODEV;
    }
    return 0;
}

void ic_close_devs(void)
{
    rtnl_lock();
    struct ic_device *next = ic_first_dev;
    while (struct ic_device *d = next) {
        next = d->next;
        if (d->dev != ic_dev)
            dev_change_flags(d->dev, d->flags);
        kfree(d);
    }
    ic_first_dev = nullptr;
    rtnl_unlock();
}

// ---- setting the interface up through the ioctls ----

void set_sockaddr(struct sockaddr_in *sin, u32 addr)
{
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = addr;
    sin->sin_port = 0;
}

// Runs one of the address, device or route ioctls on a record of the
// kernel's own.
template <typename T>
int ic_kernel_ioctl(int (*fn)(struct net *, unsigned int, void *), unsigned int cmd, T *arg)
{
    unsigned long oldfs = get_fs();
    set_fs(KERNEL_DS);
    int res = fn(&init_net, cmd, arg);
    set_fs(oldfs);
    return res;
}

int ic_devinet_ioctl(unsigned int cmd, struct ifreq *arg) { return ic_kernel_ioctl(devinet_ioctl, cmd, arg); }

int ic_setup_if(void)
{
    struct ifreq ir;
    int err;

    memset(&ir, 0, sizeof(ir));
    strcpy(ir.ifr_name, ic_dev->name);
    auto *sin = reinterpret_cast<struct sockaddr_in *>(&ir.ifr_addr);
    set_sockaddr(sin, ic_myaddr);
    if ((err = ic_devinet_ioctl(SIOCSIFADDR, &ir)) < 0) {
        pr_err("IP-Config: Unable to set interface address (%d)\n", err);
        return -1;
    }
    set_sockaddr(sin, ic_netmask);
    if ((err = ic_devinet_ioctl(SIOCSIFNETMASK, &ir)) < 0) {
        pr_err("IP-Config: Unable to set interface netmask (%d)\n", err);
        return -1;
    }
    set_sockaddr(sin, ic_myaddr | ~ic_netmask);
    if ((err = ic_devinet_ioctl(SIOCSIFBRDADDR, &ir)) < 0) {
        pr_err("IP-Config: Unable to set interface broadcast address (%d)\n", err);
        return -1;
    }
    if (ic_dev_mtu != 0) {
        strcpy(ir.ifr_name, ic_dev->name);
        ir.ifr_ifru.ifru_ivalue = ic_dev_mtu;
        if ((err = ic_kernel_ioctl(dev_ioctl, SIOCSIFMTU, &ir)) < 0)
            pr_err("IP-Config: Unable to set interface mtu to %d (%d)\n", ic_dev_mtu, err);
    }
    return 0;
}

int ic_setup_routes(void)
{
    if (ic_gateway == NONE)
        return 0;
    if ((ic_gateway ^ ic_myaddr) & ic_netmask) {
        pr_err("IP-Config: Gateway not on directly connected network\n");
        return -1;
    }
    struct rtentry rm;
    memset(&rm, 0, sizeof(rm));
    set_sockaddr(reinterpret_cast<struct sockaddr_in *>(&rm.rt_dst), 0);
    set_sockaddr(reinterpret_cast<struct sockaddr_in *>(&rm.rt_genmask), 0);
    set_sockaddr(reinterpret_cast<struct sockaddr_in *>(&rm.rt_gateway), ic_gateway);
    rm.rt_flags = RTF_UP | RTF_GATEWAY;
    int err = ic_kernel_ioctl(ip_rt_ioctl, SIOCADDRT, &rm);
    if (err < 0) {
        pr_err("IP-Config: Cannot add default route (%d)\n", err);
        return -1;
    }
    return 0;
}

// A netmask from the address's class, when no one gave one.
int ic_defaults(void)
{
    if (!ic_host_name_set)
        snprintf(init_utsname()->nodename, sizeof(init_utsname()->nodename), "%pI4", &ic_myaddr);
    if (root_server_addr == NONE)
        root_server_addr = ic_servaddr;
    if (ic_netmask == NONE) {
        u32 a = ntohl(ic_myaddr);
        if ((a >> 24) < 128)
            ic_netmask = htonl(0xff000000u);
        else if ((a >> 24) < 192)
            ic_netmask = htonl(0xffff0000u);
        else if ((a >> 24) < 224)
            ic_netmask = htonl(0xffffff00u);
        else {
            pr_err("IP-Config: Unable to guess netmask for address %pI4\n", &ic_myaddr);
            return -1;
        }
        printk("IP-Config: Guessing netmask %pI4\n", &ic_netmask);
    }
    return 0;
}

// ---- RARP ----

struct packet_type rarp_packet_type = {
    .type = htons(ETH_P_RARP_),
    .func = ic_rarp_recv,
};

void ic_rarp_send_if(struct ic_device *d)
{
    struct net_device *dev = d->dev;
    arp_send(ARPOP_RREQUEST_, ETH_P_RARP_, 0, dev, 0, nullptr, dev->dev_addr, dev->dev_addr);
}

// ---- DHCP and BOOTP ----

struct packet_type bootp_packet_type = {
    .type = htons(ETH_P_IP),
    .func = ic_bootp_recv,
};

void ic_dhcp_init_options(u8 *options)
{
    u8 mt = (ic_servaddr == NONE) ? 1 : 3;  // discover : request
    u8 *e = options;
    memcpy(e, ic_bootp_cookie, 4);
    e += 4;
    *e++ = 53;
    *e++ = 1;
    *e++ = mt;
    if (mt == 3) {
        *e++ = 54;
        *e++ = 4;
        memcpy(e, &ic_servaddr, 4);
        e += 4;
        *e++ = 50;
        *e++ = 4;
        memcpy(e, &ic_myaddr, 4);
        e += 4;
    }
    *e++ = 55;
    *e++ = sizeof(ic_req_params);
    memcpy(e, ic_req_params, sizeof(ic_req_params));
    e += sizeof(ic_req_params);
    if (ic_host_name_set) {
        size_t len = strlen(utsname()->nodename);
        *e++ = 12;
        *e++ = (u8)len;
        memcpy(e, utsname()->nodename, len);
        e += len;
    }
    if (*vendor_class_identifier) {
        size_t len = strlen(vendor_class_identifier);
        pr_info("DHCP: sending class identifier \"%s\"\n", vendor_class_identifier);
        *e++ = 60;
        *e++ = (u8)len;
        memcpy(e, vendor_class_identifier, len);
        e += len;
    }
    *e++ = 255;
}

void ic_bootp_init_ext(u8 *e)
{
    memcpy(e, ic_bootp_cookie, 4);
    e += 4;
    static const u8 opts[][2] = {{1, 4}, {3, 4}, {5, 8}, {12, 32}, {40, 32}, {17, 40}};
    for (auto &o : opts) {
        *e++ = o[0];
        *e++ = o[1];
        e += o[1];  // zeros
    }
    *e++ = 57;
    *e++ = 2;
    *e++ = 1;  // 406, network order
    *e++ = 150;
    *e++ = 255;
}

void ic_bootp_send_if(struct ic_device *d, unsigned long jiffies_diff)
{
    struct net_device *dev = d->dev;
    int hlen = (dev->hard_header_len + dev->needed_headroom + 16) & ~15;
    int tlen = dev->needed_tailroom;
    struct sk_buff *skb = alloc_skb(sizeof(struct bootp_pkt) + hlen + tlen + 15, GFP_KERNEL);
    if (!skb)
        return;
    skb_reserve(skb, hlen);
    auto *b = static_cast<struct bootp_pkt *>(skb_put(skb, sizeof(struct bootp_pkt)));
    memset(b, 0, sizeof(*b));

    skb_reset_network_header(skb);
    struct iphdr *h = &b->iph;
    h->version = 4;
    h->ihl = 5;
    h->tot_len = htons(sizeof(struct bootp_pkt));
    h->frag_off = htons(IP_DF);
    h->ttl = 64;
    h->protocol = IPPROTO_UDP;
    h->daddr = htonl(0xffffffffu);
    h->check = ip_fast_csum(h, h->ihl);

    b->udph.source = htons(68);
    b->udph.dest = htons(67);
    b->udph.len = htons(sizeof(struct bootp_pkt) - sizeof(struct iphdr));

    b->op = 1;
    if (dev->type < 256)
        b->htype = (u8)dev->type;
    else if (dev->type == ARPHRD_FDDI_)
        b->htype = ARPHRD_ETHER;
    else {
        pr_warn("Unknown ARP type 0x%04x for device %s\n", dev->type, dev->name);
        b->htype = (u8)dev->type;
    }
    b->hlen = dev->addr_len;
    memcpy(b->hw_addr, dev->dev_addr, dev->addr_len);
    b->secs = htons((u16)(jiffies_diff / HZ));
    b->xid = d->xid;

    if (ic_proto_enabled & IC_USE_DHCP)
        ic_dhcp_init_options(b->exten);
    else
        ic_bootp_init_ext(b->exten);

    skb->dev = dev;
    skb->protocol = htons(ETH_P_IP);
    if (dev_hard_header(skb, dev, ntohs(skb->protocol), dev->broadcast, dev->dev_addr, skb->len) < 0) {
        kfree_skb(skb);
        pr_cont("E");
        return;
    }
    if (dev_queue_xmit(skb) < 0)
        pr_cont("E");
}

// Scans an option area: calls fn(kind, data, len) for each option, stops
// at the end mark or at an option that runs past the area.
template <typename F>
void ic_scan_options(const u8 *ext, const u8 *end, F fn)
{
    while (ext < end && *ext != 255) {
        const u8 *opt = ext++;
        if (*opt == 0)
            continue;
        if (ext >= end)
            break;
        unsigned len = *ext++;
        if (ext + len > end)
            break;
        fn(*opt, ext, len);
        ext += len;
    }
}

// Copies an option's text into dest (size bytes with the terminator), at
// most max characters; an empty text leaves dest unchanged.
void ic_bootp_string(char *dest, const u8 *src, unsigned len, unsigned max)
{
    if (!len)
        return;
    if (len > max - 1)
        len = max - 1;
    memcpy(dest, src, len);
    dest[len] = '\0';
}

void ic_do_bootp_ext(u8 kind, const u8 *ext, unsigned len)
{
    switch (kind) {
    case 1:
        if (ic_netmask == NONE && len >= 4)
            memcpy(&ic_netmask, ext, 4);
        break;
    case 3:
        if (ic_gateway == NONE && len >= 4)
            memcpy(&ic_gateway, ext, 4);
        break;
    case 6: {
        unsigned servers = min(len / 4, 3u);
        for (unsigned i = 0; i < servers; i++)
            if (ic_nameservers[i] == NONE)
                memcpy(&ic_nameservers[i], ext + 4 * i, 4);
        break;
    }
    case 12:
        ic_bootp_string(utsname()->nodename, ext, len, 64);
        ic_host_name_set = 1;
        break;
    case 15:
        ic_bootp_string(ic_domain, ext, len, sizeof(ic_domain));
        break;
    case 17:
        if (!root_server_path[0])
            ic_bootp_string(reinterpret_cast<char *>(root_server_path), ext, len, sizeof(root_server_path));
        break;
    case 26:
        if (len >= 2)
            ic_dev_mtu = (ext[0] << 8) | ext[1];
        break;
    case 40:
        ic_bootp_string(utsname()->domainname, ext, len, 64);
        break;
    default:
        break;
    }
}

// Waits one tick at a time for a reply, at most `timeout` ticks.
void ic_wait_reply(unsigned long timeout)
{
    unsigned long start = jiffies;
    while (time_before(jiffies, start + timeout) && !ic_got_reply)
        schedule_timeout_uninterruptible(1);
}

int ic_dynamic(void)
{
    int do_bootp = ic_proto_have_if & IC_BOOTP;
    int do_rarp = ic_proto_have_if & IC_RARP;

    if (!ic_proto_enabled) {
        pr_err("IP-Config: Incomplete network configuration information\n");
        return -1;
    }
    if ((ic_proto_enabled ^ ic_proto_have_if) & IC_BOOTP)
        pr_err("DHCP/BOOTP: No suitable device found\n");
    if ((ic_proto_enabled ^ ic_proto_have_if) & IC_RARP)
        pr_err("RARP: No suitable device found\n");
    if (!ic_proto_have_if)
        return -1;

    if (do_bootp) {
        for (u32 &ns : ic_nameservers)
            ns = NONE;
        dev_add_pack(&bootp_packet_type);
    }
    if (do_rarp)
        dev_add_pack(&rarp_packet_type);

    printk(KERN_NOTICE "Sending %s%s%s requests .", do_bootp ? ((ic_proto_enabled & IC_USE_DHCP) ? "DHCP" : "BOOTP") : "",
           (do_bootp && do_rarp) ? " and " : "", do_rarp ? "RARP" : "");

    unsigned long start_jiffies = jiffies;
    struct ic_device *d = ic_first_dev;
    int retries = CONF_SEND_RETRIES;
    unsigned long timeout = CONF_BASE_TIMEOUT + (prandom_u32() % (unsigned)CONF_TIMEOUT_RANDOM);
    for (;;) {
        ic_dev_xid = d->xid;
        if (do_bootp && (d->able & IC_BOOTP))
            ic_bootp_send_if(d, jiffies - start_jiffies);
        if (do_rarp && (d->able & IC_RARP))
            ic_rarp_send_if(d);

        ic_wait_reply(d->next ? CONF_INTER_TIMEOUT : timeout);

        if (do_bootp && ic_got_reply && (ic_proto_enabled & IC_USE_DHCP) && ic_dhcp_msgtype != 5) {
            // An offer: ask for it on the same interface.
            ic_got_reply = 0;
            pr_cont(",");
            continue;
        }
        if (ic_got_reply) {
            pr_cont(" OK\n");
            break;
        }
        if ((d = d->next))
            continue;
        if (!--retries) {
            pr_cont(" timed out!\n");
            break;
        }
        d = ic_first_dev;
        timeout = timeout * CONF_TIMEOUT_MULT / CONF_TIMEOUT_DIV;
        if (timeout > CONF_TIMEOUT_MAX)
            timeout = CONF_TIMEOUT_MAX;
        pr_cont(".");
    }

    if (do_bootp)
        dev_remove_pack(&bootp_packet_type);
    if (do_rarp)
        dev_remove_pack(&rarp_packet_type);

    if (!ic_got_reply) {
        ic_myaddr = NONE;
        return -1;
    }
    printk("IP-Config: Got %s answer from %pI4, ",
           (ic_got_reply & IC_RARP) ? "RARP" : (ic_proto_enabled & IC_USE_DHCP) ? "DHCP" : "BOOTP", &ic_addrservaddr);
    pr_cont("my address is %pI4\n", &ic_myaddr);
    return 0;
}

struct ic_device *ic_find_dev(struct net_device *dev)
{
    for (struct ic_device *d = ic_first_dev; d; d = d->next)
        if (d->dev == dev)
            return d;
    return nullptr;
}

// ---- /proc/net/pnp ----

int pnp_seq_show(struct seq_file *seq, void *)
{
    if (ic_proto_used & IC_PROTO_MASK)
        seq_printf(seq, "#PROTO: %s\n",
                   (ic_proto_used & IC_RARP) ? "RARP" : (ic_proto_used & IC_USE_DHCP) ? "DHCP" : "BOOTP");
    else
        seq_puts(seq, "#MANUAL\n");
    if (ic_domain[0])
        seq_printf(seq, "domain %s\n", ic_domain);
    for (u32 &ns : ic_nameservers)
        if (ns != NONE)
            seq_printf(seq, "nameserver %pI4\n", &ns);
    if (ic_servaddr != NONE)
        seq_printf(seq, "bootserver %pI4\n", &ic_servaddr);
    return 0;
}

int pnp_seq_open(struct inode *, struct file *file) { return single_open(file, pnp_seq_show, nullptr); }

const struct file_operations pnp_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = pnp_seq_open,
    .release = single_release,
};

// ---- the boot options ----

int ic_proto_name(const char *name)
{
    if (!strcmp(name, "on") || !strcmp(name, "any"))
        return 1;
    if (!strcmp(name, "dhcp")) {
        ic_proto_enabled &= ~IC_RARP;
        return 1;
    }
    if (!strcmp(name, "bootp")) {
        ic_proto_enabled &= ~(IC_RARP | IC_USE_DHCP);
        return 1;
    }
    if (!strcmp(name, "rarp")) {
        ic_proto_enabled &= ~(IC_BOOTP | IC_USE_DHCP);
        return 1;
    }
    if (!strcmp(name, "both")) {
        ic_proto_enabled &= ~IC_USE_DHCP;
        return 1;
    }
    return 0;
}

// Under ic_recv_lock: a well-formed reply, matched against the interface
// and the exchange.
void ic_bootp_take_locked(struct bootp_pkt *b, struct net_device *dev)
{
    if (ic_got_reply)
        return;
    struct ic_device *d = ic_find_dev(dev);
    if (!d)
        return;
    if (b->op != 2 || b->xid != d->xid) {
        if (net_ratelimit())
            pr_err("DHCP/BOOTP: Reply not for us, op[%x] xid[%x]\n", b->op, b->xid);
        return;
    }
    if (b->xid != ic_dev_xid) {
        if (net_ratelimit())
            pr_err("DHCP/BOOTP: Ignoring delayed packet\n");
        return;
    }

    // The option area runs to the end of the IPv4 packet.
    const u8 *ext = b->exten;
    const u8 *end = reinterpret_cast<const u8 *>(b) + ntohs(b->iph.tot_len);
    if (end - ext >= 4 && !memcmp(ext, ic_bootp_cookie, 4)) {
        ext += 4;
        if (ic_proto_enabled & IC_USE_DHCP) {
            int mt = 0;
            u32 server_id = NONE;
            ic_scan_options(ext, end, [&](u8 kind, const u8 *data, unsigned len) {
                if (kind == 53 && len)
                    mt = data[0];
                else if (kind == 54 && len >= 4)
                    memcpy(&server_id, data, 4);
            });
            switch (mt) {
            case 2:  // offer
                if (ic_myaddr != NONE)
                    return;  // a second offer
                ic_myaddr = b->your_ip;
                ic_servaddr = server_id;
                if (ic_servaddr != NONE && ic_servaddr != b->server_ip)
                    b->server_ip = ic_servaddr;
                break;
            case 5:  // acknowledgement
                if (memcmp(dev->dev_addr, b->hw_addr, dev->addr_len))
                    return;
                break;
            default:
                // Refused: the next request is a discover again.
                ic_myaddr = NONE;
                ic_servaddr = NONE;
                return;
            }
            ic_dhcp_msgtype = mt;
        }
        ic_scan_options(ext, end, [](u8 kind, const u8 *data, unsigned len) { ic_do_bootp_ext(kind, data, len); });
    }

    ic_dev = dev;
    ic_myaddr = b->your_ip;
    ic_servaddr = b->server_ip;
    ic_addrservaddr = b->iph.saddr;
    if (ic_gateway == NONE && b->relay_ip)
        ic_gateway = b->relay_ip;
    if (ic_nameservers[0] == NONE)
        ic_nameservers[0] = ic_servaddr;
    ic_got_reply = IC_BOOTP;
}

// Checks one IPv4 frame during the exchange and takes it when it is the
// answer to the request outstanding on its interface.
void ic_bootp_take(struct sk_buff *skb, struct net_device *dev)
{
    if (!pskb_may_pull(skb, sizeof(struct iphdr) + sizeof(struct udphdr)))
        return;
    auto *b = reinterpret_cast<struct bootp_pkt *>(skb_network_header(skb));
    if (b->iph.ihl != 5 || b->iph.version != 4 || b->iph.protocol != IPPROTO_UDP)
        return;
    if (b->iph.frag_off & htons(IP_OFFSET | IP_MF)) {
        if (net_ratelimit())
            pr_err("DHCP/BOOTP: Ignoring fragmented reply\n");
        return;
    }
    if (skb->len < ntohs(b->iph.tot_len))
        return;
    if (ip_fast_csum(&b->iph, b->iph.ihl))
        return;
    if (b->udph.source != htons(67) || b->udph.dest != htons(68))
        return;
    if (ntohs(b->iph.tot_len) < ntohs(b->udph.len) + sizeof(struct iphdr))
        return;
    // The fixed BOOTP fields must all be there.
    if (ntohs(b->udph.len) < sizeof(struct udphdr) + 236)
        return;
    if (skb_linearize(skb))
        return;
    b = reinterpret_cast<struct bootp_pkt *>(skb_network_header(skb));

    spin_lock(&ic_recv_lock);
    ic_bootp_take_locked(b, dev);
    spin_unlock(&ic_recv_lock);
}

}  // namespace

extern "C" {

u32 root_nfs_parse_addr(char *name)
{
    char *cp = name;
    int octets = 0;
    for (;;) {
        int digits = 0;
        while (*cp >= '0' && *cp <= '9' && digits < 4) {
            cp++;
            digits++;
        }
        if (digits < 1 || digits > 3)
            return NONE;
        if (++octets == 4)
            break;
        if (*cp != '.')
            return NONE;
        cp++;
    }
    if (*cp != ':' && *cp != '\0')
        return NONE;
    char sep = *cp;
    *cp = '\0';
    u32 addr = in_aton(name);
    // Drop the address (and the colon) from the front of the path.
    if (sep == ':')
        cp++;
    memmove(name, cp, strlen(cp) + 1);
    return addr;
}

int ic_rarp_recv(struct sk_buff *skb, struct net_device *dev, struct packet_type *, struct net_device *)
{
    if (skb_shared(skb)) {
        struct sk_buff *nskb = skb_clone(skb, GFP_ATOMIC);
        kfree_skb(skb);
        if (!nskb)
            return NET_RX_DROP;
        skb = nskb;
    }
    do {
        if (!pskb_may_pull(skb, 8))
            break;
        const u8 *rarp = skb->data;
        u16 hrd = (u16)((rarp[0] << 8) | rarp[1]), pro = (u16)((rarp[2] << 8) | rarp[3]);
        u16 op = (u16)((rarp[6] << 8) | rarp[7]);
        if (rarp[4] != dev->addr_len || hrd != dev->type || op != ARPOP_RREPLY_ || pro != ETH_P_IP)
            break;
        if (!pskb_may_pull(skb, 8 + 2 * (dev->addr_len + 4)))
            break;
        rarp = skb->data;
        const u8 *sha = rarp + 8;
        u32 sip, tip;
        memcpy(&sip, sha + dev->addr_len, 4);
        const u8 *tha = sha + dev->addr_len + 4;
        memcpy(&tip, tha + dev->addr_len, 4);

        spin_lock(&ic_recv_lock);
        if (!ic_got_reply && ic_find_dev(dev) && !memcmp(tha, dev->dev_addr, dev->addr_len) &&
            (ic_servaddr == NONE || ic_servaddr == sip)) {
            ic_dev = dev;
            if (ic_myaddr == NONE)
                ic_myaddr = tip;
            ic_servaddr = sip;
            ic_addrservaddr = sip;
            ic_got_reply = IC_RARP;
        }
        spin_unlock(&ic_recv_lock);
    } while (0);
    kfree_skb(skb);
    return 0;
}

int ic_bootp_recv(struct sk_buff *skb, struct net_device *dev, struct packet_type *, struct net_device *)
{
    if (skb->pkt_type == PACKET_OTHERHOST) {
        kfree_skb(skb);
        return 0;
    }
    if (skb_shared(skb)) {
        struct sk_buff *nskb = skb_clone(skb, GFP_ATOMIC);
        kfree_skb(skb);
        if (!nskb)
            return NET_RX_DROP;
        skb = nskb;
    }
    ic_bootp_take(skb, dev);
    kfree_skb(skb);
    return 0;
}

int __init ip_auto_config(void)
{
    u32 addr;
    int retries = CONF_OPEN_RETRIES;

    if (!proc_create("pnp", 0444, init_net.proc_net, &pnp_seq_fops))
        pr_err("IP-Config: cannot create /proc/net/pnp\n");
    if (!ic_enable)
        return 0;

    for (;;) {
        // Wait for a device the drivers may still be registering.
        int tries = 0;
        for (;;) {
            bool found = false;
            rtnl_lock();
            struct net_device *dev;
            list_for_each_entry(dev, &init_net.dev_base_head, dev_list) {
                if (ic_is_init_dev(dev)) {
                    found = true;
                    break;
                }
            }
            rtnl_unlock();
            if (found)
                break;
            if (++tries >= CONF_DEV_WAIT_TRIES)
                return -ENODEV;
            msleep(1000);
        }

        int err = ic_open_devs();
        if (err)
            return err;
        msleep(10);

        if (ic_myaddr != NONE && (root_server_addr != NONE || ic_servaddr != NONE || !root_is_nfs) &&
            !ic_first_dev->next) {
            ic_dev = ic_first_dev->dev;
            break;
        }
        if (ic_dynamic() == 0)
            break;
        ic_close_devs();
        if (root_is_nfs) {
            pr_err("IP-Config: Retrying forever (NFS root)...\n");
            continue;
        }
        if (--retries == 0) {
            pr_err("IP-Config: Auto-configuration of network failed\n");
            return -1;
        }
        pr_err("IP-Config: Reopening network devices...\n");
    }

    addr = root_nfs_parse_addr(reinterpret_cast<char *>(root_server_path));
    if (root_server_addr == NONE)
        root_server_addr = addr;

    if (ic_defaults() < 0)
        return -1;
    ic_close_devs();
    if (ic_setup_if() < 0 || ic_setup_routes() < 0)
        return -1;

    ic_proto_used = ic_got_reply | (ic_proto_enabled & IC_USE_DHCP);
    pr_info("IP-Config: Complete:\n");
    pr_info("     device=%s, hwaddr=%*phC, ipaddr=%pI4, mask=%pI4, gw=%pI4\n", ic_dev->name, (int)ic_dev->addr_len,
            ic_dev->dev_addr, &ic_myaddr, &ic_netmask, &ic_gateway);
    pr_info("     host=%s, domain=%s, nis-domain=%s\n", utsname()->nodename, ic_domain, utsname()->domainname);
    pr_info("     bootserver=%pI4, rootserver=%pI4, rootpath=%s", &ic_servaddr, &root_server_addr, root_server_path);
    if (ic_dev_mtu)
        pr_cont(", mtu=%d", ic_dev_mtu);
    bool first = true;
    for (unsigned i = 0; i < 3; i++) {
        if (ic_nameservers[i] == NONE)
            continue;
        if (first)
            pr_cont("\n     nameserver%u=%pI4", i, &ic_nameservers[i]);
        else
            pr_cont(", nameserver%u=%pI4", i, &ic_nameservers[i]);
        first = false;
    }
    pr_cont("\n");
    return 0;
}
late_initcall(ip_auto_config);

int ip_auto_config_setup(char *addrs)
{
    char *cp, *ip, *dp;
    int num = 0;

    ic_enable = 1;
    if (ic_proto_name(addrs))
        return 1;
    if (!*addrs || !strcmp(addrs, "off") || !strcmp(addrs, "none")) {
        ic_enable = 0;
        return 1;
    }
    for (u32 &ns : ic_nameservers)
        ns = NONE;

    ip = addrs;
    while (ip && *ip) {
        if ((cp = strchr(ip, ':')))
            *cp++ = '\0';
        if (*ip) {
            switch (num) {
            case 0:
                if ((ic_myaddr = in_aton(ip)) == 0)
                    ic_myaddr = NONE;
                break;
            case 1:
                if ((ic_servaddr = in_aton(ip)) == 0)
                    ic_servaddr = NONE;
                break;
            case 2:
                if ((ic_gateway = in_aton(ip)) == 0)
                    ic_gateway = NONE;
                break;
            case 3:
                if ((ic_netmask = in_aton(ip)) == 0)
                    ic_netmask = NONE;
                break;
            case 4:
                if ((dp = strchr(ip, '.'))) {
                    *dp++ = '\0';
                    strlcpy(utsname()->domainname, dp, sizeof(utsname()->domainname));
                }
                strlcpy(utsname()->nodename, ip, sizeof(utsname()->nodename));
                ic_host_name_set = 1;
                break;
            case 5:
                strlcpy(user_dev_name, ip, sizeof(user_dev_name));
                break;
            case 6:
                if (ic_proto_name(ip) == 0 && ic_myaddr == NONE)
                    ic_enable = 0;
                break;
            case 7:
                if ((ic_nameservers[0] = in_aton(ip)) == 0)
                    ic_nameservers[0] = NONE;
                break;
            case 8:
                if ((ic_nameservers[1] = in_aton(ip)) == 0)
                    ic_nameservers[1] = NONE;
                break;
            default:
                break;
            }
        }
        ip = cp;
        num++;
    }
    return 1;
}

int nfsaddrs_config_setup(char *addrs) { return ip_auto_config_setup(addrs); }

int vendor_class_identifier_setup(char *addrs)
{
    if (strlcpy(vendor_class_identifier, addrs, sizeof(vendor_class_identifier)) >= sizeof(vendor_class_identifier))
        pr_warn("DHCP: vendorclass too long, truncated to \"%s\"\n", vendor_class_identifier);
    return 1;
}
}

__setup("ip=", ip_auto_config_setup);
__setup("nfsaddrs=", nfsaddrs_config_setup);
__setup("dhcpclass=", vendor_class_identifier_setup);
