// The socket system calls and sockfs: a socket is an inode of the internal
// file system "sockfs" paired with its socket record in one slab object,
// opened as a file whose operations hand every action to the family.
#include <net/net_namespace.h>
#include <net/netfilter.h>
#include <net/sock.h>
#include <asm/uaccess.h>
#include <vexlo/dcache.h>
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/fasync.h>
#include <vexlo/fdtable.h>
#include <vexlo/fs.h>
#include <vexlo/splice.h>
#include <vexlo/ktime.h>
#include <vexlo/math64.h>
#include <vexlo/init.h>
#include <vexlo/kmod.h>
#include <vexlo/module.h>
#include <vexlo/mount.h>
#include <vexlo/cpumask.h>
#include <vexlo/irqflags.h>
#include <vexlo/netdevice.h>
#include <vexlo/percpu.h>
#include <vexlo/nsproxy.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/seq_file.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

#define SOCKFS_MAGIC 0x534F434B
#define MAX_SOCK_ADDR 128
#define ENOIOCTLCMD 515

struct socket_alloc {
    struct socket socket;
    struct inode vfs_inode;
};

static inline struct socket *SOCKET_I(struct inode *inode)
{
    return &container_of(inode, struct socket_alloc, vfs_inode)->socket;
}
static inline struct inode *SOCK_INODE(struct socket *socket)
{
    return &container_of(socket, struct socket_alloc, socket)->vfs_inode;
}

extern "C" {
void skb_init(void);
// The device ioctls come with the device layer's configuration calls; until
// then a socket answers them as unknown.
int dev_ioctl(struct net *net, unsigned int cmd, void *arg) __attribute__((weak));
}

namespace {

struct vfsmount *sock_mnt;
struct kmem_cache *sock_inode_cachep;
// Live sockets, counted per processor so that creation and release touch
// no shared line; the sum over the processors is the count.
DEFINE_PER_CPU(int, sockets_in_use);

void sockets_in_use_add(int n)
{
    unsigned long flags;
    local_irq_save(flags);
    *this_cpu_ptr(&sockets_in_use) += n;
    local_irq_restore(flags);
}

DEFINE_SPINLOCK(net_family_lock);
const struct net_proto_family *net_families[AF_MAX];  // under net_family_lock, read under RCU

DEFINE_MUTEX(br_ioctl_mutex);
DEFINE_MUTEX(vlan_ioctl_mutex);
DEFINE_MUTEX(dlci_ioctl_mutex);
int (*br_ioctl_hook)(struct net *, unsigned int cmd, void *arg);
int (*vlan_ioctl_hook)(struct net *, void *arg);
int (*dlci_ioctl_hook)(unsigned int, void *);

struct inode *sock_alloc_inode(struct super_block *sb)
{
    auto *ei = static_cast<struct socket_alloc *>(kmem_cache_alloc(sock_inode_cachep, GFP_KERNEL));
    if (!ei)
        return nullptr;
    auto *wq = static_cast<struct socket_wq *>(kmalloc(sizeof(struct socket_wq), GFP_KERNEL));
    if (!wq) {
        kmem_cache_free(sock_inode_cachep, ei);
        return nullptr;
    }
    init_waitqueue_head(&wq->wait);
    wq->fasync_list = nullptr;
    ei->socket.wq = wq;
    ei->socket.state = SS_UNCONNECTED;
    ei->socket.flags = 0;
    ei->socket.ops = nullptr;
    ei->socket.sk = nullptr;
    ei->socket.file = nullptr;
    return &ei->vfs_inode;
}

void wq_free_rcu(struct rcu_head *head) { kfree(container_of(head, struct socket_wq, rcu)); }

void sock_destroy_inode(struct inode *inode)
{
    auto *ei = container_of(inode, struct socket_alloc, vfs_inode);
    call_rcu(&ei->socket.wq->rcu, wq_free_rcu);
    kmem_cache_free(sock_inode_cachep, ei);
}

void init_once(void *foo) { inode_init_once(&static_cast<struct socket_alloc *>(foo)->vfs_inode); }

const struct super_operations sockfs_ops = {
    .alloc_inode = sock_alloc_inode,
    .destroy_inode = sock_destroy_inode,
    .statfs = simple_statfs,
};

char *sockfs_dname(struct dentry *dentry, char *buffer, int buflen)
{
    char temp[32];
    int sz = snprintf(temp, sizeof(temp), "socket:[%lu]", dentry->d_inode->i_ino) + 1;
    if (sz > (int)sizeof(temp) || sz > buflen)
        return static_cast<char *>(ERR_PTR(-ENAMETOOLONG));
    buffer += buflen - sz;
    return static_cast<char *>(memcpy(buffer, temp, sz));
}

const struct dentry_operations sockfs_dentry_operations = {
    .dname = sockfs_dname,
};

const char xattr_sockprotoname[] = "system.sockprotoname";

ssize_t sockfs_getxattr(struct dentry *dentry, const char *name, void *value, size_t size)
{
    if (strncmp(name, xattr_sockprotoname, 20) != 0)
        return -ENODATA;
    const char *proto = reinterpret_cast<const char *>(dentry->d_name.name);
    size_t len = dentry->d_name.len + 1;
    if (!value)
        return (ssize_t)len;
    if (size < len)
        return -ERANGE;
    memcpy(value, proto, len);
    return (ssize_t)len;
}

ssize_t sockfs_listxattr(struct dentry *dentry, char *buffer, size_t size)
{
    const size_t len = sizeof(xattr_sockprotoname);
    if (!buffer)
        return (ssize_t)len;
    if (size < len)
        return -ERANGE;
    memcpy(buffer, xattr_sockprotoname, len);
    return (ssize_t)len;
}

const struct inode_operations sockfs_inode_ops = {
    .getxattr = sockfs_getxattr,
    .listxattr = sockfs_listxattr,
};

struct dentry *sockfs_mount(struct file_system_type *fs_type, int flags, const char *dev_name, void *data)
{
    return mount_pseudo(fs_type, "socket:", &sockfs_ops, &sockfs_dentry_operations, SOCKFS_MAGIC);
}

struct file_system_type sock_fs_type = {
    .name = "sockfs",
    .mount = sockfs_mount,
    .kill_sb = kill_anon_super,
};

// File operations of a socket file.
ssize_t sock_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
    struct file *file = iocb->ki_filp;
    auto *sock = static_cast<struct socket *>(file->private_data);
    struct msghdr msg = {};
    msg.msg_iter = *to;
    msg.msg_iocb = iocb;
    if (file->f_flags & O_NONBLOCK)
        msg.msg_flags = MSG_DONTWAIT;
    if (iocb->ki_pos != 0)
        return -ESPIPE;
    if (!iov_iter_count(to))
        return 0;
    ssize_t res = sock_recvmsg(sock, &msg, iov_iter_count(to), (int)msg.msg_flags);
    *to = msg.msg_iter;
    return res;
}

// Only a family with its own splice can feed a pipe from a socket.
static ssize_t sock_splice_read(struct file *file, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
                                unsigned int flags)
{
    auto *sock = static_cast<struct socket *>(file->private_data);
    if (unlikely(!sock->ops->splice_read))
        return -EINVAL;
    return sock->ops->splice_read(sock, ppos, pipe, len, flags);
}

// Pages spliced or sent into a socket file; a family without its own page
// sending copies them through an ordinary message.
static ssize_t sock_sendpage(struct file *file, struct page *page, int offset, size_t size, loff_t *ppos,
                             int more)
{
    auto *sock = static_cast<struct socket *>(file->private_data);
    int flags = (file->f_flags & O_NONBLOCK) ? MSG_DONTWAIT : 0;
    flags |= more;
    if (sock->ops->sendpage)
        return sock->ops->sendpage(sock, page, offset, size, flags);
    return sock_no_sendpage(sock, page, offset, size, flags);
}

ssize_t sock_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
    struct file *file = iocb->ki_filp;
    auto *sock = static_cast<struct socket *>(file->private_data);
    struct msghdr msg = {};
    msg.msg_iter = *from;
    msg.msg_iocb = iocb;
    if (iocb->ki_pos != 0)
        return -ESPIPE;
    if (file->f_flags & O_NONBLOCK)
        msg.msg_flags = MSG_DONTWAIT;
    if (sock->type == SOCK_SEQPACKET)
        msg.msg_flags |= MSG_EOR;
    ssize_t res = sock_sendmsg(sock, &msg);
    *from = msg.msg_iter;
    return res;
}

unsigned int sock_poll(struct file *file, poll_table *wait)
{
    auto *sock = static_cast<struct socket *>(file->private_data);
    unsigned int busy_flag = 0;
    if (sock->sk && sk_can_busy_loop(sock->sk)) {
        // The caller spins itself; it only wants to know it may, and a
        // single pass of the device poll without waiting.
        busy_flag = POLL_BUSY_LOOP;
        if (wait && (wait->event_key & POLL_BUSY_LOOP))
            (void)sk_busy_poll_once(sock->sk->sk_napi_id);
    }
    return busy_flag | sock->ops->poll(file, sock, wait);
}

long sock_do_ioctl(struct net *net, struct socket *sock, unsigned int cmd, unsigned long arg)
{
    int err = sock->ops->ioctl(sock, cmd, arg);
    if (err == -ENOIOCTLCMD)
        err = dev_ioctl ? dev_ioctl(net, cmd, reinterpret_cast<void *>(arg)) : -ENOTTY;
    return err;
}

long sock_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    auto *sock = static_cast<struct socket *>(file->private_data);
    struct net *net = &init_net;
    void *argp = reinterpret_cast<void *>(arg);
    if ((cmd >= 0x89f0 && cmd <= 0x89ff) || (cmd >= 0x8b00 && cmd <= 0x8bff))
        return dev_ioctl ? dev_ioctl(net, cmd, argp) : -ENOTTY;
    switch (cmd) {
    case 0x8004667c: /* FIOSETOWN */
    case 0x80047308: /* SIOCSPGRP */ {
        int pid;
        if (get_user(pid, static_cast<int *>(argp)))
            return -EFAULT;
        return f_setown(file, (unsigned long)pid, 1);
    }
    case 0x4004667b: /* FIOGETOWN */
    case 0x40047309: /* SIOCGPGRP */
        return put_user(f_getown(file), static_cast<int *>(argp));
    case 0x8940:
    case 0x8941:
    case 0x89a0:
    case 0x89a1: {
        if (!br_ioctl_hook)
            request_module("bridge");
        vx::mutex_guard g(br_ioctl_mutex);
        return br_ioctl_hook ? br_ioctl_hook(net, cmd, argp) : -ENOPKG;
    }
    case 0x8982:
    case 0x8983: {
        if (!vlan_ioctl_hook)
            request_module("8021q");
        vx::mutex_guard g(vlan_ioctl_mutex);
        return vlan_ioctl_hook ? vlan_ioctl_hook(net, argp) : -ENOPKG;
    }
    case 0x8980:
    case 0x8981: {
        if (!dlci_ioctl_hook)
            request_module("dlci");
        vx::mutex_guard g(dlci_ioctl_mutex);
        return dlci_ioctl_hook ? dlci_ioctl_hook(cmd, argp) : -ENOPKG;
    }
    default:
        return sock_do_ioctl(net, sock, cmd, arg);
    }
}

int sock_mmap(struct file *file, struct vm_area_struct *vma)
{
    auto *sock = static_cast<struct socket *>(file->private_data);
    if (!sock->ops->mmap)
        return -ENODEV;
    return sock->ops->mmap(file, sock, vma);
}

int sock_close(struct inode *inode, struct file *filp)
{
    sock_release(SOCKET_I(inode));
    return 0;
}

int sock_fasync(int fd, struct file *filp, int on)
{
    auto *sock = static_cast<struct socket *>(filp->private_data);
    struct sock *sk = sock->sk;
    if (!sk)
        return -EINVAL;
    SockLock guard(sk);
    fasync_helper(fd, filp, on, &sock->wq->fasync_list);
    sock_valbool_flag(sk, SOCK_FASYNC, sock->wq->fasync_list != nullptr);
    return 0;
}

const struct file_operations socket_file_ops = {
    .llseek = no_llseek,
    .read_iter = sock_read_iter,
    .write_iter = sock_write_iter,
    .poll = sock_poll,
    .unlocked_ioctl = sock_ioctl,
    .mmap = sock_mmap,
    .release = sock_close,
    .fasync = sock_fasync,
    .sendpage = sock_sendpage,
    .splice_write = generic_splice_sendpage,
    .splice_read = sock_splice_read,
};

// The descriptor-level lookup used by the calls: a reference is held on
// the file until fput_light.
struct socket *sockfd_lookup_light(int fd, int *err, int *fput_needed)
{
    struct fd f = fdget(fd);
    *err = -EBADF;
    if (!f.file)
        return nullptr;
    struct socket *sock = sock_from_file(f.file, err);
    if (sock) {
        *fput_needed = f.flags & FDPUT_FPUT;
        return sock;
    }
    fdput(f);
    return nullptr;
}

void fput_light(struct socket *sock, int fput_needed)
{
    if (fput_needed)
        fput(sock->file);
}

/* RAII for a socket found by descriptor. */
class SockFd {
public:
    explicit SockFd(int fd) { sock_ = sockfd_lookup_light(fd, &err_, &needed_); }
    ~SockFd()
    {
        if (sock_)
            fput_light(sock_, needed_);
    }
    SockFd(const SockFd &) = delete;
    SockFd &operator=(const SockFd &) = delete;
    struct socket *get() const { return sock_; }
    int err() const { return err_; }

private:
    struct socket *sock_ = nullptr;
    int err_ = 0;
    int needed_ = 0;
};

int move_addr_to_user(void *kaddr, int klen, void *uaddr, int *ulen)
{
    int len;
    BUG_ON(klen > MAX_SOCK_ADDR);
    if (get_user(len, ulen))
        return -EFAULT;
    if (len > klen)
        len = klen;
    if (len < 0)
        return -EINVAL;
    if (len && copy_to_user(uaddr, kaddr, (unsigned)len))
        return -EFAULT;
    return put_user(klen, ulen) ? -EFAULT : 0;
}

struct sockaddr_storage {
    unsigned short ss_family;
    char data[MAX_SOCK_ADDR - 2];
} __aligned(4);

constexpr int type_flag_forbidden = ~(SOCK_TYPE_MASK | SOCK_NONBLOCK | SOCK_CLOEXEC);

}  // namespace

extern "C" {

struct socket *sock_alloc(void)
{
    struct inode *inode = new_inode_pseudo(sock_mnt->mnt_sb);
    if (!inode)
        return nullptr;
    struct socket *sock = SOCKET_I(inode);
    inode->i_ino = get_next_ino();
    inode->i_mode = S_IFSOCK | S_IRWXUGO;
    inode->i_uid = current_fsuid();
    inode->i_gid = current_fsgid();
    inode->i_op = &sockfs_inode_ops;
    sockets_in_use_add(1);
    return sock;
}

struct file *sock_alloc_file(struct socket *sock, int flags, const char *dname)
{
    if (!dname)
        dname = sock->sk ? sock->sk->sk_prot->name : "";
    struct qstr name = {};
    name.name = reinterpret_cast<const unsigned char *>(dname);
    name.len = (u32)strlen(dname);
    struct path path;
    path.dentry = d_alloc_pseudo(sock_mnt->mnt_sb, &name);
    if (unlikely(!path.dentry))
        return static_cast<struct file *>(ERR_PTR(-ENOMEM));
    path.mnt = mntget(sock_mnt);
    d_instantiate(path.dentry, SOCK_INODE(sock));
    struct file *file = alloc_file(&path, FMODE_READ | FMODE_WRITE, &socket_file_ops);
    if (IS_ERR(file)) {
        // The path drop would free the inode the caller still releases.
        ihold(d_inode(path.dentry));
        path_put(&path);
        return file;
    }
    sock->file = file;
    file->f_flags = O_RDWR | (flags & O_NONBLOCK);
    file->private_data = sock;
    return file;
}

struct socket *sock_from_file(struct file *file, int *err)
{
    if (file->f_op == &socket_file_ops)
        return static_cast<struct socket *>(file->private_data);
    *err = -ENOTSOCK;
    return nullptr;
}

struct socket *sockfd_lookup(int fd, int *err)
{
    struct file *file = fget((unsigned)fd);
    if (!file) {
        *err = -EBADF;
        return nullptr;
    }
    struct socket *sock = sock_from_file(file, err);
    if (!sock)
        fput(file);
    return sock;
}

void sock_release(struct socket *sock)
{
    if (sock->ops) {
        auto *owner = static_cast<struct module *>(sock->ops->owner);
        sock->ops->release(sock);
        sock->ops = nullptr;
        module_put(owner);
    }
    if (sock->wq->fasync_list)
        printk(KERN_ERR "sock_release: fasync list not empty!\n");
    if (test_bit(SOCK_EXTERNALLY_ALLOCATED, &sock->flags))
        return;
    sockets_in_use_add(-1);
    if (!sock->file) {
        iput(SOCK_INODE(sock));
        return;
    }
    sock->file = nullptr;
}

int move_addr_to_kernel(void *uaddr, int ulen, void *kaddr)
{
    if ((unsigned)ulen > MAX_SOCK_ADDR)
        return -EINVAL;
    if (ulen == 0)
        return 0;
    if (copy_from_user(kaddr, uaddr, (unsigned)ulen))
        return -EFAULT;
    return 0;
}

void brioctl_set(int (*hook)(struct net *, unsigned int, void *))
{
    vx::mutex_guard g(br_ioctl_mutex);
    br_ioctl_hook = hook;
}
void vlan_ioctl_set(int (*hook)(struct net *, void *))
{
    vx::mutex_guard g(vlan_ioctl_mutex);
    vlan_ioctl_hook = hook;
}
void dlci_ioctl_set(int (*hook)(unsigned int, void *))
{
    vx::mutex_guard g(dlci_ioctl_mutex);
    dlci_ioctl_hook = hook;
}

int kernel_sock_ioctl(struct socket *sock, int cmd, unsigned long arg)
{
    unsigned long oldfs = get_fs();
    set_fs(KERNEL_DS);
    int err = sock->ops->ioctl(sock, (unsigned)cmd, arg);
    set_fs(oldfs);
    return err;
}

void socket_seq_show(struct seq_file *seq)
{
    int n = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        n += per_cpu(sockets_in_use, cpu);
    seq_printf(seq, "sockets: used %d\n", n < 0 ? 0 : n);
}

int sock_wake_async(struct socket *sock, int how, int band)
{
    if (!sock)
        return -1;
    struct socket_wq *wq = sock->wq;
    if (!wq || !wq->fasync_list)
        return -1;
    switch (how) {
    case SOCK_WAKE_WAITD:
        if (test_bit(SOCK_ASYNC_WAITDATA, &sock->flags))
            break;
        kill_fasync(&wq->fasync_list, SIGIO, band);
        break;
    case SOCK_WAKE_SPACE:
        if (!test_and_clear_bit(SOCK_ASYNC_NOSPACE, &sock->flags))
            break;
        kill_fasync(&wq->fasync_list, SIGIO, band);
        break;
    case SOCK_WAKE_IO:
        kill_fasync(&wq->fasync_list, SIGIO, band);
        break;
    case SOCK_WAKE_URG:
        kill_fasync(&wq->fasync_list, SIGURG, band);
        break;
    }
    return 0;
}

// Families.
int sock_register(const struct net_proto_family *ops)
{
    if (ops->family < 0 || ops->family >= AF_MAX) {
        printk(KERN_CRIT "protocol %d >= NPROTO(%d)\n", ops->family, AF_MAX);
        return -ENOBUFS;
    }
    int err;
    {
        vx::spin_guard g(net_family_lock);
        if (net_families[ops->family])
            err = -EEXIST;
        else {
            net_families[ops->family] = ops;
            err = 0;
        }
    }
    // Told even when the slot was taken, so a clash shows in the log.
    printk(KERN_INFO "NET: Registered protocol family %d\n", ops->family);
    return err;
}

void sock_unregister(int family)
{
    BUG_ON(family < 0 || family >= AF_MAX);
    {
        vx::spin_guard g(net_family_lock);
        net_families[family] = nullptr;
    }
    synchronize_rcu();
    printk(KERN_INFO "NET: Unregistered protocol family %d\n", family);
}

namespace {
constexpr unsigned int SOCK_TYPES = 11;  // socket types 0..10
constexpr int SOCK_PACKET_OLD = 10;       // the packet family's old inet type
}  // namespace

int __sock_create(struct net *net, int family, int type, int protocol, struct socket **res, int kern)
{
    if ((unsigned)family >= AF_MAX)
        return -EAFNOSUPPORT;
    if ((unsigned)type >= SOCK_TYPES)
        return -EINVAL;
    // The packet family's old spelling, told once.
    if (family == AF_INET && type == SOCK_PACKET_OLD) {
        static bool warned;
        if (!warned) {
            warned = true;
            printk(KERN_INFO "%s uses obsolete (PF_INET,SOCK_PACKET)\n", current->comm);
        }
        family = AF_PACKET;
    }
    struct socket *sock = sock_alloc();
    if (!sock) {
        if (net_ratelimit())
            printk(KERN_WARNING "socket: no more sockets\n");
        return -ENFILE;
    }
    sock->type = (short)type;
    if (!READ_ONCE(net_families[family]))
        request_module("net-pf-%d", family);
    const struct net_proto_family *pf;
    rcu_read_lock();
    pf = READ_ONCE(net_families[family]);
    if (!pf || !try_module_get(pf->owner)) {
        rcu_read_unlock();
        sock_release(sock);
        return -EAFNOSUPPORT;
    }
    rcu_read_unlock();
    int err = pf->create(net, sock, protocol, kern);
    if (err < 0)
        goto out_module_put;
    // The socket's operations may live in another module than the family.
    if (!try_module_get(static_cast<struct module *>(sock->ops->owner))) {
        err = -EAFNOSUPPORT;
        goto out_module_put;
    }
    module_put(pf->owner);
    *res = sock;
    return 0;
out_module_put:
    sock->ops = nullptr;
    module_put(pf->owner);
    sock_release(sock);
    return err;
}

int sock_create_lite(int family, int type, int protocol, struct socket **res)
{
    struct socket *sock = sock_alloc();
    if (!sock) {
        *res = nullptr;
        return -ENOMEM;
    }
    sock->type = (short)type;
    *res = sock;
    return 0;
}

int sock_create(int family, int type, int protocol, struct socket **res)
{
    return __sock_create(&init_net, family, type, protocol, res, 0);
}

int sock_create_kern(struct net *net, int family, int type, int protocol, struct socket **res)
{
    return __sock_create(net, family, type, protocol, res, 1);
}

int sock_sendmsg(struct socket *sock, struct msghdr *msg)
{
    return sock->ops->sendmsg(sock, msg, iov_iter_count(&msg->msg_iter));
}

int sock_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
    return sock->ops->recvmsg(sock, msg, size, flags);
}

int sock_recvmsg_nosec(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
    return sock->ops->recvmsg(sock, msg, size, flags);
}

int kernel_sendmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num, size_t size)
{
    iov_iter_kvec(&msg->msg_iter, WRITE | ITER_KVEC, vec, num, size);
    return sock_sendmsg(sock, msg);
}

int kernel_recvmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num, size_t size, int flags)
{
    iov_iter_kvec(&msg->msg_iter, READ | ITER_KVEC, vec, num, size);
    unsigned long oldfs = get_fs();
    set_fs(KERNEL_DS);
    int result = sock_recvmsg(sock, msg, size, flags);
    set_fs(oldfs);
    return result;
}

int kernel_setsockopt(struct socket *sock, int level, int optname, char *optval, unsigned int optlen)
{
    unsigned long oldfs = get_fs();
    set_fs(KERNEL_DS);
    int err = level == SOL_SOCKET ? sock_setsockopt(sock, level, optname, optval, optlen)
                                  : sock->ops->setsockopt(sock, level, optname, optval, optlen);
    set_fs(oldfs);
    return err;
}

int kernel_getsockopt(struct socket *sock, int level, int optname, char *optval, int *optlen)
{
    unsigned long oldfs = get_fs();
    set_fs(KERNEL_DS);
    int err = level == SOL_SOCKET ? sock_getsockopt(sock, level, optname, optval, optlen)
                                  : sock->ops->getsockopt(sock, level, optname, optval, optlen);
    set_fs(oldfs);
    return err;
}

int kernel_bind(struct socket *sock, struct sockaddr *addr, int addrlen)
{
    return sock->ops->bind(sock, addr, addrlen);
}

int kernel_listen(struct socket *sock, int backlog) { return sock->ops->listen(sock, backlog); }

int kernel_accept(struct socket *sock, struct socket **newsock, int flags)
{
    struct sock *sk = sock->sk;
    int err = sock_create_lite(sk->sk_family, sk->sk_type, sk->sk_protocol, newsock);
    if (err < 0)
        return err;
    err = sock->ops->accept(sock, *newsock, flags);
    if (err < 0) {
        sock_release(*newsock);
        *newsock = nullptr;
        return err;
    }
    (*newsock)->ops = sock->ops;
    __module_get(static_cast<struct module *>((*newsock)->ops->owner));
    return err;
}

int kernel_connect(struct socket *sock, struct sockaddr *addr, int addrlen, int flags)
{
    return sock->ops->connect(sock, addr, addrlen, flags);
}

int kernel_getsockname(struct socket *sock, struct sockaddr *addr, int *addrlen)
{
    return sock->ops->getname(sock, addr, addrlen, 0);
}

int kernel_getpeername(struct socket *sock, struct sockaddr *addr, int *addrlen)
{
    return sock->ops->getname(sock, addr, addrlen, 1);
}

int kernel_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags)
{
    if (sock->ops->sendpage)
        return (int)sock->ops->sendpage(sock, page, offset, size, flags);
    return (int)sock_no_sendpage(sock, page, offset, size, flags);
}

int kernel_sock_shutdown(struct socket *sock, int how) { return sock->ops->shutdown(sock, how); }

// The system calls.
long sys_socket(int family, int type, int protocol)
{
    if (type & type_flag_forbidden)
        return -EINVAL;
    int flags = type & ~SOCK_TYPE_MASK;
    type &= SOCK_TYPE_MASK;
    struct socket *sock;
    int retval = __sock_create(current->nsproxy->net_ns, family, type, protocol, &sock, 0);
    if (retval < 0)
        return retval;
    int fd = get_unused_fd_flags((unsigned)(flags & (O_CLOEXEC | O_NONBLOCK)));
    if (fd < 0) {
        sock_release(sock);
        return fd;
    }
    struct file *file = sock_alloc_file(sock, flags, nullptr);
    if (IS_ERR(file)) {
        put_unused_fd((unsigned)fd);
        sock_release(sock);
        return PTR_ERR(file);
    }
    fd_install((unsigned)fd, file);
    return fd;
}

long sys_socketpair(int family, int type, int protocol, int *usockvec)
{
    if (type & type_flag_forbidden)
        return -EINVAL;
    int flags = type & ~SOCK_TYPE_MASK;
    type &= SOCK_TYPE_MASK;
    struct net *net = current->nsproxy->net_ns;
    struct socket *sock1, *sock2;
    int err = __sock_create(net, family, type, protocol, &sock1, 0);
    if (err < 0)
        return err;
    err = __sock_create(net, family, type, protocol, &sock2, 0);
    if (err < 0) {
        sock_release(sock1);
        return err;
    }
    err = sock1->ops->socketpair(sock1, sock2);
    if (err < 0) {
        sock_release(sock2);
        sock_release(sock1);
        return err;
    }
    unsigned fdflags = (unsigned)(flags & (O_CLOEXEC | O_NONBLOCK));
    int fd1 = get_unused_fd_flags(fdflags);
    if (fd1 < 0) {
        sock_release(sock2);
        sock_release(sock1);
        return fd1;
    }
    int fd2 = get_unused_fd_flags(fdflags);
    if (fd2 < 0) {
        put_unused_fd((unsigned)fd1);
        sock_release(sock2);
        sock_release(sock1);
        return fd2;
    }
    struct file *newfile1 = sock_alloc_file(sock1, flags, nullptr);
    if (IS_ERR(newfile1)) {
        put_unused_fd((unsigned)fd2);
        put_unused_fd((unsigned)fd1);
        sock_release(sock2);
        sock_release(sock1);
        return PTR_ERR(newfile1);
    }
    struct file *newfile2 = sock_alloc_file(sock2, flags, nullptr);
    if (IS_ERR(newfile2)) {
        fput(newfile1);
        put_unused_fd((unsigned)fd2);
        put_unused_fd((unsigned)fd1);
        sock_release(sock2);
        return PTR_ERR(newfile2);
    }
    if (put_user(fd1, &usockvec[0]) || put_user(fd2, &usockvec[1])) {
        fput(newfile1);
        fput(newfile2);
        put_unused_fd((unsigned)fd2);
        put_unused_fd((unsigned)fd1);
        return -EFAULT;
    }
    fd_install((unsigned)fd1, newfile1);
    fd_install((unsigned)fd2, newfile2);
    return 0;
}

long sys_bind(int fd, struct sockaddr *umyaddr, int addrlen)
{
    SockFd s(fd);
    if (!s.get())
        return s.err();
    struct sockaddr_storage address;
    int err = move_addr_to_kernel(umyaddr, addrlen, &address);
    if (err < 0)
        return err;
    return s.get()->ops->bind(s.get(), reinterpret_cast<struct sockaddr *>(&address), addrlen);
}

long sys_listen(int fd, int backlog)
{
    SockFd s(fd);
    if (!s.get())
        return s.err();
    int somaxconn = READ_ONCE(sock_net(s.get()->sk)->core.sysctl_somaxconn);
    if ((unsigned)backlog > (unsigned)somaxconn)
        backlog = somaxconn;
    return s.get()->ops->listen(s.get(), backlog);
}

long sys_accept4(int fd, struct sockaddr *upeer_sockaddr, int *upeer_addrlen, int flags)
{
    if (flags & ~(SOCK_CLOEXEC | SOCK_NONBLOCK))
        return -EINVAL;
    SockFd s(fd);
    struct socket *sock = s.get();
    if (!sock)
        return s.err();
    struct socket *newsock = sock_alloc();
    if (!newsock)
        return -ENFILE;
    newsock->type = sock->type;
    newsock->ops = sock->ops;
    // The new socket's release gives this reference back.
    __module_get(static_cast<struct module *>(newsock->ops->owner));
    int newfd = get_unused_fd_flags((unsigned)(flags & (O_CLOEXEC | O_NONBLOCK)));
    if (unlikely(newfd < 0)) {
        sock_release(newsock);
        return newfd;
    }
    struct file *newfile = sock_alloc_file(newsock, flags, sock->sk ? sock->sk->sk_prot->name : "");
    if (IS_ERR(newfile)) {
        put_unused_fd((unsigned)newfd);
        sock_release(newsock);
        return PTR_ERR(newfile);
    }
    int err = sock->ops->accept(sock, newsock, (int)sock->file->f_flags);
    if (err < 0)
        goto out_fd;
    if (upeer_sockaddr) {
        struct sockaddr_storage address;
        int len;
        if (newsock->ops->getname(newsock, reinterpret_cast<struct sockaddr *>(&address), &len, 2) < 0) {
            err = -ECONNABORTED;
            goto out_fd;
        }
        err = move_addr_to_user(&address, len, upeer_sockaddr, upeer_addrlen);
        if (err < 0)
            goto out_fd;
    }
    fd_install((unsigned)newfd, newfile);
    return newfd;
out_fd:
    fput(newfile);
    put_unused_fd((unsigned)newfd);
    return err;
}

long sys_accept(int fd, struct sockaddr *upeer_sockaddr, int *upeer_addrlen)
{
    return sys_accept4(fd, upeer_sockaddr, upeer_addrlen, 0);
}

long sys_connect(int fd, struct sockaddr *uservaddr, int addrlen)
{
    SockFd s(fd);
    if (!s.get())
        return s.err();
    struct sockaddr_storage address;
    int err = move_addr_to_kernel(uservaddr, addrlen, &address);
    if (err < 0)
        return err;
    return s.get()->ops->connect(s.get(), reinterpret_cast<struct sockaddr *>(&address), addrlen,
                                 (int)s.get()->file->f_flags);
}

static long getname_common(int fd, struct sockaddr *usockaddr, int *usockaddr_len, int peer)
{
    SockFd s(fd);
    if (!s.get())
        return s.err();
    struct sockaddr_storage address;
    int len;
    int err = s.get()->ops->getname(s.get(), reinterpret_cast<struct sockaddr *>(&address), &len, peer);
    if (err)
        return err;
    return move_addr_to_user(&address, len, usockaddr, usockaddr_len);
}

long sys_getsockname(int fd, struct sockaddr *usockaddr, int *usockaddr_len)
{
    return getname_common(fd, usockaddr, usockaddr_len, 0);
}

long sys_getpeername(int fd, struct sockaddr *usockaddr, int *usockaddr_len)
{
    return getname_common(fd, usockaddr, usockaddr_len, 1);
}

long sys_sendto(int fd, void *buff, size_t len, unsigned int flags, struct sockaddr *addr, int addr_len)
{
    struct iovec iov;
    struct msghdr msg = {};
    int err = import_single_range(WRITE, buff, len, &iov, &msg.msg_iter);
    if (unlikely(err))
        return err;
    SockFd s(fd);
    if (!s.get())
        return s.err();
    struct sockaddr_storage address;
    if (addr) {
        err = move_addr_to_kernel(addr, addr_len, &address);
        if (err < 0)
            return err;
        msg.msg_name = &address;
        msg.msg_namelen = addr_len;
    }
    if (s.get()->file->f_flags & O_NONBLOCK)
        flags |= MSG_DONTWAIT;
    msg.msg_flags = flags;
    return sock_sendmsg(s.get(), &msg);
}

long sys_send(int fd, void *buff, size_t len, unsigned int flags)
{
    return sys_sendto(fd, buff, len, flags, nullptr, 0);
}

long sys_recvfrom(int fd, void *ubuf, size_t size, unsigned int flags, struct sockaddr *addr, int *addr_len)
{
    struct iovec iov;
    struct msghdr msg = {};
    int err = import_single_range(READ, ubuf, size, &iov, &msg.msg_iter);
    if (unlikely(err))
        return err;
    SockFd s(fd);
    if (!s.get())
        return s.err();
    struct sockaddr_storage address;
    msg.msg_name = addr ? &address : nullptr;
    msg.msg_namelen = 0;
    if (s.get()->file->f_flags & O_NONBLOCK)
        flags |= MSG_DONTWAIT;
    err = sock_recvmsg(s.get(), &msg, iov_iter_count(&msg.msg_iter), (int)flags);
    if (err >= 0 && addr) {
        int err2 = move_addr_to_user(&address, msg.msg_namelen, addr, addr_len);
        if (err2 < 0)
            err = err2;
    }
    return err;
}

long sys_recv(int fd, void *ubuf, size_t size, unsigned int flags)
{
    return sys_recvfrom(fd, ubuf, size, flags, nullptr, nullptr);
}

long sys_setsockopt(int fd, int level, int optname, char *optval, int optlen)
{
    if (optlen < 0)
        return -EINVAL;
    SockFd s(fd);
    if (!s.get())
        return s.err();
    if (level == SOL_SOCKET)
        return sock_setsockopt(s.get(), level, optname, optval, (unsigned)optlen);
    return s.get()->ops->setsockopt(s.get(), level, optname, optval, (unsigned)optlen);
}

long sys_getsockopt(int fd, int level, int optname, char *optval, int *optlen)
{
    SockFd s(fd);
    if (!s.get())
        return s.err();
    if (level == SOL_SOCKET)
        return sock_getsockopt(s.get(), level, optname, optval, optlen);
    return s.get()->ops->getsockopt(s.get(), level, optname, optval, optlen);
}

long sys_shutdown(int fd, int how)
{
    SockFd s(fd);
    if (!s.get())
        return s.err();
    return s.get()->ops->shutdown(s.get(), how);
}

// Message headers from user memory.
int copy_msghdr_from_user(struct msghdr *kmsg, struct user_msghdr *umsg, struct sockaddr **save_addr,
                          struct iovec **iov)
{
    struct user_msghdr m;
    if (copy_from_user(&m, umsg, sizeof(m)))
        return -EFAULT;
    kmsg->msg_control = m.msg_control;
    kmsg->msg_controllen = m.msg_controllen;
    kmsg->msg_flags = m.msg_flags;
    kmsg->msg_namelen = m.msg_name ? m.msg_namelen : 0;
    if (kmsg->msg_namelen < 0)
        return -EINVAL;
    if (kmsg->msg_namelen > MAX_SOCK_ADDR)
        kmsg->msg_namelen = MAX_SOCK_ADDR;
    if (save_addr)
        *save_addr = static_cast<struct sockaddr *>(m.msg_name);
    if (m.msg_name && kmsg->msg_namelen) {
        if (!save_addr) {
            int err = move_addr_to_kernel(m.msg_name, kmsg->msg_namelen, kmsg->msg_name);
            if (err < 0)
                return err;
        }
    } else {
        kmsg->msg_name = nullptr;
        kmsg->msg_namelen = 0;
    }
    if (m.msg_iovlen > UIO_MAXIOV)
        return -EMSGSIZE;
    kmsg->msg_iocb = nullptr;
    int type = save_addr ? READ : WRITE;
    ssize_t n = rw_copy_check_uvector(type, m.msg_iov, m.msg_iovlen, UIO_FASTIOV, *iov, iov);
    if (n < 0)
        return (int)n;
    iov_iter_init(&kmsg->msg_iter, type, *iov, m.msg_iovlen, (size_t)n);
    return 0;
}

struct used_address {
    struct sockaddr_storage name;
    unsigned int name_len;
};

int ___sys_sendmsg(struct socket *sock, struct user_msghdr *msg, struct msghdr *msg_sys, unsigned int flags,
                   struct used_address *used_address)
{
    struct sockaddr_storage address;
    struct iovec iovstack[UIO_FASTIOV], *iov = iovstack;
    unsigned char ctl[sizeof(struct cmsghdr) + 20] __aligned(sizeof(long));
    unsigned char *ctl_buf = ctl;
    size_t ctl_len = 0;
    msg_sys->msg_name = &address;
    int err = copy_msghdr_from_user(msg_sys, msg, nullptr, &iov);
    if (err < 0)
        return err;
    err = -ENOBUFS;
    if (msg_sys->msg_controllen > INT_MAX)
        goto out_freeiov;
    ctl_len = msg_sys->msg_controllen;
    if (ctl_len) {
        if (ctl_len > sizeof(ctl)) {
            ctl_buf = static_cast<unsigned char *>(sock_kmalloc(sock->sk, (int)ctl_len, GFP_KERNEL));
            if (!ctl_buf)
                goto out_freeiov;
        }
        err = -EFAULT;
        if (copy_from_user(ctl_buf, msg_sys->msg_control, ctl_len))
            goto out_freectl;
        msg_sys->msg_control = ctl_buf;
    }
    msg_sys->msg_flags = flags;
    if (sock->file->f_flags & O_NONBLOCK)
        msg_sys->msg_flags |= MSG_DONTWAIT;
    // A batch to one destination skips the checks of an address it sent to last.
    if (used_address && msg_sys->msg_name && used_address->name_len == (unsigned)msg_sys->msg_namelen &&
        !memcmp(&used_address->name, msg_sys->msg_name, used_address->name_len)) {
        err = sock_sendmsg(sock, msg_sys);
        goto out_freectl;
    }
    err = sock_sendmsg(sock, msg_sys);
    if (used_address && err >= 0) {
        used_address->name_len = (unsigned)msg_sys->msg_namelen;
        if (msg_sys->msg_name)
            memcpy(&used_address->name, msg_sys->msg_name, used_address->name_len);
    }
out_freectl:
    if (ctl_buf != ctl)
        sock_kfree_s(sock->sk, ctl_buf, (int)ctl_len);
out_freeiov:
    if (iov != iovstack)
        kfree(iov);
    return err;
}

long __sys_sendmsg(int fd, struct user_msghdr *msg, unsigned flags)
{
    SockFd s(fd);
    if (!s.get())
        return s.err();
    struct msghdr msg_sys;
    return ___sys_sendmsg(s.get(), msg, &msg_sys, flags, nullptr);
}

long sys_sendmsg(int fd, struct user_msghdr *msg, unsigned int flags)
{
    return __sys_sendmsg(fd, msg, flags);
}

int __sys_sendmmsg(int fd, struct mmsghdr *mmsg, unsigned int vlen, unsigned int flags)
{
    if (vlen > UIO_MAXIOV)
        vlen = UIO_MAXIOV;
    SockFd s(fd);
    if (!s.get())
        return s.err();
    struct used_address used_address;
    used_address.name_len = UINT_MAX;
    struct msghdr msg_sys;
    unsigned datagrams = 0;
    int err = 0;
    for (; datagrams < vlen; datagrams++, mmsg++) {
        err = ___sys_sendmsg(s.get(), reinterpret_cast<struct user_msghdr *>(mmsg), &msg_sys, flags,
                             &used_address);
        if (err < 0)
            break;
        if (put_user((unsigned)err, &mmsg->msg_len)) {
            err = -EFAULT;
            break;
        }
    }
    if (datagrams != 0)
        return datagrams;
    return err;
}

long sys_sendmmsg(int fd, struct mmsghdr *mmsg, unsigned int vlen, unsigned int flags)
{
    return __sys_sendmmsg(fd, mmsg, vlen, flags);
}

int ___sys_recvmsg(struct socket *sock, struct user_msghdr *msg, struct msghdr *msg_sys, unsigned int flags,
                   int nosec)
{
    struct iovec iovstack[UIO_FASTIOV], *iov = iovstack;
    struct sockaddr_storage addr;
    struct sockaddr *uaddr;
    msg_sys->msg_name = &addr;
    int err = copy_msghdr_from_user(msg_sys, msg, &uaddr, &iov);
    if (err < 0)
        return err;
    unsigned long cmsg_ptr = reinterpret_cast<unsigned long>(msg_sys->msg_control);
    msg_sys->msg_flags = flags & (MSG_CMSG_CLOEXEC);
    msg_sys->msg_namelen = 0;
    if (sock->file->f_flags & O_NONBLOCK)
        flags |= MSG_DONTWAIT;
    err = (nosec ? sock_recvmsg_nosec : sock_recvmsg)(sock, msg_sys, iov_iter_count(&msg_sys->msg_iter), (int)flags);
    if (err < 0)
        goto out_freeiov;
    {
        int len = err;
        if (uaddr) {
            err = move_addr_to_user(&addr, msg_sys->msg_namelen, uaddr, &msg->msg_namelen);
            if (err < 0)
                goto out_freeiov;
        }
        err = put_user(msg_sys->msg_flags & ~MSG_CMSG_CLOEXEC, &msg->msg_flags);
        if (err)
            goto out_freeiov;
        err = put_user((size_t)(reinterpret_cast<unsigned long>(msg_sys->msg_control) - cmsg_ptr),
                       &msg->msg_controllen);
        if (err)
            goto out_freeiov;
        err = len;
    }
out_freeiov:
    if (iov != iovstack)
        kfree(iov);
    return err;
}

long __sys_recvmsg(int fd, struct user_msghdr *msg, unsigned flags)
{
    SockFd s(fd);
    if (!s.get())
        return s.err();
    struct msghdr msg_sys;
    return ___sys_recvmsg(s.get(), msg, &msg_sys, flags, 0);
}

long sys_recvmsg(int fd, struct user_msghdr *msg, unsigned int flags)
{
    return __sys_recvmsg(fd, msg, flags);
}

int __sys_recvmmsg(int fd, struct mmsghdr *mmsg, unsigned int vlen, unsigned int flags, struct timespec *timeout)
{
    if (vlen > UIO_MAXIOV)
        vlen = UIO_MAXIOV;
    // A bad time-out is refused before the descriptor is looked at.
    s64 end_ns = 0;
    if (timeout) {
        if (timeout->tv_sec < 0 || timeout->tv_nsec < 0 || timeout->tv_nsec >= 1000000000L)
            return -EINVAL;
        struct timespec64 now;
        ktime_get_ts64(&now);
        end_ns = now.tv_sec * 1000000000LL + now.tv_nsec + timeout->tv_sec * 1000000000LL + timeout->tv_nsec;
    }
    SockFd s(fd);
    struct socket *sock = s.get();
    if (!sock)
        return s.err();
    int err = sock_error(sock->sk);
    if (err)
        return err;
    unsigned datagrams = 0;
    struct msghdr msg_sys;
    while (datagrams < vlen) {
        err = ___sys_recvmsg(sock, &mmsg->msg_hdr, &msg_sys, flags & ~MSG_WAITFORONE, datagrams);
        if (err < 0)
            break;
        if (put_user((unsigned)err, &mmsg->msg_len)) {
            err = -EFAULT;
            break;
        }
        ++mmsg;
        ++datagrams;
        if (flags & MSG_WAITFORONE)
            flags |= MSG_DONTWAIT;
        if (timeout) {
            struct timespec64 now;
            ktime_get_ts64(&now);
            s64 left = end_ns - (now.tv_sec * 1000000000LL + now.tv_nsec);
            if (left <= 0) {
                timeout->tv_sec = timeout->tv_nsec = 0;
                break;
            }
            s32 rem;
            timeout->tv_sec = (long)div_s64_rem(left, 1000000000, &rem);
            timeout->tv_nsec = rem;
        }
        if (msg_sys.msg_flags & MSG_OOB)
            break;
    }
    if (err == 0)
        return datagrams;
    if (datagrams != 0) {
        // The error is kept for the next call and the batch reported.
        if (err != -EAGAIN)
            sock->sk->sk_err = -err;
        return datagrams;
    }
    return err;
}

long sys_recvmmsg(int fd, struct mmsghdr *mmsg, unsigned int vlen, unsigned int flags, struct timespec *timeout)
{
    if (!timeout)
        return __sys_recvmmsg(fd, mmsg, vlen, flags, nullptr);
    struct timespec ts;
    if (copy_from_user(&ts, timeout, sizeof(ts)))
        return -EFAULT;
    int datagrams = __sys_recvmmsg(fd, mmsg, vlen, flags, &ts);
    if (datagrams > 0 && copy_to_user(timeout, &ts, sizeof(ts)))
        datagrams = -EFAULT;
    return datagrams;
}

long sys_socketcall(int call, unsigned long *args)
{
    static const unsigned char nargs[21] = {0, 12, 12, 12, 8, 12, 12, 12, 16, 16, 16,
                                            24, 24, 8, 20, 20, 12, 12, 16, 20, 16};
    if (call < 1 || call > 20)
        return -EINVAL;
    unsigned len = nargs[call];
    if (len > 24)
        return -EINVAL;
    unsigned long a[6];
    if (copy_from_user(a, args, len))
        return -EFAULT;
    unsigned long a0 = a[0], a1 = a[1];
    auto P = [](unsigned long v) { return reinterpret_cast<void *>(v); };
    switch (call) {
    case 1:
        return sys_socket((int)a0, (int)a1, (int)a[2]);
    case 2:
        return sys_bind((int)a0, static_cast<struct sockaddr *>(P(a1)), (int)a[2]);
    case 3:
        return sys_connect((int)a0, static_cast<struct sockaddr *>(P(a1)), (int)a[2]);
    case 4:
        return sys_listen((int)a0, (int)a1);
    case 5:
        return sys_accept4((int)a0, static_cast<struct sockaddr *>(P(a1)), static_cast<int *>(P(a[2])), 0);
    case 6:
        return sys_getsockname((int)a0, static_cast<struct sockaddr *>(P(a1)), static_cast<int *>(P(a[2])));
    case 7:
        return sys_getpeername((int)a0, static_cast<struct sockaddr *>(P(a1)), static_cast<int *>(P(a[2])));
    case 8:
        return sys_socketpair((int)a0, (int)a1, (int)a[2], static_cast<int *>(P(a[3])));
    case 9:
        return sys_sendto((int)a0, P(a1), a[2], (unsigned)a[3], nullptr, 0);
    case 10:
        return sys_recvfrom((int)a0, P(a1), a[2], (unsigned)a[3], nullptr, nullptr);
    case 11:
        return sys_sendto((int)a0, P(a1), a[2], (unsigned)a[3], static_cast<struct sockaddr *>(P(a[4])),
                          (int)a[5]);
    case 12:
        return sys_recvfrom((int)a0, P(a1), a[2], (unsigned)a[3], static_cast<struct sockaddr *>(P(a[4])),
                            static_cast<int *>(P(a[5])));
    case 13:
        return sys_shutdown((int)a0, (int)a1);
    case 14:
        return sys_setsockopt((int)a0, (int)a1, (int)a[2], static_cast<char *>(P(a[3])), (int)a[4]);
    case 15:
        return sys_getsockopt((int)a0, (int)a1, (int)a[2], static_cast<char *>(P(a[3])),
                              static_cast<int *>(P(a[4])));
    case 16:
        return sys_sendmsg((int)a0, static_cast<struct user_msghdr *>(P(a1)), (unsigned)a[2]);
    case 17:
        return sys_recvmsg((int)a0, static_cast<struct user_msghdr *>(P(a1)), (unsigned)a[2]);
    case 18:
        return sys_accept4((int)a0, static_cast<struct sockaddr *>(P(a1)), static_cast<int *>(P(a[2])),
                           (int)a[3]);
    case 19:
        return sys_recvmmsg((int)a0, static_cast<struct mmsghdr *>(P(a1)), (unsigned)a[2], (unsigned)a[3],
                            static_cast<struct timespec *>(P(a[4])));
    case 20:
        return sys_sendmmsg((int)a0, static_cast<struct mmsghdr *>(P(a1)), (unsigned)a[2], (unsigned)a[3]);
    }
    return -EINVAL;
}

}  // extern "C"

namespace {

int __init sock_init(void)
{
    // The "net" sysctl root comes first: the layer's tables hang below it.
    int err = net_sysctl_init();
    if (err)
        return err;
    skb_init();
    sock_inode_cachep = kmem_cache_create("sock_inode_cache", sizeof(struct socket_alloc), 0,
                                          SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT | SLAB_MEM_SPREAD, init_once);
    if (!sock_inode_cachep)
        return -ENOMEM;
    err = register_filesystem(&sock_fs_type);
    if (err)
        return err;
    sock_mnt = kern_mount(&sock_fs_type);
    if (IS_ERR(sock_mnt)) {
        err = PTR_ERR(sock_mnt);
        unregister_filesystem(&sock_fs_type);
        return err;
    }
    // The packet-filter hooks come last: their per-namespace state hangs
    // sysctl tables below the root made above.
    return netfilter_init();
}
core_initcall(sock_init);

}  // namespace
