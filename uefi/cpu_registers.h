// The processor registers the UEFI loader reads. On ARM each is one
// instruction; host builds declare them only.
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

// The loader is Thumb-2 on the image. Functions marked ARM_STATE stay ARM
// code: the PE entry point, and the two that record CPSR, whose flags the
// code around the read leaves behind.
#define ARM_STATE __attribute__((target("arm")))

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

#define ARM_STATE

// Host builds: the test library links a stand-in processor for these.
uint32_t read_cpsr();
uint32_t read_sctlr();
uint32_t read_hsctlr();
uint32_t read_id_mmfr0();

#endif
