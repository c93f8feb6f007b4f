// The asynchronous SDR timing modes 0 to 5 of ONFI chips, in picoseconds,
// for controller drivers that program their bus timings from a chip's
// timing mode.
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/mtd/nand.h>

namespace {

constexpr u64 kNs = 1000;

const struct nand_sdr_timings onfi_sdr_timings[] = {
    // Mode 0
    {.tALH_min = 20 * kNs, .tADL_min = 200 * kNs, .tALS_min = 50 * kNs, .tAR_min = 25 * kNs, .tCEA_max = 100 * kNs,
     .tCEH_min = 20 * kNs, .tCH_min = 20 * kNs, .tCHZ_max = 100 * kNs, .tCLH_min = 20 * kNs, .tCLR_min = 20 * kNs,
     .tCLS_min = 50 * kNs, .tCOH_min = 0, .tCS_min = 70 * kNs, .tDH_min = 20 * kNs, .tDS_min = 40 * kNs,
     .tFEAT_max = 1000 * kNs, .tIR_min = 10 * kNs, .tITC_max = 1000 * kNs, .tRC_min = 100 * kNs,
     .tREA_max = 40 * kNs, .tREH_min = 30 * kNs, .tRHOH_min = 0, .tRHW_min = 200 * kNs, .tRHZ_max = 200 * kNs,
     .tRLOH_min = 0, .tRP_min = 50 * kNs, .tRR_min = 40 * kNs, .tRST_max = 250000000ULL * kNs,
     .tWB_max = 200 * kNs, .tWC_min = 100 * kNs, .tWH_min = 30 * kNs, .tWHR_min = 120 * kNs, .tWP_min = 50 * kNs,
     .tWW_min = 100 * kNs},
    // Mode 1
    {.tALH_min = 10 * kNs, .tADL_min = 100 * kNs, .tALS_min = 25 * kNs, .tAR_min = 10 * kNs, .tCEA_max = 45 * kNs,
     .tCEH_min = 20 * kNs, .tCH_min = 10 * kNs, .tCHZ_max = 50 * kNs, .tCLH_min = 10 * kNs, .tCLR_min = 10 * kNs,
     .tCLS_min = 25 * kNs, .tCOH_min = 15 * kNs, .tCS_min = 35 * kNs, .tDH_min = 10 * kNs, .tDS_min = 20 * kNs,
     .tFEAT_max = 1000 * kNs, .tIR_min = 0, .tITC_max = 1000 * kNs, .tRC_min = 50 * kNs, .tREA_max = 30 * kNs,
     .tREH_min = 15 * kNs, .tRHOH_min = 15 * kNs, .tRHW_min = 100 * kNs, .tRHZ_max = 100 * kNs, .tRLOH_min = 0,
     .tRP_min = 25 * kNs, .tRR_min = 20 * kNs, .tRST_max = 500000ULL * kNs, .tWB_max = 100 * kNs,
     .tWC_min = 45 * kNs, .tWH_min = 15 * kNs, .tWHR_min = 80 * kNs, .tWP_min = 25 * kNs, .tWW_min = 100 * kNs},
    // Mode 2
    {.tALH_min = 10 * kNs, .tADL_min = 100 * kNs, .tALS_min = 15 * kNs, .tAR_min = 10 * kNs, .tCEA_max = 30 * kNs,
     .tCEH_min = 20 * kNs, .tCH_min = 10 * kNs, .tCHZ_max = 50 * kNs, .tCLH_min = 10 * kNs, .tCLR_min = 10 * kNs,
     .tCLS_min = 15 * kNs, .tCOH_min = 15 * kNs, .tCS_min = 25 * kNs, .tDH_min = 5 * kNs, .tDS_min = 15 * kNs,
     .tFEAT_max = 1000 * kNs, .tIR_min = 0, .tITC_max = 1000 * kNs, .tRC_min = 35 * kNs, .tREA_max = 25 * kNs,
     .tREH_min = 15 * kNs, .tRHOH_min = 15 * kNs, .tRHW_min = 100 * kNs, .tRHZ_max = 100 * kNs, .tRLOH_min = 0,
     .tRP_min = 17 * kNs, .tRR_min = 20 * kNs, .tRST_max = 500000ULL * kNs, .tWB_max = 100 * kNs,
     .tWC_min = 35 * kNs, .tWH_min = 15 * kNs, .tWHR_min = 80 * kNs, .tWP_min = 17 * kNs, .tWW_min = 100 * kNs},
    // Mode 3
    {.tALH_min = 5 * kNs, .tADL_min = 100 * kNs, .tALS_min = 10 * kNs, .tAR_min = 10 * kNs, .tCEA_max = 25 * kNs,
     .tCEH_min = 20 * kNs, .tCH_min = 5 * kNs, .tCHZ_max = 50 * kNs, .tCLH_min = 5 * kNs, .tCLR_min = 10 * kNs,
     .tCLS_min = 10 * kNs, .tCOH_min = 15 * kNs, .tCS_min = 25 * kNs, .tDH_min = 5 * kNs, .tDS_min = 10 * kNs,
     .tFEAT_max = 1000 * kNs, .tIR_min = 0, .tITC_max = 1000 * kNs, .tRC_min = 30 * kNs, .tREA_max = 20 * kNs,
     .tREH_min = 10 * kNs, .tRHOH_min = 15 * kNs, .tRHW_min = 100 * kNs, .tRHZ_max = 100 * kNs, .tRLOH_min = 0,
     .tRP_min = 15 * kNs, .tRR_min = 20 * kNs, .tRST_max = 500000ULL * kNs, .tWB_max = 100 * kNs,
     .tWC_min = 30 * kNs, .tWH_min = 10 * kNs, .tWHR_min = 60 * kNs, .tWP_min = 15 * kNs, .tWW_min = 100 * kNs},
    // Mode 4
    {.tALH_min = 5 * kNs, .tADL_min = 70 * kNs, .tALS_min = 10 * kNs, .tAR_min = 10 * kNs, .tCEA_max = 25 * kNs,
     .tCEH_min = 20 * kNs, .tCH_min = 5 * kNs, .tCHZ_max = 30 * kNs, .tCLH_min = 5 * kNs, .tCLR_min = 10 * kNs,
     .tCLS_min = 10 * kNs, .tCOH_min = 15 * kNs, .tCS_min = 20 * kNs, .tDH_min = 5 * kNs, .tDS_min = 10 * kNs,
     .tFEAT_max = 1000 * kNs, .tIR_min = 0, .tITC_max = 1000 * kNs, .tRC_min = 25 * kNs, .tREA_max = 20 * kNs,
     .tREH_min = 10 * kNs, .tRHOH_min = 15 * kNs, .tRHW_min = 100 * kNs, .tRHZ_max = 100 * kNs,
     .tRLOH_min = 5 * kNs, .tRP_min = 12 * kNs, .tRR_min = 20 * kNs, .tRST_max = 500000ULL * kNs,
     .tWB_max = 100 * kNs, .tWC_min = 25 * kNs, .tWH_min = 10 * kNs, .tWHR_min = 60 * kNs, .tWP_min = 12 * kNs,
     .tWW_min = 100 * kNs},
    // Mode 5
    {.tALH_min = 5 * kNs, .tADL_min = 70 * kNs, .tALS_min = 10 * kNs, .tAR_min = 10 * kNs, .tCEA_max = 25 * kNs,
     .tCEH_min = 20 * kNs, .tCH_min = 5 * kNs, .tCHZ_max = 30 * kNs, .tCLH_min = 5 * kNs, .tCLR_min = 10 * kNs,
     .tCLS_min = 10 * kNs, .tCOH_min = 15 * kNs, .tCS_min = 15 * kNs, .tDH_min = 5 * kNs, .tDS_min = 7 * kNs,
     .tFEAT_max = 1000 * kNs, .tIR_min = 0, .tITC_max = 1000 * kNs, .tRC_min = 20 * kNs, .tREA_max = 16 * kNs,
     .tREH_min = 7 * kNs, .tRHOH_min = 15 * kNs, .tRHW_min = 100 * kNs, .tRHZ_max = 100 * kNs,
     .tRLOH_min = 5 * kNs, .tRP_min = 10 * kNs, .tRR_min = 20 * kNs, .tRST_max = 500000ULL * kNs,
     .tWB_max = 100 * kNs, .tWC_min = 20 * kNs, .tWH_min = 7 * kNs, .tWHR_min = 60 * kNs, .tWP_min = 10 * kNs,
     .tWW_min = 100 * kNs},
};

}  // namespace

extern "C" const struct nand_sdr_timings *onfi_async_timing_mode_to_sdr_timings(int mode)
{
    if (mode < 0 || mode >= static_cast<int>(sizeof(onfi_sdr_timings) / sizeof(onfi_sdr_timings[0])))
        return static_cast<const struct nand_sdr_timings *>(ERR_PTR(-EINVAL));
    return &onfi_sdr_timings[mode];
}
