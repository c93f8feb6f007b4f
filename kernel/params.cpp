// Kernel parameters: the command-line splitter, the standard parameter
// types, and the /sys/module parameter files.
#include <asm/page.h>
#include <vexlo/bug.h>
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/irqflags.h>
#include <vexlo/kobject.h>
#include <vexlo/kstrtox.h>
#include <vexlo/list.h>
#include <vexlo/module.h>
#include <vexlo/moduleparam.h>
#include <vexlo/mutex.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/sysfs.h>

namespace {

// Serialises every set and get of a parameter: command line, module
// loading and sysfs.
DEFINE_MUTEX(param_lock);

// Strings set once the heap is up live in blocks on this list (under
// param_lock), so a later set can tell its own copy from command-line text.
struct kmalloced_param {
    struct list_head list;
    char val[];
};
LIST_HEAD(kmalloced_params);

constexpr size_t kCharpMax = 1024;

void *kmalloc_parameter(size_t size)
{
    auto *p = static_cast<kmalloced_param *>(kmalloc(sizeof(kmalloced_param) + size, GFP_KERNEL));
    if (!p)
        return nullptr;
    list_add(&p->list, &kmalloced_params);
    return p->val;
}

// Frees a string only if it is one of our heap copies.
void maybe_kfree_parameter(void *param)
{
    struct kmalloced_param *p;
    list_for_each_entry(p, &kmalloced_params, list)
    {
        if (p->val == param) {
            list_del(&p->list);
            kfree(p);
            return;
        }
    }
}

inline char dash2underscore(char c) { return c == '-' ? '_' : c; }
inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

char *skip_blanks(char *s)
{
    while (is_space(*s))
        s++;
    return s;
}

// Splits off the next argument; the value, or the whole argument, may be
// quoted. Returns the rest of the string.
char *next_arg(char *args, char **param, char **val)
{
    unsigned int i, equals = 0;
    bool in_quote = false, quoted = false;

    if (*args == '"') {
        args++;
        in_quote = true;
        quoted = true;
    }
    for (i = 0; args[i]; i++) {
        if (is_space(args[i]) && !in_quote)
            break;
        if (equals == 0 && args[i] == '=')
            equals = i;
        if (args[i] == '"')
            in_quote = !in_quote;
    }

    *param = args;
    if (!equals) {
        *val = nullptr;
    } else {
        args[equals] = '\0';
        *val = args + equals + 1;
        if (**val == '"') {
            (*val)++;
            if (args[i - 1] == '"')
                args[i - 1] = '\0';
        }
    }
    if (quoted && i > 0 && args[i - 1] == '"')
        args[i - 1] = '\0';

    char *next;
    if (args[i]) {
        args[i] = '\0';
        next = args + i + 1;
    } else {
        next = args + i;
    }
    return skip_blanks(next);
}

bool param_check_unsafe(const struct kernel_param *kp)
{
    if (kp->flags & KERNEL_PARAM_FL_UNSAFE) {
        printk(KERN_WARNING "Setting dangerous option %s - tainting kernel\n", kp->name);
        add_taint(TAINT_USER, 1);
    }
    return true;
}

int parse_one(char *param, char *val, const char *doing, const kernel_param *params, unsigned num,
              s16 min_level, s16 max_level, void *arg,
              int (*handle_unknown)(char *, char *, const char *, void *))
{
    for (unsigned i = 0; i < num; i++) {
        if (!parameq(param, params[i].name))
            continue;
        if (params[i].level < min_level || params[i].level > max_level)
            return 0;
        if (!val && !(params[i].ops->flags & KERNEL_PARAM_OPS_FL_NOARG))
            return -EINVAL;
        mutex_lock(&param_lock);
        param_check_unsafe(&params[i]);
        int err = params[i].ops->set(val, &params[i]);
        mutex_unlock(&param_lock);
        return err;
    }
    if (handle_unknown)
        return handle_unknown(param, val, doing, arg);
    return -ENOENT;
}

// The standard operations take a page-sized buffer.
constexpr size_t kGetMax = PAGE_SIZE;

// One byte 'y'/'Y'/'1' or 'n'/'N'/'0' decides; an absent value means yes.
int parse_bool(const char *val, bool *res)
{
    if (!val)
        val = "1";
    switch (val[0]) {
    case 'y': case 'Y': case '1':
        *res = true;
        return 0;
    case 'n': case 'N': case '0':
        *res = false;
        return 0;
    }
    return -EINVAL;
}

}  // namespace

extern "C" {

bool parameqn(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (dash2underscore(a[i]) != dash2underscore(b[i]))
            return false;
    }
    return true;
}

bool parameq(const char *a, const char *b) { return parameqn(a, b, strlen(a) + 1); }

void __kernel_param_lock(void) { mutex_lock(&param_lock); }
void __kernel_param_unlock(void) { mutex_unlock(&param_lock); }

char *parse_args(const char *doing, char *args, const struct kernel_param *params, unsigned num,
                 s16 min_level, s16 max_level, void *arg,
                 int (*unknown)(char *param, char *val, const char *doing, void *arg))
{
    char *param, *val;

    args = skip_blanks(args);
    while (*args) {
        args = next_arg(args, &param, &val);
        if (!val && strcmp(param, "--") == 0)
            return args;
        bool irq_was_disabled = irqs_disabled();
        int ret = parse_one(param, val, doing, params, num, min_level, max_level, arg, unknown);
        if (irq_was_disabled && !irqs_disabled())
            printk(KERN_WARNING "%s: option '%s' enabled irq's!\n", doing, param);
        switch (ret) {
        case 0:
            continue;
        case -ENOENT:
            printk(KERN_ERR "%s: Unknown parameter `%s'\n", doing, param);
            break;
        case -ENOSPC:
            printk(KERN_ERR "%s: `%s' too large for parameter `%s'\n", doing, val ? val : "", param);
            break;
        default:
            printk(KERN_ERR "%s: `%s' invalid for parameter `%s'\n", doing, val ? val : "", param);
            break;
        }
        return static_cast<char *>(ERR_PTR(ret));
    }
    return nullptr;
}

// Integer types: base-0 conversion into the variable's own width; the
// variable is left alone on error.
#define STANDARD_PARAM_DEF(name, type, format, strtolfn)                         \
    int param_set_##name(const char *val, const struct kernel_param *kp)        \
    {                                                                            \
        if (!val)                                                                \
            return -EINVAL;                                                      \
        return strtolfn(val, 0, static_cast<type *>(kp->arg));                   \
    }                                                                            \
    int param_get_##name(char *buffer, const struct kernel_param *kp)           \
    {                                                                            \
        return scnprintf(buffer, kGetMax, format, *static_cast<type *>(kp->arg)); \
    }                                                                            \
    const struct kernel_param_ops param_ops_##name = {                          \
        .set = param_set_##name, .get = param_get_##name};

STANDARD_PARAM_DEF(byte, unsigned char, "%hhu", kstrtou8)
STANDARD_PARAM_DEF(short, short, "%hi", kstrtos16)
STANDARD_PARAM_DEF(ushort, unsigned short, "%hu", kstrtou16)
STANDARD_PARAM_DEF(int, int, "%i", kstrtoint)
EXPORT_SYMBOL(param_ops_int);
STANDARD_PARAM_DEF(uint, unsigned int, "%u", kstrtouint)
STANDARD_PARAM_DEF(long, long, "%li", _kstrtol)
STANDARD_PARAM_DEF(ulong, unsigned long, "%lu", _kstrtoul)
STANDARD_PARAM_DEF(ullong, unsigned long long, "%llu", kstrtoull)
#undef STANDARD_PARAM_DEF

int param_set_charp(const char *val, const struct kernel_param *kp)
{
    if (!val)
        return -EINVAL;
    if (strlen(val) > kCharpMax) {
        printk(KERN_ERR "%s: string parameter too long\n", kp->name);
        return -ENOSPC;
    }
    auto *var = static_cast<char **>(kp->arg);
    maybe_kfree_parameter(*var);
    // Before the heap exists the value stays in the command line itself.
    if (slab_is_available()) {
        *var = static_cast<char *>(kmalloc_parameter(strlen(val) + 1));
        if (!*var)
            return -ENOMEM;
        strcpy(*var, val);
    } else {
        *var = const_cast<char *>(val);
    }
    return 0;
}

int param_get_charp(char *buffer, const struct kernel_param *kp)
{
    return scnprintf(buffer, kGetMax, "%s", *static_cast<char **>(kp->arg));
}

void param_free_charp(void *arg) { maybe_kfree_parameter(*static_cast<char **>(arg)); }

const struct kernel_param_ops param_ops_charp = {
    .set = param_set_charp, .get = param_get_charp, .free = param_free_charp};

// A bool parameter is one byte: storing anything wider would overwrite the
// variables next to it.
int param_set_bool(const char *val, const struct kernel_param *kp)
{
    bool v;
    int ret = parse_bool(val, &v);
    if (ret)
        return ret;
    *static_cast<bool *>(kp->arg) = v;
    return 0;
}

int param_get_bool(char *buffer, const struct kernel_param *kp)
{
    return scnprintf(buffer, kGetMax, "%c", *static_cast<bool *>(kp->arg) ? 'Y' : 'N');
}

const struct kernel_param_ops param_ops_bool = {
    .flags = KERNEL_PARAM_OPS_FL_NOARG, .set = param_set_bool, .get = param_get_bool};

int param_set_invbool(const char *val, const struct kernel_param *kp)
{
    bool v;
    int ret = parse_bool(val, &v);
    if (ret)
        return ret;
    *static_cast<bool *>(kp->arg) = !v;
    return 0;
}

int param_get_invbool(char *buffer, const struct kernel_param *kp)
{
    return scnprintf(buffer, kGetMax, "%c", *static_cast<bool *>(kp->arg) ? 'N' : 'Y');
}

const struct kernel_param_ops param_ops_invbool = {.set = param_set_invbool, .get = param_get_invbool};

// A yes/no switch kept in an int.
int param_set_bint(const char *val, const struct kernel_param *kp)
{
    bool v;
    int ret = parse_bool(val, &v);
    if (ret)
        return ret;
    *static_cast<int *>(kp->arg) = v;
    return 0;
}

const struct kernel_param_ops param_ops_bint = {
    .flags = KERNEL_PARAM_OPS_FL_NOARG, .set = param_set_bint, .get = param_get_int};

int param_set_copystring(const char *val, const struct kernel_param *kp)
{
    const struct kparam_string *kps = kp->str;
    if (!val)
        return -EINVAL;
    if (strlen(val) + 1 > kps->maxlen) {
        printk(KERN_ERR "%s: string doesn't fit in %u chars.\n", kp->name, kps->maxlen - 1);
        return -ENOSPC;
    }
    strcpy(kps->string, val);
    return 0;
}

int param_set_string(const char *val, const struct kernel_param *kp) { return param_set_copystring(val, kp); }

int param_get_string(char *buffer, const struct kernel_param *kp)
{
    const struct kparam_string *kps = kp->str;
    return scnprintf(buffer, kps->maxlen < kGetMax ? kps->maxlen : kGetMax, "%s", kps->string);
}

const struct kernel_param_ops param_ops_string = {.set = param_set_string, .get = param_get_string};

// Arrays: the element type's operations on a copy of the record pointing at
// each element in turn. Callers hold param_lock.
static int param_array_set(const char *val, const struct kernel_param *kp)
{
    const struct kparam_array *arr = kp->arr;
    unsigned int temp_num;
    unsigned int *num = arr->num ? arr->num : &temp_num;
    BUG_ON(!mutex_is_locked(&param_lock));
    if (!val)
        return -EINVAL;

    struct kernel_param elem_kp = *kp;
    char *p = const_cast<char *>(val);
    char save;
    *num = 0;
    do {
        if (*num == arr->max) {
            printk(KERN_ERR "%s: can only take %i arguments\n", kp->name, arr->max);
            return -EINVAL;
        }
        size_t len = strcspn(p, ",");
        save = p[len];
        p[len] = '\0';
        elem_kp.arg = static_cast<char *>(arr->elem) + arr->elemsize * *num;
        int ret = arr->ops->set(p, &elem_kp);
        if (ret != 0)
            return ret;
        p += len + 1;
        (*num)++;
    } while (save == ',');

    if (*num < 1) {
        printk(KERN_ERR "%s: needs at least %i arguments\n", kp->name, 1);
        return -EINVAL;
    }
    return 0;
}

static int param_array_get(char *buffer, const struct kernel_param *kp)
{
    const struct kparam_array *arr = kp->arr;
    struct kernel_param p = *kp;
    unsigned int count = arr->num ? *arr->num : arr->max;
    int off = 0;
    BUG_ON(!mutex_is_locked(&param_lock));
    for (unsigned int i = 0; i < count; i++) {
        if (i)
            buffer[off++] = ',';
        p.arg = static_cast<char *>(arr->elem) + arr->elemsize * i;
        int ret = arr->ops->get(buffer + off, &p);
        if (ret < 0)
            return ret;
        off += ret;
    }
    buffer[off] = '\0';
    return off;
}

void param_array_free(void *arg)
{
    auto *arr = static_cast<const struct kparam_array *>(arg);
    if (!arr->ops->free)
        return;
    unsigned int count = arr->num ? *arr->num : arr->max;
    for (unsigned int i = 0; i < count; i++)
        arr->ops->free(static_cast<char *>(arr->elem) + arr->elemsize * i);
}

const struct kernel_param_ops param_array_ops = {
    .set = param_array_set, .get = param_array_get, .free = param_array_free};

}  // extern "C"

// ---- /sys/module ----

struct param_attribute {
    struct module_attribute mattr;
    const struct kernel_param *param;
};

struct module_param_attrs {
    unsigned int num;
    struct attribute_group grp;
    struct param_attribute attrs[];
};

namespace {

ssize_t param_attr_show(struct module_attribute *mattr, struct module_kobject *, char *buf)
{
    auto *attribute = container_of(mattr, struct param_attribute, mattr);
    if (!attribute->param->ops->get)
        return -EPERM;
    mutex_lock(&param_lock);
    int count = attribute->param->ops->get(buf, attribute->param);
    mutex_unlock(&param_lock);
    if (count > 0) {
        strcat(buf, "\n");
        ++count;
    }
    return count;
}

ssize_t param_attr_store(struct module_attribute *mattr, struct module_kobject *, const char *buf,
                         size_t len)
{
    auto *attribute = container_of(mattr, struct param_attribute, mattr);
    if (!attribute->param->ops->set)
        return -EPERM;
    mutex_lock(&param_lock);
    param_check_unsafe(attribute->param);
    int err = attribute->param->ops->set(buf, attribute->param);
    mutex_unlock(&param_lock);
    if (!err)
        return len;
    return err;
}

// Grows the directory's parameter group by one file.
int add_sysfs_param(struct module_kobject *mk, const struct kernel_param *kp, const char *name)
{
    BUG_ON(!kp->perm);
    if (!mk->mp) {
        mk->mp = static_cast<module_param_attrs *>(kzalloc(sizeof(*mk->mp), GFP_KERNEL));
        if (!mk->mp)
            return -ENOMEM;
        mk->mp->grp.name = "parameters";
        mk->mp->grp.attrs = static_cast<attribute **>(kzalloc(sizeof(attribute *), GFP_KERNEL));
        if (!mk->mp->grp.attrs) {
            kfree(mk->mp);
            mk->mp = nullptr;
            return -ENOMEM;
        }
    }
    unsigned int num = mk->mp->num;
    auto *mp = static_cast<module_param_attrs *>(
        krealloc(mk->mp, sizeof(*mk->mp) + sizeof(param_attribute) * (num + 1), GFP_KERNEL));
    if (!mp)
        return -ENOMEM;
    mk->mp = mp;
    auto **attrs = static_cast<attribute **>(krealloc(mp->grp.attrs, sizeof(attribute *) * (num + 2), GFP_KERNEL));
    if (!attrs)
        return -ENOMEM;
    mp->grp.attrs = attrs;

    param_attribute *pa = &mp->attrs[num];
    memset(pa, 0, sizeof(*pa));
    pa->param = kp;
    pa->mattr.show = param_attr_show;
    if (kp->perm & 0222)
        pa->mattr.store = param_attr_store;
    pa->mattr.attr.name = name;
    pa->mattr.attr.mode = kp->perm;
    mp->num = num + 1;

    // The array may have moved: every pointer is rebuilt.
    for (unsigned int i = 0; i < mp->num; i++)
        mp->grp.attrs[i] = &mp->attrs[i].mattr.attr;
    mp->grp.attrs[mp->num] = nullptr;
    return 0;
}

void free_module_param_attrs(struct module_kobject *mk)
{
    if (mk->mp)
        kfree(mk->mp->grp.attrs);
    kfree(mk->mp);
    mk->mp = nullptr;
}

ssize_t module_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
    auto *attribute = container_of(attr, struct module_attribute, attr);
    auto *mk = container_of(kobj, struct module_kobject, kobj);
    if (!attribute->show)
        return -EIO;
    return attribute->show(attribute, mk, buf);
}

ssize_t module_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t len)
{
    auto *attribute = container_of(attr, struct module_attribute, attr);
    auto *mk = container_of(kobj, struct module_kobject, kobj);
    if (!attribute->store)
        return -EIO;
    return attribute->store(attribute, mk, buf, len);
}

const struct sysfs_ops module_sysfs_ops = {.show = module_attr_show, .store = module_attr_store};

int uevent_filter(struct kset *, struct kobject *kobj) { return get_ktype(kobj) == &module_ktype; }

const struct kset_uevent_ops module_uevent_ops = {.filter = uevent_filter, .name = nullptr, .uevent = nullptr};

void module_kobj_release(struct kobject *kobj)
{
    auto *mk = container_of(kobj, struct module_kobject, kobj);
    if (mk->kobj_completion)
        complete(mk->kobj_completion);
}

// The directory of a built-in component, found or made; the caller holds
// one reference either way.
struct module_kobject *locate_module_kobject(const char *name)
{
    struct kobject *kobj = kset_find_obj(module_kset, name);
    if (kobj)
        return container_of(kobj, struct module_kobject, kobj);
    auto *mk = static_cast<module_kobject *>(kzalloc(sizeof(module_kobject), GFP_KERNEL));
    BUG_ON(!mk);
    mk->mod = nullptr;
    mk->kobj.kset = module_kset;
    int err = kobject_init_and_add(&mk->kobj, &module_ktype, nullptr, "%s", name);
    if (err) {
        kobject_put(&mk->kobj);
        printk(KERN_CRIT "Adding module '%s' to sysfs failed (%d), the system may be unstable.\n", name, err);
        return nullptr;
    }
    // The directory keeps the first reference; the caller gets its own.
    kobject_get(&mk->kobj);
    return mk;
}

void kernel_add_sysfs_param(const char *name, const struct kernel_param *kparam, unsigned int name_skip)
{
    struct module_kobject *mk = locate_module_kobject(name);
    if (!mk)
        return;
    if (mk->mp)
        sysfs_remove_group(&mk->kobj, &mk->mp->grp);
    int err = add_sysfs_param(mk, kparam, kparam->name + name_skip);
    BUG_ON(err);
    err = sysfs_create_group(&mk->kobj, &mk->mp->grp);
    BUG_ON(err);
    kobject_uevent(&mk->kobj, KOBJ_ADD);
    kobject_put(&mk->kobj);
}

void param_sysfs_builtin(void)
{
    char modname[MODULE_NAME_LEN];
    for (const kernel_param *kp = __start___param; kp < __stop___param; kp++) {
        if (kp->perm == 0)
            continue;
        const char *dot = strchr(kp->name, '.');
        size_t name_len;
        if (!dot) {
            strcpy(modname, "kernel");
            name_len = 0;
        } else {
            name_len = dot - kp->name + 1;
            // A component name too long for a directory is cut.
            size_t n = name_len < sizeof(modname) ? name_len : sizeof(modname);
            strscpy(modname, kp->name, n);
        }
        kernel_add_sysfs_param(modname, kp, name_len);
    }
}

void version_sysfs_builtin(void)
{
    for (const module_version_attribute **p = __start___modver; p < __stop___modver; p++) {
        const module_version_attribute *vattr = *p;
        struct module_kobject *mk = locate_module_kobject(vattr->module_name);
        if (mk) {
            int err = sysfs_create_file(&mk->kobj, &vattr->mattr.attr);
            WARN_ON_ONCE(err);
            kobject_uevent(&mk->kobj, KOBJ_ADD);
            kobject_put(&mk->kobj);
        }
    }
}

int param_sysfs_init(void)
{
    module_kset = kset_create_and_add("module", &module_uevent_ops, nullptr);
    if (!module_kset) {
        printk(KERN_WARNING "%s (%d): error creating kset\n", __FILE__, __LINE__);
        return -ENOMEM;
    }
    module_sysfs_initialized = 1;
    version_sysfs_builtin();
    param_sysfs_builtin();
    return 0;
}

}  // namespace

subsys_initcall(param_sysfs_init);

extern "C" {

struct kset *module_kset;
int module_sysfs_initialized;
struct kobj_type module_ktype = {.release = module_kobj_release, .sysfs_ops = &module_sysfs_ops};

// The show operation of a component's "version" file.
ssize_t __modver_version_show(struct module_attribute *mattr, struct module_kobject *, char *buf)
{
    auto *vattr = container_of(mattr, struct module_version_attribute, mattr);
    return scnprintf(buf, PAGE_SIZE, "%s\n", vattr->version);
}

int module_param_sysfs_setup(struct module *mod, const struct kernel_param *kparam, unsigned int num_params)
{
    bool params = false;
    for (unsigned int i = 0; i < num_params; i++) {
        if (kparam[i].perm == 0)
            continue;
        int err = add_sysfs_param(&mod->mkobj, &kparam[i], kparam[i].name);
        if (err) {
            free_module_param_attrs(&mod->mkobj);
            return err;
        }
        params = true;
    }
    if (!params)
        return 0;
    int err = sysfs_create_group(&mod->mkobj.kobj, &mod->mkobj.mp->grp);
    if (err)
        free_module_param_attrs(&mod->mkobj);
    return err;
}

void module_param_sysfs_remove(struct module *mod)
{
    if (mod->mkobj.mp) {
        sysfs_remove_group(&mod->mkobj.kobj, &mod->mkobj.mp->grp);
        free_module_param_attrs(&mod->mkobj);
    }
}

void destroy_params(const struct kernel_param *params, unsigned num)
{
    for (unsigned int i = 0; i < num; i++)
        if (params[i].ops->free)
            params[i].ops->free(params[i].arg);
}

}  // extern "C"
