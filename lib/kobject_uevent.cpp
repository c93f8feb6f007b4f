// Hotplug events: the KEY=value environment of one event, the set hooks
// that filter and extend it, the sequence number, the datagram broadcast on
// the uevent sockets and the optional helper program.
#include <vexlo/init.h>
#include <vexlo/kmod.h>
#include <vexlo/kobject.h>
#include <vexlo/mutex.h>
#include <vexlo/netlink.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

namespace {

const char *const kobject_actions[] = {
    [KOBJ_ADD] = "add",       [KOBJ_REMOVE] = "remove", [KOBJ_CHANGE] = "change",
    [KOBJ_MOVE] = "move",     [KOBJ_ONLINE] = "online", [KOBJ_OFFLINE] = "offline",
};

struct uevent_sock {
    struct list_head list;
    struct sock *sk;
};

// uevent_sock_mutex guards uevent_sock_list and uevent_seqnum.
DEFINE_MUTEX(uevent_sock_mutex);
LIST_HEAD(uevent_sock_list);

int kobj_bcast_filter(struct sock *dsk, void *data)
{
    auto *kobj = static_cast<struct kobject *>(data);
    const struct kobj_ns_type_operations *ops = kobj_ns_ops(kobj);
    if (!ops && kobj->kset) {
        struct kobject *ksobj = &kobj->kset->kobj;
        if (ksobj->parent != nullptr)
            ops = kobj_ns_ops(ksobj->parent);
    }
    if (ops && ops->netlink_ns && kobj->ktype->namespace_) {
        const void *sock_ns = ops->netlink_ns(dsk);
        const void *ns = kobj->ktype->namespace_(kobj);
        return sock_ns != ns;
    }
    return 0;
}

// The helper program runs only for objects of the initial namespace.
bool kobj_usermode_filter(struct kobject *kobj)
{
    const struct kobj_ns_type_operations *ops = kobj_ns_ops(kobj);
    if (ops) {
        const void *init_ns = ops->initial_ns ? ops->initial_ns() : nullptr;
        const void *ns = kobj->ktype->namespace_(kobj);
        return ns == init_ns;
    }
    return true;
}

}  // namespace

extern "C" {

u64 uevent_seqnum;
char uevent_helper[UEVENT_HELPER_PATH_LEN] = "";

static void uevent_helper_cleanup(struct subprocess_info *info) { kfree(info->data); }

// Starts the helper program without waiting; the request owns the
// environment from here on and frees it when the helper is done.
int uevent_helper_start(char **argv, char **envp, struct kobj_uevent_env *env)
{
    // exec wants the variables NULL-terminated: a full array has no room.
    if (env->envp_idx >= (int)ARRAY_SIZE(env->envp)) {
        kfree(env);
        return -ENOMEM;
    }
    struct subprocess_info *info =
        call_usermodehelper_setup(argv[0], argv, envp, GFP_KERNEL, nullptr, uevent_helper_cleanup, env);
    if (!info) {
        kfree(env);
        return -ENOMEM;
    }
    return call_usermodehelper_exec(info, UMH_NO_WAIT);
}

int kobject_action_type(const char *buf, size_t count, enum kobject_action *type)
{
    if (count == 0)
        return -EINVAL;
    size_t count_first = count;
    if (buf[count - 1] == '\n' || buf[count - 1] == '\0')
        count_first--;
    if (count_first == 0)
        return -EINVAL;
    for (int action = KOBJ_ADD; action < KOBJ_MAX; action++) {
        if (strncmp(kobject_actions[action], buf, count_first) != 0)
            continue;
        if (kobject_actions[action][count_first] != '\0')
            continue;
        *type = static_cast<enum kobject_action>(action);
        return 0;
    }
    return -EINVAL;
}

int kobject_uevent_env(struct kobject *kobj, enum kobject_action action, char *envp_ext[])
{
    struct kobj_uevent_env *env;
    const char *action_string = kobject_actions[action];
    const char *devpath = nullptr;
    const char *subsystem;
    struct kobject *top_kobj;
    struct kset *kset;
    const struct kset_uevent_ops *uevent_ops;
    int i = 0;
    int retval = 0;
    struct uevent_sock *ue_sk;

    top_kobj = kobj;
    while (!top_kobj->kset && top_kobj->parent)
        top_kobj = top_kobj->parent;
    if (!top_kobj->kset)
        return -EINVAL;
    kset = top_kobj->kset;
    uevent_ops = kset->uevent_ops;

    if (kobj->uevent_suppress)
        return 0;
    if (uevent_ops && uevent_ops->filter && !uevent_ops->filter(kset, kobj))
        return 0;
    if (uevent_ops && uevent_ops->name)
        subsystem = uevent_ops->name(kset, kobj);
    else
        subsystem = kobject_name(&kset->kobj);
    if (!subsystem)
        return 0;

    env = static_cast<struct kobj_uevent_env *>(kzalloc(sizeof(*env), GFP_KERNEL));
    if (!env)
        return -ENOMEM;
    devpath = kobject_get_path(kobj, GFP_KERNEL);
    if (!devpath) {
        retval = -ENOENT;
        goto exit;
    }
    retval = add_uevent_var(env, "ACTION=%s", action_string);
    if (retval)
        goto exit;
    retval = add_uevent_var(env, "DEVPATH=%s", devpath);
    if (retval)
        goto exit;
    retval = add_uevent_var(env, "SUBSYSTEM=%s", subsystem);
    if (retval)
        goto exit;
    if (envp_ext) {
        for (i = 0; envp_ext[i]; i++) {
            retval = add_uevent_var(env, "%s", envp_ext[i]);
            if (retval)
                goto exit;
        }
    }
    if (uevent_ops && uevent_ops->uevent) {
        retval = uevent_ops->uevent(kset, kobj, env);
        if (retval)
            goto exit;
    }
    if (action == KOBJ_ADD)
        kobj->state_add_uevent_sent = 1;
    else if (action == KOBJ_REMOVE)
        kobj->state_remove_uevent_sent = 1;

    mutex_lock(&uevent_sock_mutex);
    retval = add_uevent_var(env, "SEQNUM=%llu", (unsigned long long)++uevent_seqnum);
    if (retval) {
        mutex_unlock(&uevent_sock_mutex);
        goto exit;
    }
    list_for_each_entry(ue_sk, &uevent_sock_list, list) {
        struct sock *uevent_sock = ue_sk->sk;
        if (!netlink_has_listeners(uevent_sock, 1))
            continue;
        // The datagram: "action@devpath" and every variable, each with its NUL.
        size_t len = strlen(action_string) + strlen(devpath) + 2;
        char *scratch = static_cast<char *>(kmalloc(len + env->buflen, GFP_KERNEL));
        if (!scratch) {
            retval = -ENOMEM;
            continue;
        }
        sprintf(scratch, "%s@%s", action_string, devpath);
        memcpy(scratch + len, env->buf, env->buflen);
        int r = netlink_broadcast_data(uevent_sock, scratch, len + env->buflen, 0, 1, GFP_KERNEL,
                                       kobj_bcast_filter, kobj);
        kfree(scratch);
        if (r == -ENOBUFS || r == -ESRCH)
            r = 0;
        if (r)
            retval = r;
    }
    mutex_unlock(&uevent_sock_mutex);

    if (uevent_helper[0] && kobj_usermode_filter(kobj)) {
        retval = add_uevent_var(env, "HOME=/");
        if (retval)
            goto exit;
        retval = add_uevent_var(env, "PATH=/sbin:/bin:/usr/sbin:/usr/bin");
        if (retval)
            goto exit;
        int buffer_size = (int)sizeof(env->buf) - env->buflen;
        int len = (int)strlcpy(&env->buf[env->buflen], subsystem, buffer_size);
        if (len >= buffer_size) {
            pr_warn("init_uevent_argv: buffer size too small\n");
            retval = -ENOMEM;
            goto exit;
        }
        env->argv[0] = uevent_helper;
        env->argv[1] = &env->buf[env->buflen];
        env->argv[2] = nullptr;
        env->buflen += len + 1;
        retval = uevent_helper_start(env->argv, env->envp, env);
        env = nullptr;  // the helper request owns it now
    }

exit:
    kfree(devpath);
    kfree(env);
    return retval;
}

int kobject_uevent(struct kobject *kobj, enum kobject_action action)
{
    return kobject_uevent_env(kobj, action, nullptr);
}

int add_uevent_var(struct kobj_uevent_env *env, const char *format, ...)
{
    if (env->envp_idx >= (int)ARRAY_SIZE(env->envp)) {
        WARN(1, KERN_ERR "add_uevent_var: too many keys\n");
        return -ENOMEM;
    }
    va_list args;
    va_start(args, format);
    int len = vsnprintf(&env->buf[env->buflen], sizeof(env->buf) - env->buflen, format, args);
    va_end(args);
    if (len >= (int)(sizeof(env->buf) - env->buflen)) {
        WARN(1, KERN_ERR "add_uevent_var: buffer size too small\n");
        return -ENOMEM;
    }
    env->envp[env->envp_idx++] = &env->buf[env->buflen];
    env->buflen += len + 1;
    return 0;
}

// One uevent socket per network namespace; there is only the initial one.
static int __init kobject_uevent_init(void)
{
    struct netlink_kernel_cfg cfg = {.groups = 1, .flags = NL_CFG_F_NONROOT_RECV};
    auto *ue_sk = static_cast<struct uevent_sock *>(kzalloc(sizeof(struct uevent_sock), GFP_KERNEL));
    if (!ue_sk)
        return -ENOMEM;
    ue_sk->sk = __netlink_kernel_create(&init_net, NETLINK_KOBJECT_UEVENT, nullptr, &cfg);
    if (!ue_sk->sk) {
        printk(KERN_ERR "kobject_uevent: unable to create netlink socket!\n");
        kfree(ue_sk);
        return -ENODEV;
    }
    mutex_lock(&uevent_sock_mutex);
    list_add_tail(&ue_sk->list, &uevent_sock_list);
    mutex_unlock(&uevent_sock_mutex);
    return 0;
}
postcore_initcall(kobject_uevent_init);

}  // extern "C"
