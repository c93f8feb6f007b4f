/* What the DNS resolver key type and its query share. */
#pragma once

#include <vexlo/cred.h>
#include <vexlo/key.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>

__BEGIN_C
extern const struct cred *dns_resolver_cache;
extern unsigned dns_resolver_debug;
extern struct key_type key_type_dns_resolver;
int dns_query(const char *type, const char *name, size_t namelen, const char *options, char **_result,
              long *_expiry);
__END_C

/* Trace lines, logged only while dns_resolver.debug is set. */
#define kdebug(FMT, ...)                                                              \
    do {                                                                               \
        if (dns_resolver_debug)                                                        \
            printk(KERN_DEBUG "[%-6.6s] " FMT "\n", current->comm, ##__VA_ARGS__);     \
    } while (0)
#define kenter(FMT, ...) kdebug("==> %s(" FMT ")", __func__, ##__VA_ARGS__)
#define kleave(FMT, ...) kdebug("<== %s()" FMT "", __func__, ##__VA_ARGS__)
