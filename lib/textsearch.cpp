// Text search over data in blocks. One algorithm: a prefix-table matcher
// ("kmp") that keeps its partial match across block boundaries, so a
// pattern split between two blocks is still found.
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/textsearch.h>

namespace {

struct kmp_config {
    struct ts_config conf;
    unsigned int pattern_len;
    unsigned int *prefix;  // longest proper border of pattern[0..i]
    u8 *pattern;
};

kmp_config *kmp_of(struct ts_config *conf) { return reinterpret_cast<kmp_config *>(conf); }

unsigned int kmp_find(struct ts_config *conf, struct ts_state *state)
{
    kmp_config *k = kmp_of(conf);
    unsigned int matched = 0;
    unsigned int consumed = state->offset;
    const u8 *text;
    for (;;) {
        unsigned int len = conf->get_next_block(consumed, &text, conf, state);
        if (!len)
            return TS_NOMATCH;
        for (unsigned int i = 0; i < len; i++) {
            while (matched > 0 && k->pattern[matched] != text[i])
                matched = k->prefix[matched - 1];
            if (k->pattern[matched] == text[i])
                matched++;
            if (matched == k->pattern_len) {
                // The next search starts one byte past this match's start.
                state->offset = consumed + i + 1;
                return state->offset - k->pattern_len;
            }
        }
        consumed += len;
    }
}

const struct ts_ops kmp_ops = {"kmp", kmp_find};

}  // namespace

extern "C" {

struct ts_config *textsearch_prepare(const char *algo, const void *pattern, unsigned int len, gfp_t gfp, int flags)
{
    if (!len)
        return static_cast<struct ts_config *>(ERR_PTR(-EINVAL));
    if (strcmp(algo, "kmp"))
        return static_cast<struct ts_config *>(ERR_PTR(-ENOENT));
    size_t size = sizeof(kmp_config) + len * sizeof(unsigned int) + len;
    auto *k = static_cast<kmp_config *>(kzalloc(size, gfp));
    if (!k)
        return static_cast<struct ts_config *>(ERR_PTR(-ENOMEM));
    k->conf.ops = &kmp_ops;
    k->conf.flags = flags;
    k->pattern_len = len;
    k->prefix = reinterpret_cast<unsigned int *>(k + 1);
    k->pattern = reinterpret_cast<u8 *>(k->prefix + len);
    memcpy(k->pattern, pattern, len);
    unsigned int b = 0;
    for (unsigned int i = 1; i < len; i++) {
        while (b > 0 && k->pattern[b] != k->pattern[i])
            b = k->prefix[b - 1];
        if (k->pattern[b] == k->pattern[i])
            b++;
        k->prefix[i] = b;
    }
    return &k->conf;
}

void textsearch_destroy(struct ts_config *conf) { kfree(conf); }

}  // extern "C"
