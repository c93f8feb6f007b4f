// Module requests and references. Stand-in: every component is built in and
// there is no user-space loader, so a request fails after being recorded,
// and references to built-in code (no module) always succeed.
#include <crypto/internal/services.h>
#include <vexlo/kmod_standin.h>

namespace {
char last_request[64];
unsigned int requests;
}  // namespace

extern "C" {
__weak int __request_module(bool wait, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(last_request, sizeof(last_request), fmt, ap);
    va_end(ap);
    requests++;
    return -ENOENT;
}

const char *request_module_last(unsigned int *count)
{
    if (count)
        *count = requests;
    return last_request;
}

__weak bool try_module_get(struct module *m) { return true; }
__weak void module_put(struct module *m) {}
__weak const char *module_name(const struct module *m) { return "kernel"; }
}
