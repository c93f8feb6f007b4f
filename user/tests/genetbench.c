/* Costs of frames through the Ethernet driver, in virtual time, with the
 * test peer on the cable (tests/system/netpeer echoes protocol 0x88b5 and
 * ignores 0x88b6):
 *   genet_tx_64, genet_tx_1500      a frame sent (64 and 1518 bytes on the
 *                                   wire with the check sequence);
 *   genet_echo_64, genet_echo_1500  a frame sent and an echo received,
 *                                   with 16 frames in flight (less the
 *                                   send cost: the receive side).
 * Reported as "utest: # bench NAME NANOSECONDS ITERATIONS"; the runner
 * turns time into guest instructions. */
#include <fcntl.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <tap.h>
#include <uapi/asm/if_packet.h>
#include <unistd.h>

#include "benchtime.h"
#include "inet_util.h"
#include "nlutil.h"

#define ECHO_PROTO 0x88b5
#define SINK_PROTO 0x88b6
static const unsigned char peer[6] = {2, 0, 0, 0, 0, 1};
static unsigned char self[6];
static int ifindex, sock, sink;
static unsigned char frame_echo[1514], frame_sink[1514], back[1600];
static int payload;

static const char *readfile(const char *path)
{
    static char buf[256];
    buf[0] = 0;
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return buf;
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    buf[n > 0 ? n : 0] = 0;
    return buf;
}

static int hexval(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

static void fill(unsigned char *f, unsigned proto)
{
    memcpy(f, peer, 6);
    memcpy(f + 6, self, 6);
    f[12] = proto >> 8;
    f[13] = proto & 0xff;
    for (int i = 14; i < 1514; i++)
        f[i] = (unsigned char)i;
}

static int send_to(int s, const unsigned char *f)
{
    struct sockaddr_ll to = {.sll_family = AF_PACKET, .sll_ifindex = ifindex, .sll_halen = 6};
    memcpy(to.sll_addr, peer, 6);
    return sendto(s, f, 14 + payload, 0, (struct sockaddr *)&to, sizeof(to)) == 14 + payload;
}

static int tx_one(void) { return send_to(sink, frame_sink); }

/* Sixteen frames kept in flight: each call takes one echo in and sends one
 * frame out, so the peer's turn-around overlaps the work and the figure
 * is the driver's and the stack's cost of one frame each way. */
#define IN_FLIGHT 16
static int in_flight;
static int echo_one(void)
{
    int ok = 1;
    while (in_flight < IN_FLIGHT) {
        ok &= send_to(sock, frame_echo);
        in_flight++;
    }
    ok &= recv(sock, back, sizeof(back), 0) == 14 + payload;
    in_flight--;
    if (send_to(sock, frame_echo))
        in_flight++;
    else
        ok = 0;
    return ok;
}

static int drain(void)
{
    int ok = 1;
    for (; in_flight > 0; in_flight--)
        ok &= recv(sock, back, sizeof(back), 0) == 14 + payload;
    return ok;
}

static int bound(unsigned proto)
{
    int s = socket(AF_PACKET, SOCK_RAW, be16(proto));
    struct sockaddr_ll b = {.sll_family = AF_PACKET, .sll_protocol = be16(proto), .sll_ifindex = ifindex};
    return s >= 0 && bind(s, (struct sockaddr *)&b, sizeof(b)) == 0 ? s : -1;
}

int main(void)
{
    tap_plan("genetbench", 5);
    mkdir("/sys", 0555);
    mount("sysfs", "/sys", "sysfs", 0, 0);
    int nl = nl_open(NETLINK_ROUTE, 0);
    int up = nl_set_link(nl, "eth0", 1);
    for (int i = 0; i < 100 && strncmp(readfile("/sys/class/net/eth0/carrier"), "1", 1); i++) {
        struct timespec ts = {0, 50000000};
        nanosleep(&ts, 0);
    }
    for (const char *d = readfile("/sys/class/net/eth0/ifindex"); *d >= '0' && *d <= '9'; d++)
        ifindex = ifindex * 10 + (*d - '0');
    const char *a = readfile("/sys/class/net/eth0/address");
    for (int i = 0; i < 6 && strlen(a) >= 17; i++)
        self[i] = (unsigned char)(hexval(a[3 * i]) << 4 | hexval(a[3 * i + 1]));
    sock = bound(ECHO_PROTO);
    /* The sink socket only sends: nothing comes back for its protocol. */
    sink = bound(SINK_PROTO);
    fill(frame_echo, ECHO_PROTO);
    fill(frame_sink, SINK_PROTO);
    tap_ok(up == 0 && ifindex > 0 && sock >= 0 && sink >= 0, "eth0 up, sockets bound");

    payload = 46;
    tap_ok(measure("genet_tx_64", tx_one, 64), "64-byte frames sent");
    tap_ok(measure("genet_echo_64", echo_one, 16) && drain(), "64-byte frames echoed");
    payload = 1500;
    tap_ok(measure("genet_tx_1500", tx_one, 64), "1518-byte frames sent");
    tap_ok(measure("genet_echo_1500", echo_one, 16) && drain(), "1518-byte frames echoed");
    return tap_done();
}
