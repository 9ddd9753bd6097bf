/*
 * The start-up console that shows nothing.
 * startup_console_write (r0 = NUL-terminated text): follows the
 * procedure-call standard; the text is discarded.
 */
#include "asm.h"

        .syntax unified
        .arm
        .arch   armv4
        .section .text.startup_console_write, "ax", %progbits
func startup_console_write
        mov     pc, lr
endfunc startup_console_write
