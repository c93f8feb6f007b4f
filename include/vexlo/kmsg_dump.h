/* Kernel message dumpers: callbacks that get the log at a crash or a
 * shutdown, reading it through an iterator of their own. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/list.h>
#include <vexlo/types.h>

enum kmsg_dump_reason {
    KMSG_DUMP_UNDEF,
    KMSG_DUMP_PANIC,
    KMSG_DUMP_OOPS,
    KMSG_DUMP_EMERG,
    KMSG_DUMP_RESTART,
    KMSG_DUMP_HALT,
    KMSG_DUMP_POWEROFF,
};

struct kmsg_dumper {
    struct list_head list;
    void (*dump)(struct kmsg_dumper *dumper, enum kmsg_dump_reason reason);
    enum kmsg_dump_reason max_reason;  // 0: every reason
    bool active;
    bool registered;
    u32 cur_idx, next_idx;
    u64 cur_seq, next_seq;
};

__BEGIN_C
int kmsg_dump_register(struct kmsg_dumper *dumper);
int kmsg_dump_unregister(struct kmsg_dumper *dumper);
void kmsg_dump(enum kmsg_dump_reason reason);
bool kmsg_dump_get_line_nolock(struct kmsg_dumper *dumper, bool syslog, char *line, size_t size, size_t *len);
bool kmsg_dump_get_line(struct kmsg_dumper *dumper, bool syslog, char *line, size_t size, size_t *len);
bool kmsg_dump_get_buffer(struct kmsg_dumper *dumper, bool syslog, char *buf, size_t size, size_t *len);
void kmsg_dump_rewind_nolock(struct kmsg_dumper *dumper);
void kmsg_dump_rewind(struct kmsg_dumper *dumper);
extern bool always_kmsg_dump;
__END_C
