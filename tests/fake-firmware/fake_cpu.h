// The processor as host test binaries link it: the loader's register reads
// return the values a test sets in host_cpu_registers.
#pragma once

#include <cstdint>

#include "cpu_registers.h"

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
