/* Reservation objects: the fences guarding one shared buffer, one exclusive
 * (a writer) and any number of shared (readers), published so that readers
 * look at them without locks. Writers hold the object's lock. */
#pragma once

#include <vexlo/fence.h>
#include <vexlo/mutex.h>
#include <vexlo/rcupdate.h>
#include <vexlo/slab.h>

struct reservation_object_list {
    struct rcu_head rcu;
    u32 shared_count, shared_max;
    struct fence *shared[];
};

struct reservation_object {
    struct ww_mutex lock;
    unsigned int seq;  // odd while a writer changes the fences below
    struct fence *fence_excl;
    struct reservation_object_list *fence;
    struct reservation_object_list *staged;
};

__BEGIN_C
extern struct ww_class reservation_ww_class;
extern const char reservation_seqcount_string[];

void reservation_object_init(struct reservation_object *obj);
void reservation_object_fini(struct reservation_object *obj);
[[nodiscard]] int reservation_object_reserve_shared(struct reservation_object *obj);
void reservation_object_add_shared_fence(struct reservation_object *obj, struct fence *fence);
void reservation_object_add_excl_fence(struct reservation_object *obj, struct fence *fence);
int reservation_object_get_fences_rcu(struct reservation_object *obj, struct fence **pfence_excl,
                                      unsigned *pshared_count, struct fence ***pshared);
long reservation_object_wait_timeout_rcu(struct reservation_object *obj, bool wait_all, bool intr,
                                         unsigned long timeout);
bool reservation_object_test_signaled_rcu(struct reservation_object *obj, bool test_all);
__END_C

static inline struct fence *fence_get_rcu(struct fence *fence)
{
    return atomic_inc_not_zero(&fence->refcount.refcount) ? fence : nullptr;
}

static inline struct reservation_object_list *reservation_object_get_list(struct reservation_object *obj)
{
    return obj->fence;
}

static inline struct fence *reservation_object_get_excl(struct reservation_object *obj) { return obj->fence_excl; }
