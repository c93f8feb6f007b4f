/* The kernel symbol table: names of the image's and the modules' text. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

#define KSYM_NAME_LEN 128
/* "name+0xoff/0xsize [module]" */
#define KSYM_SYMBOL_LEN (sizeof("%s+%#lx/%#lx [%s]") + (KSYM_NAME_LEN - 1) + 2 * (32 * 3 / 10) + \
                         (64 - sizeof(unsigned long)) + 1)

struct module;

__BEGIN_C
unsigned int kallsyms_expand_symbol(unsigned int off, char *result, size_t maxlen);
int kallsyms_lookup_size_offset(unsigned long addr, unsigned long *symbolsize, unsigned long *offset);
const char *kallsyms_lookup(unsigned long addr, unsigned long *symbolsize, unsigned long *offset, char **modname,
                            char *namebuf);
int lookup_symbol_name(unsigned long addr, char *symname);
int lookup_symbol_attrs(unsigned long addr, unsigned long *size, unsigned long *offset, char *modname, char *name);
unsigned long kallsyms_lookup_name(const char *name);
int kallsyms_on_each_symbol(int (*fn)(void *, const char *, struct module *, unsigned long), void *data);
int sprint_symbol(char *buffer, unsigned long address);
int sprint_symbol_no_offset(char *buffer, unsigned long address);
int sprint_backtrace(char *buffer, unsigned long address);
void __print_symbol(const char *fmt, unsigned long address);
__END_C
