// Programs that are text files naming their interpreter on a first line of
// "#!": the interpreter runs with the optional argument and the script name
// in front of the caller's arguments.
#include <vexlo/binfmts.h>
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/fs.h>
#include <vexlo/init.h>
#include <vexlo/string.h>

extern "C" {

static bool blank(char c) { return c == ' ' || c == '\t'; }

static int load_script(struct binprm *bprm)
{
    if (bprm->header[0] != '#' || bprm->header[1] != '!')
        return -ENOEXEC;
    // Run through a close-on-exec descriptor, the name would not exist for
    // the interpreter.
    if (bprm->exec_flags & EXEC_FLAG_NAME_GONE)
        return -ENOENT;
    // From here the script is ours: no other format is tried.
    allow_write_access(bprm->file);
    fput(bprm->file);
    bprm->file = nullptr;

    char *buf = bprm->header;
    buf[BINPRM_BUF_SIZE - 1] = '\0';
    char *cp = strchr(buf, '\n');
    if (!cp)
        cp = buf + strlen(buf);
    *cp = '\0';
    while (cp > buf + 2) {
        cp--;
        if (!blank(*cp))
            break;
        *cp = '\0';
    }
    for (cp = buf + 2; blank(*cp); cp++)
        ;
    if (*cp == '\0')
        return -ENOEXEC;
    const char *i_name = cp;
    const char *i_arg = nullptr;
    for (; *cp && !blank(*cp); cp++)
        ;
    while (blank(*cp))
        *cp++ = '\0';
    if (*cp)
        i_arg = cp;
    char interp[BINPRM_BUF_SIZE];
    strlcpy(interp, i_name, sizeof(interp));

    int retval = remove_arg_zero(bprm);
    if (retval)
        return retval;
    retval = copy_strings_kernel(1, &bprm->exec_name, bprm);
    if (retval < 0)
        return retval;
    bprm->argc++;
    if (i_arg) {
        retval = copy_strings_kernel(1, &i_arg, bprm);
        if (retval < 0)
            return retval;
        bprm->argc++;
    }
    retval = copy_strings_kernel(1, &i_name, bprm);
    if (retval)
        return retval;
    bprm->argc++;
    retval = bprm_change_interp(interp, bprm);
    if (retval < 0)
        return retval;

    struct file *file = open_exec(interp);
    if (IS_ERR(file))
        return PTR_ERR(file);
    bprm->file = file;
    retval = prepare_binprm(bprm);
    if (retval < 0)
        return retval;
    return search_binary_handler(bprm);
}

struct binfmt script_format = {
    .lh = LIST_HEAD_INIT(script_format.lh),
    .module = nullptr,
    .load_program = load_script,
    .load_library = nullptr,
    .dump_core = nullptr,
    .min_dump_size = 0,
};

int __init init_script_binfmt(void)
{
    register_binfmt(&script_format);
    return 0;
}
core_initcall(init_script_binfmt);

}  // extern "C"
