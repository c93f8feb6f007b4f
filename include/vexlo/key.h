/* The key retention service: typed keys found by type and description,
 * keyrings that link them, and the operations key types and kernel
 * services call. */
#pragma once

#include <uapi/asm/keyctl.h>
#include <vexlo/assoc_array.h>
#include <vexlo/atomic.h>
#include <vexlo/bitops.h>
#include <vexlo/compiler.h>
#include <vexlo/cred.h>
#include <vexlo/list.h>
#include <vexlo/mutex.h>
#include <vexlo/rbtree.h>
#include <vexlo/rcupdate.h>
#include <vexlo/rwsem.h>
#include <vexlo/spinlock.h>
#include <vexlo/types.h>

typedef s32 key_serial_t;
typedef u32 key_perm_t;

struct key;
struct seq_file;
struct key_type;

/* A key pointer with bit 0 set when the caller possesses the key. */
typedef struct __key_reference_with_attributes *key_ref_t;

static inline key_ref_t make_key_ref(const struct key *key, bool possession)
{
    return reinterpret_cast<key_ref_t>(reinterpret_cast<unsigned long>(key) | (possession ? 1UL : 0UL));
}
static inline struct key *key_ref_to_ptr(const key_ref_t key_ref)
{
    return reinterpret_cast<struct key *>(reinterpret_cast<unsigned long>(key_ref) & ~1UL);
}
static inline bool is_key_possessed(const key_ref_t key_ref)
{
    return (reinterpret_cast<unsigned long>(key_ref) & 1UL) != 0;
}

#define KEY_NEED_VIEW    0x01
#define KEY_NEED_READ    0x02
#define KEY_NEED_WRITE   0x04
#define KEY_NEED_SEARCH  0x08
#define KEY_NEED_LINK    0x10
#define KEY_NEED_SETATTR 0x20
#define KEY_NEED_ALL     0x3f

/* Key state flags (bit numbers). */
#define KF_INSTANTIATED       0
#define KF_DEAD               1
#define KF_REVOKED            2
#define KF_IN_QUOTA           3
#define KF_UNDER_CONSTRUCTION 4
#define KF_NEGATIVE           5
#define KF_ROOT_CAN_CLEAR     6
#define KF_INVALIDATED        7
#define KF_TRUSTED            8
#define KF_TRUSTED_ONLY       9
#define KF_ROOT_CAN_INVAL     11

/* Allocation flags of key_alloc. */
#define KA_QUOTA_OVERRUN 0x0001
#define KA_NOT_IN_QUOTA  0x0002
#define KA_TRUSTED       0x0004

#define KEY_NO_EXPIRY 2147483647L

/* One per user id owning keys; in key_user_tree (key_user_lock). */
struct key_user {
    struct rb_node node;
    struct mutex cons_lock;  // serialises constructions for this user
    spinlock_t lock;         // guards qnkeys and qnbytes
    atomic_t usage;
    atomic_t nkeys;
    atomic_t nikeys;
    kuid_t uid;
    int qnkeys;
    int qnbytes;
};

/* What keyrings index and compare. */
struct keyring_index_key {
    struct key_type *type;
    const char *description;
    size_t desc_len;
};

union key_type_data {
    struct list_head link;
    unsigned long x[2];
    void *p[2];
    int reject_error;
};

union key_payload {
    void *rcu_data0;
    void *data[2];
};

struct key {
    atomic_t usage;
    key_serial_t serial;
    union {
        struct rb_node serial_node;        // in key_serial_tree (key_serial_lock)
        struct list_head graveyard_link;   // the collector's, once out of the tree
    };
    struct rw_semaphore sem;  // payload and state changes; sleeping readers
    struct key_user *user;
    union {
        long expiry;
        long revoked_at;
    };
    long last_used_at;
    kuid_t uid;
    kgid_t gid;
    key_perm_t perm;
    unsigned short quotalen;
    unsigned short datalen;
    unsigned long flags;
    struct key_type *type;
    char *description;
    size_t desc_len;
    union key_type_data type_data;
    union {
        union key_payload payload;
        struct assoc_array keys;  // a keyring's links
    };
};

struct key_preparsed_payload {
    char *description;
    union key_type_data type_data;
    union key_payload payload;
    const void *data;
    size_t datalen;
    size_t quotalen;
    long expiry;
    bool trusted;
};

struct key_match_data {
    bool (*cmp)(const struct key *key, const struct key_match_data *match_data);
    const void *raw_data;
    void *preparsed;
    unsigned lookup_type;
#define KEYRING_SEARCH_LOOKUP_DIRECT  0x0000
#define KEYRING_SEARCH_LOOKUP_ITERATE 0x0001
};

struct key_construction {
    struct key *key;
    struct key *authkey;
};

typedef int (*request_key_actor_t)(struct key_construction *key, const char *op, void *aux);

struct key_type {
    const char *name;
    size_t def_datalen;
    int (*vet_description)(const char *description);
    int (*preparse)(struct key_preparsed_payload *prep);
    void (*free_preparse)(struct key_preparsed_payload *prep);
    int (*instantiate)(struct key *key, struct key_preparsed_payload *prep);
    int (*update)(struct key *key, struct key_preparsed_payload *prep);
    int (*match_preparse)(struct key_match_data *match_data);
    void (*match_free)(struct key_match_data *match_data);
    void (*revoke)(struct key *key);
    void (*destroy)(struct key *key);
    void (*describe)(const struct key *key, struct seq_file *p);
    long (*read)(const struct key *key, char *buffer, size_t buflen);
    request_key_actor_t request_key;
    struct list_head link;  // in key_types_list (key_types_sem)
};

/* A user-defined payload: data readers may use under RCU or the key's sem. */
struct user_key_payload {
    struct rcu_head rcu;
    unsigned short datalen;
    char data[];
};

__BEGIN_C
extern struct key_type key_type_keyring;
extern struct key_type key_type_dead;
extern struct key_type key_type_user;
extern struct key_type key_type_logon;
extern struct key_type key_type_request_key_auth;

struct key *key_alloc(struct key_type *type, const char *desc, kuid_t uid, kgid_t gid,
                      const struct cred *cred, key_perm_t perm, unsigned long flags);
[[nodiscard]] int key_payload_reserve(struct key *key, size_t datalen);
int generic_key_instantiate(struct key *key, struct key_preparsed_payload *prep);
int key_instantiate_and_link(struct key *key, const void *data, size_t datalen, struct key *keyring,
                             struct key *authkey);
int key_reject_and_link(struct key *key, unsigned timeout, unsigned error, struct key *keyring,
                        struct key *authkey);
int key_update(key_ref_t key_ref, const void *payload, size_t plen);
key_ref_t key_create_or_update(key_ref_t keyring_ref, const char *type, const char *description,
                               const void *payload, size_t plen, key_perm_t perm, unsigned long flags);
void key_revoke(struct key *key);
void key_invalidate(struct key *key);
void key_set_timeout(struct key *key, unsigned timeout);
struct key *key_get(struct key *key);
void key_put(struct key *key);
int register_key_type(struct key_type *ktype);
void unregister_key_type(struct key_type *ktype);

struct key *keyring_alloc(const char *description, kuid_t uid, kgid_t gid, const struct cred *cred,
                          key_perm_t perm, unsigned long flags, struct key *dest);
key_ref_t keyring_search(key_ref_t keyring, struct key_type *type, const char *description);
int key_link(struct key *keyring, struct key *key);
int key_unlink(struct key *keyring, struct key *key);
int keyring_clear(struct key *keyring);

int key_task_permission(const key_ref_t key_ref, const struct cred *cred, unsigned perm);
int key_validate(const struct key *key);

struct key *request_key(struct key_type *type, const char *description, const char *callout_info);
struct key *request_key_with_auxdata(struct key_type *type, const char *description,
                                     const void *callout_info, size_t callout_len, void *aux);
struct key *request_key_async(struct key_type *type, const char *description, const void *callout_info,
                              size_t callout_len);
struct key *request_key_async_with_auxdata(struct key_type *type, const char *description,
                                           const void *callout_info, size_t callout_len, void *aux);
int wait_for_key_construction(struct key *key, bool intr);
void complete_request_key(struct key_construction *cons, int error);

int user_preparse(struct key_preparsed_payload *prep);
void user_free_preparse(struct key_preparsed_payload *prep);
int user_update(struct key *key, struct key_preparsed_payload *prep);
void user_revoke(struct key *key);
void user_destroy(struct key *key);
void user_describe(const struct key *user, struct seq_file *m);
long user_read(const struct key *key, char *buffer, size_t buflen);
int logon_vet_description(const char *desc);
__END_C

static inline key_serial_t key_serial(const struct key *key) { return key ? key->serial : 0; }
static inline bool key_is_instantiated(const struct key *key)
{
    return test_bit(KF_INSTANTIATED, &key->flags) && !test_bit(KF_NEGATIVE, &key->flags);
}

#define KEY_PERM_UNDEF_VALUE 0xffffffffu

static inline void key_ref_put(key_ref_t key_ref) { key_put(key_ref_to_ptr(key_ref)); }
