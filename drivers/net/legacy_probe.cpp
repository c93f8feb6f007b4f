// Start-up probing of Ethernet cards that cannot announce themselves: for
// each name "eth0" to "eth7" not yet taken by a registered device, the
// legacy probe routines are tried in turn. A boot setting ("ether=" or
// "netdev=") may give the card's base address; without one the routines
// probe on their own. This board has no such cards, so both lists are empty
// and the walk finds nothing.
#include <vexlo/init.h>
#include <vexlo/netdevice.h>

namespace {

// One legacy probe routine: (name unit, base address or 0 to probe) → 0
// when it found and registered a card, an error otherwise.
struct legacy_probe {
    int (*probe)(int unit, unsigned long base_addr);
};

// Bus-attached cards first, then the rest; both end with a null routine.
const struct legacy_probe bus_probes[] = {{nullptr}};
const struct legacy_probe other_probes[] = {{nullptr}};

int probe_list(const struct legacy_probe *list, int unit, unsigned long base_addr)
{
    for (const struct legacy_probe *p = list; p->probe; p++)
        if (p->probe(unit, base_addr) == 0)
            return 0;
    return -ENODEV;
}

void ethif_probe(int unit)
{
    unsigned long base_addr = netdev_boot_base("eth", unit);
    if (base_addr == 1)
        return;  // the name is already in use
    if (probe_list(bus_probes, unit, base_addr) == 0)
        return;
    (void)probe_list(other_probes, unit, base_addr);
}

}  // namespace

extern "C" int net_olddevs_init(void)
{
    for (int num = 0; num < 8; ++num)
        ethif_probe(num);
    return 0;
}
device_initcall(net_olddevs_init);
