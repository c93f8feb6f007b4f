/* Kernel parameters: named variables of built-in components and modules,
 * set from the boot command line, module arguments and /sys/module. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/completion.h>
#include <vexlo/kobject.h>
#include <vexlo/types.h>

struct kernel_param;
struct module;

/* The parameter may be given without a value ("foo" rather than "foo=1"). */
#define KERNEL_PARAM_OPS_FL_NOARG (1 << 0)
/* Setting the parameter taints the kernel. */
#define KERNEL_PARAM_FL_UNSAFE (1 << 0)

struct kernel_param_ops {
    unsigned int flags;
    int (*set)(const char *val, const struct kernel_param *kp);
    /* Writes into a page-sized buffer; returns the length. */
    int (*get)(char *buffer, const struct kernel_param *kp);
    void (*free)(void *arg);
};

struct kernel_param {
    const char *name;
    const struct kernel_param_ops *ops;
    u16 perm;
    s8 level;
    u8 flags;
    union {
        void *arg;
        const struct kparam_string *str;
        const struct kparam_array *arr;
    };
};

struct kparam_string {
    unsigned int maxlen; /* buffer size including the NUL */
    char *string;
};

struct kparam_array {
    unsigned int max;
    unsigned int elemsize;
    unsigned int *num;
    const struct kernel_param_ops *ops;
    void *elem;
};

/* /sys/module records. */
struct module_param_attrs;

struct module_kobject {
    struct kobject kobj;
    struct module *mod;
    struct kobject *drivers_dir;
    struct module_param_attrs *mp;
    struct completion *kobj_completion;
};

struct module_attribute {
    struct attribute attr;
    ssize_t (*show)(struct module_attribute *, struct module_kobject *, char *);
    ssize_t (*store)(struct module_attribute *, struct module_kobject *, const char *, size_t count);
    void (*setup)(struct module *, const char *);
    int (*test)(struct module *);
    void (*free)(struct module *);
};

struct module_version_attribute {
    struct module_attribute mattr;
    const char *module_name;
    const char *version;
} __aligned(sizeof(void *));

__BEGIN_C
extern const struct kernel_param __start___param[], __stop___param[];
extern const struct module_version_attribute *__start___modver[], *__stop___modver[];
extern struct kset *module_kset;
extern struct kobj_type module_ktype;
extern int module_sysfs_initialized;

extern const struct kernel_param_ops param_ops_byte, param_ops_short, param_ops_ushort,
    param_ops_int, param_ops_uint, param_ops_long, param_ops_ulong, param_ops_ullong,
    param_ops_charp, param_ops_bool, param_ops_invbool, param_ops_bint, param_ops_string,
    param_array_ops;

#define PARAM_OPS_DECL(type)                                            \
    int param_set_##type(const char *val, const struct kernel_param *kp); \
    int param_get_##type(char *buffer, const struct kernel_param *kp);
PARAM_OPS_DECL(byte)
PARAM_OPS_DECL(short)
PARAM_OPS_DECL(ushort)
PARAM_OPS_DECL(int)
PARAM_OPS_DECL(uint)
PARAM_OPS_DECL(long)
PARAM_OPS_DECL(ulong)
PARAM_OPS_DECL(ullong)
PARAM_OPS_DECL(charp)
PARAM_OPS_DECL(bool)
PARAM_OPS_DECL(invbool)
PARAM_OPS_DECL(string)
#undef PARAM_OPS_DECL
int param_set_bint(const char *val, const struct kernel_param *kp);
void param_free_charp(void *arg);
void param_array_free(void *arg);

bool parameq(const char *a, const char *b);
bool parameqn(const char *a, const char *b, size_t n);
char *parse_args(const char *doing, char *args, const struct kernel_param *params, unsigned num,
                 s16 level_min, s16 level_max, void *arg,
                 int (*unknown)(char *param, char *val, const char *doing, void *arg));
void __kernel_param_lock(void);
void __kernel_param_unlock(void);
int module_param_sysfs_setup(struct module *mod, const struct kernel_param *kparam,
                             unsigned int num_params);
void module_param_sysfs_remove(struct module *mod);
void destroy_params(const struct kernel_param *params, unsigned num);
ssize_t __modver_version_show(struct module_attribute *mattr, struct module_kobject *mk, char *buf);
__END_C

/* A parameter in the image's parameter table. */
#define __module_param_call(pname, sym, ops, parg, perm, lvl, flg)                        \
    static const char __param_str_##sym[] = pname;                                        \
    static const struct kernel_param __param_##sym __used __section("__param")            \
        __aligned(4) = {__param_str_##sym, ops, perm, lvl, flg, {(void *)(parg)}}

/* A parameter of the built-in kernel, named without a component prefix. */
#define core_param(name, var, type, perm) \
    __module_param_call(#name, name, &param_ops_##type, &(var), perm, -1, 0)
/* A parameter of a named component: "component.name". */
#define component_param(prefix, name, var, type, perm) \
    __module_param_call(prefix "." #name, name, &param_ops_##type, &(var), perm, -1, 0)
