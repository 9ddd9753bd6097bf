/*
 * Cache and MMU control for ARMv4 to ARMv7 processors.
 *
 * Three operations, each chosen at run time from the main ID register:
 *
 *   enable_caches   caches, write buffer and MMU (flat map) or protection
 *                   unit on; the page table goes 16 KiB below the destination
 *   clean_caches    data cache written back to the point of coherency and
 *                   instruction cache invalidated
 *   disable_caches  MMU or protection unit, data cache and write buffer off
 *
 * Register contract (the start-up sequence relies on it):
 *   r4   destination of the unpacked system image; bit 0 is caches_pending
 *        (clean methods skip their data-cache work while it is set)
 *   r4, r5, r7, r8, sp survive every call; r6 survives clean_caches and
 *   disable_caches; r10 and r11 survive disable_caches.
 *   Each operation returns to lr in the mode it was called in, uses no stack
 *   and writes no memory but the page table (enable_caches only).
 *
 * Position independent: branches and PC-relative addresses only, no state in
 * memory, so everything works before the offset table is fixed up and in a
 * relocated copy. The file assembles for ARMv4; ARMv6/ARMv7 instructions are
 * confined to methods that only run on such processors.
 *
 * Choices where the flat map would reach the ends of the address space:
 *   - The cacheable window is cut at 4 GiB: when it would extend past the top
 *     of the address space, every section from its start up to section 4095
 *     is cacheable (nothing wraps round to low sections).
 *   - When build_flat_page_table runs in the last MiB (section 4095), only
 *     that section gets the code entry; no word past the table is written.
 *   - cache_clean_v7 by address: an end of 0 means 4 GiB (the range runs to
 *     the top of the address space); start = end is an empty range, also at
 *     0; the line walk stops at the last line and never wraps.
 *     cache_clean_by_reading keeps its read-through below 4 GiB.
 */

#include "asm.h"
#include "cp15.h"

        .syntax unified
        .arm
        .arch   armv4

/* Column offsets of the entries within a row of processor_cache_table. */
#define ROW_SIZE        20
#define COLUMN_ON       8
#define COLUMN_OFF      12
#define COLUMN_CLEAN    16

/* Section descriptor bits of the flat page table. */
#define SECTION_AP_RW   0xc00   /* AP = 0b11 */
#define SECTION_XN      0x10
#define SECTION_C       0x08
#define SECTION_B       0x04
#define SECTION_TYPE    0x02
#define FLAGS_MMU       0x1e    /* XN, C, B, section */
#define FLAGS_MMU_V7    0x0e    /* C, B, section: executable */

/* ------------------------------------------------------------------------ */
        .section .text.cache_on, "ax", %progbits

/*
 * enable_caches
 * In:  r4 = destination (caches_pending clear)
 * Out: caches on as the processor's on method leaves them
 * Clobbers: r0-r3, r6, r9-r12, flags
 */
func enable_caches
        mov     r3, #COLUMN_ON
        b       cache_dispatch
endfunc enable_caches

/*
 * cache_on_pu_split: protection unit with separate instruction and data
 * settings (ARM946 class). Region 7 covers 4 GiB, cacheable and bufferable.
 * In:  lr = return address
 * Clobbers: r0, flags
 */
func cache_on_pu_split
        mov     r0, #0x3f               @ base 0, size 4 GiB, enabled
        mcr     PU_DREGION7(r0)
        mcr     PU_IREGION7(r0)
        mov     r0, #0x80               @ region 7 only
        mcr     PU_DCACHEABLE(r0)
        mcr     PU_ICACHEABLE(r0)
        mcr     PU_BUFFERABLE(r0)
        mov     r0, #0xc000             @ full access for region 7
        mcr     PU_IACCESS(r0)
        mcr     PU_DACCESS(r0)
        mov     r0, #0
        mcr     DRAIN_WB(r0)
        mcr     ICIALLU(r0)
        mcr     INV_DCACHE(r0)
        mrc     SCTLR(r0)
        orr     r0, r0, #0x1000         @ I
        orr     r0, r0, #0x2d           @ bit 5, W, C, protection unit
        mcr     SCTLR(r0)
        mov     r0, #0
        mcr     ICIALLU(r0)
        mcr     INV_DCACHE(r0)
        mov     pc, lr
endfunc cache_on_pu_split

/*
 * cache_on_pu_unified: protection unit with one set of settings and a
 * unified cache (ARM740 class).
 * In:  lr = return address
 * Clobbers: r0, flags
 */
func cache_on_pu_unified
        mov     r0, #0x3f
        mcr     PU_DREGION7(r0)
        mov     r0, #0x80
        mcr     PU_DCACHEABLE(r0)
        mcr     PU_BUFFERABLE(r0)
        mov     r0, #0xc000
        mcr     PU_DACCESS(r0)
        mov     r0, #0
        mcr     INV_IDCACHE_PU(r0)
        mrc     SCTLR(r0)
        orr     r0, r0, #0x0d           @ W, C, protection unit
        mcr     SCTLR(r0)
        mov     r0, #0
        mcr     INV_IDCACHE_PU(r0)
        mov     pc, lr
endfunc cache_on_pu_unified

/*
 * build_flat_page_table: 4096 one-to-one section entries.
 * In:  r4 = destination D (bit 0 ignored), r6 = section flags F (0x1e or 0x0e)
 * Out: r3 = table address T = (D - 16 KiB) rounded down to 16 KiB
 * Section i is inside the cacheable window when W <= i MiB < W + 256 MiB,
 * W being T rounded down to 256 KiB, then up to 1 MiB; inside entries are
 * (i << 20) | 0xc02 | F, all others (i << 20) | 0xc12. The sections holding
 * this code (c and c + 1) always get (c << 20) | 0xc04 | F.
 * Clobbers: r0-r3, r9, r12, flags; writes [T, T + 16 KiB) only
 */
func build_flat_page_table
        sub     r3, r4, #0x4000
        mov     r3, r3, lsr #14
        mov     r3, r3, lsl #14         @ T
        mov     r9, r3, lsr #18         @ T in 256 KiB units, i.e. L
        add     r9, r9, #3
        mov     r9, r9, lsr #2          @ first window section (up to 4096)
        mov     r1, r3
        mov     r2, #0                  @ section number i
1:      mov     r0, r2, lsl #20
        orr     r0, r0, #SECTION_AP_RW
        sub     r12, r2, r9             @ i - first, unsigned
        cmp     r12, #256
        orrcc   r0, r0, r6
        orrcc   r0, r0, #SECTION_TYPE
        orrcs   r0, r0, #(SECTION_XN | SECTION_TYPE)
        str     r0, [r1], #4
        add     r2, r2, #1
        cmp     r2, #4096
        bcc     1b

        adr     r0, build_flat_page_table
        mov     r0, r0, lsr #20         @ c, the section of this code
        orr     r12, r6, #SECTION_AP_RW
        orr     r12, r12, #SECTION_B
        orr     r12, r12, r0, lsl #20
        str     r12, [r3, r0, lsl #2]
        add     r0, r0, #1
        cmp     r0, #4096               @ no entry past section 4095
        addcc   r12, r12, #0x100000
        strcc   r12, [r3, r0, lsl #2]
        mov     pc, lr
endfunc build_flat_page_table

/*
 * cache_on_mmu_v6: ARMv6 with the old ID layout (ARM1136 class). Turns
 * alignment checking off and unaligned access on, then as cache_on_mmu.
 * In:  r4 = destination, lr = return address
 * Clobbers: as cache_on_mmu
 */
func cache_on_mmu_v6
        mrc     SCTLR(r0)
        bic     r0, r0, #SCTLR_A
        orr     r0, r0, #SCTLR_U
        mcr     SCTLR(r0)
        b       cache_on_mmu
endfunc cache_on_mmu_v6

/*
 * cache_on_mmu: ARMv4/v5 MMU processors. Flat map, caches, write buffer,
 * round-robin replacement.
 * In:  r4 = destination, lr = return address
 * Clobbers: r0-r3, r6, r9, r10, r12, flags
 */
func cache_on_mmu
        mov     r10, lr
        mov     r6, #FLAGS_MMU
        bl      build_flat_page_table
        mov     r0, #0
        mcr     DRAIN_WB(r0)
        mcr     TLBIALL(r0)
        mrc     SCTLR(r0)
        orr     r0, r0, #0x5000         @ I, RR
        orr     r0, r0, #0x0030         @ bits 4 and 5
        bl      mmu_on_common
        mov     r0, #0
        mcr     TLBIALL(r0)
        mov     pc, r10
endfunc cache_on_mmu

/*
 * cache_on_faraday: Faraday FA526 class.
 * In:  r4 = destination, lr = return address
 * Clobbers: r0-r3, r6, r9, r10, r12, flags
 */
func cache_on_faraday
        mov     r10, lr
        mov     r6, #FLAGS_MMU
        bl      build_flat_page_table
        mov     r0, #0
        mcr     INV_IDCACHE(r0)
        mcr     DRAIN_WB(r0)
        mcr     TLBIALL(r0)
        mrc     SCTLR(r0)
        orr     r0, r0, #0x1000         @ I
        bl      mmu_on_common
        mov     r0, #0
        mcr     TLBIALL(r0)
        mov     pc, r10
endfunc cache_on_faraday

/*
 * cache_on_mmu_v7: processors of the CPUID scheme. With a VMSA (ID_MMFR0
 * bits 3:0 not 0) a flat map whose cacheable window is executable and
 * everything else execute-never, domain 0 client; without one only the
 * caches go on (M kept, no table, no translation register written).
 * In:  r4 = destination, lr = return address
 * Clobbers: r0-r3, r6, r9-r12, flags
 */
        .arch   armv7-a
func cache_on_mmu_v7
        mov     r10, lr
        mrc     SCTLR(r0)
        tst     r0, #SCTLR_CP15BEN
        bne     1f
        orr     r0, r0, #SCTLR_CP15BEN  @ enable the CP15 barriers used below
        mcr     SCTLR(r0)
        isb
1:      mrc     ID_MMFR0(r11)
        ands    r11, r11, #0xf          @ r11 != 0: VMSA
        movne   r6, #FLAGS_MMU_V7
        blne    build_flat_page_table   @ r3 = T
        mov     r0, #0
        mcr     CP15DSB(r0)
        teq     r11, #0
        mcrne   TLBIALL(r0)
        mrc     SCTLR(r0)
        bic     r0, r0, #SCTLR_TRE
        orr     r0, r0, #0x5000         @ I, RR
        orr     r0, r0, #0x003c         @ CP15BEN, bit 4, W, C
        bic     r0, r0, #SCTLR_A
        orr     r0, r0, #SCTLR_U
        teq     r11, #0
        beq     2f
        orr     r0, r0, #SCTLR_M
        mrc     TTBCR(r1)
        bic     r1, r1, #0x80000000     @ EAE: short descriptors
        bic     r1, r1, #0x17           @ PD0, N: TTBR0 alone
        mcr     TTBR0(r3)
        mvn     r2, #2                  @ domain 0 client, 1-15 manager
        mcr     DACR(r2)
        mcr     TTBCR(r1)
2:      mov     r1, #0
        mcr     CP15ISB(r1)
        mcr     SCTLR(r0)
        mrc     SCTLR(r0)
        mcr     CP15ISB(r1)
        mov     pc, r10
endfunc cache_on_mmu_v7
        .arch   armv4

/*
 * mmu_on_common: common finish of cache_on_mmu and cache_on_faraday.
 * In:  r0 = control value V, r3 = table address T, lr = return address
 * Out: SCTLR = V | M | C | W, TTBR0 = T, DACR = all managers
 * The SCTLR write, its read-back and the return sit at the start of one
 * 32-byte block, so they are fetched together while translation switches on;
 * the return address depends on the value read back.
 * Clobbers: r0, r1, flags
 */
        .balign 32
        .rept   6                       @ puts the branch 24 bytes before a block
        nop
        .endr
func mmu_on_common
        orr     r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
        mcr     TTBR0(r3)
        mvn     r1, #0
        mcr     DACR(r1)
        b       2f
        .rept   5
        nop
        .endr
        .balign 32
2:      mcr     SCTLR(r0)
        mrc     SCTLR(r0)
        sub     pc, lr, r0, lsr #32
endfunc mmu_on_common

/* ------------------------------------------------------------------------ */
        .section .text.cache_core, "ax", %progbits

/*
 * cache_dispatch: enter the processor's method of one column.
 * In:  r3 = column offset within a row (COLUMN_ON, COLUMN_OFF, COLUMN_CLEAN),
 *      lr = the operation caller's return address (the method returns there)
 * Out: r9 = MIDR, handed to the method
 * Clobbers: r1, r2, r9, r12, flags (before the method runs)
 */
func cache_dispatch
        mrc     MIDR(r9)
        adr     r12, processor_cache_table
1:      ldmia   r12, {r1, r2}           @ value, mask
        eor     r1, r1, r9
        tst     r1, r2
        addne   r12, r12, #ROW_SIZE
        bne     1b                      @ the last row has mask 0
        add     pc, r12, r3
endfunc cache_dispatch

/* One row: MIDR value, mask, then an instruction per column. */
        .macro  proc_entry method
        .ifc    \method, none
        mov     pc, lr
        .else
        b       \method
        .endif
        .endm

        .macro  proc_row value, mask, on, off, clean
        .word   \value, \mask
        proc_entry \on
        proc_entry \off
        proc_entry \clean
        .endm

        .global processor_cache_table
        .hidden processor_cache_table
        .type   processor_cache_table, %object
processor_cache_table:
        @        value       mask        on                   off                   clean
        proc_row 0x41000000, 0xff00f000, none,                none,                 none                    @ ARM, pre-ARM7 layout
        proc_row 0x41007000, 0xfff8fe00, none,                none,                 none                    @ ARM7, ARMv3
        proc_row 0x41807200, 0xffffff00, cache_on_mmu,        cache_off_mmu,        none                    @ ARM720T
        proc_row 0x41007400, 0xff00ff00, cache_on_pu_unified, cache_off_pu_unified, cache_clean_pu_unified  @ ARM74x
        proc_row 0x41009400, 0xff00ff00, cache_on_pu_split,   cache_off_pu_split,   cache_clean_pu_split    @ ARM94x
        proc_row 0x41069260, 0xff0ffff0, cache_on_mmu,        cache_off_mmu,        cache_clean_test_loop   @ ARM926EJ-S
        proc_row 0x00007000, 0x0000f000, none,                none,                 none                    @ other ARM7 layout
        proc_row 0x4401a100, 0xffffffe0, cache_on_mmu,        cache_off_mmu,        cache_clean_by_reading  @ SA-110, SA-1100
        proc_row 0x6901b110, 0xfffffff0, cache_on_mmu,        cache_off_mmu,        cache_clean_by_reading  @ SA-1110
        proc_row 0x56056900, 0xffffff00, cache_on_mmu,        cache_off_mmu,        cache_clean_by_reading  @ Marvell 0x69x
        proc_row 0x56158000, 0xfffff000, cache_on_mmu,        cache_off_mmu,        cache_clean_test_loop   @ Marvell 0x8xx
        proc_row 0x56050000, 0xff0f0000, cache_on_mmu,        cache_off_mmu,        cache_clean_test_loop   @ other Marvell ARMv5TE
        proc_row 0x66015261, 0xff01fff1, cache_on_faraday,    cache_off_mmu,        cache_clean_faraday     @ FA526
        proc_row 0x00020000, 0x000f0000, cache_on_mmu,        cache_off_mmu,        cache_clean_by_reading  @ ARMv4T
        proc_row 0x00050000, 0x000f0000, cache_on_mmu,        cache_off_mmu,        cache_clean_by_reading  @ ARMv5TE
        proc_row 0x00060000, 0x000f0000, cache_on_mmu,        cache_off_mmu,        cache_clean_test_loop   @ ARMv5TEJ
        proc_row 0x0007b000, 0x000ff000, cache_on_mmu_v6,     cache_off_mmu,        cache_clean_v6          @ ARMv6, old layout
        proc_row 0x000f0000, 0x000f0000, cache_on_mmu_v7,     cache_off_mmu_v7,     cache_clean_v7          @ CPUID scheme
        proc_row 0x00000000, 0x00000000, none,                none,                 none                    @ everything else
        .size   processor_cache_table, . - processor_cache_table

/*
 * disable_caches
 * Out: MMU or protection unit, data cache and write buffer off (I kept)
 * Clobbers: r0-r3, r9, r12, flags
 */
func disable_caches
        mov     r3, #COLUMN_OFF
        b       cache_dispatch
endfunc disable_caches

/*
 * cache_off_mmu: M, C, W off; caches invalidated; TLBs invalidated.
 * Clobbers: r0, flags
 */
func cache_off_mmu
        mrc     SCTLR(r0)
        bic     r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
        mcr     SCTLR(r0)
        mov     r0, #0
        mcr     INV_IDCACHE(r0)
        mcr     TLBIALL(r0)
        mov     pc, lr
endfunc cache_off_mmu

/*
 * cache_off_mmu_v7: M, C off; TLBs and branch predictors invalidated.
 * The CP15 barriers need CP15BEN, which the on and clean methods set.
 * Clobbers: r0, flags
 */
func cache_off_mmu_v7
        mrc     SCTLR(r0)
        bic     r0, r0, #(SCTLR_M | SCTLR_C)
        mcr     SCTLR(r0)
        mov     r0, #0
        mcr     TLBIALL(r0)
        mcr     BPIALL(r0)
        mcr     CP15DSB(r0)
        mcr     CP15ISB(r0)
        mov     pc, lr
endfunc cache_off_mmu_v7

/*
 * cache_off_pu_split: protection unit, C, W off; write buffer drained,
 * data then instruction cache invalidated.
 * Clobbers: r0, flags
 */
func cache_off_pu_split
        mrc     SCTLR(r0)
        bic     r0, r0, #0x0d
        mcr     SCTLR(r0)
        mov     r0, #0
        mcr     DRAIN_WB(r0)
        mcr     INV_DCACHE(r0)
        mcr     ICIALLU(r0)
        mov     pc, lr
endfunc cache_off_pu_split

/*
 * cache_off_pu_unified: protection unit, C, W off; cache invalidated.
 * Clobbers: r0, flags
 */
func cache_off_pu_unified
        mrc     SCTLR(r0)
        bic     r0, r0, #0x0d
        mcr     SCTLR(r0)
        mov     r0, #0
        mcr     INV_IDCACHE_PU(r0)
        mov     pc, lr
endfunc cache_off_pu_unified

/*
 * clean_caches
 * In:  r0 = start, r1 = end of the range [start, end) (only cache_clean_v7
 *      uses it), r4 bit 0 = caches_pending
 * Clobbers: r0-r3, r9-r12, flags
 */
func clean_caches
        mov     r11, r1                 @ the dispatcher overwrites r1
        mov     r3, #COLUMN_CLEAN
        b       cache_dispatch
endfunc clean_caches

/*
 * cache_clean_v7: by address to the point of coherency over [r0, r11)
 * (r11 = 0: up to 4 GiB), or
 * the whole data cache when ID_MMFR1 reports whole-cache operations; then
 * the instruction cache. Data-cache work is skipped while caches_pending.
 * In:  r0 = start, r11 = end, r4 bit 0 = caches_pending
 * Clobbers: r0-r3, r11, flags
 */
        .arch   armv7-a
func cache_clean_v7
        mrc     SCTLR(r1)
        tst     r1, #SCTLR_CP15BEN
        bne     1f
        orr     r1, r1, #SCTLR_CP15BEN
        mcr     SCTLR(r1)
        isb
1:      tst     r4, #1
        bne     3f
        mrc     ID_MMFR1(r1)
        tst     r1, #0x000f0000
        movne   r1, #0
        mcrne   CLEAN_INV_DCACHE(r1)
        bne     3f
        cmp     r0, r11                 @ empty range: no line
        beq     3f
        mrc     CTR(r1)
        mov     r1, r1, lsr #16
        and     r1, r1, #0xf
        mov     r2, #4
        mov     r2, r2, lsl r1          @ smallest data-cache line
        sub     r3, r2, #1
        bic     r0, r0, r3              @ first line
        sub     r11, r11, #1            @ end 0 stands for 4 GiB
        bic     r11, r11, r3            @ last line
        cmp     r11, r0
        bcc     3f                      @ last below first: no line
2:      mcr     DCCIMVAC(r0)
        cmp     r0, r11
        addcc   r0, r0, r2              @ never past the last line
        bcc     2b
3:      mov     r1, #0
        mcr     CP15DSB(r1)
        mcr     ICIALLU(r1)
        mcr     CP15DSB(r1)
        mcr     CP15ISB(r1)
        mov     pc, lr
endfunc cache_clean_v7
        .arch   armv4

/*
 * cache_clean_v6: whole data and unified caches (unless caches_pending),
 * instruction cache, write buffer.
 * Clobbers: r1, flags
 */
func cache_clean_v6
        mov     r1, #0
        tst     r4, #1
        mcreq   CLEAN_INV_DCACHE(r1)
        mcr     ICIALLU(r1)
        mcreq   CLEAN_INV_UCACHE(r1)
        mcr     DRAIN_WB(r1)
        mov     pc, lr
endfunc cache_clean_v6

/*
 * cache_clean_test_loop: test, clean and invalidate until nothing is dirty.
 * Clobbers: r1, flags
 */
func cache_clean_test_loop
        tst     r4, #1
        movne   pc, lr
1:      mrc     TEST_CLEAN_INV_DCACHE(APSR_nzcv)
        bne     1b
        mov     r1, #0
        mcr     ICIALLU(r1)
        mcr     DRAIN_WB(r1)
        mov     pc, lr
endfunc cache_clean_test_loop

/*
 * cache_clean_by_reading: evicts dirty lines by reading S bytes, one word
 * per step, from this code's address rounded down to 64 bytes (moved down
 * when that would run past 4 GiB). S and step come from CTR, or are 64 KiB
 * and 32 bytes when CTR reads as MIDR (no cache type register).
 * In:  r9 = MIDR (from the dispatcher), r4 bit 0 = caches_pending
 * Clobbers: r0-r3, r12, flags
 */
func cache_clean_by_reading
        tst     r4, #1
        movne   pc, lr
        mrc     CTR(r3)
        teq     r3, r9
        moveq   r1, #0x10000
        moveq   r2, #32
        beq     1f
        mov     r12, r3, lsr #18
        and     r12, r12, #7
        mov     r1, #0x400
        mov     r1, r1, lsl r12         @ 1 KiB << size
        tst     r3, #(1 << 14)
        addne   r1, r1, r1, lsr #1      @ M bit: half as much again
        mov     r12, r3, lsr #12
        and     r12, r12, #3
        mov     r2, #8
        mov     r2, r2, lsl r12         @ line length
1:      adr     r0, cache_clean_by_reading
        bic     r0, r0, #63
        rsb     r12, r1, #0             @ 4 GiB - S
        cmp     r0, r12
        movhi   r0, r12
2:      ldr     r3, [r0], r2
        subs    r1, r1, r2
        bhi     2b
        mov     r1, #0
        mcr     ICIALLU(r1)
        mcr     INV_DCACHE(r1)
        mcr     DRAIN_WB(r1)
        mov     pc, lr
endfunc cache_clean_by_reading

/*
 * cache_clean_faraday: whole data cache, instruction cache, write buffer.
 * Clobbers: r1, flags
 */
func cache_clean_faraday
        tst     r4, #1
        movne   pc, lr
        mov     r1, #0
        mcr     CLEAN_INV_DCACHE(r1)
        mcr     ICIALLU(r1)
        mcr     DRAIN_WB(r1)
        mov     pc, lr
endfunc cache_clean_faraday

/*
 * cache_clean_pu_split: every data-cache entry by index (segments 7 to 0,
 * indices 63 to 0), then instruction cache and write buffer.
 * Clobbers: r1-r3, flags
 */
func cache_clean_pu_split
        tst     r4, #1
        movne   pc, lr
        mov     r1, #7                  @ segment
1:      mov     r2, #63                 @ index
2:      mov     r3, r2, lsl #26
        orr     r3, r3, r1, lsl #5
        mcr     DCCISW_INDEX(r3)
        subs    r2, r2, #1
        bpl     2b
        subs    r1, r1, #1
        bpl     1b
        mov     r1, #0
        mcr     ICIALLU(r1)
        mcr     DRAIN_WB(r1)
        mov     pc, lr
endfunc cache_clean_pu_split

/*
 * cache_clean_pu_unified: the (write-through) unified cache invalidated.
 * Clobbers: r1, flags
 */
func cache_clean_pu_unified
        tst     r4, #1
        movne   pc, lr
        mov     r1, #0
        mcr     INV_IDCACHE_PU(r1)
        mov     pc, lr
endfunc cache_clean_pu_unified
