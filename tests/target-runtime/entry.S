/*
 * Entry of a raw program, at the start of its image (section .text.entry).
 * Sets the stack to program_stack_top, zeroes __bss_start to __bss_end and
 * calls program_main, which does not return. All three addresses are reached
 * PC-relatively.
 */
        .syntax unified
        .arm
        .arch   armv4

        .section .text.entry, "ax", %progbits
        .global _start
        .type   _start, %function
_start:
        adr     r3, .Llayout
        ldmia   r3, {r0, r1, r2}
        add     sp, r3, r0
        add     r0, r3, r1
        add     r1, r3, r2
        mov     r2, #0
1:      cmp     r0, r1
        strlo   r2, [r0], #4
        blo     1b
        bl      program_main
        b       .                       @ program_main exits through semihosting
        .size   _start, . - _start

        .balign 4
.Llayout:
        .word   program_stack_top - .Llayout
        .word   __bss_start - .Llayout
        .word   __bss_end - .Llayout

/*
 * semihost(op, arg): one semihosting request in ARM state; follows the
 * procedure-call standard, returns the request's r0.
 */
        .section .text.semihost, "ax", %progbits
        .global semihost
        .type   semihost, %function
semihost:
        svc     0x123456
        mov     pc, lr
        .size   semihost, . - semihost
