// The loader's console and levelled log.
//
// A format may begin with a level mark: LOG_LEVEL_MARK and a digit '0' to
// '7' (the level), or 'c' (no level). A levelled message is written, behind
// "EFI stub: ", only when its level is below log_threshold; one without a
// level is always written, without the prefix:
//     log_message(LOG_ERROR "ERROR: Failed to read file\n");
#pragma once

#include <stdint.h>

#include "efi.h"

#define LOG_LEVEL_MARK "\x01"
#define LOG_CONT LOG_LEVEL_MARK "c"
#define LOG_ERROR LOG_LEVEL_MARK "3"
#define LOG_WARNING LOG_LEVEL_MARK "4"
#define LOG_INFO LOG_LEVEL_MARK "6"
#define LOG_DEBUG LOG_LEVEL_MARK "7"

// Size of the buffer one message is formatted into, terminator included.
#define LOG_BUFFER_SIZE 256

// Formats and writes one message. Returns the length of the text without
// the prefix when it was written whole, 0 when its level dropped it, and -1
// when it did not fit (the cut text is followed by "[Message truncated]\n").
int32_t log_message(const char *format, ...);

// Writes an 8-bit text as UTF-16 (a byte that is not part of a well-formed
// UTF-8 sequence stands for itself), a carriage return before every line
// feed, in pieces of at most 127 units.
void console_write_utf8(const char *text);

// Hands a NUL-terminated UTF-16 text to the console unchanged.
EFI_STATUS console_write_utf16(const CHAR16 *text);
