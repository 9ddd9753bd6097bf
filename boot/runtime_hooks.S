/*
 * The run-time ABI's zero-divisor hooks: the integer division helpers branch
 * here when the divisor is 0; the image halts.
 */
        .syntax unified
        .arm
        .arch   armv4
        .section .text.__aeabi_idiv0, "ax", %progbits
        .global __aeabi_idiv0, __aeabi_ldiv0
        .hidden __aeabi_idiv0, __aeabi_ldiv0
        .type   __aeabi_idiv0, %function
        .type   __aeabi_ldiv0, %function
__aeabi_idiv0:
__aeabi_ldiv0:
        b       report_division_by_zero
        .size   __aeabi_idiv0, . - __aeabi_idiv0
        .size   __aeabi_ldiv0, . - __aeabi_ldiv0
