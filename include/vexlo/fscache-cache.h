// FS-Cache as a cache back end sees it: the cache and its tag, the
// back end's operations table, the per-cache objects with their state
// machine, and the operations queued on them.
#pragma once
#include <vexlo/fscache.h>
#include <vexlo/kobject.h>
#include <vexlo/wait.h>
#include <vexlo/workqueue.h>

struct fscache_cache;
struct fscache_object;
struct fscache_operation;
struct fscache_retrieval;
struct fscache_storage;

// Tag flag bits.
enum { TAG_RESERVED = 0 };

struct fscache_cache_tag {
    struct list_head link;  // in fscache_cache_tag_list, under fscache_addremove_sem
    struct fscache_cache *cache;
    unsigned long flags;
    atomic_t usage;
    char name[];
};

// Cache flag bits.
enum {
    CACHE_IO_ERROR = 0,
    CACHE_WITHDRAWN = 1,
};

struct fscache_cache {
    const struct fscache_cache_ops *ops;
    struct fscache_cache_tag *tag;
    struct kobject kobj;
    struct list_head link;  // in fscache_cache_list, under fscache_addremove_sem
    size_t max_index_size;
    char identifier[36];
    struct work_struct op_gc;
    struct list_head object_list;  // fscache_object.cache_link, under object_list_lock
    struct list_head op_gc_list;   // fscache_operation.pend_link, under op_gc_list_lock
    spinlock_t object_list_lock;
    spinlock_t op_gc_list_lock;
    atomic_t object_count;
    struct fscache_object *fsdef;
    unsigned long flags;
};

struct fscache_cache_ops {
    const char *name;
    struct fscache_object *(*alloc_object)(struct fscache_cache *cache,
                                           struct fscache_cookie *cookie);
    int (*lookup_object)(struct fscache_object *object);
    void (*lookup_done)(struct fscache_object *object);
    struct fscache_object *(*get_object_ref)(struct fscache_object *object);
    int (*pin)(struct fscache_object *object);
    void (*unpin)(struct fscache_object *object);
    int (*check_consistency)(struct fscache_operation *op);
    void (*update_object)(struct fscache_object *object);
    void (*invalidate_object)(struct fscache_operation *op);
    void (*drop_object)(struct fscache_object *object);
    void (*put_object_ref)(struct fscache_object *object);
    void (*sync_all)(struct fscache_cache *cache);
    int (*attr_changed)(struct fscache_object *object);
    int (*reserve)(struct fscache_object *object, loff_t size);
    int (*read_or_alloc_page)(struct fscache_retrieval *op, struct page *page, gfp_t gfp);
    int (*read_or_alloc_pages)(struct fscache_retrieval *op, struct list_head *pages,
                               unsigned *nr_pages, gfp_t gfp);
    int (*alloc_page)(struct fscache_retrieval *op, struct page *page, gfp_t gfp);
    int (*alloc_page_list)(struct fscache_retrieval *op, struct list_head *pages,
                           unsigned *nr_pages, gfp_t gfp);
    int (*write_page)(struct fscache_storage *op, struct page *page);
    void (*uncache_page)(struct fscache_object *object, struct page *page);
    void (*forget_all_pages)(struct fscache_cache *cache);
};

// Object events, one bit each in events, event_mask and oob_event_mask.
enum {
    EV_NEW_CHILD = 0,
    EV_PARENT_READY = 1,
    EV_UPDATE = 2,
    EV_INVALIDATE = 3,
    EV_CLEARED = 4,
    EV_ERROR = 5,
    EV_KILL = 6,
    NR_FSCACHE_OBJECT_EVENTS = 7,
};
#define FSCACHE_OBJECT_EVENTS_MASK ((1UL << NR_FSCACHE_OBJECT_EVENTS) - 1)

// Object flag bits.
enum {
    OBJ_PENDING_WRITE = 1,
    OBJ_LIVE = 3,
    OBJ_LOOKED_UP = 4,
    OBJ_AVAILABLE = 5,
    OBJ_RETIRE = 6,
};

struct fscache_state;

struct fscache_transition {
    unsigned long events;
    const struct fscache_state *transit_to;
};

// A state's work: the object and the event that led here (or -1); the
// answer is the next state, or NULL for "stay and run again later".
typedef const struct fscache_state *(*fscache_state_work_t)(struct fscache_object *object,
                                                            int event);

struct fscache_state {
    char name[24];
    char short_name[8];
    fscache_state_work_t work;  // NULL: a wait state; the value 2: the terminal state
    const struct fscache_transition *transitions;  // wait states: ended by a 0 mask
};

struct fscache_object {
    const struct fscache_state *state;
    const struct fscache_transition *oob_table;
    int debug_id;
    int n_children;     // under lock
    int n_ops;          // under lock
    int n_obj_ops;      // under lock
    int n_in_progress;  // under lock
    int n_exclusive;    // under lock
    atomic_t n_reads;
    spinlock_t lock;  // the counts, dependents, pending_ops
    unsigned long lookup_start;
    unsigned long oob_event_mask;
    unsigned long event_mask;
    unsigned long events;
    unsigned long flags;
    struct list_head cache_link;   // in cache->object_list, under its object_list_lock
    struct hlist_node cookie_link;  // in cookie->backing_objects, under cookie->lock
    struct fscache_cache *cache;
    struct fscache_cookie *cookie;
    struct fscache_object *parent;
    struct work_struct work;
    struct list_head dependents;  // dep_link of children waiting for us, under lock
    struct list_head dep_link;
    struct list_head pending_ops;  // fscache_operation.pend_link, under lock
    unsigned long store_limit;
    loff_t store_limit_l;
};

// Operation type (low 4 bits of flags) and flag bits.
enum {
    OP_ASYNC = 1,
    OP_MYTHREAD = 2,
};
#define OP_TYPE_MASK 0xfUL
enum {
    OP_WAITING = 4,
    OP_EXCLUSIVE = 5,
    OP_DEC_READ_CNT = 6,
    OP_UNUSE_COOKIE = 7,
};

enum fscache_operation_state {
    OP_BLANK,
    OP_INITIALISED,
    OP_PENDING,
    OP_IN_PROGRESS,
    OP_COMPLETE,
    OP_CANCELLED,
    OP_DEAD,
};

typedef void (*fscache_operation_processor_t)(struct fscache_operation *op);
typedef void (*fscache_operation_release_t)(struct fscache_operation *op);
typedef void (*fscache_operation_cancel_t)(struct fscache_operation *op);

struct fscache_operation {
    struct work_struct work;
    struct list_head pend_link;
    struct fscache_object *object;
    unsigned long flags;
    enum fscache_operation_state state;
    atomic_t usage;
    unsigned debug_id;
    fscache_operation_processor_t processor;
    fscache_operation_release_t release;
};

struct fscache_retrieval {
    struct fscache_operation op;
    struct address_space *mapping;
    fscache_rw_complete_t end_io_func;
    void *context;
    struct list_head to_do;
    unsigned long start_time;
    atomic_t n_pages;
};

struct fscache_storage {
    struct fscache_operation op;
    unsigned long store_limit;
};

__BEGIN_C
extern wait_queue_head_t fscache_cache_cleared_wq;
extern atomic_t fscache_op_debug_id;

void fscache_init_cache(struct fscache_cache *cache, const struct fscache_cache_ops *ops,
                        const char *idfmt, ...) __printf(3, 4);
[[nodiscard]] int fscache_add_cache(struct fscache_cache *cache, struct fscache_object *fsdef,
                                    const char *tagname);
void fscache_withdraw_cache(struct fscache_cache *cache);
void fscache_io_error(struct fscache_cache *cache);

void fscache_object_init(struct fscache_object *object, struct fscache_cookie *cookie,
                         struct fscache_cache *cache);
void fscache_object_lookup_negative(struct fscache_object *object);
void fscache_obtained_object(struct fscache_object *object);
void fscache_object_destroy(struct fscache_object *object);
enum fscache_checkaux fscache_check_aux(struct fscache_object *object, const void *data,
                                        u16 datalen);
bool fscache_object_sleep_till_congested(signed long *timeoutp);

void fscache_operation_init(struct fscache_operation *op, fscache_operation_processor_t processor,
                            fscache_operation_release_t release);
void fscache_enqueue_operation(struct fscache_operation *op);
void fscache_op_complete(struct fscache_operation *op, bool cancelled);
void fscache_put_operation(struct fscache_operation *op);

void fscache_mark_page_cached(struct fscache_retrieval *op, struct page *page);
void fscache_mark_pages_cached(struct fscache_retrieval *op, struct pagevec *pagevec);
__END_C

// Whether an object may take operations now.
static inline bool fscache_object_is_live(const struct fscache_object *object)
{
    return test_bit(OBJ_LIVE, &object->flags);
}
static inline bool fscache_object_is_available(const struct fscache_object *object)
{
    return test_bit(OBJ_AVAILABLE, &object->flags);
}
static inline bool fscache_cache_is_broken(const struct fscache_cache *cache)
{
    return test_bit(CACHE_IO_ERROR, &cache->flags);
}
static inline bool fscache_object_is_active(const struct fscache_object *object)
{
    return fscache_object_is_available(object) && fscache_object_is_live(object) &&
           !fscache_cache_is_broken(object->cache);
}
static inline bool fscache_object_is_dead(const struct fscache_object *object)
{
    return !fscache_object_is_live(object) && fscache_cache_is_broken(object->cache);
}
static inline struct fscache_retrieval *fscache_op_retrieval(struct fscache_operation *op)
{
    return container_of(op, struct fscache_retrieval, op);
}
static inline struct fscache_storage *fscache_op_storage(struct fscache_operation *op)
{
    return container_of(op, struct fscache_storage, op);
}
// A back end's end of a page read: hand the page to the network file system.
static inline void fscache_end_io(struct fscache_retrieval *op, struct page *page, int error)
{
    op->end_io_func(page, op->context, error);
}
