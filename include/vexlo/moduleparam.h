/* Kernel parameters settable from the command line, and the splitter that
 * applies a command line to them. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

struct kernel_param;

struct kernel_param_ops {
    int (*set)(const char *val, const struct kernel_param *kp);
};

struct kernel_param {
    const char *name;
    const struct kernel_param_ops *ops;
    u16 perm;
    s8 level;
    void *arg;
};

__BEGIN_C
extern const struct kernel_param_ops param_ops_bool;
extern const struct kernel_param_ops param_ops_int;
extern const struct kernel_param __start___param[], __stop___param[];

bool parameq(const char *a, const char *b);
bool parameqn(const char *a, const char *b, size_t n);
char *parse_args(const char *doing, char *args, const struct kernel_param *params, unsigned num,
                 s16 level_min, s16 level_max,
                 int (*unknown)(char *param, char *val, const char *doing));
__END_C

/* A parameter of the built-in kernel, named without a component prefix. */
#define core_param(name, var, type, perm)                                         \
    static const char __param_str_##name[] = #name;                               \
    static const struct kernel_param __param_##name __used                        \
        __section("__param") __aligned(4) = {__param_str_##name, &param_ops_##type, \
                                             perm, -1, &(var)}
