/* The floating-point side of the sched suite: a pass of arithmetic the
 * kernel emulates, so that every pass traps. Only integers cross. */
static volatile double acc = 1.0;

int fp_pass(int n)
{
    for (int i = 0; i < n; i++)
        acc = acc * 1.0000001 + 0.5;
    return acc > 0;
}
