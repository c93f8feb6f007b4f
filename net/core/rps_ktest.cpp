/* In-kernel cases of receive steering: the settings files, a steering map
 * sending frames received on "lo" to the other processor's backlog, the
 * flow table following the processor that reads a flow, the per-processor
 * flow limit, hardware filter expiry and a processor going away with
 * buffers on its backlog. */
#include "dev_internal.h"
#include <net/sock.h>

#include <vexlo/cpu.h>
#include <vexlo/cpumask.h>
#include <vexlo/fs.h>
#include <vexlo/ktest.h>
#include <vexlo/sched.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

extern "C" {
long sys_mount(const char *dev_name, const char *dir_name, const char *type, unsigned long flags, void *data);
long sys_umount(const char *name, int flags);
}

namespace {

constexpr u16 ETH_P_STEER = 0x88B6;  // local experimental EtherType

atomic_t seen_on[NR_CPUS];

int steer_rcv(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
    atomic_inc(&seen_on[smp_processor_id()]);
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

struct packet_type steer_packet_type = {
    .type = htons(ETH_P_STEER),
    .func = steer_rcv,
};

// A received frame of flow hash on lo, as a driver hands it over.
struct sk_buff *steer_frame(struct net_device *lo, u32 hash)
{
    struct sk_buff *skb = alloc_skb(96, GFP_KERNEL);
    skb_reserve(skb, 32);
    memset(skb_put(skb, 20), 0x5a, 20);
    skb->dev = lo;
    skb->protocol = htons(ETH_P_STEER);
    skb_reset_mac_header(skb);
    skb->hash = hash;
    skb->l4_hash = 1;
    return skb;
}

int seen(int cpu) { return atomic_read(&seen_on[cpu]); }
int seen_total() { return seen(0) + seen(1); }

bool wait_seen(int total)
{
    for (int i = 0; i < 200 && seen_total() < total; i++)
        msleep(1);
    return seen_total() == total;
}

long write_file(const char *path, const char *text)
{
    long fd = sys_open(path, O_WRONLY, 0);
    if (fd < 0)
        return fd;
    long n = sys_write(fd, text, strlen(text));
    sys_close(fd);
    return n;
}

const char *read_file(const char *path)
{
    static char buf[512];
    memset(buf, 0, sizeof(buf));
    long fd = sys_open(path, O_RDONLY, 0);
    if (fd < 0)
        return "(open failed)";
    long n = sys_read(fd, buf, sizeof(buf) - 1);
    sys_close(fd);
    return n < 0 ? "(read failed)" : buf;
}

// Columns 1 (processed) and 10 (steering interrupts) of one processor's
// line of /proc/net/softnet_stat.
struct softnet_line {
    unsigned int processed, rps_received;
};

softnet_line softnet_of(int cpu)
{
    const char *p = read_file("/ktrps/proc/net/softnet_stat");
    for (int i = 0; i < cpu && p; i++) {
        p = strchr(p, '\n');
        if (p)
            p++;
    }
    softnet_line l = {~0u, ~0u};
    unsigned int col[11];
    if (p && sscanf(p, "%x %x %x %x %x %x %x %x %x %x %x", &col[0], &col[1], &col[2], &col[3], &col[4], &col[5],
                    &col[6], &col[7], &col[8], &col[9], &col[10]) == 11)
        l = {col[0], col[9]};
    return l;
}

constexpr const char *rps_cpus = "/ktrps/sys/class/net/lo/queues/rx-0/rps_cpus";
constexpr const char *rps_flow_cnt = "/ktrps/sys/class/net/lo/queues/rx-0/rps_flow_cnt";
constexpr const char *sock_flow_entries = "/ktrps/proc/sys/net/core/rps_sock_flow_entries";
constexpr const char *flow_limit_cpus = "/ktrps/proc/sys/net/core/flow_limit_cpu_bitmap";
constexpr const char *flow_limit_len = "/ktrps/proc/sys/net/core/flow_limit_table_len";

// Both file systems under one scratch directory; lo up, the frame
// handler added and the caller held on processor 0.
struct steer_fixture {
    struct net_device *lo;
    struct cpumask old;
    explicit steer_fixture(struct ktest *t)
    {
        sys_mkdir("/ktrps", 0755);
        sys_mkdir("/ktrps/proc", 0755);
        sys_mkdir("/ktrps/sys", 0755);
        KT_EXPECT_EQ(t, sys_mount("proc", "/ktrps/proc", "proc", 0, nullptr), 0);
        KT_EXPECT_EQ(t, sys_mount("sysfs", "/ktrps/sys", "sysfs", 0, nullptr), 0);
        lo = dev_get_by_name(&init_net, "lo");
        if (!(lo->flags & IFF_UP)) {
            rtnl_lock();
            KT_EXPECT_EQ(t, dev_open(lo), 0);
            rtnl_unlock();
        }
        for (auto &c : seen_on)
            atomic_set(&c, 0);
        dev_add_pack(&steer_packet_type);
        old = current->cpus_allowed;
        struct cpumask only0 = {{1ul}};
        set_cpus_allowed_ptr(current, &only0);
    }
    ~steer_fixture()
    {
        set_cpus_allowed_ptr(current, &old);
        dev_remove_pack(&steer_packet_type);
        dev_put(lo);
        sys_umount("/ktrps/sys", 0);
        sys_umount("/ktrps/proc", 0);
    }
};

}  // namespace

// The steering settings: sizes round up to powers of two, limits are
// refused and the old value kept, zero removes.
KTEST(rps, settings_files)
{
    steer_fixture f(t);
    int needed = static_key_count(&rps_needed);
    struct {
        const char *file, *write;
        long result;
        const char *read;
    } cases[] = {
        {rps_flow_cnt, "1000", 4, "1024\n"},
        {rps_flow_cnt, "0x40000000", -EINVAL, "1024\n"},
        {rps_flow_cnt, "0", 1, "0\n"},
        {sock_flow_entries, "1000", 4, "1024\n"},
        {sock_flow_entries, "536870913", -EINVAL, "1024\n"},
        {sock_flow_entries, "0", 1, "0\n"},
        {flow_limit_len, "1000", -EINVAL, "4096\n"},
        {flow_limit_len, "0", -EINVAL, "4096\n"},
        {flow_limit_len, "8192", 4, "8192\n"},
        {flow_limit_len, "4096", 4, "4096\n"},
        {flow_limit_cpus, "3", 1, "3\n"},
        {flow_limit_cpus, "1", 1, "1\n"},
        {flow_limit_cpus, "0", 1, "0\n"},
        {rps_cpus, "3", 1, "3\n"},
        {rps_cpus, "0", 1, "0\n"},
    };
    for (auto &c : cases) {
        long got = write_file(c.file, c.write);
        const char *now = read_file(c.file);
        if (got != c.result || strcmp(now, c.read))
            ktest_fail(t, __FILE__, __LINE__, "%s <- %s: %ld then \"%s\", expected %ld then \"%s\"", c.file,
                       c.write, got, now, c.result, c.read);
    }
    // Rewriting the size keeps the table and forgets every recorded flow.
    KT_EXPECT_EQ(t, write_file(sock_flow_entries, "64"), 2);
    struct rps_sock_flow_table *table = rps_sock_flow_table;
    sock_rps_record_flow_hash(0x12345670);
    KT_EXPECT_EQ(t, table->ents[0x30], 0x12345670u);
    KT_EXPECT_EQ(t, write_file(sock_flow_entries, "64"), 2);
    KT_EXPECT_TRUE(t, rps_sock_flow_table == table);
    KT_EXPECT_EQ(t, table->ents[0x30], (u32)RPS_NO_CPU);
    KT_EXPECT_EQ(t, write_file(sock_flow_entries, "0"), 1);
    // Every map and table made above is gone: steering is off again.
    KT_EXPECT_EQ(t, static_key_count(&rps_needed), needed);
    // The receive-hash key as 52 colon-separated byte pairs.
    const char *key = read_file("/ktrps/proc/sys/net/core/netdev_rss_key");
    KT_EXPECT_EQ(t, strlen(key), 156u);
    KT_EXPECT_TRUE(t, key[2] == ':' && key[152] == ':' && key[155] == '\n');
}

// A map naming processor 1 sends every frame received on processor 0 to
// processor 1's backlog, kicked by one steering interrupt after this
// processor's softirq.
KTEST(rps, map_moves_frames_to_named_processor)
{
    steer_fixture f(t);
    softnet_line before = softnet_of(1);
    KT_EXPECT_EQ(t, write_file(rps_cpus, "2"), 1);
    constexpr int frames = 8;
    local_bh_disable();
    for (int i = 0; i < frames; i++)
        KT_EXPECT_EQ(t, netif_rx(steer_frame(f.lo, 0x1000u * (u32)(i + 1))), NET_RX_SUCCESS);
    // Queued there, but the other processor is not kicked before this
    // processor's softirq ends.
    KT_EXPECT_TRUE(t, this_cpu_ptr(&softnet_data)->rps_ipi_pending == per_cpu_ptr(&softnet_data, 1));
    KT_EXPECT_EQ(t, seen_total(), 0);
    local_bh_enable();
    KT_EXPECT_TRUE(t, wait_seen(frames));
    KT_EXPECT_EQ(t, seen(1), frames);
    softnet_line after = softnet_of(1);
    KT_EXPECT_TRUE(t, after.processed - before.processed >= (unsigned)frames);
    KT_EXPECT_TRUE(t, after.rps_received - before.rps_received >= 1);
    // Without the map frames stay where they arrive.
    KT_EXPECT_EQ(t, write_file(rps_cpus, "0"), 1);
    KT_EXPECT_EQ(t, netif_rx_ni(steer_frame(f.lo, 0x1000)), NET_RX_SUCCESS);
    KT_EXPECT_TRUE(t, wait_seen(frames + 1));
    KT_EXPECT_EQ(t, seen(0), 1);
}

namespace {
void record_flow_here(void *hash) { sock_rps_record_flow_hash(*static_cast<u32 *>(hash)); }
}  // namespace

// The flow table follows the processor that last read the flow's socket;
// flows nobody reads stay where they arrive.
KTEST(rps, flow_follows_reading_processor)
{
    steer_fixture f(t);
    KT_EXPECT_EQ(t, write_file(sock_flow_entries, "256"), 3);
    KT_EXPECT_EQ(t, write_file(rps_flow_cnt, "64"), 2);
    u32 hash = 0xabcd0010;
    smp_call_function_single(1, record_flow_here, &hash, 1);
    for (int i = 0; i < 4; i++)
        KT_EXPECT_EQ(t, netif_rx_ni(steer_frame(f.lo, hash)), NET_RX_SUCCESS);
    KT_EXPECT_EQ(t, netif_rx_ni(steer_frame(f.lo, 0x77770020)), NET_RX_SUCCESS);
    KT_EXPECT_TRUE(t, wait_seen(5));
    KT_EXPECT_EQ(t, seen(1), 4);
    KT_EXPECT_EQ(t, seen(0), 1);
    struct rps_dev_flow *rflow = &f.lo->rx_queues[0].rps_flow_table->flows[hash & 63];
    KT_EXPECT_EQ(t, rflow->cpu, 1);
    // The reader moves to processor 0: processor 1 has taken off all of
    // the flow's buffers, so the flow moves with it.
    record_flow_here(&hash);
    for (int i = 0; i < 4; i++)
        KT_EXPECT_EQ(t, netif_rx_ni(steer_frame(f.lo, hash)), NET_RX_SUCCESS);
    KT_EXPECT_TRUE(t, wait_seen(9));
    KT_EXPECT_EQ(t, seen(0), 5);
    KT_EXPECT_EQ(t, rflow->cpu, 0);
    // Buffers of the flow still queued on processor 1 hold it there.
    rflow->cpu = 1;
    rflow->last_qtail = per_cpu_ptr(&softnet_data, 1)->input_queue_head + 1;
    KT_EXPECT_EQ(t, netif_rx_ni(steer_frame(f.lo, hash)), NET_RX_SUCCESS);
    KT_EXPECT_TRUE(t, wait_seen(10));
    KT_EXPECT_EQ(t, seen(1), 5);
    KT_EXPECT_EQ(t, write_file(rps_flow_cnt, "0"), 1);
    KT_EXPECT_EQ(t, write_file(sock_flow_entries, "0"), 1);
}

// Past half the backlog, one flow filling more than half of the last 128
// buffers is cut off; other flows pass.
KTEST(rps, flow_limit)
{
    steer_fixture f(t);
    int old_backlog = netdev_max_backlog;
    netdev_max_backlog = 200;
    KT_EXPECT_EQ(t, write_file(flow_limit_cpus, "1"), 1);
    struct softnet_data *sd = per_cpu_ptr(&softnet_data, 0);
    u64 limited = sd->flow_limit->count;
    unsigned int dropped = sd->dropped;
    local_bh_disable();
    int refused = 0;
    for (int i = 0; i < 170; i++)
        refused += netif_rx(steer_frame(f.lo, 0x12345)) == NET_RX_DROP;
    int other = netif_rx(steer_frame(f.lo, 0x54321));
    local_bh_enable();
    KT_EXPECT_EQ(t, refused, 6);  // the 165th to the 170th: more than 64 of the flow
    KT_EXPECT_EQ(t, other, NET_RX_SUCCESS);
    KT_EXPECT_EQ(t, sd->flow_limit->count - limited, 6u);
    KT_EXPECT_EQ(t, sd->dropped - dropped, 6u);
    KT_EXPECT_TRUE(t, wait_seen(165));
    netdev_max_backlog = old_backlog;
    KT_EXPECT_EQ(t, write_file(flow_limit_cpus, "0"), 1);
}

// A hardware filter may go once its flow has moved on or gone quiet.
KTEST(rps, hardware_filter_expiry)
{
    steer_fixture f(t);
    KT_EXPECT_TRUE(t, rps_may_expire_flow(f.lo, 0, 3, 7));  // no table
    KT_EXPECT_EQ(t, write_file(rps_flow_cnt, "16"), 2);
    struct rps_dev_flow *flows = f.lo->rx_queues[0].rps_flow_table->flows;
    unsigned int head = per_cpu_ptr(&softnet_data, 1)->input_queue_head;
    flows[3] = {1, 7, head};
    flows[4] = {RPS_NO_CPU, 7, head};
    flows[5] = {1, 7, head - 150};
    struct {
        u32 flow_id;
        u16 filter;
        bool expire;
    } cases[] = {
        {3, 7, false},  // queued recently on processor 1
        {3, 8, true},   // another filter
        {16, 7, true},  // beyond the table
        {4, 7, true},   // no processor
        {5, 7, true},   // 150 buffers ago, past ten times the mask
    };
    for (auto &c : cases)
        if (rps_may_expire_flow(f.lo, 0, c.flow_id, c.filter) != c.expire)
            ktest_fail(t, __FILE__, __LINE__, "flow %u filter %u: expected %d", c.flow_id, c.filter, c.expire);
    KT_EXPECT_EQ(t, write_file(rps_flow_cnt, "0"), 1);
}

// A processor that goes away with buffers on its backlog: they are
// received again on the survivor and its head counter advances.
KTEST(rps, dead_processor_backlog_adopted)
{
    steer_fixture f(t);
    KT_EXPECT_EQ(t, write_file(rps_cpus, "2"), 1);
    struct softnet_data *sd0 = per_cpu_ptr(&softnet_data, 0), *sd1 = per_cpu_ptr(&softnet_data, 1);
    local_bh_disable();
    for (int i = 0; i < 3; i++)
        KT_EXPECT_EQ(t, netif_rx(steer_frame(f.lo, 0x2000u + (u32)i)), NET_RX_SUCCESS);
    // Processor 1 is never kicked: the buffers wait on its backlog.
    local_irq_disable();
    KT_EXPECT_TRUE(t, sd0->rps_ipi_pending == sd1);
    sd0->rps_ipi_pending = nullptr;
    local_irq_enable();
    local_bh_enable();
    unsigned int head = sd1->input_queue_head;
    KT_EXPECT_EQ(t, skb_queue_len(&sd1->input_queue), 3u);
    KT_EXPECT_EQ(t, cpu_down(1), 0);
    KT_EXPECT_TRUE(t, wait_seen(3));
    KT_EXPECT_EQ(t, seen(0), 3);
    KT_EXPECT_EQ(t, sd1->input_queue_head - head, 3u);
    KT_EXPECT_EQ(t, skb_queue_len(&sd1->input_queue), 0u);
    KT_EXPECT_EQ(t, sd1->backlog.state, 0ul);
    KT_EXPECT_EQ(t, cpu_up(1), 0);
    KT_EXPECT_EQ(t, write_file(rps_cpus, "0"), 1);
}
