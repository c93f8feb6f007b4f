/* Internals of the kernel log shared with its readers and tests. */
#pragma once

#include <vexlo/types.h>

enum log_flags : u8 {
    LOG_NOCONS = 1,  /* already flushed, do not print to console */
    LOG_NEWLINE = 2, /* text ended with a newline */
    LOG_PREFIX = 4,  /* text started with a prefix */
    LOG_CONT = 8,    /* text is a fragment of a continuation line */
};

/* One record header; text, dictionary and padding follow. */
struct printk_log {
    u64 ts_nsec;
    u16 len;
    u16 text_len;
    u16 dict_len;
    u8 facility;
    u8 flags_level; /* bits 0-4 flags, 5-7 level */
};
static_assert(sizeof(printk_log) == 16);

static inline u8 msg_flags(const printk_log *m) { return m->flags_level & 0x1f; }
static inline u8 msg_level(const printk_log *m) { return m->flags_level >> 5; }
static inline void msg_set_flags(printk_log *m, u8 f) { m->flags_level = (u8)((m->flags_level & 0xe0) | f); }


struct printk_log_positions {
    u64 first_seq;
    u32 first_idx;
    u64 next_seq;
    u32 next_idx;
    char *buf;
    u32 len;
};

int log_store(int facility, int level, unsigned flags, u64 ts_nsec, const char *dict,
              u16 dict_len, const char *text, u16 text_len);
size_t msg_print_text(const printk_log *msg, u8 prev, bool syslog, char *buf, size_t size);
void printk_get_positions(struct printk_log_positions *p);

/* The ring for its readers: the lock (interrupts off), the positions and
 * the records, read under it; log_wait is woken when records arrive. */
#include <vexlo/wait.h>
extern "C" {
extern wait_queue_head_t log_wait;
unsigned long printk_logbuf_lock(void);
void printk_logbuf_unlock(unsigned long flags);
void printk_ring_positions_locked(struct printk_log_positions *p);
struct printk_log *printk_log_at(u32 idx);
u32 printk_log_after(u32 idx);
}
