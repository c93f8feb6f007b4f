/* A small interpreter for the instructions the generated code uses, so the
 * tests can run the TLB handlers and the page routines against page tables
 * and pages in host memory and watch what they do. */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct MiniCpu {
    struct Region {
        uint32_t base;
        std::vector<uint8_t> bytes;
    };
    struct Pref {
        unsigned hint;
        uint32_t addr;
    };
    struct TlbWrite {
        bool random;
        uint32_t entrylo0, entrylo1;
    };
    enum class Stop { Eret, Return, Jump, Fault, Steps };

    uint32_t r[32] = {};
    uint32_t c0[32][8] = {};
    uint32_t pc = 0;
    bool link = false;
    int sc_failures = 0; /* how many store-conditionals still fail */
    int probe_index = 0; /* Index a tlbp finds */
    unsigned lls = 0;
    std::vector<Region> mem;
    std::vector<Pref> prefs;
    std::vector<TlbWrite> tlb_writes;
    uint32_t jump_target = 0;
    std::string fault;

    /* Maps size bytes at base, initialised from words when given. */
    Region &map(uint32_t base, uint32_t size, const uint32_t *words = nullptr, size_t n = 0);
    uint8_t *host(uint32_t addr, uint32_t len);
    uint32_t load(uint32_t addr);
    void store(uint32_t addr, uint32_t v);

    /* Runs from pc until eret, jr, j or a fault. */
    Stop run(unsigned max_steps = 100000);
};
