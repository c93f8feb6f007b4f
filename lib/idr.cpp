// Integer identifier allocators: the idr (identifier to pointer, lock-free
// lookups) and the ida (bare identifiers in bitmap leaves below an idr).
#include <vexlo/bitmap.h>
#include <vexlo/bug.h>
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/idr.h>
#include <vexlo/kernel.h>
#include <vexlo/percpu.h>
#include <vexlo/preempt.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

namespace {

constexpr int max_id = INT_MAX;

struct kmem_cache *idr_layer_cache;

// The greatest identifier n layers hold.
inline int idr_max(int layers)
{
    int bits = min_t(int, layers * IDR_BITS, MAX_IDR_SHIFT);
    return (int)((1U << bits) - 1);
}

// The identifier bits above a layer at the given level.
inline int idr_layer_prefix_mask(int layer) { return ~idr_max(layer + 1); }

inline bool layer_full(const struct idr_layer *p)
{
    for (unsigned long w : p->bitmap)
        if (~w)
            return false;
    return true;
}

struct idr_layer *get_from_free_list(struct idr *idp)
{
    unsigned long flags;
    spin_lock_irqsave(&idp->lock, flags);
    struct idr_layer *p = idp->id_free;
    if (p) {
        idp->id_free = p->ary[0];
        idp->id_free_cnt--;
        p->ary[0] = nullptr;
    }
    spin_unlock_irqrestore(&idp->lock, flags);
    return p;
}

void __move_to_free_list(struct idr *idp, struct idr_layer *p)
{
    p->ary[0] = idp->id_free;
    idp->id_free = p;
    idp->id_free_cnt++;
}

void move_to_free_list(struct idr *idp, struct idr_layer *p)
{
    unsigned long flags;
    spin_lock_irqsave(&idp->lock, flags);
    __move_to_free_list(idp, p);
    spin_unlock_irqrestore(&idp->lock, flags);
}

void free_layer(struct idr *idr, struct idr_layer *p)
{
    if (idr->hint == p)
        RCU_INIT_POINTER(idr->hint, nullptr);
    call_rcu_sched(&p->rcu_head, idr_layer_rcu_free);
}

void idr_remove_warning(int id)
{
    WARN(1, "idr_remove called for id=%d which is not allocated.\n", id);
}

// Descends to the lowest free identifier at or above *starting_id; -EAGAIN
// (with *starting_id moved) when the tree must grow first.
int sub_alloc(struct idr *idp, int *starting_id, struct idr_layer **pa, gfp_t gfp_mask,
              struct idr *layer_idr)
{
    int id = *starting_id;
restart:
    struct idr_layer *p = idp->top;
    int l = idp->layers;
    pa[l--] = nullptr;
    for (;;) {
        int n = (id >> (IDR_BITS * l)) & IDR_MASK;
        int m = (int)find_next_zero_bit(p->bitmap, IDR_SIZE, n);
        if (m == IDR_SIZE) {
            // Nothing free here: the next range one level up.
            l++;
            int oid = id;
            u64 next = ((u64)id | ((1ULL << (IDR_BITS * l)) - 1)) + 1;
            if (next > (u64)max_id)
                return -ENOSPC;
            id = (int)next;
            if (id > idr_max(idp->layers)) {
                *starting_id = id;
                return -EAGAIN;
            }
            p = pa[l];
            BUG_ON(!p);
            int sh = IDR_BITS * (l + 1);
            if (sh < 32 && (oid >> sh) == (id >> sh))
                continue;
            goto restart;
        }
        if (m != n) {
            int sh = IDR_BITS * l;
            id = (int)((((u32)id >> sh) ^ (u32)n ^ (u32)m) << sh);
        }
        if (id < 0)
            return -ENOSPC;
        if (l == 0)
            break;
        if (!p->ary[m]) {
            struct idr_layer *nl = idr_layer_alloc(gfp_mask, layer_idr);
            if (!nl)
                return -ENOMEM;
            nl->layer = l - 1;
            nl->prefix = id & idr_layer_prefix_mask(nl->layer);
            rcu_assign_pointer(p->ary[m], nl);
            p->count++;
        }
        pa[l--] = p;
        p = p->ary[m];
    }
    pa[l] = p;
    return id;
}

void idr_fill_slot(struct idr *idr, void *ptr, int id, struct idr_layer **pa)
{
    rcu_assign_pointer(idr->hint, pa[0]);
    rcu_assign_pointer(pa[0]->ary[id & IDR_MASK], (struct idr_layer *)ptr);
    pa[0]->count++;
    idr_mark_full(pa, id);
}

}  // namespace

DEFINE_PER_CPU(struct idr_layer *, idr_preload_head);
DEFINE_PER_CPU(int, idr_preload_cnt);

extern "C" {

void idr_layer_rcu_free(struct rcu_head *head)
{
    struct idr_layer *layer = container_of(head, struct idr_layer, rcu_head);
    kmem_cache_free(idr_layer_cache, layer);
}

struct idr_layer *idr_layer_alloc(gfp_t gfp_mask, struct idr *layer_idr)
{
    if (layer_idr)
        return get_from_free_list(layer_idr);

    // The slab first, quietly; the preload list only when it fails.
    struct idr_layer *nl =
        (struct idr_layer *)kmem_cache_zalloc(idr_layer_cache, gfp_mask | __GFP_NOWARN);
    if (nl)
        return nl;
    if (!in_interrupt()) {
        nl = __this_cpu_read(idr_preload_head);
        if (nl) {
            __this_cpu_write(idr_preload_head, nl->ary[0]);
            __this_cpu_write(idr_preload_cnt, __this_cpu_read(idr_preload_cnt) - 1);
            nl->ary[0] = nullptr;
            return nl;
        }
    }
    return (struct idr_layer *)kmem_cache_zalloc(idr_layer_cache, gfp_mask);
}

void idr_mark_full(struct idr_layer **pa, int id)
{
    struct idr_layer *p = pa[0];
    int l = 0;
    __set_bit(id & IDR_MASK, p->bitmap);
    while (layer_full(p)) {
        if (!(p = pa[++l]))
            break;
        id >>= IDR_BITS;
        __set_bit(id & IDR_MASK, p->bitmap);
    }
}

int idr_get_empty_slot(struct idr *idp, int starting_id, struct idr_layer **pa, gfp_t gfp_mask,
                       struct idr *layer_idr)
{
    int id = starting_id;
build_up:
    struct idr_layer *p = idp->top;
    int layers = idp->layers;
    if (unlikely(!p)) {
        if (!(p = idr_layer_alloc(gfp_mask, layer_idr)))
            return -ENOMEM;
        p->layer = 0;
        layers = 1;
    }
    while (id > idr_max(layers)) {
        layers++;
        if (!p->count) {
            // An empty top just moves up.
            p->layer++;
            WARN_ON_ONCE(p->prefix);
            continue;
        }
        struct idr_layer *nl = idr_layer_alloc(gfp_mask, layer_idr);
        if (!nl) {
            // Undo the levels built here: they go to the free list.
            unsigned long flags;
            spin_lock_irqsave(&idp->lock, flags);
            for (nl = p; p && p != idp->top; nl = p) {
                p = p->ary[0];
                nl->ary[0] = nullptr;
                nl->count = 0;
                bitmap_clear(nl->bitmap, 0, IDR_SIZE);
                __move_to_free_list(idp, nl);
            }
            spin_unlock_irqrestore(&idp->lock, flags);
            return -ENOMEM;
        }
        nl->ary[0] = p;
        nl->count = 1;
        nl->layer = layers - 1;
        nl->prefix = id & idr_layer_prefix_mask(nl->layer);
        if (layer_full(p))
            __set_bit(0, nl->bitmap);
        p = nl;
    }
    rcu_assign_pointer(idp->top, p);
    idp->layers = layers;
    int v = sub_alloc(idp, &id, pa, gfp_mask, layer_idr);
    if (v == -EAGAIN)
        goto build_up;
    return v;
}

void idr_preload(gfp_t gfp_mask)
{
    WARN_ON_ONCE(in_interrupt());
    while (__this_cpu_read(idr_preload_cnt) < MAX_IDR_FREE) {
        struct idr_layer *nl = (struct idr_layer *)kmem_cache_zalloc(idr_layer_cache, gfp_mask);
        if (!nl)
            break;
        nl->ary[0] = __this_cpu_read(idr_preload_head);
        __this_cpu_write(idr_preload_head, nl);
        __this_cpu_write(idr_preload_cnt, __this_cpu_read(idr_preload_cnt) + 1);
    }
}

int idr_alloc(struct idr *idr, void *ptr, int start, int end, gfp_t gfp_mask)
{
    int max = end > 0 ? end - 1 : max_id;
    struct idr_layer *pa[MAX_IDR_LEVEL + 1];

    if (WARN_ON_ONCE(start < 0))
        return -EINVAL;
    if (unlikely(max < start))
        return -ENOSPC;
    int id = idr_get_empty_slot(idr, start, pa, gfp_mask, nullptr);
    if (unlikely(id < 0))
        return id;
    if (unlikely(id > max))
        return -ENOSPC;
    idr_fill_slot(idr, ptr, id, pa);
    return id;
}

int idr_alloc_cyclic(struct idr *idr, void *ptr, int start, int end, gfp_t gfp_mask)
{
    int id = idr_alloc(idr, ptr, max(start, idr->cur), end, gfp_mask);
    if (id == -ENOSPC)
        id = idr_alloc(idr, ptr, start, end, gfp_mask);
    if (likely(id >= 0))
        idr->cur = id + 1;
    return id;
}

void *idr_find_slowpath(struct idr *idp, int id)
{
    if (id < 0)
        return nullptr;
    struct idr_layer *p = rcu_dereference_raw(idp->top);
    if (!p)
        return nullptr;
    int n = (p->layer + 1) * IDR_BITS;
    if (id > idr_max(p->layer + 1))
        return nullptr;
    BUG_ON(n == 0);
    while (n > 0 && p) {
        n -= IDR_BITS;
        BUG_ON(n != p->layer * IDR_BITS);
        p = rcu_dereference_raw(p->ary[(id >> n) & IDR_MASK]);
    }
    return p;
}

void *idr_replace(struct idr *idp, void *ptr, int id)
{
    if (id < 0)
        return ERR_PTR(-EINVAL);
    struct idr_layer *p = idp->top;
    if (!p)
        return ERR_PTR(-ENOENT);
    if (id > idr_max(p->layer + 1))
        return ERR_PTR(-ENOENT);
    int n = p->layer * IDR_BITS;
    while (n > 0 && p) {
        p = p->ary[(id >> n) & IDR_MASK];
        n -= IDR_BITS;
    }
    n = id & IDR_MASK;
    if (unlikely(p == nullptr || !test_bit(n, p->bitmap)))
        return ERR_PTR(-ENOENT);
    void *old_p = p->ary[n];
    rcu_assign_pointer(p->ary[n], (struct idr_layer *)ptr);
    return old_p;
}

void idr_remove(struct idr *idp, int id)
{
    if (id < 0)
        return;
    if (id > idr_max(idp->layers)) {
        idr_remove_warning(id);
        return;
    }

    // Slots that point at the next layer down, the top pointer first.
    struct idr_layer **pa[MAX_IDR_LEVEL + 2];
    int depth = 0;
    pa[depth] = nullptr;
    pa[++depth] = &idp->top;
    struct idr_layer *p = idp->top;
    int shift = (idp->layers - 1) * IDR_BITS;
    while (shift > 0 && p) {
        int n = (id >> shift) & IDR_MASK;
        __clear_bit(n, p->bitmap);
        pa[++depth] = &p->ary[n];
        p = p->ary[n];
        shift -= IDR_BITS;
    }
    int n = id & IDR_MASK;
    if (likely(p != nullptr && test_bit(n, p->bitmap))) {
        __clear_bit(n, p->bitmap);
        RCU_INIT_POINTER(p->ary[n], nullptr);
        struct idr_layer *to_free = nullptr;
        while (pa[depth] && !--((*pa[depth])->count)) {
            if (to_free)
                free_layer(idp, to_free);
            to_free = *pa[depth];
            *pa[depth--] = nullptr;
        }
        if (!pa[depth])
            idp->layers = 0;
        if (to_free)
            free_layer(idp, to_free);
    } else {
        idr_remove_warning(id);
    }

    // Shrink by one level when the top leads only through slot 0.
    if (idp->top && idp->top->count == 1 && idp->layers > 1 && idp->top->ary[0]) {
        struct idr_layer *old = idp->top;
        rcu_assign_pointer(idp->top, old->ary[0]);
        --idp->layers;
        old->count = 0;
        bitmap_clear(old->bitmap, 0, IDR_SIZE);
        free_layer(idp, old);
    }
}

int idr_for_each(struct idr *idp, int (*fn)(int id, void *p, void *data), void *data)
{
    struct idr_layer *pa[MAX_IDR_LEVEL + 1];
    int depth = 0;
    int n = idp->layers * IDR_BITS;
    pa[0] = rcu_dereference_raw(idp->top);
    u32 max = (u32)idr_max(idp->layers);
    u32 id = 0;
    while (id <= max) {
        struct idr_layer *p = pa[depth];
        while (n > 0 && p) {
            n -= IDR_BITS;
            p = rcu_dereference_raw(p->ary[(id >> n) & IDR_MASK]);
            pa[++depth] = p;
        }
        if (p) {
            int error = fn((int)id, p, data);
            if (error)
                return error;
        }
        id += 1U << n;
        while (n < fls(id) && depth > 0) {
            n += IDR_BITS;
            --depth;
        }
        if (n < fls(id))
            break; // past the top layer's range
    }
    return 0;
}

void *idr_get_next(struct idr *idp, int *nextidp)
{
    struct idr_layer *pa[MAX_IDR_LEVEL + 1];
    int depth = 0;
    int start = *nextidp;
    struct idr_layer *p = pa[0] = rcu_dereference_raw(idp->top);
    if (!p || start < 0)
        return nullptr;
    int n = (p->layer + 1) * IDR_BITS;
    u32 max = (u32)idr_max(p->layer + 1);
    u32 id = (u32)start;
    while (id <= max) {
        p = pa[depth];
        while (n > 0 && p) {
            n -= IDR_BITS;
            p = rcu_dereference_raw(p->ary[(id >> n) & IDR_MASK]);
            pa[++depth] = p;
        }
        if (p) {
            *nextidp = (int)id;
            return p;
        }
        // The start need not be aligned: round up to the next range.
        u64 next = ((u64)id + 1 + (1ULL << n) - 1) & ~((1ULL << n) - 1);
        if (next > (u64)max)
            break;
        id = (u32)next;
        while (n < fls(id) && depth > 0) {
            n += IDR_BITS;
            --depth;
        }
    }
    return nullptr;
}

int idr_has_entry(int id, void *p, void *data) { return 1; }

bool idr_is_empty(struct idr *idp) { return !idr_for_each(idp, idr_has_entry, nullptr); }

void idr_destroy(struct idr *idp)
{
    struct idr_layer *pa[MAX_IDR_LEVEL + 1];
    int depth = 0;
    int n = idp->layers * IDR_BITS;
    pa[0] = idp->top;
    RCU_INIT_POINTER(idp->top, nullptr);
    u32 max = (u32)idr_max(idp->layers);
    u32 id = 0;
    // Every layer is freed once everything below it is done.
    while (pa[0] && id <= max) {
        struct idr_layer *p = pa[depth];
        while (n > IDR_BITS && p) {
            n -= IDR_BITS;
            p = p->ary[(id >> n) & IDR_MASK];
            pa[++depth] = p;
        }
        u32 bt_mask = id;
        id += 1U << n;
        bool done = false;
        while (n < fls(id ^ bt_mask)) {
            if (pa[depth])
                free_layer(idp, pa[depth]);
            n += IDR_BITS;
            if (depth == 0) {
                done = true;
                break;
            }
            --depth;
        }
        if (done)
            break;
    }
    idp->layers = 0;
    while (idp->id_free_cnt)
        kmem_cache_free(idr_layer_cache, get_from_free_list(idp));
}

void idr_init_cache(void)
{
    idr_layer_cache = kmem_cache_create("idr_layer_cache", sizeof(struct idr_layer), 0, SLAB_PANIC,
                                        nullptr);
}

void idr_init(struct idr *idp)
{
    memset(idp, 0, sizeof(struct idr));
    spin_lock_init(&idp->lock);
}

}  // extern "C"

// The ida.

namespace {

DEFINE_SPINLOCK(simple_ida_lock);

void free_bitmap(struct ida *ida, struct ida_bitmap *bitmap)
{
    unsigned long flags;
    spin_lock_irqsave(&ida->idr.lock, flags);
    if (!ida->free_bitmap) {
        ida->free_bitmap = bitmap;
        bitmap = nullptr;
    }
    spin_unlock_irqrestore(&ida->idr.lock, flags);
    kfree(bitmap);
}

}  // namespace

extern "C" {

int ida_pre_get(struct ida *ida, gfp_t gfp_mask)
{
    while (ida->idr.id_free_cnt < MAX_IDR_FREE) {
        struct idr_layer *nl = (struct idr_layer *)kmem_cache_zalloc(idr_layer_cache, gfp_mask);
        if (!nl)
            return 0;
        move_to_free_list(&ida->idr, nl);
    }
    if (!ida->free_bitmap) {
        struct ida_bitmap *bitmap = (struct ida_bitmap *)__kmalloc(sizeof(struct ida_bitmap), gfp_mask);
        if (!bitmap)
            return 0;
        free_bitmap(ida, bitmap);
    }
    return 1;
}

int ida_get_new_above(struct ida *ida, int starting_id, int *p_id)
{
    struct idr_layer *pa[MAX_IDR_LEVEL + 1];
    int idr_id = starting_id / (int)IDA_BITMAP_BITS;
    int offset = starting_id % (int)IDA_BITMAP_BITS;

restart:
    int t = idr_get_empty_slot(&ida->idr, idr_id, pa, 0, &ida->idr);
    if (t < 0)
        return t == -ENOMEM ? -EAGAIN : t;
    if ((u64)t * IDA_BITMAP_BITS >= MAX_IDR_BIT)
        return -ENOSPC;
    if (t != idr_id)
        offset = 0;
    idr_id = t;

    struct ida_bitmap *bitmap = (struct ida_bitmap *)pa[0]->ary[idr_id & IDR_MASK];
    if (!bitmap) {
        unsigned long flags;
        spin_lock_irqsave(&ida->idr.lock, flags);
        bitmap = ida->free_bitmap;
        ida->free_bitmap = nullptr;
        spin_unlock_irqrestore(&ida->idr.lock, flags);
        if (!bitmap)
            return -EAGAIN;
        memset(bitmap, 0, sizeof(struct ida_bitmap));
        rcu_assign_pointer(pa[0]->ary[idr_id & IDR_MASK], (struct idr_layer *)bitmap);
        pa[0]->count++;
    }

    t = (int)find_next_zero_bit(bitmap->bitmap, IDA_BITMAP_BITS, offset);
    if (t == (int)IDA_BITMAP_BITS) {
        idr_id++;
        offset = 0;
        goto restart;
    }
    u64 id = (u64)idr_id * IDA_BITMAP_BITS + t;
    if (id >= MAX_IDR_BIT)
        return -ENOSPC;
    __set_bit(t, bitmap->bitmap);
    if (++bitmap->nr_busy == (long)IDA_BITMAP_BITS)
        idr_mark_full(pa, idr_id);
    *p_id = (int)id;

    // Keep the footprint small: shed one spare layer per allocation.
    if (ida->idr.id_free_cnt || ida->free_bitmap) {
        struct idr_layer *p = get_from_free_list(&ida->idr);
        if (p)
            kmem_cache_free(idr_layer_cache, p);
    }
    return 0;
}

void ida_remove(struct ida *ida, int id)
{
    struct idr_layer *p = ida->idr.top;
    int shift = (ida->idr.layers - 1) * IDR_BITS;
    int idr_id = id / (int)IDA_BITMAP_BITS;
    int offset = id % (int)IDA_BITMAP_BITS;
    int n;
    struct ida_bitmap *bitmap;

    if (id < 0 || idr_id > idr_max(ida->idr.layers))
        goto err;
    while (shift > 0 && p) {
        n = (idr_id >> shift) & IDR_MASK;
        __clear_bit(n, p->bitmap);
        p = p->ary[n];
        shift -= IDR_BITS;
    }
    if (p == nullptr)
        goto err;
    n = idr_id & IDR_MASK;
    __clear_bit(n, p->bitmap);
    bitmap = (struct ida_bitmap *)p->ary[n];
    if (!bitmap || !test_bit(offset, bitmap->bitmap))
        goto err;

    __clear_bit(offset, bitmap->bitmap);
    if (--bitmap->nr_busy == 0) {
        __set_bit(n, p->bitmap); // idr_remove wants the slot marked in use
        idr_remove(&ida->idr, idr_id);
        free_bitmap(ida, bitmap);
    }
    return;
err:
    WARN(1, "ida_remove called for id=%d which is not allocated.\n", id);
}

void ida_destroy(struct ida *ida)
{
    idr_destroy(&ida->idr);
    kfree(ida->free_bitmap);
    ida->free_bitmap = nullptr;
}

int ida_simple_get(struct ida *ida, unsigned int start, unsigned int end, gfp_t gfp_mask)
{
    BUG_ON((int)start < 0);
    BUG_ON((int)end < 0);
    unsigned int max;
    if (end == 0) {
        max = 0x80000000;
    } else {
        BUG_ON(end < start);
        max = end - 1;
    }
    int ret, id;
    do {
        if (!ida_pre_get(ida, gfp_mask))
            return -ENOMEM;
        unsigned long flags;
        spin_lock_irqsave(&simple_ida_lock, flags);
        ret = ida_get_new_above(ida, (int)start, &id);
        if (!ret) {
            if ((unsigned int)id > max) {
                ida_remove(ida, id);
                ret = -ENOSPC;
            } else {
                ret = id;
            }
        }
        spin_unlock_irqrestore(&simple_ida_lock, flags);
    } while (unlikely(ret == -EAGAIN));
    return ret;
}

void ida_simple_remove(struct ida *ida, unsigned int id)
{
    BUG_ON((int)id < 0);
    unsigned long flags;
    spin_lock_irqsave(&simple_ida_lock, flags);
    ida_remove(ida, (int)id);
    spin_unlock_irqrestore(&simple_ida_lock, flags);
}

void ida_init(struct ida *ida)
{
    memset(ida, 0, sizeof(struct ida));
    idr_init(&ida->idr);
}

}  // extern "C"
