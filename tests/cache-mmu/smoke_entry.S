/*
 * Entry and register-level helpers of the cache and MMU smoke test.
 * Position independent: the same blob runs at every machine's load address.
 */
        .syntax unified
        .arm
        .arch   armv4

        .section .text.smoke_entry, "ax", %progbits
        .global _start
_start:
        adr     r0, _start              @ load address, for smoke_main
        adr     r2, 1f
        ldr     r1, [r2]
        add     sp, r2, r1
        bl      smoke_main
        b       .                       @ smoke_main exits through semihosting
1:      .word   smoke_stack_top - 1b

        .text
/*
 * call_with_regs(regs, target): r0-r11 from regs[0..11], then a call to
 * target with the return address in lr. Afterwards regs[0..12] hold r0-r12,
 * regs[13] the sp seen on return, regs[14] the sp before the call and
 * regs[15] the CPSR.
 */
        .global call_with_regs
        .type   call_with_regs, %function
call_with_regs:
        push    {r4-r11, lr}
        push    {r0}
        str     sp, [r0, #56]
        mov     r12, r1
        ldmia   r0, {r0-r11}
        mov     lr, pc
        mov     pc, r12
        push    {r0}
        ldr     r0, [sp, #4]
        add     r0, r0, #4
        stmia   r0, {r1-r12}
        sub     r0, r0, #4
        pop     {r1}
        str     r1, [r0]
        str     sp, [r0, #52]
        mrs     r1, cpsr
        str     r1, [r0, #60]
        add     sp, sp, #4
        pop     {r4-r11, pc}
        .size   call_with_regs, . - call_with_regs

        .arch   armv7-a
        .arch_extension virt
/*
 * hyp_to_svc(): from Hyp mode to SVC mode (A, I, F masked), same stack.
 */
        .global hyp_to_svc
        .type   hyp_to_svc, %function
hyp_to_svc:
        mov     r2, sp
        mov     r3, lr
        mrs     r0, cpsr
        bic     r0, r0, #0x1f
        orr     r0, r0, #0x1c0          @ A, I, F
        orr     r0, r0, #0x13           @ SVC
        msr     spsr_cxsf, r0           @ SPSR_hyp, from Hyp mode itself
        adr     r1, 1f
        msr     elr_hyp, r1
        eret
1:      mov     sp, r2
        mov     pc, r3
        .size   hyp_to_svc, . - hyp_to_svc

/*
 * hvc_call(code, arg, out): HVC #0 with r0 = code, r1 = arg from a non-Hyp
 * mode; out[0] = r0 and out[1] = r1 after it.
 */
        .global hvc_call
        .type   hvc_call, %function
hvc_call:
        hvc     #0
        stmia   r2, {r0, r1}
        mov     pc, lr
        .size   hvc_call, . - hvc_call

/*
 * jump_to_hyp(jump): calls jump (hyp_gate_jump or a copy's equivalent) with
 * the address of the code below, which resumes the caller in Hyp mode on
 * the caller's stack. Returns 1 there; returns 0 when the jump returned.
 */
        .global jump_to_hyp
        .type   jump_to_hyp, %function
jump_to_hyp:
        push    {r4, r5, lr}
        mov     r4, sp
        mov     r12, r0
        adr     r0, 1f
        mov     lr, pc
        mov     pc, r12
        mov     r0, #0
        pop     {r4, r5, pc}
1:      mov     sp, r4
        mov     r0, #1
        pop     {r4, r5, pc}
        .size   jump_to_hyp, . - jump_to_hyp

/*
 * trap_vectors: Hyp vectors that log trapped CP15 writes (HCR.TPC routes
 * DCCIMVAC here) and serve HVC like the gate's jump call (continue at r1 in
 * Hyp mode). No stack: SP_hyp only serves as the base of the save area.
 * trap_log[0] counts the traps; entry i (i < TRAP_LOG_MAX) holds the HSR at
 * trap_log[1 + 2i] and the written value at trap_log[2 + 2i].
 */
#define TRAP_LOG_MAX 32
        .balign 32
        .global trap_vectors
        .type   trap_vectors, %function
trap_vectors:
        b       .
        b       .
        b       .
        b       .
        b       .
        b       trap_entry
        b       .
        b       .
trap_entry:
        adr     sp, trap_save
        stmia   sp, {r0-r12}
        mrc     p15, 4, r0, c5, c2, 0   @ HSR
        mov     r1, r0, lsr #26         @ exception class
        teq     r1, #0x12               @ HVC
        beq     2f
        and     r1, r0, #0x1e0          @ Rt << 5
        ldr     r2, [sp, r1, lsr #3]    @ the value written
        adr     r3, trap_log
        ldr     r1, [r3]
        cmp     r1, #TRAP_LOG_MAX
        addcc   r12, r3, r1, lsl #3
        strcc   r0, [r12, #4]
        strcc   r2, [r12, #8]
        add     r1, r1, #1
        str     r1, [r3]
        mrs     r0, elr_hyp
        add     r0, r0, #4              @ past the trapped instruction
        msr     elr_hyp, r0
        ldmia   sp, {r0-r12}
        eret
2:      ldmia   sp, {r0-r12}
        mov     pc, r1
        .size   trap_vectors, . - trap_vectors
trap_save:
        .space  13 * 4
        .global trap_log
trap_log:
        .space  (1 + 2 * TRAP_LOG_MAX) * 4
        .arch   armv4

/*
 * abort_counter: data-abort handler that counts aborts and resumes at the
 * instruction after the aborted one. Abort mode's sp serves as the base of
 * its two words: abort_count, then room for r0.
 */
        .arch   armv4
        .global abort_counter
        .type   abort_counter, %function
abort_counter:
        adr     sp, abort_count
        str     r0, [sp, #4]
        ldr     r0, [sp]
        add     r0, r0, #1
        str     r0, [sp]
        ldr     r0, [sp, #4]
        subs    pc, lr, #4
        .size   abort_counter, . - abort_counter
        .global abort_count
abort_count:
        .word   0, 0

        .bss
        .balign 8
        .space  16384
smoke_stack_top:
