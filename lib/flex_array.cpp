// Fixed-size arrays built from one-page pieces.
#include <vexlo/errno.h>
#include <vexlo/flex_array.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

struct flex_array_part {
    char elements[FLEX_ARRAY_PART_SIZE];
};

static_assert(FLEX_ARRAY_NR_BASE_PTRS == 1019 || sizeof(void *) != 4, "the base holds 1019 part pointers");

namespace {

inline bool elements_fit_in_base(const struct flex_array *fa)
{
    return fa->element_size * fa->total_nr_elements <= FLEX_ARRAY_BASE_BYTES_LEFT;
}

inline int fa_element_to_part_nr(struct flex_array *fa, unsigned int element_nr)
{
    return (int)reciprocal_divide(element_nr, fa->reciprocal_elems);
}

inline unsigned int index_inside_part(struct flex_array *fa, unsigned int element_nr, int part_nr)
{
    unsigned int part_offset = element_nr - (unsigned int)(part_nr * fa->elems_per_part);
    return part_offset * (unsigned int)fa->element_size;
}

struct flex_array_part *__fa_get_part(struct flex_array *fa, int part_nr, gfp_t flags)
{
    struct flex_array_part *part = fa->parts[part_nr];
    if (!part) {
        part = (struct flex_array_part *)__kmalloc(sizeof(struct flex_array_part), flags);
        if (!part)
            return nullptr;
        if (!(flags & __GFP_ZERO))
            memset(part, FLEX_ARRAY_FREE, sizeof(struct flex_array_part));
        fa->parts[part_nr] = part;
    }
    return part;
}

bool part_is_free(const struct flex_array_part *part)
{
    for (char c : part->elements)
        if ((unsigned char)c != FLEX_ARRAY_FREE)
            return false;
    return true;
}

}  // namespace

extern "C" {

struct flex_array *flex_array_alloc(int element_size, unsigned int total, gfp_t flags)
{
    int elems_per_part = 0;
    struct reciprocal_value reciprocal_elems = {0, 0, 0};
    unsigned int max_size = 0;
    if (element_size) {
        elems_per_part = (int)(FLEX_ARRAY_PART_SIZE / (unsigned int)element_size);
        if (elems_per_part)
            reciprocal_elems = reciprocal_value((u32)elems_per_part);
        max_size = (unsigned int)(FLEX_ARRAY_NR_BASE_PTRS * elems_per_part);
    }
    if (total > max_size)
        return nullptr;
    struct flex_array *ret =
        (struct flex_array *)__kmalloc(sizeof(struct flex_array_part), flags | __GFP_ZERO);
    if (!ret)
        return nullptr;
    ret->element_size = element_size;
    ret->total_nr_elements = (int)total;
    ret->elems_per_part = elems_per_part;
    ret->reciprocal_elems = reciprocal_elems;
    if (elements_fit_in_base(ret) && !(flags & __GFP_ZERO))
        memset(&ret->parts[0], FLEX_ARRAY_FREE, FLEX_ARRAY_BASE_BYTES_LEFT);
    return ret;
}

void flex_array_free_parts(struct flex_array *fa)
{
    if (elements_fit_in_base(fa))
        return;
    for (int part_nr = 0; part_nr < FLEX_ARRAY_NR_BASE_PTRS; part_nr++)
        kfree(fa->parts[part_nr]);
}

void flex_array_free(struct flex_array *fa)
{
    flex_array_free_parts(fa);
    kfree(fa);
}

int flex_array_put(struct flex_array *fa, unsigned int element_nr, void *src, gfp_t flags)
{
    if (element_nr >= (unsigned int)fa->total_nr_elements)
        return -ENOSPC;
    if (!fa->element_size)
        return 0;
    int part_nr = 0;
    char *dst;
    if (elements_fit_in_base(fa)) {
        dst = (char *)&fa->parts[0];
    } else {
        part_nr = fa_element_to_part_nr(fa, element_nr);
        struct flex_array_part *part = __fa_get_part(fa, part_nr, flags);
        if (!part)
            return -ENOMEM;
        dst = part->elements;
    }
    dst += index_inside_part(fa, element_nr, part_nr);
    memcpy(dst, src, (size_t)fa->element_size);
    return 0;
}

int flex_array_clear(struct flex_array *fa, unsigned int element_nr)
{
    if (element_nr >= (unsigned int)fa->total_nr_elements)
        return -ENOSPC;
    if (!fa->element_size)
        return 0;
    int part_nr = 0;
    char *dst;
    if (elements_fit_in_base(fa)) {
        dst = (char *)&fa->parts[0];
    } else {
        part_nr = fa_element_to_part_nr(fa, element_nr);
        struct flex_array_part *part = fa->parts[part_nr];
        if (!part)
            return -EINVAL;
        dst = part->elements;
    }
    dst += index_inside_part(fa, element_nr, part_nr);
    memset(dst, FLEX_ARRAY_FREE, (size_t)fa->element_size);
    return 0;
}

int flex_array_prealloc(struct flex_array *fa, unsigned int start, unsigned int nr_elements,
                        gfp_t flags)
{
    if (!start && !nr_elements)
        return 0;
    if (start >= (unsigned int)fa->total_nr_elements)
        return -ENOSPC;
    if (!nr_elements)
        return 0;
    unsigned int end = start + nr_elements - 1;
    if (end >= (unsigned int)fa->total_nr_elements)
        return -ENOSPC;
    if (!fa->element_size)
        return 0;
    if (elements_fit_in_base(fa))
        return 0;
    int start_part = fa_element_to_part_nr(fa, start);
    int end_part = fa_element_to_part_nr(fa, end);
    for (int part_nr = start_part; part_nr <= end_part; part_nr++)
        if (!__fa_get_part(fa, part_nr, flags))
            return -ENOMEM;
    return 0;
}

void *flex_array_get(struct flex_array *fa, unsigned int element_nr)
{
    if (!fa->element_size)
        return nullptr;
    if (element_nr >= (unsigned int)fa->total_nr_elements)
        return nullptr;
    int part_nr = 0;
    char *base;
    if (elements_fit_in_base(fa)) {
        base = (char *)&fa->parts[0];
    } else {
        part_nr = fa_element_to_part_nr(fa, element_nr);
        struct flex_array_part *part = fa->parts[part_nr];
        if (!part)
            return nullptr;
        base = part->elements;
    }
    return base + index_inside_part(fa, element_nr, part_nr);
}

void *flex_array_get_ptr(struct flex_array *fa, unsigned int element_nr)
{
    void **tmp = (void **)flex_array_get(fa, element_nr);
    return tmp ? *tmp : nullptr;
}

int flex_array_shrink(struct flex_array *fa)
{
    if (!fa->total_nr_elements || !fa->element_size)
        return 0;
    if (elements_fit_in_base(fa))
        return 0;
    int ret = 0;
    for (int part_nr = 0; part_nr < FLEX_ARRAY_NR_BASE_PTRS; part_nr++) {
        struct flex_array_part *part = fa->parts[part_nr];
        if (!part)
            continue;
        if (part_is_free(part)) {
            fa->parts[part_nr] = nullptr;
            kfree(part);
            ret++;
        }
    }
    return ret;
}

}  // extern "C"
