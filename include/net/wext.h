/* Wireless extensions: the per-namespace /proc/net/wireless file. */
#pragma once

struct net;

extern "C" {
int wext_proc_init(struct net *net);
void wext_proc_exit(struct net *net);
}
