/*
 * Hyp-mode gate.
 *
 * While still in Hyp mode, hyp_gate_install puts the Hyp configuration into
 * a neutral state and points HVBAR at hyp_gate_vectors. Code in a non-Hyp
 * mode can then ask the gate, by HVC #0, to move the Hyp vector base or to
 * continue at an address in Hyp mode:
 *
 *   r0 = HYP_GATE_SET_VECTORS (0), r1 = base   HVBAR = base, r0 = 0
 *   r0 = HYP_GATE_JUMP (1), r1 = address       continue there in Hyp mode
 *   any other r0                               r0 = HYP_GATE_BAD_CALL
 *
 * Position independent (PC-relative only), no state in memory: works before
 * the offset table is fixed up and in a relocated copy. The file assembles
 * for ARMv4; Hyp instructions run only once the processor is known to have
 * the virtualisation extensions.
 */

#include "asm.h"
#include "cp15.h"

#define HYP_GATE_SET_VECTORS    0
#define HYP_GATE_JUMP           1
#define HYP_GATE_BAD_CALL       0x0badca11

        .syntax unified
        .arm
        .arch   armv4
        .section .text.hyp_gate, "ax", %progbits

/*
 * hyp_gate_install
 * Returns at once, having changed nothing but r4 and the flags, unless the
 * processor is in Hyp mode. In Hyp mode: HVBAR = hyp_gate_vectors; HCR,
 * HCPTR, HSTR, HSCTLR = 0; HDCR keeps bits 4:0 only; SCTLR gets CP15BEN and
 * loses ITD, SED, WXN, UWXN; VPIDR = MIDR, VMPIDR = MPIDR; with the GIC
 * system-register interface (ID_PFR1 bits 31:28) ICC_HSRE gets SRE and
 * Enable, and ICH_HCR = 0 when SRE reads back as 1.
 * In:  lr = return address, any mode
 * Keeps: r0-r3, r5, r6, r8-r12, sp
 * Clobbers: r4, r7, flags
 */
func hyp_gate_install
        mrs     r4, cpsr
        and     r4, r4, #PSR_MODE_MASK
        teq     r4, #PSR_MODE_HYP
        movne   pc, lr

        .arch   armv7-a
        .arch_extension virt
        adr     r4, hyp_gate_vectors
        mcr     HVBAR(r4)
        mov     r4, #0
        mcr     HCR(r4)
        mcr     HCPTR(r4)
        mcr     HSTR(r4)
        mcr     HSCTLR(r4)
        mrc     HDCR(r4)
        and     r4, r4, #0x1f           @ HPMN: counters left to the other modes
        mcr     HDCR(r4)
        mrc     SCTLR(r4)
        orr     r4, r4, #SCTLR_CP15BEN
        bic     r4, r4, #0x180          @ ITD, SED
        bic     r4, r4, #0x180000       @ WXN, UWXN
        mcr     SCTLR(r4)
        mrc     MIDR(r4)
        mcr     VPIDR(r4)
        mrc     MPIDR(r4)
        mcr     VMPIDR(r4)
        mrc     ID_PFR1(r4)
        tst     r4, #0xf0000000         @ GIC system-register interface?
        beq     1f
        mrc     ICC_HSRE(r4)
        orr     r4, r4, #9              @ SRE, Enable
        mcr     ICC_HSRE(r4)
        isb
        mrc     ICC_HSRE(r4)
        tst     r4, #1
        movne   r7, #0
        mcrne   ICH_HCR(r7)
1:      isb
        mov     pc, lr
        .arch   armv4
endfunc hyp_gate_install

/*
 * hyp_gate_set_vectors: HVBAR = r0 through the gate, from a non-Hyp mode.
 * In Hyp mode the HVC is taken at offset 0x08 of the current Hyp vectors.
 * In:  r0 = new Hyp vector base (32-byte aligned)
 * Out: r0 = the gate's result (0)
 * Clobbers: r1
 */
        .arch   armv7-a
        .arch_extension virt
func hyp_gate_set_vectors
        mov     r1, r0
        mov     r0, #HYP_GATE_SET_VECTORS
        hvc     #0
        mov     pc, lr
endfunc hyp_gate_set_vectors

/*
 * hyp_gate_jump: continue at r0 in Hyp mode (bit 0 selects Thumb state).
 * In:  r0 = address
 * Does not return while the gate serves HVC; otherwise returns the
 * result in r0.
 * Clobbers: r1
 */
func hyp_gate_jump
        mov     r1, r0
        mov     r0, #HYP_GATE_JUMP
        hvc     #0
        mov     pc, lr
endfunc hyp_gate_jump

/*
 * hyp_gate_vectors: Hyp vector table; everything but an HVC from a non-Hyp
 * mode (the Hyp trap entry) spins forever.
 */
        .balign 32
func hyp_gate_vectors
        b       .                       @ 0x00 not used in Hyp mode
        b       .                       @ 0x04 undefined instruction
        b       .                       @ 0x08 HVC in Hyp mode
        b       .                       @ 0x0c prefetch abort
        b       .                       @ 0x10 data abort
        b       hyp_gate_call           @ 0x14 Hyp trap: HVC from a non-Hyp mode
        b       .                       @ 0x18 IRQ
        b       .                       @ 0x1c FIQ
endfunc hyp_gate_vectors

/*
 * Call handler, in Hyp mode with the caller's r0 (call code) and r1.
 * Touches r0 and HVBAR only.
 */
hyp_gate_call:
        teq     r0, #HYP_GATE_SET_VECTORS
        mcreq   HVBAR(r1)
        ereteq                          @ r0 is already 0
        teq     r0, #HYP_GATE_JUMP
        moveq   pc, r1                  @ ARMv7: a move to pc interworks
        movw    r0, #(HYP_GATE_BAD_CALL & 0xffff)
        movt    r0, #(HYP_GATE_BAD_CALL >> 16)
        eret
        .size   hyp_gate_call, . - hyp_gate_call
        .arch   armv4
