// The loader's 8-bit command line, made from the image's UTF-16 load options.
#pragma once

#include <stdint.h>

#include "efi.h"

// Longest command line kept, in UTF-8 bytes without the NUL.
#define COMMAND_LINE_MAX 1023

// Measures the raw load options into PCR 9 (when LoadOptionsSize is not 0),
// then converts them, up to the first NUL or line feed, to a NUL-terminated
// UTF-8 command line in EfiLoaderData pool. A text of 1,024 bytes or more is
// cut before its last blank outside double quotes. Returns the line (the
// caller owns it) and its size with the NUL in *size, or null without pool.
char *load_options_to_command_line(const EFI_LOADED_IMAGE_PROTOCOL *image, uint32_t *size);
