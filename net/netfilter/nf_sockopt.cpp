// Ranges of IP-level socket options claimed by filter modules: the IP
// option calls pass the numbers they do not know to the claimant.
#include <net/netfilter_ext.h>
#include <vexlo/errno.h>
#include <vexlo/module.h>
#include <vexlo/mutex.h>

namespace {

DEFINE_MUTEX(nf_sockopt_mutex);
LIST_HEAD(nf_sockopts);  // under nf_sockopt_mutex

// [a, b) and [c, d) share a number.
bool overlap(int min1, int max1, int min2, int max2) { return max1 > min2 && min1 < max2; }

// The range holding the number, its module pinned; -ENOPROTOOPT if none.
struct nf_sockopt_ops *nf_sockopt_find(u8 pf, int val, bool get)
{
    struct nf_sockopt_ops *ops;
    vx::mutex_guard g(nf_sockopt_mutex);
    list_for_each_entry(ops, &nf_sockopts, list) {
        if (ops->pf != pf)
            continue;
        if (!try_module_get(ops->owner))
            return static_cast<struct nf_sockopt_ops *>(ERR_PTR(-ENOPROTOOPT));
        if (get ? val >= ops->get_optmin && val < ops->get_optmax
                : val >= ops->set_optmin && val < ops->set_optmax)
            return ops;
        module_put(ops->owner);
    }
    return static_cast<struct nf_sockopt_ops *>(ERR_PTR(-ENOPROTOOPT));
}

}  // namespace

extern "C" {

int nf_register_sockopt(struct nf_sockopt_ops *reg)
{
    struct nf_sockopt_ops *ops;
    vx::mutex_guard g(nf_sockopt_mutex);
    list_for_each_entry(ops, &nf_sockopts, list) {
        if (ops->pf == reg->pf && (overlap(ops->set_optmin, ops->set_optmax, reg->set_optmin, reg->set_optmax) ||
                                   overlap(ops->get_optmin, ops->get_optmax, reg->get_optmin, reg->get_optmax)))
            return -EBUSY;
    }
    list_add(&reg->list, &nf_sockopts);
    return 0;
}

void nf_unregister_sockopt(struct nf_sockopt_ops *reg)
{
    vx::mutex_guard g(nf_sockopt_mutex);
    list_del(&reg->list);
}

int nf_setsockopt(struct sock *sk, u8 pf, int val, char *opt, unsigned int len)
{
    struct nf_sockopt_ops *ops = nf_sockopt_find(pf, val, false);
    if (IS_ERR(ops))
        return (int)PTR_ERR(ops);
    int ret = ops->set(sk, val, opt, len);
    module_put(ops->owner);
    return ret;
}

int nf_getsockopt(struct sock *sk, u8 pf, int val, char *opt, int *len)
{
    struct nf_sockopt_ops *ops = nf_sockopt_find(pf, val, true);
    if (IS_ERR(ops))
        return (int)PTR_ERR(ops);
    int ret = ops->get(sk, val, opt, len);
    module_put(ops->owner);
    return ret;
}

}  // extern "C"
