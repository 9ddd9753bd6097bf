// The device tree handed to the system image on the UEFI road, and the last
// step of the boot sequence that builds it and leaves boot services.
#pragma once

#include <stdint.h>

#include "efi.h"

#define SECURE_BOOT_UNDETERMINED 1u
#define SECURE_BOOT_DISABLED 2u
#define SECURE_BOOT_ENABLED 3u

// Bytes of the tree buffer (EfiLoaderData pages below 4 GiB).
#define DEVICE_TREE_BUFFER_SIZE 0x200000u

// Reads "SecureBoot", "SetupMode" and the shim's "MokSBStateRT", one byte
// each: SECURE_BOOT_DISABLED, _ENABLED, or _UNDETERMINED when "SecureBoot"
// could not be read for any reason but its absence.
uint32_t query_secure_boot_state();

// The firmware's tree (EFI_DTB_TABLE_GUID) when its header is sound, with its
// totalsize in *size; else null, *size untouched.
const void *tree_from_config_table(uint32_t *size);

// The big-endian 32-bit word at address, at any alignment.
uint32_t load_be32_word(const void *address);

// Builds the tree from a "dtb=" file (only with Secure Boot off), the
// firmware's tree or an empty one, with the command line and the memory map
// in "/chosen"; leaves boot services and hands over to the start-up path.
// Returns only on failure, with EFI_LOAD_ERROR (or the runtime map buffer's
// allocation status), after giving back everything it allocated.
EFI_STATUS build_tree_and_leave_boot_services(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL *image,
                                              uint32_t image_addr, const char *command_line);
