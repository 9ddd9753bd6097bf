/*
 * boot_image_header and room for the PE/COFF header: the first 4 KiB of the
 * image. The words that depend on the code and payload sizes (end address,
 * extension-table offset) and the PE/COFF header are written by tavro-pack;
 * the words here are the fixed ones.
 *
 * The first eight words execute as no-ops: the two "MZ" words exclusive-OR r5
 * with the same value twice, the other six move r0 to r0.
 */

#include "image_layout.h"

        .syntax unified
        .arm
        .arch   armv4

        .section .head, "ax", %progbits
        .global image_start
        .hidden image_start
image_start:
        .word   HEADER_MZ_WORD
        .word   HEADER_MZ_WORD
        .rept   6
        .word   HEADER_ARM_MOV_R0_R0
        .endr
        b       boot_entry                      @ 0x20
        .word   HEADER_MAGIC                    @ 0x24
        .word   0                               @ 0x28 load address: anywhere
        .word   0                               @ 0x2c end address (tavro-pack)
        .word   HEADER_BYTE_ORDER_MARK          @ 0x30
        .word   HEADER_EXT_MAGIC                @ 0x34
        .word   0                               @ 0x38 extension table (tavro-pack)
        .word   IMAGE_PE_OFFSET                 @ 0x3c
        .space  IMAGE_FILLER_OFFSET - IMAGE_HEADER_SIZE  @ PE/COFF header (tavro-pack)
        .word   IMAGE_ARM_NOP
        .word   IMAGE_ARM_NOP
        .space  IMAGE_CODE_OFFSET - IMAGE_FILLER_OFFSET - 8
