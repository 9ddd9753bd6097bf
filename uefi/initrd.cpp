/*
 * Brings the initial RAM disk into memory and publishes its address and size as a configuration
 * table. obtain_initrd asks the firmware's provider first and turns to the option files only on
 * EFI_NOT_FOUND; publish_initrd then installs the record. A loaded_initrd carries the pages from
 * one step to the next, and whichever step fails releases them.
 */
#include "initrd.h"

#include "firmware.h"
#include "loader_memory.h"
#include "loader_options.h"
#include "log.h"
#include "option_files.h"
#include "tpm.h"

const uint8_t initrd_device_path[INITRD_DEVICE_PATH_BYTES] = {
    MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, 0x14, 0x00,
    0x27, 0xE4, 0x68, 0x55, 0xFC, 0x68, 0x3D, 0x4F, 0xAC, 0x74, 0xCA, 0x55, 0x52, 0x31, 0xCC, 0x68,
    END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 0x04, 0x00,
};

namespace {

EFI_STATUS report_failure(EFI_STATUS status)
{
    log_message(LOG_ERROR "ERROR: Failed to load initrd: 0x%lx\n", status);
    return status;
}

// The initrd as it lies in memory: size bytes at base, in pages taken for
// pages_size bytes (a provider may report less after the load).
struct loaded_initrd {
    uint32_t base;
    uint32_t size;
    // Releases go by this value, not by size, so that the whole allocation is returned.
    uint32_t pages_size;
};

// Loads the provider's initrd into pages below the hard limit.
// EFI_NOT_FOUND when there is no provider (or no room for it).
EFI_STATUS load_from_provider(uint32_t hard_limit, loaded_initrd &initrd)
{
    EFI_BOOT_SERVICES *boot = firmware_system_table->BootServices;
    EFI_GUID load_file2_guid = EFI_LOAD_FILE2_PROTOCOL_GUID;

    // LocateDevicePath moves the pointer to the part of the path it did not match and leaves the
    // bytes alone, hence the cast from const. The moved path is what LoadFile receives below.
    EFI_DEVICE_PATH_PROTOCOL *path =
        reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(initrd_device_path));
    EFI_HANDLE handle = nullptr;
    EFI_STATUS status = boot->LocateDevicePath(&load_file2_guid, &path, &handle);
    if (status != EFI_SUCCESS)
        return status;
    VOID *interface = nullptr;
    status = boot->HandleProtocol(handle, &load_file2_guid, &interface);
    // A null interface counts as an absent provider, so the option files still get their turn.
    if (status == EFI_SUCCESS && interface == nullptr)
        status = EFI_NOT_FOUND;
    if (status != EFI_SUCCESS)
        return status;
    EFI_LOAD_FILE2_PROTOCOL *provider = static_cast<EFI_LOAD_FILE2_PROTOCOL *>(interface);

    UINTN size = 0;
    // A null buffer asks for the size alone, and EFI_BUFFER_TOO_SMALL is the one answer that
    // supplies it; even EFI_SUCCESS is a failure here.
    if (provider->LoadFile(provider, path, 0, &size, nullptr) != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;
    // Larger sizes would wrap the page arithmetic.
    if (size > PAGE_HELPER_SIZE_MAX)
        return EFI_BAD_BUFFER_SIZE;

    uint32_t pages_size = (uint32_t)size;
    uint32_t base = 0;
    status = alloc_pages_below(pages_size, &base, hard_limit);
    if (status != EFI_SUCCESS)
        return status;
    status = provider->LoadFile(provider, path, 0, &size, reinterpret_cast<VOID *>(static_cast<uintptr_t>(base)));
    // A provider that claims more than the pages hold has not loaded this
    // initrd.
    if (status != EFI_SUCCESS || size > pages_size) {
        release_page_range(pages_size, base);
        // The provider's own status is replaced, since an EFI_NOT_FOUND from it would look like an
        // absent provider to obtain_initrd.
        return EFI_LOAD_ERROR;
    }
    initrd.base = base;
    // The second LoadFile may have lowered size: with 10000 bytes announced and 9000 delivered,
    // size is 9000 and pages_size stays 10000.
    initrd.size = (uint32_t)size;
    initrd.pages_size = pages_size;

    log_message(LOG_INFO "Loaded initrd from TAVRO_EFI_INITRD_MEDIA_GUID device path\n");
    // An empty initrd is not measured, and a failed measurement only leaves out the message; the
    // load still succeeds.
    if (initrd.size != 0 && log_tagged_measurement(base, initrd.size, MEASURED_INITRD) == EFI_SUCCESS)
        log_message(LOG_INFO "Measured initrd data into PCR 9\n");
    return EFI_SUCCESS;
}

// Installs initrd_table for the loaded initrd; on failure the table and
// then the pages are given back.
EFI_STATUS publish_initrd(const loaded_initrd &initrd, initrd_record **table)
{
    EFI_BOOT_SERVICES *boot = firmware_system_table->BootServices;
    VOID *pool = nullptr;
    EFI_STATUS status = boot->AllocatePool(EfiLoaderData, sizeof(initrd_record), &pool);
    if (status != EFI_SUCCESS) {
        release_page_range(initrd.pages_size, initrd.base);
        return status;
    }
    initrd_record *record = static_cast<initrd_record *>(pool);
    // The record is filled before it is installed, so the table is complete as soon as it can be
    // found.
    record->base = initrd.base;
    record->size = initrd.size;

    EFI_GUID media_guid = TAVRO_EFI_INITRD_MEDIA_GUID;
    status = boot->InstallConfigurationTable(&media_guid, record);
    if (status != EFI_SUCCESS) {
        boot->FreePool(record);
        release_page_range(initrd.pages_size, initrd.base);
        return status;
    }
    // Written only after the installation succeeded; on failure the caller's pointer keeps its old
    // value. The record is not freed from here on, as the firmware's table list refers to it.
    if (table != nullptr)
        *table = record;
    return EFI_SUCCESS;
}

} // namespace

EFI_STATUS obtain_initrd(EFI_LOADED_IMAGE_PROTOCOL *image, uint32_t soft_limit, uint32_t hard_limit,
                         initrd_record **table)
{
    if (no_initrd_loading)
        return EFI_SUCCESS;

    loaded_initrd initrd = {0, 0, 0};
    EFI_STATUS status = load_from_provider(hard_limit, initrd);
    if (status == EFI_NOT_FOUND) {
        // Without an image there is no source left to try, which counts as nothing to load.
        if (image == nullptr)
            return EFI_SUCCESS;
        status = load_option_files(image, initrd_option_word, INITRD_OPTION_WORD_BYTES, soft_limit, hard_limit,
                                   &initrd.base, &initrd.size);
        // These two statuses mean that there is nothing to load, so no table is installed and
        // nothing is reported.
        if (status == EFI_NOT_READY || status == EFI_UNSUPPORTED)
            return EFI_SUCCESS;
        if (status != EFI_SUCCESS)
            return report_failure(status);
        // publish_initrd releases by pages_size, which load_option_files does not set.
        initrd.pages_size = initrd.size;
        log_message(LOG_INFO "Loaded initrd from command line option\n");
    } else if (status != EFI_SUCCESS) {
        return report_failure(status);
    }

    // Both sources meet here. On failure publish_initrd has already released the pages, so only
    // the report remains.
    status = publish_initrd(initrd, table);
    if (status != EFI_SUCCESS)
        return report_failure(status);
    return EFI_SUCCESS;
}
