/* Matching option texts against patterns such as "uid=%u". */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

struct match_token {
    int token;
    const char *pattern;
};

typedef struct match_token match_table_t[];

enum { MAX_OPT_ARGS = 3 };

typedef struct {
    char *from;
    char *to;
} substring_t;

__BEGIN_C
int match_token(char *s, const match_table_t table, substring_t args[]);
int match_int(substring_t *s, int *result);
int match_octal(substring_t *s, int *result);
int match_hex(substring_t *s, int *result);
bool match_wildcard(const char *pattern, const char *str);
size_t match_strlcpy(char *dest, const substring_t *src, size_t size);
char *match_strdup(const substring_t *s);
__END_C
