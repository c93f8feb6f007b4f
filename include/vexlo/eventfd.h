/* eventfd: a 64-bit counter behind a descriptor, which kernel code may also
 * hold and add to (completions of asynchronous requests). */
#pragma once

#include <uapi/asm/eventfd.h>
#include <vexlo/compiler.h>
#include <vexlo/types.h>
#include <vexlo/wait.h>

struct file;
struct eventfd_ctx;

__BEGIN_C
struct file *eventfd_file_create(unsigned int count, int flags);
struct eventfd_ctx *eventfd_ctx_get(struct eventfd_ctx *ctx);
void eventfd_ctx_put(struct eventfd_ctx *ctx);
struct file *eventfd_fget(int fd);
struct eventfd_ctx *eventfd_ctx_fdget(int fd);
struct eventfd_ctx *eventfd_ctx_fileget(struct file *file);
u64 eventfd_signal(struct eventfd_ctx *ctx, u64 n);
[[nodiscard]] ssize_t eventfd_ctx_read(struct eventfd_ctx *ctx, int no_wait, u64 *cnt);
[[nodiscard]] int eventfd_ctx_remove_wait_queue(struct eventfd_ctx *ctx, wait_queue_t *wait, u64 *cnt);
long sys_eventfd2(unsigned int count, int flags);
long sys_eventfd(unsigned int count);
__END_C
