/* Register sets of a task as the tracer and the core-dump writer see them:
 * each set is an array of equal-sized elements read or written by byte
 * position, into a kernel buffer when one is given, else user memory. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

struct task_struct;
struct user_regset;

typedef int user_regset_get_fn(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
                               unsigned int count, void *kbuf, void *ubuf);
typedef int user_regset_set_fn(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
                               unsigned int count, const void *kbuf, const void *ubuf);

struct user_regset {
    user_regset_get_fn *get;
    user_regset_set_fn *set;
    unsigned int n;      // elements
    unsigned int size;   // bytes per element
    unsigned int align;
    unsigned int core_note_type;
};

struct user_regset_view {
    const char *name;
    const struct user_regset *regsets;
    unsigned int n;
    u16 e_machine;
};

__BEGIN_C
const struct user_regset_view *task_user_regset_view(struct task_struct *task);
__END_C
