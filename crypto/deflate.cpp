/* "deflate": raw deflate streams (no header, no checksum) with a 2 KB
 * window, one compression and one decompression stream per transform. */
#include "internal.h"
#include "zlib_ws.h"

#define DEFLATE_DEF_LEVEL Z_DEFAULT_COMPRESSION
#define DEFLATE_DEF_WINBITS 11
#define DEFLATE_DEF_MEMLEVEL DEF_MEM_LEVEL

struct deflate_ctx {
    struct zlib_ws_stream comp_stream;
    struct zlib_ws_stream decomp_stream;
};

static int deflate_comp_init(struct deflate_ctx *ctx)
{
    struct zlib_ws_stream *stream = &ctx->comp_stream;
    stream->workspace = vzalloc(zlib_deflate_workspacesize(-DEFLATE_DEF_WINBITS, DEFLATE_DEF_MEMLEVEL));
    if (!stream->workspace)
        return -ENOMEM;
    int ret = zlib_deflateInit2(stream, DEFLATE_DEF_LEVEL, Z_DEFLATED, -DEFLATE_DEF_WINBITS,
                                DEFLATE_DEF_MEMLEVEL, Z_DEFAULT_STRATEGY);
    if (ret != Z_OK) {
        vfree(stream->workspace);
        return -EINVAL;
    }
    return 0;
}

static int deflate_decomp_init(struct deflate_ctx *ctx)
{
    struct zlib_ws_stream *stream = &ctx->decomp_stream;
    stream->workspace = vzalloc(zlib_inflate_workspacesize());
    if (!stream->workspace)
        return -ENOMEM;
    int ret = zlib_inflateInit2(stream, -DEFLATE_DEF_WINBITS);
    if (ret != Z_OK) {
        vfree(stream->workspace);
        return -EINVAL;
    }
    return 0;
}

static void deflate_comp_exit(struct deflate_ctx *ctx)
{
    zlib_deflateEnd(&ctx->comp_stream);
    vfree(ctx->comp_stream.workspace);
}

static void deflate_decomp_exit(struct deflate_ctx *ctx)
{
    zlib_inflateEnd(&ctx->decomp_stream);
    vfree(ctx->decomp_stream.workspace);
}

static int deflate_init(struct crypto_tfm *tfm)
{
    auto *ctx = (struct deflate_ctx *)crypto_tfm_ctx(tfm);
    int ret = deflate_comp_init(ctx);
    if (ret)
        return ret;
    ret = deflate_decomp_init(ctx);
    if (ret)
        deflate_comp_exit(ctx);
    return ret;
}

static void deflate_exit(struct crypto_tfm *tfm)
{
    auto *ctx = (struct deflate_ctx *)crypto_tfm_ctx(tfm);
    deflate_comp_exit(ctx);
    deflate_decomp_exit(ctx);
}

static int deflate_compress(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
                            unsigned int *dlen)
{
    auto *dctx = (struct deflate_ctx *)crypto_tfm_ctx(tfm);
    struct zlib_ws_stream *stream = &dctx->comp_stream;

    if (zlib_deflateReset(stream) != Z_OK)
        return -EINVAL;
    stream->next_in = src;
    stream->avail_in = slen;
    stream->next_out = dst;
    stream->avail_out = *dlen;
    /* The whole stream in one call, or nothing. */
    if (zlib_deflate(stream, Z_FINISH) != Z_STREAM_END)
        return -EINVAL;
    *dlen = (unsigned int)stream->total_out;
    return 0;
}

static int deflate_decompress(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
                              unsigned int *dlen)
{
    auto *dctx = (struct deflate_ctx *)crypto_tfm_ctx(tfm);
    struct zlib_ws_stream *stream = &dctx->decomp_stream;

    if (zlib_inflateReset(stream) != Z_OK)
        return -EINVAL;
    stream->next_in = src;
    stream->avail_in = slen;
    stream->next_out = dst;
    stream->avail_out = *dlen;

    int ret = zlib_inflate(stream, Z_SYNC_FLUSH);
    /* A raw stream may need one more input byte before its end shows. */
    if (ret == Z_OK && !stream->avail_in && stream->avail_out) {
        static const u8 zerostuff = 0;
        stream->next_in = &zerostuff;
        stream->avail_in = 1;
        ret = zlib_inflate(stream, Z_FINISH);
    }
    if (ret != Z_STREAM_END)
        return -EINVAL;
    *dlen = (unsigned int)stream->total_out;
    return 0;
}

static struct crypto_alg deflate_alg = {
    .cra_flags = CRYPTO_ALG_TYPE_COMPRESS,
    .cra_ctxsize = sizeof(struct deflate_ctx),
    .cra_name = "deflate",
    .cra_u = {.compress = {.coa_compress = deflate_compress, .coa_decompress = deflate_decompress}},
    .cra_init = deflate_init,
    .cra_exit = deflate_exit,
};

extern "C" int deflate_mod_init(void) { return crypto_register_alg(&deflate_alg); }
extern "C" void deflate_mod_fini(void) { crypto_unregister_alg(&deflate_alg); }
device_initcall(deflate_mod_init);
