// Processor checks at the start of the boot sequence and the processor
// state record published for the system image.
#pragma once

#include <stdint.h>

#include "efi.h"

// The record under processor_state_table_guid (16 bytes, EfiLoaderData pool).
struct processor_state_record {
    uint32_t entry_cpsr;
    uint32_t entry_sctlr;   // HSCTLR when entered in Hyp mode, else SCTLR
    uint32_t handover_cpsr; // written by record_cpu_state_at_exit
    uint32_t handover_sctlr;
};
static_assert(sizeof(processor_state_record) == 16, "processor state record size");

extern processor_state_record *processor_state_table;

// Reports the entry mode and MMU state, publishes the record and refuses a
// processor without the Large Physical Address Extension.
EFI_STATUS check_cpu_and_record_state();

// Completes the record just before the hand-over; boot services are gone.
void record_cpu_state_at_exit();
