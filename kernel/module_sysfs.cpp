// A loaded module's /sys/module/NAME directory: the information files, the
// "holders" links, the "sections" group and the "notes" files, made after
// its parameters were parsed and removed when it is freed.
#include <asm/page.h>
#include <asm/uaccess.h>
#include <vexlo/completion.h>
#include <vexlo/errno.h>
#include <vexlo/kernel.h>
#include <vexlo/kobject.h>
#include <vexlo/module.h>
#include <vexlo/mutex.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/sysfs.h>

#include "module_internal.h"

extern "C" {

int module_flags_taint(struct module *mod, char *buf)
{
    int l = 0;
    if (mod->taints & (1 << TAINT_OOT_MODULE))
        buf[l++] = 'O';
    if (mod->taints & (1 << TAINT_FORCED_MODULE))
        buf[l++] = 'F';
    if (mod->taints & (1 << TAINT_CRAP))
        buf[l++] = 'C';
    return l;
}

static ssize_t show_modinfo_version(struct module_attribute *, struct module_kobject *mk, char *buffer)
{
    return scnprintf(buffer, PAGE_SIZE, "%s\n", mk->mod->version);
}
static void setup_modinfo_version(struct module *mod, const char *s) { mod->version = kstrdup(s, GFP_KERNEL); }
static int modinfo_version_exists(struct module *mod) { return mod->version != nullptr; }
static void free_modinfo_version(struct module *mod)
{
    kfree(mod->version);
    mod->version = nullptr;
}

static ssize_t show_modinfo_srcversion(struct module_attribute *, struct module_kobject *mk, char *buffer)
{
    return scnprintf(buffer, PAGE_SIZE, "%s\n", mk->mod->srcversion);
}
static void setup_modinfo_srcversion(struct module *mod, const char *s)
{
    mod->srcversion = kstrdup(s, GFP_KERNEL);
}
static int modinfo_srcversion_exists(struct module *mod) { return mod->srcversion != nullptr; }
static void free_modinfo_srcversion(struct module *mod)
{
    kfree(mod->srcversion);
    mod->srcversion = nullptr;
}

static ssize_t show_initstate(struct module_attribute *, struct module_kobject *mk, char *buffer)
{
    const char *state = "unknown";
    switch (mk->mod->state) {
    case MODULE_STATE_LIVE:
        state = "live";
        break;
    case MODULE_STATE_COMING:
        state = "coming";
        break;
    case MODULE_STATE_GOING:
        state = "going";
        break;
    }
    return sprintf(buffer, "%s\n", state);
}

static ssize_t store_uevent(struct module_attribute *, struct module_kobject *mk, const char *buffer, size_t count)
{
    enum kobject_action action;
    if (kobject_action_type(buffer, count, &action) == 0)
        kobject_uevent(&mk->kobj, action);
    return count;
}

static ssize_t show_coresize(struct module_attribute *, struct module_kobject *mk, char *buffer)
{
    return sprintf(buffer, "%u\n", mk->mod->core_size);
}

static ssize_t show_initsize(struct module_attribute *, struct module_kobject *mk, char *buffer)
{
    return sprintf(buffer, "%u\n", mk->mod->init_size);
}

static ssize_t show_taint(struct module_attribute *, struct module_kobject *mk, char *buffer)
{
    size_t l = module_flags_taint(mk->mod, buffer);
    buffer[l++] = '\n';
    return l;
}

static ssize_t show_refcnt(struct module_attribute *, struct module_kobject *mk, char *buffer)
{
    return sprintf(buffer, "%i\n", (int)module_refcount(mk->mod));
}

static const struct module_attribute modinfo_attrs_table[] = {
    {{"uevent", 0200}, nullptr, store_uevent, nullptr, nullptr, nullptr},
    {{"version", 0444}, show_modinfo_version, nullptr, setup_modinfo_version, modinfo_version_exists,
     free_modinfo_version},
    {{"srcversion", 0444}, show_modinfo_srcversion, nullptr, setup_modinfo_srcversion,
     modinfo_srcversion_exists, free_modinfo_srcversion},
    {{"initstate", 0444}, show_initstate, nullptr, nullptr, nullptr, nullptr},
    {{"coresize", 0444}, show_coresize, nullptr, nullptr, nullptr, nullptr},
    {{"initsize", 0444}, show_initsize, nullptr, nullptr, nullptr, nullptr},
    {{"taint", 0444}, show_taint, nullptr, nullptr, nullptr, nullptr},
    {{"refcnt", 0444}, show_refcnt, nullptr, nullptr, nullptr, nullptr},
};
constexpr size_t NR_MODINFO = sizeof(modinfo_attrs_table) / sizeof(modinfo_attrs_table[0]);

void mod_setup_modinfo(struct module *mod, const struct load_info *info)
{
    for (const module_attribute &a : modinfo_attrs_table)
        if (a.setup)
            a.setup(mod, get_modinfo(info, a.attr.name));
}

void mod_free_modinfo(struct module *mod)
{
    for (const module_attribute &a : modinfo_attrs_table)
        if (a.free)
            a.free(mod);
}

/* "sections": one file per allocated, non-empty section. */
struct module_sect_attr {
    struct module_attribute mattr;
    char *name;
    unsigned long address;
};

struct module_sect_attrs {
    struct attribute_group grp;
    unsigned int nsections;
    struct module_sect_attr attrs[];
};

static ssize_t module_sect_show(struct module_attribute *mattr, struct module_kobject *mk, char *buf)
{
    auto *sattr = container_of(mattr, struct module_sect_attr, mattr);
    return sprintf(buf, "0x%pK\n", (void *)sattr->address);
}

static void free_sect_attrs(struct module_sect_attrs *sect_attrs)
{
    for (unsigned int section = 0; section < sect_attrs->nsections; section++)
        kfree(sect_attrs->attrs[section].name);
    kfree(sect_attrs);
}

static void add_sect_attrs(struct module *mod, const struct load_info *info)
{
    unsigned int nloaded = 0;
    for (unsigned int i = 0; i < info->hdr->e_shnum; i++)
        if ((info->sechdrs[i].sh_flags & SHF_ALLOC) && info->sechdrs[i].sh_size)
            nloaded++;
    size_t size = sizeof(module_sect_attrs) + nloaded * sizeof(module_sect_attr);
    size_t total = size + (nloaded + 1) * sizeof(struct attribute *);
    auto *sect_attrs = static_cast<module_sect_attrs *>(kzalloc(total, GFP_KERNEL));
    if (!sect_attrs)
        return;
    auto **gattr = reinterpret_cast<struct attribute **>(reinterpret_cast<char *>(sect_attrs) + size);
    sect_attrs->grp.name = "sections";
    sect_attrs->grp.attrs = gattr;
    sect_attrs->nsections = 0;
    struct module_sect_attr *sattr = &sect_attrs->attrs[0];
    for (unsigned int i = 0; i < info->hdr->e_shnum; i++) {
        const struct elf32_shdr *sec = &info->sechdrs[i];
        if (!(sec->sh_flags & SHF_ALLOC) || !sec->sh_size)
            continue;
        sattr->address = sec->sh_addr;
        sattr->name = kstrdup(info->secstrings + sec->sh_name, GFP_KERNEL);
        if (!sattr->name)
            goto out;
        sect_attrs->nsections++;
        sattr->mattr.show = module_sect_show;
        sattr->mattr.attr.name = sattr->name;
        sattr->mattr.attr.mode = 0444;
        *(gattr++) = &(sattr++)->mattr.attr;
    }
    *gattr = nullptr;
    if (sysfs_create_group(&mod->mkobj.kobj, &sect_attrs->grp))
        goto out;
    mod->sect_attrs = sect_attrs;
    return;
out:
    free_sect_attrs(sect_attrs);
}

static void remove_sect_attrs(struct module *mod)
{
    if (mod->sect_attrs) {
        sysfs_remove_group(&mod->mkobj.kobj, &mod->sect_attrs->grp);
        free_sect_attrs(mod->sect_attrs);
        mod->sect_attrs = nullptr;
    }
}

/* "notes": one binary file per allocated, non-empty note section. */
struct module_notes_attrs {
    struct kobject *dir;
    unsigned int notes;
    struct bin_attribute attrs[];
};

static ssize_t module_notes_read(struct file *filp, struct kobject *kobj, struct bin_attribute *bin_attr, char *buf,
                                 loff_t pos, size_t count)
{
    memcpy(buf, static_cast<char *>(bin_attr->private_) + pos, count);
    return count;
}

static void free_notes_attrs(struct module_notes_attrs *notes_attrs, unsigned int i)
{
    if (notes_attrs->dir) {
        while (i-- > 0)
            sysfs_remove_bin_file(notes_attrs->dir, &notes_attrs->attrs[i]);
        kobject_put(notes_attrs->dir);
    }
    kfree(notes_attrs);
}

static void add_notes_attrs(struct module *mod, const struct load_info *info)
{
    unsigned int notes = 0;
    for (unsigned int i = 0; i < info->hdr->e_shnum; i++) {
        const struct elf32_shdr *s = &info->sechdrs[i];
        if ((s->sh_flags & SHF_ALLOC) && s->sh_size && s->sh_type == SHT_NOTE)
            ++notes;
    }
    if (notes == 0)
        return;
    auto *notes_attrs = static_cast<module_notes_attrs *>(
        kzalloc(sizeof(module_notes_attrs) + notes * sizeof(struct bin_attribute), GFP_KERNEL));
    if (!notes_attrs)
        return;
    notes_attrs->notes = notes;
    struct bin_attribute *nattr = &notes_attrs->attrs[0];
    for (unsigned int loaded = 0, i = 0; i < info->hdr->e_shnum; i++) {
        const struct elf32_shdr *s = &info->sechdrs[i];
        if (!(s->sh_flags & SHF_ALLOC) || !s->sh_size || s->sh_type != SHT_NOTE)
            continue;
        nattr->attr.name = mod->sect_attrs->attrs[loaded].name;
        nattr->attr.mode = 0444;
        nattr->size = s->sh_size;
        nattr->private_ = (void *)s->sh_addr;
        nattr->read = module_notes_read;
        ++nattr;
        ++loaded;
    }
    notes_attrs->dir = kobject_create_and_add("notes", &mod->mkobj.kobj);
    if (!notes_attrs->dir) {
        free_notes_attrs(notes_attrs, 0);
        return;
    }
    for (unsigned int i = 0; i < notes; ++i)
        if (sysfs_create_bin_file(notes_attrs->dir, &notes_attrs->attrs[i])) {
            free_notes_attrs(notes_attrs, i);
            return;
        }
    mod->notes_attrs = notes_attrs;
}

static void remove_notes_attrs(struct module *mod)
{
    if (mod->notes_attrs) {
        free_notes_attrs(mod->notes_attrs, mod->notes_attrs->notes);
        mod->notes_attrs = nullptr;
    }
}

/* The directory, its information files and the holders links. */

static void add_usage_links(struct module *mod)
{
    mutex_lock(&module_mutex);
    struct module_usage *use;
    list_for_each_entry(use, &mod->target_list, target_list)
    {
        int r = sysfs_create_link(use->target->holders_dir, &mod->mkobj.kobj, mod->name);
        (void)r;
    }
    mutex_unlock(&module_mutex);
}

static void del_usage_links(struct module *mod)
{
    mutex_lock(&module_mutex);
    struct module_usage *use;
    list_for_each_entry(use, &mod->target_list, target_list) sysfs_remove_link(use->target->holders_dir, mod->name);
    mutex_unlock(&module_mutex);
}

static int module_add_modinfo_attrs(struct module *mod)
{
    mod->modinfo_attrs = static_cast<module_attribute *>(kzalloc((NR_MODINFO + 1) * sizeof(module_attribute),
                                                                   GFP_KERNEL));
    if (!mod->modinfo_attrs)
        return -ENOMEM;
    struct module_attribute *temp = mod->modinfo_attrs;
    for (const module_attribute &a : modinfo_attrs_table) {
        if (a.test && !a.test(mod))
            continue;
        *temp = a;
        int error = sysfs_create_file(&mod->mkobj.kobj, &temp->attr);
        if (error)
            return error;
        ++temp;
    }
    return 0;
}

static void module_remove_modinfo_attrs(struct module *mod)
{
    for (struct module_attribute *attr = mod->modinfo_attrs; attr && attr->attr.name; attr++) {
        sysfs_remove_file(&mod->mkobj.kobj, &attr->attr);
        if (attr->free)
            attr->free(mod);
    }
    kfree(mod->modinfo_attrs);
    mod->modinfo_attrs = nullptr;
}

static void mod_kobject_put(struct module *mod)
{
    DECLARE_COMPLETION(c);
    mod->mkobj.kobj_completion = &c;
    kobject_put(&mod->mkobj.kobj);
    wait_for_completion(&c);
}

static int mod_sysfs_init(struct module *mod)
{
    if (!module_sysfs_initialized) {
        pr_err("%s: module sysfs not initialized\n", mod->name);
        return -EINVAL;
    }
    if (struct kobject *kobj = kset_find_obj(module_kset, mod->name)) {
        pr_err("%s: module is already loaded\n", mod->name);
        kobject_put(kobj);
        return -EINVAL;
    }
    mod->mkobj.mod = mod;
    memset(&mod->mkobj.kobj, 0, sizeof(mod->mkobj.kobj));
    mod->mkobj.kobj.kset = module_kset;
    int err = kobject_init_and_add(&mod->mkobj.kobj, &module_ktype, nullptr, "%s", mod->name);
    if (err)
        mod_kobject_put(mod);
    return err;
}

int mod_sysfs_setup(struct module *mod, const struct load_info *info, struct kernel_param *kparam,
                    unsigned int num_params)
{
    int err = mod_sysfs_init(mod);
    if (err)
        return err;
    mod->holders_dir = kobject_create_and_add("holders", &mod->mkobj.kobj);
    if (!mod->holders_dir) {
        err = -ENOMEM;
        goto out_unreg;
    }
    err = module_param_sysfs_setup(mod, kparam, num_params);
    if (err)
        goto out_unreg_holders;
    err = module_add_modinfo_attrs(mod);
    if (err)
        goto out_unreg_param;
    add_usage_links(mod);
    add_sect_attrs(mod, info);
    if (mod->sect_attrs)
        add_notes_attrs(mod, info);
    kobject_uevent(&mod->mkobj.kobj, KOBJ_ADD);
    return 0;

out_unreg_param:
    module_remove_modinfo_attrs(mod);
    module_param_sysfs_remove(mod);
out_unreg_holders:
    kobject_put(mod->holders_dir);
out_unreg:
    mod_kobject_put(mod);
    return err;
}

void mod_sysfs_teardown(struct module *mod)
{
    del_usage_links(mod);
    module_remove_modinfo_attrs(mod);
    module_param_sysfs_remove(mod);
    kobject_put(mod->mkobj.drivers_dir);
    kobject_put(mod->holders_dir);
    remove_notes_attrs(mod);
    remove_sect_attrs(mod);
    mod_kobject_put(mod);
}

}  // extern "C"
