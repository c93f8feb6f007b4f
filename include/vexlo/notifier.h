/* Notifier chains: callbacks sorted by priority, called to announce an
 * event. Atomic chains may be called from any context, blocking chains
 * from process context, raw chains rely on their owner's lock. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/spinlock.h>
#include <vexlo/types.h>

struct notifier_block;
typedef int (*notifier_fn_t)(struct notifier_block *nb, unsigned long action, void *data);

struct notifier_block {
    notifier_fn_t notifier_call;
    struct notifier_block *next;
    int priority;
};

struct atomic_notifier_head {
    spinlock_t lock; /* serialises registration */
    struct notifier_block *head;
};

/* The read-write semaphore of a blocking chain, as its least form: a
 * spinlock held across changes; callers walk without it. */
struct blocking_notifier_head {
    spinlock_t rwsem;
    struct notifier_block *head;
};

struct raw_notifier_head {
    struct notifier_block *head;
};

#define ATOMIC_NOTIFIER_HEAD(name) struct atomic_notifier_head name = {__SPIN_LOCK_UNLOCKED(name.lock), NULL}
#define BLOCKING_NOTIFIER_HEAD(name) struct blocking_notifier_head name = {__SPIN_LOCK_UNLOCKED(name.rwsem), NULL}
#define RAW_NOTIFIER_HEAD(name) struct raw_notifier_head name = {NULL}

#define ATOMIC_INIT_NOTIFIER_HEAD(name) \
    do {                                \
        spin_lock_init(&(name)->lock);  \
        (name)->head = NULL;            \
    } while (0)
#define BLOCKING_INIT_NOTIFIER_HEAD(name) \
    do {                                  \
        spin_lock_init(&(name)->rwsem);   \
        (name)->head = NULL;              \
    } while (0)
#define RAW_INIT_NOTIFIER_HEAD(name) ((name)->head = NULL)

#define NOTIFY_DONE 0x0000
#define NOTIFY_OK 0x0001
#define NOTIFY_STOP_MASK 0x8000
#define NOTIFY_BAD (NOTIFY_STOP_MASK | 0x0002)
#define NOTIFY_STOP (NOTIFY_OK | NOTIFY_STOP_MASK)

static inline int notifier_from_errno(int err)
{
    if (err)
        return NOTIFY_STOP_MASK | (NOTIFY_OK - err);
    return NOTIFY_OK;
}

static inline int notifier_to_errno(int ret)
{
    ret &= ~NOTIFY_STOP_MASK;
    return ret > NOTIFY_OK ? NOTIFY_OK - ret : 0;
}

/* Die events. */
enum die_val {
    DIE_OOPS = 1,
    DIE_FP,
    DIE_TRAP,
    DIE_RI,
    DIE_PAGE_FAULT,
    DIE_BREAK,
    DIE_SSTEPBP,
    DIE_MSAFP,
};

struct pt_regs;
struct die_args {
    struct pt_regs *regs;
    const char *str;
    long err;
    int trapnr;
    int signr;
};

__BEGIN_C
int atomic_notifier_chain_register(struct atomic_notifier_head *nh, struct notifier_block *nb);
int atomic_notifier_chain_unregister(struct atomic_notifier_head *nh, struct notifier_block *nb);
int __atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v,
                                 int nr_to_call, int *nr_calls);
int atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v);

int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *nb);
int blocking_notifier_chain_cond_register(struct blocking_notifier_head *nh,
                                          struct notifier_block *nb);
int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh,
                                       struct notifier_block *nb);
int __blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v,
                                   int nr_to_call, int *nr_calls);
int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v);

int raw_notifier_chain_register(struct raw_notifier_head *nh, struct notifier_block *nb);
int raw_notifier_chain_unregister(struct raw_notifier_head *nh, struct notifier_block *nb);
int __raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v,
                              int nr_to_call, int *nr_calls);
int raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v);

int register_die_notifier(struct notifier_block *nb);
int unregister_die_notifier(struct notifier_block *nb);
int notify_die(enum die_val val, const char *str, struct pt_regs *regs, long err, int trap,
               int sig);

extern struct atomic_notifier_head panic_notifier_list;
__END_C
