// Text generated into a seq_file's buffer. Stand-in: one buffer given by the
// caller; output past its end is dropped.
#include <crypto/internal/services.h>

extern "C" {
__weak int seq_printf(struct seq_file *m, const char *fmt, ...)
{
    if (m->count >= m->size)
        return 0;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(m->buf + m->count, m->size - m->count, fmt, ap);
    va_end(ap);
    if (n > 0)
        m->count = m->count + n < m->size ? m->count + n : m->size;
    return 0;
}

__weak void seq_putc(struct seq_file *m, char c)
{
    if (m->count < m->size)
        m->buf[m->count++] = c;
}
}
