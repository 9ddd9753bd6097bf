#include "boot_sequence.h"

#include "config_tables.h"
#include "device_tree.h"
#include "display_info.h"
#include "exit_boot_services.h"
#include "firmware.h"
#include "graphics.h"
#include "initrd.h"
#include "loader_options.h"
#include "log.h"
#include "processor_checks.h"
#include "random_seed.h"
#include "tpm.h"

#define INITRD_BLOCK_MASK 0xFFC00000u // 4 MiB blocks
#define INITRD_WINDOW 0x20000000u     // 512 MiB
#define INITRD_SOFT_LIMIT 0xFFFFFFFFu

uint32_t initrd_hard_limit(uint32_t image_addr)
{
    // 0x40208000 lies in block 0x40000000, giving a limit of 0x60000000. A block at 0xE0000000
    // would wrap to 0, so it gets 0xFFFFFFFF.
    uint32_t block = image_addr & INITRD_BLOCK_MASK;
    if (block > 0xFFFFFFFFu - INITRD_WINDOW)
        return 0xFFFFFFFFu;
    return block + INITRD_WINDOW;
}

void apply_runtime_properties()
{
    // Without a table every service counts as supported, so no_virtual_map is left as it was.
    uint32_t supported = EFI_RT_SUPPORTED_ALL;
    const void *table = find_configuration_table(EFI_RT_PROPERTIES_TABLE_GUID);
    if (table != nullptr)
        supported = static_cast<const EFI_RT_PROPERTIES_TABLE *>(table)->RuntimeServicesSupported &
                    EFI_RT_SUPPORTED_ALL;
    if ((supported & EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP) == 0)
        no_virtual_map = 1;
}

void publish_memreserve_table()
{
    EFI_BOOT_SERVICES *boot = firmware_system_table->BootServices;
    VOID *pool = nullptr;
    if (boot->AllocatePool(EfiLoaderData, sizeof(memreserve_record), &pool) != EFI_SUCCESS) {
        log_message(LOG_ERROR "ERROR: Failed to allocate memreserve entry!\n");
        return;
    }
    // Pool memory arrives with undefined contents, so the fields are zeroed before the record is
    // published.
    memreserve_record *record = static_cast<memreserve_record *>(pool);
    record->first = 0;
    record->second = 0;
    record->third = 0;

    if (firmware_system_table->BootServices->InstallConfigurationTable(&memreserve_config_table_guid, record) !=
        EFI_SUCCESS) {
        log_message(LOG_ERROR "ERROR: Failed to install memreserve config table!\n");
        // Freed only here: once installed, the table entry points at this memory.
        firmware_system_table->BootServices->FreePool(record);
    }
}

display_info_record *obtain_display_info_record()
{
    return create_display_info_table();
}

// The display information table, filled for the adapter's mode; null when
// there is no adapter or any part of the step failed.
static display_info_record *describe_display()
{
    // A zero-sized query: EFI_BUFFER_TOO_SMALL means that at least one handle exists, and size
    // then holds the bytes needed for the handle list.
    UINTN size = 0;
    EFI_STATUS status = firmware_system_table->BootServices->LocateHandle(
        ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size, nullptr);
    if (status != EFI_BUFFER_TOO_SMALL)
        return nullptr;

    display_info_record *record = obtain_display_info_record();
    if (record == nullptr)
        return nullptr;
    if (select_graphics_mode(record, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size) != EFI_SUCCESS) {
        // The record is already installed as a table by now, so it has to be withdrawn, not just
        // dropped.
        remove_display_info_table(record);
        return nullptr;
    }
    return record;
}

EFI_STATUS run_boot_sequence(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL *image, uint32_t image_addr,
                             char *command_line)
{
    EFI_STATUS status = check_cpu_and_record_state();
    if (status != EFI_SUCCESS)
        return status;

    display_info_record *display = describe_display();

    publish_tpm_event_log();
    obtain_initrd(image, INITRD_SOFT_LIMIT, initrd_hard_limit(image_addr), nullptr);
    publish_random_seed();
    apply_runtime_properties();
    publish_memreserve_table();

    status = build_tree_and_leave_boot_services(image_handle, image, image_addr, command_line);
    if (!exit_boot_services_called)
        remove_display_info_table(display);
    return status;
}
