// The in-flight collector. A UNIX socket whose descriptor sits in some
// receive queue is "in flight". A set of such sockets that are reachable
// only through each other's queues can never be received: the collector
// finds them (every file reference is an in-flight one, and no socket
// reachable from outside leads to them) and purges their queues.
#include "af_unix.h"

#include <vexlo/errno.h>
#include <vexlo/fs.h>
#include <vexlo/list.h>
#include <vexlo/mutex.h>
#include <vexlo/wait.h>

extern "C" {
unsigned int unix_tot_inflight;
}

namespace {

LIST_HEAD(gc_inflight_list);  // under unix_gc_lock
LIST_HEAD(gc_candidates);
DEFINE_SPINLOCK(unix_gc_lock);
DECLARE_WAIT_QUEUE_HEAD(unix_gc_wait);
bool gc_in_progress;
constexpr unsigned UNIX_INFLIGHT_TRIGGER_GC = 16000;

using visit_fn = void (*)(struct unix_sock *);

// Calls func on every candidate socket passed in x's receive queue; with
// hitlist, buffers carrying candidates move there.
void scan_inflight(struct sock *x, visit_fn func, struct sk_buff_head *hitlist)
{
    vx::spin_guard g(x->sk_receive_queue.lock);
    struct sk_buff *skb = x->sk_receive_queue.next;
    while (skb != reinterpret_cast<struct sk_buff *>(&x->sk_receive_queue)) {
        struct sk_buff *next = skb->next;
        if (UNIXCB(skb).fp) {
            bool hit = false;
            for (int i = UNIXCB(skb).fp->count - 1; i >= 0; i--) {
                struct sock *sk = unix_get_socket(UNIXCB(skb).fp->fp[i]);
                if (sk) {
                    struct unix_sock *u = unix_sk(sk);
                    if (test_bit(GC_CANDIDATE, &u->gc_marks)) {
                        hit = true;
                        func(u);
                    }
                }
            }
            if (hit && hitlist) {
                __skb_unlink(skb, &x->sk_receive_queue);
                __skb_queue_tail(hitlist, skb);
            }
        }
        skb = next;
    }
}

void scan_children(struct sock *x, visit_fn func, struct sk_buff_head *hitlist)
{
    if (x->sk_state != TCP_LISTEN) {
        scan_inflight(x, func, hitlist);
        return;
    }
    // A listener's queue holds embryos: their queues are what was passed.
    vx::spin_guard g(x->sk_receive_queue.lock);
    for (struct sk_buff *skb = x->sk_receive_queue.next;
         skb != reinterpret_cast<struct sk_buff *>(&x->sk_receive_queue); skb = skb->next) {
        scan_inflight(skb->sk, func, hitlist);
    }
}

void dec_inflight(struct unix_sock *usk) { atomic_dec(&usk->inflight_count); }
void inc_inflight(struct unix_sock *usk) { atomic_inc(&usk->inflight_count); }
void inc_inflight_move_tail(struct unix_sock *u)
{
    atomic_inc(&u->inflight_count);
    // Rescanned later in the walk: its children become reachable too.
    if (test_and_clear_bit(GC_MAYBE_CYCLE, &u->gc_marks))
        list_move_tail(&u->gc_link, &gc_candidates);
}

}  // namespace

extern "C" {

struct sock *unix_get_socket(struct file *filp)
{
    struct inode *inode = file_inode(filp);
    if (S_ISSOCK(inode->i_mode) && !(filp->f_mode & FMODE_PATH)) {
        int err;
        struct socket *sock = sock_from_file(filp, &err);
        if (sock && sock->sk && sock->ops && sock->ops->family == PF_UNIX)
            return sock->sk;
    }
    return nullptr;
}

// Every passed file counts against its sender while it sits in a queue;
// UNIX sockets are also tracked for the collector.
void unix_inflight(struct user_struct *user, struct file *fp)
{
    struct sock *s = unix_get_socket(fp);
    vx::spin_guard g(unix_gc_lock);
    if (s) {
        struct unix_sock *u = unix_sk(s);
        if (atomic_inc_return(&u->inflight_count) == 1)
            list_add_tail(&u->gc_link, &gc_inflight_list);
        unix_tot_inflight++;
    }
    if (user)
        user->unix_inflight++;
}

void unix_notinflight(struct user_struct *user, struct file *fp)
{
    struct sock *s = unix_get_socket(fp);
    vx::spin_guard g(unix_gc_lock);
    if (s) {
        struct unix_sock *u = unix_sk(s);
        if (atomic_dec_and_test(&u->inflight_count))
            list_del_init(&u->gc_link);
        unix_tot_inflight--;
    }
    if (user)
        user->unix_inflight--;
}

void wait_for_unix_gc(void)
{
    if (unix_tot_inflight > UNIX_INFLIGHT_TRIGGER_GC && !gc_in_progress)
        unix_gc();
    wait_event(unix_gc_wait, gc_in_progress == false);
}

void unix_gc(void)
{
    struct sk_buff_head hitlist;
    LIST_HEAD(not_cycle_list);
    struct unix_sock *u, *next;

    spin_lock(&unix_gc_lock);
    if (gc_in_progress) {
        spin_unlock(&unix_gc_lock);
        return;
    }
    gc_in_progress = true;

    // 1. Candidates: sockets whose every file reference is in flight.
    list_for_each_entry_safe(u, next, &gc_inflight_list, gc_link) {
        long total_refs = atomic_long_read(&u->sk.sk_socket->file->f_count);
        long inflight_refs = atomic_read(&u->inflight_count);
        if (total_refs == inflight_refs) {
            list_move_tail(&u->gc_link, &gc_candidates);
            set_bit(GC_CANDIDATE, &u->gc_marks);
            set_bit(GC_MAYBE_CYCLE, &u->gc_marks);
        }
    }
    // 2. Take away the references candidates hold on each other.
    list_for_each_entry(u, &gc_candidates, gc_link)
        scan_children(&u->sk, dec_inflight, nullptr);
    // 3. A candidate still referenced from outside is alive, with all it reaches.
    struct list_head cursor;
    list_add(&cursor, &gc_candidates);
    while (cursor.next != &gc_candidates) {
        u = list_entry(cursor.next, struct unix_sock, gc_link);
        list_move(&cursor, &u->gc_link);
        if (atomic_read(&u->inflight_count) > 0) {
            list_move_tail(&u->gc_link, &not_cycle_list);
            clear_bit(GC_MAYBE_CYCLE, &u->gc_marks);
            scan_children(&u->sk, inc_inflight_move_tail, nullptr);
        }
    }
    list_del(&cursor);
    // 4. What is left is garbage: its buffers carrying candidates are taken.
    skb_queue_head_init(&hitlist);
    list_for_each_entry(u, &gc_candidates, gc_link)
        scan_children(&u->sk, inc_inflight, &hitlist);
    // Restore the survivors.
    while (!list_empty(&not_cycle_list)) {
        u = list_entry(not_cycle_list.next, struct unix_sock, gc_link);
        clear_bit(GC_CANDIDATE, &u->gc_marks);
        list_move_tail(&u->gc_link, &gc_inflight_list);
    }
    spin_unlock(&unix_gc_lock);

    // Freeing the buffers drops the passed files, which releases the cycle.
    __skb_queue_purge(&hitlist);

    spin_lock(&unix_gc_lock);
    // Still listed candidates go back to the in-flight list (freed ones left it).
    list_for_each_entry_safe(u, next, &gc_candidates, gc_link) {
        clear_bit(GC_CANDIDATE, &u->gc_marks);
        clear_bit(GC_MAYBE_CYCLE, &u->gc_marks);
        list_move_tail(&u->gc_link, &gc_inflight_list);
    }
    gc_in_progress = false;
    wake_up(&unix_gc_wait);
    spin_unlock(&unix_gc_lock);
}

}  // extern "C"
