/* /proc helpers shared by the IPv4 suites: counters of /proc/net/snmp,
 * the IPv4 settings, and the loopback device brought up. */
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <uapi/asm/in.h>
#include <unistd.h>
#include "util.h"

/* The value of NAME on the "PREFIX:" value line of /proc/net/snmp. */
static inline long long snmp(const char *prefix, const char *name)
{
    static char text[8192];
    read_file("/proc/net/snmp", text, sizeof(text));
    char key[32];
    sprintf(key, "%s:", prefix);
    int plen = strlen(key);
    char *p = text;
    while ((p = strstr(p, key))) {
        if (p != text && p[-1] != '\n') {
            p++;
            continue;
        }
        char *names = p + plen, *nend = strchr(names, '\n');
        char *vals = nend + 1 + plen;
        int col = 0, found = -1;
        for (char *q = names; q < nend; q++) {
            if (*q == ' ') {
                col++;
                if (!strncmp(q + 1, name, strlen(name)) && (q[1 + strlen(name)] == ' ' || q[1 + strlen(name)] == '\n'))
                    found = col;
            }
        }
        if (found < 0) {
            p = nend;
            continue;
        }
        for (int c = 1; c < found; c++)
            vals = strchr(vals + 1, ' ');
        return strtoll(vals + 1, 0, 10);
    }
    return -1;
}

static inline int lo_up(void)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strcpy(ifr.ifr_name, "lo");
    ifr.ifr_flags = 0x1 | 0x8;
    int r = ioctl(fd, SIOCSIFFLAGS, &ifr);
    close(fd);
    return r;
}

/* Writes a sysctl file: 0 or the negative error of the write. */
static inline int write_sysctl(const char *name, const char *text)
{
    char path[96];
    sprintf(path, "/proc/sys/net/ipv4/%s", name);
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -errno;
    int n = write(fd, text, strlen(text));
    int err = n < 0 ? -errno : 0;
    close(fd);
    return err;
}

static inline const char *read_sysctl(const char *name)
{
    static char buf[128];
    char path[96];
    sprintf(path, "/proc/sys/net/ipv4/%s", name);
    if (read_file(path, buf, sizeof(buf)) < 0)
        return "(none)";
    return buf;
}

