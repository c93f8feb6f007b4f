// Keyed hashes of connection tuples: one compression round of MD5 over a
// secret drawn at the first use, plus a 64 ns clock for sequence numbers.
#include <net/secure_seq.h>
#include <asm/barrier.h>
#include <vexlo/cryptohash.h>
#include <vexlo/jump_label.h>
#include <vexlo/ktime.h>
#include <vexlo/netdevice.h>

namespace {

#define NET_SECRET_SIZE 16  // words

u32 net_secret[NET_SECRET_SIZE] __aligned(64);
bool net_secret_drawn;
struct static_key net_secret_once_key = STATIC_KEY_INIT_TRUE;

// Drawn once per run, never stored in the image; concurrent first callers
// wait for the one drawing it.
void net_secret_init(void)
{
    if (READ_ONCE(net_secret_drawn)) {
        smp_rmb();
        return;
    }
    __net_get_random_once(net_secret, sizeof(net_secret), &net_secret_drawn, &net_secret_once_key);
}

// The sequence space of a tuple advances with a 64 ns clock.
u32 seq_scale(u32 seq) { return seq + (u32)((u64)ktime_get_real() >> 6); }

}  // namespace

extern "C" {

u32 secure_tcp_sequence_number(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport)
{
    net_secret_init();
    u32 hash[4] = {(u32)saddr, (u32)daddr, ((u32)(u16)sport << 16) + (u32)(u16)dport, net_secret[15]};
    md5_transform(hash, net_secret);
    return seq_scale(hash[0]);
}

u32 secure_ipv4_port_ephemeral(__be32 saddr, __be32 daddr, __be16 dport)
{
    net_secret_init();
    u32 hash[4] = {(u32)saddr, (u32)daddr, (u32)(u16)dport ^ net_secret[14], net_secret[15]};
    md5_transform(hash, net_secret);
    return hash[0];
}

u32 secure_tcpv6_sequence_number(const __be32 *saddr, const __be32 *daddr, __be16 sport, __be16 dport)
{
    net_secret_init();
    u32 secret[16];
    for (int i = 0; i < 4; i++)
        secret[i] = net_secret[i] + (u32)daddr[i];
    secret[4] = net_secret[4] + (((u32)(u16)sport << 16) + (u32)(u16)dport);
    for (int i = 5; i < 16; i++)
        secret[i] = net_secret[i];
    u32 hash[4] = {(u32)saddr[0], (u32)saddr[1], (u32)saddr[2], (u32)saddr[3]};
    md5_transform(hash, secret);
    return seq_scale(hash[0]);
}

u32 secure_ipv6_port_ephemeral(const __be32 *saddr, const __be32 *daddr, __be16 dport)
{
    net_secret_init();
    u32 secret[16];
    for (int i = 0; i < 4; i++)
        secret[i] = net_secret[i] + (u32)daddr[i];
    secret[4] = net_secret[4] + (u32)(u16)dport;
    for (int i = 5; i < 16; i++)
        secret[i] = net_secret[i];
    u32 hash[4] = {(u32)saddr[0], (u32)saddr[1], (u32)saddr[2], (u32)saddr[3]};
    md5_transform(hash, secret);
    return hash[0];
}

}  // extern "C"
