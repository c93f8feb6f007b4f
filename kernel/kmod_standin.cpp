// Module requests. Stand-in: there is no user-mode helper yet, so a request
// fails after being recorded.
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
}
