#include "mini_cpu.h"

#include <cstdio>

MiniCpu::Region &MiniCpu::map(uint32_t base, uint32_t size, const uint32_t *words, size_t n)
{
    Region reg{base, std::vector<uint8_t>(size)};
    for (size_t i = 0; i < n && i * 4 < size; i++)
        for (int b = 0; b < 4; b++)
            reg.bytes[i * 4 + b] = (uint8_t)(words[i] >> (8 * b));
    mem.push_back(std::move(reg));
    return mem.back();
}

uint8_t *MiniCpu::host(uint32_t addr, uint32_t len)
{
    for (auto &reg : mem)
        if (addr >= reg.base && addr - reg.base + len <= reg.bytes.size())
            return &reg.bytes[addr - reg.base];
    return nullptr;
}

uint32_t MiniCpu::load(uint32_t addr)
{
    uint8_t *p = (addr & 3) ? nullptr : host(addr, 4);
    if (!p) {
        char buf[64];
        snprintf(buf, sizeof(buf), "bad load at %08x (pc %08x)", addr, pc);
        fault = buf;
        return 0;
    }
    return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}

void MiniCpu::store(uint32_t addr, uint32_t v)
{
    uint8_t *p = (addr & 3) ? nullptr : host(addr, 4);
    if (!p) {
        char buf[64];
        snprintf(buf, sizeof(buf), "bad store at %08x (pc %08x)", addr, pc);
        fault = buf;
        return;
    }
    for (int b = 0; b < 4; b++)
        p[b] = (uint8_t)(v >> (8 * b));
}

MiniCpu::Stop MiniCpu::run(unsigned max_steps)
{
    uint32_t next = pc + 4;
    bool stop_after = false;
    Stop pending = Stop::Return;

    for (unsigned step = 0; step < max_steps; step++) {
        const uint32_t insn = load(pc);
        if (!fault.empty())
            return Stop::Fault;
        const unsigned op = insn >> 26, rs = (insn >> 21) & 31, rt = (insn >> 16) & 31,
                       rd = (insn >> 11) & 31, sa = (insn >> 6) & 31, funct = insn & 63;
        const uint32_t uimm = insn & 0xffff;
        const uint32_t simm = (uint32_t)(int32_t)(int16_t)uimm;
        const uint32_t btarget = pc + 4 + (simm << 2);
        const bool in_delay = stop_after;
        uint32_t after = next + 4;
        uint32_t target = next;
        bool branch = false;

        auto unknown = [&] {
            char buf[64];
            snprintf(buf, sizeof(buf), "unknown instruction %08x at %08x", insn, pc);
            fault = buf;
        };

        switch (op) {
        case 0:
            switch (funct) {
            case 0: if (rd) r[rd] = r[rt] << sa; break;
            case 2: if (rd) r[rd] = r[rt] >> sa; break;
            case 8: target = r[rs]; branch = true; pending = Stop::Return; stop_after = true; break;
            case 0x21: if (rd) r[rd] = r[rs] + r[rt]; break;
            case 0x24: if (rd) r[rd] = r[rs] & r[rt]; break;
            case 0x25: if (rd) r[rd] = r[rs] | r[rt]; break;
            default: unknown();
            }
            break;
        case 1:
            if (rt == 0 || rt == 1) {
                bool taken = rt == 0 ? (int32_t)r[rs] < 0 : (int32_t)r[rs] >= 0;
                if (taken) { target = btarget; branch = true; }
            } else {
                unknown();
            }
            break;
        case 2:
            jump_target = (pc & 0xf0000000) | ((insn & 0x3ffffff) << 2);
            target = jump_target; branch = true; pending = Stop::Jump; stop_after = true;
            break;
        case 4: if (r[rs] == r[rt]) { target = btarget; branch = true; } break;
        case 5: if (r[rs] != r[rt]) { target = btarget; branch = true; } break;
        case 9: if (rt) r[rt] = r[rs] + simm; break;
        case 0xc: if (rt) r[rt] = r[rs] & uimm; break;
        case 0xd: if (rt) r[rt] = r[rs] | uimm; break;
        case 0xe: if (rt) r[rt] = r[rs] ^ uimm; break;
        case 0xf: if (rt) r[rt] = uimm << 16; break;
        case 0x10:
            if (rs == 0) {
                if (rt) r[rt] = c0[rd][insn & 7];
            } else if (rs == 4) {
                c0[rd][insn & 7] = r[rt];
            } else if (rs == 0x10 && funct == 0x18) {
                return Stop::Eret;
            } else if (rs == 0x10 && funct == 8) {
                c0[0][0] = (uint32_t)probe_index;
            } else if (rs == 0x10 && (funct == 2 || funct == 6)) {
                tlb_writes.push_back({funct == 6, c0[2][0], c0[3][0]});
            } else {
                unknown();
            }
            break;
        case 0x23: { uint32_t v = load(r[rs] + simm); if (rt) r[rt] = v; } break;
        case 0x2b: store(r[rs] + simm, r[rt]); break;
        case 0x30: { uint32_t v = load(r[rs] + simm); if (rt) r[rt] = v; link = true; lls++; } break;
        case 0x33: prefs.push_back({rt, r[rs] + simm}); break;
        case 0x38:
            if (link && sc_failures == 0) {
                store(r[rs] + simm, r[rt]);
                if (rt) r[rt] = 1;
            } else {
                if (sc_failures > 0)
                    sc_failures--;
                if (rt) r[rt] = 0;
            }
            link = false;
            break;
        default: unknown();
        }
        if (!fault.empty())
            return Stop::Fault;
        if (in_delay)
            return pending;
        pc = next;
        next = branch ? target : after;
        (void)after;
    }
    return Stop::Steps;
}
