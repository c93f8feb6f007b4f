/* The terminal drivers under /proc/tty: each driver's status file and the
 * list of drivers that /proc/tty/drivers walks. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/list.h>

struct tty_driver;

__BEGIN_C
void proc_tty_register_driver(struct tty_driver *driver);
void proc_tty_unregister_driver(struct tty_driver *driver);
/* Takes tty_mutex and returns the list of registered drivers. */
struct list_head *tty_drivers_list_lock(void);
void tty_drivers_list_unlock(void);
__END_C
