/* The boot memory map and the architecture's start-up hooks. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

#define BOOT_MEM_MAP_MAX 32
#define BOOT_MEM_RAM 1
#define BOOT_MEM_ROM_DATA 2
#define BOOT_MEM_RESERVED 3
#define BOOT_MEM_INIT_RAM 4

struct boot_mem_map_entry {
    u32 addr;
    u32 size;
    int type;
};

struct boot_mem_map {
    int nr_map;
    struct boot_mem_map_entry map[BOOT_MEM_MAP_MAX];
};

/* The end of directly mapped low memory. */
#define HIGHMEM_START 0x50000000u

__BEGIN_C
extern struct boot_mem_map boot_mem_map;
extern char arcs_cmdline[4096];
extern unsigned long fw_arg0, fw_arg1, fw_arg2, fw_arg3;
extern const char builtin_cmdline[4096];

void add_memory_region(phys_addr_t start, phys_addr_t size, long type);
void detect_memory_region(phys_addr_t start, phys_addr_t sz_min, phys_addr_t sz_max);
void print_memory_map(void);
void prom_init(void);
void prom_free_prom_memory(void);
void plat_mem_setup(void);
void ack_bad_irq(unsigned int irq);

extern void (*_machine_restart)(char *command);
extern void (*_machine_halt)(void);
extern void (*pm_power_off)(void);
__END_C
