/*
 * Coprocessor 15 registers and operations, each named once.
 *
 * Every name expands to the operand list of an mrc/mcr instruction with the
 * general-purpose register given as argument:
 *
 *     mrc     SCTLR(r0)           @ read the system control register
 *     mcr     TLBIALL(r0)         @ invalidate the TLBs (r0 is ignored)
 *
 * For assembler files only (include from .S, which runs the C preprocessor).
 */
#ifndef TAVRO_BOOT_CP15_H
#define TAVRO_BOOT_CP15_H

/* Identification */
#define MIDR(rt)        p15, 0, rt, c0, c0, 0   /* main ID */
#define CTR(rt)         p15, 0, rt, c0, c0, 1   /* cache type */
#define MPIDR(rt)       p15, 0, rt, c0, c0, 5   /* multiprocessor affinity */
#define ID_PFR1(rt)     p15, 0, rt, c0, c1, 1   /* processor feature 1 */
#define ID_MMFR0(rt)    p15, 0, rt, c0, c1, 4   /* memory model feature 0 */
#define ID_MMFR1(rt)    p15, 0, rt, c0, c1, 5   /* memory model feature 1 */

/* System control, translation */
#define SCTLR(rt)       p15, 0, rt, c1, c0, 0
#define TTBR0(rt)       p15, 0, rt, c2, c0, 0
#define TTBCR(rt)       p15, 0, rt, c2, c0, 2
#define DACR(rt)        p15, 0, rt, c3, c0, 0

/* Protection unit (ARMv4/v5 PU processors) */
#define PU_DCACHEABLE(rt)   p15, 0, rt, c2, c0, 0   /* data (or unified) cacheable bits */
#define PU_ICACHEABLE(rt)   p15, 0, rt, c2, c0, 1   /* instruction cacheable bits */
#define PU_BUFFERABLE(rt)   p15, 0, rt, c3, c0, 0   /* write-buffer bits */
#define PU_DACCESS(rt)      p15, 0, rt, c5, c0, 0   /* data (or unified) access permission */
#define PU_IACCESS(rt)      p15, 0, rt, c5, c0, 1   /* instruction access permission */
#define PU_DREGION7(rt)     p15, 0, rt, c6, c7, 0   /* region 7 base and size, data or unified */
#define PU_IREGION7(rt)     p15, 0, rt, c6, c7, 1   /* region 7 base and size, instruction */

/* Cache maintenance */
#define INV_IDCACHE_PU(rt)  p15, 0, rt, c7, c0, 0   /* invalidate the unified PU cache */
#define ICIALLU(rt)         p15, 0, rt, c7, c5, 0   /* invalidate the instruction cache */
#define BPIALL(rt)          p15, 0, rt, c7, c5, 6   /* invalidate the branch predictors */
#define INV_DCACHE(rt)      p15, 0, rt, c7, c6, 0   /* invalidate the data cache */
#define INV_IDCACHE(rt)     p15, 0, rt, c7, c7, 0   /* invalidate instruction and data caches */
#define CLEAN_INV_DCACHE(rt)    p15, 0, rt, c7, c14, 0  /* clean and invalidate the whole data cache */
#define DCCIMVAC(rt)        p15, 0, rt, c7, c14, 1  /* clean and invalidate a line by address */
#define DCCISW_INDEX(rt)    p15, 0, rt, c7, c14, 2  /* clean and invalidate an entry by index */
#define TEST_CLEAN_INV_DCACHE(rt) p15, 0, rt, c7, c14, 3 /* Z set once nothing is dirty */
#define CLEAN_INV_UCACHE(rt)    p15, 0, rt, c7, c15, 0  /* clean and invalidate the unified cache */

/* TLB */
#define TLBIALL(rt)         p15, 0, rt, c8, c7, 0   /* invalidate instruction and data TLBs */

/* Barriers, CP15 forms (ARMv6 and ARMv7; c7, c10, 4 drains the write buffer before) */
#define CP15DSB(rt)         p15, 0, rt, c7, c10, 4
#define DRAIN_WB(rt)        p15, 0, rt, c7, c10, 4
#define CP15ISB(rt)         p15, 0, rt, c7, c5, 4

/* Virtualisation extensions (Hyp mode) */
#define VPIDR(rt)       p15, 4, rt, c0, c0, 0
#define VMPIDR(rt)      p15, 4, rt, c0, c0, 5
#define HSCTLR(rt)      p15, 4, rt, c1, c0, 0
#define HCR(rt)         p15, 4, rt, c1, c1, 0
#define HDCR(rt)        p15, 4, rt, c1, c1, 1
#define HCPTR(rt)       p15, 4, rt, c1, c1, 2
#define HSTR(rt)        p15, 4, rt, c1, c1, 3
#define HVBAR(rt)       p15, 4, rt, c12, c0, 0
#define ICC_HSRE(rt)    p15, 4, rt, c12, c9, 5
#define ICH_HCR(rt)     p15, 4, rt, c12, c11, 0

/* Bits */
#define SCTLR_M         (1 << 0)
#define SCTLR_A         (1 << 1)
#define SCTLR_C         (1 << 2)
#define SCTLR_W         (1 << 3)
#define SCTLR_CP15BEN   (1 << 5)
#define SCTLR_I         (1 << 12)
#define SCTLR_RR        (1 << 14)
#define SCTLR_U         (1 << 22)
#define SCTLR_TRE       (1 << 28)

#define PSR_MODE_MASK   0x1f
#define PSR_MODE_SVC    0x13
#define PSR_MODE_HYP    0x1a

#endif
