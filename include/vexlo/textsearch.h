/* Text search over data that arrives in blocks: a configuration holds the
 * pattern, the algorithm's find routine and the caller's block source; a
 * state holds the position reached and a private area the block source
 * keeps its own cursor in. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/gfp.h>
#include <vexlo/types.h>

struct ts_config;

/* Where a search stands: the offset of the next byte to hand the matcher,
 * and room for the block source's cursor. */
struct ts_state {
    unsigned int offset;
    char cb[48] __aligned(8);
};

struct ts_ops {
    const char *name;
    /* Position of the first match from the state's offset on, or UINT_MAX. */
    unsigned int (*find)(struct ts_config *conf, struct ts_state *state);
};

struct ts_config {
    const struct ts_ops *ops;
    int flags;
    /* The next block at consumed bytes into the data; its length, 0 at the end. */
    unsigned int (*get_next_block)(unsigned int consumed, const u8 **dst, struct ts_config *conf,
                                   struct ts_state *state);
    void (*finish)(struct ts_config *conf, struct ts_state *state);  // optional
};

#define TS_NOMATCH 0xFFFFFFFFu

static inline unsigned int textsearch_find(struct ts_config *conf, struct ts_state *state)
{
    state->offset = 0;
    return conf->ops->find(conf, state);
}

static inline unsigned int textsearch_next(struct ts_config *conf, struct ts_state *state)
{
    return conf->ops->find(conf, state);
}

__BEGIN_C
/* A configuration searching for the pattern with the named algorithm, or
 * an error pointer (-EINVAL for an empty pattern, -ENOENT for an unknown
 * algorithm, -ENOMEM). */
struct ts_config *textsearch_prepare(const char *algo, const void *pattern, unsigned int len, gfp_t gfp, int flags);
void textsearch_destroy(struct ts_config *conf);
__END_C
