/* Message records shared by System V and POSIX message queues: the text is
 * copied from user memory into a 4096-byte record and, beyond that, into a
 * chain of segments. */
#pragma once

#include <vexlo/list.h>
#include <vexlo/types.h>

struct msg_msgseg {
    struct msg_msgseg *next;
    // text follows
};

struct msg_msg {
    struct list_head m_list;
    long m_type;   // System V: the type; POSIX: the priority
    size_t m_ts;   // text size
    struct msg_msgseg *next;
    void *reserved;
    // text follows
};
static_assert(sizeof(struct msg_msg) == 24);

extern "C" {
struct msg_msg *load_msg(const void *src, size_t len);
int store_msg(void *dest, struct msg_msg *msg, size_t len);
void free_msg(struct msg_msg *msg);
}
