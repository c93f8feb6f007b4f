/* Deep standby with the alarm 100 s away: the wake-up event the model
 * injects (its --wake option) ends it first; the box then resumes. */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <tap.h>
#include <unistd.h>

#include "util.h"

int main(void)
{
    tap_plan("power_wake", 2);
    mkdir("/sys", 0755);
    mount("sysfs", "/sys", "sysfs", 0, 0);
    write_text("/sys/devices/platform/rzdstb/standby_timeout", "100");
    write_text("/sys/devices/platform/rzdstb/standby_flags", "1");
    struct timespec t0, t1;
    clock_gettime(CLOCK_REALTIME, &t0);
    TAP_IS(write_text("/sys/power/state", "mem"), 3, "mem returns");
    clock_gettime(CLOCK_REALTIME, &t1);
    long long ms = (t1.tv_sec - t0.tv_sec) * 1000LL + (t1.tv_nsec - t0.tv_nsec) / 1000000;
    TAP_OK(ms >= 1000 && ms < 100000, "slept until the injected event, not the alarm (%lld ms)", ms);
    return tap_done();
}
