/* Power management: the device sleep phases, runtime power management,
 * device and system quality-of-service constraints, and system suspend. */
#pragma once

#include <vexlo/device.h>
#include <vexlo/jiffies.h>
#include <vexlo/ktime.h>
#include <vexlo/notifier.h>
#include <vexlo/plist.h>

/* Transition events. */
#define PM_EVENT_INVALID (-1)
#define PM_EVENT_ON 0x0000
#define PM_EVENT_FREEZE 0x0001
#define PM_EVENT_HIBERNATE 0x0004
#define PM_EVENT_QUIESCE 0x0008
#define PM_EVENT_RESUME 0x0010
#define PM_EVENT_THAW 0x0020
#define PM_EVENT_RESTORE 0x0040
#define PM_EVENT_RECOVER 0x0080

#define PMSG_SUSPEND ((struct pm_message){PM_EVENT_SUSPEND})
#define PMSG_RESUME ((struct pm_message){PM_EVENT_RESUME})
#define PMSG_ON ((struct pm_message){PM_EVENT_ON})

/* Runtime status and requests. */
enum rpm_status { RPM_ACTIVE = 0, RPM_RESUMING, RPM_SUSPENDED, RPM_SUSPENDING };
enum rpm_request { RPM_REQ_NONE = 0, RPM_REQ_IDLE, RPM_REQ_SUSPEND, RPM_REQ_AUTOSUSPEND, RPM_REQ_RESUME };

/* Flags of the runtime entry points. */
#define RPM_ASYNC 0x01
#define RPM_NOWAIT 0x02
#define RPM_GET_PUT 0x04
#define RPM_AUTO 0x08

/* System sleep states. */
typedef int suspend_state_t;
#define PM_SUSPEND_ON 0
#define PM_SUSPEND_FREEZE 1
#define PM_SUSPEND_STANDBY 2
#define PM_SUSPEND_MEM 3
#define PM_SUSPEND_MIN PM_SUSPEND_FREEZE
#define PM_SUSPEND_MAX 4

/* Notifier events of the power-management chain. */
#define PM_HIBERNATION_PREPARE 0x0001
#define PM_POST_HIBERNATION 0x0002
#define PM_SUSPEND_PREPARE 0x0003
#define PM_POST_SUSPEND 0x0004
#define PM_RESTORE_PREPARE 0x0005
#define PM_POST_RESTORE 0x0006

struct platform_suspend_ops {
    int (*valid)(suspend_state_t state);
    int (*begin)(suspend_state_t state);
    int (*prepare)(void);
    int (*prepare_late)(void);
    int (*enter)(suspend_state_t state);
    void (*wake)(void);
    void (*finish)(void);
    bool (*suspend_again)(void);
    void (*end)(void);
    void (*recover)(void);
};

struct platform_freeze_ops {
    int (*begin)(void);
    int (*prepare)(void);
    void (*restore)(void);
    void (*end)(void);
};

enum suspend_stat_step {
    SUSPEND_FREEZE = 1,
    SUSPEND_PREPARE,
    SUSPEND_SUSPEND,
    SUSPEND_SUSPEND_LATE,
    SUSPEND_SUSPEND_NOIRQ,
    SUSPEND_RESUME_NOIRQ,
    SUSPEND_RESUME_EARLY,
    SUSPEND_RESUME
};

#define REC_FAILED_NUM 2
struct suspend_stats {
    int success;
    int fail;
    int failed_freeze;
    int failed_prepare;
    int failed_suspend;
    int failed_suspend_late;
    int failed_suspend_noirq;
    int failed_resume;
    int failed_resume_early;
    int failed_resume_noirq;
    int last_failed_dev;
    char failed_devs[REC_FAILED_NUM][40];
    int last_failed_errno;
    int errno_[REC_FAILED_NUM];
    int last_failed_step;
    enum suspend_stat_step failed_steps[REC_FAILED_NUM];
};

/* Quality-of-service constraint sets. */
enum pm_qos_type { PM_QOS_UNITIALIZED, PM_QOS_MAX, PM_QOS_MIN, PM_QOS_SUM };
enum pm_qos_req_action { PM_QOS_ADD_REQ, PM_QOS_UPDATE_REQ, PM_QOS_REMOVE_REQ };

#define PM_QOS_RESERVED 0
#define PM_QOS_CPU_DMA_LATENCY 1
#define PM_QOS_NETWORK_LATENCY 2
#define PM_QOS_NETWORK_THROUGHPUT 3
#define PM_QOS_MEMORY_BANDWIDTH 4
#define PM_QOS_NUM_CLASSES 5
#define PM_QOS_DEFAULT_VALUE (-1)

#define PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE 2000000000
#define PM_QOS_NETWORK_LAT_DEFAULT_VALUE 2000000000
#define PM_QOS_NETWORK_THROUGHPUT_DEFAULT_VALUE 0
#define PM_QOS_MEMORY_BANDWIDTH_DEFAULT_VALUE 0
#define PM_QOS_RESUME_LATENCY_DEFAULT_VALUE 0
#define PM_QOS_LATENCY_TOLERANCE_DEFAULT_VALUE 0
#define PM_QOS_LATENCY_TOLERANCE_NO_CONSTRAINT (-1)
#define PM_QOS_LATENCY_ANY ((s32)(~(u32)0 >> 1))

#define PM_QOS_FLAG_NO_POWER_OFF (1 << 0)
#define PM_QOS_FLAG_REMOTE_WAKEUP (1 << 1)

struct pm_qos_constraints {
    struct plist_head list;
    s32 target_value;
    s32 default_value;
    s32 no_constraint_value;
    enum pm_qos_type type;
    struct blocking_notifier_head *notifiers;
};

struct pm_qos_flags_request {
    struct list_head node;
    s32 flags;
};

struct pm_qos_flags {
    struct list_head list;
    s32 effective_flags;
};

struct pm_qos_request {
    struct plist_node node;
    int pm_qos_class;
    struct delayed_work work;
};

enum dev_pm_qos_req_type { DEV_PM_QOS_RESUME_LATENCY = 1, DEV_PM_QOS_LATENCY_TOLERANCE, DEV_PM_QOS_FLAGS };

struct dev_pm_qos_request {
    enum dev_pm_qos_req_type type;
    union {
        struct plist_node pnode;
        struct pm_qos_flags_request flr;
    } data;
    struct device *dev;
};

struct dev_pm_qos {
    struct pm_qos_constraints resume_latency;
    struct pm_qos_constraints latency_tolerance;
    struct pm_qos_flags flags;
    struct dev_pm_qos_request *resume_latency_req;
    struct dev_pm_qos_request *latency_tolerance_req;
    struct dev_pm_qos_request *flags_req;
};

enum pm_qos_flags_status { PM_QOS_FLAGS_UNDEFINED = -1, PM_QOS_FLAGS_NONE, PM_QOS_FLAGS_SOME, PM_QOS_FLAGS_ALL };

/* Per-device subsystem data with its clock list. */
struct pm_subsys_data {
    spinlock_t lock;  // guards clock_list
    unsigned int refcount;
    struct list_head clock_list;
};

__BEGIN_C
extern struct workqueue_struct *pm_wq;
extern bool pm_async_enabled;
extern struct suspend_stats suspend_stats;
extern unsigned int freeze_timeout_msecs;
extern struct kobject *power_kobj;

/* Sleep phases of devices. */
void device_pm_sleep_init(struct device *dev);
void dpm_for_each_dev(void *data, void (*fn)(struct device *, void *));
int device_pm_wait_for_dev(struct device *sub, struct device *dev);
int dpm_suspend_start(pm_message_t state);
int dpm_prepare(pm_message_t state);
int dpm_suspend(pm_message_t state);
int dpm_suspend_end(pm_message_t state);
int dpm_suspend_late(pm_message_t state);
int dpm_suspend_noirq(pm_message_t state);
void dpm_resume_start(pm_message_t state);
void dpm_resume_noirq(pm_message_t state);
void dpm_resume_early(pm_message_t state);
void dpm_resume(pm_message_t state);
void dpm_complete(pm_message_t state);
void dpm_resume_end(pm_message_t state);
void __suspend_report_result(const char *function, void *fn, int ret);
const char *pm_verb(int event);

/* Runtime power management. */
int __pm_runtime_idle(struct device *dev, int rpmflags);
int __pm_runtime_suspend(struct device *dev, int rpmflags);
int __pm_runtime_resume(struct device *dev, int rpmflags);
int pm_schedule_suspend(struct device *dev, unsigned int delay);
int __pm_runtime_set_status(struct device *dev, unsigned int status);
int pm_runtime_barrier(struct device *dev);
void __pm_runtime_disable(struct device *dev, bool check_resume);
void pm_runtime_enable(struct device *dev);
void pm_runtime_forbid(struct device *dev);
void pm_runtime_allow(struct device *dev);
void pm_runtime_no_callbacks(struct device *dev);
void pm_runtime_irq_safe(struct device *dev);
void pm_runtime_set_autosuspend_delay(struct device *dev, int delay);
void __pm_runtime_use_autosuspend(struct device *dev, bool use);
unsigned long pm_runtime_autosuspend_expiration(struct device *dev);
int pm_runtime_force_suspend(struct device *dev);
int pm_runtime_force_resume(struct device *dev);
void pm_runtime_set_memalloc_noio(struct device *dev, bool enable);
void pm_runtime_init(struct device *dev);
void pm_runtime_remove(struct device *dev);
void update_pm_runtime_accounting(struct device *dev);

/* Attributes of the "power" directory. */
void rpm_sysfs_remove(struct device *dev);
int wakeup_sysfs_add(struct device *dev);
void wakeup_sysfs_remove(struct device *dev);
int pm_qos_sysfs_add_resume_latency(struct device *dev);
void pm_qos_sysfs_remove_resume_latency(struct device *dev);
int pm_qos_sysfs_add_flags(struct device *dev);
void pm_qos_sysfs_remove_flags(struct device *dev);

/* Wake-up: what system sleep and the device phases ask. */
bool pm_wakeup_pending(void);
void pm_system_wakeup(void);
void pm_wakeup_clear(void);
bool pm_get_wakeup_count(unsigned int *count, bool block);
bool pm_save_wakeup_count(unsigned int count);
void pm_print_active_wakeup_sources(void);
extern bool events_check_enabled;
int device_wakeup_enable(struct device *dev);
int device_wakeup_disable(struct device *dev);
int device_set_wakeup_enable(struct device *dev, bool enable);
int device_init_wakeup(struct device *dev, bool enable);
void pm_stay_awake(struct device *dev);
void pm_relax(struct device *dev);
void pm_wakeup_event(struct device *dev, unsigned int msec);

/* System suspend. */
int register_pm_notifier(struct notifier_block *nb);
int unregister_pm_notifier(struct notifier_block *nb);
int pm_notifier_call_chain(unsigned long val);
void suspend_set_ops(const struct platform_suspend_ops *ops);
void freeze_set_ops(const struct platform_freeze_ops *ops);
int suspend_valid_only_mem(suspend_state_t state);
int pm_suspend(suspend_state_t state);
void freeze_wake(void);
void arch_suspend_disable_irqs(void);
void arch_suspend_enable_irqs(void);
void suspend_device_irqs(void);
void resume_device_irqs(void);

/* Quality-of-service constraints. */
int pm_qos_update_target(struct pm_qos_constraints *c, struct plist_node *node, enum pm_qos_req_action action,
                         int value);
bool pm_qos_update_flags(struct pm_qos_flags *pqf, struct pm_qos_flags_request *req,
                         enum pm_qos_req_action action, s32 val);
s32 pm_qos_read_value(struct pm_qos_constraints *c);
int pm_qos_request(int pm_qos_class);
int pm_qos_request_active(struct pm_qos_request *req);
void pm_qos_add_request(struct pm_qos_request *req, int pm_qos_class, s32 value);
void pm_qos_update_request(struct pm_qos_request *req, s32 new_value);
void pm_qos_update_request_timeout(struct pm_qos_request *req, s32 new_value, unsigned long timeout_us);
void pm_qos_remove_request(struct pm_qos_request *req);
int pm_qos_add_notifier(int pm_qos_class, struct notifier_block *notifier);
int pm_qos_remove_notifier(int pm_qos_class, struct notifier_block *notifier);

int dev_pm_qos_add_request(struct device *dev, struct dev_pm_qos_request *req, enum dev_pm_qos_req_type type,
                           s32 value);
int dev_pm_qos_update_request(struct dev_pm_qos_request *req, s32 new_value);
int dev_pm_qos_remove_request(struct dev_pm_qos_request *req);
int dev_pm_qos_add_ancestor_request(struct device *dev, struct dev_pm_qos_request *req,
                                    enum dev_pm_qos_req_type type, s32 value);
int dev_pm_qos_add_notifier(struct device *dev, struct notifier_block *notifier);
int dev_pm_qos_remove_notifier(struct device *dev, struct notifier_block *notifier);
int dev_pm_qos_add_global_notifier(struct notifier_block *notifier);
int dev_pm_qos_remove_global_notifier(struct notifier_block *notifier);
s32 __dev_pm_qos_read_value(struct device *dev);
s32 dev_pm_qos_read_value(struct device *dev);
enum pm_qos_flags_status __dev_pm_qos_flags(struct device *dev, s32 mask);
enum pm_qos_flags_status dev_pm_qos_flags(struct device *dev, s32 mask);
int dev_pm_qos_expose_latency_limit(struct device *dev, s32 value);
void dev_pm_qos_hide_latency_limit(struct device *dev);
int dev_pm_qos_expose_flags(struct device *dev, s32 value);
void dev_pm_qos_hide_flags(struct device *dev);
int dev_pm_qos_update_flags(struct device *dev, s32 mask, bool set);
s32 dev_pm_qos_get_user_latency_tolerance(struct device *dev);
int dev_pm_qos_update_user_latency_tolerance(struct device *dev, s32 val);
void dev_pm_qos_constraints_destroy(struct device *dev);
int dev_pm_domain_attach(struct device *dev, bool power_on);
void dev_pm_domain_detach(struct device *dev, bool power_off);
__END_C

static inline int pm_runtime_get_sync(struct device *dev) { return __pm_runtime_resume(dev, RPM_GET_PUT); }
static inline int pm_runtime_get(struct device *dev) { return __pm_runtime_resume(dev, RPM_GET_PUT | RPM_ASYNC); }
static inline int pm_runtime_put(struct device *dev) { return __pm_runtime_idle(dev, RPM_GET_PUT | RPM_ASYNC); }
static inline int pm_runtime_put_sync(struct device *dev) { return __pm_runtime_idle(dev, RPM_GET_PUT); }
static inline int pm_runtime_put_autosuspend(struct device *dev)
{
    return __pm_runtime_suspend(dev, RPM_GET_PUT | RPM_ASYNC | RPM_AUTO);
}
static inline void pm_runtime_get_noresume(struct device *dev) { atomic_inc(&dev->power.usage_count); }
static inline void pm_runtime_put_noidle(struct device *dev) { atomic_add_unless(&dev->power.usage_count, -1, 0); }
static inline int pm_runtime_idle(struct device *dev) { return __pm_runtime_idle(dev, 0); }
static inline int pm_runtime_suspend(struct device *dev) { return __pm_runtime_suspend(dev, 0); }
static inline int pm_runtime_resume(struct device *dev) { return __pm_runtime_resume(dev, 0); }
static inline int pm_request_idle(struct device *dev) { return __pm_runtime_idle(dev, RPM_ASYNC); }
static inline int pm_request_resume(struct device *dev) { return __pm_runtime_resume(dev, RPM_ASYNC); }
static inline int pm_runtime_set_active(struct device *dev) { return __pm_runtime_set_status(dev, RPM_ACTIVE); }
static inline void pm_runtime_set_suspended(struct device *dev) { (void)__pm_runtime_set_status(dev, RPM_SUSPENDED); }
static inline void pm_runtime_disable(struct device *dev) { __pm_runtime_disable(dev, true); }
static inline void pm_runtime_use_autosuspend(struct device *dev) { __pm_runtime_use_autosuspend(dev, true); }
static inline void pm_runtime_dont_use_autosuspend(struct device *dev) { __pm_runtime_use_autosuspend(dev, false); }
static inline bool pm_runtime_enabled(struct device *dev) { return !dev->power.disable_depth; }
static inline bool pm_runtime_suspended(struct device *dev)
{
    return dev->power.runtime_status == RPM_SUSPENDED && !dev->power.disable_depth;
}
static inline bool pm_runtime_status_suspended(struct device *dev) { return dev->power.runtime_status == RPM_SUSPENDED; }
static inline void pm_runtime_mark_last_busy(struct device *dev) { WRITE_ONCE(dev->power.last_busy, jiffies); }
static inline bool device_may_wakeup(struct device *dev) { return dev->power.can_wakeup && dev->power.wakeup; }
static inline s32 dev_pm_qos_requested_resume_latency(struct device *dev)
{
    return dev->power.qos->resume_latency_req->data.pnode.prio;
}
static inline s32 dev_pm_qos_requested_flags(struct device *dev) { return dev->power.qos->flags_req->data.flr.flags; }

/* Forwarders a bus or power domain puts in its own table: each calls the
 * bound driver's callback of the same name (0 when there is none). */
__BEGIN_C
int pm_generic_runtime_suspend(struct device *dev);
int pm_generic_runtime_resume(struct device *dev);
int pm_generic_prepare(struct device *dev);
int pm_generic_suspend(struct device *dev);
int pm_generic_suspend_late(struct device *dev);
int pm_generic_suspend_noirq(struct device *dev);
int pm_generic_resume(struct device *dev);
int pm_generic_resume_early(struct device *dev);
int pm_generic_resume_noirq(struct device *dev);
int pm_generic_freeze(struct device *dev);
int pm_generic_freeze_late(struct device *dev);
int pm_generic_freeze_noirq(struct device *dev);
int pm_generic_thaw(struct device *dev);
int pm_generic_thaw_early(struct device *dev);
int pm_generic_thaw_noirq(struct device *dev);
int pm_generic_poweroff(struct device *dev);
int pm_generic_poweroff_late(struct device *dev);
int pm_generic_poweroff_noirq(struct device *dev);
int pm_generic_restore(struct device *dev);
int pm_generic_restore_early(struct device *dev);
int pm_generic_restore_noirq(struct device *dev);
void pm_generic_complete(struct device *dev);
__END_C
