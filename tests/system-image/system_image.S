/*
 * Test system image: entered by the boot image at its first byte, it records
 * the state it was handed, checks its own bytes and the flat page table
 * below itself, prints one line of key=value results over semihosting and
 * ends QEMU with its verdict as the exit status.
 *
 * ARMv4 ARM state, position independent: everything is reached relative to
 * the program counter. The header words at 0x08 and the checksum word at the
 * end are filled in by mkimage.py after linking.
 *
 * Line printed (hex values, 8 digits; sctlr and midr read 0 in User mode):
 *   tavro-system-image pc= r0= r1= r2= cpsr= sctlr= midr= sum=ok|bad
 *       pt=1e|0e|bad-III [hsctlr= hvbar=] [cntvct=]
 * cntvct (16 digits) is the virtual count read at entry, on cores with the
 * generic timer: ticks since reset, the boot's cost under QEMU's -icount.
 * On the UEFI road a line "tavro-uefi key=value ..." comes first
 * (uefi_checks.cpp); elsewhere, when r2 holds a valid device tree, a line
 * "tavro-tree rsv=N rsv0=..." on its memory reservations.
 * Exit status: 0 when the checksum is good, 3 otherwise.
 */
        .syntax unified
        .arch   armv4
        .arm

        .equ    SYS_WRITE0, 0x04
        .equ    SYS_EXIT_EXTENDED, 0x20
        .equ    ADP_STOPPED_APPLICATION_EXIT, 0x20026
        .equ    MODE_MASK, 0x1f
        .equ    MODE_HYP, 0x1a
        .equ    MODE_USR, 0x10

        /* Zero-initialised memory directly behind the image's bytes
         * (declared to the packer with --bss-size 2048). */
        .equ    RECORD_WORDS, 16        @ r0 r1 r2 pc cpsr sctlr midr hsctlr hvbar sum pt
                                        @ count_lo count_hi count_valid
        .equ    LINE_BUFFER, 64
        .equ    CRC_TABLE, 512
        .equ    STACK_TOP, 2048
        /* UEFI road only: the reservation behind the image is its own. */
        .equ    UEFI_LINE, 0x800
        .equ    UEFI_LINE_SIZE, 0x7800
        .equ    UEFI_STACK_TOP, 0x10000

        .section .text.entry, "ax"
        .global system_image_entry
system_image_entry:
        b       start
        .ascii  "TSYS"                  @ 0x04 magic
image_size:
        .word   0                       @ 0x08 bytes, checksum word included
        .word   0                       @ 0x0c reserved

start:
        /* Keep the hand-over state before anything is changed. */
        sub     r12, pc, #(. + 8 - system_image_entry)  @ r12 = entry address
        ldr     r11, [r12, #(image_size - system_image_entry)]
        add     r11, r12, r11           @ r11 = record, behind the image's bytes
        stmia   r11, {r0, r1, r2}
        str     r12, [r11, #12]
        mrs     r0, cpsr
        str     r0, [r11, #16]
        mov     r0, #0
        str     r0, [r11, #20]
        str     r0, [r11, #24]
        str     r0, [r11, #52]          @ no count read
        ldr     r0, [r11, #16]
        and     r0, r0, #MODE_MASK
        cmp     r0, #MODE_USR           @ no CP15 access from User mode
        beq     1f
        mrc     p15, 0, r0, c1, c0, 0   @ SCTLR
        str     r0, [r11, #20]
        mrc     p15, 0, r0, c0, c0, 0   @ MIDR
        str     r0, [r11, #24]
        /* The generic timer's count: CPUID scheme, ID_PFR1.GenTimer. */
        and     r0, r0, #0x000f0000
        cmp     r0, #0x000f0000
        bne     2f
        mrc     p15, 0, r0, c0, c1, 1   @ ID_PFR1
        tst     r0, #0x000f0000
        beq     2f
        .arch   armv7-a
        mrrc    p15, 1, r0, r1, c14     @ CNTVCT
        .arch   armv4
        str     r0, [r11, #44]
        str     r1, [r11, #48]
        mov     r0, #1
        str     r0, [r11, #52]
2:
        ldr     r0, [r11, #16]
        and     r0, r0, #MODE_MASK
        cmp     r0, #MODE_HYP
        bne     1f
        .arch   armv7-a
        .arch_extension virt
        mrc     p15, 4, r0, c1, c0, 0   @ HSCTLR
        str     r0, [r11, #28]
        mrc     p15, 4, r0, c12, c0, 0  @ HVBAR
        str     r0, [r11, #32]
        .arch   armv4
1:
        add     sp, r11, #STACK_TOP

        /* CRC-32 (reflected, 0xedb88320) of every byte before the last word. */
        add     r5, r11, #CRC_TABLE
        ldr     r6, =0xedb88320
        mov     r0, #0
1:      mov     r2, r0
        mov     r3, #8
2:      movs    r2, r2, lsr #1
        eorcs   r2, r2, r6
        subs    r3, r3, #1
        bne     2b
        str     r2, [r5, r0, lsl #2]
        add     r0, r0, #1
        cmp     r0, #256
        blo     1b
        ldr     r1, [r12, #(image_size - system_image_entry)]
        sub     r1, r1, #4
        add     r1, r12, r1             @ r1 = address of the checksum word
        mov     r0, r12
        mvn     r2, #0
3:      cmp     r0, r1
        bhs     4f
        ldrb    r3, [r0], #1
        eor     r3, r3, r2
        and     r3, r3, #0xff
        ldr     r3, [r5, r3, lsl #2]
        eor     r2, r3, r2, lsr #8
        b       3b
4:      mvn     r2, r2
        ldrb    r3, [r1]
        ldrb    r0, [r1, #1]
        orr     r3, r3, r0, lsl #8
        ldrb    r0, [r1, #2]
        orr     r3, r3, r0, lsl #16
        ldrb    r0, [r1, #3]
        orr     r3, r3, r0, lsl #24
        cmp     r2, r3
        moveq   r0, #1
        movne   r0, #0
        str     r0, [r11, #36]

        mov     r0, r12
        bl      check_page_table
        str     r0, [r11, #40]

        /* On the UEFI road (a tree whose "/chosen" names the system
         * table) a second line reports the hand-over checks. The checker
         * runs on a larger stack in the kernel reservation behind the
         * record: 30 KiB of line from +0x800, the stack top at +64 KiB. */
        ldr     r0, [r11, #8]
        bl      uefi_tree_marked
        cmp     r0, #0
        beq     6f
        add     sp, r11, #UEFI_STACK_TOP
        bic     sp, sp, #7
        add     r1, r11, #UEFI_LINE
        mov     r2, #UEFI_LINE_SIZE
        ldr     r3, [r11, #12]          @ the image's first byte
        add     r0, r11, #UEFI_STACK_TOP
        str     r0, [sp, #-8]!          @ and the end of what it uses
        ldr     r0, [r11, #8]
        bl      uefi_report
        add     sp, sp, #8
        add     r1, r11, #UEFI_LINE
        mov     r0, #SYS_WRITE0
        svc     0x123456
        add     sp, r11, #STACK_TOP
        b       1f
        /* Elsewhere a valid tree in r2 gets a line on its memory
         * reservations, written to the record's line buffer (the CRC
         * table below the stack is no longer needed). */
6:      ldr     r0, [r11, #8]
        add     r1, r11, #LINE_BUFFER
        mov     r2, #(CRC_TABLE - LINE_BUFFER)
        bl      tree_report
        cmp     r0, #0
        addne   r1, r11, #LINE_BUFFER
        movne   r0, #SYS_WRITE0
        svcne   0x123456
1:
        bl      print_record
        ldr     r0, [r11, #36]
        cmp     r0, #1
        moveq   r1, #0
        movne   r1, #3
        mov     r0, #(ADP_STOPPED_APPLICATION_EXIT & 0xff0000)
        orr     r0, r0, #(ADP_STOPPED_APPLICATION_EXIT & 0xff)
        stmdb   sp!, {r0, r1}
        mov     r1, sp
        mov     r0, #SYS_EXIT_EXTENDED
        svc     0x123456
5:      b       5b

        .ltorg

/*
 * check_page_table (r0 = entry address) -> r0: 0x1e or 0x0e when the 16 KiB
 * table below the entry holds the flat map with those section flags, else
 * 0x1000 + the index of the first entry that is wrong.
 * Every section lies outside the 256 MiB window and takes 0xc12, inside it
 * 0xc02 | flags; at most two consecutive sections outside the window (the
 * boot image's running code) may hold the inside value.
 * Clobbers r0-r3, r4-r9 restored.
 */
check_page_table:
        stmdb   sp!, {r4-r9, lr}
        sub     r4, r0, #0x4000
        mov     r4, r4, lsr #14
        mov     r4, r4, lsl #14         @ T
        mov     r5, r4, lsr #18
        mov     r5, r5, lsl #18         @ L
        add     r5, r5, #0xff000
        add     r5, r5, #0xff0
        add     r5, r5, #0xf
        mov     r5, r5, lsr #20         @ first window section W >> 20
        ldr     r0, [r4, r5, lsl #2]    @ its entry names the flags
        and     r6, r0, #0x1c
        add     r6, r6, #0x2            @ flags candidate
        cmp     r6, #0x1e
        cmpne   r6, #0x0e
        movne   r0, #0x1000
        addne   r0, r0, r5
        bne     9f
        mov     r7, #0                  @ i
        mov     r8, #0                  @ code sections seen
        mov     r9, #-1                 @ last code section
1:      sub     r0, r7, r5
        cmp     r0, #256                @ inside: W <= i < W + 256
        mov     r1, r7, lsl #20
        orr     r1, r1, #0xc00
        orrlo   r1, r1, r6
        orrhs   r1, r1, #0x12
        ldr     r2, [r4, r7, lsl #2]
        cmp     r2, r1
        beq     2f
        /* outside the window and holding the inside value: code section */
        cmp     r0, #256
        blo     8f
        mov     r3, r7, lsl #20
        orr     r3, r3, #0xc00
        orr     r3, r3, #0x04
        orr     r3, r3, r6
        cmp     r2, r3
        bne     8f
        cmp     r8, #0
        beq     3f
        add     r0, r9, #1
        cmp     r0, r7
        bne     8f
        cmp     r8, #2
        bhs     8f
3:      add     r8, r8, #1
        mov     r9, r7
2:      add     r7, r7, #1
        cmp     r7, #4096
        blo     1b
        mov     r0, r6
        b       9f
8:      mov     r0, #0x1000
        add     r0, r0, r7
9:      ldmia   sp!, {r4-r9, pc}

/*
 * print_record: formats the record into line_buffer and writes it with
 * SYS_WRITE0. r11 = record. Clobbers r0-r10.
 */
print_record:
        mov     r10, lr
        add     r4, r11, #LINE_BUFFER
        adrl     r5, text_head
        bl      put_text
        ldr     r0, [r11, #12]
        bl      put_hex
        adrl     r5, text_r0
        bl      put_text
        ldr     r0, [r11, #0]
        bl      put_hex
        adrl     r5, text_r1
        bl      put_text
        ldr     r0, [r11, #4]
        bl      put_hex
        adrl     r5, text_r2
        bl      put_text
        ldr     r0, [r11, #8]
        bl      put_hex
        adrl     r5, text_cpsr
        bl      put_text
        ldr     r0, [r11, #16]
        bl      put_hex
        adrl     r5, text_sctlr
        bl      put_text
        ldr     r0, [r11, #20]
        bl      put_hex
        adrl     r5, text_midr
        bl      put_text
        ldr     r0, [r11, #24]
        bl      put_hex
        ldr     r0, [r11, #36]
        cmp     r0, #1
        adrleq   r5, text_sum_ok
        adrlne   r5, text_sum_bad
        bl      put_text
        ldr     r0, [r11, #40]
        cmp     r0, #0x1e
        adrleq   r5, text_pt_1e
        beq     1f
        cmp     r0, #0x0e
        adrleq   r5, text_pt_0e
        beq     1f
        adrl     r5, text_pt_bad
        bl      put_text
        ldr     r0, [r11, #40]
        sub     r0, r0, #0x1000
        bl      put_hex
        b       2f
1:      bl      put_text
2:      ldr     r0, [r11, #16]
        and     r0, r0, #MODE_MASK
        cmp     r0, #MODE_HYP
        bne     3f
        adrl     r5, text_hsctlr
        bl      put_text
        ldr     r0, [r11, #28]
        bl      put_hex
        adrl     r5, text_hvbar
        bl      put_text
        ldr     r0, [r11, #32]
        bl      put_hex
3:      ldr     r0, [r11, #52]
        cmp     r0, #1
        bne     4f
        adrl     r5, text_cntvct
        bl      put_text
        ldr     r0, [r11, #48]
        bl      put_hex
        ldr     r0, [r11, #44]
        bl      put_hex
4:      mov     r0, #'\n'
        strb    r0, [r4], #1
        mov     r0, #0
        strb    r0, [r4]
        add     r1, r11, #LINE_BUFFER
        mov     r0, #SYS_WRITE0
        svc     0x123456
        mov     pc, r10

@ put_text: copies the NUL-terminated text at r5 to r4 (advanced).
put_text:
1:      ldrb    r0, [r5], #1
        cmp     r0, #0
        strbne  r0, [r4], #1
        bne     1b
        mov     pc, lr

@ put_hex: writes r0 as eight hex digits at r4 (advanced). Clobbers r0-r2.
put_hex:
        mov     r2, #8
1:      mov     r1, r0, lsr #28
        cmp     r1, #10
        addlo   r1, r1, #'0'
        addhs   r1, r1, #('a' - 10)
        strb    r1, [r4], #1
        mov     r0, r0, lsl #4
        subs    r2, r2, #1
        bne     1b
        mov     pc, lr

text_head:      .asciz  "tavro-system-image pc="
text_r0:        .asciz  " r0="
text_r1:        .asciz  " r1="
text_r2:        .asciz  " r2="
text_cpsr:      .asciz  " cpsr="
text_sctlr:     .asciz  " sctlr="
text_midr:      .asciz  " midr="
text_sum_ok:    .asciz  " sum=ok pt="
text_sum_bad:   .asciz  " sum=bad pt="
text_pt_1e:     .asciz  "1e"
text_pt_0e:     .asciz  "0e"
text_pt_bad:    .asciz  "bad-"
text_hsctlr:    .asciz  " hsctlr="
text_hvbar:     .asciz  " hvbar="
text_cntvct:    .asciz  " cntvct="
        .balign 4
code_end:

