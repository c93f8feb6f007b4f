/* Interrupt and time entry points used at start-up. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/atomic.h>
#include <vexlo/bitops.h>
#include <vexlo/hrtimer.h>
#include <vexlo/irq.h>
#include <vexlo/kref.h>
#include <vexlo/types.h>
#include <vexlo/workqueue.h>


/* Request flags (bits 0-3 are a trigger type). */
#define IRQF_TRIGGER_MASK   0xf
#define IRQF_SHARED         0x80
#define IRQF_PROBE_SHARED   0x100
#define __IRQF_TIMER        0x200
#define IRQF_PERCPU         0x400
#define IRQF_NOBALANCING    0x800
#define IRQF_IRQPOLL        0x1000
#define IRQF_ONESHOT        0x2000
#define IRQF_NO_SUSPEND     0x4000
#define IRQF_FORCE_RESUME   0x8000
#define IRQF_NO_THREAD      0x10000
#define IRQF_EARLY_RESUME   0x20000
#define IRQF_COND_SUSPEND   0x40000
#define IRQF_TIMER          (__IRQF_TIMER | IRQF_NO_SUSPEND | IRQF_NO_THREAD)

/* Bits of irqaction.thread_flags. */
#define IRQTF_RUNTHREAD     0
#define IRQTF_WARNED        1
#define IRQTF_AFFINITY      2
#define IRQTF_FORCED_THREAD 3

struct irqaction {
    irq_handler_t handler;
    void *dev_id;
    void *percpu_dev_id;
    struct irqaction *next;
    irq_handler_t thread_fn;
    struct task_struct *thread;
    unsigned int irq;
    unsigned int flags;
    unsigned long thread_flags;
    unsigned long thread_mask;
    const char *name;
    void *dir;
};

/* Softirq numbers, in priority order. */
enum {
    HI_SOFTIRQ = 0,
    TIMER_SOFTIRQ,
    NET_TX_SOFTIRQ,
    NET_RX_SOFTIRQ,
    BLOCK_SOFTIRQ,
    BLOCK_IOPOLL_SOFTIRQ,
    TASKLET_SOFTIRQ,
    SCHED_SOFTIRQ,
    HRTIMER_SOFTIRQ,
    RCU_SOFTIRQ,
    NR_SOFTIRQS
};

struct softirq_action {
    void (*action)(struct softirq_action *);
};

/* Tasklet state bits. */
#define TASKLET_STATE_SCHED 0
#define TASKLET_STATE_RUN   1

struct tasklet_struct {
    struct tasklet_struct *next;
    unsigned long state;
    atomic_t count;
    void (*func)(unsigned long);
    unsigned long data;
};

#define DECLARE_TASKLET(name, fn, d) struct tasklet_struct name = {nullptr, 0, ATOMIC_INIT(0), fn, d}
#define DECLARE_TASKLET_DISABLED(name, fn, d) \
    struct tasklet_struct name = {nullptr, 0, ATOMIC_INIT(1), fn, d}
/* A high-resolution timer whose function runs in softirq context: the
 * hard-interrupt expiry only queues the tasklet. */
struct tasklet_hrtimer {
    struct hrtimer timer;
    struct tasklet_struct tasklet;
    enum hrtimer_restart (*function)(struct hrtimer *);
};

struct cpumask;

/* Notification of an interrupt's affinity changes; the interrupt core
 * holds a reference while registered and calls release at the last put. */
struct irq_affinity_notify {
    unsigned int irq;
    struct kref kref;
    struct work_struct work;  /* runs the notify call in process context */
    void (*notify)(struct irq_affinity_notify *notify, const struct cpumask *mask);
    void (*release)(struct kref *ref);
};

__BEGIN_C
extern const char *const softirq_to_name[NR_SOFTIRQS];
extern bool force_irqthreads;
int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
                         unsigned long flags, const char *name, void *dev);
int setup_irq(unsigned int irq, struct irqaction *act);
int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
                            void *dev_id);
void irq_wake_thread(unsigned int irq, void *dev_id);
irqreturn_t irq_nested_primary_handler(int irq, void *cookie);
void remove_irq(unsigned int irq, struct irqaction *act);
void free_irq(unsigned int irq, void *dev_id);
void disable_irq_nosync(unsigned int irq);
void disable_irq(unsigned int irq);
void enable_irq(unsigned int irq);
void synchronize_irq(unsigned int irq);
bool synchronize_hardirq(unsigned int irq);
int can_request_irq(unsigned int irq, unsigned long irqflags);
int irq_set_irq_wake(unsigned int irq, unsigned int on);
irqreturn_t no_action(int irq, void *cookie);
void __enable_irq(struct irq_desc *desc, unsigned int irq);
void __disable_irq(struct irq_desc *desc, unsigned int irq);
bool disable_hardirq(unsigned int irq);
int irq_get_irqchip_state(unsigned int irq, int which, bool *state);
int irq_set_irqchip_state(unsigned int irq, int which, bool val);
int request_percpu_irq(unsigned int irq, irq_handler_t handler, const char *devname, void *percpu_dev_id);
int setup_percpu_irq(unsigned int irq, struct irqaction *act);
void free_percpu_irq(unsigned int irq, void *percpu_dev_id);
void remove_percpu_irq(unsigned int irq, struct irqaction *act);
void enable_percpu_irq(unsigned int irq, unsigned int type);
void disable_percpu_irq(unsigned int irq);
struct device;
int devm_request_threaded_irq(struct device *dev, unsigned int irq, irq_handler_t handler,
                              irq_handler_t thread_fn, unsigned long irqflags, const char *devname,
                              void *dev_id);
int devm_request_any_context_irq(struct device *dev, unsigned int irq, irq_handler_t handler,
                                 unsigned long irqflags, const char *devname, void *dev_id);
void devm_free_irq(struct device *dev, unsigned int irq, void *dev_id);

void irq_enter(void);
void irq_exit(void);
void open_softirq(int nr, void (*action)(struct softirq_action *));
void raise_softirq(unsigned int nr);
void raise_softirq_irqoff(unsigned int nr);
void __raise_softirq_irqoff(unsigned int nr);
void __do_softirq(void);
void do_softirq(void);
void __local_bh_enable_ip(unsigned long ip, unsigned int cnt);
u32 local_softirq_pending(void);
struct task_struct *this_cpu_ksoftirqd(void);
void __tasklet_schedule(struct tasklet_struct *t);
void __tasklet_hi_schedule(struct tasklet_struct *t);
void __tasklet_hi_schedule_first(struct tasklet_struct *t);
void tasklet_kill_immediate(struct tasklet_struct *t, unsigned int cpu);
void tasklet_hrtimer_init(struct tasklet_hrtimer *ttimer, enum hrtimer_restart (*function)(struct hrtimer *),
                          int which_clock, enum hrtimer_mode mode);
void tasklet_init(struct tasklet_struct *t, void (*func)(unsigned long), unsigned long data);
void tasklet_kill(struct tasklet_struct *t);

void early_irq_init(void);
void init_IRQ(void);
void init_irq_proc(void);
void tick_init(void);
void init_timers(void);
void hrtimers_init(void);
void timekeeping_init(void);
void time_init(void);
void sched_clock_postinit(void);
s64 ktime_get(void);
void calibrate_delay(void);
extern unsigned long loops_per_jiffy;
extern void (*late_time_init)(void);
void random_int_secret_init(void);
void trap_init(void);
int irq_set_affinity_notifier(unsigned int irq, struct irq_affinity_notify *notify);
bool irq_can_set_affinity(unsigned int irq);
int __irq_set_affinity(unsigned int irq, const struct cpumask_word *mask, bool force);
int irq_set_affinity_hint(unsigned int irq, const struct cpumask_word *m);
__END_C

static inline int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
                              const char *name, void *dev)
{
    return request_threaded_irq(irq, handler, nullptr, flags, name, dev);
}

static inline void tasklet_schedule(struct tasklet_struct *t)
{
    if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
        __tasklet_schedule(t);
}
static inline void tasklet_hi_schedule(struct tasklet_struct *t)
{
    if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
        __tasklet_hi_schedule(t);
}
static inline void tasklet_disable_nosync(struct tasklet_struct *t) { atomic_add(1, &t->count); }
static inline void tasklet_enable(struct tasklet_struct *t) { atomic_sub(1, &t->count); }
