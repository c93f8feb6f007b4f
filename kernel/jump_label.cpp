// Static keys: the enable counts, the jump tables of the kernel and of the
// modules, and the decision for each site whether it must jump. The
// processor code rewrites the instruction.
//
// jump_label_mutex serialises every patch, every table change and every
// transition of a key through 0; the fast paths (a count that stays above
// 0) are atomic operations only.
#include <vexlo/bug.h>
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/jump_label.h>
#include <vexlo/module.h>
#include <vexlo/mutex.h>
#include <vexlo/notifier.h>
#include <vexlo/preempt.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/sort.h>

extern "C" {
extern struct jump_entry __start___jump_table[], __stop___jump_table[];
int kernel_text_address(unsigned long addr);
}

// Another module's sites of a key (the key's next list).
struct static_key_mod {
    struct static_key_mod *next;
    struct jump_entry *entries;
    struct module *mod;
};

namespace {

DEFINE_MUTEX(jump_label_mutex);

u32 key_addr(const static_key *key) { return static_cast<u32>(reinterpret_cast<unsigned long>(key)); }

bool key_true_by_default(const static_key *key) { return key->entries & JUMP_TYPE_TRUE; }

jump_entry *key_entries(const static_key *key) { return reinterpret_cast<jump_entry *>(key->entries & ~JUMP_TYPE_TRUE); }

void key_set_entries(static_key *key, jump_entry *e)
{
    key->entries = reinterpret_cast<unsigned long>(e) | (key->entries & JUMP_TYPE_TRUE);
}

static_key *entry_key(const jump_entry *e) { return reinterpret_cast<static_key *>(static_cast<unsigned long>(e->key)); }

// The type a site must have now: it jumps when the key's state differs
// from its default.
jump_label_type key_state_type(static_key *key)
{
    return (key_true_by_default(key) ^ (atomic_read(&key->enabled) > 0)) ? JUMP_LABEL_JMP : JUMP_LABEL_NOP;
}

int jump_label_cmp(const void *a, const void *b)
{
    u32 ka = static_cast<const jump_entry *>(a)->key, kb = static_cast<const jump_entry *>(b)->key;
    return ka < kb ? -1 : ka > kb ? 1 : 0;
}

void jump_label_sort_entries(jump_entry *start, jump_entry *stop)
{
    sort(start, static_cast<size_t>(stop - start), sizeof(jump_entry), jump_label_cmp, nullptr);
}

// The sites of one key from entry on, up to stop; sites in freed init code
// (code 0, or no longer text) are left alone.
void __jump_label_update(static_key *key, jump_entry *entry, jump_entry *stop, jump_label_type type)
{
    for (; entry < stop && entry->key == key_addr(key); entry++)
        if (entry->code && kernel_text_address(entry->code))
            arch_jump_label_transform(entry, type);
}

void jump_label_update(static_key *key, jump_label_type type)
{
    for (static_key_mod *m = key->next; m; m = m->next)
        __jump_label_update(key, m->entries, m->mod->jump_entries + m->mod->num_jump_entries, type);
    jump_entry *entry = key_entries(key);
    jump_entry *stop = __stop___jump_table;
    // A key defined in a module has its own sites in that module's table.
    if (struct module *mod = __module_address(reinterpret_cast<unsigned long>(key)))
        stop = mod->jump_entries + mod->num_jump_entries;
    if (entry)
        __jump_label_update(key, entry, stop, type);
}

// Lowers the count; true, with the mutex held, when it reached 0.
bool dec_and_mutex_lock(atomic_t *cnt, struct mutex *lock)
{
    if (atomic_add_unless(cnt, -1, 1))
        return false;
    mutex_lock(lock);
    if (!atomic_dec_and_test(cnt)) {
        mutex_unlock(lock);
        return false;
    }
    return true;
}

void check_initialized(const char *func)
{
    WARN(!static_key_initialized, "%s used before call to jump_label_init", func);
}

// The disable with the mutex taken at 0; with a rate limit the last disable
// is put off by the timeout.
void __static_key_slow_dec(static_key *key, unsigned long rate_limit, delayed_work *work)
{
    if (!dec_and_mutex_lock(&key->enabled, &jump_label_mutex)) {
        WARN(atomic_read(&key->enabled) < 0, "jump label: negative count!\n");
        return;
    }
    if (rate_limit) {
        atomic_inc(&key->enabled);
        schedule_delayed_work(work, rate_limit);
    } else {
        jump_label_update(key, key_true_by_default(key) ? JUMP_LABEL_JMP : JUMP_LABEL_NOP);
    }
    mutex_unlock(&jump_label_mutex);
}

void jump_label_update_timeout(struct work_struct *work)
{
    auto *key = container_of(to_delayed_work(work), static_key_deferred, work);
    __static_key_slow_dec(&key->key, 0, nullptr);
}

bool within(unsigned long addr, void *base, unsigned int size)
{
    auto b = reinterpret_cast<unsigned long>(base);
    return base && addr >= b && addr < b + size;
}

void jump_label_del_module(struct module *mod)
{
    jump_entry *stop = mod->jump_entries + mod->num_jump_entries;
    static_key *key = nullptr;
    for (jump_entry *iter = mod->jump_entries; iter < stop; iter++) {
        if (entry_key(iter) == key)
            continue;
        key = entry_key(iter);
        if (__module_address(reinterpret_cast<unsigned long>(key)) == mod)
            continue;
        static_key_mod **prev = &key->next;
        for (static_key_mod *jlm = key->next; jlm; prev = &jlm->next, jlm = jlm->next) {
            if (jlm->mod == mod) {
                *prev = jlm->next;
                kfree(jlm);
                break;
            }
        }
    }
}

int jump_label_add_module(struct module *mod)
{
    jump_entry *start = mod->jump_entries, *stop = start + mod->num_jump_entries;
    if (start == stop)
        return 0;
    jump_label_sort_entries(start, stop);
    static_key *key = nullptr;
    for (jump_entry *iter = start; iter < stop; iter++) {
        if (entry_key(iter) == key)
            continue;
        key = entry_key(iter);
        if (__module_address(reinterpret_cast<unsigned long>(key)) == mod) {
            key_set_entries(key, iter);
            key->next = nullptr;
            continue;
        }
        auto *jlm = static_cast<static_key_mod *>(kzalloc(sizeof(static_key_mod), GFP_KERNEL));
        if (!jlm)
            return -ENOMEM;
        jlm->mod = mod;
        jlm->entries = iter;
        jlm->next = key->next;
        key->next = jlm;
        // A kernel key already on gets this module's sites patched now.
        if (key_state_type(key) == JUMP_LABEL_JMP)
            __jump_label_update(key, iter, stop, JUMP_LABEL_JMP);
    }
    return 0;
}

void jump_label_invalidate_module_init(struct module *mod)
{
    jump_entry *stop = mod->jump_entries + mod->num_jump_entries;
    for (jump_entry *iter = mod->jump_entries; iter < stop; iter++)
        if (within(iter->code, mod->module_init, mod->init_size))
            iter->code = 0;
}

int jump_label_module_notify(struct notifier_block *, unsigned long val, void *data)
{
    auto *mod = static_cast<struct module *>(data);
    int ret = 0;
    mutex_lock(&jump_label_mutex);
    switch (val) {
    case MODULE_STATE_COMING:
        ret = jump_label_add_module(mod);
        if (ret)
            jump_label_del_module(mod);
        break;
    case MODULE_STATE_GOING:
        jump_label_del_module(mod);
        break;
    case MODULE_STATE_LIVE:
        jump_label_invalidate_module_init(mod);
        break;
    default:
        break;
    }
    mutex_unlock(&jump_label_mutex);
    return notifier_from_errno(ret);
}

struct notifier_block jump_label_module_nb = {
    .notifier_call = jump_label_module_notify,
    .next = nullptr,
    .priority = 1,
};

int jump_label_init_module(void) { return register_module_notifier(&jump_label_module_nb); }

bool addr_conflict(const jump_entry *e, unsigned long start, unsigned long end)
{
    return e->code <= end && e->code + 4 > start;
}

bool table_conflicts(const jump_entry *iter, const jump_entry *stop, unsigned long start, unsigned long end)
{
    for (; iter < stop; iter++)
        if (addr_conflict(iter, start, end))
            return true;
    return false;
}

}  // namespace

early_initcall(jump_label_init_module);

extern "C" {

bool static_key_initialized;
EXPORT_SYMBOL(static_key_initialized);

void jump_label_lock(void) { mutex_lock(&jump_label_mutex); }
void jump_label_unlock(void) { mutex_unlock(&jump_label_mutex); }

void arch_jump_label_transform_static(struct jump_entry *entry, enum jump_label_type type)
{
    arch_jump_label_transform(entry, type);
}

void jump_label_init(void)
{
    jump_label_lock();
    jump_label_sort_entries(__start___jump_table, __stop___jump_table);
    struct static_key *key = nullptr;
    for (struct jump_entry *iter = __start___jump_table; iter < __stop___jump_table; iter++) {
        struct static_key *iterk = entry_key(iter);
        arch_jump_label_transform_static(iter, key_state_type(iterk));
        if (iterk == key)
            continue;
        key = iterk;
        key_set_entries(key, iter);
        key->next = nullptr;
    }
    static_key_initialized = true;
    jump_label_unlock();
}

void static_key_slow_inc(struct static_key *key)
{
    check_initialized(__func__);
    if (atomic_inc_not_zero(&key->enabled))
        return;
    jump_label_lock();
    if (atomic_read(&key->enabled) == 0)
        jump_label_update(key, key_true_by_default(key) ? JUMP_LABEL_NOP : JUMP_LABEL_JMP);
    atomic_inc(&key->enabled);
    jump_label_unlock();
}
EXPORT_SYMBOL(static_key_slow_inc);

void static_key_slow_dec(struct static_key *key)
{
    check_initialized(__func__);
    __static_key_slow_dec(key, 0, nullptr);
}
EXPORT_SYMBOL(static_key_slow_dec);

void static_key_slow_dec_deferred(struct static_key_deferred *key)
{
    check_initialized(__func__);
    __static_key_slow_dec(&key->key, key->timeout, &key->work);
}
EXPORT_SYMBOL(static_key_slow_dec_deferred);

void jump_label_rate_limit(struct static_key_deferred *key, unsigned long rl)
{
    check_initialized(__func__);
    key->timeout = rl;
    INIT_DELAYED_WORK(&key->work, jump_label_update_timeout);
}
EXPORT_SYMBOL(jump_label_rate_limit);

void jump_label_apply_nops(struct module *mod)
{
    struct jump_entry *stop = mod->jump_entries + mod->num_jump_entries;
    for (struct jump_entry *iter = mod->jump_entries; iter < stop; iter++)
        arch_jump_label_transform_static(iter, JUMP_LABEL_NOP);
}

int jump_label_text_reserved(void *start, void *end)
{
    auto s = reinterpret_cast<unsigned long>(start), e = reinterpret_cast<unsigned long>(end);
    jump_label_lock();
    int ret = table_conflicts(__start___jump_table, __stop___jump_table, s, e);
    if (!ret) {
        preempt_disable();
        struct module *mod = __module_text_address(s);
        WARN_ON_ONCE(__module_text_address(e) != mod);
        if (mod)
            ret = table_conflicts(mod->jump_entries, mod->jump_entries + mod->num_jump_entries, s, e);
        preempt_enable();
    }
    jump_label_unlock();
    return ret;
}

}  // extern "C"
