/* The crypto layer's start-up for the unit tests, in the kernel's order:
 * the workqueue and the manager (subsystem level), then the generic
 * algorithms and templates in link order (device level). */
#include "internal.h"

__BEGIN_C
int hmac_module_init(void);
int md4_mod_init(void);
int md5_mod_init(void);
int sha1_generic_mod_init(void);
int sha256_generic_mod_init(void);
int aes_init(void);
int crc32c_mod_init(void);
int crypto_ecb_module_init(void);
int crypto_ctr_module_init(void);
int des_generic_mod_init(void);
int arc4_init(void);
int crypto_wq_init(void);
int krng_mod_init(void);
int chainiv_module_init(void);
int eseqiv_module_init(void);
int seqiv_module_init(void);
int crypto_cmac_module_init(void);
int ghash_mod_init(void);
int crypto_null_mod_init(void);
int crypto_gcm_module_init(void);
int crypto_ccm_module_init(void);
int deflate_mod_init(void);
int lzo_mod_init(void);
__END_C

extern "C" int crypto_init_all(void)
{
    static int (*const steps[])(void) = {
        crypto_wq_init,
        cryptomgr_init,
        chainiv_module_init,
        eseqiv_module_init,
        seqiv_module_init,
        crypto_cmac_module_init,
        hmac_module_init,
        crypto_null_mod_init,
        md4_mod_init,
        md5_mod_init,
        sha1_generic_mod_init,
        sha256_generic_mod_init,
        crypto_ecb_module_init,
        crypto_ctr_module_init,
        crypto_gcm_module_init,
        crypto_ccm_module_init,
        des_generic_mod_init,
        aes_init,
        arc4_init,
        deflate_mod_init,
        crc32c_mod_init,
        lzo_mod_init,
        krng_mod_init,
        ghash_mod_init,
    };
    int err = 0;
    for (auto step : steps) {
        int ret = step();
        if (ret && !err)
            err = ret;
    }
    return err;
}
