// The initial RAM disk: loaded from the initrd provider (LoadFile2 on the
// vendor media path of TAVRO_EFI_INITRD_MEDIA_GUID) or from the files named
// by "initrd=", and published as the configuration table initrd_table.
#pragma once

#include <stdint.h>

#include "efi.h"

// initrd_table: 8 bytes of EfiLoaderData pool under
// TAVRO_EFI_INITRD_MEDIA_GUID, little-endian.
struct initrd_record {
    uint32_t base; // physical address of the initrd's first byte
    uint32_t size; // its length in bytes
};
static_assert(sizeof(initrd_record) == 8, "initrd record size");

// The device path that identifies the initrd provider: one vendor media
// node with TAVRO_EFI_INITRD_MEDIA_GUID and the end node.
#define INITRD_DEVICE_PATH_BYTES 24u
extern const uint8_t initrd_device_path[INITRD_DEVICE_PATH_BYTES];

// Loads the initrd below hard_limit from the provider and measures it into
// PCR 9, or, when there is no provider, reads the "initrd=" files below the
// soft or hard limit (not when image is null). Then installs initrd_table,
// whose address goes to *table when table is given. Nothing to load, and
// "noinitrd", are EFI_SUCCESS without a table. Every failure is reported and
// gives back what this step took.
EFI_STATUS obtain_initrd(EFI_LOADED_IMAGE_PROTOCOL *image, uint32_t soft_limit, uint32_t hard_limit,
                         initrd_record **table);
