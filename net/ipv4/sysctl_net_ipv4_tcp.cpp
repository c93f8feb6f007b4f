// The TCP tunables under /proc/sys/net/ipv4 (tcp_*): feature switches,
// retry limits, timeouts and the memory limits.
#include "ipv4_internal.h"

#include <net/tcp.h>
#include <vexlo/init.h>
#include <vexlo/slab.h>
#include <vexlo/sysctl.h>

namespace {

int zero = 0;
int one = 1;
int max_reordering = 300;
int max_synack = 255;
int four = 4;
int thirty_one = 31;
int minus_thirty_one = -31;
int max_tso_segs = 65535;

constexpr int TCP_CA_BUF_MAX = 2048;

}  // namespace

extern "C" {

// The Fast Open cookie key as four hexadecimal words; writing one installs
// it in place of the key drawn at boot.
int proc_tcp_fastopen_key(struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    constexpr int KEY_TEXT_LEN = (TCP_FASTOPEN_KEY_LENGTH * 2) + 10;
    struct ctl_table tbl = {.maxlen = KEY_TEXT_LEN};
    u32 user_key[4] = {};
    (void)ctl;
    tbl.data = kmalloc(tbl.maxlen, GFP_KERNEL);
    if (!tbl.data)
        return -ENOMEM;
    (void)tcp_fastopen_key_get(reinterpret_cast<u8 *>(user_key));
    snprintf(static_cast<char *>(tbl.data), tbl.maxlen, "%08x-%08x-%08x-%08x", user_key[0], user_key[1],
             user_key[2], user_key[3]);
    int ret = proc_dostring(&tbl, write, buffer, lenp, ppos);
    if (write && ret == 0) {
        if (sscanf(static_cast<char *>(tbl.data), "%x-%x-%x-%x", user_key, user_key + 1, user_key + 2,
                   user_key + 3) != 4) {
            ret = -EINVAL;
        } else {
            // Spend the boot-time draw so it never replaces this key.
            tcp_fastopen_init_key_once(false);
            ret = tcp_fastopen_reset_cipher(user_key, TCP_FASTOPEN_KEY_LENGTH);
        }
    }
    memzero_explicit(user_key, sizeof(user_key));
    memzero_explicit(tbl.data, (size_t)tbl.maxlen);
    kfree(tbl.data);
    return ret;
}

int proc_tcp_congestion_control(struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    char val[TCP_CA_NAME_MAX];
    struct ctl_table tbl = {.data = val, .maxlen = TCP_CA_NAME_MAX};
    tcp_get_default_congestion_control(val);
    (void)ctl;
    int ret = proc_dostring(&tbl, write, buffer, lenp, ppos);
    if (write && ret == 0)
        ret = tcp_set_default_congestion_control(val);
    return ret;
}

int proc_tcp_available_congestion_control(struct ctl_table *ctl, int write, void *buffer, size_t *lenp,
                                          loff_t *ppos)
{
    struct ctl_table tbl = {.maxlen = TCP_CA_BUF_MAX};
    (void)ctl;
    tbl.data = kmalloc(tbl.maxlen, GFP_USER);
    if (!tbl.data)
        return -ENOMEM;
    tcp_get_available_congestion_control(static_cast<char *>(tbl.data), TCP_CA_BUF_MAX);
    int ret = proc_dostring(&tbl, write, buffer, lenp, ppos);
    kfree(tbl.data);
    return ret;
}

int proc_allowed_congestion_control(struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    struct ctl_table tbl = {.maxlen = TCP_CA_BUF_MAX};
    (void)ctl;
    tbl.data = kmalloc(tbl.maxlen, GFP_USER);
    if (!tbl.data)
        return -ENOMEM;
    tcp_get_allowed_congestion_control(static_cast<char *>(tbl.data), TCP_CA_BUF_MAX);
    int ret = proc_dostring(&tbl, write, buffer, lenp, ppos);
    if (write && ret == 0)
        ret = tcp_set_allowed_congestion_control(static_cast<char *>(tbl.data));
    kfree(tbl.data);
    return ret;
}

}  // extern "C"

namespace {

struct ctl_table ipv4_tcp_table[] = {
    {.procname = "tcp_timestamps", .data = &sysctl_tcp_timestamps, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "tcp_window_scaling", .data = &sysctl_tcp_window_scaling, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "tcp_sack", .data = &sysctl_tcp_sack, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "tcp_syn_retries", .data = &sysctl_tcp_syn_retries, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &one, .extra2 = &max_synack},
    {.procname = "tcp_synack_retries", .data = &sysctl_tcp_synack_retries, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "tcp_max_orphans", .data = &sysctl_tcp_max_orphans, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "tcp_max_tw_buckets", .data = &tcp_death_row.sysctl_max_tw_buckets, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec},
    {.procname = "tcp_keepalive_time", .data = &sysctl_tcp_keepalive_time, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_jiffies},
    {.procname = "tcp_keepalive_probes", .data = &sysctl_tcp_keepalive_probes, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "tcp_keepalive_intvl", .data = &sysctl_tcp_keepalive_intvl, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_jiffies},
    {.procname = "tcp_retries1", .data = &sysctl_tcp_retries1, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra2 = &max_synack},
    {.procname = "tcp_retries2", .data = &sysctl_tcp_retries2, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "tcp_fin_timeout", .data = &sysctl_tcp_fin_timeout, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_jiffies},
    {.procname = "tcp_syncookies", .data = &sysctl_tcp_syncookies, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "tcp_low_latency", .data = &sysctl_tcp_low_latency, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "tcp_tw_reuse", .data = &sysctl_tcp_tw_reuse, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "tcp_invalid_ratelimit", .data = &sysctl_tcp_invalid_ratelimit, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec_ms_jiffies},
    {.procname = "tcp_tw_recycle", .data = &tcp_death_row.sysctl_tw_recycle, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "tcp_abort_on_overflow", .data = &sysctl_tcp_abort_on_overflow, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec},
    {.procname = "tcp_rfc1337", .data = &sysctl_tcp_rfc1337, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "tcp_max_syn_backlog", .data = &sysctl_tcp_max_syn_backlog, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "tcp_orphan_retries", .data = &sysctl_tcp_orphan_retries, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "tcp_reordering", .data = &sysctl_tcp_reordering, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &one, .extra2 = &max_reordering},
    {.procname = "tcp_early_retrans", .data = &sysctl_tcp_early_retrans, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &four},
    {.procname = "tcp_max_reordering", .data = &sysctl_tcp_max_reordering, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "tcp_dsack", .data = &sysctl_tcp_dsack, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "tcp_fack", .data = &sysctl_tcp_fack, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "tcp_frto", .data = &sysctl_tcp_frto, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "tcp_no_metrics_save", .data = &sysctl_tcp_nometrics_save, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "tcp_thin_dupack", .data = &sysctl_tcp_thin_dupack, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "tcp_slow_start_after_idle", .data = &sysctl_tcp_slow_start_after_idle, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec},
    {.procname = "tcp_notsent_lowat", .data = &sysctl_tcp_notsent_lowat, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "tcp_mem", .data = &sysctl_tcp_mem, .maxlen = sizeof(sysctl_tcp_mem), .mode = 0644,
     .proc_handler = proc_doulongvec_minmax},
    {.procname = "tcp_wmem", .data = &sysctl_tcp_wmem, .maxlen = sizeof(sysctl_tcp_wmem), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &one},
    {.procname = "tcp_rmem", .data = &sysctl_tcp_rmem, .maxlen = sizeof(sysctl_tcp_rmem), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &one},
    {.procname = "tcp_retrans_collapse", .data = &sysctl_tcp_retrans_collapse, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "tcp_app_win", .data = &sysctl_tcp_app_win, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "tcp_adv_win_scale", .data = &sysctl_tcp_adv_win_scale, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &minus_thirty_one, .extra2 = &thirty_one},
    {.procname = "tcp_moderate_rcvbuf", .data = &sysctl_tcp_moderate_rcvbuf, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "tcp_tso_win_divisor", .data = &sysctl_tcp_tso_win_divisor, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "tcp_workaround_signed_windows", .data = &sysctl_tcp_workaround_signed_windows,
     .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
    {.procname = "tcp_limit_output_bytes", .data = &sysctl_tcp_limit_output_bytes, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec},
    {.procname = "tcp_challenge_ack_limit", .data = &sysctl_tcp_challenge_ack_limit, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec},
    {.procname = "tcp_min_tso_segs", .data = &sysctl_tcp_min_tso_segs, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &max_tso_segs},
    {.procname = "tcp_autocorking", .data = &sysctl_tcp_autocorking, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &one},
    {.procname = "tcp_fastopen", .data = &sysctl_tcp_fastopen, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "tcp_fastopen_key", .maxlen = (TCP_FASTOPEN_KEY_LENGTH * 2) + 10, .mode = 0600,
     .proc_handler = proc_tcp_fastopen_key},
    {.procname = "tcp_stdurg", .data = &sysctl_tcp_stdurg, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "tcp_congestion_control", .maxlen = TCP_CA_NAME_MAX, .mode = 0644,
     .proc_handler = proc_tcp_congestion_control},
    {.procname = "tcp_available_congestion_control", .maxlen = TCP_CA_BUF_MAX, .mode = 0444,
     .proc_handler = proc_tcp_available_congestion_control},
    {.procname = "tcp_allowed_congestion_control", .maxlen = TCP_CA_BUF_MAX, .mode = 0644,
     .proc_handler = proc_allowed_congestion_control},
    {},
};

}  // namespace

extern "C" void tcp_sysctl_init(void) { register_net_sysctl(&init_net, "net/ipv4", ipv4_tcp_table); }
