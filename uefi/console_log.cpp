// Console writers and the levelled log.
#include <stdarg.h>

#include "firmware.h"
#include "loader_options.h"
#include "log.h"
#include "printer.h"

namespace {

// A piece holds at most 127 units and its terminator: it is written once it
// reaches 126 units, and one character adds at most two (CR LF, or a
// surrogate pair).
constexpr uint32_t console_piece_units = 130;
constexpr uint32_t console_flush_units = 126;

// Decodes one character at text into units (one or two); returns the number
// of bytes it takes. A byte that does not begin a well-formed, shortest
// sequence of a scalar value stands for itself.
uint32_t decode_utf8(const uint8_t *text, char16_t *units, uint32_t *unit_count)
{
    uint32_t lead = text[0];
    uint32_t ones = 0;
    while (ones < 8 && (lead & (0x80u >> ones)) != 0)
        ones++;
    if (ones >= 2 && ones <= 4) {
        uint32_t code = lead & (0x7fu >> ones);
        uint32_t k = 1;
        for (; k < ones; k++) {
            uint32_t c = text[k];
            if ((c & 0xc0) != 0x80)
                break;
            code = (code << 6) | (c & 0x3f);
        }
        uint32_t shortest = code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
        if (k == ones && code < 0x110000 && (code < 0xd800 || code > 0xdfff) && shortest == ones) {
            if (code < 0x10000) {
                units[0] = static_cast<char16_t>(code);
                *unit_count = 1;
            } else {
                units[0] = static_cast<char16_t>((code >> 10) + 0xd7c0);
                units[1] = static_cast<char16_t>((code & 0x3ff) + 0xdc00);
                *unit_count = 2;
            }
            return ones;
        }
    }
    units[0] = static_cast<char16_t>(lead);
    *unit_count = 1;
    return 1;
}

} // namespace

EFI_STATUS console_write_utf16(const CHAR16 *text)
{
    EFI_SYSTEM_TABLE *system_table = firmware_system_table;
    if (system_table == nullptr || system_table->ConOut == nullptr)
        return EFI_UNSUPPORTED;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *console = system_table->ConOut;
    return console->OutputString(console, const_cast<CHAR16 *>(text));
}

void console_write_utf8(const char *text)
{
    CHAR16 piece[console_piece_units];
    uint32_t n = 0;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(text);
    while (*p != 0) {
        if (*p == '\n')
            piece[n++] = u'\r';
        uint32_t units;
        p += decode_utf8(p, &piece[n], &units);
        n += units;
        if (n >= console_flush_units || *p == 0) {
            piece[n] = 0;
            console_write_utf16(piece);
            n = 0;
        }
    }
}

int32_t log_message(const char *format, ...)
{
    int32_t level = -1;
    bool marked = false;
    if (format[0] == LOG_LEVEL_MARK[0]) {
        if (format[1] >= '0' && format[1] <= '7') {
            level = format[1] - '0';
            marked = true;
        } else if (format[1] == 'c') {
            marked = true;
        }
    }
    if (log_threshold <= level)
        return 0;
    if (level >= 0)
        console_write_utf8("EFI stub: ");
    if (marked)
        format += 2;

    char buffer[LOG_BUFFER_SIZE];
    va_list args;
    va_start(args, format);
    int32_t count = vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);

    console_write_utf8(buffer);
    if (static_cast<uint32_t>(count) > LOG_BUFFER_SIZE - 1) {
        console_write_utf8("[Message truncated]\n");
        return -1;
    }
    return count;
}
