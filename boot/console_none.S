/*
 * The start-up console that shows nothing.
 * startup_console_write (r0 = NUL-terminated text): follows the
 * procedure-call standard; the text is discarded.
 */
        .syntax unified
        .arm
        .arch   armv4
        .section .text.startup_console_write, "ax", %progbits
        .global startup_console_write
        .hidden startup_console_write
        .type   startup_console_write, %function
startup_console_write:
        mov     pc, lr
        .size   startup_console_write, . - startup_console_write
