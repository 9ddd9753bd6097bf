/*
 * trap_unaligned_and_aborts(): vectors for the undefined-instruction,
 * prefetch-abort and data-abort exceptions at address 0, each entering
 * unexpected_exception in the program's mode on its stack, then alignment
 * checking on (SCTLR.A, and HSCTLR.A in Hyp mode). A word access at an address that is not a multiple
 * of 4 then aborts, where a real ARMv4 would load a rotated word and QEMU
 * otherwise loads the bytes in order. Follows the procedure-call standard.
 */
        .syntax unified
        .arm
        .arch   armv4

        .section .text.trap_unaligned_and_aborts, "ax", %progbits
        .global trap_unaligned_and_aborts
        .type   trap_unaligned_and_aborts, %function
trap_unaligned_and_aborts:
        ldr     r0, .Lload_pc           @ each vector loads pc from 0x20 past itself
        adr     r1, .Lentry
        mov     r2, #0
        str     r0, [r2, #0x04]         @ undefined instruction
        str     r0, [r2, #0x0c]         @ prefetch abort
        str     r0, [r2, #0x10]         @ data abort
        str     r1, [r2, #0x24]
        str     r1, [r2, #0x2c]
        str     r1, [r2, #0x30]
        mrc     p15, 0, r0, c1, c0, 0
        orr     r0, r0, #2
        mcr     p15, 0, r0, c1, c0, 0
        @ Entered in Hyp mode (an ARMv7 core with the virtualization
        @ extensions): Hyp's own vectors (HVBAR) and control register.
        mrs     r3, cpsr
        and     r3, r3, #0x1f
        cmp     r3, #0x1a
        mcreq   p15, 4, r2, c12, c0, 0
        mrceq   p15, 4, r0, c1, c0, 0
        orreq   r0, r0, #2
        mcreq   p15, 4, r0, c1, c0, 0
        mov     pc, lr
.Lload_pc:
        ldr     pc, [pc, #0x18]
.Lentry:
        msr     cpsr_c, #0xd3           @ SVC, interrupts masked (Hyp stays Hyp)
        b       unexpected_exception
        .size   trap_unaligned_and_aborts, . - trap_unaligned_and_aborts
