// Boot options: the early pass, the handlers that decide what each word of
// the ordinary pass means, and what reaches process 1's program.
#include <vexlo/bootmem.h>
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/moduleparam.h>
#include <vexlo/printk.h>
#include <vexlo/string.h>
#include <vexlo/sprintf.h>
#include <vexlo/cmdline.h>
#include <vexlo/kstrtox.h>
#include <vexlo/fs.h>
#include "startup.h"

extern "C" {

unsigned int reset_devices;

static int __init do_early_param(char *param, char *val, const char *unused, void *arg)
{
    for (const boot_option *p = __setup_start; p < __setup_end; p++) {
        if ((p->early && parameq(param, p->str)) ||
            (strcmp(param, "console") == 0 && strcmp(p->str, "earlycon") == 0)) {
            if (p->setup_func(val) != 0)
                printk(KERN_WARNING "Malformed early option '%s'\n", param);
        }
    }
    return 0;
}

void __init parse_early_options(char *cmdline)
{
    parse_args("early options", cmdline, nullptr, 0, 0, 0, nullptr, do_early_param);
}

void __init parse_early_param(void)
{
    static int done __initdata;
    static char tmp_cmdline[COMMAND_LINE_SIZE] __initdata;

    if (done)
        return;
    strlcpy(tmp_cmdline, boot_command_line, COMMAND_LINE_SIZE);
    parse_early_options(tmp_cmdline);
    done = 1;
}

// Offers the word to every matching entry of the option table; true when
// it was consumed (by a handler, as an obsolete option, or as an early
// option already applied).
static bool __init obsolete_checksetup(char *line)
{
    bool had_early_param = false;

    for (const boot_option *p = __setup_start; p < __setup_end; p++) {
        size_t n = strlen(p->str);
        if (!parameqn(line, p->str, n))
            continue;
        if (p->early) {
            if (line[n] == '\0' || line[n] == '=')
                had_early_param = true;
        } else if (!p->setup_func) {
            printk(KERN_WARNING "Parameter %s is obsolete, ignored\n", p->str);
            return true;
        } else if (p->setup_func(line + n)) {
            return true;
        }
    }
    return had_early_param;
}

int repair_env_string(char *param, char *val, const char *unused, void *arg)
{
    if (val) {
        size_t plen = strlen(param);
        if (val == param + plen + 1) {
            val[-1] = '=';
        } else if (val == param + plen + 2) {
            // A quoted value: the splitter skipped the opening quote.
            val[-2] = '=';
            memmove(val - 1, val, strlen(val) + 1);
        }
    }
    return 0;
}

int __init unknown_bootoption(char *param, char *val, const char *unused, void *arg)
{
    repair_env_string(param, val, unused, arg);

    if (obsolete_checksetup(param))
        return 0;

    // A parameter of a component that is not built in: nobody claims it.
    char *dot = strchr(param, '.');
    if (dot && (!val || dot < val))
        return 0;

    if (panic_later)
        return 0;

    if (val) {
        size_t len = strchr(param, '=') - param + 1;  // "name=", compared as a whole
        unsigned i;
        for (i = 0; envp_init[i]; i++) {
            if (!strncmp(param, envp_init[i], len))
                break;
        }
        if (!envp_init[i] && i >= MAX_INIT_ENTRIES) {
            panic_later = "env";
            panic_param = param;
            return 0;
        }
        envp_init[i] = param;
    } else {
        unsigned i;
        for (i = 0; argv_init[i]; i++)
            ;
        if (i >= MAX_INIT_ENTRIES) {
            panic_later = "init";
            panic_param = param;
            return 0;
        }
        argv_init[i] = param;
    }
    return 0;
}

int __init set_init_arg(char *param, char *val, const char *unused, void *arg)
{
    if (panic_later)
        return 0;
    repair_env_string(param, val, unused, arg);
    unsigned i;
    for (i = 0; argv_init[i]; i++)
        ;
    if (i >= MAX_INIT_ENTRIES) {
        panic_later = "init";
        panic_param = param;
        return 0;
    }
    argv_init[i] = param;
    return 0;
}

static int __init init_setup(char *str)
{
    execute_command = str;
    // Arguments given before "init=" are forgotten.
    for (unsigned i = 1; i < MAX_INIT_ARGS; i++)
        argv_init[i] = nullptr;
    return 1;
}
__setup("init=", init_setup);

static int __init rdinit_setup(char *str)
{
    ramdisk_execute_command = str;
    for (unsigned i = 1; i < MAX_INIT_ARGS; i++)
        argv_init[i] = nullptr;
    return 1;
}
__setup("rdinit=", rdinit_setup);

static int __init set_reset_devices(char *str)
{
    reset_devices = 1;
    return 1;
}
__setup("reset_devices", set_reset_devices);

static int __init debug_kernel(char *str)
{
    console_loglevel = 10;
    return 0;
}
early_param("debug", debug_kernel);

static int __init quiet_kernel(char *str)
{
    console_loglevel = 4;
    return 0;
}
early_param("quiet", quiet_kernel);

static int __init loglevel(char *str)
{
    int newlevel;
    if (get_option(&str, &newlevel)) {
        console_loglevel = newlevel;
        return 0;
    }
    return -EINVAL;
}
early_param("loglevel", loglevel);

static int __init initcall_blacklist(char *str)
{
    char *str_entry;
    do {
        str_entry = strsep(&str, ",");
        if (str_entry) {
            printk(KERN_DEBUG "blacklisting initcall %s\n", str_entry);
            auto *entry = static_cast<blacklist_entry *>(__alloc_bootmem(sizeof(blacklist_entry), 64, 16u << 20));
            entry->buf = static_cast<char *>(__alloc_bootmem(strlen(str_entry) + 1, 64, 16u << 20));
            strcpy(entry->buf, str_entry);
            list_add(&entry->next, &blacklisted_initcalls);
        }
    } while (str_entry);
    // Not consumed: the word also reaches the init program's environment.
    return 0;
}
__setup("initcall_blacklist=", initcall_blacklist);

void load_default_modules(void) { load_default_elevator_module(); }

}  // extern "C"
