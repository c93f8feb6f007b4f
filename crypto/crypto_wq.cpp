/* The crypto layer's own workqueue, for requests that wait their turn. */
#include "internal.h"

struct workqueue_struct *kcrypto_wq;

extern "C" int crypto_wq_init(void)
{
    kcrypto_wq = alloc_workqueue("crypto", WQ_MEM_RECLAIM | WQ_CPU_INTENSIVE, 1);
    if (unlikely(!kcrypto_wq))
        return -ENOMEM;
    return 0;
}

extern "C" void crypto_wq_exit(void) { destroy_workqueue(kcrypto_wq); }
subsys_initcall(crypto_wq_init);
