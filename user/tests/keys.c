/* The key service from user space: add_key, request_key and keyctl with
 * their errors and permission rules, keyrings (links, cycles, nesting,
 * search), process keyrings and special ids, construction through
 * /sbin/request-key, the collector, the user, logon and dns_resolver types,
 * /proc/keys and /proc/key-users. */
#include <stdio.h>
#include <string.h>
#include <tap.h>
#include <uapi/asm/keyctl.h>
#include <unistd.h>

#include "util.h"

static long add_key(const char *type, const char *desc, const void *payload, size_t plen, long ring)
{
    return syscall(__NR_add_key, type, desc, payload, plen, ring);
}
static long request_key(const char *type, const char *desc, const char *callout, long dest)
{
    return syscall(__NR_request_key, type, desc, callout, dest);
}
static long keyctl(int cmd, long a, long b, long c, long d) { return syscall(__NR_keyctl, cmd, a, b, c, d); }
static long kread(long id, void *buf, size_t len) { return keyctl(KEYCTL_READ, id, (long)buf, len, 0); }
static long new_keyring(const char *name, long ring) { return add_key("keyring", name, 0, 0, ring); }
static long nlinks(long ring) { return kread(ring, 0, 0) / 4; }

static char buf[16384];

/* The /proc/keys line of a serial, or NULL. */
static const char *proc_keys_line(long serial)
{
    static char line[256];
    char id[16];
    if (read_text("/proc/keys", buf, sizeof(buf)) < 0)
        return 0;
    snprintf(id, sizeof(id), "%08lx ", serial);
    for (char *p = buf; *p;) {
        char *nl = strchr(p, '\n');
        size_t n = nl ? (size_t)(nl - p) : strlen(p);
        if (!strncmp(p, id, 9)) {
            memcpy(line, p, n < sizeof(line) - 1 ? n : sizeof(line) - 1);
            line[n < sizeof(line) - 1 ? n : sizeof(line) - 1] = 0;
            return line;
        }
        p += n + (nl ? 1 : 0);
    }
    return 0;
}

static long log_lines(void)
{
    long n = read_text("/tmp/request-key.log", buf, sizeof(buf));
    long lines = 0;
    for (long i = 0; i < n; i++)
        lines += buf[i] == '\n';
    return lines;
}

static void test_add_key_errors(void)
{
    char type32[33];
    memset(type32, 'a', 32);
    type32[32] = 0;
    static char big[32768];
    struct {
        const char *type, *desc;
        const void *payload;
        size_t plen;
        int err;
        const char *name;
    } cases[] = {
        {".request_key_auth", "x", "p", 1, EPERM, "internal type"},
        {type32, "x", "p", 1, EINVAL, "type name of 32 bytes"},
        {"", "x", "p", 1, EINVAL, "empty type name"},
        {"keyring", ".x", 0, 0, EPERM, "keyring named with a full stop"},
        {"user", "", "p", 1, EINVAL, "empty user description"},
        {"user", "x", "p", 1048576, EINVAL, "payload of 1 MiB"},
        {"nosuchtype", "x", "p", 1, ENODEV, "unknown type"},
        {"user", "x", big, 32768, EINVAL, "user payload of 32768"},
        {"user", "x", 0, 0, EINVAL, "user key without data"},
        {"keyring", "kr", "p", 1, EINVAL, "keyring with data"},
        {"logon", "nocolon", "p", 1, EINVAL, "logon without colon"},
        {"logon", ":name", "p", 1, EINVAL, "logon colon first"},
    };
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
        tap_ok(fails_with(add_key(cases[i].type, cases[i].desc, cases[i].payload, cases[i].plen,
                                  KEY_SPEC_SESSION_KEYRING),
                          cases[i].err),
               "add_key: %s fails with %d (errno %d)", cases[i].name, cases[i].err, errno);
    tap_ok(add_key("user", ".x", "p", 1, KEY_SPEC_SESSION_KEYRING) > 0, "add_key: user key described .x");
    tap_ok(add_key("user", "big", big, 32767, KEY_SPEC_SESSION_KEYRING) > 0, "add_key: user payload of 32767");
    tap_ok(fails_with(keyctl(22, 0, 0, 0, 0), EOPNOTSUPP), "keyctl: command 22 is not supported");
    static const int bad_errors[] = {0, 512, 516, 4095};
    for (unsigned i = 0; i < sizeof(bad_errors) / sizeof(bad_errors[0]); i++)
        tap_ok(fails_with(keyctl(KEYCTL_REJECT, 12345, 10, bad_errors[i], 0), EINVAL), "reject with error %d",
               bad_errors[i]);
    long k = add_key("user", "noauth", "p", 1, KEY_SPEC_SESSION_KEYRING);
    tap_ok(fails_with(keyctl(KEYCTL_INSTANTIATE, k, (long)"x", 1, 0), EPERM), "instantiate without authority");
    tap_ok(fails_with(keyctl(KEYCTL_NEGATE, k, 10, 0, 0), EPERM), "negate without authority");
    tap_ok(fails_with(keyctl(KEYCTL_ASSUME_AUTHORITY, -1, 0, 0, 0), EINVAL), "assume authority of -1");
    tap_is(keyctl(KEYCTL_ASSUME_AUTHORITY, 0, 0, 0, 0), 0, "assume no authority");
    tap_ok(fails_with(keyctl(KEYCTL_ASSUME_AUTHORITY, k, 0, 0, 0), ENOKEY), "assume authority not held");
}

static void test_user_and_logon(void)
{
    long k = add_key("user", "u1", "0123456789", 10, KEY_SPEC_SESSION_KEYRING);
    char small[8] = "xxxxxxx";
    tap_ok(k > 0, "user key made");
    tap_is(kread(k, small, 4), 10, "read with 4 bytes returns the length");
    tap_ok(!memcmp(small, "0123xxx", 7), "and copies 4 bytes");
    tap_is(kread(k, 0, 0), 10, "read without a buffer gives the length");

    tap_is(add_key("user", "u1", "abc", 3, KEY_SPEC_SESSION_KEYRING), k, "add_key of the same key updates it");
    tap_is(kread(k, buf, sizeof(buf)), 3, "updated payload length");
    tap_is(keyctl(KEYCTL_SET_TIMEOUT, k, 90, 0, 0), 0, "timeout set");
    const char *line = proc_keys_line(k);
    tap_ok(line && strstr(line, "   1m "), "/proc/keys shows 90 s as 1m: %s", line ? line : "-");
    tap_is(keyctl(KEYCTL_UPDATE, k, (long)"xyz1", 4, 0), 0, "keyctl update");
    line = proc_keys_line(k);
    tap_ok(line && strstr(line, " perm ") && strstr(line, " user      u1: 4"),
           "update removes the timeout: %s", line ? line : "-");
    keyctl(KEYCTL_SET_TIMEOUT, k, 59, 0, 0);
    line = proc_keys_line(k);
    tap_ok(line && strstr(line, "  59s "), "59 s shows as 59s");

    long secret = add_key("logon", "svc:name", "hunter2-secret", 14, KEY_SPEC_SESSION_KEYRING);
    tap_ok(secret > 0, "logon key with a service prefix");
    tap_ok(fails_with(kread(secret, buf, sizeof(buf)), EOPNOTSUPP), "logon key cannot be read");
    line = proc_keys_line(secret);
    tap_ok(line && strstr(line, "logon     svc:name: 14"), "/proc/keys describes the logon key");
    read_text("/proc/keys", buf, sizeof(buf));
    tap_ok(!strstr(buf, "hunter2"), "/proc/keys never shows a payload");

    /* describe: the full length, nothing copied into a short buffer. */
    long kd = add_key("user", "descme", "d", 1, KEY_SPEC_SESSION_KEYRING);
    const char *want = "user;0;0;3f010000;descme";
    long n = keyctl(KEYCTL_DESCRIBE, kd, (long)buf, sizeof(buf), 0);
    tap_ok(n == (long)strlen(want) + 1 && !strcmp(buf, want), "describe: %s", buf);
    memset(buf, '#', 64);
    tap_is(keyctl(KEYCTL_DESCRIBE, kd, (long)buf, n - 1, 0), n, "describe with a short buffer gives the length");
    tap_ok(buf[0] == '#', "and copies nothing");
    tap_is(keyctl(KEYCTL_GET_SECURITY, kd, (long)buf, 10, 0), 1, "get security: an empty label");

    tap_ok(fails_with(keyctl(KEYCTL_SETPERM, kd, 0x40000000, 0, 0), EINVAL), "setperm with 0x40 bits");
    tap_is(keyctl(KEYCTL_CHOWN, 999999, -1, -1, 0), 0, "chown to -1/-1 does nothing, without lookup");
    tap_is(keyctl(KEYCTL_REVOKE, kd, 0, 0, 0), 0, "revoke");
    tap_ok(fails_with(kread(kd, buf, sizeof(buf)), EKEYREVOKED), "a revoked key cannot be read");
    tap_is(keyctl(KEYCTL_INVALIDATE, k, 0, 0, 0), 0, "invalidate");
}

static void test_special_ids(void)
{
    tap_ok(fails_with(keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_GROUP_KEYRING, 0, 0, 0), EINVAL), "-6 is EINVAL");
    tap_ok(fails_with(keyctl(KEYCTL_GET_KEYRING_ID, 0, 0, 0, 0), EINVAL), "0 is EINVAL");
    tap_ok(fails_with(keyctl(KEYCTL_GET_KEYRING_ID, -9, 0, 0, 0), EINVAL), "-9 is EINVAL");
    tap_ok(fails_with(keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_THREAD_KEYRING, 0, 0, 0), ENOKEY),
           "no thread keyring without create");
    long t = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_THREAD_KEYRING, 1, 0, 0);
    const char *line = proc_keys_line(t);
    tap_ok(t > 0 && line && strstr(line, "keyring   _tid"), "thread keyring made on create: %s", line ? line : "-");
    tap_ok(fails_with(keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_REQKEY_AUTH_KEY, 0, 0, 0), ENOKEY),
           "-7 without authority");
    tap_ok(fails_with(keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_REQUESTOR_KEYRING, 0, 0, 0), ENOKEY),
           "-8 without authority");
    long u = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_USER_KEYRING, 0, 0, 0);
    line = proc_keys_line(u);
    tap_ok(line && strstr(line, "1f3f0000") && strstr(line, "_uid.0"), "user keyring: %s", line ? line : "-");

    tap_ok(fails_with(keyctl(KEYCTL_SET_REQKEY_KEYRING, 6, 0, 0, 0), EINVAL), "default keyring 6 is EINVAL");
    long cur = keyctl(KEYCTL_SET_REQKEY_KEYRING, -1, 0, 0, 0);
    tap_is(keyctl(KEYCTL_SET_REQKEY_KEYRING, 3, 0, 0, 0), cur, "setting returns the previous value");
    tap_is(keyctl(KEYCTL_SET_REQKEY_KEYRING, -1, 0, 0, 0), 3, "-1 returns the current value");
    keyctl(KEYCTL_SET_REQKEY_KEYRING, cur, 0, 0, 0);
}

static void test_keyrings(void)
{
    long a = new_keyring("ring-a", KEY_SPEC_SESSION_KEYRING);
    long b = new_keyring("ring-b", a);
    tap_ok(a > 0 && b > 0, "keyrings made");
    tap_ok(fails_with(keyctl(KEYCTL_LINK, a, a, 0, 0), EDEADLK), "linking a keyring into itself");
    tap_ok(fails_with(keyctl(KEYCTL_LINK, a, b, 0, 0), EDEADLK), "linking a keyring below itself");

    long k1 = add_key("user", "k1", "1", 1, b);
    long k2 = add_key("user", "k2", "2", 1, b);
    long k3 = add_key("user", "k3", "3", 1, b);
    (void)k2;
    const char *line = proc_keys_line(b);
    tap_ok(line && strstr(line, "ring-b: 3"), "describe counts links: %s", line ? line : "-");
    tap_ok(fails_with(kread(b, buf, 6), EINVAL), "keyring read of 6 bytes");
    tap_is(kread(b, 0, 0), 12, "keyring read without a buffer: 4 per link");
    int ids[3] = {0};
    tap_is(kread(b, ids, 8), 8, "keyring read of 8 bytes for 3 links");
    tap_ok(ids[0] > 0 && ids[1] > 0 && ids[2] == 0, "two serials copied");

    tap_is(keyctl(KEYCTL_SEARCH, a, (long)"user", (long)"k3", 0), k3, "search finds a nested key");
    tap_ok(fails_with(keyctl(KEYCTL_SEARCH, a, (long)"user", (long)"none", 0), ENOKEY), "search for nothing");
    keyctl(KEYCTL_REVOKE, k1, 0, 0, 0);
    tap_ok(fails_with(keyctl(KEYCTL_SEARCH, a, (long)"user", (long)"k1", 0), EKEYREVOKED),
           "search meeting only a revoked key");
    tap_is(keyctl(KEYCTL_LINK, k3, a, 0, 0), 0, "link");
    tap_is(keyctl(KEYCTL_UNLINK, k3, b, 0, 0), 0, "unlink");
    tap_ok(fails_with(keyctl(KEYCTL_UNLINK, k3, b, 0, 0), ENOENT), "unlink of a key not linked");
    long k3b = add_key("user", "k3", "x", 1, b);
    keyctl(KEYCTL_LINK, k3b, a, 0, 0);
    tap_is(nlinks(a), 2, "linking a key of the same description replaces the old link");
    tap_is(keyctl(KEYCTL_CLEAR, a, 0, 0, 0), 0, "clear");
    line = proc_keys_line(a);
    tap_ok(line && strstr(line, "ring-a: empty"), "a cleared keyring is empty: %s", line ? line : "-");

    /* Seven levels: a key only in the seventh is not found; linking the
     * top below the bottom is refused as too deep. */
    long top = new_keyring("lvl0", KEY_SPEC_SESSION_KEYRING), r = top, levels[8];
    levels[0] = top;
    for (int i = 1; i <= 7; i++) {
        char name[8];
        snprintf(name, sizeof(name), "lvl%d", i);
        r = levels[i] = new_keyring(name, r);
    }
    add_key("user", "deep7", "d", 1, levels[7]);
    add_key("user", "deep6", "d", 1, levels[6]);
    tap_ok(keyctl(KEYCTL_SEARCH, top, (long)"user", (long)"deep6", 0) > 0, "a key 6 levels down is found");
    tap_ok(fails_with(keyctl(KEYCTL_SEARCH, top, (long)"user", (long)"deep7", 0), ENOKEY),
           "a key 7 levels down is not");
    tap_ok(fails_with(keyctl(KEYCTL_LINK, top, levels[6], 0, 0), EDEADLK), "a cycle through 6 levels: EDEADLK");
    long other = new_keyring("other", KEY_SPEC_SESSION_KEYRING);
    tap_ok(fails_with(keyctl(KEYCTL_LINK, top, other, 0, 0), ELOOP), "a chain too deep to check: ELOOP");
    keyctl(KEYCTL_UNLINK, top, KEY_SPEC_SESSION_KEYRING, 0, 0);
}

/* Runs as uid 1000 in a fresh anonymous session. */
static void perms_as_user(void *arg)
{
    if (syscall(__NR_setresgid, 1000, 1000, 1000) || syscall(__NR_setresuid, 1000, 1000, 1000))
        _exit(10);
    if (keyctl(KEYCTL_JOIN_SESSION_KEYRING, 0, 0, 0, 0) <= 0)
        _exit(11);
    long k = add_key("user", "mine", "secret", 6, KEY_SPEC_USER_KEYRING);
    if (k <= 0)
        _exit(12);
    /* Not reachable from the session: not possessed, owner byte only. */
    if (!fails_with(kread(k, buf, sizeof(buf)), EACCES))
        _exit(13);
    if (!fails_with(keyctl(KEYCTL_SETPERM, k, 0x3f3f0000, 0, 0), EACCES))
        _exit(14);
    if (!fails_with(keyctl(KEYCTL_LINK, k, KEY_SPEC_SESSION_KEYRING, 0, 0), EACCES))
        _exit(15);
    /* Found through the possessed user keyring, it is possessed: linking
     * it into the session keyring makes it possessed from then on. */
    if (keyctl(KEYCTL_SEARCH, KEY_SPEC_USER_KEYRING, (long)"user", (long)"mine", KEY_SPEC_SESSION_KEYRING) != k)
        _exit(16);
    if (kread(k, buf, sizeof(buf)) != 6)
        _exit(17);
    if (!fails_with(keyctl(KEYCTL_CHOWN, k, 0, -1, 0), EACCES))
        _exit(18);
    if (!fails_with(keyctl(KEYCTL_CHOWN, k, -1, 5, 0), EACCES) || keyctl(KEYCTL_CHOWN, k, -1, 1000, 0) != 0)
        _exit(19);
    /* The owner byte only, even where "other" grants more. */
    if (keyctl(KEYCTL_SETPERM, k, 0x3f010000 | KEY_OTH_ALL, 0, 0) != 0 ||
        keyctl(KEYCTL_UNLINK, k, KEY_SPEC_SESSION_KEYRING, 0, 0) != 0 || !fails_with(kread(k, buf, sizeof(buf)), EACCES))
        _exit(20);
    /* Root's keys are invisible. */
    long rootkey = (long)arg;
    if (!fails_with(kread(rootkey, buf, sizeof(buf)), EACCES) || proc_keys_line(rootkey))
        _exit(25);
    if (!fails_with(keyctl(KEYCTL_SETPERM, rootkey, 0x3f3f3f3f, 0, 0), EACCES))
        _exit(26);
    /* The quota: limits are exclusive. */
    int made = 0;
    char name[16];
    for (int i = 0; i < 50; i++) {
        snprintf(name, sizeof(name), "q%d", i);
        long r = add_key("user", name, "q", 1, KEY_SPEC_SESSION_KEYRING);
        if (r < 0) {
            if (errno != EDQUOT)
                _exit(21);
            break;
        }
        made++;
    }
    if (made == 0 || made == 50)
        _exit(22);
    read_text("/proc/key-users", buf, sizeof(buf));
    char *line = strstr(buf, " 1000: ");
    if (!line || !strstr(line, "/8 "))
        _exit(23);
    int qn = 0;
    char *slash = strchr(line + 7, '/');
    slash = slash ? strchr(slash + 1, ' ') : 0;
    if (slash)
        qn = strtol(slash + 1, 0, 10);
    if (qn != 7)
        _exit(24);
    _exit(0);
}

static void test_permissions(void)
{
    long rootkey = add_key("user", "rootkey", "r", 1, KEY_SPEC_SESSION_KEYRING);
    write_text("/proc/sys/kernel/keys/maxkeys", "8");
    int r = in_child(perms_as_user, (void *)rootkey);
    write_text("/proc/sys/kernel/keys/maxkeys", "200");
    tap_is(r, 0, "permission bytes, possession, chown and setperm rules, quota as uid 1000");
    read_text("/proc/key-users", buf, sizeof(buf));
    tap_ok(strstr(buf, "    0: ") && strstr(buf, "/1000000 ") && strstr(buf, "/25000000"),
           "/proc/key-users shows root's limits");
}

static void session_child(void *arg)
{
    long parent_ses = (long)arg;
    if (keyctl(KEYCTL_SESSION_TO_PARENT, 0, 0, 0, 0) != 0)
        _exit(1);  /* shared session: nothing to do */
    long mine = keyctl(KEYCTL_JOIN_SESSION_KEYRING, (long)"child-ses", 0, 0, 0);
    if (mine <= 0 || mine == parent_ses)
        _exit(2);
    if (keyctl(KEYCTL_SESSION_TO_PARENT, 0, 0, 0, 0) != 0)
        _exit(3);
    _exit(0);
}

static void test_sessions(void)
{
    long ses = keyctl(KEYCTL_JOIN_SESSION_KEYRING, (long)"test-ses", 0, 0, 0);
    tap_ok(ses > 0, "join a new named session");
    const char *line = proc_keys_line(ses);
    tap_ok(line && strstr(line, "3f130000"), "named session keyring permissions: %s", line ? line : "-");
    /* The owner may search it only once given the right. */
    keyctl(KEYCTL_SETPERM, ses, 0x3f130000 | KEY_USR_SEARCH, 0, 0);
    tap_is(keyctl(KEYCTL_JOIN_SESSION_KEYRING, (long)"test-ses", 0, 0, 0), 0, "joining the current one gives 0");
    tap_ok(fails_with(keyctl(KEYCTL_SESSION_TO_PARENT, 0, 0, 0, 0), EPERM), "session to parent of a child of init");
    tap_is(in_child(session_child, (void *)ses), 0, "child replaces its parent's session");
    long now = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0, 0, 0);
    line = proc_keys_line(now);
    tap_ok(line && strstr(line, "child-ses"), "the parent now has the child's session: %s", line ? line : "-");
    keyctl(KEYCTL_JOIN_SESSION_KEYRING, (long)"test-ses", 0, 0, 0);
}

static void concurrent_request(void *arg)
{
    long r = request_key("user", "together", "slow:both", 0);
    _exit(r > 0 && r == *(long *)arg ? 0 : 1);
}

static void test_request_key(void)
{
    int fd = open("/tmp/request-key.log", O_CREAT | O_WRONLY | O_TRUNC, 0644);
    close(fd);
    tap_ok(fails_with(request_key("user", "absent", 0, 0), ENOKEY), "request without callout finds nothing");
    tap_is(log_lines(), 0, "and runs no helper");

    long k = request_key("user", "made", "instantiate:hello", 0);
    tap_ok(k > 0 && kread(k, buf, sizeof(buf)) == 5 && !memcmp(buf, "hello", 5), "helper instantiates the key");
    tap_is(request_key("user", "made", "instantiate:other", 0), k, "a second request finds it");
    tap_is(log_lines(), 1, "with one helper run");

    tap_ok(fails_with(request_key("user", "untouched", "nothing", 0), ENOKEY), "helper that does nothing: ENOKEY");
    tap_ok(fails_with(request_key("user", "untouched", "nothing", 0), ENOKEY), "repeated at once: ENOKEY");
    tap_is(log_lines(), 2, "without running the helper again");

    long ring = new_keyring("reqdest", KEY_SPEC_SESSION_KEYRING);
    tap_ok(fails_with(request_key("user", "rejected", "reject:164", ring), EKEYREJECTED), "helper rejects the key");
    int id = 0;
    tap_is(kread(ring, &id, 4), 4, "the rejected key is linked in the destination");
    tap_ok(fails_with(kread(id, buf, sizeof(buf)), EKEYREJECTED), "reading a negative key gives its stored error");

    long a = request_key("user", "args", "argv", 0);
    long n = kread(a, buf, sizeof(buf) - 1);
    buf[n > 0 ? n : 0] = 0;
    char want[64];
    snprintf(want, sizeof(want), "/sbin/request-key create %ld 0 0 ", a);
    tap_ok(!strncmp(buf, want, strlen(want)), "helper arguments: %s", buf);
    long v = request_key("user", "vector", "iov:abcdefg", 0);
    tap_ok(v > 0 && kread(v, buf, sizeof(buf)) == 7 && !memcmp(buf, "abcdefg", 7), "instantiate from a vector");
    long ids = request_key("user", "ids", "ids", ring);
    n = kread(ids, buf, sizeof(buf) - 1);
    buf[n > 0 ? n : 0] = 0;
    snprintf(want, sizeof(want), "1 %ld 3", ring);
    tap_is_str(buf, want, "helper's -7, -8 and a short read of the authorisation key");

    /* Two requests at once construct the key once. */
    long shared = 0;
    int before = log_lines();
    pid_t p = fork();
    if (p == 0) {
        shared = request_key("user", "together", "slow:both", 0);
        _exit(shared > 0 ? 0 : 1);
    }
    sleep_ms(20);
    shared = request_key("user", "together", "slow:both", 0);
    int status = -1;
    wait4(p, &status, 0, 0);
    tap_ok(shared > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0, "concurrent requests both succeed");
    tap_is(log_lines() - before, 1, "one helper run for both");
    tap_is(in_child(concurrent_request, &shared), 0, "and they name the same key");
}

static void test_gc(void)
{
    write_text("/proc/sys/kernel/keys/gc_delay", "0");
    long ring = new_keyring("gcring", KEY_SPEC_SESSION_KEYRING);
    long e = add_key("user", "expiring", "e", 1, ring);
    long r = add_key("user", "revoked", "r", 1, ring);
    long i = add_key("user", "invalid", "i", 1, ring);
    add_key("user", "stays", "s", 1, ring);
    keyctl(KEYCTL_SET_TIMEOUT, e, 1, 0, 0);
    keyctl(KEYCTL_INVALIDATE, i, 0, 0, 0);
    sleep_ms(50);
    tap_is(nlinks(ring), 3, "an invalidated key's link goes at once");
    tap_ok(!proc_keys_line(i), "and the unreferenced key is destroyed");
    keyctl(KEYCTL_REVOKE, r, 0, 0, 0);
    sleep_ms(50);
    tap_is(nlinks(ring), 2, "with no delay a revoked key's link goes on the next pass");
    const char *line = proc_keys_line(e);
    tap_ok(line && strstr(line, " 1s "), "expiry pending: %s", line ? line : "-");
    sleep_ms(2500);
    tap_is(nlinks(ring), 1, "an expired key's link goes after expiry");
    tap_ok(fails_with(keyctl(KEYCTL_DESCRIBE, e, 0, 0, 0), ENOKEY), "and the key is gone");
    write_text("/proc/sys/kernel/keys/gc_delay", "300");
}

static void test_dns_resolver(void)
{
    long k = request_key("dns_resolver", "example.test", "", 0);
    long n = kread(k, buf, sizeof(buf));
    tap_ok(k > 0 && n == 9 && !memcmp(buf, "192.0.2.1", 9), "dns_resolver answer from the helper");
    int before = log_lines();
    tap_is(request_key("dns_resolver", "EXAMPLE.Test.", "", 0), k, "found again by name, case and dot aside");
    tap_is(log_lines(), before, "without a helper run");
    long e = request_key("dns_resolver", "err.test", "", 0);
    tap_ok(e > 0 && fails_with(kread(e, buf, sizeof(buf)), 3), "a cached DNS error reads as that error");
    const char *line = proc_keys_line(e);
    tap_ok(line && strstr(line, "err.test: -3"), "and is described: %s", line ? line : "-");

    struct {
        const char *data;
        size_t len;
        long want;
    } cases[] = {
        {"192.0.2", 8, 7}, {"a#dnserror=3", 13, 0}, {"#dnserror=0", 12, -EINVAL}, {"#dnserror=512", 14, -EINVAL},
        {"a##b", 5, -EINVAL}, {"abc", 3, -EINVAL}, {"", 1, -EINVAL}, {"a#color=red", 12, -EINVAL},
    };
    for (unsigned c = 0; c < sizeof(cases) / sizeof(cases[0]); c++) {
        char desc[16];
        snprintf(desc, sizeof(desc), "d%u.test", c);
        long id = add_key("dns_resolver", desc, cases[c].data, cases[c].len, KEY_SPEC_SESSION_KEYRING);
        long got = id < 0 ? -errno : kread(id, buf, sizeof(buf));
        if (id > 0 && got < 0)
            got = 0;  /* an error cached instead of an answer */
        tap_is(got, cases[c].want, "dns_resolver data %u", c);
    }
}

int main(void)
{
    tap_plan("keys", 124);
    if (access("/proc/keys", R_OK) != 0)
        mount("proc", "/proc", "proc", 0, 0);
    test_add_key_errors();
    test_user_and_logon();
    test_special_ids();
    test_keyrings();
    test_permissions();
    test_sessions();
    test_request_key();
    test_gc();
    test_dns_resolver();
    return tap_done();
}
