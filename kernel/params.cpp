// Command-line splitting and the kernel-parameter table.
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/irqflags.h>
#include <vexlo/moduleparam.h>
#include <vexlo/printk.h>
#include <vexlo/string.h>
#include <vexlo/sprintf.h>
#include <vexlo/cmdline.h>
#include <vexlo/kstrtox.h>

namespace {

inline char dash2underscore(char c) { return c == '-' ? '_' : c; }
inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

char *skip_blanks(char *s)
{
    while (is_space(*s))
        s++;
    return s;
}

// Splits off the next word; a value may be quoted. Returns the rest.
char *next_arg(char *args, char **param, char **val)
{
    unsigned int i, equals = 0;
    bool in_quote = false, quoted = false;

    if (*args == '"') {
        args++;
        in_quote = true;
        quoted = true;
    }
    for (i = 0; args[i]; i++) {
        if (is_space(args[i]) && !in_quote)
            break;
        if (equals == 0 && args[i] == '=')
            equals = i;
        if (args[i] == '"')
            in_quote = !in_quote;
    }

    *param = args;
    if (!equals) {
        *val = nullptr;
    } else {
        args[equals] = '\0';
        *val = args + equals + 1;
        if (**val == '"') {
            (*val)++;
            if (args[i - 1] == '"')
                args[i - 1] = '\0';
        }
    }
    if (quoted && i > 0 && args[i - 1] == '"')
        args[i - 1] = '\0';

    char *next;
    if (args[i]) {
        args[i] = '\0';
        next = args + i + 1;
    } else {
        next = args + i;
    }
    return skip_blanks(next);
}

int parse_one(char *param, char *val, const char *doing, const kernel_param *params, unsigned num,
              s16 min_level, s16 max_level, int (*handle_unknown)(char *, char *, const char *))
{
    for (unsigned i = 0; i < num; i++) {
        if (parameq(param, params[i].name)) {
            if (params[i].level < min_level || params[i].level > max_level)
                return 0;
            return params[i].ops->set(val, &params[i]);
        }
    }
    if (handle_unknown)
        return handle_unknown(param, val, doing);
    return -ENOENT;
}

}  // namespace

extern "C" {

bool parameqn(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (dash2underscore(a[i]) != dash2underscore(b[i]))
            return false;
    }
    return true;
}

bool parameq(const char *a, const char *b) { return parameqn(a, b, strlen(a) + 1); }

char *parse_args(const char *doing, char *args, const struct kernel_param *params, unsigned num,
                 s16 min_level, s16 max_level, int (*unknown)(char *param, char *val, const char *doing))
{
    char *param, *val;

    args = skip_blanks(args);
    while (*args) {
        args = next_arg(args, &param, &val);
        if (!val && strcmp(param, "--") == 0)
            return args;
        int ret = parse_one(param, val, doing, params, num, min_level, max_level, unknown);
        switch (ret) {
        case 0:
            break;
        case -ENOENT:
            printk(KERN_ERR "%s: Unknown parameter `%s'\n", doing, param);
            return static_cast<char *>(ERR_PTR(ret));
        default:
            printk(KERN_ERR "%s: `%s' invalid for parameter `%s'\n", doing, val ? val : "", param);
            return static_cast<char *>(ERR_PTR(ret));
        }
    }
    return nullptr;
}

static int param_set_bool(const char *val, const struct kernel_param *kp)
{
    bool v;
    if (!val || !strcmp(val, "y") || !strcmp(val, "Y") || !strcmp(val, "1"))
        v = true;
    else if (!strcmp(val, "n") || !strcmp(val, "N") || !strcmp(val, "0"))
        v = false;
    else
        return -EINVAL;
    *static_cast<int *>(kp->arg) = v;
    return 0;
}
const struct kernel_param_ops param_ops_bool = {.set = param_set_bool};

static int param_set_int(const char *val, const struct kernel_param *kp)
{
    if (!val)
        return -EINVAL;
    char *end;
    long v = simple_strtol(val, &end, 0);
    if (end == val || *end)
        return -EINVAL;
    *static_cast<int *>(kp->arg) = (int)v;
    return 0;
}
const struct kernel_param_ops param_ops_int = {.set = param_set_int};

}  // extern "C"
