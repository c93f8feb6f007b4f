// Start-up internals shared by the files of init/.
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/list.h>

#define MAX_INIT_ARGS 32
#define MAX_INIT_ENVS 32
/* Each table holds at most this many entries, its last slot staying empty. */
#define MAX_INIT_ENTRIES (MAX_INIT_ARGS + 1)

struct blacklist_entry {
    struct list_head next;
    char *buf;
};

__BEGIN_C
extern const char *argv_init[];
extern const char *envp_init[];
extern char *execute_command;
extern char *ramdisk_execute_command;
extern const char *panic_later, *panic_param;
extern struct list_head blacklisted_initcalls;

int unknown_bootoption(char *param, char *val, const char *doing, void *arg);
int set_init_arg(char *param, char *val, const char *doing, void *arg);
int repair_env_string(char *param, char *val, const char *doing, void *arg);
void load_default_modules(void);

/* Steps of other subsystems that only start-up calls. */
void smp_setup_processor_id(void);
void mm_cpumask_clear_init(void);
void smp_prepare_boot_cpu(void);
void smp_prepare_cpus(unsigned int max_cpus);
void thread_info_cache_init(void);
void check_bugs32(void);
void driver_init(void);
void prom_free_prom_memory(void);
void console_init(void);
void start_kernel(void);
__END_C
