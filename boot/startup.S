/*
 * Start-up sequence: the bare entry, self-relocation, the common tail, the
 * entry from the UEFI loader and the entry into the system image.
 *
 * State in registers throughout:
 *   r4   destination of the unpacked system image; bit 0 = caches_pending
 *   r7   board_number (r1 of the boot stage; all ones on the UEFI road)
 *   r8   device-tree (or boot-parameter) pointer, never changed
 *   sp   top of the start-up stack, also the start of scratch_heap
 *   SPSR the entry CPSR (bare road) or the CPSR at the call (UEFI road); a
 *        mode field of 0x1a means the road began in Hyp mode
 *   r6   during self-relocation, the distance from the source to the copy
 *
 * Position independent: every address is formed from the program counter
 * and the self-relative words of start_up_constants; nothing here is
 * adjusted at run time.
 */

#include "asm.h"
#include "cp15.h"
#include "image_layout.h"

        .syntax unified
        .arm
        .arch   armv4

/* \reg = the run address of the thing whose start_up_constants word is at \word */
        .macro  run_address reg, base, word
        ldr     \reg, [\base, #(\word)]
        add     \reg, \reg, \base
        .endm

/* Offsets of the words of start_up_constants */
#define K_IMAGE_START       0
#define K_OFFSET_TABLE      4
#define K_BSS_START         8
#define K_BSS_END           12
#define K_STACK_TOP         16
#define K_FILE_END          20
#define K_SIZE_WORD         24
#define K_WINDOW_END        28
#define K_GATE_VECTORS      32
#define K_BOOT_HYP_VECTORS  36

/* \reg = the run address of start_up_constants, from any section */
        .macro  constants_base reg
        ldr     \reg, .Lk\@
.Lp\@:   add     \reg, pc, \reg
        b       .Le\@
.Lk\@:   .word   start_up_constants - (.Lp\@ + 8)
.Le\@:
        .endm

/* \reg = unpacked_size_word, read byte by byte; \base = start_up_constants */
        .macro  read_unpacked_size reg, base, ptr, tmp
        run_address \ptr, \base, K_SIZE_WORD
        ldrb    \reg, [\ptr]
        ldrb    \tmp, [\ptr, #1]
        orr     \reg, \reg, \tmp, lsl #8
        ldrb    \tmp, [\ptr, #2]
        orr     \reg, \reg, \tmp, lsl #16
        ldrb    \tmp, [\ptr, #3]
        orr     \reg, \reg, \tmp, lsl #24
        .endm

/* ------------------------------------------------------------------------ */
        .section .text.boot_entry, "ax", %progbits

/*
 * boot_entry: the bare road, reached from the header's branch.
 * In:  any mode, ARM state; r1 = board number, r2 = device tree or other
 *      boot-parameter block
 * Never returns.
 */
func boot_entry
        /* r8-r12 are banked in FIQ mode: until SVC mode is reached, the
         * entry CPSR and the tree pointer wait in r5 and r6, which no mode
         * banks and the gate keeps. */
        mrs     r5, cpsr                @ entry CPSR
        mov     r6, r2                  @ tree pointer
        bl      hyp_gate_install        @ keeps r0-r3, r5, r6; clobbers r4, r7
        mov     r7, r1                  @ board_number

        tst     r5, #3                  @ User mode: ask the semihost for SVC
        bne     1f
        mov     r0, #0x17               @ EnterSVC
        svc     0x123456
1:
        mrs     r0, cpsr
        and     r1, r0, #PSR_MODE_MASK
        bic     r0, r0, #PSR_MODE_MASK
        orr     r0, r0, #(0xc0 | PSR_MODE_SVC)  @ SVC, I and F masked
        teq     r1, #PSR_MODE_HYP
        bne     2f
        orr     r0, r0, #0x100          @ A masked as well
        .arch   armv7-a
        .arch_extension virt
        msr     spsr_cxsf, r0
        adr     r1, 3f
        msr     elr_hyp, r1
        eret
        .arch   armv4
2:      msr     cpsr_c, r0              @ the A bit stays as it was
3:      msr     spsr_cxsf, r5           @ the entry CPSR, kept in SPSR_svc
        mov     r8, r6                  @ tree pointer, in SVC mode's r8

        constants_base r10              @ kept by the procedure call
        mov     r0, pc
        and     r0, r0, #RAM_START_ALIGN_MASK   @ provisional RAM start
        run_address sp, r10, K_STACK_TOP
        mov     r1, r8
        bl      ram_start_from_device_tree
        add     r4, r0, #SYSTEM_IMAGE_OFFSET

        /* Early cache decision: defer while the destination lies in
         * (this test, end of zero-initialised data + DEFERRAL_WINDOW_END). */
        mov     r0, pc                  @ the address of the test
        cmp     r4, r0
        bls     7f
        run_address r1, r10, K_WINDOW_END
        cmp     r4, r1
        bhs     7f
        orr     r4, r4, #1              @ caches_pending
        b       relocation_restart
7:      bl      enable_caches
        b       relocation_restart
endfunc boot_entry

/* ------------------------------------------------------------------------ */
        .section .text.relocation_restart, "ax", %progbits

/*
 * relocation_restart: overlap test and, when needed, self-relocation.
 * Everything that runs from here on lies at or behind this point, so a
 * relocated copy (which starts at this point rounded down to 32 bytes)
 * finds its own stack, file end and size word.
 * In:  r4 = destination | caches_pending, r7, r8, SPSR as above
 */
func relocation_restart
        adr     r10, start_up_constants
        run_address sp, r10, K_STACK_TOP
        read_unpacked_size r9, r10, r0, r1

        bic     r2, r4, #1              @ destination
        add     r0, sp, #NO_RELOCATION_DISTANCE
        cmp     r2, r0
        bhs     common_tail
        add     r2, r2, r9              @ destination + unpacked size
        adr     r0, common_tail
        cmp     r2, r0
        bls     common_tail

        /* Copy [S, S + length) to C, the highest 32 bytes first. */
        add     r2, r2, #RELOCATION_GAP
        bic     r2, r2, #(RELOCATION_ALIGN - 1)         @ C
        adr     r3, relocation_restart
        bic     r3, r3, #(COPY_GRANULE - 1)             @ S
        sub     r6, r2, r3                              @ offset C - S

        mrs     r0, spsr
        and     r0, r0, #PSR_MODE_MASK
        teq     r0, #PSR_MODE_HYP
        bne     1f
        run_address r0, r10, K_GATE_VECTORS
        add     r0, r0, r6              @ the gate's vectors in the copy
        bl      hyp_gate_set_vectors    @ changes r0, r1 only
1:
        run_address r5, r10, K_FILE_END
        sub     r5, r5, r3
        add     r5, r5, #(COPY_GRANULE - 1)
        bic     r5, r5, #(COPY_GRANULE - 1)             @ length
        add     lr, r5, r2              @ end of the copy
        add     r5, r5, r3              @ end of the source
        mov     sp, r3                  @ sp is free until the restart
2:      ldmdb   r5!, {r0-r3, r9-r12}
        stmdb   lr!, {r0-r3, r9-r12}
        cmp     r5, sp
        bhi     2b

        add     r0, sp, r6              @ start of the copy
        adr     r10, start_up_constants
        run_address r1, r10, K_STACK_TOP
        add     r1, r1, r6              @ the copy's stack top
        bl      clean_caches            @ keeps r4, r6, r7, r8
        adr     r0, relocation_restart
        add     pc, r0, r6              @ restart in the copy
endfunc relocation_restart

/*
 * common_tail: fix-up, zeroing, caches on when pending, unpacking, clean,
 * caches off, entry into the system image.
 * In:  r4 = destination | caches_pending, r7, r8, sp = stack top, SPSR
 */
func common_tail
        adr     r10, start_up_constants

        /* offset_table += run address - link address, once */
        run_address r0, r10, K_IMAGE_START     @ the difference (linked at 0)
        cmp     r0, #0
        beq     2f
        run_address r1, r10, K_OFFSET_TABLE
        add     r2, r1, #OFFSET_TABLE_SIZE
1:      ldr     r3, [r1]
        add     r3, r3, r0
        str     r3, [r1], #4
        cmp     r1, r2
        blo     1b
2:
        /* zero-initialised data, 16 bytes per store */
        run_address r0, r10, K_BSS_START
        run_address r1, r10, K_BSS_END
        mov     r2, #0
        mov     r3, #0
        mov     r9, #0
        mov     r11, #0
3:      cmp     r0, r1
        stmialo r0!, {r2, r3, r9, r11}
        blo     3b

        tst     r4, #1
        bic     r4, r4, #1              @ caches_pending cleared in any case
        blne    enable_caches

        mov     r0, r4
        mov     r1, sp
        add     r2, sp, #SCRATCH_HEAP_SIZE
        mov     r3, r7
        bl      unpack_system_image

        adr     r10, start_up_constants
        read_unpacked_size r1, r10, r0, r2
        mov     r0, r4
        add     r1, r1, r4
        bl      clean_caches
        bl      disable_caches

        mrs     r0, spsr
        and     r0, r0, #PSR_MODE_MASK
        teq     r0, #PSR_MODE_HYP
        bne     enter_system_image
        adr     r10, start_up_constants
        run_address r0, r10, K_BOOT_HYP_VECTORS
        bl      hyp_gate_set_vectors
        .arch   armv7-a
        .arch_extension virt
        hvc     #0                      @ taken at boot_hyp_vectors + 0x14
        .arch   armv4
4:      b       4b
endfunc common_tail

/*
 * start_up_constants: self-relative words (target minus the block's own
 * run address); the image is linked at 0, so the first word added to the
 * block's run address is the run-minus-link difference.
 */
        .balign 4
        .global start_up_constants
        .hidden start_up_constants
start_up_constants:
        .word   image_start - start_up_constants
        .word   offset_table - start_up_constants
        .word   startup_bss_start - start_up_constants
        .word   startup_bss_end - start_up_constants
        .word   startup_stack_top - start_up_constants
        .word   image_file_end - start_up_constants
        .word   unpacked_size_word - start_up_constants
        .word   startup_bss_end + DEFERRAL_WINDOW_END - start_up_constants
        .word   hyp_gate_vectors - start_up_constants
        .word   boot_hyp_vectors - start_up_constants
        .size   start_up_constants, . - start_up_constants
        .global common_tail_end
        .hidden common_tail_end
common_tail_end:

/* ------------------------------------------------------------------------ */
        .section .text.boot_hyp, "ax", %progbits
        .balign 32

/*
 * boot_hyp_vectors: the start-up path's own Hyp vector table.
 * 0x08 (HVC in Hyp mode): Hyp MMU and data cache off, enter the system image.
 * 0x14 (Hyp trap, HVC from SVC): enter the system image in Hyp mode.
 * Every other exception spins.
 */
func boot_hyp_vectors
        b       .
        b       .
        b       hyp_hvc_from_hyp
        b       .
        b       .
        b       enter_system_image
        b       .
        b       .
endfunc boot_hyp_vectors

hyp_hvc_from_hyp:
        .arch   armv7-a
        .arch_extension virt
        mrc     HSCTLR(r0)
        bic     r0, r0, #(SCTLR_M | SCTLR_C)
        mcr     HSCTLR(r0)
        isb
        .arch   armv4
        /* falls through */

/*
 * enter_system_image: r0 = 0, r1 = board_number, r2 = tree, pc = destination.
 * In:  r4 = destination (caches_pending clear), r7, r8; any mode
 */
func enter_system_image
        mov     r0, #0
        mov     r1, r7
        mov     r2, r8
        mov     pc, r4
endfunc enter_system_image

/*
 * start_from_uefi: the UEFI road, called once after ExitBootServices.
 * In:  r0 = destination, r1 = device tree, r2 = its total size in bytes
 * Never returns.
 */
func start_from_uefi
        mov     r4, r0
        mov     r8, r1
        mov     r5, r2                  @ survives the cache operations and the gate

        /* Clean what runs once the caches are off: from the common tail
         * (which holds the last steps) through the cache dispatcher, the
         * off and clean methods, these routines and the Hyp-mode gate. */
        ldr     r0, 10f
11:     add     r0, pc, r0              @ common_tail
        ldr     r1, 12f
13:     add     r1, pc, r1              @ end of the Hyp-mode gate
        bl      clean_caches            @ clobbers r10, r11
        constants_base r10

        mrs     r0, cpsr
        msr     spsr_cxsf, r0
        and     r1, r0, #PSR_MODE_MASK
        teq     r1, #PSR_MODE_HYP
        bne     5f

        .arch   armv7-a
        .arch_extension virt
        mrc     HSCTLR(r1)
        tst     r1, #SCTLR_M
        beq     4f
        bic     r1, r1, #(1 << 30)      @ TE: exceptions taken in ARM state
        mcr     HSCTLR(r1)
        run_address r0, r10, K_BOOT_HYP_VECTORS
        mcr     HVBAR(r0)
        isb
        b       6f

4:      mov     r6, r4                  @ the gate clobbers r4 and r7
        bl      hyp_gate_install
        mov     r4, r6
        mrs     r0, cpsr
        bic     r0, r0, #PSR_MODE_MASK
        orr     r0, r0, #0x1c0          @ A, I and F masked
        orr     r0, r0, #PSR_MODE_SVC
        msr     spsr_cxsf, r0
        adr     r1, 7f
        msr     elr_hyp, r1
        eret
7:      mov     r0, #PSR_MODE_HYP
        msr     spsr_cxsf, r0
        orr     r4, r4, #1              @ caches_pending
        b       6f
        .arch   armv4

5:      mrc     SCTLR(r1)
        tst     r1, #SCTLR_M
        orreq   r4, r4, #1              @ MMU off: caches_pending

6:      mov     r0, r8
        add     r1, r8, r5
        bl      clean_caches
        constants_base r10
        run_address sp, r10, K_STACK_TOP
        mvn     r7, #0                  @ board_number on the UEFI road
        b       common_tail

        .balign 4
10:     .word   common_tail - (11b + 8)
12:     .word   hyp_gate_end - (13b + 8)
endfunc start_from_uefi
        .global start_from_uefi_end
        .hidden start_from_uefi_end
start_from_uefi_end:
