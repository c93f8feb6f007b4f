/* Sorting arrays and lists, binary search, and the exception table. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

struct list_head;

/* One exception-table entry: an instruction that may fault on a user
 * address and where execution resumes after such a fault. */
struct exception_table_entry {
    u32 insn;
    u32 nextinsn;
};

struct module;

__BEGIN_C
void sort(void *base, size_t num, size_t size, int (*cmp)(const void *, const void *),
          void (*swap)(void *, void *, int));
void list_sort(void *priv, struct list_head *head,
               int (*cmp)(void *priv, struct list_head *a, struct list_head *b));
void *bsearch(const void *key, const void *base, size_t num, size_t size,
              int (*cmp)(const void *key, const void *elt));

void sort_extable(struct exception_table_entry *start, struct exception_table_entry *finish);
const struct exception_table_entry *search_extable(const struct exception_table_entry *first,
                                                   const struct exception_table_entry *last,
                                                   unsigned long value);
__END_C
