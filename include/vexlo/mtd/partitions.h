/* Partition tables of MTD devices and the partition parsers. */
#pragma once

#include <vexlo/list.h>
#include <vexlo/mtd/mtd.h>

#define MTDPART_OFS_RETAIN (-3)
#define MTDPART_OFS_NXTBLK (-2)
#define MTDPART_OFS_APPEND (-1)
#define MTDPART_SIZ_FULL (0)

struct mtd_partition {
    const char *name;
    u64 size;
    u64 offset;
    u32 mask_flags;
    struct nand_ecclayout *ecclayout;
};

struct mtd_part_parser_data;

struct mtd_part_parser {
    struct list_head list;
    struct module *owner;
    const char *name;
    int (*parse_fn)(struct mtd_device *master, struct mtd_partition **pparts,
                    struct mtd_part_parser_data *data);
};

/* One partition device: its own MTD record first, so a partition goes
 * wherever a device does. */
struct mtd_part {
    struct mtd_device mtd;
    struct mtd_device *master;
    u64 offset;
    struct list_head list;  // mtd_partitions, under mtd_partitions_mutex
};

__BEGIN_C
extern struct list_head mtd_partitions;
extern struct mutex mtd_partitions_mutex;

int mtd_device_parse_register(struct mtd_device *mtd, const char *const *types,
                              struct mtd_part_parser_data *parser_data,
                              const struct mtd_partition *parts, int nr_parts);
int parse_mtd_partitions(struct mtd_device *master, const char *const *types,
                         struct mtd_partition **pparts, struct mtd_part_parser_data *data);
void register_mtd_parser(struct mtd_part_parser *parser);
void deregister_mtd_parser(struct mtd_part_parser *parser);
int add_mtd_partitions(struct mtd_device *master, const struct mtd_partition *parts, int nbparts);
struct mtd_part *allocate_partition(struct mtd_device *master, const struct mtd_partition *part,
                                    int partno, u64 cur_offset);
int mtd_add_partition_attrs(struct mtd_part *new_);
__END_C

static inline int mtd_device_register(struct mtd_device *master, const struct mtd_partition *parts,
                                      int nr_parts)
{
    return mtd_device_parse_register(master, nullptr, nullptr, parts, nr_parts);
}
