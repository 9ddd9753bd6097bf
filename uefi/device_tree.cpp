#include "device_tree.h"

#include "config_tables.h"
#include "exit_boot_services.h"
#include "firmware.h"
#include "libfdt.h"
#include "loader_memory.h"
#include "loader_options.h"
#include "log.h"
#include "option_files.h"
#include "string_routines.h"

namespace {

// The first two names are looked up under EFI_GLOBAL_VARIABLE, the third under
// mok_state_vendor_guid. A variable is identified by name and GUID together, so the pairs must not
// be mixed.
const CHAR16 secure_boot_name[] = u"SecureBoot";
const CHAR16 setup_mode_name[] = u"SetupMode";
const CHAR16 mok_state_name[] = u"MokSBStateRT";

// Reads a variable into one byte; a variable of more bytes fails with
// EFI_BUFFER_TOO_SMALL.
EFI_STATUS read_variable_byte(const CHAR16 *name, const EFI_GUID *guid, uint32_t *attributes, uint8_t *byte)
{
    // Goes in as the room at byte and comes back as the variable's size. The size is dropped here,
    // so a caller cannot tell a read that delivered nothing and must preset its byte.
    UINTN size = 1;
    return firmware_system_table->RuntimeServices->GetVariable(name, guid, attributes, &size, byte);
}

// Device tree cells are big-endian whatever the processor's order: 2 becomes 00 00 00 02.
void put_be32(uint8_t *out, uint32_t value)
{
    out[0] = (uint8_t)(value >> 24);
    out[1] = (uint8_t)(value >> 16);
    out[2] = (uint8_t)(value >> 8);
    out[3] = (uint8_t)value;
}

// Creates "/chosen" when missing and sets its properties: "bootargs" (only
// for a non-empty command line), the system table's address and the four
// memory-map placeholders, which the exit callback overwrites in place.
bool fill_chosen_node(void *tree, const char *command_line)
{
    if (fdt_subnode_offset(tree, 0, "chosen") < 0 && fdt_add_subnode(tree, 0, "chosen") < 0)
        return false;

    // With an empty command line, a "bootargs" that came with the source tree stays as it was. The
    // length includes the terminating NUL, so "a=1" is stored as 4 bytes.
    if (command_line[0] != '\0') {
        int chosen = fdt_subnode_offset(tree, 0, "chosen");
        if (fdt_setprop(tree, chosen, "bootargs", command_line, (int)strlen(command_line) + 1) != 0)
            return false;
    }

    // This offset holds for all five calls below: they insert bytes behind the start of the node,
    // which does not move.
    int chosen = fdt_subnode_offset(tree, 0, "chosen");
    // A 64-bit big-endian value whose upper half stays 0; the 32-bit address goes into bytes 4 to
    // 7.
    uint8_t system_table[8] = {0, 0, 0, 0};
    put_be32(system_table + 4, (uint32_t)(uintptr_t)firmware_system_table);
    uint8_t placeholder[8];
    // The lengths used below must already be the final ones: an overwrite in place cannot grow a
    // property, and the tree is packed before the real values arrive.
    memset(placeholder, 0xFF, sizeof(placeholder));

    return fdt_setprop(tree, chosen, "tavro,uefi-system-table", system_table, 8) == 0 &&
           fdt_setprop(tree, chosen, "tavro,uefi-mmap-start", placeholder, 8) == 0 &&
           fdt_setprop(tree, chosen, "tavro,uefi-mmap-size", placeholder, 4) == 0 &&
           fdt_setprop(tree, chosen, "tavro,uefi-mmap-desc-size", placeholder, 4) == 0 &&
           fdt_setprop(tree, chosen, "tavro,uefi-mmap-desc-ver", placeholder, 4) == 0;
}

// Copies the source (or creates an empty tree) into the 2 MiB buffer and
// strips its memory reservations. Reports its own failures.
bool fill_tree_buffer(void *tree, const void *source, uint32_t source_size)
{
    if (source == nullptr) {
        if (fdt_create_empty_tree(tree, DEVICE_TREE_BUFFER_SIZE) != 0)
            return false;
        int root = fdt_path_offset(tree, "/");
        uint8_t two[4];
        // Two cells each, so addresses and sizes under the root of the empty tree are 64 bits
        // wide.
        put_be32(two, 2);
        fdt_setprop(tree, root, "#address-cells", two, sizeof(two));
        fdt_setprop(tree, root, "#size-cells", two, sizeof(two));
    } else {
        if (fdt_check_header(source) != 0) {
            log_message(LOG_ERROR "ERROR: Device Tree header not valid!\n");
            return false;
        }
        // Offset 4 of the header holds the tree's total size. A 0x1000-byte file that claims
        // 0x1800 is refused, while a longer file passes. A source_size of 0 skips the test.
        if (source_size != 0 && source_size < load_be32_word(static_cast<const uint8_t *>(source) + 4)) {
            log_message(LOG_ERROR "ERROR: Truncated device tree! foo!\n");
            return false;
        }
        // Besides copying, this sets the total size to the whole buffer, which is the free space
        // the later insertions need. It fails when the source does not fit.
        if (fdt_open_into(source, tree, DEVICE_TREE_BUFFER_SIZE) != 0)
            return false;
    }

    // Runs from the last entry down, because deleting one shifts those behind it. A count of 0 or
    // a negative error code skips the loop.
    for (int n = fdt_num_mem_rsv(tree) - 1; n >= 0; n--)
        fdt_del_mem_rsv(tree, n);
    return true;
}

} // namespace

uint32_t load_be32_word(const void *address)
{
    const uint8_t *b = static_cast<const uint8_t *>(address);
    return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | (uint32_t)b[3];
}

uint32_t query_secure_boot_state()
{
    // A read that succeeds without delivering its byte must not count as
    // "off": the byte starts as on.
    uint8_t secure_boot = 1;
    EFI_STATUS status = read_variable_byte(secure_boot_name, &EFI_GLOBAL_VARIABLE, nullptr, &secure_boot);
    // Firmware without the variable has no Secure Boot, so absence is an answer and not an error.
    if (status == EFI_NOT_FOUND)
        return SECURE_BOOT_DISABLED;
    if (status != EFI_SUCCESS) {
        log_message(LOG_ERROR "ERROR: Could not determine UEFI Secure Boot status.\n");
        return SECURE_BOOT_UNDETERMINED;
    }

    uint8_t setup_mode = 0;
    // The result may be ignored: after a failed read the byte is still 0, which reads as "not in
    // setup mode".
    read_variable_byte(setup_mode_name, &EFI_GLOBAL_VARIABLE, nullptr, &setup_mode);
    if (secure_boot == 0 || setup_mode == 1)
        return SECURE_BOOT_DISABLED;

    uint8_t mok_state = 0;
    // Preset to the value that disqualifies the variable, so only a read that really reports it as
    // volatile can turn the state to disabled.
    uint32_t attributes = EFI_VARIABLE_NON_VOLATILE;
    status = read_variable_byte(mok_state_name, &mok_state_vendor_guid, &attributes, &mok_state);
    if (status == EFI_SUCCESS && (attributes & EFI_VARIABLE_NON_VOLATILE) == 0 && mok_state == 1)
        return SECURE_BOOT_DISABLED;

    log_message(LOG_INFO "UEFI Secure Boot is enabled.\n");
    return SECURE_BOOT_ENABLED;
}

const void *tree_from_config_table(uint32_t *size)
{
    const void *table = find_configuration_table(EFI_DTB_TABLE_GUID);
    if (table == nullptr)
        return nullptr;
    // A bad header counts as no table, so the boot goes on with an empty tree instead of failing.
    if (fdt_check_header(table) != 0) {
        log_message(LOG_ERROR "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n");
        return nullptr;
    }
    *size = load_be32_word(static_cast<const uint8_t *>(table) + 4);
    return table;
}

EFI_STATUS build_tree_and_leave_boot_services(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL *image,
                                              uint32_t image_addr, const char *command_line)
{
    if (command_line == nullptr)
        command_line = "";

    exit_context context;
    memset(&context, 0, sizeof(context));
    if (!no_virtual_map) {
        EFI_STATUS status = alloc_runtime_map_buffer(&context.runtime_map, &context.runtime_capacity,
                                                     &context.runtime_entry_size);
        if (status != EFI_SUCCESS) {
            log_message(LOG_ERROR "ERROR: Unable to retrieve UEFI memory map.\n");
            log_message(LOG_ERROR "ERROR: Failed to update FDT and exit boot services\n");
            return status;
        }
    }

    // The file tree is the caller's to give back; the firmware's never is.
    uint32_t file_address = 0;
    uint32_t file_size = 0;
    const void *source = nullptr;
    uint32_t source_size = 0;
    uint32_t tree = 0;

    if (query_secure_boot_state() == SECURE_BOOT_DISABLED) {
        // On the stack: the header's inline constant would be reached
        // through the GOT, which holds a link-time address.
        const CHAR16 word[] = {u'd', u't', u'b', u'='};
        static_assert(sizeof(word) == DTB_OPTION_WORD_BYTES, "dtb= is four units");
        EFI_STATUS status = load_option_files(image, word, DTB_OPTION_WORD_BYTES, 0xFFFFFFFFu,
                                              0xFFFFFFFFu, &file_address, &file_size);
        if (status != EFI_SUCCESS && status != EFI_NOT_READY) {
            log_message(LOG_ERROR "ERROR: Failed to load device tree!\n");
            goto boot_failure;
        }
    } else if (strstr(command_line, "dtb=") != nullptr) {
        log_message(LOG_ERROR "ERROR: Ignoring DTB from command line.\n");
    }

    if (file_address != 0) {
        log_message(LOG_INFO "Using DTB from command line\n");
        source = reinterpret_cast<const void *>((uintptr_t)file_address);
        source_size = file_size;
    } else {
        source = tree_from_config_table(&source_size);
        if (source != nullptr)
            log_message(LOG_INFO "Using DTB from configuration table\n");
    }
    if (source == nullptr)
        log_message(LOG_INFO "Generating empty DTB\n");

    log_message(LOG_INFO "Exiting boot services...\n");

    if (alloc_pages_below(DEVICE_TREE_BUFFER_SIZE, &tree, 0xFFFFFFFFu) != EFI_SUCCESS) {
        log_message(LOG_ERROR "ERROR: Unable to allocate memory for new device tree.\n");
        goto boot_failure;
    }
    context.tree = reinterpret_cast<void *>((uintptr_t)tree);

    if (!fill_tree_buffer(context.tree, source, source_size) || !fill_chosen_node(context.tree, command_line)) {
        log_message(LOG_ERROR "ERROR: Unable to construct new device tree.\n");
        release_page_range(DEVICE_TREE_BUFFER_SIZE, tree);
        goto boot_failure;
    }
    fdt_pack(context.tree);

    if (leave_boot_services(image_handle, &context, publish_memory_map_in_tree) != EFI_SUCCESS) {
        // Past the first ExitBootServices call the console and the memory
        // services may be gone: everything stays as it is.
        if (exit_boot_services_called)
            return EFI_LOAD_ERROR;
        log_message(LOG_ERROR "ERROR: Exit boot services failed.\n");
        release_page_range(DEVICE_TREE_BUFFER_SIZE, tree);
        goto boot_failure;
    }
    hand_over_to_start_up_path(image_addr, &context);

boot_failure:
    release_page_range(file_size, file_address);
    if (!no_virtual_map)
        firmware_system_table->BootServices->FreePool(context.runtime_map);
    log_message(LOG_ERROR "ERROR: Failed to update FDT and exit boot services\n");
    return EFI_LOAD_ERROR;
}
