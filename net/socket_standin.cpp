// The socket layer is not built yet. Stand-in for its start-up: only the
// socket-buffer caches, which the device layer needs from the core level on.
#include <vexlo/init.h>
#include <vexlo/skbuff.h>

namespace {

int __init sock_init(void)
{
    skb_init();
    return 0;
}
core_initcall(sock_init);

}  // namespace
