/* A loadable module as the parameter code sees it: its name and its
 * /sys/module directory. */
#pragma once

#include <vexlo/moduleparam.h>

#define MODULE_NAME_LEN (64 - sizeof(unsigned long))

struct module {
    char name[MODULE_NAME_LEN];
    struct module_kobject mkobj;
};
