#include "log.h"

#include <cstdio>
#include <set>
#include <string>

namespace rov {

namespace {
bool quiet = false;
unsigned guest_errors = 0;
std::set<std::string> &seen()
{
    static std::set<std::string> s;
    return s;
}
void vlog(const char *prefix, const char *fmt, va_list ap)
{
    if (quiet)
        return;
    std::fprintf(stderr, "rov7aze: %s", prefix);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
}
}  // namespace

void log_msg(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlog("", fmt, ap);
    va_end(ap);
}

void log_once(const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (seen().insert(buf).second && !quiet)
        std::fprintf(stderr, "rov7aze: %s\n", buf);
}

void guest_error(const char *fmt, ...)
{
    ++guest_errors;
    va_list ap;
    va_start(ap, fmt);
    vlog("guest error: ", fmt, ap);
    va_end(ap);
}

unsigned guest_error_count() { return guest_errors; }
void log_set_quiet(bool q) { quiet = q; }

}  // namespace rov
