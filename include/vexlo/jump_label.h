/* Static branches: sites in the code rewritten between a NOP and a jump.
 *
 * A static key is a rarely changed boolean. Each test of it is one
 * instruction site (plus a NOP for the delay slot) listed in the jump
 * table; turning the key on or off rewrites every site in the kernel and
 * in the loaded modules, so the common case costs no load and no compare. */
#pragma once

#include <vexlo/atomic.h>
#include <vexlo/compiler.h>
#include <vexlo/types.h>
#include <vexlo/workqueue.h>

struct module;
struct static_key_mod;

struct jump_entry {
    u32 code;    // the patched instruction; 0 once its module init area is freed
    u32 target;  // the out-of-line path
    u32 key;     // the static_key tested
};
static_assert(sizeof(struct jump_entry) == 12);

enum jump_label_type { JUMP_LABEL_NOP = 0, JUMP_LABEL_JMP = 1 };

/* enabled counts the active enables; entries is the key's first site in the
 * table that holds it, with bit 0 set when the key is true by default;
 * next lists the other modules' sites of the key (under jump_label_mutex). */
struct static_key {
    atomic_t enabled;
    unsigned long entries;
    struct static_key_mod *next;
};

#define JUMP_TYPE_TRUE 1UL
#define STATIC_KEY_INIT_FALSE {ATOMIC_INIT(0), 0, nullptr}
#define STATIC_KEY_INIT_TRUE  {ATOMIC_INIT(1), JUMP_TYPE_TRUE, nullptr}

/* A key whose disable is held back by a timeout (keys toggled often). */
struct static_key_deferred {
    struct static_key key;
    unsigned long timeout;  // jiffies
    struct delayed_work work;
};

#include <vexlo/mutex.h>

__BEGIN_C
extern struct mutex text_mutex;
extern bool static_key_initialized;
void arch_jump_label_transform(struct jump_entry *entry, enum jump_label_type type);
void arch_jump_label_transform_static(struct jump_entry *entry, enum jump_label_type type);
void jump_label_init(void);
void jump_label_lock(void);
void jump_label_unlock(void);
void static_key_slow_inc(struct static_key *key);
void static_key_slow_dec(struct static_key *key);
void static_key_slow_dec_deferred(struct static_key_deferred *key);
void jump_label_rate_limit(struct static_key_deferred *key, unsigned long rl);
void jump_label_apply_nops(struct module *mod);
int jump_label_text_reserved(void *start, void *end);
void get_online_cpus(void);
void put_online_cpus(void);
__END_C

/* The site: a NOP (fall through) or a J to l_yes, then the delay slot. */
static __always_inline bool arch_static_branch(struct static_key *key)
{
    asm goto(".set push\n\t.set noreorder\n"
             "1:\tnop\n\tnop\n\t"
             ".pushsection __jump_table, \"aw\"\n\t"
             ".word 1b, %l[l_yes], %0\n\t"
             ".popsection\n\t.set pop"
             :
             : "i"(key)
             :
             : l_yes);
    return false;
l_yes:
    return true;
}

/* Off by default: the site jumps while the key is enabled. */
static __always_inline bool static_key_false(struct static_key *key) { return arch_static_branch(key); }
/* On by default: the site jumps while the key is disabled. */
static __always_inline bool static_key_true(struct static_key *key) { return !arch_static_branch(key); }

static inline int static_key_count(struct static_key *key) { return atomic_read(&key->enabled); }
static inline bool static_key_enabled(struct static_key *key) { return static_key_count(key) > 0; }
