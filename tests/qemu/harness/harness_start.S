/*
 * Boot-stage harness, first instruction: loaded with -kernel as a raw image,
 * entered by QEMU with r1 = board number and r2 = its device tree, in SVC
 * (or Hyp with virtualization=on). It reads its plan from the semihosting
 * command line (harness.cpp), then enters the boot image at byte 0 in the
 * chosen mode with the chosen r0-r12, or calls start_from_uefi with the MMU
 * of the calling mode on or off.
 *
 * ARMv4 ARM state and position independent, except the Hyp, VBAR and ARMv7
 * MMU paths, which run only where the plan asks for them.
 */
        .syntax unified
        .arch   armv4
        .arm

        .equ    PLAN_ENTRY, 0x34
        .equ    PLAN_ROAD, 0x38
        .equ    PLAN_MODE, 0x3c
        .equ    PLAN_MMU, 0x40
        .equ    PLAN_TABLE, 0x44
        .equ    PLAN_FLAGS, 0x48
        .equ    ROAD_BARE, 0
        .equ    ROAD_UEFI, 1
        .equ    MODE_USR, 0x10
        .equ    MODE_SVC, 0x13
        .equ    MODE_HYP, 0x1a
        .equ    MODE_MASK, 0x1f
        .equ    PSR_AIF, 0x1c0
        .equ    PSR_IF, 0xc0
        .equ    SEMIHOSTING, 0x123456
        .equ    SYS_WRITE0, 0x04
        .equ    SYS_EXIT_EXTENDED, 0x20
        .equ    SYS_ENTER_SVC, 0x17

/* run_base rd: the run address of the harness (it is linked at 0). */
        .macro  run_base rd
        ldr     \rd, =88f
88:     sub     \rd, pc, \rd
        sub     \rd, \rd, #8
        .endm

        .section .text.start, "ax"
        .global harness_start
harness_start:
        mov     r4, r1                  @ board number
        mov     r5, r2                  @ QEMU's device tree
        run_base r0
        ldr     r1, =stack_top
        add     sp, r0, r1
        ldr     r1, =plan
        add     r6, r0, r1              @ r6 = plan
        ldr     r1, =table_space
        add     r3, r0, r1
        add     r3, r3, #0x3f00
        add     r3, r3, #0xff
        mov     r3, r3, lsr #14
        mov     r3, r3, lsl #14         @ 16 KiB-aligned table space
        mov     r0, r6
        mov     r1, r4
        mov     r2, r5
        bl      harness_main
        cmp     r0, #0
        bne     harness_exit

        ldr     r0, [r6, #PLAN_ROAD]
        cmp     r0, #ROAD_UEFI
        beq     uefi_road
        cmp     r0, #ROAD_BARE
        bne     direct_road

/* Bare road: leave Hyp unless Hyp is asked for, then take the mode. */
bare_road:
        mrs     r0, cpsr
        and     r0, r0, #MODE_MASK
        cmp     r0, #MODE_HYP
        bne     1f
        ldr     r1, [r6, #PLAN_MODE]
        cmp     r1, #MODE_HYP
        beq     enter_hyp
        bl      leave_hyp
1:      ldr     r1, [r6, #PLAN_MODE]
        cmp     r1, #MODE_HYP
        moveq   r0, #93                 @ Hyp asked for, but not entered in Hyp
        beq     harness_exit
        cmp     r1, #MODE_USR
        bne     2f
        .arch   armv7-a
        adr     r0, vectors             @ serve SVC while the image is in User mode
        mcr     p15, 0, r0, c12, c0, 0  @ VBAR
        .arch   armv4
2:      ldr     r2, [r6, #PLAN_FLAGS]
        mrs     r0, cpsr
        bic     r0, r0, #PSR_AIF
        bic     r0, r0, #MODE_MASK
        orr     r0, r0, r1
        orr     r0, r0, r2
        mov     r7, r6
        msr     cpsr_cx, r0             @ now in the chosen mode
        mov     sp, r7
        ldmia   sp, {r0-r12, pc}        @ pc = plan entry (word 13)

enter_hyp:
        ldr     r2, [r6, #PLAN_FLAGS]
        mrs     r0, cpsr
        bic     r0, r0, #PSR_AIF
        orr     r0, r0, r2
        msr     cpsr_cx, r0
        mov     sp, r6
        ldmia   sp, {r0-r12, pc}

/*
 * UEFI road: start_from_uefi (dest, tree, size) in the chosen mode (Hyp
 * only when entered in Hyp) with the chosen interrupt masks outside Hyp,
 * the MMU of that mode on or off.
 */
uefi_road:
        mrs     r0, cpsr
        and     r0, r0, #MODE_MASK
        ldr     r1, [r6, #PLAN_MODE]
        cmp     r0, #MODE_HYP
        bne     1f
        cmp     r1, #MODE_HYP
        beq     3f
        bl      leave_hyp
1:      ldr     r1, [r6, #PLAN_MODE]
        cmp     r1, #MODE_HYP
        moveq   r0, #93                 @ Hyp asked for, but not entered in Hyp
        beq     harness_exit
        ldr     r2, [r6, #PLAN_FLAGS]
        mrs     r0, cpsr
        bic     r0, r0, #PSR_AIF
        bic     r0, r0, #MODE_MASK
        orr     r0, r0, r1
        orr     r0, r0, r2
        mov     r3, sp
        msr     cpsr_cx, r0
        mov     sp, r3
3:      ldr     r0, [r6, #PLAN_MMU]
        cmp     r0, #0
        beq     5f
        mrs     r0, cpsr
        and     r0, r0, #MODE_MASK
        cmp     r0, #MODE_HYP
        ldr     r0, [r6, #PLAN_TABLE]
        bne     4f
        bl      hyp_mmu_on
        b       5f
4:      bl      svc_mmu_on
5:      ldmia   r6, {r0-r2}
        ldr     r12, [r6, #PLAN_ENTRY]
        mov     lr, pc
        mov     pc, r12
        /* start_from_uefi never returns */
        mov     r0, #92
        b       harness_exit

/*
 * Direct road: the table is built; enter the system image in SVC, or in
 * User mode (mode=usr), where its semihosting calls are forwarded.
 */
direct_road:
        ldr     r1, [r6, #PLAN_MODE]
        cmp     r1, #MODE_USR
        bne     1f
        .arch   armv7-a
        adr     r0, vectors
        mcr     p15, 0, r0, c12, c0, 0  @ VBAR
        .arch   armv4
        mrs     r0, cpsr
        bic     r0, r0, #MODE_MASK
        orr     r0, r0, #MODE_USR
        msr     cpsr_c, r0
1:      ldr     r1, [r6, #4]
        ldr     r2, [r6, #8]
        mov     r0, #0
        ldr     r12, [r6, #PLAN_ENTRY]
        mov     pc, r12

/*
 * leave_hyp: exception return from Hyp to SVC with A, I and F masked; the
 * SVC stack is the harness stack. Clobbers r0, r9.
 */
leave_hyp:
        .arch   armv7-a
        .arch_extension virt
        mov     r9, lr
        mrs     r0, cpsr
        bic     r0, r0, #MODE_MASK
        orr     r0, r0, #MODE_SVC
        orr     r0, r0, #PSR_AIF
        msr     spsr_cxsf, r0
        adr     r0, 1f
        msr     elr_hyp, r0
        eret
1:      run_base r0
        ldr     sp, =stack_top
        add     sp, sp, r0
        mov     pc, r9
        .arch   armv4

/*
 * svc_mmu_on (r0 = 16 KiB table space): flat map of 1 MiB write-back
 * sections, domains manager, MMU, data and instruction caches on.
 * ARMv7 short descriptors. Clobbers r0-r3.
 */
svc_mmu_on:
        .arch   armv7-a
        mov     r1, #0
        ldr     r3, =0xc0e
1:      orr     r2, r3, r1, lsl #20
        str     r2, [r0, r1, lsl #2]
        add     r1, r1, #1
        cmp     r1, #4096
        blo     1b
        dsb
        mov     r1, #0
        mcr     p15, 0, r1, c2, c0, 2   @ TTBCR
        mcr     p15, 0, r0, c2, c0, 0   @ TTBR0
        mvn     r1, #0
        mcr     p15, 0, r1, c3, c0, 0   @ DACR
        mcr     p15, 0, r1, c8, c7, 0   @ TLBIALL
        dsb
        isb
        mrc     p15, 0, r1, c1, c0, 0
        ldr     r2, =0x1005             @ I, C, M
        orr     r1, r1, r2
        mcr     p15, 0, r1, c1, c0, 0
        isb
        mov     pc, lr
        .arch   armv4

/*
 * hyp_mmu_on (r0 = table space): long-descriptor flat map of four 1 GiB
 * write-back blocks (HMAIR0 attribute 0), Hyp MMU and caches on.
 * Clobbers r0-r3.
 */
hyp_mmu_on:
        .arch   armv7-a
        .arch_extension virt
        mov     r1, #0
        ldr     r3, =0x741              @ block, AF, inner shareable, AP[1], attr 0
1:      orr     r2, r3, r1, lsl #30
        str     r2, [r0, r1, lsl #3]
        add     r2, r0, r1, lsl #3
        mov     r12, #0
        str     r12, [r2, #4]
        add     r1, r1, #1
        cmp     r1, #4
        blo     1b
        dsb
        mov     r1, #0xff
        mcr     p15, 4, r1, c10, c2, 0  @ HMAIR0
        ldr     r1, =0x80003500         @ T0SZ 0, WBWA, inner shareable
        mcr     p15, 4, r1, c2, c0, 2   @ HTCR
        mov     r1, #0
        mcrr    p15, 4, r0, r1, c2      @ HTTBR
        mcr     p15, 4, r1, c8, c7, 0   @ TLBIALLH
        dsb
        isb
        mrc     p15, 4, r1, c1, c0, 0
        ldr     r2, =0x1005
        orr     r1, r1, r2
        mcr     p15, 4, r1, c1, c0, 0   @ HSCTLR
        isb
        mov     pc, lr
        .arch   armv4

        .global semihost
semihost:
        svc     SEMIHOSTING
        mov     pc, lr

/* harness_exit (r0 = status): SYS_EXIT_EXTENDED. */
        .global harness_exit
harness_exit:
        mov     r1, r0
        ldr     r0, =0x20026
        stmdb   sp!, {r0, r1}
        mov     r1, sp
        mov     r0, #SYS_EXIT_EXTENDED
        svc     SEMIHOSTING
1:      b       1b

/*
 * Vectors while the boot image runs in User mode: SVC serves the
 * semihosting EnterSVC request by returning in SVC mode and forwards every
 * other semihosting call; any other exception reports and exits.
 */
        .balign 32
vectors:
        b       unexpected
        b       unexpected
        b       svc_call
        b       unexpected
        b       unexpected
        b       unexpected
        b       unexpected
        b       unexpected

svc_call:
        cmp     r0, #SYS_ENTER_SVC
        moveq   pc, lr                  @ back to the caller, in SVC mode
        stmdb   sp!, {r12, lr}
        mrs     r12, spsr
        stmdb   sp!, {r12}
        svc     SEMIHOSTING             @ from SVC mode QEMU serves it
        ldmia   sp!, {r12}
        msr     spsr_cxsf, r12
        ldmia   sp!, {r12, lr}
        movs    pc, lr

unexpected:
        run_base r0
        ldr     sp, =svc_stack_top
        add     sp, sp, r0
        adr     r1, text_unexpected
        mov     r0, #SYS_WRITE0
        svc     SEMIHOSTING
        mov     r0, #91
        b       harness_exit
text_unexpected:
        .asciz  "harness: unexpected exception\n"
        .balign 4
        .ltorg

        .section .bss, "aw", %nobits
        .balign 8
plan:   .space  0x50
        .space  1024
svc_stack_top:                          @ for a report of an unexpected exception
        .space  4096
stack_top:                              @ SVC stack, also while the image is in User mode
table_space:
        .space  0x8000                  @ 16 KiB table at a 16 KiB boundary
