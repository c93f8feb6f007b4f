// Helpers shared by the RCU flavors: waiting for a callback-based grace
// period, and the global request for expedited grace periods.
#include "tree.h"

#include <vexlo/moduleparam.h>

extern "C" {

int rcu_expedited;
static atomic_t rcu_expedited_nesting;

static const char __param_str_rcu_expedited[] = "rcupdate.rcu_expedited";
static const struct kernel_param __param_rcu_expedited __used __section("__param") __aligned(4) = {
    __param_str_rcu_expedited, &param_ops_int, 0644, -1, 0, {&rcu_expedited}};

bool rcu_gp_is_expedited(void) { return rcu_expedited || atomic_read(&rcu_expedited_nesting); }
void rcu_expedite_gp(void) { atomic_inc(&rcu_expedited_nesting); }
void rcu_unexpedite_gp(void) { atomic_dec(&rcu_expedited_nesting); }

struct rcu_synchronize {
    struct rcu_head head;
    struct completion completion;
};

void wakeme_after_rcu(struct rcu_head *head)
{
    complete(&container_of(head, struct rcu_synchronize, head)->completion);
}

void wait_rcu_gp(void (*crf)(struct rcu_head *head, rcu_callback_t func))
{
    struct rcu_synchronize rcu;
    init_completion(&rcu.completion);
    crf(&rcu.head, wakeme_after_rcu);
    wait_for_completion(&rcu.completion);
}

void rcu_end_inkernel_boot(void) {}
void do_trace_rcu_torture_read(const char *rcutorturename, struct rcu_head *rhp, unsigned long secs,
                               unsigned long c_old, unsigned long c)
{
}
void rcu_early_boot_tests(void) {}

}  // extern "C"
