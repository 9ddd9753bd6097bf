#include "fake_cpu.h"

// SVC mode with the MMU on, on a processor with LPAE: what the firmware
// usually hands over.
cpu_register_values host_cpu_registers = {0x600001d3u, 0x00c5187du, 0, 0x10201105u, 0};

uint32_t read_cpsr() { return host_cpu_registers.cpsr; }
uint32_t read_sctlr() { return host_cpu_registers.sctlr; }
uint32_t read_id_mmfr0() { return host_cpu_registers.id_mmfr0; }

uint32_t read_hsctlr()
{
    if ((host_cpu_registers.cpsr & CPSR_MODE_MASK) != CPSR_MODE_HYP)
        host_cpu_registers.hsctlr_reads_outside_hyp++;
    return host_cpu_registers.hsctlr;
}
