# The system-test suites: one program each (user/tests/NAME.c), one CTest
# entry each in the host tree.
set(VEXLO_USER_SUITE_LIST startup process io brk syscall pipe fd signals stat mmap exec poll
  splice mount restart procmem console)
# Suites that still meet kernel faults: built and listed, but disabled in
# make test until the faults are mended (run one with
# tests/system/utest-run MODEL IMAGE BUDGET NAME).
#   pipe: two writers of 4096-byte blocks and one reader on two processors
#         stop for good (a wake-up is lost) and the run uses up its budget.
#   mmap: now and then the parent sees the child's write to a private page
#         after fork (copy-on-write not broken on the other processor).
set(VEXLO_USER_SUITE_PENDING pipe mmap)
# Benchmarks: in the archive too, run only when named (make bench).
set(VEXLO_USER_BENCH_LIST bench)
