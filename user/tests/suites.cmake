# The system-test suites: one program each (user/tests/NAME.c), one CTest
# entry each in the host tree.
set(VEXLO_USER_SUITE_LIST startup process io brk syscall pipe fd signals stat mmap exec poll
  splice mount restart procmem console faults procfs fp sysctl sysvipc mqueue
  limits vfscalls execstate block time modules events)
list(APPEND VEXLO_USER_SUITE_LIST hostile fuzz poweroff)
# Suites linked at 0x10000 rather than 0x400000.
set(VEXLO_USER_LOW_LIST hostile fuzz)
# Benchmarks: in the archive too, run only when named (make bench).
set(VEXLO_USER_BENCH_LIST bench fpbench ipcbench rusagebench eventbench)
# Suites typed at from the host through the console (tests/system/console*):
# in the archive, run only by their own entries.
set(VEXLO_USER_CONSOLE_LIST console_keys)
# Suites that need a flash chip on the model (tests/system): in the archive,
# run only by their own entries.
set(VEXLO_USER_FLASH_LIST mtd ubi ubifs)
# Threads and futexes; scheduling (fork churn, the two hardware threads).
list(APPEND VEXLO_USER_SUITE_LIST futex sched rt)
# Misc devices and the hardware generator core.
list(APPEND VEXLO_USER_SUITE_LIST misc)
# Keys, keyrings and their system calls.
list(APPEND VEXLO_USER_SUITE_LIST keys)
# Pseudo-terminals and devpts.
list(APPEND VEXLO_USER_SUITE_LIST pty)
# Sockets: the socket calls, UNIX-domain sockets and netlink.
list(APPEND VEXLO_USER_SUITE_LIST sockets netlink iplink)
list(APPEND VEXLO_USER_BENCH_LIST sockbench)
# Process tracing: a tracer program and its children.
list(APPEND VEXLO_USER_SUITE_LIST ptrace)
# The kernel's own files (/proc/config.gz).
list(APPEND VEXLO_USER_SUITE_LIST kconfig)
# Memory under pressure on a small box (its own entry, with --dram).
set(VEXLO_USER_PRESSURE_LIST pressure)
# Extended attributes.
list(APPEND VEXLO_USER_SUITE_LIST xattr)
# File locks and leases.
list(APPEND VEXLO_USER_SUITE_LIST locks)
# Timer files.
list(APPEND VEXLO_USER_SUITE_LIST timerfd)
# File-system notification.
list(APPEND VEXLO_USER_SUITE_LIST inotify)
list(APPEND VEXLO_USER_SUITE_LIST fanotify)
# Asynchronous I/O.
list(APPEND VEXLO_USER_SUITE_LIST aio)
# Virtual consoles: the output interpreter, the screen devices, the console ioctls.
list(APPEND VEXLO_USER_SUITE_LIST vt)
# NOR flash through /dev/mtd0 (its own entry, with a NOR chip on the model).
list(APPEND VEXLO_USER_FLASH_LIST nor)
# File systems served from user space (a server of ours in the archive).
list(APPEND VEXLO_USER_SUITE_LIST fuse)
list(APPEND VEXLO_USER_BENCH_LIST fusebench)
# The driver model: processor devices, I2C device files, the uevent helper.
list(APPEND VEXLO_USER_SUITE_LIST drivers)
# The Ethernet port (GENET and its PHY).
list(APPEND VEXLO_USER_SUITE_LIST genet)
# IPv4: addresses and routes (ipaddr, also the configuration tool), UDP and ICMP.
list(APPEND VEXLO_USER_SUITE_LIST ipaddr inet)
# The packet filter through the test image's rule table.
list(APPEND VEXLO_USER_SUITE_LIST netfilter)
# IPv4 multicast membership, source filters and group datagrams over lo.
list(APPEND VEXLO_USER_SUITE_LIST mcast)
# Power management: system sleep, runtime PM and QoS; and a deep standby
# that only the model's injected wake-up event ends (its own entry).
list(APPEND VEXLO_USER_SUITE_LIST power)
set(VEXLO_USER_WAKE_LIST power_wake)
# Suites that need the test peer on the Ethernet port (tests/system/net-run):
# in the archive, run only by their own entries.
set(VEXLO_USER_NET_LIST packet)
# The ethtool requests (a small ethtool of ours, also the test) on eth0.
list(APPEND VEXLO_USER_SUITE_LIST ethtool)
# TCP over the loopback device; its costs (round trip, bulk transfer).
list(APPEND VEXLO_USER_SUITE_LIST tcp)
list(APPEND VEXLO_USER_BENCH_LIST tcpbench)
# ARP and the neighbour table over eth0, against the test peer.
list(APPEND VEXLO_USER_NET_LIST arp)
# eth0's whole path against the test peer: many flows over the transmit
# rings (the runner checks every ring carried frames), fragments from the
# peer, the cable pulled and plugged back, and a magic packet ending standby.
list(APPEND VEXLO_USER_NET_LIST ethlink)
set(VEXLO_USER_NET_RINGS_LIST ethlink)
# Frame costs through the Ethernet driver against the test peer (bench).
set(VEXLO_USER_NETBENCH_LIST genetbench)
# The box on the model's user-mode network, configured by DHCP at boot,
# reaching host services (tests/system/hostnet-run).
set(VEXLO_USER_HOSTNET_LIST hostnet)
# The reboot call from user space, one run per command, each ending the run
# (its own entries: the runner checks how the machine stopped).
set(VEXLO_USER_REBOOT_LIST reboot)
# The IP layer over the loopback device: fragments and header options.
list(APPEND VEXLO_USER_SUITE_LIST iplayer)
# The automounter: a daemon of ours mounting on demand and expiring.
list(APPEND VEXLO_USER_SUITE_LIST autofs)
# Frame buffers: the core over the system-test image's memory-backed one.
list(APPEND VEXLO_USER_SUITE_LIST fb)
# Raw and ping sockets, IP-level options, control messages and the error queue.
list(APPEND VEXLO_USER_SUITE_LIST rawping)
