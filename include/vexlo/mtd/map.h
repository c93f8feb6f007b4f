/* Flash maps: the window through which the processor reaches one bank of
 * memory-mapped flash, its bus-word accessors, and the registry of map
 * drivers that look at what answers in a window. */
#pragma once

#include <vexlo/list.h>
#include <vexlo/mtd/mtd.h>
#include <vexlo/string.h>
#include <vexlo/types.h>

struct module;
struct mtd_chip_driver;

/* One bus word: the low bankwidth bytes are meaningful. */
struct map_word {
    unsigned long x[1];
};

struct map_info {
    const char *name;
    unsigned long size;
    resource_size_t phys;
    void *virt;
    void *cached;
    int swap;
    int bankwidth;
    void (*inval_cache)(struct map_info *, unsigned long, ssize_t);
    void (*set_vpp)(struct map_info *, int);
    unsigned long pfow_base;
    unsigned long map_priv_1;
    unsigned long map_priv_2;
    void *device_node;
    void *fldrv_priv;
    struct mtd_chip_driver *fldrv;
};

struct mtd_chip_driver {
    struct mtd_device *(*probe)(struct map_info *map);
    void (*destroy)(struct mtd_device *);
    struct module *module;
    const char *name;
    struct list_head list;  // chip_drvs_list, under chip_drvs_lock
};

__BEGIN_C
void register_mtd_chip_driver(struct mtd_chip_driver *drv);
void unregister_mtd_chip_driver(struct mtd_chip_driver *drv);
struct mtd_device *do_map_probe(const char *name, struct map_info *map);
void map_destroy(struct mtd_device *mtd);
/* A bank width other than 1, 2 or 4 bytes: a configuration error that stops
 * the system. */
[[noreturn]] void map_bankwidth_fatal(int bankwidth);
__END_C

static inline bool map_bankwidth_supported(int w) { return w == 1 || w == 2 || w == 4; }

static inline void map_check_bankwidth(const struct map_info *map)
{
    if (!map_bankwidth_supported(map->bankwidth))
        map_bankwidth_fatal(map->bankwidth);
}

static inline unsigned long map_word_mask(const struct map_info *map)
{
    return map->bankwidth == 4 ? ~0ul : (1ul << (8 * map->bankwidth)) - 1;
}

static inline struct map_word map_read(struct map_info *map, unsigned long ofs)
{
    struct map_word r;
    volatile void *a = static_cast<char *>(map->virt) + ofs;
    if (map->bankwidth == 1)
        r.x[0] = *static_cast<volatile u8 *>(a);
    else if (map->bankwidth == 2)
        r.x[0] = *static_cast<volatile u16 *>(a);
    else
        r.x[0] = *static_cast<volatile u32 *>(a);
    return r;
}

static inline void map_write(struct map_info *map, const struct map_word datum, unsigned long ofs)
{
    volatile void *a = static_cast<char *>(map->virt) + ofs;
    if (map->bankwidth == 1)
        *static_cast<volatile u8 *>(a) = static_cast<u8>(datum.x[0]);
    else if (map->bankwidth == 2)
        *static_cast<volatile u16 *>(a) = static_cast<u16>(datum.x[0]);
    else
        *static_cast<volatile u32 *>(a) = static_cast<u32>(datum.x[0]);
    __asm__ __volatile__("sync" ::: "memory");
}

static inline void map_copy_from(struct map_info *map, void *to, unsigned long from, ssize_t len)
{
    const volatile u8 *src = static_cast<const u8 *>(map->cached ? map->cached : map->virt) + from;
    u8 *dst = static_cast<u8 *>(to);
    while (len > 0 && (reinterpret_cast<unsigned long>(src) & 3)) {
        *dst++ = *src++;
        len--;
    }
    for (; len >= 4; len -= 4, src += 4, dst += 4) {
        u32 v = *reinterpret_cast<const volatile u32 *>(src);
        memcpy(dst, &v, 4);
    }
    while (len-- > 0)
        *dst++ = *src++;
}

static inline void map_copy_to(struct map_info *map, unsigned long to, const void *from, ssize_t len)
{
    volatile u8 *dst = static_cast<u8 *>(map->virt) + to;
    const u8 *src = static_cast<const u8 *>(from);
    while (len-- > 0)
        *dst++ = *src++;
}

/* Map-word operations. */
static inline bool map_word_equal(const struct map_info *map, struct map_word a, struct map_word b)
{
    return ((a.x[0] ^ b.x[0]) & map_word_mask(map)) == 0;
}
static inline struct map_word map_word_and(const struct map_info *, struct map_word a, struct map_word b)
{
    return {{a.x[0] & b.x[0]}};
}
static inline struct map_word map_word_clr(const struct map_info *, struct map_word a, struct map_word b)
{
    return {{a.x[0] & ~b.x[0]}};
}
static inline bool map_word_andequal(const struct map_info *map, struct map_word a, struct map_word b,
                                     struct map_word c)
{
    return ((a.x[0] & b.x[0]) & map_word_mask(map)) == (c.x[0] & map_word_mask(map));
}
static inline bool map_word_bitsset(const struct map_info *map, struct map_word a, struct map_word b)
{
    return (a.x[0] & b.x[0] & map_word_mask(map)) != 0;
}
static inline struct map_word map_word_load(const struct map_info *map, const void *ptr)
{
    struct map_word r = {{0}};
    memcpy(&r.x[0], ptr, map->bankwidth);
    return r;
}
static inline struct map_word map_word_load_partial(const struct map_info *, struct map_word orig,
                                                    const unsigned char *buf, int start, int len)
{
    for (int i = start; i < start + len; i++) {
        orig.x[0] &= ~(0xfful << (8 * i));
        orig.x[0] |= static_cast<unsigned long>(buf[i - start]) << (8 * i);
    }
    return orig;
}
static inline struct map_word map_word_ff(const struct map_info *map) { return {{map_word_mask(map)}}; }
