/*
 * Temporary weak stand-ins for routines of other components that are not in
 * the tree yet; linked after every real library, so a real definition wins.
 * To be removed once the memory-start check and the XZ decoder are in.
 */
        .syntax unified
        .arm
        .arch   armv4

        .macro  stub name
        .section .text.\name, "ax", %progbits
        .weak   \name
        .hidden \name
        .type   \name, %function
\name:
        .endm

        stub    ram_start_from_device_tree      @ the guess stands
        mov     pc, lr
        stub    xz_dec_init                     @ no decoder: null
        mov     r0, #0
        mov     pc, lr
        stub    xz_dec_run
        mov     r0, #8
        mov     pc, lr
        stub    xz_dec_end
        mov     pc, lr
