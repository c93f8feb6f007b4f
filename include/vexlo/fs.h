/* File-system entry points used at start-up and by process 1. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

__BEGIN_C
void vfs_caches_init_early(void);
void vfs_caches_init(unsigned long mempages);
void buffer_init(void);
void proc_root_init(void);
void nsfs_init(void);
void flush_delayed_fput(void);
long sys_open(const char *filename, int flags, int mode);
long sys_dup(unsigned int fildes);
long sys_access(const char *filename, int mode);
/* Replaces the current process's program; 0 on success. */
int kernel_execve(const char *filename, const char *const argv[], const char *const envp[]);
void prepare_namespace(void);
void load_default_elevator_module(void);
__END_C

#define O_RDWR 2
