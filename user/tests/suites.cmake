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
set(VEXLO_USER_FLASH_LIST mtd ubi)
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
# Asynchronous I/O.
list(APPEND VEXLO_USER_SUITE_LIST aio)
# Virtual consoles: the output interpreter, the screen devices, the console ioctls.
list(APPEND VEXLO_USER_SUITE_LIST vt)
# The Ethernet port (GENET and its PHY).
list(APPEND VEXLO_USER_SUITE_LIST genet)
# Suites run again with the test peer on the Ethernet port
# (tests/system/net-run); they skip the cases that need it otherwise.
set(VEXLO_USER_NET_LIST)
