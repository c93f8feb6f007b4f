// Supplementary group lists and the getgroups/setgroups calls.
#include <asm/uaccess.h>
#include <vexlo/cred.h>
#include <vexlo/errno.h>
#include <vexlo/gfp.h>
#include <vexlo/mm.h>
#include <vexlo/slab.h>

extern "C" {

struct group_info init_groups = {.usage = ATOMIC_INIT(2), .ngroups = 0, .nblocks = 1};

struct group_info *groups_alloc(int gidsetsize)
{
    int nblocks = (gidsetsize + NGROUPS_PER_BLOCK - 1) / NGROUPS_PER_BLOCK;
    if (nblocks < 1)
        nblocks = 1;
    group_info *gi = static_cast<group_info *>(
        kmalloc(sizeof(*gi) + nblocks * sizeof(kgid_t *), GFP_USER));
    if (!gi)
        return nullptr;
    gi->ngroups = gidsetsize;
    gi->nblocks = nblocks;
    atomic_set(&gi->usage, 1);
    if (gidsetsize <= NGROUPS_SMALL) {
        gi->blocks[0] = gi->small_block;
        return gi;
    }
    for (int i = 0; i < nblocks; i++) {
        kgid_t *b = reinterpret_cast<kgid_t *>(__get_free_page(GFP_USER));
        if (!b) {
            for (int j = 0; j < i; j++)
                free_page((unsigned long)gi->blocks[j]);
            kfree(gi);
            return nullptr;
        }
        gi->blocks[i] = b;
    }
    return gi;
}

void groups_free(struct group_info *gi)
{
    if (gi->blocks[0] != gi->small_block)
        for (int i = 0; i < gi->nblocks; i++)
            free_page((unsigned long)gi->blocks[i]);
    kfree(gi);
}

// Shell sort with Knuth's gaps, as unsigned numbers.
static void groups_sort(struct group_info *gi)
{
    int gidsetsize = gi->ngroups;
    int stride = 1;
    while (stride < gidsetsize)
        stride = 3 * stride + 1;
    stride /= 3;
    while (stride) {
        int max = gidsetsize - stride;
        for (int base = 0; base < max; base++) {
            int left = base;
            int right = left + stride;
            kgid_t tmp = GROUP_AT(gi, right);
            while (left >= 0 && GROUP_AT(gi, left) > tmp) {
                GROUP_AT(gi, right) = GROUP_AT(gi, left);
                right = left;
                left -= stride;
            }
            GROUP_AT(gi, right) = tmp;
        }
        stride /= 3;
    }
}

int groups_search(const struct group_info *gi, kgid_t grp)
{
    if (!gi)
        return 0;
    unsigned left = 0, right = gi->ngroups;
    while (left < right) {
        unsigned mid = (left + right) / 2;
        kgid_t g = GROUP_AT(gi, mid);
        if (grp > g)
            left = mid + 1;
        else if (grp < g)
            right = mid;
        else
            return 1;
    }
    return 0;
}

void set_groups(struct cred *n, struct group_info *gi)
{
    put_group_info(n->group_info);
    groups_sort(gi);
    get_group_info(gi);
    n->group_info = gi;
}

int set_current_groups(struct group_info *gi)
{
    cred *n = prepare_creds();
    if (!n)
        return -ENOMEM;
    set_groups(n, gi);
    return commit_creds(n);
}

bool in_group_p(kgid_t grp)
{
    const cred *c = current_cred();
    return grp == c->fsgid || groups_search(c->group_info, grp);
}

bool in_egroup_p(kgid_t grp)
{
    const cred *c = current_cred();
    return grp == c->egid || groups_search(c->group_info, grp);
}

bool may_setgroups(void) { return ns_capable(current_cred()->user_ns, CAP_SETGID); }

long sys_getgroups(int gidsetsize, kgid_t *grouplist)
{
    if (gidsetsize < 0)
        return -EINVAL;
    const group_info *gi = current_cred()->group_info;
    int i = gi->ngroups;
    if (gidsetsize) {
        if (i > gidsetsize)
            return -EINVAL;
        for (int k = 0; k < i; k++) {
            kgid_t g = GROUP_AT(gi, k);
            if (copy_to_user(grouplist + k, &g, sizeof(g)))
                return -EFAULT;
        }
    }
    return i;
}

long sys_setgroups(int gidsetsize, const kgid_t *grouplist)
{
    if (!may_setgroups())
        return -EPERM;
    if ((unsigned)gidsetsize > NGROUPS_MAX)
        return -EINVAL;
    group_info *gi = groups_alloc(gidsetsize);
    if (!gi)
        return -ENOMEM;
    int retval = 0;
    for (int k = 0; k < gidsetsize; k++) {
        kgid_t g;
        if (copy_from_user(&g, grouplist + k, sizeof(g))) {
            retval = -EFAULT;
            break;
        }
        if (!gid_valid(g)) {
            retval = -EINVAL;
            break;
        }
        GROUP_AT(gi, k) = g;
    }
    if (!retval)
        retval = set_current_groups(gi);
    put_group_info(gi);
    return retval;
}

}  // extern "C"
