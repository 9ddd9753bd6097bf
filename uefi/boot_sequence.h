// The fixed order of the preparations under boot services, from the
// processor checks to the exit from boot services.
#pragma once

#include <stdint.h>

#include "efi.h"

// The memreserve record under memreserve_config_table_guid: 16 bytes of
// EfiLoaderData pool, all zero, never written after its installation.
struct memreserve_record {
    uint32_t first;
    uint32_t second;
    uint64_t third;
};
static_assert(sizeof(memreserve_record) == 16, "memreserve record size");

// Runs the processor checks, display information, TPM event log, initrd,
// random seed, runtime-properties test and memreserve table, then builds the
// device tree and leaves boot services. Returns only when the boot failed,
// with the failing step's status; configuration tables installed on the way
// stay, except the display information table.
EFI_STATUS run_boot_sequence(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL *image, uint32_t image_addr,
                             char *command_line);

struct display_info_record;

// The zeroed display information record, installed as its table; null when
// either failed.
display_info_record *obtain_display_info_record();

// Highest address an initrd may end at: 512 MiB above the kernel's 4 MiB
// block, or the top of the 32-bit space when that would wrap.
uint32_t initrd_hard_limit(uint32_t image_addr);

// Sets no_virtual_map when the runtime-properties table says that
// SetVirtualAddressMap is not supported; never clears it.
void apply_runtime_properties();

// Allocates, zeroes and installs the memreserve record. Failures are
// reported and do not stop the boot; a record not installed is freed.
void publish_memreserve_table();
