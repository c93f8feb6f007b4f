// Reservation objects: writers change the fence pointers inside a write
// section of the object's sequence counter and free replaced lists after a
// grace period; readers take no lock, retry when the counter moved, and
// take fence references only while the count is above zero.
#include <vexlo/reservation.h>
#include <vexlo/seqcount.h>
#include <vexlo/string.h>

extern "C" {

DEFINE_WW_CLASS(reservation_ww_class);
const char reservation_seqcount_string[] = "reservation_seqcount";

void reservation_object_init(struct reservation_object *obj)
{
    ww_mutex_init(&obj->lock, &reservation_ww_class);
    obj->seq = 0;
    RCU_INIT_POINTER(obj->fence, nullptr);
    RCU_INIT_POINTER(obj->fence_excl, nullptr);
    obj->staged = nullptr;
}

void reservation_object_fini(struct reservation_object *obj)
{
    fence_put(obj->fence_excl);
    struct reservation_object_list *fobj = obj->fence;
    if (fobj) {
        for (u32 i = 0; i < fobj->shared_count; i++)
            fence_put(fobj->shared[i]);
        kfree(fobj);
    }
    kfree(obj->staged);
}

int reservation_object_reserve_shared(struct reservation_object *obj)
{
    struct reservation_object_list *old = obj->fence;
    u32 max;
    if (old && old->shared_max) {
        if (old->shared_count < old->shared_max) {
            // The next add goes in place.
            kfree(obj->staged);
            obj->staged = nullptr;
            return 0;
        }
        max = old->shared_max * 2;
    } else {
        max = 4;
    }
    auto *fobj = static_cast<struct reservation_object_list *>(
        krealloc(obj->staged, sizeof(struct reservation_object_list) + max * sizeof(struct fence *), GFP_KERNEL));
    if (!fobj)
        return -ENOMEM;
    obj->staged = fobj;
    fobj->shared_max = max;
    return 0;
}

namespace {

void reservation_object_add_shared_inplace(struct reservation_object *obj, struct reservation_object_list *fobj,
                                           struct fence *fence)
{
    struct fence *old_fence = nullptr;
    fence_get(fence);
    preempt_disable();
    write_seqcount_begin(&obj->seq);
    u32 i;
    for (i = 0; i < fobj->shared_count; i++) {
        if (fobj->shared[i]->context == fence->context) {
            old_fence = fobj->shared[i];
            RCU_INIT_POINTER(fobj->shared[i], fence);
            break;
        }
    }
    if (i == fobj->shared_count) {
        // The entry is written before the count makes it visible.
        RCU_INIT_POINTER(fobj->shared[fobj->shared_count], fence);
        smp_wmb();
        fobj->shared_count++;
    }
    write_seqcount_end(&obj->seq);
    preempt_enable();
    fence_put(old_fence);
}

void reservation_object_add_shared_replace(struct reservation_object *obj, struct reservation_object_list *old,
                                           struct reservation_object_list *fobj, struct fence *fence)
{
    struct fence *old_fence = nullptr;
    fence_get(fence);
    if (!old) {
        RCU_INIT_POINTER(fobj->shared[0], fence);
        fobj->shared_count = 1;
    } else {
        u32 i;
        fobj->shared_count = old->shared_count;
        for (i = 0; i < old->shared_count; i++) {
            struct fence *check = old->shared[i];
            if (!old_fence && check->context == fence->context) {
                old_fence = check;
                RCU_INIT_POINTER(fobj->shared[i], fence);
            } else {
                RCU_INIT_POINTER(fobj->shared[i], check);
            }
        }
        if (!old_fence)
            RCU_INIT_POINTER(fobj->shared[fobj->shared_count++], fence);
    }
    preempt_disable();
    write_seqcount_begin(&obj->seq);
    rcu_assign_pointer(obj->fence, fobj);
    write_seqcount_end(&obj->seq);
    preempt_enable();
    if (old)
        kfree_rcu(old, rcu);
    fence_put(old_fence);
}

}  // namespace

void reservation_object_add_shared_fence(struct reservation_object *obj, struct fence *fence)
{
    struct reservation_object_list *old = obj->fence;
    struct reservation_object_list *fobj = obj->staged;
    obj->staged = nullptr;
    if (!fobj) {
        BUG_ON(old->shared_count >= old->shared_max);
        reservation_object_add_shared_inplace(obj, old, fence);
    } else {
        reservation_object_add_shared_replace(obj, old, fobj, fence);
    }
}

void reservation_object_add_excl_fence(struct reservation_object *obj, struct fence *fence)
{
    struct fence *old_fence = obj->fence_excl;
    struct reservation_object_list *old = obj->fence;
    u32 i = old ? old->shared_count : 0;
    fence_get(fence);
    preempt_disable();
    write_seqcount_begin(&obj->seq);
    RCU_INIT_POINTER(obj->fence_excl, fence);
    if (old)
        old->shared_count = 0;
    write_seqcount_end(&obj->seq);
    preempt_enable();
    while (i--)
        fence_put(old->shared[i]);
    fence_put(old_fence);
}

int reservation_object_get_fences_rcu(struct reservation_object *obj, struct fence **pfence_excl,
                                      unsigned *pshared_count, struct fence ***pshared)
{
    unsigned shared_count = 0;
    struct fence **shared = nullptr;
    struct fence *fence_excl = nullptr;
    int ret = 1;
    do {
        unsigned seq = raw_seqcount_begin(&obj->seq);
        rcu_read_lock();
        struct reservation_object_list *fobj = rcu_dereference(obj->fence);
        if (fobj) {
            unsigned sz = sizeof(*shared) * fobj->shared_max;
            auto *nshared = static_cast<struct fence **>(krealloc(shared, sz, GFP_ATOMIC | __GFP_NOWARN));
            if (!nshared) {
                rcu_read_unlock();
                nshared = static_cast<struct fence **>(krealloc(shared, sz, GFP_KERNEL));
                if (nshared) {
                    shared = nshared;
                    continue;
                }
                ret = -ENOMEM;
                shared_count = 0;
                break;
            }
            shared = nshared;
            shared_count = fobj->shared_count;
            smp_rmb();
            memcpy(shared, fobj->shared, sizeof(*shared) * shared_count);
        } else {
            shared_count = 0;
        }
        fence_excl = rcu_dereference(obj->fence_excl);
        ret = read_seqcount_retry(&obj->seq, seq);
        if (!ret) {
            if (fence_excl && !fence_get_rcu(fence_excl)) {
                ret = 1;
            } else {
                for (unsigned i = 0; i < shared_count; i++) {
                    if (fence_get_rcu(shared[i]))
                        continue;
                    // Being freed: drop what was taken and look again.
                    while (i--)
                        fence_put(shared[i]);
                    fence_put(fence_excl);
                    ret = 1;
                    break;
                }
            }
        }
        rcu_read_unlock();
    } while (ret);
    if (!shared_count) {
        kfree(shared);
        shared = nullptr;
    }
    *pshared_count = shared_count;
    *pshared = shared;
    *pfence_excl = fence_excl;
    return ret;
}

long reservation_object_wait_timeout_rcu(struct reservation_object *obj, bool wait_all, bool intr,
                                         unsigned long timeout)
{
    if (!timeout)
        return reservation_object_test_signaled_rcu(obj, wait_all);
    long ret = timeout;
retry:
    struct fence *fence = nullptr;
    unsigned shared_count = 0;
    unsigned seq = raw_seqcount_begin(&obj->seq);
    unsigned i = 0;
    rcu_read_lock();
    if (wait_all) {
        struct reservation_object_list *fobj = rcu_dereference(obj->fence);
        if (fobj)
            shared_count = fobj->shared_count;
        if (read_seqcount_retry(&obj->seq, seq))
            goto unlock_retry;
        for (i = 0; i < shared_count; i++) {
            struct fence *lfence = rcu_dereference(fobj->shared[i]);
            if (test_bit(FENCE_FLAG_SIGNALED_BIT, &lfence->flags))
                continue;
            if (!fence_get_rcu(lfence))
                goto unlock_retry;
            if (fence_is_signaled(lfence)) {
                fence_put(lfence);
                continue;
            }
            fence = lfence;
            break;
        }
    }
    if (!shared_count) {
        struct fence *fence_excl = rcu_dereference(obj->fence_excl);
        if (read_seqcount_retry(&obj->seq, seq))
            goto unlock_retry;
        if (fence_excl && !test_bit(FENCE_FLAG_SIGNALED_BIT, &fence_excl->flags)) {
            if (!fence_get_rcu(fence_excl))
                goto unlock_retry;
            if (fence_is_signaled(fence_excl))
                fence_put(fence_excl);
            else
                fence = fence_excl;
        }
    }
    rcu_read_unlock();
    if (fence) {
        ret = fence_wait_timeout(fence, intr, ret);
        fence_put(fence);
        if (ret > 0 && wait_all && (i + 1 < shared_count))
            goto retry;
    }
    return ret;

unlock_retry:
    rcu_read_unlock();
    goto retry;
}

namespace {

// 1 signalled, 0 not, -1 the fence is being freed (look again).
int reservation_object_test_signaled_single(struct fence *passed_fence)
{
    if (test_bit(FENCE_FLAG_SIGNALED_BIT, &passed_fence->flags))
        return 1;
    struct fence *fence = fence_get_rcu(passed_fence);
    if (!fence)
        return -1;
    int ret = fence_is_signaled(fence);
    fence_put(fence);
    return ret;
}

}  // namespace

bool reservation_object_test_signaled_rcu(struct reservation_object *obj, bool test_all)
{
    int ret;
retry:
    ret = true;
    unsigned shared_count = 0;
    unsigned seq = raw_seqcount_begin(&obj->seq);
    rcu_read_lock();
    if (test_all) {
        struct reservation_object_list *fobj = rcu_dereference(obj->fence);
        if (fobj)
            shared_count = fobj->shared_count;
        if (read_seqcount_retry(&obj->seq, seq))
            goto unlock_retry;
        for (unsigned i = 0; i < shared_count; i++) {
            ret = reservation_object_test_signaled_single(rcu_dereference(fobj->shared[i]));
            if (ret < 0)
                goto unlock_retry;
            if (!ret)
                break;
        }
        // The shared list may have been replaced while it was read.
        if (read_seqcount_retry(&obj->seq, seq))
            goto unlock_retry;
    }
    if (!shared_count) {
        struct fence *fence_excl = rcu_dereference(obj->fence_excl);
        if (read_seqcount_retry(&obj->seq, seq))
            goto unlock_retry;
        if (fence_excl) {
            ret = reservation_object_test_signaled_single(fence_excl);
            if (ret < 0)
                goto unlock_retry;
        }
    }
    rcu_read_unlock();
    return ret;

unlock_retry:
    rcu_read_unlock();
    goto retry;
}

}  // extern "C"
