/* User-mode helpers and module requests. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/gfp.h>
#include <vexlo/module.h>
#include <vexlo/workqueue.h>

struct cred;
struct completion;

#define UMH_NO_WAIT 0
#define UMH_WAIT_EXEC 1
#define UMH_WAIT_PROC 2
#define UMH_KILLABLE 4

#define UMH_ENABLED 0
#define UMH_FREEZING 1
#define UMH_DISABLED 2

struct subprocess_info {
    struct work_struct work;
    struct completion *complete;
    const char *path;
    char **argv;
    char **envp;
    int wait;
    int retval;
    int (*init)(struct subprocess_info *info, struct cred *new_cred);
    void (*cleanup)(struct subprocess_info *info);
    void *data;
};

__BEGIN_C
extern char modprobe_path[];
struct subprocess_info *call_usermodehelper_setup(const char *path, char **argv, char **envp, gfp_t gfp_mask,
                                                  int (*init)(struct subprocess_info *info, struct cred *new_cred),
                                                  void (*cleanup)(struct subprocess_info *info), void *data);
int call_usermodehelper_exec(struct subprocess_info *info, int wait);
int call_usermodehelper(const char *path, char **argv, char **envp, int wait);
int __request_module(bool wait, const char *fmt, ...) __printf(2, 3);
int usermodehelper_read_trylock(void);
long usermodehelper_read_lock_wait(long timeout);
void usermodehelper_read_unlock(void);
int __usermodehelper_set_disable_depth(int depth);
int __usermodehelper_disable(int depth);
__END_C

#ifndef request_module
#define request_module(mod...) __request_module(true, mod)
#endif
#define request_module_nowait(mod...) __request_module(false, mod)
