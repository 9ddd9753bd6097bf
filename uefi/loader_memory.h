// The loader's layer over the firmware's page and memory-map services.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi.h"

// A copy of the firmware's memory map in one pool block; when installed it
// is the configuration table under saved_memory_map_table_guid, so its
// layout is fixed (little-endian, descriptors from byte 24).
struct memory_map_record {
    uint32_t filled_size;    // bytes of descriptors present
    uint32_t entry_size;     // bytes between descriptors
    uint32_t entry_version;
    uint32_t key;            // for ExitBootServices
    uint32_t capacity_bytes; // room for descriptors
    uint32_t reserved;
    uint8_t entries[];       // filled_size / entry_size descriptors
};
static_assert(offsetof(memory_map_record, entries) == 24, "descriptors start at byte 24");

// Bytes in front of the descriptors.
#define MEMORY_MAP_RECORD_HEADER 24u
// Extra descriptors of room over what the firmware's size probe asked for.
#define MEMORY_MAP_SPARE_ENTRIES 8u
// Largest size the page helpers take: its page count fits 32 bits.
#define PAGE_HELPER_SIZE_MAX 0xFFFFF000u

inline uint32_t size_to_pages(uint32_t size)
{
    return (size + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE;
}

// Probes the map size, allocates a record with room for eight descriptors
// more (EfiACPIReclaimMemory and installed when install is nonzero, else
// EfiLoaderData) and fills it. On success *record belongs to the caller.
EFI_STATUS fetch_memory_map_record(memory_map_record **record, uint32_t install);

// Reads the map again into the same record (after a stale key): offers the
// whole capacity and updates every field. Allocates nothing.
EFI_STATUS refill_memory_map_record(memory_map_record *record);

// Whole EfiLoaderData pages for size bytes ending at or below maximum.
EFI_STATUS alloc_pages_below(uint32_t size, uint32_t *address, uint32_t maximum);

// Gives back pages taken for size bytes at address; size 0 does nothing.
void release_page_range(uint32_t size, uint32_t address);

// First fit, in the firmware's map order, of size bytes of conventional
// memory at or above minimum, aligned (at least to a page), below 4 GiB.
// *address is written only on success; EFI_NOT_FOUND when nothing fits.
EFI_STATUS allocate_lowest_usable(uint32_t size, uint32_t alignment, uint32_t *address, uint32_t minimum);

// Copies an image to pages at the preferred address, or else to the lowest
// usable ones, and stores the new address. The old pages are kept.
EFI_STATUS move_image_low(uint32_t *image_address, uint32_t image_size, uint32_t allocation_size,
                          uint32_t preferred_address, uint32_t alignment, uint32_t minimum);

// Makes the leading code_size bytes of the region read-only and executable
// and the rest non-executable, where the memory attribute protocol exists.
void protect_image_region(uint32_t start, uint32_t size, uint32_t code_size);
