/* Wireless extensions: the per-namespace /proc/net/wireless file. */
#pragma once

struct net;
struct ifreq;

extern "C" {
int wext_proc_init(struct net *net);
void wext_proc_exit(struct net *net);
int wext_handle_ioctl(struct net *net, struct ifreq *ifr, unsigned int cmd, void *arg);
}
