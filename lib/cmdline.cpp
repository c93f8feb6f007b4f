/* Numbers, lists and sizes on the command line. */
#include <vexlo/cmdline.h>
#include <vexlo/ctype.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

extern "C" {

int get_option(char **str, int *pint)
{
    char *cur = *str;
    if (!cur || !(*cur))
        return 0;
    *pint = (int)simple_strtol(cur, str, 0);
    if (cur == *str)
        return 0;
    if (**str == ',') {
        (*str)++;
        return 2;
    }
    if (**str == '-')
        return 3;
    return 1;
}

char *get_options(const char *str, int nints, int *ints)
{
    int res, i = 1;

    while (i < nints) {
        res = get_option(const_cast<char **>(&str), ints + i);
        if (res == 0)
            break;
        if (res == 3) {
            int range_nums;
            str++;
            int upper = (int)simple_strtol(str, NULL, 0);
            int lower = ints[i];
            if (upper < lower)
                break;
            /* Store lower .. upper - 1, but never at or beyond nints: a
             * range that would run past the array is cut there. */
            range_nums = upper - lower; /* values stored here */
            if (range_nums > nints - i)
                range_nums = nints - i;
            for (int k = 0; k < range_nums; k++)
                ints[i + k] = lower + k;
            if (i + range_nums >= nints) {
                i = nints;
                break;
            }
            /* The upper bound is read again as an ordinary number. */
            i += range_nums - 1;
        }
        i++;
        if (res == 1)
            break;
    }
    ints[0] = i - 1;
    return const_cast<char *>(str);
}

unsigned long long memparse(const char *ptr, char **retptr)
{
    char *endptr;
    unsigned long long ret = simple_strtoull(ptr, &endptr, 0);

    switch (*endptr) {
    case 'E':
    case 'e':
        ret <<= 10;
        /* fall through */
    case 'P':
    case 'p':
        ret <<= 10;
        /* fall through */
    case 'T':
    case 't':
        ret <<= 10;
        /* fall through */
    case 'G':
    case 'g':
        ret <<= 10;
        /* fall through */
    case 'M':
    case 'm':
        ret <<= 10;
        /* fall through */
    case 'K':
    case 'k':
        ret <<= 10;
        endptr++;
        /* fall through */
    default:
        break;
    }
    if (retptr)
        *retptr = endptr;
    return ret;
}

bool parse_option_str(const char *str, const char *option)
{
    while (*str) {
        if (!strncmp(str, option, strlen(option))) {
            str += strlen(option);
            if (!*str || *str == ',')
                return true;
        }
        while (*str && *str != ',')
            str++;
        if (*str == ',')
            str++;
    }
    return false;
}

}  // extern "C"
