/* The algorithm listing of /proc/crypto: one block of labelled lines per
 * registry entry, newest first, each block ended by an empty line. */
#include <crypto/hash.h>
#include "internal.h"

static const char *yes_no(bool v) { return v ? "yes" : "no"; }

extern "C" void crypto_blkcipher_show(struct seq_file *m, struct crypto_alg *alg)
{
    seq_printf(m, "type         : blkcipher\n");
    seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
    seq_printf(m, "min keysize  : %u\n", alg->cra_blkcipher.min_keysize);
    seq_printf(m, "max keysize  : %u\n", alg->cra_blkcipher.max_keysize);
    seq_printf(m, "ivsize       : %u\n", alg->cra_blkcipher.ivsize);
    seq_printf(m, "geniv        : %s\n", alg->cra_blkcipher.geniv ?: "<default>");
}

static void ablkcipher_lines(struct seq_file *m, struct crypto_alg *alg, const char *type,
                             const char *nogeniv)
{
    struct ablkcipher_alg *ablk = &alg->cra_ablkcipher;
    seq_printf(m, "type         : %s\n", type);
    seq_printf(m, "async        : %s\n", yes_no(alg->cra_flags & CRYPTO_ALG_ASYNC));
    seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
    seq_printf(m, "min keysize  : %u\n", ablk->min_keysize);
    seq_printf(m, "max keysize  : %u\n", ablk->max_keysize);
    seq_printf(m, "ivsize       : %u\n", ablk->ivsize);
    seq_printf(m, "geniv        : %s\n", ablk->geniv ?: nogeniv);
}

extern "C" void crypto_ablkcipher_show(struct seq_file *m, struct crypto_alg *alg)
{
    ablkcipher_lines(m, alg, "ablkcipher", "<default>");
}

extern "C" void crypto_givcipher_show(struct seq_file *m, struct crypto_alg *alg)
{
    ablkcipher_lines(m, alg, "givcipher", "<built-in>");
}

static void aead_lines(struct seq_file *m, struct crypto_alg *alg, const char *type)
{
    struct aead_alg *aead = &alg->cra_aead;
    seq_printf(m, "type         : %s\n", type);
    seq_printf(m, "async        : %s\n", yes_no(alg->cra_flags & CRYPTO_ALG_ASYNC));
    seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
    seq_printf(m, "ivsize       : %u\n", aead->ivsize);
    seq_printf(m, "maxauthsize  : %u\n", aead->maxauthsize);
    seq_printf(m, "geniv        : %s\n", aead->geniv ?: "<built-in>");
}

extern "C" void crypto_aead_show(struct seq_file *m, struct crypto_alg *alg) { aead_lines(m, alg, "aead"); }
extern "C" void crypto_nivaead_show(struct seq_file *m, struct crypto_alg *alg)
{
    aead_lines(m, alg, "nivaead");
}

extern "C" void crypto_ahash_show(struct seq_file *m, struct crypto_alg *alg)
{
    seq_printf(m, "type         : ahash\n");
    seq_printf(m, "async        : %s\n", yes_no(alg->cra_flags & CRYPTO_ALG_ASYNC));
    seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
    seq_printf(m, "digestsize   : %u\n", __crypto_hash_alg_common(alg)->digestsize);
}

extern "C" void crypto_shash_show(struct seq_file *m, struct crypto_alg *alg)
{
    seq_printf(m, "type         : shash\n");
    seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
    seq_printf(m, "digestsize   : %u\n", __crypto_shash_alg(alg)->digestsize);
}

extern "C" void crypto_pcomp_show(struct seq_file *m, struct crypto_alg *) { seq_printf(m, "type         : pcomp\n"); }

extern "C" void crypto_rng_show(struct seq_file *m, struct crypto_alg *alg)
{
    seq_printf(m, "type         : rng\n");
    seq_printf(m, "seedsize     : %u\n", alg->cra_rng.seedsize);
}

/* The iterator over the registry: the semaphore is held from start to
 * stop, while one buffer is filled. */
extern "C" void *crypto_proc_start(struct seq_file *, long long *pos)
{
    down_read(&crypto_alg_sem);
    struct list_head *p = crypto_alg_list.next;
    for (long long i = 0; p != &crypto_alg_list && i < *pos; i++)
        p = p->next;
    return p == &crypto_alg_list ? nullptr : p;
}

extern "C" void *crypto_proc_next(struct seq_file *, void *p, long long *pos)
{
    ++*pos;
    struct list_head *next = ((struct list_head *)p)->next;
    return next == &crypto_alg_list ? nullptr : next;
}

extern "C" void crypto_proc_stop(struct seq_file *, void *) { up_read(&crypto_alg_sem); }

extern "C" int crypto_proc_show(struct seq_file *m, void *p)
{
    struct crypto_alg *alg = list_entry((struct list_head *)p, struct crypto_alg, cra_list);

    seq_printf(m, "name         : %s\n", alg->cra_name);
    seq_printf(m, "driver       : %s\n", alg->cra_driver_name);
    seq_printf(m, "module       : %s\n", alg->cra_module ? module_name(alg->cra_module) : "kernel");
    seq_printf(m, "priority     : %d\n", alg->cra_priority);
    seq_printf(m, "refcnt       : %d\n", atomic_read32(&alg->cra_refcnt));
    seq_printf(m, "selftest     : %s\n", (alg->cra_flags & CRYPTO_ALG_TESTED) ? "passed" : "unknown");
    seq_printf(m, "internal     : %s\n", yes_no(alg->cra_flags & CRYPTO_ALG_INTERNAL));

    if (alg->cra_flags & CRYPTO_ALG_LARVAL) {
        seq_printf(m, "type         : larval\n");
        seq_printf(m, "flags        : 0x%x\n", alg->cra_flags);
    } else if (alg->cra_type && alg->cra_type->show) {
        alg->cra_type->show(m, alg);
    } else {
        switch (alg->cra_flags & CRYPTO_ALG_TYPE_MASK) {
        case CRYPTO_ALG_TYPE_CIPHER:
            seq_printf(m, "type         : cipher\n");
            seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
            seq_printf(m, "min keysize  : %u\n", alg->cra_cipher.cia_min_keysize);
            seq_printf(m, "max keysize  : %u\n", alg->cra_cipher.cia_max_keysize);
            break;
        case CRYPTO_ALG_TYPE_COMPRESS:
            seq_printf(m, "type         : compression\n");
            break;
        default:
            seq_printf(m, "type         : unknown\n");
            break;
        }
    }
    seq_putc(m, '\n');
    return 0;
}

/* The whole listing into one buffer: what a read of /proc/crypto from the
 * start returns when the buffer is large enough. */
extern "C" size_t crypto_proc_text(char *buf, size_t size)
{
    struct seq_file m = {.buf = buf, .size = size, .count = 0};
    long long pos = 0;
    for (void *p = crypto_proc_start(&m, &pos); p; p = crypto_proc_next(&m, p, &pos))
        crypto_proc_show(&m, p);
    crypto_proc_stop(&m, nullptr);
    return m.count;
}

#ifndef VEXLO_HOST
#include <vexlo/proc_fs.h>

static const struct seq_operations crypto_seq_ops = {
    .start = crypto_proc_start,
    .stop = crypto_proc_stop,
    .next = crypto_proc_next,
    .show = crypto_proc_show,
};

static int crypto_info_open(struct inode *inode, struct file *file) { return seq_open(file, &crypto_seq_ops); }

static const struct file_operations proc_crypto_ops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = crypto_info_open,
    .release = seq_release,
};

extern "C" int crypto_init_proc(void)
{
    proc_create("crypto", 0, nullptr, &proc_crypto_ops);
    return 0;
}

extern "C" void crypto_exit_proc(void) { remove_proc_entry("crypto", nullptr); }

static int crypto_algapi_init(void) { return crypto_init_proc(); }
device_initcall(crypto_algapi_init);
#endif
