// The bmem region records, shared by the board code and its test cases.
#pragma once

#define BMEM_MAX_REGIONS 4

struct bmem_region {
    unsigned long addr;
    unsigned long size;
    int valid;  // withheld from the kernel
};

struct bmem_state {
    struct bmem_region regions[BMEM_MAX_REGIONS];
    int n;
    bool disabled;
    bool defaults_set;
};

extern struct bmem_state rzd_bmem;
extern "C" void bmem_apply_defaults(void);
