// Steps of the architecture set-up provided by other parts of the kernel.
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

struct console_switch;
struct dentry;

__BEGIN_C
extern const struct console_switch *conswitchp;
extern const struct console_switch dummy_con;
extern unsigned int ROOT_DEV;
void setup_early_printk(void);
void rzd_free_bootmem(unsigned long start, unsigned long size);
void memblock_reserve_to_bootmem(void);
void plat_smp_setup(void);
void cpu_cache_init(void);
void plat_time_init(void);
int r4k_clockevent_init(void);
struct dentry *debugfs_create_dir(const char *name, struct dentry *parent);
__END_C

#define MKDEV(ma, mi) (((ma) << 20) | (mi))
