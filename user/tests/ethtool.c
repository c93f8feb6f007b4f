/* A small hardware query tool over the ethtool ioctl:
 *   ethtool DEV          link settings and link state
 *   ethtool -i DEV       driver information
 *   ethtool -S DEV       statistics
 *   ethtool -k DEV       offload features
 *   ethtool -K DEV NAME on|off
 * Run without arguments (by the test runner) it checks the requests
 * against eth0: privilege, the records' contents, the feature and flag
 * words, and the error answers. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <tap.h>
#include <uapi/asm/ethtool.h>
#include <uapi/asm/in.h>
#include <unistd.h>

#include "nlutil.h"

#define ETOOSMALL 525

static int sock = -1;

/* One request: the result of the ioctl, or -errno. */
static int request(const char *dev, void *rec)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", dev);
    ifr.ifr_ifru.ifru_data = rec;
    int r = ioctl(sock, SIOCETHTOOL, &ifr);
    return r < 0 ? -errno : r;
}

static int get_value(const char *dev, unsigned cmd, unsigned *data)
{
    struct ethtool_value v = {cmd, 0};
    int r = request(dev, &v);
    *data = v.data;
    return r;
}

static int set_value(const char *dev, unsigned cmd, unsigned data)
{
    struct ethtool_value v = {cmd, data};
    return request(dev, &v);
}

/* The strings of a set, or NULL; *count gets their number. */
static char *get_strings(const char *dev, unsigned set, unsigned *count)
{
    unsigned long long buf[3] = {0};
    struct ethtool_sset_info *info = (struct ethtool_sset_info *)buf;
    info->cmd = ETHTOOL_GSSET_INFO;
    info->sset_mask = 1ull << set;
    if (request(dev, info) < 0 || !(info->sset_mask & (1ull << set)))
        return 0;
    struct ethtool_gstrings *g = malloc(sizeof(*g) + info->data[0] * ETH_GSTRING_LEN);
    g->cmd = ETHTOOL_GSTRINGS;
    g->string_set = set;
    g->len = 0;
    if (request(dev, g) < 0) {
        free(g);
        return 0;
    }
    *count = g->len;
    char *s = malloc(g->len * ETH_GSTRING_LEN + 1);
    memcpy(s, g->data, g->len * ETH_GSTRING_LEN);
    free(g);
    return s;
}

static int get_features(const char *dev, struct ethtool_get_features_block *w)
{
    unsigned buf[2 + 8] = {ETHTOOL_GFEATURES, 2};
    int r = request(dev, buf);
    memcpy(w, ((struct ethtool_gfeatures *)buf)->features, 2 * sizeof(*w));
    return r;
}

static int set_feature_bit(const char *dev, int bit, int on)
{
    unsigned buf[2 + 4] = {ETHTOOL_SFEATURES, 2};
    struct ethtool_set_features_block *b = ((struct ethtool_sfeatures *)buf)->features;
    b[bit / 32].valid = 1u << (bit % 32);
    b[bit / 32].requested = on ? 1u << (bit % 32) : 0;
    return request(dev, buf);
}

/* ---- the tool ---- */

static int show_settings(const char *dev)
{
    struct ethtool_cmd c = {.cmd = ETHTOOL_GSET};
    unsigned link = 0;
    int r = request(dev, &c);
    if (r < 0) {
        printf("ethtool: %s: error %d\n", dev, -r);
        return 1;
    }
    get_value(dev, ETHTOOL_GLINK, &link);
    printf("Settings for %s:\n\tSpeed: %uMb/s\n\tDuplex: %s\n\tAuto-negotiation: %s\n\tLink detected: %s\n", dev,
           ethtool_cmd_speed(&c), c.duplex ? "Full" : "Half", c.autoneg ? "on" : "off", link ? "yes" : "no");
    return 0;
}

static int show_drvinfo(const char *dev)
{
    struct ethtool_drvinfo d = {.cmd = ETHTOOL_GDRVINFO};
    int r = request(dev, &d);
    if (r < 0) {
        printf("ethtool: %s: error %d\n", dev, -r);
        return 1;
    }
    printf("driver: %s\nversion: %s\nbus-info: %s\nn-stats: %u\n", d.driver, d.version, d.bus_info, d.n_stats);
    return 0;
}

static int show_stats(const char *dev)
{
    unsigned n = 0;
    char *names = get_strings(dev, ETH_SS_STATS, &n);
    if (!names) {
        printf("ethtool: %s: no statistics\n", dev);
        return 1;
    }
    struct ethtool_stats *s = malloc(sizeof(*s) + n * 8);
    s->cmd = ETHTOOL_GSTATS;
    s->n_stats = n;
    int r = request(dev, s);
    if (r < 0) {
        printf("ethtool: %s: error %d\n", dev, -r);
        return 1;
    }
    printf("NIC statistics:\n");
    for (unsigned i = 0; i < s->n_stats && i < n; i++)
        printf("     %.32s: %llu\n", names + i * ETH_GSTRING_LEN, (unsigned long long)s->data[i]);
    return 0;
}

static int show_features(const char *dev)
{
    unsigned n = 0;
    char *names = get_strings(dev, ETH_SS_FEATURES, &n);
    struct ethtool_get_features_block w[2];
    if (!names || get_features(dev, w) < 0) {
        printf("ethtool: %s: no features\n", dev);
        return 1;
    }
    printf("Features for %s:\n", dev);
    for (unsigned i = 0; i < n && i < 64; i++) {
        const char *name = names + i * ETH_GSTRING_LEN;
        if (!name[0])
            continue;
        unsigned m = 1u << (i % 32);
        const struct ethtool_get_features_block *b = &w[i / 32];
        printf("%.32s: %s%s\n", name, (b->active & m) ? "on" : "off",
               (b->never_changed & m) || !(b->available & m) ? " [fixed]" : "");
    }
    return 0;
}

static int change_feature(const char *dev, const char *name, const char *state)
{
    unsigned n = 0;
    char *names = get_strings(dev, ETH_SS_FEATURES, &n);
    for (unsigned i = 0; names && i < n; i++) {
        if (strncmp(names + i * ETH_GSTRING_LEN, name, ETH_GSTRING_LEN))
            continue;
        int r = set_feature_bit(dev, (int)i, !strcmp(state, "on"));
        if (r < 0) {
            printf("ethtool: %s: error %d\n", name, -r);
            return 1;
        }
        if (r)
            printf("Could not change %s\n", name);
        return r ? 1 : 0;
    }
    printf("ethtool: unknown feature %s\n", name);
    return 1;
}

static int tool(int argc, char **argv)
{
    if (argc == 2)
        return show_settings(argv[1]);
    if (argc == 3 && !strcmp(argv[1], "-i"))
        return show_drvinfo(argv[2]);
    if (argc == 3 && !strcmp(argv[1], "-S"))
        return show_stats(argv[2]);
    if (argc == 3 && !strcmp(argv[1], "-k"))
        return show_features(argv[2]);
    if (argc == 5 && !strcmp(argv[1], "-K"))
        return change_feature(argv[2], argv[3], argv[4]);
    printf("usage: ethtool [-i|-S|-k] DEV | -K DEV FEATURE on|off\n");
    return 2;
}

/* ---- the tests ---- */

/* Runs this program as the tool and returns what it printed. */
static const char *run_tool(char *const args[])
{
    static char out[8192];
    int p[2];
    out[0] = 0;
    if (pipe(p))
        return out;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        close(p[0]);
        char *env[] = {"HOME=/", 0};
        execve("/tests/ethtool", args, env);
        _exit(127);
    }
    close(p[1]);
    size_t len = 0;
    ssize_t n;
    while (len < sizeof(out) - 1 && (n = read(p[0], out + len, sizeof(out) - 1 - len)) > 0)
        len += (size_t)n;
    out[len] = 0;
    close(p[0]);
    waitpid(pid, 0, 0);
    return out;
}

/* A user without the administration capability: the free commands work,
 * every other one (unknown numbers too) is refused. */
static void unprivileged(void)
{
    int p[2];
    if (pipe(p))
        return;
    pid_t pid = fork();
    if (pid == 0) {
        int res[4];
        struct ethtool_drvinfo d = {.cmd = ETHTOOL_GDRVINFO};
        unsigned v;
        res[0] = (syscall(__NR_setresgid, 1000, 1000, 1000) || syscall(__NR_setresuid, 1000, 1000, 1000)) ? -999
                                                                                                            : 0;
        res[1] = request("eth0", &d);
        res[2] = set_value("eth0", ETHTOOL_SSG, 1);
        res[3] = get_value("eth0", 0x35, &v);
        if (write(p[1], res, sizeof(res)) != sizeof(res))
            _exit(1);
        _exit(0);
    }
    close(p[1]);
    int res[4] = {-1, -1, -1, -1};
    if (read(p[0], res, sizeof(res)) != sizeof(res))
        tap_diag("no answer from the unprivileged child");
    close(p[0]);
    waitpid(pid, 0, 0);
    tap_ok(res[0] == 0 && res[1] == 0 && res[2] == -EPERM && res[3] == -EPERM,
           "unprivileged: driver information %d, set scatter-gather %d, unknown command %d", res[1], res[2], res[3]);
}

static void strings_and_counts(void)
{
    unsigned n = 0;
    char *f = get_strings("eth0", ETH_SS_FEATURES, &n);
    int empties_ok = f && !f[2 * 32] && !f[23 * 32] && !f[27 * 32] && !f[28 * 32];
    tap_ok(f && n == 45 && !strcmp(f, "tx-scatter-gather") && !strcmp(f + 34 * 32, "rx-checksum") &&
               !strcmp(f + 44 * 32, "hw-switch-offload") && empties_ok,
           "feature names: 45 of 32 bytes, unnamed bits empty");
    char *h = get_strings("eth0", ETH_SS_RSS_HASH_FUNCS, &n);
    tap_ok(h && n == 2 && !strcmp(h, "toeplitz") && !strcmp(h + 32, "xor"), "hash function names");

    /* Sets 0 and 2 are not the driver's: they drop out of the mask. */
    unsigned long long ibuf[5] = {0};
    struct ethtool_sset_info *ih = (struct ethtool_sset_info *)ibuf;
    ih->cmd = ETHTOOL_GSSET_INFO;
    ih->sset_mask = 0x37;
    int r = request("eth0", ih);
    const unsigned *cnt = ih->data;
    struct ethtool_drvinfo d = {.cmd = ETHTOOL_GDRVINFO};
    int rd = request("eth0", &d);
    tap_ok(r == 0 && ih->sset_mask == 0x32 && cnt[0] == d.n_stats && cnt[1] == 45 && cnt[2] == 2,
           "string-set information: mask %#llx, counts %u %u %u", (unsigned long long)ih->sset_mask, cnt[0], cnt[1],
           cnt[2]);
    tap_ok(rd == 0 && !strcmp(d.driver, "vivgenet") && d.n_stats > 0 && d.cmd == ETHTOOL_GDRVINFO,
           "driver information: %s with %u statistics", d.driver, d.n_stats);

    unsigned ns = 0;
    char *sn = get_strings("eth0", ETH_SS_STATS, &ns);
    struct ethtool_stats *s = malloc(sizeof(*s) + (ns + 1) * 8);
    s->cmd = ETHTOOL_GSTATS;
    s->n_stats = 0;
    s->data[ns] = 0x5a5a5a5a5a5a5a5aull;
    r = request("eth0", s);
    tap_ok(sn && r == 0 && s->n_stats == ns && s->data[ns] == 0x5a5a5a5a5a5a5a5aull,
           "statistics: %u values, one per name, nothing written past them", s->n_stats);
}

static void features(void)
{
    struct ethtool_get_features_block w[2];
    int r = get_features("eth0", w);
    unsigned want = (1u << 0) | (1u << 1) | (1u << 4);
    tap_ok(r == 0 && (w[0].available & want) == want && (w[1].available & (1u << 2)) && w[0].never_changed == 0x3400 &&
               w[1].never_changed == 0,
           "features: scatter-gather and checksums changeable, never-changed %#x", w[0].never_changed);

    unsigned bad[6] = {ETHTOOL_SFEATURES, 1, 1, 0, 0, 0};
    int small = request("eth0", bad);
    int fixed = set_feature_bit("eth0", 10, 1);
    int unchangeable = set_feature_bit("eth0", 15, 1);
    tap_ok(small == -EINVAL && fixed == -EINVAL && unchangeable == 1,
           "set features: size 1 %d, never-changed bit %d, unchangeable bit gives %d", small, fixed, unchangeable);

    /* Receive checksum off and on, through both interfaces. */
    unsigned before, off, after;
    int r0 = set_value("eth0", ETHTOOL_SRXCSUM, 1);
    get_value("eth0", ETHTOOL_GRXCSUM, &before);
    int r1 = set_feature_bit("eth0", 34, 0);
    get_value("eth0", ETHTOOL_GRXCSUM, &off);
    int r2 = set_value("eth0", ETHTOOL_SRXCSUM, 1);
    get_value("eth0", ETHTOOL_GRXCSUM, &after);
    tap_ok(r0 == 0 && before == 1 && r1 == 0 && off == 0 && r2 == 0 && after == 1, "receive checksum: on, off, on again");

    /* Legacy flags: LRO is not the device's to change; an unknown bit is invalid. */
    unsigned flags = 99;
    int g = get_value("eth0", ETHTOOL_GFLAGS, &flags);
    int lro = set_value("eth0", ETHTOOL_SFLAGS, ETH_FLAG_LRO);
    int inval = set_value("eth0", ETHTOOL_SFLAGS, 1);
    int same = set_value("eth0", ETHTOOL_SFLAGS, flags);
    tap_ok(g == 0 && flags == 0 && lro == -EOPNOTSUPP && inval == -EINVAL && same == 0,
           "flags: %#x; set LRO %d, unknown bit %d, unchanged %d", flags, lro, inval, same);
    tap_is(set_value("eth0", ETHTOOL_SUFO, 1), -EOPNOTSUPP, "a single feature the device lacks");
}

static void records(void)
{
    struct ethtool_cmd c = {.cmd = ETHTOOL_GSET};
    int r = request("eth0", &c);
    tap_ok(r == 0 && ethtool_cmd_speed(&c) == 100 && c.duplex == 1, "link settings: %uMb/s, duplex %u",
           ethtool_cmd_speed(&c), c.duplex);

    /* The permanent address: too small a buffer is refused untouched. */
    unsigned pbuf[10];
    memset(pbuf, 0xee, sizeof(pbuf));
    struct ethtool_perm_addr *ph = (struct ethtool_perm_addr *)pbuf;
    const unsigned char *pa = ph->data;
    ph->cmd = ETHTOOL_GPERMADDR;
    ph->size = 5;
    int small = request("eth0", ph);
    int untouched = ph->size == 5 && pa[0] == 0xee;
    ph->size = 32;
    r = request("eth0", ph);
    int fd = open("/sys/class/net/eth0/address", O_RDONLY);
    char addr[32] = "", mine[32];
    if (fd >= 0) {
        ssize_t n = read(fd, addr, sizeof(addr) - 1);
        addr[n > 0 ? n - 1 : 0] = 0;
        close(fd);
    }
    snprintf(mine, sizeof(mine), "%02x:%02x:%02x:%02x:%02x:%02x", pa[0], pa[1], pa[2], pa[3], pa[4], pa[5]);
    tap_ok(small == -ETOOSMALL && untouched && r == 0 && ph->size == 6 && !strcmp(mine, addr),
           "permanent address: size 5 %d, then %s", small, mine);

    struct ethtool_ts_info ts = {.cmd = ETHTOOL_GET_TS_INFO};
    r = request("eth0", &ts);
    tap_ok(r == 0 && ts.so_timestamping == 0x18 && ts.phc_index == -1, "time stamping: software receive only");

    struct ethtool_coalesce co = {.cmd = ETHTOOL_GCOALESCE};
    tap_is(request("eth0", &co), 0, "coalescing read");

    /* Error answers: unknown device, unknown command, missing operation,
     * bad record pointer, bad tunable. */
    struct ethtool_value v = {ETHTOOL_GDRVINFO, 0};
    struct ethtool_ringparam ring = {.cmd = ETHTOOL_GRINGPARAM};
    unsigned ee[8] = {ETHTOOL_GEEPROM, 0, 10, 0};
    const struct {
        const char *dev;
        void *rec;
        int want;
        const char *what;
    } cases[] = {
        {"nosuch0", &v, -ENODEV, "unknown device"},
        {"eth0", (void *)4, -EFAULT, "unreadable record"},
        {"eth0", &ring, -EOPNOTSUPP, "ring sizes (no driver operation)"},
        {"eth0", ee, -EOPNOTSUPP, "EEPROM (the device has none)"},
    };
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
        tap_is(request(cases[i].dev, cases[i].rec), cases[i].want, "%s", cases[i].what);
    unsigned dummy;
    tap_is(get_value("eth0", 0x35, &dummy), -EOPNOTSUPP, "unknown command, as administrator");
}

/* Waits (up to 5 s) for eth0's carrier. */
static void wait_carrier(void)
{
    for (int i = 0; i < 100; i++) {
        unsigned link = 0;
        if (get_value("eth0", ETHTOOL_GLINK, &link) == 0 && link)
            return;
        struct timespec ts = {0, 50 * 1000 * 1000};
        nanosleep(&ts, 0);
    }
}

static void settle(void)
{
    struct timespec ts = {0, 300 * 1000 * 1000};
    nanosleep(&ts, 0);
}

static void link_state(int nl)
{
    unsigned up = 9, down = 9;
    int r1 = get_value("eth0", ETHTOOL_GLINK, &up);
    nl_set_link(nl, "eth0", 0);
    int r2 = get_value("eth0", ETHTOOL_GLINK, &down);
    /* The driver logs the link changes: they settle before the result. */
    settle();
    nl_set_link(nl, "eth0", 1);
    wait_carrier();
    settle();
    tap_ok(r1 == 0 && up == 1 && r2 == 0 && down == 0, "link state: %u while up, %u while down", up, down);
}

static void the_tool(void)
{
    char *k[] = {"ethtool", "-k", "eth0", 0};
    char *off[] = {"ethtool", "-K", "eth0", "rx-checksum", "off", 0};
    char *on[] = {"ethtool", "-K", "eth0", "rx-checksum", "on", 0};
    char *i[] = {"ethtool", "-i", "eth0", 0};
    char *s[] = {"ethtool", "-S", "eth0", 0};
    run_tool(off);
    int was_off = strstr(run_tool(k), "rx-checksum: off\n") != 0;
    run_tool(on);
    const char *out = run_tool(k);
    tap_ok(was_off && strstr(out, "rx-checksum: on\n") && strstr(out, "vlan-challenged: off [fixed]\n"),
           "the tool turns receive checksums off and on (-k, -K)");
    tap_ok(strstr(run_tool(i), "driver: vivgenet\n") != 0, "the tool shows the driver (-i)");
    out = run_tool(s);
    tap_ok(strstr(out, "NIC statistics:\n") && strstr(out, "rx_packets: ") != 0, "the tool shows statistics (-S)");
}

int main(int argc, char **argv)
{
    sock = socket(AF_INET, SOCK_DGRAM, 0);
    /* The test runner starts suites with its own arguments and marks them
     * in the environment. */
    if (argc > 1 && !getenv("UTEST_PARENT"))
        return tool(argc, argv);
    tap_plan("ethtool", 24);
    mkdir("/sys", 0555);
    mount("sysfs", "/sys", "sysfs", 0, 0);
    int nl = nl_open(NETLINK_ROUTE, 0);
    nl_set_link(nl, "eth0", 1);
    wait_carrier();
    struct timespec ts = {0, 300 * 1000 * 1000};
    nanosleep(&ts, 0);
    records();
    strings_and_counts();
    features();
    unprivileged();
    link_state(nl);
    the_tool();
    return tap_done();
}
