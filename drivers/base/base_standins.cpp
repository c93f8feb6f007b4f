// The driver model's start-up step. Stand-in: no buses or devices yet.
extern "C" void driver_init(void) {}
// Device probing and devtmpfs. Stand-ins: nothing probes, nothing to mount.
extern "C" void wait_for_device_probe(void) {}
extern "C" int driver_probe_done(void) { return 0; }
extern "C" int devtmpfs_mount(const char *mntdir) { return 0; }
