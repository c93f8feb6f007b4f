/* Asynchronous I/O: contexts with a completion ring mapped into the
 * process, requests carried out by the files' read_iter and write_iter. */
#pragma once

#include <uapi/asm/aio_abi.h>
#include <vexlo/compiler.h>
#include <vexlo/types.h>

struct kiocb;
struct mm_struct;

typedef int(kiocb_cancel_fn)(struct kiocb *);

__BEGIN_C
extern unsigned long aio_nr;
extern unsigned long aio_max_nr;

void kiocb_set_cancel_fn(struct kiocb *req, kiocb_cancel_fn *cancel);
void exit_aio(struct mm_struct *mm);

long sys_io_setup(unsigned nr_events, aio_context_t *ctxp);
long sys_io_destroy(aio_context_t ctx);
long sys_io_submit(aio_context_t ctx_id, long nr, struct iocb **iocbpp);
long sys_io_cancel(aio_context_t ctx_id, struct iocb *iocb, struct io_event *result);
long sys_io_getevents(aio_context_t ctx_id, long min_nr, long nr, struct io_event *events, struct timespec *timeout);
__END_C
