// Run-time support of the raw programs that run on QEMU: the entry sets the
// stack (program_stack_top, from the program's linker script), zeroes .bss
// (__bss_start to __bss_end, 4-byte aligned) and calls program_main, which
// ends through exit_with. Output and exit go through semihosting.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

// The program itself; never returns.
[[noreturn]] void program_main();

// One semihosting request in ARM state: op in r0, arg in r1; returns the
// request's r0.
uint32_t semihost(uint32_t op, const void *arg);

// CNTVCT, the generic timer's virtual count (target_counter_armv7: only on a
// processor with the generic timer).
uint64_t read_virtual_count();

}  // extern "C"

// Writes the NUL-terminated text to the debug console.
void write_text(const char *s);

// Ends the program with `status` as QEMU's exit status.
[[noreturn]] void exit_with(uint32_t status);

// Fills crc32_lookup, the XZ decoder's CRC-32 table.
void fill_crc32_lookup();

// Blocks handed out by scratch_alloc and not yet released. The heap is a
// 64 KiB bump allocator, free again once this count is back to 0.
int scratch_live_blocks();
