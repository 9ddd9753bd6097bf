// Leaving boot services with the final memory map, the virtual addresses of
// the runtime regions and the hand-over to the start-up path.
#pragma once

#include <stdint.h>

#include "efi.h"
#include "loader_memory.h"

// The first virtual address given to a runtime region.
#define RUNTIME_MAP_ORIGIN 0x20000000ull

// What the exit callback works on; lives on the stack of
// build_tree_and_leave_boot_services.
struct exit_context {
    memory_map_record *map_record; // record of the latest fetch
    uint8_t *runtime_map;          // copies of the runtime descriptors
    uint32_t runtime_count;        // descriptors in runtime_map
    void *tree;                    // the device tree handed over
    // Bounds of runtime_map: its size in bytes and the descriptor size of
    // the probe that sized it.
    uint32_t runtime_capacity;
    uint32_t runtime_entry_size;
};

typedef EFI_STATUS (*exit_callback)(memory_map_record *record, exit_context *context);

// Probes the memory map and allocates EfiLoaderData pool of the probed size
// for the runtime descriptors. EFI_LOAD_ERROR when the probe does not answer
// EFI_BUFFER_TOO_SMALL, else AllocatePool's status. *size is the buffer's
// size; *descriptor_size is the probe's.
EFI_STATUS alloc_runtime_map_buffer(uint8_t **buffer, uint32_t *size, uint32_t *descriptor_size);

// Lays out virtual addresses for the runtime descriptors of a map, from
// RUNTIME_MAP_ORIGIN, writing VirtualStart in the map. Unless no_virtual_map
// is set, copies each runtime descriptor to runtime_map, descriptor_size
// bytes apart, and counts it. Returns 0, or -1 when the copies would pass
// runtime_capacity bytes, counted at a stride of max(descriptor_size,
// runtime_entry_size): nothing is then written past the buffer and *count
// holds the copies that fit.
int assign_runtime_virtual_addresses(uint8_t *first, uint32_t map_size, uint32_t descriptor_size,
                                     uint8_t *runtime_map, uint32_t runtime_capacity,
                                     uint32_t runtime_entry_size, uint32_t *count);

// The exit callback: runtime virtual addresses and the four memory-map
// properties of "/chosen", written in place. EFI_LOAD_ERROR on any failure.
EFI_STATUS publish_memory_map_in_tree(memory_map_record *record, exit_context *context);

// Set just before the first ExitBootServices call. From then on, whether
// that call succeeds or not, the loader calls no boot service but
// GetMemoryMap and ExitBootServices: a failed boot returns to the firmware
// without a message and without giving anything back.
extern bool exit_boot_services_called;

// Fetches and installs the final memory map, runs the callback and calls
// ExitBootServices, once more after a stale key. EFI_SUCCESS only once boot
// services are gone.
EFI_STATUS leave_boot_services(EFI_HANDLE image_handle, exit_context *context, exit_callback callback);

// Boot services are gone: SetVirtualAddressMap (unless no_virtual_map) with
// the copies at the stride and version of the map in context->map_record,
// the processor state at exit, and start_from_uefi with the packed tree.
[[noreturn]] void hand_over_to_start_up_path(uint32_t image_addr, exit_context *context);
