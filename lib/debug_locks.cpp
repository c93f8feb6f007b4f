/* The lock checker's on switch, turned off once after its first report or
 * a crash, and the oops-in-progress bracket that lets consoles print while
 * the crashed context may hold their locks. */
#include <vexlo/atomic.h>
#include <vexlo/printk.h>

extern "C" {

__weak void unblank_screen(void);

int debug_locks = 1;
int debug_locks_silent;

int debug_locks_off(void)
{
    if (debug_locks && xchg(&debug_locks, 0)) {
        if (!debug_locks_silent) {
            /* Make the report that follows reach the console. */
            if (console_loglevel)
                console_loglevel = CONSOLE_LOGLEVEL_MOTORMOUTH;
            return 1;
        }
    }
    return 0;
}

void bust_spinlocks(int yes)
{
    if (yes) {
        ++oops_in_progress;
    } else {
        if (unblank_screen)
            unblank_screen();
        console_unblank();
        if (--oops_in_progress == 0)
            wake_up_klogd();
    }
}

}  // extern "C"
