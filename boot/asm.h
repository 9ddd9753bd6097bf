/*
 * Assembler helpers shared by the start-up path's hand-written routines.
 * Include from .S files only.
 */
#ifndef BOOT_ASM_H
#define BOOT_ASM_H

/* A function symbol of the start-up path: global for the linker, hidden. */
        .macro  func name
        .global \name
        .hidden \name
        .type   \name, %function
\name:
        .endm

        .macro  endfunc name
        .size   \name, . - \name
        .endm

#endif
