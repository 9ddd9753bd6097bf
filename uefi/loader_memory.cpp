/*
 * Wraps the firmware's boot services for reading the memory map, allocating and freeing pages,
 * relocating an image and setting its page protection. The first-fit search takes a temporary
 * snapshot through fetch_memory_map_record, tests conventional descriptors with fit_in_descriptor
 * and claims the first range the firmware grants. move_image_low falls back on that search when
 * its preferred address cannot be had. Page addresses are handed out as 32 bits, so page
 * allocations stay below 4 GiB. Everything here needs boot services to be still running.
 */
#include "loader_memory.h"

#include "firmware.h"
#include "log.h"
#include "string_routines.h"

static EFI_BOOT_SERVICES *boot_services()
{
    return firmware_system_table->BootServices;
}

EFI_STATUS refill_memory_map_record(memory_map_record *record)
{
    // GetMemoryMap reads this as the room offered and overwrites it with the bytes used, or with
    // the bytes needed when the room is too small. The fields below are stored even on failure, so
    // callers must check the status before using the descriptors.
    UINTN filled = record->capacity_bytes;
    UINTN key = 0;
    UINTN entry_size = 0;
    UINT32 entry_version = 0;
    EFI_STATUS status = boot_services()->GetMemoryMap(
        &filled, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(record->entries), &key, &entry_size, &entry_version);
    record->filled_size = (uint32_t)filled;
    record->key = (uint32_t)key;
    record->entry_size = (uint32_t)entry_size;
    record->entry_version = entry_version;
    return status;
}

EFI_STATUS fetch_memory_map_record(memory_map_record **out, uint32_t install)
{
    UINTN probe_size = 0;
    UINTN probe_key = 0;
    UINTN descriptor_size = 0;
    UINT32 descriptor_version = 0;
    // A zero-sized buffer makes the firmware report the size it needs. The expected answer is
    // therefore EFI_BUFFER_TOO_SMALL, and even a success counts as an error.
    EFI_STATUS status =
        boot_services()->GetMemoryMap(&probe_size, nullptr, &probe_key, &descriptor_size, &descriptor_version);
    if (status != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;

    // The record's fields are 32 bits wide.
    uint64_t capacity = (uint64_t)probe_size + MEMORY_MAP_SPARE_ENTRIES * (uint64_t)descriptor_size;
    // Leaves room for the header too, so the whole block's size still fits 32 bits. A probe of
    // 4800 bytes with 48-byte descriptors gives a capacity of 5184 and a block of 5208 bytes.
    if (capacity > 0xFFFFFFFFull - MEMORY_MAP_RECORD_HEADER)
        return EFI_LOAD_ERROR;

    memory_map_record *record = nullptr;
    // This allocation can itself add entries to the map, which is why the capacity exceeds the
    // probed size. ACPI reclaim memory keeps an installed record intact after boot services end,
    // until the system chooses to reclaim it.
    status = boot_services()->AllocatePool(install ? EfiACPIReclaimMemory : EfiLoaderData,
                                           (UINTN)capacity + MEMORY_MAP_RECORD_HEADER,
                                           reinterpret_cast<VOID **>(&record));
    if (status != EFI_SUCCESS)
        return status;

    if (install) {
        // Installing comes before the map is read, because installing may allocate memory and so
        // make an earlier map and key stale.
        status = boot_services()->InstallConfigurationTable(&saved_memory_map_table_guid, record);
        if (status != EFI_SUCCESS) {
            boot_services()->FreePool(record);
            return status;
        }
    }

    record->capacity_bytes = (uint32_t)capacity;
    status = refill_memory_map_record(record);
    if (status != EFI_SUCCESS) {
        // Installing a null pointer removes the table entry. It must happen before the block is
        // freed, or the configuration table would point at released memory.
        if (install)
            boot_services()->InstallConfigurationTable(&saved_memory_map_table_guid, nullptr);
        boot_services()->FreePool(record);
        return status;
    }
    *out = record;
    return EFI_SUCCESS;
}

EFI_STATUS alloc_pages_below(uint32_t size, uint32_t *address, uint32_t maximum)
{
    // Above this limit the rounding in size_to_pages would wrap in 32 bits and give a far too
    // small page count.
    if (size > PAGE_HELPER_SIZE_MAX)
        return EFI_INVALID_PARAMETER;
    // No whole page lies at or below a maximum under 0xFFF.
    if (maximum < EFI_PAGE_SIZE - 1)
        return EFI_NOT_FOUND;

    // Rounds the limit down to the last byte of a whole page: 0x12345 becomes 0x11FFF.
    // AllocatePages takes this value as the highest usable address and replaces it with the start
    // of the pages it chose.
    EFI_PHYSICAL_ADDRESS highest = ((maximum + 1) & ~(EFI_PAGE_SIZE - 1)) - 1;
    EFI_STATUS status =
        boot_services()->AllocatePages(AllocateMaxAddress, EfiLoaderData, size_to_pages(size), &highest);
    if (status == EFI_SUCCESS)
        *address = (uint32_t)highest;
    return status;
}

void release_page_range(uint32_t size, uint32_t address)
{
    // Accepting size 0 lets a caller release a range that was never allocated. Otherwise size must
    // round to the same page count as the one allocated.
    if (size == 0 || size > PAGE_HELPER_SIZE_MAX)
        return;
    boot_services()->FreePages(address, size_to_pages(size));
}

namespace {

// Holds the descriptor values the first-fit search needs, copied out so that they can be used as
// ordinary aligned integers.
struct descriptor_fields {
    uint32_t type;
    uint64_t start;
    uint64_t pages;
};

// Descriptors are entry_size bytes apart, so they need not be aligned.
descriptor_fields read_descriptor(const uint8_t *descriptor)
{
    descriptor_fields d;
    memcpy(&d.type, descriptor + offsetof(EFI_MEMORY_DESCRIPTOR, Type), sizeof(d.type));
    memcpy(&d.start, descriptor + offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart), sizeof(d.start));
    memcpy(&d.pages, descriptor + offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages), sizeof(d.pages));
    return d;
}

constexpr uint64_t FOUR_GIB = 0x100000000ull;

// The aligned start in the descriptor for bytes at or above minimum, or 0
// when they do not fit it or would not lie wholly below 4 GiB.
bool fit_in_descriptor(const descriptor_fields &d, uint64_t bytes, uint64_t alignment, uint32_t minimum,
                       uint64_t *start)
{
    uint64_t candidate = d.start > minimum ? d.start : minimum;
    if (candidate >= FOUR_GIB)
        return false;
    // Rounds up to the alignment, which must be a power of two: 0x101000 with 0x200000 becomes
    // 0x200000. A candidate of 0 wraps in the subtraction and comes back as 0.
    candidate = ((candidate - 1) | (alignment - 1)) + 1;
    // Descriptors reaching past 4 GiB are cut there: nothing above is used.
    uint64_t end = FOUR_GIB;
    // Comparing page counts before multiplying keeps a huge count from overflowing. A region at
    // 0x100000 with 0x300 pages ends at 0x400000.
    if (d.start < FOUR_GIB && d.pages < (FOUR_GIB - d.start) / EFI_PAGE_SIZE)
        end = d.start + d.pages * EFI_PAGE_SIZE;
    // The first test keeps the subtraction from wrapping when alignment has pushed the candidate
    // past the end.
    if (candidate > end || bytes > end - candidate)
        return false;
    *start = candidate;
    return true;
}

} // namespace

EFI_STATUS allocate_lowest_usable(uint32_t size, uint32_t alignment, uint32_t *address, uint32_t minimum)
{
    if (size > PAGE_HELPER_SIZE_MAX)
        return EFI_INVALID_PARAMETER;

    memory_map_record *map = nullptr;
    EFI_STATUS status = fetch_memory_map_record(&map, 0);
    if (status != EFI_SUCCESS)
        return status;

    // A zero entry size would cause a division by zero in the loop bound below.
    if (map->entry_size == 0) {
        boot_services()->FreePool(map);
        return EFI_LOAD_ERROR;
    }

    uint32_t pages = size_to_pages(size);
    uint64_t bytes = (uint64_t)pages * EFI_PAGE_SIZE;
    // AllocateAddress needs a page-aligned start, so smaller alignments are raised to a page.
    uint64_t align = alignment < EFI_PAGE_SIZE ? EFI_PAGE_SIZE : alignment;
    // Never past the room of the block, whatever the firmware reported.
    uint32_t valid = map->filled_size < map->capacity_bytes ? map->filled_size : map->capacity_bytes;

    bool found = false;
    for (uint32_t i = 0; i < valid / map->entry_size; i++) {
        descriptor_fields d = read_descriptor(map->entries + i * map->entry_size);
        if (d.type != EfiConventionalMemory || d.pages < pages)
            continue;
        uint64_t start;
        if (!fit_in_descriptor(d, bytes, align, minimum, &start))
            continue;
        EFI_PHYSICAL_ADDRESS taken = start;
        // The map is only a snapshot and the firmware may refuse the range, so a failure moves the
        // search on to the next descriptor instead of ending it.
        if (boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, pages, &taken) != EFI_SUCCESS)
            continue;
        *address = (uint32_t)start;
        found = true;
        break;
    }

    boot_services()->FreePool(map);
    return found ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS move_image_low(uint32_t *image_address, uint32_t image_size, uint32_t allocation_size,
                          uint32_t preferred_address, uint32_t alignment, uint32_t minimum)
{
    if (!image_address || image_size == 0 || allocation_size < image_size ||
        allocation_size > PAGE_HELPER_SIZE_MAX)
        return EFI_INVALID_PARAMETER;

    uint32_t new_address;
    EFI_PHYSICAL_ADDRESS preferred = preferred_address;
    // Succeeds only if every page at the preferred address is free. The alignment and minimum
    // arguments are not applied here; they matter only to the fallback search.
    EFI_STATUS status = boot_services()->AllocatePages(AllocateAddress, EfiLoaderData,
                                                       size_to_pages(allocation_size), &preferred);
    if (status == EFI_SUCCESS) {
        new_address = (uint32_t)preferred;
    } else {
        status = allocate_lowest_usable(allocation_size, alignment, &new_address, minimum);
        if (status != EFI_SUCCESS) {
            log_message(LOG_ERROR "ERROR: Failed to allocate usable memory for kernel.\n");
            return status;
        }
    }

    // memmove allows the old and new ranges to overlap. Only image_size bytes are copied, so the
    // rest of a larger allocation keeps whatever it held.
    memmove(reinterpret_cast<void *>((uintptr_t)new_address),
            reinterpret_cast<const void *>((uintptr_t)*image_address), image_size);
    *image_address = new_address;
    return EFI_SUCCESS;
}

void protect_image_region(uint32_t start, uint32_t size, uint32_t code_size)
{
    EFI_MEMORY_ATTRIBUTE_PROTOCOL *memory = nullptr;
    if (boot_services()->LocateProtocol(&EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, nullptr,
                                        reinterpret_cast<VOID **>(&memory)) != EFI_SUCCESS ||
        !memory)
        return;
    // The code lies inside the region; a region of code alone has no data to mark.
    if (code_size > size)
        code_size = size;

    UINT64 attributes = 0;
    // One attribute value stands for the whole region; its execute-protect bit decides below which
    // part has to change.
    EFI_STATUS status = memory->GetMemoryAttributes(memory, start, size, &attributes);
    if (status != EFI_SUCCESS) {
        log_message(LOG_WARNING "WARNING: Failed to retrieve memory attributes for image region: 0x%lx\n", status);
        return;
    }
    // Read-only comes before execute permission, so code in a region that began non-executable is
    // not writable and executable at once. If this fails, the execute attributes are left
    // untouched.
    if (memory->SetMemoryAttributes(memory, start, code_size, EFI_MEMORY_RO) != EFI_SUCCESS) {
        log_message(LOG_WARNING "WARNING: Failed to remap code region read-only\n");
        return;
    }
    // A region that was wholly non-executable needs only its code opened up; one that was
    // executable needs only its data closed. For start 0x200000, size 0x5000 and code size 0x2000,
    // the data is 0x3000 bytes from 0x202000.
    if (attributes & EFI_MEMORY_XP) {
        if (memory->ClearMemoryAttributes(memory, start, code_size, EFI_MEMORY_XP) != EFI_SUCCESS)
            log_message(LOG_WARNING "WARNING: Failed to remap code region executable\n");
    } else if (code_size < size) {
        if (memory->SetMemoryAttributes(memory, (uint64_t)start + code_size, size - code_size, EFI_MEMORY_XP) !=
            EFI_SUCCESS)
            log_message(LOG_WARNING "WARNING: Failed to remap data region non-executable\n");
    }
}
