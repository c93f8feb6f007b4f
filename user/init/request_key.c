/* /sbin/request-key as the key service runs it to construct a key:
 *
 *   request-key create SERIAL UID GID THREAD PROCESS SESSION
 *
 * It assumes authority over the key, reads the callout information from
 * the authorisation key and does what it says:
 *
 *   "instantiate:DATA"   instantiate the key with DATA
 *   "negate:SECONDS"     negate the key for SECONDS
 *   "reject:ERROR"       reject the key with ERROR for 30 seconds
 *   "argv"               instantiate with the argument vector, spaces between
 *   "slow:DATA"          wait 200 ms, then instantiate with DATA
 *   "iov:DATA"           instantiate with DATA given in two pieces
 *   "ids"                instantiate with "A R S": A 1 when id -7 names the
 *                        authorisation key, R what id -8 gives (the
 *                        destination keyring or -errno), S what a 2-byte
 *                        read of the authorisation key returns
 *   "nothing"            leave the key alone
 *
 * A "dns_resolver" key is answered from a fixed table instead. Each run
 * appends "SERIAL CALLOUT" as a line to /tmp/request-key.log when that
 * file exists. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <uapi/asm/keyctl.h>
#include <unistd.h>

static long keyctl(int cmd, long a, long b, long c, long d)
{
    return syscall(__NR_keyctl, cmd, a, b, c, d);
}

/* Names the DNS resolver answers, and how. */
static const struct {
    const char *name, *answer;
} dns_table[] = {
    {"example.test", "192.0.2.1"},
    {"seven.test", "192.0.2"},
    {"two.test", "192.0.2.7#192.0.2.8"},
    {"err.test", "#dnserror=3"},
};

static int same_name(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x += 'a' - 'A';
        if (y >= 'A' && y <= 'Z')
            y += 'a' - 'A';
        if (x != y)
            return 0;
    }
    return 1;
}

static int instantiate(long serial, const char *data, size_t len)
{
    return keyctl(KEYCTL_INSTANTIATE, serial, (long)data, len, 0) == 0 ? 0 : 1;
}

static int answer_dns(long serial, const char *name)
{
    size_t n = strlen(name);
    if (n > 0 && name[n - 1] == '.')
        n--;
    for (unsigned i = 0; i < sizeof(dns_table) / sizeof(dns_table[0]); i++) {
        if (strlen(dns_table[i].name) == n && same_name(dns_table[i].name, name, n))
            return instantiate(serial, dns_table[i].answer, strlen(dns_table[i].answer) + 1);
    }
    return keyctl(KEYCTL_NEGATE, serial, 30, 0, 0) == 0 ? 0 : 1;
}

int main(int argc, char **argv)
{
    static char callout[512], desc[512], text[1024];
    if (argc != 8 || strcmp(argv[1], "create") != 0)
        return 1;
    long serial = strtol(argv[2], 0, 10);
    if (keyctl(KEYCTL_ASSUME_AUTHORITY, serial, 0, 0, 0) < 0)
        return 2;
    long n = keyctl(KEYCTL_READ, KEY_SPEC_REQKEY_AUTH_KEY, (long)callout, sizeof(callout) - 1, 0);
    if (n < 0)
        return 3;
    callout[n < (long)sizeof(callout) - 1 ? n : (long)sizeof(callout) - 1] = '\0';

    int log = open("/tmp/request-key.log", O_WRONLY | O_APPEND);
    if (log >= 0) {
        int len = snprintf(text, sizeof(text), "%ld %s\n", serial, callout);
        write(log, text, len);
        close(log);
    }

    long d = keyctl(KEYCTL_DESCRIBE, serial, (long)desc, sizeof(desc), 0);
    if (d > 0 && strncmp(desc, "dns_resolver;", 13) == 0) {
        const char *name = strrchr(desc, ';');
        return answer_dns(serial, name ? name + 1 : "");
    }

    if (!strncmp(callout, "instantiate:", 12))
        return instantiate(serial, callout + 12, strlen(callout + 12));
    if (!strncmp(callout, "slow:", 5)) {
        struct timespec ts = {0, 200000000};
        nanosleep(&ts, 0);
        return instantiate(serial, callout + 5, strlen(callout + 5));
    }
    if (!strncmp(callout, "negate:", 7))
        return keyctl(KEYCTL_NEGATE, serial, strtol(callout + 7, 0, 10), 0, 0) == 0 ? 0 : 1;
    if (!strncmp(callout, "reject:", 7))
        return keyctl(KEYCTL_REJECT, serial, 30, strtol(callout + 7, 0, 10), 0) == 0 ? 0 : 1;
    if (!strncmp(callout, "iov:", 4)) {
        size_t len = strlen(callout + 4), half = len / 2;
        struct iovec iov[2] = {{callout + 4, half}, {callout + 4 + half, len - half}};
        return keyctl(KEYCTL_INSTANTIATE_IOV, serial, (long)iov, 2, 0) == 0 ? 0 : 1;
    }
    if (!strcmp(callout, "ids")) {
        long auth = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_REQKEY_AUTH_KEY, 0, 0, 0);
        long dest = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_REQUESTOR_KEYRING, 0, 0, 0);
        char two[2];
        long shortread = keyctl(KEYCTL_READ, KEY_SPEC_REQKEY_AUTH_KEY, (long)two, 2, 0);
        int len = snprintf(text, sizeof(text), "%d %ld %ld", auth > 0, dest, shortread);
        return instantiate(serial, text, len);
    }
    if (!strcmp(callout, "argv")) {
        size_t len = 0;
        for (int i = 0; i < argc; i++)
            len += snprintf(text + len, sizeof(text) - len, "%s%s", i ? " " : "", argv[i]);
        return instantiate(serial, text, len);
    }
    return 0;
}
