// The loader's PE/COFF entry point and the command line it boots with.
#pragma once

#include "cpu_registers.h"
#include "efi.h"

// Called by the firmware. Returns only when the boot fails before boot
// services end: EFI_INVALID_PARAMETER, silently, for a missing system table
// or one with a wrong signature; EFI_LOAD_ERROR, silently and with
// everything still held, when ExitBootServices was called and failed;
// otherwise the failing step's status, after it has been logged and the
// kernel reservation given back.
// The PE entry point stays ARM code.
extern "C" ARM_STATE EFI_STATUS uefi_image_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table);

// Converts the image's load options into the 8-bit command line (pool that
// nobody frees once fetched) and parses the loader's options from it. On
// failure *command_line is not written and nothing stays allocated.
EFI_STATUS fetch_command_line(const EFI_LOADED_IMAGE_PROTOCOL *image, char **command_line);
