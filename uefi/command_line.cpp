#include "command_line.h"

#include "firmware.h"
#include "log.h"
#include "printer.h"
#include "text_scan.h"
#include "tpm.h"

static bool is_high_surrogate(uint32_t unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

static bool is_low_surrogate(uint32_t unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// UTF-8 length of the load options up to their first NUL or line feed,
// cut before the last blank outside double quotes when it reaches
// COMMAND_LINE_MAX + 1 bytes.
static uint32_t measure_command_line(const CHAR16 *units, uint32_t count)
{
    uint32_t length = 0;
    uint32_t cut = 0;
    bool quoted = false;

    for (uint32_t i = 0; i < count; i++) {
        uint32_t unit = units[i];
        if (unit < 0x80) {
            if (unit == 0 || unit == '\n')
                break;
            if (unit == '"')
                quoted = !quoted;
            else if (!quoted && is_blank((char)unit))
                cut = length;
            length += 1;
        } else if (unit < 0x800) {
            length += 2;
        } else if (is_high_surrogate(unit) && i + 1 < count && is_low_surrogate(units[i + 1])) {
            length += 4;
            i++;
        } else if (is_high_surrogate(unit) && i + 1 == count) {
            // A high surrogate as the very last unit is dropped.
        } else {
            length += 3; // lone surrogates come out as U+FFFD
        }

        if (length >= COMMAND_LINE_MAX + 1) {
            log_message(LOG_ERROR "ERROR: Command line is too long: truncated to %d bytes\n", (int32_t)cut);
            length = cut;
            break;
        }
    }
    return length;
}

char *load_options_to_command_line(const EFI_LOADED_IMAGE_PROTOCOL *image, uint32_t *size)
{
    const CHAR16 *options = static_cast<const CHAR16 *>(image->LoadOptions);
    uint32_t options_size = image->LoadOptionsSize;

    if (options_size != 0)
        log_tagged_measurement((uintptr_t)options, options_size, MEASURED_LOAD_OPTIONS);

    uint32_t length = 0;
    if (options && options_size / 2 != 0)
        length = measure_command_line(options, options_size / 2);

    char *line = nullptr;
    EFI_STATUS status = firmware_system_table->BootServices->AllocatePool(
        EfiLoaderData, length + 1, reinterpret_cast<VOID **>(&line));
    if (status != EFI_SUCCESS)
        return nullptr;

    snprintf(line, length + 1, "%.*ls", (int32_t)length, options);
    *size = length + 1;
    return line;
}
