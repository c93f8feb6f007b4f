/* What the parts of the key service share among themselves. */
#pragma once

#include <vexlo/key.h>
#include <vexlo/sched.h>
#include <vexlo/time.h>

struct seq_file;

/* Holds a read-write semaphore for a scope, for reading or for writing. */
namespace vx {
class rwsem_read_guard {
  public:
    explicit rwsem_read_guard(struct rw_semaphore &s) : s_(s) { down_read(&s_); }
    ~rwsem_read_guard() { up_read(&s_); }
    rwsem_read_guard(const rwsem_read_guard &) = delete;
    rwsem_read_guard &operator=(const rwsem_read_guard &) = delete;

  private:
    struct rw_semaphore &s_;
};
class rwsem_write_guard {
  public:
    explicit rwsem_write_guard(struct rw_semaphore &s) : s_(s) { down_write(&s_); }
    ~rwsem_write_guard() { up_write(&s_); }
    rwsem_write_guard(const rwsem_write_guard &) = delete;
    rwsem_write_guard &operator=(const rwsem_write_guard &) = delete;

  private:
    struct rw_semaphore &s_;
};
}  // namespace vx

#define SEARCH_NO_STATE_CHECK  0x0001
#define SEARCH_DO_STATE_CHECK  0x0002
#define SEARCH_NO_UPDATE_TIME  0x0004
#define SEARCH_NO_CHECK_PERM   0x0008
#define SEARCH_DETECT_TOO_DEEP 0x0010
#define SEARCH_SKIP_EXPIRED    0x0020

#define KEYRING_SEARCH_MAX_DEPTH 6

struct keyring_search_context {
    struct keyring_index_key index_key;
    const struct cred *cred;
    struct key_match_data match_data;
    unsigned flags;
    int (*iterator)(const void *object, void *iterator_data);
    int skipped_ret;
    bool possessed;
    key_ref_t result;
    long now;
};

/* Lookup flags of lookup_user_key. */
#define KEY_LOOKUP_CREATE 0x01
#define KEY_LOOKUP_PARTIAL 0x02
#define KEY_LOOKUP_FOR_UNLINK 0x04

/* The authorisation record of one construction. */
struct request_key_auth {
    struct key *target_key;
    struct key *dest_keyring;
    const struct cred *cred;
    void *callout_info;
    size_t callout_len;
    int pid;
};

__BEGIN_C
extern struct rb_root key_serial_tree;
extern spinlock_t key_serial_lock;
extern struct mutex key_construction_mutex;
extern struct rw_semaphore key_types_sem;
extern struct rb_root key_user_tree;
extern spinlock_t key_user_lock;
extern struct key_user root_key_user;
extern unsigned key_quota_root_maxkeys, key_quota_root_maxbytes, key_quota_maxkeys, key_quota_maxbytes;
extern unsigned key_gc_delay;
extern struct work_struct key_gc_work;

struct key_user *key_user_lookup(kuid_t uid);
void key_user_put(struct key_user *user);
struct key *key_lookup(key_serial_t id);
struct key_type *key_type_lookup(const char *type);
void key_type_put(struct key_type *ktype);

int __key_link_begin(struct key *keyring, const struct keyring_index_key *index_key,
                     struct assoc_array_edit **_edit);
int __key_link_check_live_key(struct key *keyring, struct key *key);
void __key_link(struct key *key, struct assoc_array_edit **_edit);
void __key_link_end(struct key *keyring, const struct keyring_index_key *index_key,
                    struct assoc_array_edit *edit);
key_ref_t find_key_to_update(key_ref_t keyring_ref, const struct keyring_index_key *index_key);
struct key *find_keyring_by_name(const char *name, bool skip_perm_check);
int keyring_detect_cycle(struct key *A, struct key *B);
key_ref_t keyring_search_aux(key_ref_t keyring_ref, struct keyring_search_context *ctx);
bool key_default_cmp(const struct key *key, const struct key_match_data *match_data);
bool key_identity_cmp(const struct key *key, const struct key_match_data *match_data);
int keyring_search_iterator(const void *object, void *iterator_data);
void keyring_gc(struct key *keyring, long limit);
void key_free(struct key *key);

key_ref_t search_my_process_keyrings(struct keyring_search_context *ctx);
key_ref_t search_process_keyrings(struct keyring_search_context *ctx);
key_ref_t lookup_user_key(key_serial_t id, unsigned long flags, unsigned perm);
int install_user_keyrings(void);
int install_thread_keyring_to_cred(struct cred *);
int install_process_keyring_to_cred(struct cred *);
int install_session_keyring_to_cred(struct cred *, struct key *);
long join_session_keyring(const char *name);
void key_change_session_keyring(struct rcu_head *twork);

struct key *request_key_and_link(struct key_type *type, const char *description, const void *callout_info,
                                 size_t callout_len, void *aux, struct key *dest_keyring,
                                 unsigned long flags);
struct key *request_key_auth_new(struct key *target, const void *callout_info, size_t callout_len,
                                 struct key *dest_keyring);
struct key *key_get_instantiation_authkey(key_serial_t target_id);

void key_garbage_collector(struct work_struct *work);
void key_gc_init(void);
void key_schedule_gc(long gc_at);
void key_schedule_gc_links(void);
void key_gc_keytype(struct key_type *ktype);

long keyctl_get_keyring_ID(key_serial_t id, int create);
long keyctl_join_session_keyring(const char *name);
long keyctl_update_key(key_serial_t id, const void *payload, size_t plen);
long keyctl_revoke_key(key_serial_t id);
long keyctl_invalidate_key(key_serial_t id);
long keyctl_keyring_clear(key_serial_t ringid);
long keyctl_keyring_link(key_serial_t id, key_serial_t ringid);
long keyctl_keyring_unlink(key_serial_t id, key_serial_t ringid);
long keyctl_describe_key(key_serial_t id, char *buffer, size_t buflen);
long keyctl_keyring_search(key_serial_t ringid, const char *type, const char *description,
                           key_serial_t destringid);
long keyctl_read_key(key_serial_t id, char *buffer, size_t buflen);
long keyctl_chown_key(key_serial_t id, u32 user, u32 group);
long keyctl_setperm_key(key_serial_t id, key_perm_t perm);
long keyctl_instantiate_key(key_serial_t id, const void *payload, size_t plen, key_serial_t ringid);
long keyctl_instantiate_key_iov(key_serial_t id, const void *iov, unsigned ioc, key_serial_t ringid);
long keyctl_reject_key(key_serial_t id, unsigned timeout, unsigned error, key_serial_t ringid);
long keyctl_set_reqkey_keyring(int reqkey_defl);
long keyctl_set_timeout(key_serial_t id, unsigned timeout);
long keyctl_assume_authority(key_serial_t id);
long keyctl_get_security(key_serial_t keyid, char *buffer, size_t buflen);
long keyctl_session_to_parent(void);

long sys_add_key(const char *_type, const char *_description, const void *_payload, size_t plen,
                 key_serial_t ringid);
long sys_request_key(const char *_type, const char *_description, const char *_callout_info,
                     key_serial_t destringid);
long sys_keyctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);
__END_C

static inline long key_now(void) { return current_kernel_time().tv_sec; }

static inline bool key_is_dead(const struct key *key, long limit)
{
    return key->flags & ((1UL << KF_DEAD) | (1UL << KF_INVALIDATED)) ||
           (key->expiry > 0 && key->expiry <= limit);
}

/* A direct search, with the caller's credentials, for a key of this type
 * and description. */
static inline void init_search_by_description(struct keyring_search_context *ctx, struct key_type *type,
                                              const char *description, unsigned flags)
{
    *ctx = {};
    ctx->index_key.type = type;
    ctx->index_key.description = description;
    ctx->cred = current->cred;
    ctx->match_data.cmp = key_default_cmp;
    ctx->match_data.raw_data = description;
    ctx->match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
    ctx->flags = flags;
}

/* A search for this very key, without state checks: is it reachable? */
static inline void init_search_for_key(struct keyring_search_context *ctx, const struct key *k)
{
    init_search_by_description(ctx, k->type, k->description, SEARCH_NO_STATE_CHECK);
    ctx->index_key.desc_len = k->desc_len;
    ctx->match_data.cmp = key_identity_cmp;
    ctx->match_data.raw_data = k;
}

/* The authorisation record a key of ".request_key_auth" carries. */
static inline struct request_key_auth *get_request_key_auth(const struct key *key)
{
    return static_cast<struct request_key_auth *>(key->payload.data[0]);
}
