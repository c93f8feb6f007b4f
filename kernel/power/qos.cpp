// Quality-of-service limits that power saving must respect: each class
// keeps its requests in a priority-sorted list and publishes one aggregate
// (the smallest, the largest or the sum) to readers and to its notifier
// chain. Programs hold requests through one misc device per class for as
// long as they keep it open. Device constraints use the same lists.
#include <asm/uaccess.h>
#include <vexlo/bug.h>
#include <vexlo/debugfs.h>
#include <vexlo/errno.h>
#include <vexlo/fs.h>
#include <vexlo/init.h>
#include <vexlo/kstrtox.h>
#include <vexlo/miscdevice.h>
#include <vexlo/pm.h>
#include <vexlo/printk.h>
#include <vexlo/seq_file.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

extern "C" {

DEFINE_SPINLOCK(pm_qos_lock);  // guards every constraint list and aggregate

struct pm_qos_object {
    struct pm_qos_constraints *constraints;
    struct miscdevice pm_qos_power_miscdev;
    const char *name;
};

BLOCKING_NOTIFIER_HEAD(cpu_dma_lat_notifier);
BLOCKING_NOTIFIER_HEAD(network_lat_notifier);
BLOCKING_NOTIFIER_HEAD(network_throughput_notifier);
BLOCKING_NOTIFIER_HEAD(memory_bandwidth_notifier);

struct pm_qos_constraints cpu_dma_constraints = {
    PLIST_HEAD_INIT(cpu_dma_constraints.list), PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE,
    PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE,          PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE,
    PM_QOS_MIN,                                &cpu_dma_lat_notifier};
struct pm_qos_constraints network_lat_constraints = {
    PLIST_HEAD_INIT(network_lat_constraints.list), PM_QOS_NETWORK_LAT_DEFAULT_VALUE,
    PM_QOS_NETWORK_LAT_DEFAULT_VALUE,              PM_QOS_NETWORK_LAT_DEFAULT_VALUE,
    PM_QOS_MIN,                                    &network_lat_notifier};
struct pm_qos_constraints network_tput_constraints = {
    PLIST_HEAD_INIT(network_tput_constraints.list), PM_QOS_NETWORK_THROUGHPUT_DEFAULT_VALUE,
    PM_QOS_NETWORK_THROUGHPUT_DEFAULT_VALUE,        PM_QOS_NETWORK_THROUGHPUT_DEFAULT_VALUE,
    PM_QOS_MAX,                                     &network_throughput_notifier};
struct pm_qos_constraints memory_bw_constraints = {
    PLIST_HEAD_INIT(memory_bw_constraints.list), PM_QOS_MEMORY_BANDWIDTH_DEFAULT_VALUE,
    PM_QOS_MEMORY_BANDWIDTH_DEFAULT_VALUE,       PM_QOS_MEMORY_BANDWIDTH_DEFAULT_VALUE,
    PM_QOS_SUM,                                  &memory_bandwidth_notifier};

extern const struct file_operations pm_qos_power_fops;

struct pm_qos_object null_pm_qos = {nullptr, {}, ""};
struct pm_qos_object cpu_dma_pm_qos = {&cpu_dma_constraints, {}, "cpu_dma_latency"};
struct pm_qos_object network_lat_pm_qos = {&network_lat_constraints, {}, "network_latency"};
struct pm_qos_object network_throughput_pm_qos = {&network_tput_constraints, {}, "network_throughput"};
struct pm_qos_object memory_bandwidth_pm_qos = {&memory_bw_constraints, {}, "memory_bandwidth"};

struct pm_qos_object *pm_qos_array[PM_QOS_NUM_CLASSES] = {
    &null_pm_qos, &cpu_dma_pm_qos, &network_lat_pm_qos, &network_throughput_pm_qos, &memory_bandwidth_pm_qos,
};

s32 pm_qos_get_value(struct pm_qos_constraints *c)
{
    if (plist_head_empty(&c->list))
        return c->no_constraint_value;
    switch (c->type) {
    case PM_QOS_MIN:
        return plist_first(&c->list)->prio;
    case PM_QOS_MAX:
        return plist_last(&c->list)->prio;
    case PM_QOS_SUM: {
        s32 total = 0;
        struct plist_node *node;
        plist_for_each(node, &c->list) total += node->prio;
        return total;
    }
    default:
        // A set is always given a type.
        BUG();
    }
}

void pm_qos_work_fn(struct work_struct *work)
{
    auto *req = container_of(to_delayed_work(work), struct pm_qos_request, work);
    if (req->node.prio != PM_QOS_DEFAULT_VALUE)
        pm_qos_update_target(pm_qos_array[req->pm_qos_class]->constraints, &req->node, PM_QOS_UPDATE_REQ,
                             PM_QOS_DEFAULT_VALUE);
}

void __pm_qos_update_request(struct pm_qos_request *req, s32 new_value)
{
    if (new_value != req->node.prio)
        pm_qos_update_target(pm_qos_array[req->pm_qos_class]->constraints, &req->node, PM_QOS_UPDATE_REQ,
                             new_value);
}

int find_pm_qos_object_by_minor(int minor)
{
    for (int i = PM_QOS_CPU_DMA_LATENCY; i < PM_QOS_NUM_CLASSES; i++)
        if (minor == pm_qos_array[i]->pm_qos_power_miscdev.minor)
            return i;
    return -1;
}

int pm_qos_power_open(struct inode *inode, struct file *filp)
{
    int pm_qos_class = find_pm_qos_object_by_minor(iminor(inode));
    if (pm_qos_class < PM_QOS_CPU_DMA_LATENCY)
        return -EPERM;
    auto *req = static_cast<struct pm_qos_request *>(kzalloc(sizeof(struct pm_qos_request), GFP_KERNEL));
    if (!req)
        return -ENOMEM;
    pm_qos_add_request(req, pm_qos_class, PM_QOS_DEFAULT_VALUE);
    filp->private_data = req;
    return 0;
}

int pm_qos_power_release(struct inode *inode, struct file *filp)
{
    auto *req = static_cast<struct pm_qos_request *>(filp->private_data);
    pm_qos_remove_request(req);
    kfree(req);
    return 0;
}

ssize_t pm_qos_power_read(struct file *filp, char *buf, size_t count, loff_t *f_pos)
{
    auto *req = static_cast<struct pm_qos_request *>(filp->private_data);
    if (!req || !pm_qos_request_active(req))
        return -EINVAL;
    unsigned long flags;
    spin_lock_irqsave(&pm_qos_lock, flags);
    s32 value = pm_qos_get_value(pm_qos_array[req->pm_qos_class]->constraints);
    spin_unlock_irqrestore(&pm_qos_lock, flags);
    return simple_read_from_buffer(buf, count, f_pos, &value, sizeof(s32));
}

ssize_t pm_qos_power_write(struct file *filp, const char *buf, size_t count, loff_t *f_pos)
{
    s32 value;
    if (count == sizeof(s32)) {
        if (copy_from_user(&value, buf, sizeof(s32)))
            return -EFAULT;
    } else {
        int ret = kstrtoint_from_user(buf, count, 16, &value);
        if (ret)
            return ret;
    }
    pm_qos_update_request(static_cast<struct pm_qos_request *>(filp->private_data), value);
    return count;
}

const struct file_operations pm_qos_power_fops = {
    .llseek = noop_llseek,
    .read = pm_qos_power_read,
    .write = pm_qos_power_write,
    .open = pm_qos_power_open,
    .release = pm_qos_power_release,
};

int pm_qos_dbg_show_requests(struct seq_file *s, void *unused)
{
    auto *qos = static_cast<struct pm_qos_object *>(s->private_);
    if (IS_ERR_OR_NULL(qos)) {
        printk(KERN_ERR "%s: bad qos param!\n", __func__);
        return -EINVAL;
    }
    struct pm_qos_constraints *c = qos->constraints;
    if (IS_ERR_OR_NULL(c)) {
        printk(KERN_ERR "%s: Bad constraints on qos?\n", __func__);
        return -EINVAL;
    }
    unsigned long flags;
    spin_lock_irqsave(&pm_qos_lock, flags);
    if (plist_head_empty(&c->list)) {
        seq_puts(s, "Empty!\n");
    } else {
        const char *type;
        switch (c->type) {
        case PM_QOS_MIN:
            type = "Minimum";
            break;
        case PM_QOS_MAX:
            type = "Maximum";
            break;
        case PM_QOS_SUM:
            type = "Sum";
            break;
        default:
            type = "Unknown";
        }
        int tot_reqs = 0, active_reqs = 0;
        struct pm_qos_request *req;
        plist_for_each_entry(req, &c->list, node)
        {
            const char *state = "Default";
            if (req->node.prio != c->default_value) {
                active_reqs++;
                state = "Active";
            }
            tot_reqs++;
            seq_printf(s, "%d: %d: %s\n", tot_reqs, req->node.prio, state);
        }
        seq_printf(s, "Type=%s, Value=%d, Requests: active=%d / total=%d\n", type, pm_qos_get_value(c),
                   active_reqs, tot_reqs);
    }
    spin_unlock_irqrestore(&pm_qos_lock, flags);
    return 0;
}

int pm_qos_dbg_open(struct inode *inode, struct file *file)
{
    return single_open(file, pm_qos_dbg_show_requests, inode->i_private);
}

const struct file_operations pm_qos_debug_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = pm_qos_dbg_open,
    .release = single_release,
};

int pm_qos_power_init(void)
{
    struct dentry *d = debugfs_create_dir("pm_qos", nullptr);
    if (IS_ERR(d))
        d = nullptr;
    for (int i = PM_QOS_CPU_DMA_LATENCY; i < PM_QOS_NUM_CLASSES; i++) {
        struct pm_qos_object *qos = pm_qos_array[i];
        if (d)
            debugfs_create_file(qos->name, 0444, d, qos, &pm_qos_debug_fops);
        qos->pm_qos_power_miscdev.minor = MISC_DYNAMIC_MINOR;
        qos->pm_qos_power_miscdev.name = qos->name;
        qos->pm_qos_power_miscdev.fops = &pm_qos_power_fops;
        int ret = misc_register(&qos->pm_qos_power_miscdev);
        if (ret < 0) {
            printk(KERN_ERR "pm_qos_param: %s setup failed\n", qos->name);
            return ret;
        }
    }
    return 0;
}

}  // extern "C"

late_initcall(pm_qos_power_init);

extern "C" {

s32 pm_qos_read_value(struct pm_qos_constraints *c) { return c->target_value; }

int pm_qos_update_target(struct pm_qos_constraints *c, struct plist_node *node, enum pm_qos_req_action action,
                         int value)
{
    unsigned long flags;
    spin_lock_irqsave(&pm_qos_lock, flags);
    s32 prev_value = pm_qos_get_value(c);
    int new_value = value == PM_QOS_DEFAULT_VALUE ? c->default_value : value;
    switch (action) {
    case PM_QOS_REMOVE_REQ:
        plist_del(node, &c->list);
        break;
    case PM_QOS_UPDATE_REQ:
        plist_del(node, &c->list);
        plist_node_init(node, new_value);
        plist_add(node, &c->list);
        break;
    case PM_QOS_ADD_REQ:
        plist_node_init(node, new_value);
        plist_add(node, &c->list);
        break;
    default:
        break;
    }
    s32 curr_value = pm_qos_get_value(c);
    c->target_value = curr_value;
    spin_unlock_irqrestore(&pm_qos_lock, flags);
    if (prev_value != curr_value) {
        if (c->notifiers)
            blocking_notifier_call_chain(c->notifiers, (unsigned long)curr_value, nullptr);
        return 1;
    }
    return 0;
}

bool pm_qos_update_flags(struct pm_qos_flags *pqf, struct pm_qos_flags_request *req,
                         enum pm_qos_req_action action, s32 val)
{
    auto recompute = [pqf]() {
        s32 flags = 0;
        struct pm_qos_flags_request *r;
        list_for_each_entry(r, &pqf->list, node) flags |= r->flags;
        pqf->effective_flags = flags;
    };
    unsigned long irqflags;
    spin_lock_irqsave(&pm_qos_lock, irqflags);
    s32 prev_value = list_empty(&pqf->list) ? 0 : pqf->effective_flags;
    switch (action) {
    case PM_QOS_REMOVE_REQ:
        list_del(&req->node);
        recompute();
        break;
    case PM_QOS_UPDATE_REQ:
        list_del(&req->node);
        recompute();
        [[fallthrough]];
    case PM_QOS_ADD_REQ:
        req->flags = val;
        INIT_LIST_HEAD(&req->node);
        list_add_tail(&req->node, &pqf->list);
        pqf->effective_flags |= val;
        break;
    default:
        break;
    }
    s32 curr_value = list_empty(&pqf->list) ? 0 : pqf->effective_flags;
    spin_unlock_irqrestore(&pm_qos_lock, irqflags);
    return prev_value != curr_value;
}

int pm_qos_request(int pm_qos_class) { return pm_qos_read_value(pm_qos_array[pm_qos_class]->constraints); }

int pm_qos_request_active(struct pm_qos_request *req) { return req->pm_qos_class != 0; }

void pm_qos_add_request(struct pm_qos_request *req, int pm_qos_class, s32 value)
{
    if (!req)
        return;
    if (pm_qos_request_active(req)) {
        printk(KERN_ERR "pm_qos_add_request() called for already added request\n");
        return;
    }
    req->pm_qos_class = pm_qos_class;
    INIT_DELAYED_WORK(&req->work, pm_qos_work_fn);
    pm_qos_update_target(pm_qos_array[pm_qos_class]->constraints, &req->node, PM_QOS_ADD_REQ, value);
}

void pm_qos_update_request(struct pm_qos_request *req, s32 new_value)
{
    if (!req)
        return;
    if (!pm_qos_request_active(req)) {
        printk(KERN_ERR "pm_qos_update_request() called for unknown object\n");
        return;
    }
    cancel_delayed_work_sync(&req->work);
    __pm_qos_update_request(req, new_value);
}

void pm_qos_update_request_timeout(struct pm_qos_request *req, s32 new_value, unsigned long timeout_us)
{
    if (!req)
        return;
    if (!pm_qos_request_active(req)) {
        printk(KERN_ERR "%s called for unknown object.", __func__);
        return;
    }
    cancel_delayed_work_sync(&req->work);
    if (new_value != req->node.prio)
        pm_qos_update_target(pm_qos_array[req->pm_qos_class]->constraints, &req->node, PM_QOS_UPDATE_REQ,
                             new_value);
    schedule_delayed_work(&req->work, usecs_to_jiffies(timeout_us));
}

void pm_qos_remove_request(struct pm_qos_request *req)
{
    if (!req)
        return;
    if (!pm_qos_request_active(req)) {
        printk(KERN_ERR "pm_qos_remove_request() called for unknown object\n");
        return;
    }
    cancel_delayed_work_sync(&req->work);
    pm_qos_update_target(pm_qos_array[req->pm_qos_class]->constraints, &req->node, PM_QOS_REMOVE_REQ,
                         PM_QOS_DEFAULT_VALUE);
    memset(req, 0, sizeof(*req));
}

int pm_qos_add_notifier(int pm_qos_class, struct notifier_block *notifier)
{
    return blocking_notifier_chain_register(pm_qos_array[pm_qos_class]->constraints->notifiers, notifier);
}

int pm_qos_remove_notifier(int pm_qos_class, struct notifier_block *notifier)
{
    return blocking_notifier_chain_unregister(pm_qos_array[pm_qos_class]->constraints->notifiers, notifier);
}

}  // extern "C"
