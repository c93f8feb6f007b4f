/* IPv4 multicast as user space sees it: the group membership and source
 * filter options of level 0 and the records they carry. */
#ifndef _UAPI_ASM_IN_MCAST_H
#define _UAPI_ASM_IN_MCAST_H

#include <uapi/asm/types.h>

#define IP_ADD_MEMBERSHIP 35
#define IP_DROP_MEMBERSHIP 36
#define IP_UNBLOCK_SOURCE 37
#define IP_BLOCK_SOURCE 38
#define IP_ADD_SOURCE_MEMBERSHIP 39
#define IP_DROP_SOURCE_MEMBERSHIP 40
#define IP_MSFILTER 41
#define MCAST_JOIN_GROUP 42
#define MCAST_BLOCK_SOURCE 43
#define MCAST_UNBLOCK_SOURCE 44
#define MCAST_LEAVE_GROUP 45
#define MCAST_JOIN_SOURCE_GROUP 46
#define MCAST_LEAVE_SOURCE_GROUP 47
#define MCAST_MSFILTER 48
#define IP_MULTICAST_ALL 49

/* filter modes */
#define MCAST_EXCLUDE 0
#define MCAST_INCLUDE 1

#ifndef __ASSEMBLY__
__uapi_begin

/* join and leave: group, interface address and (from 12 bytes) index */
struct ip_mreqn {
    __u32 imr_multiaddr; /* network order */
    __u32 imr_address;
    int imr_ifindex;
};
__uapi_size(struct ip_mreqn, 12);

struct ip_mreq_source {
    __u32 imr_multiaddr;
    __u32 imr_interface;
    __u32 imr_sourceaddr;
};
__uapi_size(struct ip_mreq_source, 12);

struct ip_msfilter {
    __u32 imsf_multiaddr;
    __u32 imsf_interface;
    __u32 imsf_fmode;
    __u32 imsf_numsrc;
    __u32 imsf_slist[1];
};
__uapi_size(struct ip_msfilter, 20);
#define IP_MSFILTER_SIZE(n) (sizeof(struct ip_msfilter) - sizeof(__u32) + (n) * sizeof(__u32))

/* a socket address slot of the protocol-independent records */
struct __kernel_sockaddr_storage {
    unsigned short ss_family;
    char __data[128 - sizeof(unsigned short)];
} __attribute__((aligned(4)));
__uapi_size(struct __kernel_sockaddr_storage, 128);

struct group_req {
    __u32 gr_interface;
    struct __kernel_sockaddr_storage gr_group;
};
__uapi_size(struct group_req, 132);

struct group_source_req {
    __u32 gsr_interface;
    struct __kernel_sockaddr_storage gsr_group;
    struct __kernel_sockaddr_storage gsr_source;
};
__uapi_size(struct group_source_req, 260);

struct group_filter {
    __u32 gf_interface;
    struct __kernel_sockaddr_storage gf_group;
    __u32 gf_fmode;
    __u32 gf_numsrc;
    struct __kernel_sockaddr_storage gf_slist[1];
};
__uapi_size(struct group_filter, 268);
#define GROUP_FILTER_SIZE(n) (sizeof(struct group_filter) - sizeof(struct __kernel_sockaddr_storage) + (n) * sizeof(struct __kernel_sockaddr_storage))

__uapi_end
#endif

#endif
