/* Data-node compression through the crypto API's "lzo" and "deflate"
 * transforms, shared by all mounts. */
#include "ubifs.h"

#include <vexlo/crypto.h>
#include <vexlo/err.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>

namespace {
struct ubifs_compressor {
    int compr_type;
    struct crypto_comp *cc;
    struct mutex *comp_mutex;   /* none: the transform may run concurrently */
    struct mutex *decomp_mutex;
    const char *name;
    const char *capi_name;
};

DEFINE_MUTEX(lzo_mutex);
DEFINE_MUTEX(deflate_mutex);
DEFINE_MUTEX(inflate_mutex);

struct ubifs_compressor none_compr = {UBIFS_COMPR_NONE, nullptr, nullptr, nullptr, "none", ""};
struct ubifs_compressor lzo_compr = {UBIFS_COMPR_LZO, nullptr, &lzo_mutex, nullptr, "lzo", "lzo"};
struct ubifs_compressor zlib_compr = {UBIFS_COMPR_ZLIB, nullptr, &deflate_mutex, &inflate_mutex, "zlib",
                                      "deflate"};
struct ubifs_compressor *ubifs_compressors[UBIFS_COMPR_TYPES_CNT];
}  // namespace

extern "C" {

static int compr_init(struct ubifs_compressor *compr)
{
    if (compr->capi_name[0]) {
        compr->cc = crypto_alloc_comp(compr->capi_name, 0, 0);
        if (IS_ERR(compr->cc)) {
            long err = PTR_ERR(compr->cc);
            printk(KERN_ERR "UBIFS error (pid %d): cannot initialize compressor %s, error %ld\n", current->pid,
                   compr->name, err);
            compr->cc = nullptr;
            return static_cast<int>(err);
        }
    }
    ubifs_compressors[compr->compr_type] = compr;
    return 0;
}

static void compr_exit(struct ubifs_compressor *compr)
{
    if (compr->cc)
        crypto_free_comp(compr->cc);
    compr->cc = nullptr;
}

int ubifs_compressors_init(void)
{
    int err = compr_init(&lzo_compr);
    if (err)
        return err;
    err = compr_init(&zlib_compr);
    if (err) {
        compr_exit(&lzo_compr);
        return err;
    }
    ubifs_compressors[UBIFS_COMPR_NONE] = &none_compr;
    return 0;
}

void ubifs_compressors_exit(void)
{
    compr_exit(&lzo_compr);
    compr_exit(&zlib_compr);
}

bool ubifs_compr_present(int compr_type)
{
    if (compr_type < 0 || compr_type >= UBIFS_COMPR_TYPES_CNT)
        return false;
    return ubifs_compressors[compr_type] != nullptr;
}

const char *ubifs_compr_name(int compr_type)
{
    if (compr_type < 0 || compr_type >= UBIFS_COMPR_TYPES_CNT || !ubifs_compressors[compr_type])
        return "unknown";
    return ubifs_compressors[compr_type]->name;
}

void ubifs_compress(const struct ubifs_info *c, const void *in_buf, int in_len, void *out_buf, int *out_len,
                    int *compr_type)
{
    struct ubifs_compressor *compr = static_cast<unsigned>(*compr_type) < UBIFS_COMPR_TYPES_CNT
                                         ? ubifs_compressors[*compr_type]
                                         : nullptr;
    if (*compr_type == UBIFS_COMPR_NONE || !compr || in_len < 128)
        goto no_compr;
    {
        unsigned int olen = static_cast<unsigned int>(*out_len);
        int err;
        if (compr->comp_mutex) {
            vx::mutex_guard g(*compr->comp_mutex);
            err = crypto_comp_compress(compr->cc, static_cast<const u8 *>(in_buf), in_len,
                                       static_cast<u8 *>(out_buf), &olen);
        } else {
            err = crypto_comp_compress(compr->cc, static_cast<const u8 *>(in_buf), in_len,
                                       static_cast<u8 *>(out_buf), &olen);
        }
        if (err) {
            ubifs_warn(c, "cannot compress %d bytes, compressor %s, error %d, leave data uncompressed", in_len,
                       compr->name, err);
            goto no_compr;
        }
        /* Keep only compression that pays for its decompression. */
        if (in_len - static_cast<int>(olen) < 64)
            goto no_compr;
        *out_len = static_cast<int>(olen);
        return;
    }
no_compr:
    memcpy(out_buf, in_buf, in_len);
    *out_len = in_len;
    *compr_type = UBIFS_COMPR_NONE;
}

int ubifs_decompress(const struct ubifs_info *c, const void *in_buf, int in_len, void *out_buf, int *out_len,
                     int compr_type)
{
    if (static_cast<unsigned>(compr_type) >= UBIFS_COMPR_TYPES_CNT) {
        ubifs_err(c, "invalid compression type %d", compr_type);
        return -EINVAL;
    }
    struct ubifs_compressor *compr = ubifs_compressors[compr_type];
    if (unlikely(!compr)) {
        ubifs_err(c, "%s compression is not compiled in", compr_type == 1 ? "lzo" : "zlib");
        return -EINVAL;
    }
    if (compr_type == UBIFS_COMPR_NONE) {
        if (in_len > *out_len)
            return -EINVAL;
        memcpy(out_buf, in_buf, in_len);
        *out_len = in_len;
        return 0;
    }
    unsigned int olen = static_cast<unsigned int>(*out_len);
    int err;
    if (compr->decomp_mutex) {
        vx::mutex_guard g(*compr->decomp_mutex);
        err = crypto_comp_decompress(compr->cc, static_cast<const u8 *>(in_buf), in_len,
                                     static_cast<u8 *>(out_buf), &olen);
    } else {
        err = crypto_comp_decompress(compr->cc, static_cast<const u8 *>(in_buf), in_len,
                                     static_cast<u8 *>(out_buf), &olen);
    }
    if (err) {
        ubifs_err(c, "cannot decompress %d bytes, compressor %s, error %d", in_len, compr->name, err);
        return err;
    }
    *out_len = static_cast<int>(olen);
    return 0;
}
}
