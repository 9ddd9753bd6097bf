/*
 * Entry of the XZ decoder's target test program: a raw image linked at its
 * load address. Sets the stack, zeroes .bss, runs target_main and exits
 * through semihosting with its result.
 */
        .syntax unified
        .arm
        .arch   armv4

        .section .text.entry, "ax", %progbits
        .global _start
_start:
        ldr     sp, =target_stack_top
        ldr     r0, =__bss_start
        ldr     r1, =__bss_end
        mov     r2, #0
1:      cmp     r0, r1
        strlo   r2, [r0], #4
        blo     1b
        bl      target_main
        b       .                       @ target_main exits through semihosting

/*
 * semihost(op, arg): one semihosting request in ARM state; follows the
 * procedure-call standard, returns the request's r0.
 */
        .text
        .global semihost
        .type   semihost, %function
semihost:
        svc     0x123456
        mov     pc, lr
        .size   semihost, . - semihost
