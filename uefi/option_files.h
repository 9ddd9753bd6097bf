// Files named by options in the image's raw UTF-16 load options ("dtb=",
// "initrd="), read back to back into one range of pages.
#pragma once

#include <stdint.h>

#include "efi.h"

// The option words "dtb=" and "initrd=", without terminator; pass their
// length in bytes.
#define DTB_OPTION_WORD_BYTES 8u
#define INITRD_OPTION_WORD_BYTES 14u
extern const CHAR16 dtb_option_word[DTB_OPTION_WORD_BYTES / 2];
extern const CHAR16 initrd_option_word[INITRD_OPTION_WORD_BYTES / 2];

// Longest name taken from the load options, in UTF-16 units without its NUL.
#define OPTION_FILE_NAME_UNITS 255u
// GetInfo's buffer: the fixed part of EFI_FILE_INFO and a 256-unit name.
#define OPTION_FILE_INFO_BYTES 592u

// The firmware's device-path-from-text interface, located on the first name
// that needs it and kept from then on; null until then.
extern EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *path_from_text_protocol;

// Finds every occurrence of the option word in the load options, opens each
// named file (on the volume that a device-path text names, else on the
// image's own volume) and reads all of them back to back into EfiLoaderData
// pages below the soft limit, or below the hard limit when the soft limit
// has no room. The limits are highest addresses.
//   EFI_SUCCESS: *address and *size give the range, which the caller owns.
//   EFI_NOT_READY: nothing named, or only empty files; both outputs are 0.
//   EFI_INVALID_PARAMETER: a null output pointer.
//   Any other status: a file failed to open, size, fit or read; every page
//   has been given back and neither output is written.
EFI_STATUS load_option_files(EFI_LOADED_IMAGE_PROTOCOL *image, const CHAR16 *word, uint32_t word_bytes,
                             uint32_t soft_limit, uint32_t hard_limit, uint32_t *address, uint32_t *size);
