/* Test results of the system-test programs, as lines on standard output:
 *
 *   utest: plan SUITE N
 *   utest: ok I SUITE.NAME          (or "not ok")
 *   utest: # text                   (diagnostics)
 *
 * The runner on the host collects them from the console. A program states
 * its plan, reports each case, and returns tap_done() from main: 0 when
 * every planned case ran and passed. */
#ifndef _ULIB_TAP_H
#define _ULIB_TAP_H

#include <stdio.h>

#define TAP_PREFIX "utest: "

void tap_plan(const char *suite, int planned);
/* Reports one case; returns cond. */
int tap_ok(int cond, const char *name, ...) __printf_like(2, 3);
/* Compares two integers and shows both on a mismatch. */
int tap_is(long long got, long long want, const char *name, ...) __printf_like(3, 4);
/* Compares two strings (NULL allowed) and shows both on a mismatch. */
int tap_is_str(const char *got, const char *want, const char *name, ...) __printf_like(3, 4);
void tap_diag(const char *fmt, ...) __printf_like(1, 2);
/* Skips a case with a reason: reported as ok, marked "# skip". */
void tap_skip(const char *name, const char *why);
int tap_done(void);
/* Waits until standard output, when it is a terminal, has sent all. */
void tap_drain(void);

#define TAP_OK(cond, ...) tap_ok(!!(cond), __VA_ARGS__)
#define TAP_IS(got, want, ...) tap_is((long long)(got), (long long)(want), __VA_ARGS__)

#endif
