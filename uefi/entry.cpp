#include "entry.h"

#include "boot_sequence.h"
#include "command_line.h"
#include "exit_boot_services.h"
#include "firmware.h"
#include "kernel_placement.h"
#include "loader_memory.h"
#include "loader_options.h"
#include "log.h"

EFI_STATUS fetch_command_line(const EFI_LOADED_IMAGE_PROTOCOL *image, char **command_line)
{
    uint32_t size = 0;
    char *line = load_options_to_command_line(image, &size);
    if (line == nullptr) {
        log_message(LOG_ERROR "ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n");
        return EFI_OUT_OF_RESOURCES;
    }

    // An empty line first takes the built-in one, which is empty as well.
    EFI_STATUS status = EFI_SUCCESS;
    if (line[0] == '\0')
        status = parse_loader_options("");
    // An empty line is thus parsed twice, and a failure of the first parse skips the second.
    if (status == EFI_SUCCESS)
        status = parse_loader_options(line);
    if (status != EFI_SUCCESS) {
        log_message(LOG_ERROR "ERROR: Failed to parse options\n");
        // The caller gets the pool only on success, so this path has to free it.
        firmware_system_table->BootServices->FreePool(line);
        return status;
    }

    *command_line = line;
    return EFI_SUCCESS;
}

extern "C" ARM_STATE EFI_STATUS uefi_image_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table)
{
    firmware_system_table = system_table;
    if (system_table == nullptr || system_table->Hdr.Signature != EFI_SYSTEM_TABLE_SIGNATURE)
        return EFI_INVALID_PARAMETER;

    VOID *interface = nullptr;
    EFI_STATUS status =
        system_table->BootServices->HandleProtocol(image_handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface);
    if (status != EFI_SUCCESS || interface == nullptr) {
        log_message(LOG_ERROR "ERROR: Failed to get loaded image protocol\n");
        return status != EFI_SUCCESS ? status : EFI_LOAD_ERROR;
    }
    EFI_LOADED_IMAGE_PROTOCOL *image = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(interface);

    char *command_line = nullptr;
    status = fetch_command_line(image, &command_line);
    if (status != EFI_SUCCESS)
        return status;

    log_message(LOG_INFO "Booting Tavro Kernel...\n");

    uint32_t image_addr = 0;
    uint32_t image_size = 0;
    uint32_t reserve_addr = 0;
    uint32_t reserve_size = 0;
    status = place_kernel_image(&image_addr, &image_size, &reserve_addr, &reserve_size);
    if (status != EFI_SUCCESS) {
        log_message(LOG_ERROR "ERROR: Failed to relocate kernel\n");
        return status;
    }

    // Returns only when the boot failed. After a failed ExitBootServices
    // the reservation stays: no boot service may free it.
    status = run_boot_sequence(image_handle, image, image_addr, command_line);
    if (!exit_boot_services_called) {
        release_page_range(image_size, image_addr);
        release_page_range(reserve_size, reserve_addr);
    }
    return status;
}
