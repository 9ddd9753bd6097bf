/*
 * System calls and entry of the user-mode ARM test program: a static Linux
 * EABI program that qemu-arm runs, without a C library.
 */
        .syntax unified
        .arm
        .arch   armv4

/*
 * linux_call(number, a, b, c, d, e, f): one system call with up to six
 * arguments; returns r0 (a negative errno on failure). Follows the
 * procedure-call standard (r4, r5 and r7 saved).
 */
        .section .text.linux_call, "ax", %progbits
        .global linux_call
        .type   linux_call, %function
linux_call:
        push    {r4, r5, r7, lr}
        mov     r7, r0
        mov     r0, r1
        mov     r1, r2
        mov     r2, r3
        add     r12, sp, #16
        ldmia   r12, {r3, r4, r5}
        svc     #0
        pop     {r4, r5, r7, pc}
        .size   linux_call, . - linux_call

/*
 * _start, first in the image: the kernel's stack as it is (8-byte aligned),
 * bss zero already. Calls harness_main and exits the process (exit_group)
 * with its result.
 */
        .section .text.entry, "ax", %progbits
        .global _start
        .type   _start, %function
_start:
        bl      harness_main
        mov     r7, #248
        svc     #0
        b       .
        .size   _start, . - _start

/*
 * probe_clz(x), probe_blx(): one ARMv5 instruction each, so that an ARMv4
 * processor model shows that it faults on later instructions. Clobber r0,
 * r1 and r12.
 */
        .section .text.probes, "ax", %progbits
        .global probe_clz, probe_blx
        .type   probe_clz, %function
probe_clz:
        .arch   armv5t
        clz     r0, r0
        .arch   armv4
        mov     pc, lr
        .size   probe_clz, . - probe_clz

        .type   probe_blx, %function
probe_blx:
        mov     r12, lr
        adr     r1, 1f
        .arch   armv5t
        blx     r1
        .arch   armv4
        mov     pc, r12
1:      mov     r0, #0
        mov     pc, lr
        .size   probe_blx, . - probe_blx
