/* Address helpers shared by the IPv4 suites. */
#pragma once

#include <string.h>
#include <sys/socket.h>
#include <uapi/asm/in.h>

static inline unsigned short be16(unsigned short v) { return (unsigned short)(v << 8 | v >> 8); }

static inline struct sockaddr_in sin_of(unsigned addr, unsigned short port)
{
    struct sockaddr_in s;
    memset(&s, 0, sizeof(s));
    s.sin_family = AF_INET;
    s.sin_port = be16(port);
    s.sin_addr.s_addr = addr;
    return s;
}
