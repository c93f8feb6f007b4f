// Block-layer services used before the block layer exists. Stand-ins: no
// modules, no disks.
#include <vexlo/fs.h>
#include <vexlo/sprintf.h>

extern "C" {
void load_default_elevator_module(void) {}
dev_t blk_lookup_devt(const char *name, int partno) { return 0; }
const char *__bdevname(dev_t dev, char *buffer)
{
    sprintf(buffer, "unknown-block(%u,%u)", MAJOR(dev), MINOR(dev));
    return buffer;
}
void printk_all_partitions(void) {}
}
