// The deprecated binary sysctl call: a vector of integers names a setting,
// which a fixed translation tree turns into a path below /proc/sys. The
// file is opened inside the kernel and its text converted to and from the
// caller's binary values.
#include <asm/uaccess.h>
#include <vexlo/bitops.h>
#include <vexlo/ctype.h>
#include <vexlo/errno.h>
#include <vexlo/fs.h>
#include <vexlo/hexdump.h>
#include <vexlo/mount.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

struct net;

extern "C" {
extern struct vfsmount *proc_internal_mount;
extern struct net init_net;
// The name of a network interface by index; absent without the
// networking core's device list.
__attribute__((weak)) int netdev_get_name(struct net *net, char *name, int ifindex);
}

namespace {

constexpr int CTL_MAXNAME = 10;

struct sysctl_args {
    int *name;
    int nlen;
    void *oldval;
    size_t *oldlenp;
    void *newval;
    size_t newlen;
    unsigned long unused[4];
};
static_assert(sizeof(sysctl_args) == 40);
static_assert(__builtin_offsetof(sysctl_args, oldlenp) == 12);
static_assert(__builtin_offsetof(sysctl_args, newlen) == 20);

using bin_convert = ssize_t (*)(struct file *file, void *oldval, size_t oldlen, void *newval,
                                size_t newlen);

struct bin_table {
    bin_convert convert;
    int ctl_name;
    const char *procname;
    const struct bin_table *child;
};

ssize_t bin_dir(struct file *, void *, size_t, void *, size_t) { return -ENOTDIR; }

// Integer vectors: white-space separated decimal text.
ssize_t bin_intvec(struct file *file, void *oldval, size_t oldlen, void *newval, size_t newlen)
{
    char *buffer = static_cast<char *>(kmalloc(256, GFP_KERNEL));
    if (!buffer)
        return -ENOMEM;
    ssize_t copied = 0;
    if (oldval && oldlen) {
        u32 *vec = static_cast<u32 *>(oldval);
        int result = kernel_read(file, 0, buffer, 255);
        if (result < 0) {
            copied = result;
            goto out;
        }
        buffer[result] = '\0';
        char *str = buffer;
        size_t length = oldlen / sizeof(*vec);
        for (size_t i = 0; i < length; i++) {
            while (isspace(*str))
                str++;
            unsigned long value = simple_strtoul(str, &str, 10);
            while (isspace(*str))
                str++;
            if (put_user((u32)value, vec + i)) {
                copied = -EFAULT;
                goto out;
            }
            copied += sizeof(*vec);
            if (!isdigit(*str))
                break;
        }
    }
    if (newval && newlen) {
        const u32 *vec = static_cast<const u32 *>(newval);
        size_t length = newlen / sizeof(*vec);
        char *str = buffer, *end = buffer + 256;
        for (size_t i = 0; i < length; i++) {
            u32 value;
            if (get_user(value, vec + i)) {
                copied = -EFAULT;
                goto out;
            }
            str += scnprintf(str, end - str, "%lu\t", (unsigned long)value);
        }
        loff_t pos = 0;
        ssize_t result = __kernel_write(file, buffer, str - buffer, &pos);
        if (result < 0)
            copied = result;
    }
out:
    kfree(buffer);
    return copied;
}

ssize_t bin_string(struct file *file, void *oldval, size_t oldlen, void *newval, size_t newlen)
{
    ssize_t copied = 0;
    if (oldval && oldlen) {
        char *buf = static_cast<char *>(oldval);
        loff_t pos = 0;
        ssize_t result = vfs_read(file, buf, oldlen, &pos);
        if (result < 0)
            return result;
        copied = result;
        char ch;
        // A trailing newline is the file's, not the value's.
        if (copied > 0) {
            if (get_user(ch, buf + copied - 1))
                return -EFAULT;
            if (ch == '\n') {
                if (put_user('\0', buf + copied - 1))
                    return -EFAULT;
                copied--;
            }
        }
    }
    if (newval && newlen) {
        loff_t pos = 0;
        ssize_t result = vfs_write(file, static_cast<const char *>(newval), newlen, &pos);
        if (result < 0)
            return result;
    }
    return copied;
}

ssize_t bin_uuid(struct file *file, void *oldval, size_t oldlen, void *newval, size_t newlen)
{
    if (!oldval || !oldlen)
        return 0;
    char buf[40];
    int result = kernel_read(file, 0, buf, sizeof(buf) - 1);
    if (result < 0)
        return result;
    buf[result] = '\0';
    u8 uuid[16];
    const char *str = buf;
    for (int i = 0; i < 16; i++) {
        int hi = hex_to_bin(str[0]), lo = hi < 0 ? -1 : hex_to_bin(str[1]);
        if (hi < 0 || lo < 0)
            return -EIO;
        uuid[i] = (u8)(hi << 4 | lo);
        str += 2;
        if (*str == '-')
            str++;
    }
    size_t n = oldlen < sizeof(uuid) ? oldlen : sizeof(uuid);
    if (copy_to_user(oldval, uuid, n))
        return -EFAULT;
    return (ssize_t)n;
}

ssize_t bin_dn_node_address(struct file *file, void *oldval, size_t oldlen, void *newval,
                            size_t newlen)
{
    ssize_t copied = 0;
    char buf[15];
    if (oldval && oldlen) {
        int result = kernel_read(file, 0, buf, sizeof(buf) - 1);
        if (result < 0)
            return result;
        buf[result] = '\0';
        char *nodep = strchr(buf, '.');
        if (!nodep)
            return -EIO;
        ++nodep;
        unsigned long area = simple_strtoul(buf, nullptr, 10);
        unsigned long node = simple_strtoul(nodep, nullptr, 10);
        if (area > 63 || node > 1023)
            return -EIO;
        u16 dnaddr = (u16)(area << 10 | node);
        size_t n = oldlen < sizeof(dnaddr) ? oldlen : sizeof(dnaddr);
        if (copy_to_user(oldval, &dnaddr, n))
            return -EFAULT;
        copied = (ssize_t)n;
    }
    if (newval && newlen) {
        u16 dnaddr;
        if (newlen != sizeof(dnaddr))
            return -EINVAL;
        if (get_user(dnaddr, static_cast<u16 *>(newval)))
            return -EFAULT;
        int len = scnprintf(buf, sizeof(buf), "%hu.%hu", (unsigned short)(dnaddr >> 10),
                            (unsigned short)(dnaddr & 0x3ff));
        loff_t pos = 0;
        ssize_t result = __kernel_write(file, buf, len, &pos);
        if (result < 0)
            return result;
    }
    return copied;
}

#define bin_ulongvec bin_intvec

// The translation tree, leaves first.
const struct bin_table bin_table_0[] = {
    {bin_intvec, 1, "poolsize", nullptr},
    {bin_intvec, 2, "entropy_avail", nullptr},
    {bin_intvec, 3, "read_wakeup_threshold", nullptr},
    {bin_intvec, 4, "write_wakeup_threshold", nullptr},
    {bin_uuid, 5, "boot_id", nullptr},
    {bin_uuid, 6, "uuid", nullptr},
    {},
};
const struct bin_table bin_table_1[] = {
    {bin_intvec, 1, "max", nullptr},
    {bin_intvec, 2, "nr", nullptr},
    {},
};
const struct bin_table bin_table_2[] = {
    {bin_string, 1, "ostype", nullptr},
    {bin_string, 2, "osrelease", nullptr},
    {bin_string, 4, "version", nullptr},
    {bin_string, 7, "hostname", nullptr},
    {bin_string, 8, "domainname", nullptr},
    {bin_intvec, 15, "panic", nullptr},
    {bin_intvec, 16, "real-root-dev", nullptr},
    {bin_string, 21, "reboot-cmd", nullptr},
    {bin_intvec, 22, "ctrl-alt-del", nullptr},
    {bin_intvec, 23, "printk", nullptr},
    {bin_intvec, 27, "powersave-nap", nullptr},
    {bin_string, 28, "modprobe", nullptr},
    {bin_intvec, 29, "sg-big-buff", nullptr},
    {bin_intvec, 30, "acct", nullptr},
    {bin_ulongvec, 34, "shmmax", nullptr},
    {bin_intvec, 35, "msgmax", nullptr},
    {bin_intvec, 36, "msgmnb", nullptr},
    {bin_intvec, 38, "sysrq", nullptr},
    {bin_intvec, 39, "threads-max", nullptr},
    {bin_dir, 40, "random", bin_table_0},
    {bin_ulongvec, 41, "shmall", nullptr},
    {bin_intvec, 42, "msgmni", nullptr},
    {bin_intvec, 43, "sem", nullptr},
    {bin_intvec, 44, "stop-a", nullptr},
    {bin_intvec, 45, "shmmni", nullptr},
    {bin_intvec, 46, "overflowuid", nullptr},
    {bin_intvec, 47, "overflowgid", nullptr},
    {bin_string, 49, "hotplug", nullptr},
    {bin_intvec, 50, "ieee_emulation_warnings", nullptr},
    {bin_intvec, 51, "userprocess_debug", nullptr},
    {bin_intvec, 52, "core_uses_pid", nullptr},
    {bin_intvec, 54, "cad_pid", nullptr},
    {bin_intvec, 55, "pid_max", nullptr},
    {bin_string, 56, "core_pattern", nullptr},
    {bin_intvec, 57, "panic_on_oops", nullptr},
    {bin_intvec, 58, "soft-power", nullptr},
    {bin_intvec, 59, "unaligned-trap", nullptr},
    {bin_intvec, 60, "printk_ratelimit", nullptr},
    {bin_intvec, 61, "printk_ratelimit_burst", nullptr},
    {bin_dir, 62, "pty", bin_table_1},
    {bin_intvec, 63, "ngroups_max", nullptr},
    {bin_intvec, 64, "scons-poweroff", nullptr},
    {bin_intvec, 66, "unknown_nmi_panic", nullptr},
    {bin_intvec, 67, "bootloader_type", nullptr},
    {bin_intvec, 68, "randomize_va_space", nullptr},
    {bin_intvec, 70, "spin_retry", nullptr},
    {bin_intvec, 72, "ignore-unaligned-usertrap", nullptr},
    {bin_intvec, 73, "compat-log", nullptr},
    {bin_intvec, 74, "max_lock_depth", nullptr},
    {bin_intvec, 76, "panic_on_unrecovered_nmi", nullptr},
    {bin_intvec, 77, "panic_on_warn", nullptr},
    {},
};
const struct bin_table bin_table_3[] = {
    {bin_intvec, 5, "overcommit_memory", nullptr},
    {bin_intvec, 10, "page-cluster", nullptr},
    {bin_intvec, 11, "dirty_background_ratio", nullptr},
    {bin_intvec, 12, "dirty_ratio", nullptr},
    {bin_intvec, 16, "overcommit_ratio", nullptr},
    {bin_intvec, 19, "swappiness", nullptr},
    {bin_intvec, 20, "lowmem_reserve_ratio", nullptr},
    {bin_intvec, 21, "min_free_kbytes", nullptr},
    {bin_intvec, 22, "max_map_count", nullptr},
    {bin_intvec, 23, "laptop_mode", nullptr},
    {bin_intvec, 24, "block_dump", nullptr},
    {bin_intvec, 25, "hugetlb_shm_group", nullptr},
    {bin_intvec, 26, "vfs_cache_pressure", nullptr},
    {bin_intvec, 27, "legacy_va_layout", nullptr},
    {bin_intvec, 29, "drop_caches", nullptr},
    {bin_intvec, 30, "percpu_pagelist_fraction", nullptr},
    {bin_intvec, 31, "zone_reclaim_mode", nullptr},
    {bin_intvec, 32, "min_unmapped_ratio", nullptr},
    {bin_intvec, 33, "panic_on_oom", nullptr},
    {bin_intvec, 34, "vdso_enabled", nullptr},
    {bin_intvec, 35, "min_slab_ratio", nullptr},
    {},
};
const struct bin_table bin_table_4[] = {
    {bin_intvec, 1, "wmem_max", nullptr},
    {bin_intvec, 2, "rmem_max", nullptr},
    {bin_intvec, 3, "wmem_default", nullptr},
    {bin_intvec, 4, "rmem_default", nullptr},
    {bin_intvec, 6, "netdev_max_backlog", nullptr},
    {bin_intvec, 8, "message_cost", nullptr},
    {bin_intvec, 9, "message_burst", nullptr},
    {bin_intvec, 10, "optmem_max", nullptr},
    {bin_intvec, 17, "dev_weight", nullptr},
    {bin_intvec, 18, "somaxconn", nullptr},
    {bin_intvec, 19, "netdev_budget", nullptr},
    {bin_intvec, 20, "xfrm_aevent_etime", nullptr},
    {bin_intvec, 21, "xfrm_aevent_rseqth", nullptr},
    {bin_intvec, 22, "warnings", nullptr},
    {},
};
const struct bin_table bin_table_5[] = {
    {bin_intvec, 3, "max_dgram_qlen", nullptr},
    {},
};
const struct bin_table bin_table_6[] = {
    {bin_intvec, 1, "forwarding", nullptr},
    {bin_intvec, 2, "mc_forwarding", nullptr},
    {bin_intvec, 4, "accept_redirects", nullptr},
    {bin_intvec, 5, "secure_redirects", nullptr},
    {bin_intvec, 6, "send_redirects", nullptr},
    {bin_intvec, 7, "shared_media", nullptr},
    {bin_intvec, 8, "rp_filter", nullptr},
    {bin_intvec, 9, "accept_source_route", nullptr},
    {bin_intvec, 3, "proxy_arp", nullptr},
    {bin_intvec, 14, "medium_id", nullptr},
    {bin_intvec, 10, "bootp_relay", nullptr},
    {bin_intvec, 11, "log_martians", nullptr},
    {bin_intvec, 12, "tag", nullptr},
    {bin_intvec, 13, "arp_filter", nullptr},
    {bin_intvec, 18, "arp_announce", nullptr},
    {bin_intvec, 19, "arp_ignore", nullptr},
    {bin_intvec, 21, "arp_accept", nullptr},
    {bin_intvec, 22, "arp_notify", nullptr},
    {bin_intvec, 15, "disable_xfrm", nullptr},
    {bin_intvec, 16, "disable_policy", nullptr},
    {bin_intvec, 17, "force_igmp_version", nullptr},
    {bin_intvec, 20, "promote_secondaries", nullptr},
    {},
};
const struct bin_table bin_table_7[] = {
    {bin_dir, -2, "all", bin_table_6},
    {bin_dir, -3, "default", bin_table_6},
    {bin_dir, 0, nullptr, bin_table_6},
    {},
};
const struct bin_table bin_table_8[] = {
    {bin_intvec, 1, "mcast_solicit", nullptr},
    {bin_intvec, 2, "ucast_solicit", nullptr},
    {bin_intvec, 3, "app_solicit", nullptr},
    {bin_intvec, 5, "base_reachable_time", nullptr},
    {bin_intvec, 6, "delay_first_probe_time", nullptr},
    {bin_intvec, 7, "gc_stale_time", nullptr},
    {bin_intvec, 8, "unres_qlen", nullptr},
    {bin_intvec, 9, "proxy_qlen", nullptr},
    {bin_intvec, 13, "gc_interval", nullptr},
    {bin_intvec, 14, "gc_thresh1", nullptr},
    {bin_intvec, 15, "gc_thresh2", nullptr},
    {bin_intvec, 16, "gc_thresh3", nullptr},
    {bin_intvec, 17, "retrans_time_ms", nullptr},
    {bin_intvec, 18, "base_reachable_time_ms", nullptr},
    {},
};
const struct bin_table bin_table_9[] = {
    {bin_dir, -3, "default", bin_table_8},
    {bin_dir, 0, nullptr, bin_table_8},
    {},
};
const struct bin_table bin_table_10[] = {
    {bin_intvec, 1, "flush", nullptr},
    {bin_intvec, 4, "gc_thresh", nullptr},
    {bin_intvec, 5, "max_size", nullptr},
    {bin_intvec, 6, "gc_min_interval", nullptr},
    {bin_intvec, 19, "gc_min_interval_ms", nullptr},
    {bin_intvec, 7, "gc_timeout", nullptr},
    {bin_intvec, 9, "redirect_load", nullptr},
    {bin_intvec, 10, "redirect_number", nullptr},
    {bin_intvec, 11, "redirect_silence", nullptr},
    {bin_intvec, 12, "error_cost", nullptr},
    {bin_intvec, 13, "error_burst", nullptr},
    {bin_intvec, 14, "gc_elasticity", nullptr},
    {bin_intvec, 15, "mtu_expires", nullptr},
    {bin_intvec, 16, "min_pmtu", nullptr},
    {bin_intvec, 17, "min_adv_mss", nullptr},
    {},
};
const struct bin_table bin_table_11[] = {
    {bin_intvec, 1, "ip_conntrack_max", nullptr},
    {bin_intvec, 14, "ip_conntrack_buckets", nullptr},
    {bin_intvec, 15, "ip_conntrack_log_invalid", nullptr},
    {bin_intvec, 17, "ip_conntrack_tcp_loose", nullptr},
    {bin_intvec, 18, "ip_conntrack_tcp_be_liberal", nullptr},
    {bin_intvec, 19, "ip_conntrack_tcp_max_retrans", nullptr},
    {bin_intvec, 27, "ip_conntrack_count", nullptr},
    {bin_intvec, 28, "ip_conntrack_checksum", nullptr},
    {},
};
const struct bin_table bin_table_12[] = {
    {bin_intvec, 8, "ip_forward", nullptr},
    {bin_dir, 16, "conf", bin_table_7},
    {bin_dir, 17, "neigh", bin_table_9},
    {bin_dir, 18, "route", bin_table_10},
    {bin_dir, 20, "netfilter", bin_table_11},
    {bin_intvec, 33, "tcp_timestamps", nullptr},
    {bin_intvec, 34, "tcp_window_scaling", nullptr},
    {bin_intvec, 35, "tcp_sack", nullptr},
    {bin_intvec, 36, "tcp_retrans_collapse", nullptr},
    {bin_intvec, 37, "ip_default_ttl", nullptr},
    {bin_intvec, 39, "ip_no_pmtu_disc", nullptr},
    {bin_intvec, 88, "ip_nonlocal_bind", nullptr},
    {bin_intvec, 40, "tcp_syn_retries", nullptr},
    {bin_intvec, 76, "tcp_synack_retries", nullptr},
    {bin_intvec, 77, "tcp_max_orphans", nullptr},
    {bin_intvec, 78, "tcp_max_tw_buckets", nullptr},
    {bin_intvec, 9, "ip_dynaddr", nullptr},
    {bin_intvec, 45, "tcp_keepalive_time", nullptr},
    {bin_intvec, 46, "tcp_keepalive_probes", nullptr},
    {bin_intvec, 68, "tcp_keepalive_intvl", nullptr},
    {bin_intvec, 47, "tcp_retries1", nullptr},
    {bin_intvec, 48, "tcp_retries2", nullptr},
    {bin_intvec, 49, "tcp_fin_timeout", nullptr},
    {bin_intvec, 51, "tcp_syncookies", nullptr},
    {bin_intvec, 66, "tcp_tw_recycle", nullptr},
    {bin_intvec, 75, "tcp_abort_on_overflow", nullptr},
    {bin_intvec, 52, "tcp_stdurg", nullptr},
    {bin_intvec, 53, "tcp_rfc1337", nullptr},
    {bin_intvec, 55, "tcp_max_syn_backlog", nullptr},
    {bin_intvec, 56, "ip_local_port_range", nullptr},
    {bin_intvec, 65, "igmp_max_memberships", nullptr},
    {bin_intvec, 96, "igmp_max_msf", nullptr},
    {bin_intvec, 69, "inet_peer_threshold", nullptr},
    {bin_intvec, 70, "inet_peer_minttl", nullptr},
    {bin_intvec, 71, "inet_peer_maxttl", nullptr},
    {bin_intvec, 72, "inet_peer_gc_mintime", nullptr},
    {bin_intvec, 73, "inet_peer_gc_maxtime", nullptr},
    {bin_intvec, 74, "tcp_orphan_retries", nullptr},
    {bin_intvec, 79, "tcp_fack", nullptr},
    {bin_intvec, 80, "tcp_reordering", nullptr},
    {bin_intvec, 81, "tcp_ecn", nullptr},
    {bin_intvec, 82, "tcp_dsack", nullptr},
    {bin_intvec, 83, "tcp_mem", nullptr},
    {bin_intvec, 84, "tcp_wmem", nullptr},
    {bin_intvec, 85, "tcp_rmem", nullptr},
    {bin_intvec, 86, "tcp_app_win", nullptr},
    {bin_intvec, 87, "tcp_adv_win_scale", nullptr},
    {bin_intvec, 91, "tcp_tw_reuse", nullptr},
    {bin_intvec, 92, "tcp_frto", nullptr},
    {bin_intvec, 125, "tcp_frto_response", nullptr},
    {bin_intvec, 93, "tcp_low_latency", nullptr},
    {bin_intvec, 97, "tcp_no_metrics_save", nullptr},
    {bin_intvec, 106, "tcp_moderate_rcvbuf", nullptr},
    {bin_intvec, 107, "tcp_tso_win_divisor", nullptr},
    {bin_string, 110, "tcp_congestion_control", nullptr},
    {bin_intvec, 113, "tcp_mtu_probing", nullptr},
    {bin_intvec, 114, "tcp_base_mss", nullptr},
    {bin_intvec, 115, "tcp_workaround_signed_windows", nullptr},
    {bin_intvec, 117, "tcp_slow_start_after_idle", nullptr},
    {bin_intvec, 118, "cipso_cache_enable", nullptr},
    {bin_intvec, 119, "cipso_cache_bucket_size", nullptr},
    {bin_intvec, 120, "cipso_rbm_optfmt", nullptr},
    {bin_intvec, 121, "cipso_rbm_strictvalid", nullptr},
    {bin_string, 123, "tcp_allowed_congestion_control", nullptr},
    {bin_intvec, 124, "tcp_max_ssthresh", nullptr},
    {bin_intvec, 57, "icmp_echo_ignore_all", nullptr},
    {bin_intvec, 58, "icmp_echo_ignore_broadcasts", nullptr},
    {bin_intvec, 64, "icmp_ignore_bogus_error_responses", nullptr},
    {bin_intvec, 109, "icmp_errors_use_inbound_ifaddr", nullptr},
    {bin_intvec, 89, "icmp_ratelimit", nullptr},
    {bin_intvec, 90, "icmp_ratemask", nullptr},
    {bin_intvec, 41, "ipfrag_high_thresh", nullptr},
    {bin_intvec, 42, "ipfrag_low_thresh", nullptr},
    {bin_intvec, 43, "ipfrag_time", nullptr},
    {bin_intvec, 94, "ipfrag_secret_interval", nullptr},
    {bin_intvec, 2088, "ip_queue_maxlen", nullptr},
    {},
};
const struct bin_table bin_table_13[] = {
    {bin_intvec, 1, "ipx_pprop_broadcasting", nullptr},
    {},
};
const struct bin_table bin_table_14[] = {
    {bin_intvec, 1, "aarp-expiry-time", nullptr},
    {bin_intvec, 2, "aarp-tick-time", nullptr},
    {bin_intvec, 3, "aarp-retransmit-limit", nullptr},
    {bin_intvec, 4, "aarp-resolve-time", nullptr},
    {},
};
const struct bin_table bin_table_15[] = {
    {bin_intvec, 1, "default_path_quality", nullptr},
    {bin_intvec, 2, "obsolescence_count_initialiser", nullptr},
    {bin_intvec, 3, "network_ttl_initialiser", nullptr},
    {bin_intvec, 4, "transport_timeout", nullptr},
    {bin_intvec, 5, "transport_maximum_tries", nullptr},
    {bin_intvec, 6, "transport_acknowledge_delay", nullptr},
    {bin_intvec, 7, "transport_busy_delay", nullptr},
    {bin_intvec, 8, "transport_requested_window_size", nullptr},
    {bin_intvec, 9, "transport_no_activity_timeout", nullptr},
    {bin_intvec, 10, "routing_control", nullptr},
    {bin_intvec, 11, "link_fails_count", nullptr},
    {bin_intvec, 12, "reset", nullptr},
    {},
};
const struct bin_table bin_table_16[] = {
    {bin_intvec, 1, "ip_default_mode", nullptr},
    {bin_intvec, 2, "ax25_default_mode", nullptr},
    {bin_intvec, 3, "backoff_type", nullptr},
    {bin_intvec, 4, "connect_mode", nullptr},
    {bin_intvec, 5, "standard_window_size", nullptr},
    {bin_intvec, 6, "extended_window_size", nullptr},
    {bin_intvec, 7, "t1_timeout", nullptr},
    {bin_intvec, 8, "t2_timeout", nullptr},
    {bin_intvec, 9, "t3_timeout", nullptr},
    {bin_intvec, 10, "idle_timeout", nullptr},
    {bin_intvec, 11, "maximum_retry_count", nullptr},
    {bin_intvec, 12, "maximum_packet_length", nullptr},
    {bin_intvec, 13, "protocol", nullptr},
    {bin_intvec, 14, "dama_slave_timeout", nullptr},
    {},
};
const struct bin_table bin_table_17[] = {
    {bin_dir, 0, nullptr, bin_table_16},
    {},
};
const struct bin_table bin_table_18[] = {
    {bin_intvec, 1, "restart_request_timeout", nullptr},
    {bin_intvec, 2, "call_request_timeout", nullptr},
    {bin_intvec, 3, "reset_request_timeout", nullptr},
    {bin_intvec, 4, "clear_request_timeout", nullptr},
    {bin_intvec, 5, "acknowledge_hold_back_timeout", nullptr},
    {bin_intvec, 6, "routing_control", nullptr},
    {bin_intvec, 7, "link_fail_timeout", nullptr},
    {bin_intvec, 8, "maximum_virtual_circuits", nullptr},
    {bin_intvec, 9, "window_size", nullptr},
    {bin_intvec, 10, "no_activity_timeout", nullptr},
    {},
};
const struct bin_table bin_table_19[] = {
    {bin_intvec, 1, "forwarding", nullptr},
    {bin_intvec, 2, "hop_limit", nullptr},
    {bin_intvec, 3, "mtu", nullptr},
    {bin_intvec, 4, "accept_ra", nullptr},
    {bin_intvec, 5, "accept_redirects", nullptr},
    {bin_intvec, 6, "autoconf", nullptr},
    {bin_intvec, 7, "dad_transmits", nullptr},
    {bin_intvec, 8, "router_solicitations", nullptr},
    {bin_intvec, 9, "router_solicitation_interval", nullptr},
    {bin_intvec, 10, "router_solicitation_delay", nullptr},
    {bin_intvec, 11, "use_tempaddr", nullptr},
    {bin_intvec, 12, "temp_valid_lft", nullptr},
    {bin_intvec, 13, "temp_prefered_lft", nullptr},
    {bin_intvec, 14, "regen_max_retry", nullptr},
    {bin_intvec, 15, "max_desync_factor", nullptr},
    {bin_intvec, 16, "max_addresses", nullptr},
    {bin_intvec, 17, "force_mld_version", nullptr},
    {bin_intvec, 18, "accept_ra_defrtr", nullptr},
    {bin_intvec, 19, "accept_ra_pinfo", nullptr},
    {bin_intvec, 20, "accept_ra_rtr_pref", nullptr},
    {bin_intvec, 21, "router_probe_interval", nullptr},
    {bin_intvec, 22, "accept_ra_rt_info_max_plen", nullptr},
    {bin_intvec, 23, "proxy_ndp", nullptr},
    {bin_intvec, 25, "accept_source_route", nullptr},
    {bin_intvec, 26, "accept_ra_from_local", nullptr},
    {},
};
const struct bin_table bin_table_20[] = {
    {bin_dir, -2, "all", bin_table_19},
    {bin_dir, -3, "default", bin_table_19},
    {bin_dir, 0, nullptr, bin_table_19},
    {},
};
const struct bin_table bin_table_21[] = {
    {bin_intvec, 2, "gc_thresh", nullptr},
    {bin_intvec, 3, "max_size", nullptr},
    {bin_intvec, 4, "gc_min_interval", nullptr},
    {bin_intvec, 5, "gc_timeout", nullptr},
    {bin_intvec, 6, "gc_interval", nullptr},
    {bin_intvec, 7, "gc_elasticity", nullptr},
    {bin_intvec, 8, "mtu_expires", nullptr},
    {bin_intvec, 9, "min_adv_mss", nullptr},
    {bin_intvec, 10, "gc_min_interval_ms", nullptr},
    {},
};
const struct bin_table bin_table_22[] = {
    {bin_intvec, 1, "ratelimit", nullptr},
    {},
};
const struct bin_table bin_table_23[] = {
    {bin_dir, 16, "conf", bin_table_20},
    {bin_dir, 17, "neigh", bin_table_9},
    {bin_dir, 18, "route", bin_table_21},
    {bin_dir, 19, "icmp", bin_table_22},
    {bin_intvec, 20, "bindv6only", nullptr},
    {bin_intvec, 21, "ip6frag_high_thresh", nullptr},
    {bin_intvec, 22, "ip6frag_low_thresh", nullptr},
    {bin_intvec, 23, "ip6frag_time", nullptr},
    {bin_intvec, 24, "ip6frag_secret_interval", nullptr},
    {bin_intvec, 25, "mld_max_msf", nullptr},
    {bin_intvec, 2088, "ip6_queue_maxlen", nullptr},
    {},
};
const struct bin_table bin_table_24[] = {
    {bin_intvec, 1, "restart_request_timeout", nullptr},
    {bin_intvec, 2, "call_request_timeout", nullptr},
    {bin_intvec, 3, "reset_request_timeout", nullptr},
    {bin_intvec, 4, "clear_request_timeout", nullptr},
    {bin_intvec, 5, "acknowledgement_hold_back_timeout", nullptr},
    {bin_intvec, 6, "x25_forward", nullptr},
    {},
};
const struct bin_table bin_table_25[] = {
    {bin_intvec, 1, "rif_timeout", nullptr},
    {},
};
const struct bin_table bin_table_26[] = {
    {bin_intvec, 5, "forwarding", nullptr},
    {bin_intvec, 1, "priority", nullptr},
    {bin_intvec, 3, "t2", nullptr},
    {bin_intvec, 4, "t3", nullptr},
    {},
};
const struct bin_table bin_table_27[] = {
    {bin_dir, -7, "ethernet", bin_table_26},
    {bin_dir, -6, "ipgre", bin_table_26},
    {bin_dir, -5, "x25", bin_table_26},
    {bin_dir, -4, "ppp", bin_table_26},
    {bin_dir, -3, "ddcmp", bin_table_26},
    {bin_dir, -2, "loopback", bin_table_26},
    {bin_dir, 0, nullptr, bin_table_26},
    {},
};
const struct bin_table bin_table_28[] = {
    {bin_dir, 10, "conf", bin_table_27},
    {bin_dn_node_address, 2, "node_address", nullptr},
    {bin_string, 3, "node_name", nullptr},
    {bin_string, 4, "default_device", nullptr},
    {bin_intvec, 5, "time_wait", nullptr},
    {bin_intvec, 6, "dn_count", nullptr},
    {bin_intvec, 7, "di_count", nullptr},
    {bin_intvec, 8, "dr_count", nullptr},
    {bin_intvec, 9, "dst_gc_interval", nullptr},
    {bin_intvec, 11, "no_fc_max_cwnd", nullptr},
    {bin_intvec, 12, "decnet_mem", nullptr},
    {bin_intvec, 13, "decnet_rmem", nullptr},
    {bin_intvec, 14, "decnet_wmem", nullptr},
    {bin_intvec, 255, "debug", nullptr},
    {},
};
const struct bin_table bin_table_29[] = {
    {bin_intvec, 1, "rto_initial", nullptr},
    {bin_intvec, 2, "rto_min", nullptr},
    {bin_intvec, 3, "rto_max", nullptr},
    {bin_intvec, 4, "rto_alpha_exp_divisor", nullptr},
    {bin_intvec, 5, "rto_beta_exp_divisor", nullptr},
    {bin_intvec, 6, "valid_cookie_life", nullptr},
    {bin_intvec, 7, "association_max_retrans", nullptr},
    {bin_intvec, 8, "path_max_retrans", nullptr},
    {bin_intvec, 9, "max_init_retransmits", nullptr},
    {bin_intvec, 10, "hb_interval", nullptr},
    {bin_intvec, 11, "cookie_preserve_enable", nullptr},
    {bin_intvec, 12, "max_burst", nullptr},
    {bin_intvec, 13, "addip_enable", nullptr},
    {bin_intvec, 14, "prsctp_enable", nullptr},
    {bin_intvec, 15, "sndbuf_policy", nullptr},
    {bin_intvec, 16, "sack_timeout", nullptr},
    {bin_intvec, 17, "rcvbuf_policy", nullptr},
    {},
};
const struct bin_table bin_table_30[] = {
    {bin_intvec, 1, "ack", nullptr},
    {bin_intvec, 2, "p", nullptr},
    {bin_intvec, 3, "rej", nullptr},
    {bin_intvec, 4, "busy", nullptr},
    {},
};
const struct bin_table bin_table_31[] = {
    {bin_dir, 1, "timeout", bin_table_30},
    {},
};
const struct bin_table bin_table_32[] = {
    {bin_intvec, 1, "ack_timeout", nullptr},
    {},
};
const struct bin_table bin_table_33[] = {
    {bin_dir, 1, "llc2", bin_table_31},
    {bin_dir, 2, "station", bin_table_32},
    {},
};
const struct bin_table bin_table_34[] = {
    {bin_intvec, 1, "nf_conntrack_max", nullptr},
    {bin_intvec, 14, "nf_conntrack_buckets", nullptr},
    {bin_intvec, 15, "nf_conntrack_log_invalid", nullptr},
    {bin_intvec, 17, "nf_conntrack_tcp_loose", nullptr},
    {bin_intvec, 18, "nf_conntrack_tcp_be_liberal", nullptr},
    {bin_intvec, 19, "nf_conntrack_tcp_max_retrans", nullptr},
    {bin_intvec, 27, "nf_conntrack_count", nullptr},
    {bin_intvec, 30, "nf_conntrack_frag6_low_thresh", nullptr},
    {bin_intvec, 31, "nf_conntrack_frag6_high_thresh", nullptr},
    {bin_intvec, 32, "nf_conntrack_checksum", nullptr},
    {},
};
const struct bin_table bin_table_35[] = {
    {bin_intvec, 1, "discovery", nullptr},
    {bin_string, 2, "devname", nullptr},
    {bin_intvec, 3, "debug", nullptr},
    {bin_intvec, 4, "fast_poll_increase", nullptr},
    {bin_intvec, 5, "discovery_slots", nullptr},
    {bin_intvec, 6, "discovery_timeout", nullptr},
    {bin_intvec, 7, "slot_timeout", nullptr},
    {bin_intvec, 8, "max_baud_rate", nullptr},
    {bin_intvec, 9, "min_tx_turn_time", nullptr},
    {bin_intvec, 10, "max_tx_data_size", nullptr},
    {bin_intvec, 11, "max_tx_window", nullptr},
    {bin_intvec, 12, "max_noreply_time", nullptr},
    {bin_intvec, 13, "warn_noreply_time", nullptr},
    {bin_intvec, 14, "lap_keepalive_time", nullptr},
    {},
};
const struct bin_table bin_table_36[] = {
    {bin_dir, 1, "core", bin_table_4},
    {bin_dir, 4, "unix", bin_table_5},
    {bin_dir, 5, "ipv4", bin_table_12},
    {bin_dir, 6, "ipx", bin_table_13},
    {bin_dir, 7, "appletalk", bin_table_14},
    {bin_dir, 8, "netrom", bin_table_15},
    {bin_dir, 9, "ax25", bin_table_17},
    {bin_dir, 11, "rose", bin_table_18},
    {bin_dir, 12, "ipv6", bin_table_23},
    {bin_dir, 13, "x25", bin_table_24},
    {bin_dir, 14, "token-ring", bin_table_25},
    {bin_dir, 15, "decnet", bin_table_28},
    {bin_dir, 17, "sctp", bin_table_29},
    {bin_dir, 18, "llc", bin_table_33},
    {bin_dir, 19, "netfilter", bin_table_34},
    {bin_dir, 412, "irda", bin_table_35},
    {bin_intvec, 2089, "nf_conntrack_max", nullptr},
    {},
};
const struct bin_table bin_table_37[] = {
    {bin_intvec, 1, "lookups", nullptr},
    {bin_intvec, 2, "drops", nullptr},
    {bin_intvec, 3, "reads", nullptr},
    {bin_intvec, 4, "writes", nullptr},
    {bin_intvec, 5, "cache_hits", nullptr},
    {bin_intvec, 6, "allocated_dquots", nullptr},
    {bin_intvec, 7, "free_dquots", nullptr},
    {bin_intvec, 8, "syncs", nullptr},
    {bin_intvec, 9, "warnings", nullptr},
    {},
};
const struct bin_table bin_table_38[] = {
    {bin_intvec, 4, "irix_sgid_inherit", nullptr},
    {bin_intvec, 5, "irix_symlink_mode", nullptr},
    {bin_intvec, 6, "panic_mask", nullptr},
    {bin_intvec, 7, "error_level", nullptr},
    {bin_intvec, 8, "xfssyncd_centisecs", nullptr},
    {bin_intvec, 13, "inherit_sync", nullptr},
    {bin_intvec, 14, "inherit_nodump", nullptr},
    {bin_intvec, 15, "inherit_noatime", nullptr},
    {bin_intvec, 16, "xfsbufd_centisecs", nullptr},
    {bin_intvec, 17, "age_buffer_centisecs", nullptr},
    {bin_intvec, 19, "inherit_nosymlinks", nullptr},
    {bin_intvec, 20, "rotorstep", nullptr},
    {bin_intvec, 21, "inherit_nodefrag", nullptr},
    {bin_intvec, 22, "filestream_centisecs", nullptr},
    {bin_intvec, 12, "stats_clear", nullptr},
    {},
};
const struct bin_table bin_table_39[] = {
    {bin_intvec, 1, "max_user_instances", nullptr},
    {bin_intvec, 2, "max_user_watches", nullptr},
    {bin_intvec, 3, "max_queued_events", nullptr},
    {},
};
const struct bin_table bin_table_40[] = {
    {bin_string, 1, "hb_ctl_path", nullptr},
    {},
};
const struct bin_table bin_table_41[] = {
    {bin_dir, 1, "nm", bin_table_40},
    {},
};
const struct bin_table bin_table_42[] = {
    {bin_intvec, 1, "inode-nr", nullptr},
    {bin_intvec, 2, "inode-state", nullptr},
    {bin_intvec, 7, "file-max", nullptr},
    {bin_intvec, 8, "dentry-state", nullptr},
    {bin_intvec, 11, "overflowuid", nullptr},
    {bin_intvec, 12, "overflowgid", nullptr},
    {bin_intvec, 13, "leases-enable", nullptr},
    {bin_intvec, 14, "dir-notify-enable", nullptr},
    {bin_intvec, 15, "lease-break-time", nullptr},
    {bin_dir, 16, "quota", bin_table_37},
    {bin_dir, 17, "xfs", bin_table_38},
    {bin_ulongvec, 18, "aio-nr", nullptr},
    {bin_ulongvec, 19, "aio-max-nr", nullptr},
    {bin_dir, 20, "inotify", bin_table_39},
    {bin_dir, 988, "ocfs2", bin_table_41},
    {bin_intvec, 69, "suid_dumpable", nullptr},
    {},
};
const struct bin_table bin_table_43[] = {
    {bin_intvec, 1, "speed_limit_min", nullptr},
    {bin_intvec, 2, "speed_limit_max", nullptr},
    {},
};
const struct bin_table bin_table_44[] = {
    {bin_intvec, 3, "mouse_button_emulation", nullptr},
    {bin_intvec, 4, "mouse_button2_keycode", nullptr},
    {bin_intvec, 5, "mouse_button3_keycode", nullptr},
    {},
};
const struct bin_table bin_table_45[] = {
    {bin_intvec, 1, "logging_level", nullptr},
    {},
};
const struct bin_table bin_table_46[] = {
    {bin_intvec, 1, "poweroff_powercycle", nullptr},
    {},
};
const struct bin_table bin_table_47[] = {
    {bin_dir, 4, "raid", bin_table_43},
    {bin_dir, 5, "mac_hid", bin_table_44},
    {bin_dir, 6, "scsi", bin_table_45},
    {bin_dir, 7, "ipmi", bin_table_46},
    {},
};
const struct bin_table bin_table_48[] = {
    {bin_intvec, 1, "membase", nullptr},
    {bin_intvec, 2, "portbase", nullptr},
    {bin_intvec, 3, "portshift", nullptr},
    {},
};
const struct bin_table bin_table_49[] = {
    {bin_dir, 1, "isa", bin_table_48},
    {},
};
const struct bin_table bin_table_50[] = {
    {},
};
const struct bin_table bin_table_51[] = {
    {bin_intvec, 5678, "debug_stoppable", nullptr},
    {bin_intvec, 5679, "debug_active", nullptr},
    {},
};
const struct bin_table bin_table_52[] = {
    {bin_intvec, 5, "udp_slot_table_entries", nullptr},
    {bin_intvec, 6, "tcp_slot_table_entries", nullptr},
    {bin_intvec, 7, "min_resvport", nullptr},
    {bin_intvec, 8, "max_resvport", nullptr},
    {},
};
const struct bin_table bin_table_53[] = {
    {bin_intvec, 2, "cmode", nullptr},
    {bin_intvec, 3, "p0", nullptr},
    {bin_intvec, 4, "cm", nullptr},
    {},
};
const struct bin_table bin_table_54[] = {
    {bin_dir, 1, "kernel", bin_table_2},
    {bin_dir, 2, "vm", bin_table_3},
    {bin_dir, 3, "net", bin_table_36},
    {bin_dir, 5, "fs", bin_table_42},
    {bin_dir, 7, "dev", bin_table_47},
    {bin_dir, 8, "bus", bin_table_49},
    {bin_dir, 9, "abi", bin_table_50},
    {bin_dir, 5677, "s390dbf", bin_table_51},
    {bin_dir, 7249, "sunrpc", bin_table_52},
    {bin_dir, 9899, "pm", bin_table_53},
    {},
};
const struct bin_table *const bin_root_table = bin_table_54;

// Appends the path of name[0..nlen) below "sys/" to path; the leaf entry,
// or an error pointer.
const struct bin_table *get_sysctl(const int *name, int nlen, char *path)
{
    const struct bin_table *table = bin_root_table;
    char *end = path + PATH_MAX;
    path += scnprintf(path, end - path, "sys/");
repeat:
    if (!nlen)
        return static_cast<const struct bin_table *>(ERR_PTR(-ENOTDIR));
    int ctl_name = *name;
    name++;
    nlen--;
    for (; table->convert; table++) {
        int len = 0;
        if (!table->ctl_name) {
            // The wild card: a network interface by its index.
            char dev[16];
            if (netdev_get_name && netdev_get_name(&init_net, dev, ctl_name) == 0)
                len = scnprintf(path, end - path, "%s", dev);
        } else if (ctl_name == table->ctl_name) {
            len = scnprintf(path, end - path, "%s", table->procname);
        }
        if (!len)
            continue;
        path += len;
        if (table->child) {
            path += scnprintf(path, end - path, "/");
            table = table->child;
            goto repeat;
        }
        *path = '\0';
        return table;
    }
    return static_cast<const struct bin_table *>(ERR_PTR(-ENOTDIR));
}

ssize_t binary_sysctl(const int *name, int nlen, void *oldval, size_t oldlen, void *newval,
                      size_t newlen)
{
    char *pathname = static_cast<char *>(kmalloc(PATH_MAX, GFP_KERNEL));
    if (!pathname)
        return -ENOMEM;
    ssize_t result;
    const struct bin_table *table = get_sysctl(name, nlen, pathname);
    if (IS_ERR(table)) {
        result = PTR_ERR(table);
        goto out;
    }
    {
        int flags;
        if (oldval && oldlen && newval && newlen)
            flags = O_RDWR;
        else if (newval && newlen)
            flags = O_WRONLY;
        else if (oldval && oldlen)
            flags = O_RDONLY;
        else {
            result = 0;
            goto out;
        }
        struct vfsmount *mnt = proc_internal_mount;
        struct file *file = file_open_root(mnt->mnt_root, mnt, pathname, flags, 0);
        result = PTR_ERR(file);
        if (IS_ERR(file))
            goto out;
        result = table->convert(file, oldval, oldlen, newval, newlen);
        fput(file);
    }
out:
    kfree(pathname);
    return result;
}

// One report per name vector (by a 256-entry hash), except for the
// kernel version that old C libraries still ask for.
void deprecated_sysctl_warning(const int *name, int nlen)
{
    static unsigned long warned[256 / BITS_PER_LONG];
    u32 hash = 0x811C9DC5u;
    for (int i = 0; i < nlen; i++) {
        hash ^= (u32)name[i];
        hash *= 0x01000193u;
    }
    if (test_and_set_bit(hash % 256, warned))
        return;
    if (nlen >= 2 && name[0] == 1 && name[1] == 4)
        return;
    if (!printk_ratelimit())
        return;
    char line[200];
    int len = scnprintf(line, sizeof(line),
                        "warning: process `%s' used the deprecated sysctl system call with ",
                        current->comm);
    for (int i = 0; i < nlen; i++)
        len += scnprintf(line + len, sizeof(line) - len, "%d.", name[i]);
    printk(KERN_INFO "%s\n", line);
}

}  // namespace

extern "C" long sys_sysctl(struct sysctl_args *args)
{
    struct sysctl_args tmp;
    if (copy_from_user(&tmp, args, sizeof(tmp)))
        return -EFAULT;
    if (tmp.oldval && !tmp.oldlenp)
        return -EFAULT;
    size_t oldlen = 0;
    if (tmp.oldlenp && get_user(oldlen, tmp.oldlenp))
        return -EFAULT;
    if ((unsigned int)tmp.nlen > CTL_MAXNAME)
        return -ENOTDIR;
    int name[CTL_MAXNAME];
    if (copy_from_user(name, tmp.name, tmp.nlen * sizeof(int)))
        return -EFAULT;
    deprecated_sysctl_warning(name, tmp.nlen);
    ssize_t result = binary_sysctl(name, tmp.nlen, tmp.oldval, oldlen, tmp.newval, tmp.newlen);
    if (result >= 0) {
        oldlen = (size_t)result;
        result = 0;
    }
    if (tmp.oldlenp && put_user(oldlen, tmp.oldlenp))
        return -EFAULT;
    return result;
}
