/*
 * The start-up console on ARM semihosting, for images packed with
 * --startup-console semihosting (tests read the messages of a halted image).
 * startup_console_write (r0 = NUL-terminated text): SYS_WRITE0; follows the
 * procedure-call standard. lr is saved, since the request is an SVC.
 */
#include "asm.h"

        .syntax unified
        .arm
        .arch   armv4
        .section .text.startup_console_write, "ax", %progbits
func startup_console_write
        stmfd   sp!, {r4, lr}
        mov     r1, r0
        mov     r0, #4                  @ SYS_WRITE0
        svc     0x123456
        ldmfd   sp!, {r4, pc}
endfunc startup_console_write
