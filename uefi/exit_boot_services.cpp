#include "exit_boot_services.h"

#include "device_tree.h"
#include "firmware.h"
#include "libfdt.h"
#include "loader_options.h"
#include "pci_bus_master.h"
#include "processor_checks.h"
#include "string_routines.h"
#include "uefi_handover.h"

namespace {

constexpr uint64_t block_64k = 0x10000;
constexpr uint64_t block_2m = 0x200000;

// Descriptors lie entry_size bytes apart, so their fields may be unaligned.
uint64_t read_field(const uint8_t *descriptor, size_t offset)
{
    uint64_t value;
    memcpy(&value, descriptor + offset, sizeof(value));
    return value;
}

void write_field(uint8_t *descriptor, size_t offset, uint64_t value)
{
    memcpy(descriptor + offset, &value, sizeof(value));
}

bool is_runtime(const uint8_t *descriptor)
{
    return (read_field(descriptor, offsetof(EFI_MEMORY_DESCRIPTOR, Attribute)) & EFI_MEMORY_RUNTIME) != 0;
}

// Whole descriptors of a map: a stride too small for the fields walks none.
bool descriptor_fits(uint32_t offset, uint32_t map_size, uint32_t descriptor_size)
{
    // The order of the tests matters: offset < map_size keeps the unsigned subtraction from
    // wrapping. With 40-byte fields, a stride of 48 and a map of 100 bytes, offsets 0 and 48 pass,
    // while 96 leaves 4 bytes and ends the walk.
    return descriptor_size >= sizeof(EFI_MEMORY_DESCRIPTOR) && offset < map_size &&
           map_size - offset >= sizeof(EFI_MEMORY_DESCRIPTOR);
}

// Device tree cells are big-endian, so 0x30 is stored as 00 00 00 30 whatever the CPU's byte
// order.
void put_be32(uint8_t *out, uint32_t value)
{
    out[0] = (uint8_t)(value >> 24);
    out[1] = (uint8_t)(value >> 16);
    out[2] = (uint8_t)(value >> 8);
    out[3] = (uint8_t)value;
}

EFI_BOOT_SERVICES *boot_services()
{
    return firmware_system_table->BootServices;
}

} // namespace

bool exit_boot_services_called = false;

EFI_STATUS alloc_runtime_map_buffer(uint8_t **buffer, uint32_t *size, uint32_t *descriptor_size)
{
    UINTN map_size = 0;
    UINTN key = 0;
    UINTN entry_size = 0;
    UINT32 version = 0;
    EFI_STATUS status = boot_services()->GetMemoryMap(&map_size, nullptr, &key, &entry_size, &version);
    if (status != EFI_BUFFER_TOO_SMALL || map_size > 0xFFFFFFFFu || entry_size > 0xFFFFFFFFu)
        return EFI_LOAD_ERROR;

    VOID *pool = nullptr;
    status = boot_services()->AllocatePool(EfiLoaderData, map_size, &pool);
    if (status != EFI_SUCCESS)
        return status;
    *buffer = static_cast<uint8_t *>(pool);
    *size = (uint32_t)map_size;
    *descriptor_size = (uint32_t)entry_size;
    return EFI_SUCCESS;
}

// Rewrites VirtualStart of the runtime descriptors in the map itself and packs copies of them into
// runtime_map. Each call starts again from a zero count and the same origin, so it can be repeated
// on a refilled map. An empty map succeeds with a count of zero.
int assign_runtime_virtual_addresses(uint8_t *first, uint32_t map_size, uint32_t descriptor_size,
                                     uint8_t *runtime_map, uint32_t runtime_capacity,
                                     uint32_t runtime_entry_size, uint32_t *count)
{
    *count = 0;
    if (map_size != 0 && descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR))
        return -1;

    // The copies lie descriptor_size apart, the stride SetVirtualAddressMap
    // reads them at; the room check counts the wider of the two strides.
    uint32_t stride = descriptor_size > runtime_entry_size ? descriptor_size : runtime_entry_size;
    uint32_t used = 0;
    uint64_t base = RUNTIME_MAP_ORIGIN;

    for (uint32_t offset = 0; descriptor_fits(offset, map_size, descriptor_size); offset += descriptor_size) {
        uint8_t *descriptor = first + offset;
        if (!is_runtime(descriptor))
            continue;

        uint64_t start = read_field(descriptor, offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart));
        // With no_virtual_map this identity address is final, and the count stays zero because
        // nothing is copied.
        write_field(descriptor, offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart), start);
        if (no_virtual_map)
            continue;

        uint64_t pages = read_field(descriptor, offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages));
        // The span is measured from the 64 KiB boundary below start, so it includes the offset
        // that VirtualStart keeps. For start 0x12345000 and 3 pages it is 0x5000 + 0x3000 =
        // 0x8000.
        uint64_t span = start + pages * EFI_PAGE_SIZE - (start & ~(block_64k - 1));
        // A region that starts on a 2 MiB boundary and spans at least 2 MiB gets a virtual address
        // on such a boundary too.
        uint64_t alignment = (span >= block_2m && (start & (block_2m - 1)) == 0) ? block_2m : block_64k;
        // Rounds up and leaves an aligned base alone: for 64 KiB, 0x20008000 becomes 0x20010000,
        // and 0x20010000 stays. This also separates regions whose previous span ended inside a 64
        // KiB block.
        base = ((base - 1) | (alignment - 1)) + 1;
        write_field(descriptor, offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart), base + (start & (block_64k - 1)));
        base += span;

        // Comparing the room left, not used + stride, avoids a 32-bit overflow.
        if (runtime_capacity < used || runtime_capacity - used < stride)
            return -1;
        memcpy(runtime_map + (size_t)*count * descriptor_size, descriptor, descriptor_size);
        used += stride;
        *count += 1;
    }
    return 0;
}

EFI_STATUS publish_memory_map_in_tree(memory_map_record *record, exit_context *context)
{
    // Kept for hand_over_to_start_up_path, which may have to rewrite the same entries.
    context->map_record = record;
    if (assign_runtime_virtual_addresses(record->entries, record->filled_size, record->entry_size,
                                         context->runtime_map, context->runtime_capacity,
                                         context->runtime_entry_size, &context->runtime_count) != 0)
        return EFI_LOAD_ERROR;

    int chosen = fdt_path_offset(context->tree, "/chosen");
    if (chosen < 0)
        return EFI_LOAD_ERROR;

    // The upper four bytes stay zero and the lower four take the low 32 bits of the address:
    // 0x7E801000 gives 00 00 00 00 7E 80 10 00.
    uint8_t start[8] = {0, 0, 0, 0};
    put_be32(start + 4, (uint32_t)(uintptr_t)record->entries);
    uint8_t size[4], entry_size[4], version[4];
    put_be32(size, record->filled_size);
    put_be32(entry_size, record->entry_size);
    put_be32(version, record->entry_version);

    // The in-place setter needs each property to exist already with exactly this length. It moves
    // nothing in the tree, so the chosen offset stays valid across the four calls.
    if (fdt_setprop_inplace(context->tree, chosen, "tavro,uefi-mmap-start", start, sizeof(start)) != 0 ||
        fdt_setprop_inplace(context->tree, chosen, "tavro,uefi-mmap-size", size, sizeof(size)) != 0 ||
        fdt_setprop_inplace(context->tree, chosen, "tavro,uefi-mmap-desc-size", entry_size, sizeof(entry_size)) != 0 ||
        fdt_setprop_inplace(context->tree, chosen, "tavro,uefi-mmap-desc-ver", version, sizeof(version)) != 0)
        return EFI_LOAD_ERROR;
    return EFI_SUCCESS;
}

EFI_STATUS leave_boot_services(EFI_HANDLE image_handle, exit_context *context, exit_callback callback)
{
    if (stop_early_pci_dma)
        stop_pci_bus_mastering();

    memory_map_record *record = nullptr;
    EFI_STATUS status = fetch_memory_map_record(&record, 1);
    if (status != EFI_SUCCESS)
        return status;

    status = callback(record, context);
    if (status != EFI_SUCCESS) {
        boot_services()->InstallConfigurationTable(&saved_memory_map_table_guid, nullptr);
        boot_services()->FreePool(record);
        return status;
    }

    exit_boot_services_called = true;
    status = boot_services()->ExitBootServices(image_handle, record->key);
    if (status != EFI_INVALID_PARAMETER)
        return status;

    // The key went stale: read the map again into the same record.
    status = refill_memory_map_record(record);
    if (status != EFI_SUCCESS) {
        // The record stays installed: it must not claim the size the
        // firmware asked for beyond its room.
        record->filled_size = 0;
        return status;
    }
    status = callback(record, context);
    if (status != EFI_SUCCESS)
        return status;
    return boot_services()->ExitBootServices(image_handle, record->key);
}

void hand_over_to_start_up_path(uint32_t image_addr, exit_context *context)
{
    if (!no_virtual_map) {
        // The copies were taken from the final map, at its stride.
        memory_map_record *record = context->map_record;
        EFI_STATUS status = firmware_system_table->RuntimeServices->SetVirtualAddressMap(
            (UINTN)context->runtime_count * record->entry_size, record->entry_size, record->entry_version,
            reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(context->runtime_map));
        if (status != EFI_SUCCESS) {
            // The runtime regions stay at their physical addresses.
            for (uint32_t offset = 0; descriptor_fits(offset, record->filled_size, record->entry_size);
                 offset += record->entry_size) {
                uint8_t *descriptor = record->entries + offset;
                if (is_runtime(descriptor))
                    write_field(descriptor, offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart), ~0ull);
            }
        }
    }

    record_cpu_state_at_exit();
    const uint8_t *tree = static_cast<const uint8_t *>(context->tree);
    start_from_uefi((uintptr_t)image_addr, tree, load_be32_word(tree + 4));
}
