/* Associative arrays: index keys of any length map to objects through a
 * radix tree of 16-way nodes (4 key bits per level) with shortcuts over
 * runs of levels where all keys below agree. Readers look up and iterate
 * under RCU; every change is prepared as an edit (the only step that
 * allocates, so the only one that can fail) and applied by the writer under
 * its own lock. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/rcupdate.h>
#include <vexlo/types.h>

#define ASSOC_ARRAY_KEY_CHUNK_SIZE 32 /* bits per key chunk */

struct assoc_array_ptr; /* tagged: leaf, or node/shortcut with bit 0 set */

struct assoc_array {
    struct assoc_array_ptr *root;
    unsigned long nr_leaves_on_tree;
};

struct assoc_array_ops {
    unsigned long (*get_key_chunk)(const void *index_key, int level);
    unsigned long (*get_object_key_chunk)(const void *object, int level);
    bool (*compare_object)(const void *object, const void *index_key);
    int (*diff_objects)(const void *object, const void *index_key);
    void (*free_object)(void *object);
};

struct assoc_array_edit;

__BEGIN_C
static inline void assoc_array_init(struct assoc_array *array)
{
    array->root = nullptr;
    array->nr_leaves_on_tree = 0;
}

int assoc_array_iterate(const struct assoc_array *array,
                        int (*iterator)(const void *object, void *iterator_data),
                        void *iterator_data);
void *assoc_array_find(const struct assoc_array *array, const struct assoc_array_ops *ops,
                       const void *index_key);
void assoc_array_destroy(struct assoc_array *array, const struct assoc_array_ops *ops);
struct assoc_array_edit *assoc_array_insert(struct assoc_array *array,
                                            const struct assoc_array_ops *ops,
                                            const void *index_key, void *object);
void assoc_array_insert_set_object(struct assoc_array_edit *edit, void *object);
struct assoc_array_edit *assoc_array_delete(struct assoc_array *array,
                                            const struct assoc_array_ops *ops,
                                            const void *index_key);
struct assoc_array_edit *assoc_array_clear(struct assoc_array *array,
                                           const struct assoc_array_ops *ops);
void assoc_array_apply_edit(struct assoc_array_edit *edit);
void assoc_array_cancel_edit(struct assoc_array_edit *edit);
int assoc_array_gc(struct assoc_array *array, const struct assoc_array_ops *ops,
                   bool (*iterator)(void *object, void *iterator_data), void *iterator_data);
__END_C
