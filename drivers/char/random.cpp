// The entropy pools: unpredictability from device identifiers, interrupt
// and input timing mixed into three pools with an estimate of their
// entropy, and random bytes extracted from them with SHA-1.
#include <asm/mipsregs.h>
#include <vexlo/blkdev.h>
#include <vexlo/bug.h>
#include <vexlo/slab.h>
#include <vexlo/cryptohash.h>
#include <vexlo/init.h>
#include <vexlo/jiffies.h>
#include <vexlo/kthread.h>
#include <vexlo/printk.h>
#include <vexlo/random.h>
#include <vexlo/sched.h>
#include <vexlo/spinlock.h>
#include <vexlo/string.h>
#include <vexlo/fs.h>
#include <vexlo/poll.h>
#include <vexlo/sched.h>
#include <vexlo/wait.h>
#include <vexlo/workqueue.h>
#include <asm/uaccess.h>
#include <uapi/asm/signal.h>
#include <vexlo/cred.h>
#include <vexlo/sprintf.h>
#include <vexlo/fasync.h>
#include <vexlo/sysctl.h>

extern "C" {
extern const char vexlo_banner[];
void prandom_reseed_late(void);
}

namespace {

DECLARE_WAIT_QUEUE_HEAD(random_read_wait);   // /dev/random readers
DECLARE_WAIT_QUEUE_HEAD(random_write_wait);  // writers waiting for room
DECLARE_WAIT_QUEUE_HEAD(urandom_init_wait);  // getrandom callers before the pool is ready
struct fasync_struct *fasync;                // SIGIO listeners of the two devices

constexpr int ENTROPY_SHIFT = 3;
constexpr int EXTRACT_SIZE = 10;
constexpr int SEC_XFER_SIZE = 512;
constexpr int OUTPUT_POOL_SHIFT = 10;
constexpr int OUTPUT_POOL_WORDS = 1 << (OUTPUT_POOL_SHIFT - 5);
constexpr int INPUT_POOL_SHIFT = 12;
constexpr int INPUT_POOL_WORDS = 1 << (INPUT_POOL_SHIFT - 5);

struct poolinfo {
    int poolbitshift, poolwords, poolbytes, poolbits, poolfracbits;
    int tap1, tap2, tap3, tap4, tap5;
};

constexpr struct poolinfo poolinfo_table[] = {
    {12, 128, 512, 4096, 4096 << ENTROPY_SHIFT, 104, 76, 51, 25, 1},
    {10, 32, 128, 1024, 1024 << ENTROPY_SHIFT, 26, 19, 14, 7, 1},
};

constexpr u32 twist_table[8] = {0x00000000, 0x3b6e20c8, 0x76dc4190, 0x4db26158,
                                0xedb88320, 0xd6d6a3e8, 0x9b64c2b0, 0xa00ae278};

struct entropy_pool {
    const struct poolinfo *poolinfo;
    u32 *pool;
    const char *name;
    struct entropy_pool *pull;
    unsigned long last_pulled;
    spinlock_t lock;  // the words, add_ptr and input_rotate
    unsigned short add_ptr;
    unsigned short input_rotate;
    int entropy_count;
    int entropy_total;
    unsigned int initialized : 1;
    unsigned int limit : 1;
    struct work_struct push_work;  // tops this output pool up from its source
};

u32 input_pool_data[INPUT_POOL_WORDS];
u32 blocking_pool_data[OUTPUT_POOL_WORDS];
u32 nonblocking_pool_data[OUTPUT_POOL_WORDS];

struct entropy_pool input_pool = {
    .poolinfo = &poolinfo_table[0], .pool = input_pool_data, .name = "input", .limit = 1};
struct entropy_pool blocking_pool = {.poolinfo = &poolinfo_table[1], .pool = blocking_pool_data,
                                     .name = "blocking", .pull = &input_pool, .limit = 1};
struct entropy_pool nonblocking_pool = {.poolinfo = &poolinfo_table[1], .pool = nonblocking_pool_data,
                                        .name = "nonblocking", .pull = &input_pool};
struct entropy_pool *last_pushed = &blocking_pool;

int random_read_wakeup_bits = 64;
int random_write_wakeup_bits = 28 * OUTPUT_POOL_WORDS;
int random_min_urandom_seed = 60;

inline u32 rol32(u32 w, unsigned s) { return (w << s) | (w >> ((32 - s) & 31)); }

// The processor's cycle counter.
inline u32 random_get_entropy() { return read_c0_count(); }

void _mix_pool_bytes(struct entropy_pool *r, const void *in, int nbytes)
{
    // Positions are kept as byte offsets into the pool, so each tap costs an
    // add, a mask and a load; the pool and its geometry stay in registers.
    char *const base = reinterpret_cast<char *>(r->pool);
    const struct poolinfo *info = r->poolinfo;
    const unsigned long mask = (unsigned long)(info->poolwords - 1) << 2;
    const unsigned long tap1 = (unsigned long)info->tap1 << 2, tap2 = (unsigned long)info->tap2 << 2,
                        tap3 = (unsigned long)info->tap3 << 2, tap4 = (unsigned long)info->tap4 << 2,
                        tap5 = (unsigned long)info->tap5 << 2;
    auto word = [base](unsigned long off) -> u32 & { return *reinterpret_cast<u32 *>(base + off); };
    const signed char *bytes = static_cast<const signed char *>(in);
    const signed char *const stop = bytes + (nbytes > 0 ? nbytes : 0);
    unsigned long i = (unsigned long)r->add_ptr << 2;
    unsigned rot = r->input_rotate;
    while (bytes != stop) {
        u32 w = rol32((u32)(s32)*bytes++, rot);
        i = (i - 4) & mask;
        w ^= word(i) ^ word((i + tap1) & mask) ^ word((i + tap2) & mask) ^
             word((i + tap3) & mask) ^ word((i + tap4) & mask) ^ word((i + tap5) & mask);
        word(i) = (w >> 3) ^ twist_table[w & 7];
        rot = (rot + (i ? 7 : 14)) & 31;
    }
    r->input_rotate = (unsigned short)rot;
    r->add_ptr = (unsigned short)(i >> 2);
}

void mix_pool_bytes(struct entropy_pool *r, const void *in, int nbytes)
{
    unsigned long flags;
    spin_lock_irqsave(&r->lock, flags);
    _mix_pool_bytes(r, in, nbytes);
    spin_unlock_irqrestore(&r->lock, flags);
}

void push_to_pool(struct work_struct *work);
void _xfer_secondary_pool(struct entropy_pool *r, size_t nbytes);

void credit_entropy_bits(struct entropy_pool *r, int nbits)
{
    int entropy_count, orig;
    const int pool_size = r->poolinfo->poolfracbits;
    int nfrac = nbits << ENTROPY_SHIFT;
    if (!nbits)
        return;
retry:
    entropy_count = orig = READ_ONCE(r->entropy_count);
    if (nfrac < 0) {
        entropy_count += nfrac;
    } else {
        int pnfrac = nfrac;
        const int s = r->poolinfo->poolbitshift + ENTROPY_SHIFT + 2;
        do {
            unsigned int anfrac = pnfrac < pool_size / 2 ? pnfrac : pool_size / 2;
            unsigned int add = ((pool_size - entropy_count) * anfrac * 3) >> s;
            entropy_count += add;
            pnfrac -= anfrac;
        } while (unlikely(entropy_count < pool_size - 2 && pnfrac));
    }
    if (unlikely(entropy_count < 0)) {
        pr_warn("random: negative entropy/overflow: pool %s count %d\n", r->name, entropy_count);
        WARN_ON(1);
        entropy_count = 0;
    } else if (entropy_count > pool_size) {
        entropy_count = pool_size;
    }
    if (cmpxchg(&r->entropy_count, orig, entropy_count) != orig)
        goto retry;
    r->entropy_total += nbits;
    if (!r->initialized && r->entropy_total > 128) {
        r->initialized = 1;
        r->entropy_total = 0;
        if (r == &nonblocking_pool) {
            prandom_reseed_late();
            wake_up_interruptible(&urandom_init_wait);
            pr_notice("random: %s pool is initialized\n", r->name);
        }
    }
    if (r == &input_pool) {
        int entropy_bits = entropy_count >> ENTROPY_SHIFT;
        if (entropy_bits >= random_read_wakeup_bits) {
            wake_up_interruptible(&random_read_wait);
            kill_fasync(&fasync, SIGIO, POLL_IN);
        }
        if (entropy_bits > random_write_wakeup_bits && r->initialized &&
            r->entropy_total >= 2 * random_read_wakeup_bits) {
            struct entropy_pool *other = &blocking_pool;
            if (last_pushed == &blocking_pool)
                other = &nonblocking_pool;
            if (other->entropy_count <= 3 * other->poolinfo->poolfracbits / 4)
                last_pushed = other;
            if (last_pushed->entropy_count <= 3 * last_pushed->poolinfo->poolfracbits / 4) {
                // Before the work queues start, the push runs in place.
                if (system_wq && last_pushed->push_work.func)
                    schedule_work(&last_pushed->push_work);
                else
                    _xfer_secondary_pool(last_pushed, random_read_wakeup_bits / 8);
                r->entropy_total = 0;
            }
        }
    }
}

size_t account(struct entropy_pool *r, size_t nbytes, int min, int reserved)
{
    int entropy_count, orig;
    size_t ibytes;
retry:
    entropy_count = orig = READ_ONCE(r->entropy_count);
    ibytes = nbytes;
    if (r->limit) {
        int have_bytes = entropy_count >> (ENTROPY_SHIFT + 3);
        if ((have_bytes -= reserved) < 0)
            have_bytes = 0;
        ibytes = ibytes < (size_t)have_bytes ? ibytes : (size_t)have_bytes;
    }
    if ((int)ibytes < min)
        ibytes = 0;
    if (unlikely(entropy_count < 0)) {
        pr_warn("random: negative entropy count: pool %s count %d\n", r->name, entropy_count);
        WARN_ON(1);
        entropy_count = 0;
    }
    int nfrac = (int)ibytes << (ENTROPY_SHIFT + 3);
    if (entropy_count > nfrac)
        entropy_count -= nfrac;
    else
        entropy_count = 0;
    if (cmpxchg(&r->entropy_count, orig, entropy_count) != orig)
        goto retry;
    // Room again below the threshold: writers and the hardware feeder go on.
    if (ibytes && (r->entropy_count >> ENTROPY_SHIFT) < random_write_wakeup_bits) {
        wake_up_interruptible(&random_write_wait);
        kill_fasync(&fasync, SIGIO, POLL_OUT);
    }
    return ibytes;
}

void extract_buf(struct entropy_pool *r, u8 *out)
{
    u32 hash[SHA_DIGEST_WORDS];
    u32 workspace[SHA_WORKSPACE_WORDS];
    unsigned long flags;
    sha_init(hash);
    spin_lock_irqsave(&r->lock, flags);
    for (int i = 0; i < r->poolinfo->poolwords; i += 16)
        sha_transform(hash, reinterpret_cast<const char *>(r->pool + i), workspace);
    // Mixing the hash back in keeps the next extraction from seeing the same pool.
    _mix_pool_bytes(r, hash, sizeof(hash));
    spin_unlock_irqrestore(&r->lock, flags);
    memset(workspace, 0, sizeof(workspace));
    hash[0] ^= hash[3];
    hash[1] ^= hash[4];
    hash[2] ^= rol32(hash[2], 16);
    memcpy(out, hash, EXTRACT_SIZE);
    memset(hash, 0, sizeof(hash));
}

ssize_t extract_entropy(struct entropy_pool *r, void *buf, size_t nbytes, int min, int rsvd);

void _xfer_secondary_pool(struct entropy_pool *r, size_t nbytes)
{
    u32 tmp[SEC_XFER_SIZE / sizeof(u32)];
    int rsvd_bytes = r->limit ? 0 : random_read_wakeup_bits / 4;
    int bytes = (int)nbytes;
    if (bytes < random_read_wakeup_bits / 8)
        bytes = random_read_wakeup_bits / 8;
    if (bytes > (int)sizeof(tmp) / 4)  // at most 128 bytes a transfer
        bytes = (int)sizeof(tmp) / 4;
    bytes = (int)extract_entropy(r->pull, tmp, bytes, random_read_wakeup_bits / 8, rsvd_bytes);
    mix_pool_bytes(r, tmp, bytes);
    credit_entropy_bits(r, bytes * 8);
}

void xfer_secondary_pool(struct entropy_pool *r, size_t nbytes)
{
    if (!r->pull || r->entropy_count >= (int)(nbytes << (ENTROPY_SHIFT + 3)) ||
        r->entropy_count > r->poolinfo->poolfracbits)
        return;
    if (r->limit == 0 && random_min_urandom_seed) {
        unsigned long now = jiffies;
        if (r->last_pulled && (long)(now - (r->last_pulled + random_min_urandom_seed * 1000)) < 0)
            return;
        r->last_pulled = now;
    }
    _xfer_secondary_pool(r, nbytes);
}

void push_to_pool(struct work_struct *work)
{
    struct entropy_pool *r = container_of(work, struct entropy_pool, push_work);
    _xfer_secondary_pool(r, random_read_wakeup_bits / 8);
}

ssize_t extract_entropy(struct entropy_pool *r, void *buf, size_t nbytes, int min, int reserved)
{
    ssize_t ret = 0;
    u8 tmp[EXTRACT_SIZE];
    u8 *out = static_cast<u8 *>(buf);
    xfer_secondary_pool(r, nbytes);
    nbytes = account(r, nbytes, min, reserved);
    while (nbytes) {
        extract_buf(r, tmp);
        size_t i = nbytes < (size_t)EXTRACT_SIZE ? nbytes : (size_t)EXTRACT_SIZE;
        memcpy(out, tmp, i);
        nbytes -= i;
        out += i;
        ret += i;
    }
    memset(tmp, 0, sizeof(tmp));
    return ret;
}

struct timer_rand_state input_timer_state = {.last_time = -300000};

int fls32(u32 x) { return x ? 32 - __builtin_clz(x) : 0; }

void add_timer_randomness(struct timer_rand_state *state, unsigned num)
{
    struct entropy_pool *r;
    struct {
        long jiffies;
        unsigned cycles;
        unsigned num;
    } sample;
    long delta, delta2, delta3;
    sample.jiffies = (long)jiffies;
    sample.cycles = random_get_entropy();
    sample.num = num;
    r = nonblocking_pool.initialized ? &input_pool : &nonblocking_pool;
    mix_pool_bytes(r, &sample, sizeof(sample));
    if (!state->dont_count_entropy) {
        delta = sample.jiffies - state->last_time;
        state->last_time = sample.jiffies;
        delta2 = delta - state->last_delta;
        state->last_delta = delta;
        delta3 = delta2 - state->last_delta2;
        state->last_delta2 = delta2;
        if (delta < 0)
            delta = -delta;
        if (delta2 < 0)
            delta2 = -delta2;
        if (delta3 < 0)
            delta3 = -delta3;
        if (delta > delta2)
            delta = delta2;
        if (delta > delta3)
            delta = delta3;
        int bits = fls32((u32)(delta >> 1));
        credit_entropy_bits(r, bits < 11 ? bits : 11);
    }
}

struct fast_pool {
    u32 pool[4];
    unsigned long last;
    unsigned short reg_idx;
    unsigned char count;
};

struct fast_pool irq_randomness;  // one processor takes interrupts

void fast_mix(struct fast_pool *f)
{
    u32 a = f->pool[0], b = f->pool[1];
    u32 c = f->pool[2], d = f->pool[3];
    for (int round = 0; round < 2; round++) {
        a += b;
        c += d;
        b = rol32(b, 6);
        d = rol32(d, 27);
        d ^= a;
        b ^= c;
        a += b;
        c += d;
        b = rol32(b, 16);
        d = rol32(d, 14);
        d ^= a;
        b ^= c;
    }
    f->pool[0] = a;
    f->pool[1] = b;
    f->pool[2] = c;
    f->pool[3] = d;
    f->count++;
}

u32 random_int_secret[64 / sizeof(u32)];
u32 get_random_int_hash[4];
unsigned char last_input_value;

}  // namespace

extern "C" {

void add_device_randomness(const void *buf, unsigned int size)
{
    unsigned long time = random_get_entropy() ^ jiffies;
    unsigned long flags;
    spin_lock_irqsave(&input_pool.lock, flags);
    _mix_pool_bytes(&input_pool, buf, size);
    _mix_pool_bytes(&input_pool, &time, sizeof(time));
    spin_unlock_irqrestore(&input_pool.lock, flags);
    spin_lock_irqsave(&nonblocking_pool.lock, flags);
    _mix_pool_bytes(&nonblocking_pool, buf, size);
    _mix_pool_bytes(&nonblocking_pool, &time, sizeof(time));
    spin_unlock_irqrestore(&nonblocking_pool.lock, flags);
}

// A disk's completions are timed like input events, each disk with its own
// history of deltas.
void rand_initialize_disk(struct gendisk *disk)
{
    auto *state = static_cast<struct timer_rand_state *>(kzalloc(sizeof(struct timer_rand_state), GFP_KERNEL));
    if (state) {
        state->last_time = -300000;
        disk->random = state;
    }
}

void add_disk_randomness(struct gendisk *disk)
{
    if (!disk || !disk->random)
        return;
    add_timer_randomness(disk->random, 0x100 + disk_devt(disk));
}

// A hardware generator's feeder waits while the input pool is nearly full,
// so that a fast generator cannot crowd out the other sources.
void add_hwgenerator_randomness(const char *buffer, size_t count, size_t entropy)
{
    wait_event_interruptible(random_write_wait, kthread_should_stop() ||
                                 (input_pool.entropy_count >> ENTROPY_SHIFT) <= random_write_wakeup_bits);
    mix_pool_bytes(&input_pool, buffer, count);
    credit_entropy_bits(&input_pool, entropy);
}

void add_input_randomness(unsigned int type, unsigned int code, unsigned int value)
{
    // Key repeats of small values are skipped.
    if (value == last_input_value)
        return;
    last_input_value = (unsigned char)value;
    add_timer_randomness(&input_timer_state, (type << 4) ^ code ^ (code >> 4) ^ value);
}

// The interrupted context comes with the exception entry; until it is
// passed here the caller's return address stands for its program counter.
void add_interrupt_randomness(int irq, int irq_flags)
{
    struct fast_pool *fast_pool = &irq_randomness;
    unsigned long now = jiffies;
    u32 cycles = random_get_entropy();
    fast_pool->pool[0] ^= cycles ^ irq;
    fast_pool->pool[1] ^= now;
    fast_pool->pool[2] ^= (u32)(unsigned long)__builtin_return_address(0);
    fast_mix(fast_pool);
    if (fast_pool->count < 64 && !((long)(now - (fast_pool->last + 1000)) > 0))
        return;
    struct entropy_pool *r = nonblocking_pool.initialized ? &input_pool : &nonblocking_pool;
    if (!spin_trylock(&r->lock))
        return;
    fast_pool->last = now;
    _mix_pool_bytes(r, &fast_pool->pool, sizeof(fast_pool->pool));
    spin_unlock(&r->lock);
    fast_pool->count = 0;
    credit_entropy_bits(r, 1);
}

void get_random_bytes(void *buf, int nbytes)
{
    extract_entropy(&nonblocking_pool, buf, nbytes, 0, 0);
}

void get_random_bytes_arch(void *buf, int nbytes)
{
    // No random instruction on this processor.
    if (nbytes)
        get_random_bytes(buf, nbytes);
}

void generate_random_uuid(unsigned char uuid_out[16])
{
    get_random_bytes(uuid_out, 16);
    uuid_out[6] = (uuid_out[6] & 0x0F) | 0x40;
    uuid_out[8] = (uuid_out[8] & 0x3F) | 0x80;
}

void random_int_secret_init(void) { get_random_bytes(random_int_secret, sizeof(random_int_secret)); }

unsigned int get_random_int(void)
{
    u32 *hash = get_random_int_hash;
    hash[0] += current->pid + jiffies + random_get_entropy();
    md5_transform(hash, random_int_secret);
    return hash[0];
}

unsigned long randomize_range(unsigned long start, unsigned long end, unsigned long len)
{
    unsigned long range = end - len - start;
    if (end <= start + len)
        return 0;
    return ((get_random_int() % range + start) + 4095) & ~4095ul;
}

// The entropy-count ioctls of the random devices, without their user copies
// and capability checks.
int rnd_get_entropy_count(void) { return input_pool.entropy_count >> ENTROPY_SHIFT; }

void rnd_add_to_entropy_count(int ent)
{
    constexpr int max = 0x0fffffff;
    credit_entropy_bits(&input_pool, ent > max ? max : (ent < -max ? -max : ent));
}

void rnd_zap_entropy_counts(void)
{
    input_pool.entropy_count = 0;
    nonblocking_pool.entropy_count = 0;
    blocking_pool.entropy_count = 0;
}

// Early start-up: each pool gets the time, one cycle value per word and the
// system's name.
static int __init rand_initialize(void)
{
    struct entropy_pool *pools[] = {&input_pool, &blocking_pool, &nonblocking_pool};
    for (struct entropy_pool *r : pools) {
        unsigned long long now = jiffies_64;
        r->last_pulled = jiffies;
        mix_pool_bytes(r, &now, sizeof(now));
        for (int i = r->poolinfo->poolbytes; i > 0; i -= 4) {
            u32 rv = random_get_entropy();
            mix_pool_bytes(r, &rv, sizeof(rv));
        }
        char uts[390] = {};
        strlcpy(uts, vexlo_banner, sizeof(uts));
        mix_pool_bytes(r, uts, sizeof(uts));
        INIT_WORK(&r->push_work, push_to_pool);
    }
    return 0;
}
early_initcall(rand_initialize);

}  // extern "C"

namespace {

constexpr int GRND_NONBLOCK = 0x0001;
constexpr int GRND_RANDOM = 0x0002;

// Extracts to user memory in steps; a fault ends with the bytes already
// copied, or -EFAULT when none were.
ssize_t extract_entropy_user(struct entropy_pool *r, char *buf, size_t nbytes)
{
    ssize_t ret = 0;
    u8 tmp[EXTRACT_SIZE];
    xfer_secondary_pool(r, nbytes);
    nbytes = account(r, nbytes, 0, 0);
    while (nbytes) {
        if (ret && signal_pending(current)) {
            break;
        }
        extract_buf(r, tmp);
        size_t i = nbytes < (size_t)EXTRACT_SIZE ? nbytes : (size_t)EXTRACT_SIZE;
        if (copy_to_user(buf, tmp, i)) {
            ret = ret ? ret : -EFAULT;
            break;
        }
        nbytes -= i;
        buf += i;
        ret += i;
        if ((ret & 4095) < EXTRACT_SIZE)
            cond_resched();
    }
    memset(tmp, 0, sizeof(tmp));
    return ret;
}

ssize_t _random_read(int nonblock, char *buf, size_t nbytes)
{
    if (nbytes == 0)
        return 0;
    if (nbytes > SEC_XFER_SIZE)
        nbytes = SEC_XFER_SIZE;
    for (;;) {
        ssize_t n = extract_entropy_user(&blocking_pool, buf, nbytes);
        if (n != 0)
            return n;
        if (nonblock)
            return -EAGAIN;
        if (wait_event_interruptible(random_read_wait,
                                     (input_pool.entropy_count >> ENTROPY_SHIFT) >= random_read_wakeup_bits))
            return -ERESTARTSYS;
    }
}

ssize_t random_read(struct file *file, char *buf, size_t nbytes, loff_t *ppos)
{
    return _random_read(file->f_flags & O_NONBLOCK, buf, nbytes);
}

ssize_t urandom_read(struct file *file, char *buf, size_t nbytes, loff_t *ppos)
{
    constexpr size_t max = 0x7fffffff >> 6;
    if (nbytes > max)
        nbytes = max;
    return extract_entropy_user(&nonblocking_pool, buf, nbytes);
}

unsigned int random_poll(struct file *file, poll_table *wait)
{
    poll_wait(file, &random_read_wait, wait);
    poll_wait(file, &random_write_wait, wait);
    unsigned int mask = 0;
    int bits = input_pool.entropy_count >> ENTROPY_SHIFT;
    if (bits >= random_read_wakeup_bits)
        mask |= POLLIN | POLLRDNORM;
    if (bits < random_write_wakeup_bits)
        mask |= POLLOUT | POLLWRNORM;
    return mask;
}

// Data written is mixed into the input pool without crediting entropy.
ssize_t random_write(struct file *file, const char *buffer, size_t count, loff_t *ppos)
{
    u32 buf[16];
    const char *p = buffer;
    size_t left = count;
    while (left > 0) {
        size_t bytes = left < sizeof(buf) ? left : sizeof(buf);
        if (copy_from_user(buf, p, bytes))
            return -EFAULT;
        left -= bytes;
        p += bytes;
        mix_pool_bytes(&input_pool, buf, (int)bytes);
        cond_resched();
    }
    return (ssize_t)count;
}

constexpr unsigned int RNDGETENTCNT = 0x40045200;
constexpr unsigned int RNDADDTOENTCNT = 0x80045201;
constexpr unsigned int RNDADDENTROPY = 0x80085203;
constexpr unsigned int RNDZAPENTCNT = 0x20005204;
constexpr unsigned int RNDCLEARPOOL = 0x20005206;

long random_ioctl(struct file *f, unsigned int cmd, unsigned long arg)
{
    int *p = reinterpret_cast<int *>(arg);
    int ent_count, size;
    switch (cmd) {
    case RNDGETENTCNT:
        ent_count = rnd_get_entropy_count();
        return put_user(ent_count, p) ? -EFAULT : 0;
    case RNDADDTOENTCNT:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        if (get_user(ent_count, p))
            return -EFAULT;
        rnd_add_to_entropy_count(ent_count);
        return 0;
    case RNDADDENTROPY: {
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        if (get_user(ent_count, p))
            return -EFAULT;
        if (ent_count < 0)
            return -EINVAL;
        if (get_user(size, p + 1))
            return -EFAULT;
        // A negative size would be taken as a huge one.
        if (size < 0)
            return -EINVAL;
        ssize_t ret = random_write(f, reinterpret_cast<const char *>(p + 2), size_t(size), nullptr);
        if (ret < 0)
            return ret;
        rnd_add_to_entropy_count(ent_count);
        return 0;
    }
    case RNDZAPENTCNT:
    case RNDCLEARPOOL:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        rnd_zap_entropy_counts();
        return 0;
    default:
        return -EINVAL;
    }
}

int random_fasync(int fd, struct file *filp, int on) { return fasync_helper(fd, filp, on, &fasync); }

}  // namespace

extern "C" {

extern const struct file_operations random_fops = {
    .llseek = noop_llseek,
    .read = random_read,
    .write = random_write,
    .poll = random_poll,
    .unlocked_ioctl = random_ioctl,
    .fasync = random_fasync,
};

extern const struct file_operations urandom_fops = {
    .llseek = noop_llseek,
    .read = urandom_read,
    .write = random_write,
    .unlocked_ioctl = random_ioctl,
    .fasync = random_fasync,
};

// /proc/sys/kernel/random.
unsigned char sysctl_bootid[16];

}  // extern "C"

namespace {

DEFINE_SPINLOCK(bootid_spinlock);  // guards sysctl_bootid's first filling
int random_poolsize = INPUT_POOL_WORDS * 32;
int min_read_thresh = 8, max_read_thresh = 1024;
int min_write_thresh = 0, max_write_thresh = INPUT_POOL_WORDS * 32;

// "boot_id" is made once and kept; "uuid" is new at every read.
int proc_do_uuid(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    unsigned char buf[64], tmp_uuid[16], *uuid = static_cast<unsigned char *>(table->data);
    if (!uuid) {
        uuid = tmp_uuid;
        generate_random_uuid(uuid);
    } else {
        unsigned long flags;
        spin_lock_irqsave(&bootid_spinlock, flags);
        if (!uuid[8])
            generate_random_uuid(uuid);
        spin_unlock_irqrestore(&bootid_spinlock, flags);
    }
    snprintf(reinterpret_cast<char *>(buf), sizeof(buf), "%pU", uuid);
    struct ctl_table fake_table = {.data = buf, .maxlen = sizeof(buf)};
    return proc_dostring(&fake_table, write, buffer, lenp, ppos);
}

int proc_do_entropy(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    int entropy_count = input_pool.entropy_count >> ENTROPY_SHIFT;
    struct ctl_table fake_table = {.data = &entropy_count, .maxlen = sizeof(entropy_count)};
    return proc_dointvec(&fake_table, write, buffer, lenp, ppos);
}

}  // namespace

extern "C" {

struct ctl_table random_table[] = {
    {.procname = "poolsize", .data = &random_poolsize, .maxlen = sizeof(int), .mode = 0444,
     .proc_handler = proc_dointvec},
    {.procname = "entropy_avail", .maxlen = sizeof(int), .mode = 0444, .proc_handler = proc_do_entropy},
    {.procname = "read_wakeup_threshold", .data = &random_read_wakeup_bits, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &min_read_thresh, .extra2 = &max_read_thresh},
    {.procname = "write_wakeup_threshold", .data = &random_write_wakeup_bits, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &min_write_thresh, .extra2 = &max_write_thresh},
    {.procname = "urandom_min_reseed_secs", .data = &random_min_urandom_seed, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "boot_id", .data = sysctl_bootid, .maxlen = 16, .mode = 0444, .proc_handler = proc_do_uuid},
    {.procname = "uuid", .maxlen = 16, .mode = 0444, .proc_handler = proc_do_uuid},
    {},
};

static int __init random_sysctls_init(void)
{
    (void)register_sysctl("kernel/random", random_table);
    return 0;
}
device_initcall(random_sysctls_init);

int random_wait_initialized(bool (*ready)(void));
bool random_nonblocking_ready(void);

long sys_getrandom(char *buf, size_t count, unsigned int flags)
{
    if (flags & ~(GRND_NONBLOCK | GRND_RANDOM))
        return -EINVAL;
    if (count > 0x7fffffff)
        count = 0x7fffffff;
    if (flags & GRND_RANDOM)
        return _random_read(flags & GRND_NONBLOCK, buf, count);
    if (unlikely(!nonblocking_pool.initialized)) {
        if (flags & GRND_NONBLOCK)
            return -EAGAIN;
        if (random_wait_initialized(random_nonblocking_ready))
            return -ERESTARTSYS;
    }
    return urandom_read(nullptr, buf, count, nullptr);
}

// The getrandom wait for the pool's first credit; a pending signal ends it
// with -ERESTARTSYS. A test hands it a readiness check of its own.
int random_wait_initialized(bool (*ready)(void))
{
    return wait_event_interruptible(urandom_init_wait, ready());
}

// Whether getrandom would hand out bytes without waiting (for tests).
bool random_nonblocking_ready(void) { return nonblocking_pool.initialized; }

}  // extern "C"
