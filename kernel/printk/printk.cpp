/* The kernel log: records in a ring of 16 KB, the continuation buffer for
 * lines printed in pieces, and the printing of pending records on the
 * registered consoles. */
#include <vexlo/bug.h>
#include <vexlo/errno.h>
#include <vexlo/cmdline.h>
#include <vexlo/cpu.h>
#include <vexlo/ctype.h>
#include <vexlo/irq_work.h>
#include <vexlo/irqflags.h>
#include <vexlo/jiffies.h>
#include <vexlo/kernel.h>
#include <vexlo/math64.h>
#include <vexlo/module.h>
#include <vexlo/printk.h>
#include <vexlo/ratelimit.h>
#include <vexlo/smp.h>
#include <vexlo/spinlock.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

#include "printk_internal.h"

/* Services of other subsystems that the log uses when they are present. */
extern "C" {
__weak u64 local_clock(void);
__weak void *__alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal);
__weak void *__alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long goal);
__weak void __udelay(unsigned long usecs);
__weak int debug_locks_off(void);
__weak void console_sysfs_notify(void);
}

namespace {

constexpr u32 LOG_BUF_LEN_DEFAULT = 1u << 14;
constexpr int LOG_LINE_MAX = 1024 - 32;
constexpr int PREFIX_MAX = 32;

u64 now_nsec() { return local_clock ? local_clock() : 0; }

}  // namespace

extern "C" {

int console_printk[4] = {7, 4, 1, 7};
int oops_in_progress;
int printk_delay_msec;
bool printk_time;
bool ignore_loglevel;
struct console *console_drivers;
/* The board code may define it; this is the empty default. */
__weak struct console *early_console;
DEFINE_RATELIMIT_STATE(printk_ratelimit_state, 5 * HZ, 10);

}  // extern "C"

namespace {

/* The ring and its positions; logbuf_lock guards all of them, cont and
 * textbuf. */
DEFINE_RAW_SPINLOCK(logbuf_lock);
char __log_buf[LOG_BUF_LEN_DEFAULT] __aligned(8);
char *log_buf = __log_buf;
u32 log_buf_len = LOG_BUF_LEN_DEFAULT;
u32 new_log_buf_len;

u64 log_first_seq;
u32 log_first_idx;
u64 log_next_seq;
u32 log_next_idx;

u64 console_seq;
u32 console_idx;
u8 console_prev;

u64 syslog_seq;
u32 syslog_idx;
u8 syslog_prev;
size_t syslog_partial; /* bytes of the record at syslog_seq already read */

/* The first record a read of the whole log returns; a clear moves it to
 * the end. */
u64 clear_seq;
u32 clear_idx;

unsigned logbuf_cpu = ~0u;
bool recursion_bug;
unsigned long oops_timestamp;
char textbuf[LOG_LINE_MAX];

printk_log *log_from_idx(u32 idx)
{
    printk_log *msg = reinterpret_cast<printk_log *>(log_buf + idx);
    /* A zero length is the wrap marker: the record is at the start. */
    if (!msg->len)
        return reinterpret_cast<printk_log *>(log_buf);
    return msg;
}

u32 log_next(u32 idx)
{
    printk_log *msg = reinterpret_cast<printk_log *>(log_buf + idx);
    if (!msg->len) {
        msg = reinterpret_cast<printk_log *>(log_buf);
        return msg->len;
    }
    return idx + msg->len;
}

char *log_text(printk_log *msg) { return reinterpret_cast<char *>(msg) + sizeof(printk_log); }

bool logbuf_has_space(u32 msg_size, bool empty)
{
    u32 free;
    if (log_next_idx > log_first_idx || empty)
        free = max(log_buf_len - log_next_idx, log_first_idx);
    else
        free = log_first_idx - log_next_idx;
    /* Keep room for a wrap marker behind the new record. */
    return free >= msg_size + sizeof(printk_log);
}

int log_make_free_space(u32 msg_size)
{
    while (log_first_seq < log_next_seq) {
        if (logbuf_has_space(msg_size, false))
            return 0;
        log_first_idx = log_next(log_first_idx);
        log_first_seq++;
    }
    if (logbuf_has_space(msg_size, true))
        return 0;
    return -ENOMEM;
}

u32 msg_used_size(u16 text_len, u16 dict_len, u32 *pad_len)
{
    u32 size = sizeof(printk_log) + text_len + dict_len;
    *pad_len = (-size) & 7;
    size += *pad_len;
    return size;
}

const char trunc_msg[] = "<truncated>";

u32 truncate_msg(u16 *text_len, u16 *trunc_msg_len, u16 *dict_len, u32 *pad_len)
{
    u32 max_text_len = log_buf_len / 4;
    if (*text_len > max_text_len)
        *text_len = (u16)max_text_len;
    *trunc_msg_len = (u16)strlen(trunc_msg);
    *dict_len = 0;
    return msg_used_size((u16)(*text_len + *trunc_msg_len), 0, pad_len);
}

}  // namespace

/* Appends one record; called with logbuf_lock held. */
int log_store(int facility, int level, unsigned flags, u64 ts_nsec, const char *dict,
              u16 dict_len, const char *text, u16 text_len)
{
    u32 size, pad_len;
    u16 trunc_msg_len = 0;

    size = msg_used_size(text_len, dict_len, &pad_len);
    if (log_make_free_space(size)) {
        size = truncate_msg(&text_len, &trunc_msg_len, &dict_len, &pad_len);
        if (log_make_free_space(size))
            return 0;
    }
    if (log_next_idx + size + sizeof(printk_log) > log_buf_len) {
        memset(log_buf + log_next_idx, 0, sizeof(printk_log));
        log_next_idx = 0;
    }

    printk_log *msg = reinterpret_cast<printk_log *>(log_buf + log_next_idx);
    memcpy(log_text(msg), text, text_len);
    msg->text_len = text_len;
    if (trunc_msg_len) {
        memcpy(log_text(msg) + text_len, trunc_msg, trunc_msg_len);
        msg->text_len += trunc_msg_len;
    }
    memcpy(log_text(msg) + msg->text_len, dict, dict_len);
    msg->dict_len = dict_len;
    msg->facility = (u8)facility;
    msg->flags_level = (u8)((flags & 0x1f) | ((level & 7) << 5));
    msg->ts_nsec = ts_nsec ? ts_nsec : now_nsec();
    memset(log_text(msg) + msg->text_len + dict_len, 0, pad_len);
    msg->len = (u16)size;

    log_next_idx += msg->len;
    log_next_seq++;
    return msg->text_len;
}

namespace {

/* The continuation buffer: a line printed in pieces by one task. */
struct cont_state {
    char buf[LOG_LINE_MAX];
    size_t len;   /* length == 0 means unused buffer */
    size_t cons;  /* bytes written to console */
    void *owner;  /* task of the first fragment */
    u64 ts_nsec;
    u8 level;
    u8 facility;
    u8 flags;
    bool flushed; /* stored as a record, console not yet done with it */
} cont;

void *current_task() { return current_thread_info()->task; }

unsigned this_cpu() { return smp_processor_id(); }

void cont_flush(u8 flags)
{
    if (cont.flushed || !cont.len)
        return;
    if (cont.cons) {
        /* Part of the line reached the consoles already: store it marked so
         * the console printer skips it, and keep the buffer until the
         * console has printed the rest. */
        log_store(cont.facility, cont.level, flags | LOG_NOCONS, cont.ts_nsec, NULL, 0,
                  cont.buf, (u16)cont.len);
        cont.flags = flags;
        cont.flushed = true;
    } else {
        log_store(cont.facility, cont.level, flags, 0, NULL, 0, cont.buf, (u16)cont.len);
        cont.len = 0;
    }
}

bool cont_add(int facility, int level, const char *text, size_t len)
{
    if (cont.len && cont.flushed)
        return false;
    if (cont.len + len > sizeof(cont.buf)) {
        cont_flush(LOG_CONT);
        return false;
    }
    if (!cont.len) {
        cont.facility = (u8)facility;
        cont.level = (u8)level;
        cont.owner = current_task();
        cont.ts_nsec = now_nsec();
        cont.flags = 0;
        cont.cons = 0;
        cont.flushed = false;
    }
    memcpy(cont.buf + cont.len, text, len);
    cont.len += len;
    if (cont.len > (sizeof(cont.buf) * 80) / 100)
        cont_flush(LOG_CONT);
    return true;
}

size_t print_time(u64 ts, char *buf)
{
    if (!printk_time)
        return 0;
    u32 rem_nsec = __div64_32_fast(&ts, 1000000000);
    if (!buf)
        return snprintf(NULL, 0, "[%5lu.000000] ", (unsigned long)ts);
    return sprintf(buf, "[%5lu.%06lu] ", (unsigned long)ts, (unsigned long)(rem_nsec / 1000));
}

size_t print_prefix(const printk_log *msg, bool syslog, char *buf)
{
    size_t len = 0;
    unsigned prefix = (msg->facility << 3) | msg_level(msg);
    if (syslog) {
        if (buf) {
            len += sprintf(buf, "<%u>", prefix);
        } else {
            len += 3;
            if (prefix > 999)
                len += 3;
            else if (prefix > 99)
                len += 2;
            else if (prefix > 9)
                len++;
        }
    }
    len += print_time(msg->ts_nsec, buf ? buf + len : NULL);
    return len;
}

size_t cont_print_text(char *text, size_t size)
{
    size_t textlen = 0;
    size_t len;
    if (cont.cons == 0 && (console_prev & LOG_NEWLINE)) {
        textlen += print_time(cont.ts_nsec, text);
        size -= textlen;
    }
    len = cont.len - cont.cons;
    if (len > 0) {
        if (len + 1 > size)
            len = size - 1;
        memcpy(text + textlen, cont.buf + cont.cons, len);
        textlen += len;
        cont.cons = cont.len;
    }
    if (cont.flushed) {
        if (cont.flags & LOG_NEWLINE)
            text[textlen++] = '\n';
        cont.len = 0; /* the console has printed it all */
    }
    return textlen;
}

}  // namespace

/* Renders a record as text lines; with buf null it only counts. */
size_t msg_print_text(const printk_log *msg, u8 prev, bool syslog, char *buf, size_t size)
{
    const char *text = reinterpret_cast<const char *>(msg) + sizeof(printk_log);
    size_t text_size = msg->text_len;
    bool prefix = true;
    bool newline = true;
    size_t len = 0;

    if ((prev & LOG_CONT) && !(msg_flags(msg) & LOG_PREFIX))
        prefix = false;
    if (msg_flags(msg) & LOG_CONT) {
        if ((prev & LOG_CONT) && !(prev & LOG_NEWLINE))
            prefix = false;
        if (!(msg_flags(msg) & LOG_NEWLINE))
            newline = false;
    }

    do {
        const char *next = static_cast<const char *>(memchr(text, '\n', text_size));
        size_t text_len;
        if (next) {
            text_len = next - text;
            next++;
            text_size -= next - text;
        } else {
            text_len = text_size;
        }
        if (buf) {
            if (print_prefix(msg, syslog, NULL) + text_len + 1 >= size - len)
                break;
            if (prefix)
                len += print_prefix(msg, syslog, buf + len);
            memcpy(buf + len, text, text_len);
            len += text_len;
            if (next || newline)
                buf[len++] = '\n';
        } else {
            if (prefix)
                len += print_prefix(msg, syslog, NULL);
            len += text_len;
            if (next || newline)
                len++;
        }
        prefix = true;
        text = next;
    } while (text);
    return len;
}

// Whether consoles stop across system sleep ("no_console_suspend" clears it).
extern "C" {
int console_suspend_enabled = 1;
}

namespace {

/* The console semaphore: a count of 1 with try-lock and spin-lock takers
 * (there is nothing to sleep on before the scheduler runs). */
DEFINE_RAW_SPINLOCK(console_sem_lock);
int console_sem_count = 1;
int console_locked;
int console_may_schedule;
int console_suspended;
struct console *exclusive_console;
bool keep_bootcon;
u64 seen_seq;

bool down_trylock_console_sem()
{
    unsigned long flags;
    raw_spin_lock_irqsave(&console_sem_lock, flags);
    bool got = console_sem_count > 0;
    if (got)
        console_sem_count--;
    raw_spin_unlock_irqrestore(&console_sem_lock, flags);
    return got;
}

void down_console_sem()
{
    while (!down_trylock_console_sem())
        barrier();
}

void up_console_sem()
{
    unsigned long flags;
    raw_spin_lock_irqsave(&console_sem_lock, flags);
    console_sem_count++;
    raw_spin_unlock_irqrestore(&console_sem_lock, flags);
}

bool cpu_can_print()
{
    /* Every processor that runs kernel code here is online. */
    return true;
}

void call_console_drivers(int level, const char *text, size_t len)
{
    if (level >= console_loglevel && !ignore_loglevel)
        return;
    for (struct console *con = console_drivers; con; con = con->next) {
        if (exclusive_console && con != exclusive_console)
            continue;
        if (!(con->flags & CON_ENABLED))
            continue;
        if (!con->write)
            continue;
        if (!cpu_can_print() && !(con->flags & CON_ANYTIME))
            continue;
        con->write(con, text, (unsigned)len);
    }
}

/* Sinks for messages while the early console is the only output. */
void console_cont_flush(char *text, size_t size)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&logbuf_lock, flags);
    if (!cont.len)
        goto out;
    /* Print only when all records are out, or part of this line is. */
    if (console_seq < log_next_seq && !cont.cons)
        goto out;
    {
        size_t len = cont_print_text(text, size);
        raw_spin_unlock(&logbuf_lock);
        call_console_drivers(cont.level, text, len);
        local_irq_restore(flags);
        return;
    }
out:
    raw_spin_unlock_irqrestore(&logbuf_lock, flags);
}

char console_text[LOG_LINE_MAX + PREFIX_MAX];

}  // namespace

extern "C" {

int vprintk_emit(int facility, int level, const char *dict, size_t dictlen, const char *fmt,
                 va_list args)
{
    bool in_sched = false;
    unsigned long flags;
    int printed_len = 0;
    unsigned lflags = 0;

    if (level == LOGLEVEL_SCHED) {
        level = LOGLEVEL_DEFAULT;
        in_sched = true;
    }
    if (unlikely(printk_delay_msec) && __udelay) {
        for (int m = printk_delay_msec; m > 0; m--)
            __udelay(1000);
    }

    local_irq_save(flags);
    unsigned this_cpu_id = this_cpu();
    if (unlikely(logbuf_cpu == this_cpu_id)) {
        /* The writer recursed into itself: unless a crash is being
         * reported, drop this message and say so at the next one. */
        if (!oops_in_progress) {
            recursion_bug = true;
            local_irq_restore(flags);
            return 0;
        }
        if (time_before(jiffies, oops_timestamp) || time_after(jiffies, oops_timestamp + 30 * HZ)) {
            oops_timestamp = jiffies;
            if (debug_locks_off)
                debug_locks_off();
            raw_spin_lock_init(&logbuf_lock);
            console_sem_count = 1;
            raw_spin_lock_init(&console_sem_lock);
        }
    }

    raw_spin_lock(&logbuf_lock);
    logbuf_cpu = this_cpu_id;

    if (unlikely(recursion_bug)) {
        static const char recursion_msg[] = "BUG: recent printk recursion!";
        recursion_bug = false;
        printed_len += log_store(0, 2, LOG_PREFIX | LOG_NEWLINE, 0, NULL, 0, recursion_msg,
                                 (u16)strlen(recursion_msg));
    }

    char *text = textbuf;
    size_t text_len = vscnprintf(text, sizeof(textbuf), fmt, args);

    if (text_len && text[text_len - 1] == '\n') {
        text_len--;
        lflags |= LOG_NEWLINE;
    }

    if (facility == 0 && text_len >= 2 && text[0] == KERN_SOH_ASCII) {
        int kern_level = text[1];
        if (kern_level >= '0' && kern_level <= '7') {
            if (level == LOGLEVEL_DEFAULT)
                level = kern_level - '0';
        }
        if ((kern_level >= '0' && kern_level <= '7') || kern_level == 'd') {
            lflags |= LOG_PREFIX;
            text_len -= 2;
            text += 2;
        }
    }

    if (level == LOGLEVEL_DEFAULT)
        level = default_message_loglevel;
    if (dict)
        lflags |= LOG_PREFIX | LOG_NEWLINE;

    if (!(lflags & LOG_NEWLINE)) {
        /* A fragment: finish another task's line, or one this message
         * starts anew with its own prefix. */
        if (cont.len && (lflags & LOG_PREFIX || cont.owner != current_task()))
            cont_flush(LOG_NEWLINE);
        if (cont_add(facility, level, text, text_len))
            printed_len += (int)text_len;
        else
            printed_len += log_store(facility, level, lflags | LOG_CONT, 0, dict, (u16)dictlen,
                                     text, (u16)text_len);
    } else {
        bool stored = false;
        if (cont.len) {
            if (cont.owner == current_task() && !(lflags & LOG_PREFIX))
                stored = cont_add(facility, level, text, text_len);
            cont_flush(LOG_NEWLINE);
        }
        if (stored)
            printed_len += (int)text_len;
        else
            printed_len += log_store(facility, level, lflags, 0, dict, (u16)dictlen, text,
                                     (u16)text_len);
    }

    logbuf_cpu = ~0u;
    raw_spin_unlock(&logbuf_lock);
    local_irq_restore(flags);

    if (!in_sched) {
        if (console_trylock())
            console_unlock();
    }
    return printed_len;
}

int vprintk_default(const char *fmt, va_list args)
{
    return vprintk_emit(0, LOGLEVEL_DEFAULT, NULL, 0, fmt, args);
}

int vprintk(const char *fmt, va_list args) { return vprintk_default(fmt, args); }

int printk_emit(int facility, int level, const char *dict, size_t dictlen, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int r = vprintk_emit(facility, level, dict, dictlen, fmt, args);
    va_end(args);
    return r;
}

int printk(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int r = vprintk_default(fmt, args);
    va_end(args);
    return r;
}
EXPORT_SYMBOL(printk);

/* Per CPU: what the next run of wake_up_klogd_work is to do. */
#define PRINTK_PENDING_WAKEUP 0x01
#define PRINTK_PENDING_OUTPUT 0x02

void wake_up_klogd_work_func(struct irq_work *irq_work);

static u32 printk_pending[NR_CPUS];
static struct irq_work wake_up_klogd_work[NR_CPUS];

static void queue_klogd_work(u32 what)
{
    unsigned long flags;
    local_irq_save(flags);
    int cpu = smp_processor_id();
    printk_pending[cpu] |= what;
    if (!wake_up_klogd_work[cpu].func)
        init_irq_work(&wake_up_klogd_work[cpu], wake_up_klogd_work_func);
    irq_work_queue(&wake_up_klogd_work[cpu]);
    local_irq_restore(flags);
}

int printk_deferred(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int r = vprintk_emit(0, LOGLEVEL_SCHED, NULL, 0, fmt, args);
    va_end(args);
    /* The caller may hold run-queue or timekeeping locks that the console
     * path takes: the consoles are served from this CPU's irq_work. */
    queue_klogd_work(PRINTK_PENDING_OUTPUT);
    return r;
}

void early_printk(const char *fmt, ...)
{
    if (!early_console || !early_console->write)
        return;
    char buf[512];
    va_list args;
    va_start(args, fmt);
    int n = vscnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    early_console->write(early_console, buf, n);
}

DECLARE_WAIT_QUEUE_HEAD(log_wait);

// Readers of the log (the kmsg device) wait on log_wait for new records.
// They are woken from the irq_work, never from inside the printing path,
// whose callers may hold locks the wake-up needs.
void wake_up_klogd(void)
{
    if (waitqueue_active(&log_wait))
        queue_klogd_work(PRINTK_PENDING_WAKEUP);
}

void wake_up_klogd_work_func(struct irq_work *irq_work)
{
    u32 pending = xchg(&printk_pending[smp_processor_id()], 0u);
    if ((pending & PRINTK_PENDING_OUTPUT) && console_trylock())
        console_unlock();
    if (pending & PRINTK_PENDING_WAKEUP)
        wake_up_interruptible(&log_wait);
}

unsigned long printk_logbuf_lock(void)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&logbuf_lock, flags);
    return flags;
}

void printk_logbuf_unlock(unsigned long flags) { raw_spin_unlock_irqrestore(&logbuf_lock, flags); }

void printk_ring_positions_locked(struct printk_log_positions *p)
{
    p->first_seq = log_first_seq;
    p->first_idx = log_first_idx;
    p->next_seq = log_next_seq;
    p->next_idx = log_next_idx;
    p->buf = log_buf;
    p->len = log_buf_len;
    if (clear_seq < log_first_seq) {
        clear_seq = log_first_seq;
        clear_idx = log_first_idx;
    }
    p->clear_seq = clear_seq;
    p->clear_idx = clear_idx;
}

struct printk_log *printk_log_at(u32 idx) { return log_from_idx(idx); }
u32 printk_log_after(u32 idx) { return log_next(idx); }

char *log_buf_addr_get(void) { return log_buf; }
u32 log_buf_len_get(void) { return log_buf_len; }

/* Sizes from "log_buf_len": rounded up to a power of two, kept only when
 * larger than the ring. */
void log_buf_len_update(unsigned size)
{
    if (size)
        size = 1u << (32 - __builtin_clz(size - 1));
    if (size > log_buf_len)
        new_log_buf_len = size;
}

int log_buf_len_setup(char *str)
{
    unsigned size = (unsigned)memparse(str, &str);
    log_buf_len_update(size);
    return 0;
}

void setup_log_buf(int early)
{
    if (log_buf != __log_buf)
        return;
    if (!early && !new_log_buf_len) {
        /* Two processors contribute 4096 bytes: not above half the ring. */
        const int cpu_extra = (NR_CPUS - 1) * 4096;
        if (cpu_extra > (int)LOG_BUF_LEN_DEFAULT / 2) {
            pr_info("log_buf_len individual max cpu contribution: %d bytes\n", 4096);
            pr_info("log_buf_len total cpu_extra contributions: %d bytes\n", cpu_extra);
            pr_info("log_buf_len min size: %d bytes\n", LOG_BUF_LEN_DEFAULT);
            log_buf_len_update(cpu_extra + LOG_BUF_LEN_DEFAULT);
        }
    }
    if (!new_log_buf_len)
        return;

    char *new_log_buf = NULL;
    if (early) {
        if (__alloc_bootmem)
            new_log_buf = static_cast<char *>(__alloc_bootmem(new_log_buf_len, 8, 0x01000000));
    } else if (__alloc_bootmem_nopanic) {
        new_log_buf =
            static_cast<char *>(__alloc_bootmem_nopanic(new_log_buf_len, 8, 0x01000000));
    }
    if (unlikely(!new_log_buf)) {
        pr_err("log_buf_len: %ld bytes not available\n", (long)new_log_buf_len);
        return;
    }

    unsigned long flags;
    raw_spin_lock_irqsave(&logbuf_lock, flags);
    log_buf_len = new_log_buf_len;
    log_buf = new_log_buf;
    new_log_buf_len = 0;
    unsigned free = LOG_BUF_LEN_DEFAULT - log_next_idx;
    memcpy(log_buf, __log_buf, LOG_BUF_LEN_DEFAULT);
    raw_spin_unlock_irqrestore(&logbuf_lock, flags);

    pr_info("log_buf_len: %d bytes\n", log_buf_len);
    pr_info("early log buf free: %d(%d%%)\n", free, (free * 100) / LOG_BUF_LEN_DEFAULT);
}

int ignore_loglevel_setup(char *str)
{
    ignore_loglevel = true;
    pr_info("debug: ignoring loglevel setting.\n");
    return 0;
}

int keep_bootcon_setup(char *str)
{
    keep_bootcon = true;
    pr_info("debug: skip boot console de-registration.\n");
    return 0;
}

int __printk_ratelimit(const char *func) { return ___ratelimit(&printk_ratelimit_state, func); }

bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs)
{
    unsigned long elapsed = jiffies - *caller_jiffies;
    if (*caller_jiffies && elapsed <= msecs_to_jiffies(interval_msecs))
        return false;
    *caller_jiffies = jiffies;
    return true;
}

/* Consoles. */

void console_lock(void)
{
    down_console_sem();
    if (console_suspended)
        return;
    console_locked = 1;
    console_may_schedule = 1;
}

int console_trylock(void)
{
    if (!down_trylock_console_sem())
        return 0;
    if (console_suspended) {
        up_console_sem();
        return 0;
    }
    console_locked = 1;
    console_may_schedule = 0;
    return 1;
}

int is_console_locked(void) { return console_locked; }

void console_conditional_schedule(void)
{
    /* Nothing to yield to before the scheduler runs. */
}

void console_unlock(void)
{
    unsigned long flags;
    bool wake_klogd = false;
    bool retry;

    if (console_suspended) {
        up_console_sem();
        return;
    }
    console_may_schedule = 0;

    /* Flush the part of a continuation line the consoles have not seen. */
    console_cont_flush(console_text, sizeof(console_text));
again:
    for (;;) {
        printk_log *msg;
        size_t len;
        int level;

        raw_spin_lock_irqsave(&logbuf_lock, flags);
        if (seen_seq != log_next_seq) {
            wake_klogd = true;
            seen_seq = log_next_seq;
        }
        if (console_seq < log_first_seq) {
            len = sprintf(console_text, "** %u printk messages dropped ** ",
                          (unsigned)(log_first_seq - console_seq));
            console_seq = log_first_seq;
            console_idx = log_first_idx;
            console_prev = 0;
        } else {
            len = 0;
        }
    skip:
        if (console_seq == log_next_seq)
            break;
        msg = log_from_idx(console_idx);
        if (msg_flags(msg) & LOG_NOCONS) {
            /* Printed already as a continuation fragment; a replay to a
             * later console prints it. */
            console_idx = log_next(console_idx);
            console_seq++;
            msg_set_flags(msg, msg_flags(msg) & ~LOG_NOCONS);
            console_prev = msg_flags(msg);
            goto skip;
        }
        level = msg_level(msg);
        len += msg_print_text(msg, console_prev, false, console_text + len,
                              sizeof(console_text) - len);
        console_idx = log_next(console_idx);
        console_seq++;
        console_prev = msg_flags(msg);
        raw_spin_unlock(&logbuf_lock);
        call_console_drivers(level, console_text, len);
        local_irq_restore(flags);
    }
    console_locked = 0;
    exclusive_console = NULL;
    raw_spin_unlock(&logbuf_lock);
    up_console_sem();

    /* A writer that failed to take the semaphore meanwhile relies on us. */
    raw_spin_lock(&logbuf_lock);
    retry = console_seq != log_next_seq;
    raw_spin_unlock_irqrestore(&logbuf_lock, flags);
    if (retry && console_trylock())
        goto again;
    if (wake_klogd)
        wake_up_klogd();
}

void console_unblank(void)
{
    if (oops_in_progress) {
        if (!down_trylock_console_sem())
            return;
    } else {
        down_console_sem();
    }
    console_locked = 1;
    console_may_schedule = 0;
    for (struct console *c = console_drivers; c; c = c->next)
        if ((c->flags & CON_ENABLED) && c->unblank)
            c->unblank();
    console_unlock();
}

void console_flush_on_panic(void)
{
    console_trylock();
    console_may_schedule = 0;
    console_unlock();
}

struct tty_driver *console_device(int *index)
{
    struct tty_driver *driver = NULL;
    console_lock();
    for (struct console *c = console_drivers; c; c = c->next) {
        if (!c->device)
            continue;
        driver = c->device(c, index);
        if (driver)
            break;
    }
    console_unlock();
    return driver;
}

void console_stop(struct console *co)
{
    console_lock();
    co->flags &= ~CON_ENABLED;
    console_unlock();
}

void console_start(struct console *co)
{
    console_lock();
    co->flags |= CON_ENABLED;
    console_unlock();
}

void suspend_console(void)
{
    if (!console_suspend_enabled)
        return;
    printk("Suspending console(s) (use no_console_suspend to debug)\n");
    console_lock();
    console_suspended = 1;
    up_console_sem();
}

void resume_console(void)
{
    if (!console_suspend_enabled)
        return;
    down_console_sem();
    console_suspended = 0;
    console_unlock();
}

int console_suspend_disable(char *str)
{
    console_suspend_enabled = 0;
    return 1;
}

}  // extern "C"

/* The table of consoles named on the command line. */
struct console_cmdline {
    char name[16];
    int index;
    char *options;
};

namespace {
constexpr int MAX_CMDLINECONSOLES = 8;
console_cmdline console_cmdline_table[MAX_CMDLINECONSOLES];
int selected_console = -1;
int preferred_console = -1;
int console_set_on_cmdline;
}  // namespace

extern "C" {

int add_preferred_console(char *name, int idx, char *options)
{
    /* Board code and "console=" name one console: always slot 0. */
    console_cmdline *c = &console_cmdline_table[0];
    selected_console = 0;
    strlcpy(c->name, name, sizeof(c->name));
    c->options = options;
    c->index = idx;
    return 0;
}

int console_setup(char *str)
{
    static char buf[sizeof(console_cmdline_table[0].name) + 4]; /* 4 for "ttyS" */
    char *s, *options;
    int idx;

    if (str[0] >= '0' && str[0] <= '9') {
        strcpy(buf, "ttyS");
        strncpy(buf + 4, str, sizeof(buf) - 5);
    } else {
        strncpy(buf, str, sizeof(buf) - 1);
    }
    buf[sizeof(buf) - 1] = 0;
    options = strchr(str, ',');
    if (options)
        *(options++) = 0;
    for (s = buf; *s; s++)
        if (isdigit(*s) || *s == ',')
            break;
    idx = (int)simple_strtoul(s, NULL, 10);
    *s = 0;

    add_preferred_console(buf, idx, options);
    console_set_on_cmdline = 1;
    return 1;
}

void register_console(struct console *newcon)
{
    int i;
    unsigned long flags;
    struct console *bcon = NULL;
    console_cmdline *c;

    if (console_drivers)
        for (bcon = console_drivers; bcon; bcon = bcon->next)
            if (WARN(bcon == newcon, "console '%s%d' already registered\n", bcon->name,
                     bcon->index))
                return;

    /* A boot console comes before any real one or not at all. */
    if (console_drivers && newcon->flags & CON_BOOT) {
        for (bcon = console_drivers; bcon; bcon = bcon->next) {
            if (!(bcon->flags & CON_BOOT)) {
                pr_info("Too late to register bootconsole %s%d\n", newcon->name, newcon->index);
                return;
            }
        }
    }
    if (console_drivers && console_drivers->flags & CON_BOOT)
        bcon = console_drivers;
    else
        bcon = NULL;

    if (preferred_console < 0 || bcon || !console_drivers)
        preferred_console = selected_console;

    /* Nothing named on the command line: the first console is taken. */
    if (preferred_console < 0) {
        if (newcon->index < 0)
            newcon->index = 0;
        if (newcon->setup == NULL || newcon->setup(newcon, NULL) == 0) {
            newcon->flags |= CON_ENABLED;
            if (newcon->device) {
                newcon->flags |= CON_CONSDEV;
                preferred_console = 0;
            }
        }
    }

    for (i = 0, c = console_cmdline_table; i < MAX_CMDLINECONSOLES && c->name[0]; i++, c++) {
        if (!newcon->match || newcon->match(newcon, c->name, c->index, c->options) != 0) {
            if (strcmp(c->name, newcon->name) != 0)
                continue;
            if (newcon->index >= 0 && newcon->index != c->index)
                continue;
            if (newcon->index < 0)
                newcon->index = (short)c->index;
            if (newcon->setup && newcon->setup(newcon, c->options) != 0)
                break;
        }
        newcon->flags |= CON_ENABLED;
        if (i == selected_console) {
            newcon->flags |= CON_CONSDEV;
            preferred_console = selected_console;
        }
        break;
    }

    if (!(newcon->flags & CON_ENABLED))
        return;

    /* The real console takes over the boot console's port: the early
     * messages are not printed twice. */
    if (bcon && ((newcon->flags & (CON_CONSDEV | CON_BOOT)) == CON_CONSDEV))
        newcon->flags &= ~CON_PRINTBUFFER;

    console_lock();
    if ((newcon->flags & CON_CONSDEV) || console_drivers == NULL) {
        newcon->next = console_drivers;
        console_drivers = newcon;
        if (newcon->next)
            newcon->next->flags &= ~CON_CONSDEV;
    } else {
        newcon->next = console_drivers->next;
        console_drivers->next = newcon;
    }
    if (newcon->flags & CON_PRINTBUFFER) {
        raw_spin_lock_irqsave(&logbuf_lock, flags);
        console_seq = syslog_seq;
        console_idx = syslog_idx;
        console_prev = syslog_prev;
        raw_spin_unlock_irqrestore(&logbuf_lock, flags);
        /* Only the new console receives the replay. */
        exclusive_console = newcon;
    }
    console_unlock();
    if (console_sysfs_notify)
        console_sysfs_notify();

    bool drop_boot = bcon && ((newcon->flags & (CON_CONSDEV | CON_BOOT)) == CON_CONSDEV) && !keep_bootcon;
    if (drop_boot) {
        /* The boot consoles about to go write to the new console's port:
         * they print no more, so the hand-over's messages appear once. */
        console_lock();
        for (bcon = console_drivers; bcon; bcon = bcon->next)
            if (bcon->flags & CON_BOOT)
                bcon->flags &= ~CON_ENABLED;
        console_unlock();
    }
    pr_info("%sconsole [%s%d] enabled\n", (newcon->flags & CON_BOOT) ? "boot" : "",
            newcon->name, newcon->index);
    if (drop_boot) {
        for (bcon = console_drivers; bcon;) {
            struct console *next = bcon->next;
            if (bcon->flags & CON_BOOT)
                unregister_console(bcon);
            bcon = next;
        }
    }
}

int unregister_console(struct console *console)
{
    struct console *a, *b;
    int res;

    pr_info("%sconsole [%s%d] disabled\n", (console->flags & CON_BOOT) ? "boot" : "",
            console->name, console->index);
    res = 1;
    console_lock();
    if (console_drivers == console) {
        console_drivers = console->next;
        res = 0;
    } else if (console_drivers) {
        for (a = console_drivers->next, b = console_drivers; a; b = a, a = b->next) {
            if (a == console) {
                b->next = a->next;
                res = 0;
                break;
            }
        }
    }
    if (console_drivers != NULL && console->flags & CON_CONSDEV)
        console_drivers->flags |= CON_CONSDEV;
    console->flags &= ~CON_ENABLED;
    console_unlock();
    if (console_sysfs_notify)
        console_sysfs_notify();
    return res;
}

// Output held back while a processor came or went is printed once it has.
int console_cpu_notify(struct notifier_block *self, unsigned long action, void *hcpu)
{
    switch (action) {
    case CPU_ONLINE:
    case CPU_UP_CANCELED:
    case CPU_DOWN_FAILED:
    case CPU_DEAD:
        console_lock();
        console_unlock();
    }
    return NOTIFY_OK;
}

static struct notifier_block console_cpu_nb = {.notifier_call = console_cpu_notify, .next = NULL, .priority = 0};

int printk_late_init(void)
{
    /* Boot consoles go once a real console prints; while none has
     * registered they stay, so later messages (a panic) are still seen.
     * The real console's registration removes them then. */
    bool have_real = false;
    for (struct console *con = console_drivers; con; con = con->next)
        if (!(con->flags & CON_BOOT) && (con->flags & CON_ENABLED))
            have_real = true;
    if (!keep_bootcon && have_real) {
        for (struct console *con = console_drivers; con;) {
            struct console *next = con->next;
            if (con->flags & CON_BOOT)
                unregister_console(con);
            con = next;
        }
    }
    register_cpu_notifier(&console_cpu_nb);
    return 0;
}

}  // extern "C"

/* Read access for the log readers and the in-kernel tests. */
void printk_get_positions(struct printk_log_positions *p)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&logbuf_lock, flags);
    printk_ring_positions_locked(p);
    raw_spin_unlock_irqrestore(&logbuf_lock, flags);
}

#include "task_info.h"
#include <vexlo/workqueue.h>

static char dump_stack_arch_desc_str[128];

extern "C" {

void dump_stack_set_arch_desc(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vsnprintf(dump_stack_arch_desc_str, sizeof(dump_stack_arch_desc_str), fmt, args);
    va_end(args);
}

void dump_stack_print_info(const char *log_lvl)
{
    const char *version = VEXLO_UTS_VERSION;
    printk("%sCPU: %d PID: %d Comm: %.20s %s %s %.*s\n", log_lvl, (int)raw_smp_processor_id(),
           vexlo_current_pid(), vexlo_current_comm(), print_tainted(), VEXLO_UTS_RELEASE,
           (int)strcspn(version, " "), version);
    if (dump_stack_arch_desc_str[0] != '\0')
        printk("%sHardware name: %s\n", log_lvl, dump_stack_arch_desc_str);
    print_worker_info(log_lvl, current);
}

void show_regs_print_info(const char *log_lvl)
{
    dump_stack_print_info(log_lvl);
    struct thread_info *ti = current_thread_info();
    printk("%stask: %p ti: %p task.ti: %p\n", log_lvl, ti->task, ti, ti->task->stack);
}

}  // extern "C"

/* Boot options and parameters of the kernel log and the consoles. */
#include <vexlo/init.h>
#include <vexlo/moduleparam.h>

namespace {

int console_setup_option(char *str) { return console_setup(str); }

int log_buf_len_option(char *str)
{
    if (!str)
        return -EINVAL;
    return log_buf_len_setup(str);
}

int ignore_loglevel_option(char *str) { return ignore_loglevel_setup(str); }
int keep_bootcon_option(char *str) { return keep_bootcon_setup(str); }
int no_console_suspend_option(char *str) { return console_suspend_disable(str); }

/* The log's switches are single bytes. */
int param_set_byte_bool(const char *val, const struct kernel_param *kp)
{
    bool v;
    if (!val)
        v = true;
    else if (strtobool(val, &v))
        return -EINVAL;
    *static_cast<bool *>(kp->arg) = v;
    return 0;
}
const struct kernel_param_ops param_ops_byte_bool = {.set = param_set_byte_bool};

const char param_time_name[] = "printk.time";
const char param_ignore_name[] = "printk.ignore_loglevel";
const char param_suspend_name[] = "printk.console_suspend";

}  // namespace

__setup("console=", console_setup_option);
__setup("no_console_suspend", no_console_suspend_option);
early_param("log_buf_len", log_buf_len_option);
early_param("ignore_loglevel", ignore_loglevel_option);
early_param("keep_bootcon", keep_bootcon_option);

static const struct kernel_param __param_printk_time __used __section("__param") __aligned(4) = {
    param_time_name, &param_ops_byte_bool, 0644, -1, 0, {&printk_time}};
static const struct kernel_param __param_printk_ignore __used __section("__param")
    __aligned(4) = {param_ignore_name, &param_ops_byte_bool, 0644, -1, 0, {&ignore_loglevel}};
static const struct kernel_param __param_printk_suspend __used __section("__param")
    __aligned(4) = {param_suspend_name, &param_ops_int, 0644, -1, 0, {&console_suspend_enabled}};

late_initcall(printk_late_init);

/* The syslog call and /proc/kmsg: rendered lines from the shared read
 * position, reads of the whole log, and the console level switches. */
#include <asm/uaccess.h>
#include <vexlo/cred.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/syslog.h>

namespace {

constexpr int CAP_SYSLOG = 34;
constexpr size_t SYSLOG_TEXT_MAX = LOG_LINE_MAX + PREFIX_MAX;

/* The console level while "console off" holds it, -1 when none is. */
int saved_console_loglevel = -1;

/* Moves the shared position to the oldest record if it fell behind;
 * logbuf_lock held. */
void syslog_catch_up()
{
    if (syslog_seq < log_first_seq) {
        syslog_seq = log_first_seq;
        syslog_idx = log_first_idx;
        syslog_prev = 0;
        syslog_partial = 0;
    }
}

/* Consumes rendered lines from the shared position into the user's
 * buffer; a line larger than the buffer is handed out in pieces. */
int syslog_print(char *buf, int size)
{
    char *text = static_cast<char *>(kmalloc(SYSLOG_TEXT_MAX, GFP_KERNEL));
    if (!text)
        return -ENOMEM;
    int len = 0;
    while (size > 0) {
        unsigned long flags;
        raw_spin_lock_irqsave(&logbuf_lock, flags);
        syslog_catch_up();
        if (syslog_seq == log_next_seq) {
            raw_spin_unlock_irqrestore(&logbuf_lock, flags);
            break;
        }
        size_t skip = syslog_partial;
        printk_log *msg = log_from_idx(syslog_idx);
        size_t n = msg_print_text(msg, syslog_prev, true, text, SYSLOG_TEXT_MAX);
        if (n - syslog_partial <= (size_t)size) {
            syslog_idx = log_next(syslog_idx);
            syslog_seq++;
            syslog_prev = msg_flags(msg);
            n -= syslog_partial;
            syslog_partial = 0;
        } else if (!len) {
            n = (size_t)size;
            syslog_partial += n;
        } else {
            n = 0;
        }
        raw_spin_unlock_irqrestore(&logbuf_lock, flags);
        if (!n)
            break;
        if (copy_to_user(buf, text + skip, n)) {
            if (!len)
                len = -EFAULT;
            break;
        }
        len += (int)n;
        size -= (int)n;
        buf += n;
    }
    kfree(text);
    return len;
}

/* The newest whole lines since the last clear that fit in the buffer;
 * nothing is consumed. */
int syslog_print_all(char *buf, int size, bool clear)
{
    char *text = static_cast<char *>(kmalloc(SYSLOG_TEXT_MAX, GFP_KERNEL));
    if (!text)
        return -ENOMEM;
    int len = 0;
    unsigned long flags;
    raw_spin_lock_irqsave(&logbuf_lock, flags);
    if (buf) {
        if (clear_seq < log_first_seq) {
            clear_seq = log_first_seq;
            clear_idx = log_first_idx;
        }
        /* Everything since the clear, then drop the oldest lines until the
         * rest fits. */
        u64 seq = clear_seq;
        u32 idx = clear_idx;
        u8 prev = 0;
        size_t total = 0;
        while (seq < log_next_seq) {
            printk_log *msg = log_from_idx(idx);
            total += msg_print_text(msg, prev, true, NULL, 0);
            prev = msg_flags(msg);
            idx = log_next(idx);
            seq++;
        }
        seq = clear_seq;
        idx = clear_idx;
        prev = 0;
        while (total > (size_t)size && seq < log_next_seq) {
            printk_log *msg = log_from_idx(idx);
            total -= msg_print_text(msg, prev, true, NULL, 0);
            prev = msg_flags(msg);
            idx = log_next(idx);
            seq++;
        }
        u64 next_seq = log_next_seq;
        while (len >= 0 && seq < next_seq) {
            printk_log *msg = log_from_idx(idx);
            size_t n = msg_print_text(msg, prev, true, text, SYSLOG_TEXT_MAX);
            idx = log_next(idx);
            seq++;
            prev = msg_flags(msg);
            /* Records overwritten while the lock was dropped restart the
             * walk at the oldest one with a fresh prefix, which can render
             * longer than counted: never write past the caller's buffer. */
            if ((size_t)len + n > (size_t)size)
                break;
            raw_spin_unlock_irqrestore(&logbuf_lock, flags);
            if (copy_to_user(buf + len, text, n))
                len = -EFAULT;
            else
                len += (int)n;
            raw_spin_lock_irqsave(&logbuf_lock, flags);
            if (seq < log_first_seq) {
                seq = log_first_seq;
                idx = log_first_idx;
                prev = 0;
            }
        }
    }
    if (clear) {
        clear_seq = log_next_seq;
        clear_idx = log_next_idx;
    }
    raw_spin_unlock_irqrestore(&logbuf_lock, flags);
    kfree(text);
    return len;
}

/* Bytes of the unread lines as a read would return them. */
int syslog_unread_bytes()
{
    u64 seq = syslog_seq;
    u32 idx = syslog_idx;
    u8 prev = syslog_prev;
    size_t total = 0;
    while (seq < log_next_seq) {
        printk_log *msg = log_from_idx(idx);
        total += msg_print_text(msg, prev, true, NULL, 0);
        prev = msg_flags(msg);
        idx = log_next(idx);
        seq++;
    }
    return (int)(total - syslog_partial);
}

bool syslog_action_restricted(int type)
{
    if (dmesg_restrict)
        return true;
    /* Reading the whole log and its size are open to everyone. */
    return type != SYSLOG_ACTION_READ_ALL && type != SYSLOG_ACTION_SIZE_BUFFER;
}

}  // namespace

extern "C" {

int check_syslog_permissions(int type, int source)
{
    /* /proc/kmsg was checked when it was opened. */
    if (source == SYSLOG_FROM_PROC && type != SYSLOG_ACTION_OPEN)
        return 0;
    if (!syslog_action_restricted(type))
        return 0;
    if (capable(CAP_SYSLOG))
        return 0;
    if (capable(CAP_SYS_ADMIN)) {
        static bool warned;
        if (!warned) {
            warned = true;
            pr_warn("%s (%d): Attempt to access syslog with CAP_SYS_ADMIN but no CAP_SYSLOG "
                    "(deprecated).\n",
                    current->comm, task_pid_nr(current));
        }
        return 0;
    }
    return -EPERM;
}

int do_syslog(int type, char *buf, int len, int source)
{
    int error = check_syslog_permissions(type, source);
    if (error)
        return error;

    switch (type) {
    case SYSLOG_ACTION_CLOSE:
    case SYSLOG_ACTION_OPEN:
        return 0;
    case SYSLOG_ACTION_READ:
        if (!buf || len < 0)
            return -EINVAL;
        if (!len)
            return 0;
        if (!access_ok(VERIFY_WRITE, buf, len))
            return -EFAULT;
        error = wait_event_interruptible(log_wait, syslog_seq != log_next_seq);
        if (error)
            return error;
        return syslog_print(buf, len);
    case SYSLOG_ACTION_READ_ALL:
    case SYSLOG_ACTION_READ_CLEAR:
        if (!buf || len < 0)
            return -EINVAL;
        if (!len)
            return 0;
        if (!access_ok(VERIFY_WRITE, buf, len))
            return -EFAULT;
        return syslog_print_all(buf, len, type == SYSLOG_ACTION_READ_CLEAR);
    case SYSLOG_ACTION_CLEAR:
        return syslog_print_all(nullptr, 0, true);
    case SYSLOG_ACTION_CONSOLE_OFF:
        if (saved_console_loglevel == -1)
            saved_console_loglevel = console_loglevel;
        console_loglevel = minimum_console_loglevel;
        return 0;
    case SYSLOG_ACTION_CONSOLE_ON:
        if (saved_console_loglevel != -1) {
            console_loglevel = saved_console_loglevel;
            saved_console_loglevel = -1;
        }
        return 0;
    case SYSLOG_ACTION_CONSOLE_LEVEL:
        if (len < 1 || len > 8)
            return -EINVAL;
        if (len < minimum_console_loglevel)
            len = minimum_console_loglevel;
        console_loglevel = len;
        /* A level set explicitly switches output on again. */
        saved_console_loglevel = -1;
        return 0;
    case SYSLOG_ACTION_SIZE_UNREAD: {
        unsigned long flags;
        raw_spin_lock_irqsave(&logbuf_lock, flags);
        syslog_catch_up();
        if (source == SYSLOG_FROM_PROC)
            error = (int)(log_next_seq - syslog_seq);
        else
            error = syslog_unread_bytes();
        raw_spin_unlock_irqrestore(&logbuf_lock, flags);
        return error;
    }
    case SYSLOG_ACTION_SIZE_BUFFER:
        return (int)log_buf_len;
    default:
        return -EINVAL;
    }
}

long sys_syslog(int type, char *buf, int len) { return do_syslog(type, buf, len, SYSLOG_FROM_READER); }

}  // extern "C"
