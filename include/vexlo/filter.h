/* Packet-filter programs: the internal instruction set (64-bit registers,
 * a 512-byte stack, helper calls), the program record and its interpreter.
 * Classic filters are converted to this set before they run. */
#pragma once

#include <uapi/asm/socket.h>
#include <vexlo/atomic.h>
#include <vexlo/compiler.h>
#include <vexlo/gfp.h>
#include <vexlo/types.h>
#include <vexlo/workqueue.h>

struct sk_buff;

/* Classes and fields of the internal set beyond the classic ones. */
#define BPF_ALU64 0x07
#define BPF_DW 0x18
#define BPF_XADD 0xc0
#define BPF_MOV 0xb0
#define BPF_ARSH 0xc0
#define BPF_END 0xd0
#define BPF_TO_LE 0x00
#define BPF_TO_BE 0x08
#define BPF_JNE 0x50
#define BPF_JSGT 0x60
#define BPF_JSGE 0x70
#define BPF_CALL 0x80
#define BPF_EXIT 0x90

#define BPF_REG_0 0
#define BPF_REG_1 1
#define BPF_REG_2 2
#define BPF_REG_3 3
#define BPF_REG_4 4
#define BPF_REG_5 5
#define BPF_REG_6 6
#define BPF_REG_7 7
#define BPF_REG_8 8
#define BPF_REG_9 9
#define BPF_REG_10 10
#define MAX_BPF_REG 11
#define MAX_BPF_STACK 512

struct bpf_insn {
    u8 code;
    u8 dst_reg : 4;
    u8 src_reg : 4;
    s16 off;
    s32 imm;
};
static_assert(sizeof(struct bpf_insn) == 8, "bpf_insn");

struct bpf_prog;

/* Lives beside every program as long as it does. */
struct bpf_prog_extra {
    atomic_t refcnt;
    u32 used_map_cnt;
    void **used_maps;
    const void *ops;
    struct bpf_prog *prog;
    struct work_struct work;  // the deferred release
};

/* The classic program as it was attached, kept so it can be read back. */
struct classic_prog_copy {
    u16 len;
    struct sock_filter *filter;
};

/* One page-granular allocation: the fixed part, then the instructions. */
struct bpf_prog {
    u16 pages;
    bool jited;
    bool gpl_compatible;
    u32 len;   // instructions that follow
    u32 type;  // 0 here; 1: socket-filter programs of a direct loader
    struct bpf_prog_extra *extra;
    struct classic_prog_copy *orig;
    unsigned int (*bpf_func)(const struct sk_buff *ctx, const struct bpf_insn *insn);
    union {
        struct sock_filter insns[0];
        struct bpf_insn insnsi[0];
    };
};
static_assert(sizeof(struct bpf_prog) == 24, "six words before the instructions");

static inline unsigned int bpf_prog_size(unsigned int proglen)
{
    return (unsigned int)sizeof(struct bpf_prog) + proglen * (unsigned int)sizeof(struct bpf_insn);
}

#define BPF_PROG_RUN(prog, ctx) (*(prog)->bpf_func)(ctx, (prog)->insnsi)

/* The immediate of a call is the helper's distance from this base. */
typedef u64 (*bpf_helper_fn)(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);

/* What a helper hands back and takes, for the loader of internal programs. */
enum bpf_return_kind { BPF_RET_INTEGER };
enum bpf_arg_kind {
    BPF_ARG_DONTCARE,          // unused argument
    BPF_ARG_ANYTHING,          // any value
    BPF_ARG_PTR_TO_CTX,        // the program's context (the buffer)
    BPF_ARG_PTR_TO_STACK,      // a pointer into the program's stack
    BPF_ARG_CONST_STACK_SIZE,  // the size of the stack area before it
};

/* A helper internal programs may call. */
struct bpf_helper_proto {
    bpf_helper_fn func;
    bool gpl_only;
    enum bpf_return_kind ret_type;
    enum bpf_arg_kind arg_type[5];
};

/* Flags of the packet-writing helpers. */
#define BPF_F_RECOMPUTE_CSUM 0x01  // store_bytes: keep a complete checksum right
#define BPF_F_HDR_FIELD_MASK 0x0f  // csum_replace: the field's width
#define BPF_F_PSEUDO_HDR 0x10      // l4_csum_replace: a pseudo-header field

/* A classic program built inside the kernel. */
struct sock_fprog_kern {
    u16 len;
    struct sock_filter *filter;
};

struct sock;
struct sk_filter;

__BEGIN_C
struct bpf_prog *bpf_prog_alloc(unsigned int size, gfp_t gfp_extra_flags);
struct bpf_prog *bpf_prog_realloc(struct bpf_prog *fp_old, unsigned int size, gfp_t gfp_extra_flags);
void __bpf_prog_free(struct bpf_prog *fp);
void bpf_prog_free(struct bpf_prog *fp);
void bpf_prog_select_runtime(struct bpf_prog *fp);
void bpf_int_jit_compile(struct bpf_prog *fp);
u64 __bpf_call_base(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
void *bpf_internal_load_pointer_neg_helper(const struct sk_buff *skb, int k, unsigned int size);
unsigned int __bpf_prog_run(const struct sk_buff *ctx, const struct bpf_insn *insn);

int bpf_convert_filter(const struct sock_filter *prog, int len, struct bpf_insn *new_prog, int *new_len);
struct bpf_prog *bpf_prepare_filter(struct bpf_prog *fp);
int bpf_prog_create(struct bpf_prog **pfp, struct sock_fprog_kern *fprog);
void bpf_prog_destroy(struct bpf_prog *fp);
bool sk_filter_charge(struct sock *sk, struct sk_filter *fp);
void sk_filter_uncharge(struct sock *sk, struct sk_filter *fp);
int sk_attach_bpf(u32 ufd, struct sock *sk);
void register_sk_filter_ops(void);
u64 bpf_skb_store_bytes(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
u64 bpf_l3_csum_replace(u64 r1, u64 r2, u64 r3, u64 r4, u64 flags);
u64 bpf_l4_csum_replace(u64 r1, u64 r2, u64 r3, u64 r4, u64 flags);
extern const struct bpf_helper_proto bpf_skb_store_bytes_proto;
extern const struct bpf_helper_proto bpf_l3_csum_replace_proto;
extern const struct bpf_helper_proto bpf_l4_csum_replace_proto;
__END_C
