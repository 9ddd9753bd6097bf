#include "option_files.h"

#include "firmware.h"
#include "loader_memory.h"
#include "loader_options.h"
#include "log.h"
#include "string_routines.h"

EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *path_from_text_protocol;

const CHAR16 dtb_option_word[DTB_OPTION_WORD_BYTES / 2] = {u'd', u't', u'b', u'='};
const CHAR16 initrd_option_word[INITRD_OPTION_WORD_BYTES / 2] = {u'i', u'n', u'i', u't', u'r', u'd', u'='};

namespace {

// Most bytes of path text taken from a file-path node: the name's room.
constexpr uint32_t PATH_TEXT_MAX_BYTES = 512;
constexpr uint32_t FILE_INFO_FILE_SIZE_OFFSET = 8;

constexpr uint16_t UNIT_NUL = 0x0000;
constexpr uint16_t UNIT_LINE_FEED = 0x000A;
constexpr uint16_t UNIT_SPACE = 0x0020;
constexpr uint16_t UNIT_SLASH = 0x002F;
constexpr uint16_t UNIT_BACK_SLASH = 0x005C;

// The search state: the unit where the search goes on and the units left.
struct option_scan {
    const uint8_t *at;
    uint32_t units_left;
};

// The pages the files are read into; start is meaningful while total > 0.
struct file_range {
    uint32_t start;
    uint32_t total;
};

// GetInfo's buffer; its name room is also where the name is built.
struct alignas(8) file_info_buffer {
    uint8_t bytes[OPTION_FILE_INFO_BYTES];
    CHAR16 *name() { return reinterpret_cast<CHAR16 *>(bytes + SIZE_OF_EFI_FILE_INFO); }
};

// Load options and device paths carry no alignment promise.
uint16_t unit_at(const uint8_t *units, uint32_t index)
{
    return (uint16_t)(units[2 * index] | (units[2 * index + 1] << 8));
}

uint8_t *memory_at(uint32_t address)
{
    return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(address));
}

uint32_t round_to_page(uint32_t size)
{
    return (size + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1);
}

// Finds the next occurrence of the word that has a unit behind it and takes
// the name there: slashes in front are passed; a NUL, space or line feed
// ends it (and is consumed); at most OPTION_FILE_NAME_UNITS units. Returns
// false when the word occurs no more.
bool next_name(option_scan &scan, const CHAR16 *word, uint32_t word_bytes, CHAR16 *name)
{
    uint32_t word_units = word_bytes / 2;
    if (word_units >= scan.units_left)
        return false;
    uint32_t k = 0;
    while (memcmp(scan.at + 2 * k, word, word_bytes) != 0) {
        if (++k >= scan.units_left - word_units)
            return false;
    }

    uint32_t i = k + word_units;
    while (i < scan.units_left && (unit_at(scan.at, i) == UNIT_BACK_SLASH || unit_at(scan.at, i) == UNIT_SLASH))
        i++;
    uint32_t copied = 0;
    while (copied < OPTION_FILE_NAME_UNITS && i < scan.units_left) {
        uint16_t unit = unit_at(scan.at, i++);
        if (unit == UNIT_NUL || unit == UNIT_SPACE || unit == UNIT_LINE_FEED)
            break;
        name[copied++] = unit;
    }
    name[copied] = UNIT_NUL;

    scan.at += 2 * i;
    scan.units_left -= i;
    return true;
}

// Copies the path text of a file-path node over the name. A node shorter
// than its header, or whose text has no NUL within the name's room, is
// refused rather than cut.
EFI_STATUS take_path_text(const EFI_DEVICE_PATH_PROTOCOL *node, CHAR16 *name)
{
    uint32_t length = node->Length[0] | (node->Length[1] << 8);
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
        log_message(LOG_ERROR "ERROR: Malformed file path node\n");
        return EFI_LOAD_ERROR;
    }
    uint32_t text_bytes = length - sizeof(EFI_DEVICE_PATH_PROTOCOL);
    if (text_bytes > PATH_TEXT_MAX_BYTES)
        text_bytes = PATH_TEXT_MAX_BYTES;
    const uint8_t *text = reinterpret_cast<const uint8_t *>(node) + sizeof(EFI_DEVICE_PATH_PROTOCOL);
    uint32_t units = text_bytes / 2;
    uint32_t end = 0;
    while (end < units && unit_at(text, end) != UNIT_NUL)
        end++;
    if (end == units) {
        log_message(LOG_ERROR "ERROR: Malformed file path node\n");
        return EFI_LOAD_ERROR;
    }
    memcpy(name, text, 2 * (end + 1));
    return EFI_SUCCESS;
}

// The volume that holds the device path's leading part; the file-path node
// behind it gives the name. EFI_NOT_FOUND when no file system holds it.
EFI_STATUS open_volume_on_path(EFI_DEVICE_PATH_PROTOCOL *path, CHAR16 *name, EFI_FILE_PROTOCOL **root)
{
    EFI_BOOT_SERVICES *boot = firmware_system_table->BootServices;
    EFI_GUID file_system_guid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;

    EFI_DEVICE_PATH_PROTOCOL *rest = path;
    EFI_HANDLE handle = nullptr;
    if (boot->LocateDevicePath(&file_system_guid, &rest, &handle) != EFI_SUCCESS || rest == nullptr)
        return EFI_NOT_FOUND;
    VOID *interface = nullptr;
    if (boot->HandleProtocol(handle, &file_system_guid, &interface) != EFI_SUCCESS || interface == nullptr)
        return EFI_NOT_FOUND;

    if (rest->Type != MEDIA_DEVICE_PATH || rest->SubType != MEDIA_FILEPATH_DP) {
        log_message(LOG_WARNING "WARNING: Unexpected device path node type: (%x, %x)\n", rest->Type, rest->SubType);
        return EFI_LOAD_ERROR;
    }
    EFI_STATUS status = take_path_text(rest, name);
    if (status != EFI_SUCCESS)
        return status;

    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *volume = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(interface);
    status = volume->OpenVolume(volume, root);
    if (status != EFI_SUCCESS)
        log_message(LOG_ERROR "ERROR: Failed to open volume\n");
    return status;
}

// Opens the volume that the name names as a device-path text. EFI_UNSUPPORTED
// without the text protocol, EFI_NOT_FOUND when the text names no volume.
EFI_STATUS open_named_volume(CHAR16 *name, EFI_FILE_PROTOCOL **root)
{
    EFI_BOOT_SERVICES *boot = firmware_system_table->BootServices;
    if (path_from_text_protocol == nullptr) {
        EFI_GUID text_guid = EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID;
        VOID *interface = nullptr;
        if (boot->LocateProtocol(&text_guid, nullptr, &interface) != EFI_SUCCESS || interface == nullptr)
            return EFI_UNSUPPORTED;
        path_from_text_protocol = static_cast<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *>(interface);
    }

    EFI_DEVICE_PATH_PROTOCOL *path = path_from_text_protocol->ConvertTextToDevicePath(name);
    if (path == nullptr)
        return EFI_NOT_FOUND;
    EFI_STATUS status = open_volume_on_path(path, name, root);
    boot->FreePool(path);
    return status;
}

// The volume the image was loaded from.
EFI_STATUS open_boot_volume(EFI_LOADED_IMAGE_PROTOCOL *image, EFI_FILE_PROTOCOL **root)
{
    EFI_GUID file_system_guid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
    VOID *interface = nullptr;
    EFI_STATUS status =
        firmware_system_table->BootServices->HandleProtocol(image->DeviceHandle, &file_system_guid, &interface);
    if (status == EFI_SUCCESS && interface == nullptr)
        status = EFI_NOT_FOUND;
    if (status != EFI_SUCCESS) {
        log_message(LOG_ERROR "ERROR: Failed to handle fs_proto\n");
        return status;
    }
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *volume = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(interface);
    status = volume->OpenVolume(volume, root);
    if (status != EFI_SUCCESS)
        log_message(LOG_ERROR "ERROR: Failed to open volume\n");
    return status;
}

// Pages for new_total bytes: below the soft limit when it lies under the
// hard one, below the hard limit when the soft one has no room.
EFI_STATUS allocate_range(uint32_t new_total, uint32_t soft_limit, uint32_t hard_limit, uint32_t *start)
{
    if (soft_limit < hard_limit) {
        EFI_STATUS status = alloc_pages_below(new_total, start, soft_limit);
        if (status != EFI_OUT_OF_RESOURCES)
            return status;
    }
    return alloc_pages_below(new_total, start, hard_limit);
}

// Appends the open file's bytes to the range, growing it when the file
// crosses into a new page. On failure the range holds what must be given
// back: the old one when no room was found, the grown one when Read failed.
EFI_STATUS append_file(EFI_FILE_PROTOCOL *file, file_info_buffer &info, uint32_t soft_limit, uint32_t hard_limit,
                       file_range &range)
{
    EFI_GUID info_id = EFI_FILE_INFO_ID;
    UINTN info_size = OPTION_FILE_INFO_BYTES;
    EFI_STATUS status = file->GetInfo(file, &info_id, &info_size, info.bytes);
    if (status != EFI_SUCCESS) {
        log_message(LOG_ERROR "ERROR: Failed to get file info\n");
        return status;
    }
    uint64_t file_size;
    memcpy(&file_size, info.bytes + FILE_INFO_FILE_SIZE_OFFSET, sizeof(file_size));

    // The range's size must stay within what the page helpers take, or its
    // page count would wrap and the read would run past the pages.
    if (file_size > PAGE_HELPER_SIZE_MAX - range.total) {
        log_message(LOG_ERROR "ERROR: Failed to allocate memory for files\n");
        return EFI_OUT_OF_RESOURCES;
    }
    uint32_t size = (uint32_t)file_size;
    uint32_t new_total = range.total + size;

    if (round_to_page(new_total) > round_to_page(range.total)) {
        uint32_t new_start = 0;
        status = allocate_range(new_total, soft_limit, hard_limit, &new_start);
        if (status != EFI_SUCCESS) {
            log_message(LOG_ERROR "ERROR: Failed to allocate memory for files\n");
            return status;
        }
        if (range.total != 0) {
            memcpy(memory_at(new_start), memory_at(range.start), range.total);
            release_page_range(range.total, range.start);
        }
        range.start = new_start;
    }

    uint8_t *destination = memory_at(range.start) + range.total;
    range.total = new_total;
    uint32_t left = size;
    while (left != 0) {
        UINTN chunk = left;
        status = file->Read(file, &chunk, destination);
        // A read that makes no progress, or claims more than was asked,
        // ends the file here.
        if (status == EFI_SUCCESS && chunk == 0)
            status = EFI_END_OF_FILE;
        else if (status == EFI_SUCCESS && chunk > left)
            status = EFI_BAD_BUFFER_SIZE;
        if (status != EFI_SUCCESS) {
            log_message(LOG_ERROR "ERROR: Failed to read file\n");
            return status;
        }
        destination += chunk;
        left -= (uint32_t)chunk;
    }
    return EFI_SUCCESS;
}

// Opens the named file, on the named volume or the boot volume, and
// appends it to the range; the file and its root are closed again.
EFI_STATUS read_named_file(EFI_LOADED_IMAGE_PROTOCOL *image, file_info_buffer &info, uint32_t soft_limit,
                           uint32_t hard_limit, file_range &range)
{
    CHAR16 *name = info.name();
    EFI_FILE_PROTOCOL *root = nullptr;
    EFI_STATUS status = open_named_volume(name, &root);
    if (status == EFI_NOT_FOUND || status == EFI_UNSUPPORTED) {
        root = nullptr;
        status = open_boot_volume(image, &root);
    }
    if (status != EFI_SUCCESS)
        return status;

    for (CHAR16 *unit = name; *unit != UNIT_NUL; unit++) {
        if (*unit == UNIT_SLASH)
            *unit = UNIT_BACK_SLASH;
    }

    EFI_FILE_PROTOCOL *file = nullptr;
    status = root->Open(root, &file, name, EFI_FILE_MODE_READ, 0);
    if (status != EFI_SUCCESS) {
        log_message(LOG_ERROR "ERROR: Failed to open file: %ls\n", name);
        root->Close(root);
        return status;
    }
    status = append_file(file, info, soft_limit, hard_limit, range);
    file->Close(file);
    root->Close(root);
    return status;
}

} // namespace

EFI_STATUS load_option_files(EFI_LOADED_IMAGE_PROTOCOL *image, const CHAR16 *word, uint32_t word_bytes,
                             uint32_t soft_limit, uint32_t hard_limit, uint32_t *address, uint32_t *size)
{
    if (address == nullptr || size == nullptr)
        return EFI_INVALID_PARAMETER;

    VOID *options = image->LoadOptions;
    UINT32 options_size = image->LoadOptionsSize;
    adjust_load_options(&options, &options_size);
    option_scan scan = {static_cast<const uint8_t *>(options), options == nullptr ? 0 : options_size / 2};

    file_range range = {0, 0};
    file_info_buffer info;
    while (next_name(scan, word, word_bytes, info.name())) {
        EFI_STATUS status = read_named_file(image, info, soft_limit, hard_limit, range);
        if (status != EFI_SUCCESS) {
            release_page_range(range.total, range.start);
            return status;
        }
    }

    *address = range.total == 0 ? 0 : range.start;
    *size = range.total;
    return range.total == 0 ? EFI_NOT_READY : EFI_SUCCESS;
}
