/* The register map record and the cache kinds' operations. */
#pragma once

#include <vexlo/list.h>
#include <vexlo/mutex.h>
#include <vexlo/rbtree.h>
#include <vexlo/regmap.h>
#include <vexlo/spinlock.h>
#include <vexlo/wait.h>

struct dentry;

struct regcache_ops;

struct regmap_format {
    size_t buf_size;
    size_t reg_bytes;
    size_t pad_bytes;
    size_t val_bytes;
    void (*format_write)(struct regmap *map, unsigned int reg, unsigned int val);
    void (*format_reg)(void *buf, unsigned int reg, unsigned int shift);
    void (*format_val)(void *buf, unsigned int val, unsigned int shift);
    unsigned int (*parse_val)(const void *buf);
    void (*parse_inplace)(void *buf);
};

struct regmap {
    union {
        struct mutex mutex;
        struct {
            spinlock_t spinlock;
            unsigned long spinlock_flags;
        };
    };
    regmap_lock lock;
    regmap_unlock unlock;
    void *lock_arg;
    struct device *dev;
    void *work_buf;
    struct regmap_format format;
    const struct regmap_bus *bus;
    void *bus_context;
    const char *name;
    // Asynchronous writes: the flag is raised only while an operation is
    // issued under the map lock; async_lock guards both lists and async_ret.
    bool async;
    spinlock_t async_lock;
    wait_queue_head_t async_waitq;
    struct list_head async_list;
    struct list_head async_free;
    int async_ret;
    // debugfs entries; debugfs_off_cache is guarded by cache_lock.
    struct dentry *debugfs;
    const char *debugfs_name;
    unsigned int debugfs_reg_len;
    unsigned int debugfs_val_len;
    unsigned int debugfs_tot_len;
    struct list_head debugfs_off_cache;
    struct mutex cache_lock;
    unsigned int max_register;
    bool (*writeable_reg)(struct device *dev, unsigned int reg);
    bool (*readable_reg)(struct device *dev, unsigned int reg);
    bool (*volatile_reg)(struct device *dev, unsigned int reg);
    bool (*precious_reg)(struct device *dev, unsigned int reg);
    const struct regmap_range_table *wr_table;
    const struct regmap_range_table *rd_table;
    const struct regmap_range_table *volatile_table;
    const struct regmap_range_table *precious_table;
    int (*reg_read)(void *context, unsigned int reg, unsigned int *val);
    int (*reg_write)(void *context, unsigned int reg, unsigned int val);
    bool defer_caching;
    u8 read_flag_mask;
    u8 write_flag_mask;
    int reg_shift;
    int reg_stride;
    // The cache, under the map lock.
    const struct regcache_ops *cache_ops;
    enum regcache_type cache_type;
    unsigned int cache_size_raw;
    unsigned int cache_word_size;
    unsigned int num_reg_defaults;
    unsigned int num_reg_defaults_raw;
    u32 cache_only;
    u32 cache_bypass;
    bool cache_free;
    struct regmap_reg_value *reg_defaults;
    const void *reg_defaults_raw;
    void *cache;
    u32 cache_dirty;
    struct regmap_reg_value *patch;
    int patch_regs;
    bool use_single_rw;
    bool can_multi_write;
    // Paged ranges, keyed by their virtual register intervals.
    struct rb_root range_tree;
    void *selector_work_buf;
};

/* A paged range: virtual registers reached through a window selected by a
 * selector register. */
struct regmap_range_node {
    struct rb_node node;
    const char *name;
    struct regmap *map;
    unsigned int range_min;
    unsigned int range_max;
    unsigned int selector_reg;
    unsigned int selector_mask;
    int selector_shift;
    unsigned int window_start;
    unsigned int window_len;
};

struct regcache_ops {
    const char *name;
    enum regcache_type type;
    int (*init)(struct regmap *map);
    int (*exit)(struct regmap *map);
    void (*debugfs_init)(struct regmap *map);
    int (*read)(struct regmap *map, unsigned int reg, unsigned int *value);
    int (*write)(struct regmap *map, unsigned int reg, unsigned int value);
    int (*sync)(struct regmap *map, unsigned int min, unsigned int max);
    int (*drop)(struct regmap *map, unsigned int min, unsigned int max);
};

__BEGIN_C
extern const struct regcache_ops regcache_rbtree_ops;
extern const struct regcache_ops regcache_flat_ops;
extern const struct regcache_ops regcache_lzo_ops;
int _regmap_read(struct regmap *map, unsigned int reg, unsigned int *val);
int _regmap_write(struct regmap *map, unsigned int reg, unsigned int val);
int _regmap_raw_write(struct regmap *map, unsigned int reg, const void *val, size_t val_len);
struct regmap_range_node *_regmap_range_lookup(struct regmap *map, unsigned int reg);
void regmap_debugfs_initcall(void);
void regmap_debugfs_init(struct regmap *map, const char *name);
void regmap_debugfs_exit(struct regmap *map);
int regcache_init(struct regmap *map, const struct regmap_config *config);
int regcache_default_sync(struct regmap *map, unsigned int min, unsigned int max);
void regcache_exit(struct regmap *map);
int regcache_read(struct regmap *map, unsigned int reg, unsigned int *value);
int regcache_write(struct regmap *map, unsigned int reg, unsigned int value);
int regcache_sync_block(struct regmap *map, void *block, unsigned long *cache_present, unsigned int block_base,
                        unsigned int start, unsigned int end);
int regcache_lookup_reg(struct regmap *map, unsigned int reg);
unsigned int regcache_get_val(struct regmap *map, const void *base, unsigned int idx);
bool regcache_set_val(struct regmap *map, void *base, unsigned int idx, unsigned int val);
__END_C


/* Holds a map's own lock (mutex, spinlock or the configuration's) for a scope. */
class map_guard {
  public:
    explicit map_guard(struct regmap *map) : map_(map) { map_->lock(map_->lock_arg); }
    ~map_guard() { map_->unlock(map_->lock_arg); }
    map_guard(const map_guard &) = delete;
    map_guard &operator=(const map_guard &) = delete;

  private:
    struct regmap *map_;
};
