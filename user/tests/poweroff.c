/* Output written just before power-off reaches the line: this suite ends
 * the run itself, writing the closing lines /init would write after a long
 * tail of output, and powering off at once without draining the console.
 * The runner sees a complete run only if all of it went out. */
#include <string.h>
#include <sys/reboot.h>
#include <tap.h>
#include <unistd.h>

int main(void)
{
    tap_plan("poweroff", 1);
    tap_ok(1, "tail_follows");
    static char tail[3072];
    memset(tail, '.', sizeof(tail));
    for (unsigned i = 63; i < sizeof(tail); i += 64)
        tail[i] = '\n';
    write(1, tail, sizeof(tail));
    static const char end[] = TAP_PREFIX "exit poweroff 0\n" TAP_PREFIX "done 1\n";
    write(1, end, sizeof(end) - 1);
    reboot(REBOOT_CMD_POWER_OFF);
    return 1;
}
