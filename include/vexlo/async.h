#ifndef VEXLO_ASYNC_H
#define VEXLO_ASYNC_H
// Asynchronous function calls: slow, independent start-up steps run in
// parallel on the unbound work queue, with ordered waits by cookie.
#include <vexlo/list.h>
#include <vexlo/types.h>

typedef u64 async_cookie_t;
typedef void (*async_func_t)(void *data, async_cookie_t cookie);

struct async_domain {
    struct list_head pending;  // unfinished entries, cookie order; async_lock
    unsigned registered : 1;   // entries also count in the global pending list
};

#define ASYNC_DOMAIN(name) struct async_domain name = {.pending = LIST_HEAD_INIT(name.pending), .registered = 1}
#define ASYNC_DOMAIN_EXCLUSIVE(name) \
    struct async_domain name = {.pending = LIST_HEAD_INIT(name.pending), .registered = 0}

__BEGIN_C
async_cookie_t async_schedule(async_func_t func, void *data);
async_cookie_t async_schedule_domain(async_func_t func, void *data, struct async_domain *domain);
void async_unregister_domain(struct async_domain *domain);
void async_synchronize_full(void);
void async_synchronize_full_domain(struct async_domain *domain);
void async_synchronize_cookie(async_cookie_t cookie);
void async_synchronize_cookie_domain(async_cookie_t cookie, struct async_domain *domain);
bool current_is_async(void);
__END_C

#endif
