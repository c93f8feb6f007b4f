/* Assembly helpers: symbol markers for hand-written routines and the
 * exception-table entries that let a user access fault safely. */
#pragma once

#ifdef __ASSEMBLY__

#define LEAF(name)              \
    .text;                      \
    .globl name;                \
    .align 2;                   \
    .type name, @function;      \
    .ent name, 0;               \
name:                           \
    .frame $sp, 0, $ra

#define NESTED(name, framesize, rpc) \
    .text;                      \
    .globl name;                \
    .align 2;                   \
    .type name, @function;      \
    .ent name, 0;               \
name:                           \
    .frame $sp, framesize, rpc

#define END(name)               \
    .end name;                  \
    .size name, .-name

/* A second entry point into the routine being defined. */
#define FEXPORT(name)           \
    .globl name;                \
    .type name, @function;      \
name:

#define EXPORT(name)            \
    .globl name;                \
name:

/* An access that may fault on a user address: the fault handler resumes at
 * handler. */
#define EX_ENTRY(insn_label, handler) \
    .section __ex_table, "a";   \
    .balign 4;                  \
    .word insn_label, handler;  \
    .previous

#endif /* __ASSEMBLY__ */
