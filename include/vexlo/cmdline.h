/* Command-line helpers: numbers, lists with ranges, sizes with suffixes,
 * argument vectors and the mount-option pattern matcher. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

__BEGIN_C
int get_option(char **str, int *pint);
char *get_options(const char *str, int nints, int *ints);
unsigned long long memparse(const char *ptr, char **retptr);
bool parse_option_str(const char *str, const char *option);

char **argv_split(gfp_t gfp, const char *str, int *argcp);
void argv_free(char **argv);
__END_C
