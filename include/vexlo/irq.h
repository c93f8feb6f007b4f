/* Interrupt lines: descriptors, controller chips and flow handlers. Every
 * line is an IRQ number below NR_IRQS with one descriptor. */
#pragma once

#include <vexlo/atomic.h>
#include <vexlo/compiler.h>
#include <vexlo/cpumask.h>
#include <vexlo/spinlock.h>
#include <vexlo/types.h>

#define NR_IRQS 160

/* Setting bits of a descriptor (only 0-3 and 8-18 are modifiable). */
#define IRQ_TYPE_NONE         0x0
#define IRQ_TYPE_EDGE_RISING  0x1
#define IRQ_TYPE_EDGE_FALLING 0x2
#define IRQ_TYPE_EDGE_BOTH    0x3
#define IRQ_TYPE_LEVEL_HIGH   0x4
#define IRQ_TYPE_LEVEL_LOW    0x8
#define IRQ_TYPE_LEVEL_MASK   0xc
#define IRQ_TYPE_SENSE_MASK   0xf
#define IRQ_LEVEL             0x100
#define IRQ_PER_CPU           0x200
#define IRQ_NOPROBE           0x400
#define IRQ_NOREQUEST         0x800
#define IRQ_NOAUTOEN          0x1000
#define IRQ_NOBALANCE         0x2000
#define IRQ_MOVE_IN_PROCESS   0x4000
#define IRQ_NESTED_THREAD     0x8000
#define IRQ_NOTHREAD          0x10000
#define IRQ_PER_CPU_DEVID     0x20000
#define IRQ_POLLED            0x40000
#define IRQF_MODIFY_MASK      0x7ff0f

/* State bits of irq_data. */
#define IRQD_TRIGGER_MASK     0xf
#define IRQD_NOBALANCE        0x400
#define IRQD_PER_CPU          0x800
#define IRQD_AFFINITY_SET     0x1000
#define IRQD_LEVEL            0x2000
#define IRQD_WAKEUP           0x4000
#define IRQD_MOVE_IN_PROCESS  0x8000
#define IRQD_DISABLED         0x10000
#define IRQD_MASKED           0x20000
#define IRQD_INPROGRESS       0x40000
#define IRQD_WAKEUP_ARMED     0x80000

/* Core state bits. */
#define IRQS_AUTODETECT   0x1
#define IRQS_SPURIOUS_OFF 0x2
#define IRQS_POLLING      0x8
#define IRQS_ONESHOT      0x20
#define IRQS_REPLAY       0x40
#define IRQS_WAITING      0x80
#define IRQS_PENDING      0x200
#define IRQS_SUSPENDED    0x800

/* Chip flags. */
#define IRQCHIP_SET_TYPE_MASKED   0x1
#define IRQCHIP_EOI_IF_HANDLED    0x2
#define IRQCHIP_MASK_ON_SUSPEND   0x4
#define IRQCHIP_ONOFFLINE_ENABLED 0x8
#define IRQCHIP_SKIP_SET_WAKE     0x10
#define IRQCHIP_ONESHOT_SAFE      0x20
#define IRQCHIP_EOI_THREADED      0x40

/* set_type / set_affinity results. */
#define IRQ_SET_MASK_OK         0
#define IRQ_SET_MASK_OK_NOCOPY  1
#define IRQ_SET_MASK_OK_DONE    2

enum irqreturn { IRQ_NONE = 0, IRQ_HANDLED = 1, IRQ_WAKE_THREAD = 2 };
typedef int irqreturn_t;
typedef irqreturn_t (*irq_handler_t)(int irq, void *cookie);

struct irq_chip;
struct irq_desc;
struct irq_domain;
struct irqaction;
struct module;

/* One bit per processor, in one word. */
struct cpumask_word {
    unsigned long bits;
};

/* A message-signalled interrupt's descriptor, as far as the interrupt
 * core uses it: the first line it was given. */
struct msi_desc {
    unsigned int irq;
};

struct irq_data {
    u32 irq;
    unsigned long hwirq;
    u32 node;
    u32 state;
    const struct irq_chip *chip;
    struct irq_domain *domain;
    void *handler_data;
    void *chip_data;
    struct msi_desc *msi_desc;
    struct cpumask_word affinity;
};

struct irq_chip {
    const char *name;
    unsigned int (*irq_startup)(struct irq_data *data);
    void (*irq_shutdown)(struct irq_data *data);
    void (*irq_enable)(struct irq_data *data);
    void (*irq_disable)(struct irq_data *data);
    void (*irq_ack)(struct irq_data *data);
    void (*irq_mask)(struct irq_data *data);
    void (*irq_mask_ack)(struct irq_data *data);
    void (*irq_unmask)(struct irq_data *data);
    void (*irq_eoi)(struct irq_data *data);
    int (*irq_set_affinity)(struct irq_data *data, const struct cpumask_word *dest, bool force);
    int (*irq_retrigger)(struct irq_data *data);
    int (*irq_set_type)(struct irq_data *data, unsigned int flow_type);
    int (*irq_set_wake)(struct irq_data *data, unsigned int on);
    void (*irq_bus_lock)(struct irq_data *data);
    void (*irq_bus_sync_unlock)(struct irq_data *data);
    void (*irq_cpu_online)(struct irq_data *data);
    void (*irq_cpu_offline)(struct irq_data *data);
    void (*platform_slots[5])(struct irq_data *data);
    void (*irq_print_chip)(struct irq_data *data, void *seq_file);
    int (*irq_request_resources)(struct irq_data *data);
    void (*irq_release_resources)(struct irq_data *data);
    void (*irq_compose_msi_msg)(struct irq_data *data, void *msg);
    void (*unused_slot)(struct irq_data *data);
    int (*irq_get_irqchip_state)(struct irq_data *data, int which, bool *state);
    int (*irq_set_irqchip_state)(struct irq_data *data, int which, bool state);
    u32 flags;
};

typedef void (*irq_flow_handler_t)(unsigned int irq, struct irq_desc *desc);

struct irq_desc {
    struct irq_data irq_data;
    u32 *cpu_counts;  // per-CPU
    irq_flow_handler_t handle_irq;
    struct irqaction *action;
    u32 settings;
    u32 core_state;
    u32 depth;
    u32 wake_depth;
    u32 irq_count;
    unsigned long last_unhandled;
    u32 irqs_unhandled;
    atomic_t threads_handled;
    int threads_handled_last;
    raw_spinlock_t lock;
    struct cpumask_word *percpu_enabled;
    const struct cpumask_word *affinity_hint;
    void *affinity_notify;
    unsigned long threads_oneshot;
    atomic_t threads_active;
    void *wait_for_threads;
    u32 nr_actions, no_suspend_depth, cond_suspend_depth, force_resume_depth;
    void *dir;
    struct module *owner;
    const char *name;
} __aligned(64);

__BEGIN_C
extern struct irq_desc irq_desc[NR_IRQS];
extern int nr_irqs;
extern struct cpumask_word irq_default_affinity;
extern struct irq_chip no_irq_chip;
extern struct irq_chip dummy_irq_chip;

struct irq_desc *irq_to_desc(unsigned int irq);
int generic_handle_irq(unsigned int irq);
void do_IRQ(unsigned int irq);
struct irq_desc *__irq_get_desc_lock(unsigned int irq, unsigned long *flags, bool bus,
                                     unsigned int check);
void __irq_put_desc_unlock(struct irq_desc *desc, unsigned long flags, bool bus);
int irq_set_percpu_devid(unsigned int irq);
unsigned int kstat_irqs_cpu(unsigned int irq, int cpu);
unsigned int kstat_irqs(unsigned int irq);
unsigned int kstat_irqs_usr(unsigned int irq);
void kstat_incr_irq_this_cpu(unsigned int irq);
int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, struct module *owner);
void irq_free_descs(unsigned int from, unsigned int cnt);
void irq_mark_irq(unsigned int irq);
unsigned int irq_get_next_irq(unsigned int offset);
void handle_bad_irq(unsigned int irq, struct irq_desc *desc);
void ack_bad_irq(unsigned int irq);
void arch_early_irq_init_hook(void);

int irq_set_chip(unsigned int irq, const struct irq_chip *chip);
int irq_set_handler_data(unsigned int irq, void *data);
int irq_set_chip_data(unsigned int irq, void *data);
int irq_set_msi_desc_off(unsigned int irq_base, unsigned int irq_offset, struct msi_desc *entry);
int irq_set_msi_desc(unsigned int irq, struct msi_desc *entry);
int irq_set_irq_type(unsigned int irq, unsigned int type);
struct irq_data *irq_get_irq_data(unsigned int irq);
void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set);
void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char *name);
void irq_set_chip_and_handler_name(unsigned int irq, const struct irq_chip *chip,
                                   irq_flow_handler_t handle, const char *name);
int irq_set_affinity(unsigned int irq, const struct cpumask_word *mask);
void irq_enter(void);
void irq_exit(void);
int irq_startup(struct irq_desc *desc, bool resend);
void irq_shutdown(struct irq_desc *desc);
void irq_enable(struct irq_desc *desc);
void irq_disable(struct irq_desc *desc);
void irq_percpu_enable(struct irq_desc *desc, unsigned int cpu);
void irq_percpu_disable(struct irq_desc *desc, unsigned int cpu);
void mask_irq(struct irq_desc *desc);
void unmask_irq(struct irq_desc *desc);
int __irq_set_trigger(struct irq_desc *desc, unsigned int irq, unsigned long flags);
int irq_chip_compose_msi_msg(struct irq_data *data, void *msg);
int handle_irq_event(struct irq_desc *desc);
int handle_irq_event_percpu(struct irq_desc *desc, struct irqaction *action);
void handle_level_irq(unsigned int irq, struct irq_desc *desc);
void handle_edge_irq(unsigned int irq, struct irq_desc *desc);
void handle_fasteoi_irq(unsigned int irq, struct irq_desc *desc);
void handle_simple_irq(unsigned int irq, struct irq_desc *desc);
void handle_percpu_irq(unsigned int irq, struct irq_desc *desc);
void handle_percpu_devid_irq(unsigned int irq, struct irq_desc *desc);
void handle_nested_irq(unsigned int irq);
void note_interrupt(unsigned int irq, struct irq_desc *desc, int action_ret);
void check_irq_resend(struct irq_desc *desc, unsigned int irq);
__END_C

static inline void irq_set_chip_and_handler(unsigned int irq, const struct irq_chip *chip,
                                            irq_flow_handler_t handle)
{
    irq_set_chip_and_handler_name(irq, chip, handle, nullptr);
}
static inline void irq_set_handler(unsigned int irq, irq_flow_handler_t handle)
{
    __irq_set_handler(irq, handle, 0, nullptr);
}
static inline void irq_set_chained_handler(unsigned int irq, irq_flow_handler_t handle)
{
    __irq_set_handler(irq, handle, 1, nullptr);
}
static inline void irq_set_status_flags(unsigned int irq, unsigned long set)
{
    irq_modify_status(irq, 0, set);
}
static inline void irq_clear_status_flags(unsigned int irq, unsigned long clr)
{
    irq_modify_status(irq, clr, 0);
}
static inline void irq_set_noprobe(unsigned int irq) { irq_modify_status(irq, 0, IRQ_NOPROBE); }
static inline void *irq_data_get_irq_chip_data(struct irq_data *d) { return d->chip_data; }
static inline u32 irqd_get_trigger_type(struct irq_data *d) { return d->state & IRQD_TRIGGER_MASK; }
static inline bool irqd_irq_disabled(struct irq_data *d) { return d->state & IRQD_DISABLED; }
static inline bool irqd_irq_masked(struct irq_data *d) { return d->state & IRQD_MASKED; }
static inline bool irqd_irq_inprogress(struct irq_data *d) { return d->state & IRQD_INPROGRESS; }

#include <vexlo/irqdomain.h>
