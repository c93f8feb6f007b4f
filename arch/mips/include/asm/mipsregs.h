/* Coprocessor 0 registers of the RMIPS4380 and the accessors the kernel uses
 * to read and write them. Release 1 only: no EHB, no DI/EI, so hazards are
 * cleared with superscalar no-ops. */
#pragma once

#define CP0_INDEX       $0
#define CP0_ENTRYLO0    $2
#define CP0_ENTRYLO1    $3
#define CP0_CONTEXT     $4
#define CP0_PAGEMASK    $5
#define CP0_WIRED       $6
#define CP0_BADVADDR    $8
#define CP0_COUNT       $9
#define CP0_ENTRYHI     $10
#define CP0_COMPARE     $11
#define CP0_STATUS      $12
#define CP0_CAUSE       $13
#define CP0_EPC         $14
#define CP0_PRID        $15
#define CP0_CONFIG      $16
#define CP0_ERROREPC    $30

/* Status register bits. */
#define ST0_IE          0x00000001
#define ST0_EXL         0x00000002
#define ST0_ERL         0x00000004
#define ST0_KSU         0x00000018
#define ST0_IM          0x0000ff00
#define ST0_BEV         0x00400000
#define ST0_CU0         0x10000000
#define ST0_CU1         0x20000000

/* Cause register. */
#define CAUSEB_EXCCODE  2
#define CAUSEF_EXCCODE  0x0000007c
#define CAUSEF_IP       0x0000ff00
#define CAUSEF_IP0      0x00000100
#define CAUSEF_IP1      0x00000200
#define CAUSEF_IP7      0x00008000

/* Config0 fields. */
#define MIPS_CONF_M     0x80000000u
#define MIPS_CONF_AT    0x00006000u
#define MIPS_CONF_AR    0x00001c00u
#define MIPS_CONF_MT    0x00000380u

/* PRId fields. */
#define PRID_COMP_MASK  0x00ff0000u
#define PRID_IMP_MASK   0x0000ff00u
#define PRID_REV_MASK   0x000000ffu
#define PRID_COMP_LEGACY    0x000000
#define PRID_COMP_MIPS      0x010000
#define PRID_COMP_RIZERIDU  0x020000
#define PRID_IMP_RMIPS3300      0x9000
#define PRID_IMP_RMIPS3300_ALT  0x9100
#define PRID_IMP_RMIPS3300_BUG  0x0000
#define PRID_IMP_RMIPS32        0x4000
#define PRID_IMP_RMIPS32_ALT    0x8000
#define PRID_IMP_RMIPS43XX      0xa000
#define PRID_IMP_RMIPS5000      0x5a00
#define PRID_IMP_RMIPS5000_ALT  0x5b00

#ifndef __ASSEMBLY__
#include <vexlo/types.h>

#define __read_32bit_c0_register(reg, sel)                                     \
    ({                                                                         \
        unsigned int __res;                                                    \
        __asm__ __volatile__("mfc0\t%0, $" #reg ", " #sel : "=r"(__res));      \
        __res;                                                                 \
    })

#define __write_32bit_c0_register(reg, sel, value)                            \
    do {                                                                       \
        __asm__ __volatile__("mtc0\t%z0, $" #reg ", " #sel ::"Jr"((unsigned int)(value))); \
    } while (0)

/* Clears the coprocessor 0 hazard after an mtc0 on a release-1 core. */
static inline void back_to_back_c0_hazard(void)
{
    __asm__ __volatile__(".set push\n\t.set noreorder\n\tssnop\n\tssnop\n\tssnop\n\t.set pop" ::: "memory");
}
#define irq_disable_hazard() back_to_back_c0_hazard()
#define irq_enable_hazard() back_to_back_c0_hazard()

#define read_c0_index() __read_32bit_c0_register(0, 0)
#define write_c0_index(v) __write_32bit_c0_register(0, 0, v)
#define read_c0_entrylo0() __read_32bit_c0_register(2, 0)
#define write_c0_entrylo0(v) __write_32bit_c0_register(2, 0, v)
#define read_c0_entrylo1() __read_32bit_c0_register(3, 0)
#define write_c0_entrylo1(v) __write_32bit_c0_register(3, 0, v)
#define read_c0_context() __read_32bit_c0_register(4, 0)
#define write_c0_context(v) __write_32bit_c0_register(4, 0, v)
#define read_c0_pagemask() __read_32bit_c0_register(5, 0)
#define write_c0_pagemask(v) __write_32bit_c0_register(5, 0, v)
#define read_c0_wired() __read_32bit_c0_register(6, 0)
#define write_c0_wired(v) __write_32bit_c0_register(6, 0, v)
#define read_c0_badvaddr() __read_32bit_c0_register(8, 0)
#define read_c0_count() __read_32bit_c0_register(9, 0)
#define write_c0_count(v) __write_32bit_c0_register(9, 0, v)
#define read_c0_entryhi() __read_32bit_c0_register(10, 0)
#define write_c0_entryhi(v) __write_32bit_c0_register(10, 0, v)
#define read_c0_compare() __read_32bit_c0_register(11, 0)
#define write_c0_compare(v) __write_32bit_c0_register(11, 0, v)
#define read_c0_status() __read_32bit_c0_register(12, 0)
#define write_c0_status(v) __write_32bit_c0_register(12, 0, v)
#define read_c0_cause() __read_32bit_c0_register(13, 0)
#define write_c0_cause(v) __write_32bit_c0_register(13, 0, v)
#define read_c0_epc() __read_32bit_c0_register(14, 0)
#define read_c0_prid() __read_32bit_c0_register(15, 0)
#define read_c0_ebase() __read_32bit_c0_register(15, 1)
#define write_c0_ebase(v) __write_32bit_c0_register(15, 1, v)
#define read_c0_config() __read_32bit_c0_register(16, 0)
#define read_c0_config1() __read_32bit_c0_register(16, 1)
#define read_c0_config2() __read_32bit_c0_register(16, 2)
#define read_c0_config3() __read_32bit_c0_register(16, 3)
#define read_c0_config4() __read_32bit_c0_register(16, 4)
#define read_c0_config5() __read_32bit_c0_register(16, 5)
#define write_c0_config5(v) __write_32bit_c0_register(16, 5, v)

/* The RMIPS core's register 22: configuration (0), thread control (2), CMT
 * local (3), core base (6). */
#define read_c0_rmips_config() __read_32bit_c0_register(22, 0)
#define write_c0_rmips_config(v) __write_32bit_c0_register(22, 0, v)
#define read_c0_rmips_mode() __read_32bit_c0_register(22, 1)
#define write_c0_rmips_mode(v) __write_32bit_c0_register(22, 1, v)
#define read_c0_rmips_cmt_control() __read_32bit_c0_register(22, 2)
#define write_c0_rmips_cmt_control(v) __write_32bit_c0_register(22, 2, v)
#define read_c0_rmips_cmt_local() __read_32bit_c0_register(22, 3)
#define write_c0_rmips_cmt_local(v) __write_32bit_c0_register(22, 3, v)
#define read_c0_rmips_cbr() __read_32bit_c0_register(22, 6)

#define set_c0_status(bits) write_c0_status(read_c0_status() | (bits))
#define clear_c0_cause(bits) write_c0_cause(read_c0_cause() & ~(bits))
#define clear_c0_status(bits) write_c0_status(read_c0_status() & ~(bits))

#endif /* __ASSEMBLY__ */
