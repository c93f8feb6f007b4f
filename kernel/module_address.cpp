// Which module an address belongs to, and the modules' exception tables.
// The module list is walked under RCU-sched: modules are unlinked with a
// grace period before their memory is freed.
#include <asm/uaccess.h>
#include <vexlo/module.h>
#include <vexlo/mutex.h>
#include <vexlo/cpumask.h>
#include <vexlo/percpu.h>
#include <vexlo/rculist.h>
#include <vexlo/rcupdate.h>

extern "C" {

// All modules, newest first; changed under module_mutex.
LIST_HEAD(modules);
DEFINE_MUTEX(module_mutex);

// The lowest start and highest end of any area ever allocated for modules;
// they only grow.
unsigned long module_addr_min = -1UL, module_addr_max = 0;

static inline bool within(unsigned long addr, void *start, unsigned long size)
{
    return addr >= (unsigned long)start && addr < (unsigned long)start + size;
}

struct module *__module_address(unsigned long addr)
{
    if (addr < module_addr_min || addr > module_addr_max)
        return nullptr;
    struct module *mod;
    list_for_each_entry_rcu(mod, &modules, list)
    {
        if (mod->state == MODULE_STATE_UNFORMED)
            continue;
        if (within(addr, mod->module_init, mod->init_size) || within(addr, mod->module_core, mod->core_size))
            return mod;
    }
    return nullptr;
}

struct module *__module_text_address(unsigned long addr)
{
    struct module *mod = __module_address(addr);
    if (mod && !within(addr, mod->module_init, mod->init_text_size) &&
        !within(addr, mod->module_core, mod->core_text_size))
        mod = nullptr;
    return mod;
}

bool is_module_address(unsigned long addr)
{
    rcu_read_lock_sched();
    bool ret = __module_address(addr) != nullptr;
    rcu_read_unlock_sched();
    return ret;
}

bool is_module_text_address(unsigned long addr)
{
    rcu_read_lock_sched();
    bool ret = __module_text_address(addr) != nullptr;
    rcu_read_unlock_sched();
    return ret;
}

bool is_module_percpu_address(unsigned long addr)
{
    bool ret = false;
    rcu_read_lock_sched();
    struct module *mod;
    list_for_each_entry_rcu(mod, &modules, list)
    {
        if (mod->state == MODULE_STATE_UNFORMED || !mod->percpu_size)
            continue;
        for (unsigned int cpu = 0; cpu < NR_CPUS && !ret; cpu++) {
            if (!cpumask_test_cpu(cpu, cpu_possible_mask))
                continue;
            void *start = per_cpu_ptr(mod->percpu, cpu);
            ret = within(addr, start, mod->percpu_size);
        }
        if (ret)
            break;
    }
    rcu_read_unlock_sched();
    return ret;
}

const struct exception_table_entry *search_extable(const struct exception_table_entry *first,
                                                   const struct exception_table_entry *last, unsigned long value);

const struct exception_table_entry *search_module_extables(unsigned long addr)
{
    const struct exception_table_entry *e = nullptr;
    rcu_read_lock_sched();
    struct module *mod;
    list_for_each_entry_rcu(mod, &modules, list)
    {
        if (mod->state == MODULE_STATE_UNFORMED || mod->num_exentries == 0)
            continue;
        e = search_extable(mod->extable, mod->extable + mod->num_exentries - 1, addr);
        if (e)
            break;
    }
    rcu_read_unlock_sched();
    return e;
}

}  // extern "C"
