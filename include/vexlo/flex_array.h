/* Fixed-size arrays built from one-page pieces: a base page holds the
 * elements when they fit, else pointers to parts allocated on demand.
 * Unwritten bytes carry a poison value so emptied parts can be freed. */
#pragma once

#include <asm/page.h>
#include <vexlo/compiler.h>
#include <vexlo/gfp.h>
#include <vexlo/math64.h>
#include <vexlo/types.h>

#define FLEX_ARRAY_PART_SIZE PAGE_SIZE
#define FLEX_ARRAY_BASE_SIZE PAGE_SIZE
#define FLEX_ARRAY_FREE 0x6c /* poison of free element storage */

struct flex_array_part;

struct flex_array {
    int element_size;
    int total_nr_elements;
    int elems_per_part;
    struct reciprocal_value reciprocal_elems;
    union {
        struct flex_array_part *parts[1];
        unsigned char data[1];
    };
};

#define FLEX_ARRAY_HEADER_SIZE ((int)__builtin_offsetof(struct flex_array, parts))
#define FLEX_ARRAY_BASE_BYTES_LEFT (FLEX_ARRAY_BASE_SIZE - FLEX_ARRAY_HEADER_SIZE)
#define FLEX_ARRAY_NR_BASE_PTRS (FLEX_ARRAY_BASE_BYTES_LEFT / (int)sizeof(struct flex_array_part *))

__BEGIN_C
struct flex_array *flex_array_alloc(int element_size, unsigned int total, gfp_t flags);
int flex_array_put(struct flex_array *fa, unsigned int element_nr, void *src, gfp_t flags);
void *flex_array_get(struct flex_array *fa, unsigned int element_nr);
void *flex_array_get_ptr(struct flex_array *fa, unsigned int element_nr);
int flex_array_clear(struct flex_array *fa, unsigned int element_nr);
int flex_array_prealloc(struct flex_array *fa, unsigned int start, unsigned int nr_elements,
                        gfp_t flags);
int flex_array_shrink(struct flex_array *fa);
void flex_array_free_parts(struct flex_array *fa);
void flex_array_free(struct flex_array *fa);
__END_C
