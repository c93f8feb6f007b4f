/* Readiness polling: the table a file's poll operation registers on, and the
 * per-call registrations of select and poll. */
#pragma once

#include <uapi/asm/poll.h>
#include <vexlo/compiler.h>
#include <vexlo/ktime.h>
#include <vexlo/types.h>
#include <vexlo/wait.h>

struct file;
struct poll_table_struct;
struct page;

typedef void (*poll_queue_proc)(struct file *, wait_queue_head_t *, struct poll_table_struct *);

typedef struct poll_table_struct {
    poll_queue_proc queue_fn;  // NULL: report readiness only, register nothing
    unsigned long event_key;   // the events the caller waits for
} poll_table;

/* Events select counts as readable, writable and exceptional. */
#define POLLIN_SET (POLLRDNORM | POLLRDBAND | POLLIN | POLLHUP | POLLERR)
#define POLLOUT_SET (POLLWRBAND | POLLWRNORM | POLLOUT | POLLERR)
#define POLLEX_SET (POLLPRI)
#define DEFAULT_POLLMASK (POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM)
#define POLL_BUSY_LOOP 0x8000

struct poll_entry {
    struct file *file;
    unsigned long event_key;
    wait_queue_t waiter;
    wait_queue_head_t *wait_head;
};

#define N_INLINE_POLL_ENTRIES 18

struct poll_waits {
    poll_table table;
    struct poll_table_entry_page *pages;
    struct task_struct *task;
    int woken;
    int error;
    int inline_used;
    struct poll_entry inline_entries[N_INLINE_POLL_ENTRIES];
};

static inline void poll_wait(struct file *filp, wait_queue_head_t *wait_address, poll_table *p)
{
    if (p && p->queue_fn && wait_address)
        p->queue_fn(filp, wait_address, p);
}
static inline bool poll_does_not_wait(const poll_table *p) { return p == nullptr || p->queue_fn == nullptr; }
static inline unsigned long poll_requested_events(const poll_table *p)
{
    return p ? p->event_key : ~0UL;
}
static inline void init_poll_funcptr(poll_table *pt, poll_queue_proc qproc)
{
    pt->queue_fn = qproc;
    pt->event_key = ~0UL;
}

/* The wake-up key of a pipe or socket event: the poll bits as a pointer. */
#define poll_key(bits) ((void *)(unsigned long)(bits))

__BEGIN_C
void poll_initwait(struct poll_waits *pwq);
void poll_freewait(struct poll_waits *pwq);
int poll_schedule_timeout(struct poll_waits *pwq, int state, ktime_t *expires, unsigned long slack);
int poll_select_set_timeout(struct timespec *to, long sec, long nsec);
long select_estimate_accuracy(struct timespec *tv);
int core_sys_select(int n, u32 *inp, u32 *outp, u32 *exp, struct timespec *end_time);
int do_sys_poll(struct pollfd *ufds, unsigned int nfds, struct timespec *end_time);
long sys_poll(struct pollfd *ufds, unsigned int nfds, int timeout_msecs);
long sys_select(int n, u32 *inp, u32 *outp, u32 *exp, struct timeval *tvp);
long sys_ppoll(struct pollfd *ufds, unsigned int nfds, struct timespec *tsp, const void *sigmask,
               size_t sigsetsize);
long sys_pselect6(int n, u32 *inp, u32 *outp, u32 *exp, struct timespec *tsp, void *sig);
__END_C
