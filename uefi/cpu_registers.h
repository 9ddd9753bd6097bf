// The processor registers the UEFI loader reads. On ARM each is one
// instruction; on the host they are values that tests set in
// host_cpu_registers.
#pragma once

#include <stdint.h>

#define CPSR_MODE_MASK 0x1fu
#define CPSR_MODE_USR 0x10u
#define CPSR_MODE_SVC 0x13u
#define CPSR_MODE_HYP 0x1au
#define CPSR_MODE_SYS 0x1fu
#define SCTLR_M 0x1u
#define ID_MMFR0_VMSA_MASK 0xfu

#if defined(__arm__)

inline uint32_t read_cpsr()
{
    uint32_t value;
    asm volatile("mrs %0, cpsr" : "=r"(value));
    return value;
}

inline uint32_t read_sctlr()
{
    uint32_t value;
    asm volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(value));
    return value;
}

// Hyp mode only: the instruction is undefined in any other mode.
inline uint32_t read_hsctlr()
{
    uint32_t value;
    asm volatile("mrc p15, 4, %0, c1, c0, 0" : "=r"(value));
    return value;
}

inline uint32_t read_id_mmfr0()
{
    uint32_t value;
    asm volatile("mrc p15, 0, %0, c0, c1, 4" : "=r"(value));
    return value;
}

#else

struct cpu_register_values {
    uint32_t cpsr;
    uint32_t sctlr;
    uint32_t hsctlr;
    uint32_t id_mmfr0;
    // Reads of HSCTLR while cpsr is not in Hyp mode; on the processor
    // such a read is an undefined instruction.
    uint32_t hsctlr_reads_outside_hyp;
};

extern cpu_register_values host_cpu_registers;

inline uint32_t read_cpsr() { return host_cpu_registers.cpsr; }
inline uint32_t read_sctlr() { return host_cpu_registers.sctlr; }
inline uint32_t read_id_mmfr0() { return host_cpu_registers.id_mmfr0; }

inline uint32_t read_hsctlr()
{
    if ((host_cpu_registers.cpsr & CPSR_MODE_MASK) != CPSR_MODE_HYP)
        host_cpu_registers.hsctlr_reads_outside_hyp++;
    return host_cpu_registers.hsctlr;
}

#endif
