/* Fast user-space locks: the futex call's commands and flags, the word
 * format of priority-inheriting futexes, and the robust-list records. */
#ifndef _UAPI_ASM_FUTEX_H
#define _UAPI_ASM_FUTEX_H

#include <uapi/asm/types.h>

#define FUTEX_WAIT            0
#define FUTEX_WAKE            1
#define FUTEX_REQUEUE         3
#define FUTEX_CMP_REQUEUE     4
#define FUTEX_WAKE_OP         5
#define FUTEX_LOCK_PI         6
#define FUTEX_UNLOCK_PI       7
#define FUTEX_TRYLOCK_PI      8
#define FUTEX_WAIT_BITSET     9
#define FUTEX_WAKE_BITSET     10
#define FUTEX_WAIT_REQUEUE_PI 11
#define FUTEX_CMP_REQUEUE_PI  12

#define FUTEX_PRIVATE_FLAG   128
#define FUTEX_CLOCK_REALTIME 256
#define FUTEX_CMD_MASK       (~(FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME))

#define FUTEX_BITSET_MATCH_ANY 0xffffffffu

/* Priority-inheriting futex word. */
#define FUTEX_WAITERS    0x80000000u
#define FUTEX_OWNER_DIED 0x40000000
#define FUTEX_TID_MASK   0x3fffffff

/* Wake-op encoding: operation, comparison, operand and comparison argument. */
#define FUTEX_OP_SET         0
#define FUTEX_OP_ADD         1
#define FUTEX_OP_OR          2
#define FUTEX_OP_ANDN        3
#define FUTEX_OP_XOR         4
#define FUTEX_OP_OPARG_SHIFT 8
#define FUTEX_OP_CMP_EQ      0
#define FUTEX_OP_CMP_NE      1
#define FUTEX_OP_CMP_LT      2
#define FUTEX_OP_CMP_LE      3
#define FUTEX_OP_CMP_GT      4
#define FUTEX_OP_CMP_GE      5
#define FUTEX_OP(op, oparg, cmp, cmparg)                                                        \
    ((int)((((unsigned)(op) & 0xf) << 28) | (((unsigned)(cmp) & 0xf) << 24) |                   \
           (((unsigned)(oparg) & 0xfff) << 12) | ((unsigned)(cmparg) & 0xfff)))

#ifndef __ASSEMBLY__
__uapi_begin

/* An entry of a robust list: each begins with the pointer to the next one
 * (bit 0 set: the entry is a priority-inheriting futex). */
struct robust_list {
    struct robust_list *next;
};

struct robust_list_head {
    struct robust_list list;
    long futex_offset;
    struct robust_list *list_op_pending;
};
__uapi_ptr_check(sizeof(struct robust_list_head) == 12);
__uapi_ptr_check(offsetof(struct robust_list_head, futex_offset) == 4);
__uapi_ptr_check(offsetof(struct robust_list_head, list_op_pending) == 8);

__uapi_end
#endif

#endif
