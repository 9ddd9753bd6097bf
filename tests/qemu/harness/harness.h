// Boot-stage harness: the plan that harness_main builds from the
// semihosting command line and harness_start.S carries out.
#pragma once

#include <stdint.h>

enum harness_road : uint32_t {
    road_bare = 0,    // enter the image's first byte in plan.mode
    road_uefi = 1,    // call start_from_uefi (dest, tree, tree size)
    road_direct = 2,  // build the flat page table, enter a system image
};

enum harness_mmu : uint32_t {
    mmu_off = 0,
    mmu_on = 1,
};

// Offsets are used by harness_start.S; keep them in step.
struct harness_plan {
    uint32_t regs[13];     // 0x00 r0..r12 at the entry
    uint32_t entry;        // 0x34 address jumped to
    uint32_t road;         // 0x38
    uint32_t mode;         // 0x3c CPSR mode field of the bare entry
    uint32_t mmu;          // 0x40 uefi road: MMU (Hyp MMU in Hyp) on first
    uint32_t table;        // 0x44 16 KiB-aligned page-table space for mmu_on
    uint32_t cpsr_flags;   // 0x48 I/F/A bits set at the bare entry
};

static_assert(sizeof(harness_plan) == 0x4c, "layout shared with harness_start.S");

extern "C" {
// Fills `plan`; returns 0, or prints why not and returns a nonzero status.
uint32_t harness_main(harness_plan *plan, uint32_t board, uint32_t tree, uint32_t table_space);
// Semihosting call: r0 = op, r1 = arg; result in r0.
uint32_t semihost(uint32_t op, const void *arg);
[[noreturn]] void harness_exit(uint32_t status);
}
