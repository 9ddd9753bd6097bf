/*
 * Entry of the decoder-cost program: a raw image linked at virt's load
 * address. Sets the stack, zeroes .bss and runs decode_count_main, which
 * exits through semihosting.
 */
        .syntax unified
        .arm
        .arch   armv4

        .section .text.entry, "ax", %progbits
        .global _start
_start:
        ldr     sp, =decode_count_stack_top
        ldr     r0, =__bss_start
        ldr     r1, =__bss_end
        mov     r2, #0
1:      cmp     r0, r1
        strlo   r2, [r0], #4
        blo     1b
        bl      decode_count_main
        b       .

        .text
/* semihost(op, arg) -> r0 of the request. */
        .global semihost
        .type   semihost, %function
semihost:
        svc     0x123456
        mov     pc, lr
        .size   semihost, . - semihost

/* read_virtual_count() -> CNTVCT (r0 low, r1 high); needs the generic timer. */
        .global read_virtual_count
        .type   read_virtual_count, %function
read_virtual_count:
        .arch   armv7-a
        mrrc    p15, 1, r0, r1, c14
        .arch   armv4
        mov     pc, lr
        .size   read_virtual_count, . - read_virtual_count
