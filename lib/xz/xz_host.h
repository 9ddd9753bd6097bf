// Host-only support for the XZ decoder (library xz_host): the CRC-32 table
// and the allocation hooks over malloc, with an account that tests read.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Fills crc32_lookup (reflected CRC-32, polynomial 0xEDB88320).
void xz_host_fill_crc32_lookup(void);

struct xz_host_account {
    int32_t live_blocks;   // handed out and not yet released
    int64_t live_bytes;    // their sizes added up
    int64_t peak_bytes;    // the most live_bytes has been
    int32_t calls;         // scratch_alloc calls since the last reset
    int32_t fail_call;     // the call (counted from 0) that returns null; -1 for none
};

// The account; xz_host_reset_allocations zeroes it and sets fail_call to -1.
extern struct xz_host_account xz_host_allocations;
void xz_host_reset_allocations(void);

// How the host CRC-32 takes a long buffer: the fastest way the processor
// offers (the default), eight table lanes, or the word tables of the ARM
// builds; tests run each. Defined with the CRC-32 itself.
enum xz_host_crc_way { XZ_HOST_CRC_FASTEST, XZ_HOST_CRC_LANES, XZ_HOST_CRC_SLICES };
extern enum xz_host_crc_way xz_host_crc;

#ifdef __cplusplus
}
#endif
