/*
 * read_virtual_count() -> CNTVCT, the generic timer's virtual count (r0 low,
 * r1 high); follows the procedure-call standard. Needs the generic timer.
 */
        .syntax unified
        .arm
        .arch   armv7-a

        .section .text.read_virtual_count, "ax", %progbits
        .global read_virtual_count
        .type   read_virtual_count, %function
read_virtual_count:
        mrrc    p15, 1, r0, r1, c14
        bx      lr
        .size   read_virtual_count, . - read_virtual_count
