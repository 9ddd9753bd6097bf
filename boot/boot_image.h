// Start-up path: the routines of the boot image that follow the procedure-call
// standard, and the state in which the system image is entered.
//
// Image layout (offsets from the first byte; link address 0, file offset =
// PE relative address = link address):
//
//   0x0000  boot_image_header (64 bytes), PE/COFF header, two NOP fillers
//   0x1000  code: boot_entry first, the entry code, the memory-start check,
//           relocation_restart and the common tail, cache operations, the
//           start-up Hyp vectors with enter_system_image and start_from_uefi,
//           the Hyp-mode gate, unpacker, XZ decoder, libfdt, UEFI loader
//           image_extension_table, read-only data, the .xz payload,
//           unpacked_size_word, zeros to the next 4 KiB boundary
//   data    offset_table (ten words), initialised data, zeros (a multiple of
//           512 bytes); the end of the file
//   behind  zero-initialised data of the start-up path, 4 KiB stack,
//           64 KiB scratch_heap from the stack top upward
//
// system_image_handover: the system image's first instruction runs at the
// destination (RAM start or kernel_base, plus system_image_offset) in ARM
// state with r0 = 0, r1 = board_number, r2 = the device-tree pointer; in Hyp
// mode (Hyp MMU and data cache off) when the road began in Hyp mode,
// otherwise in SVC (bare road) or the loader's mode (UEFI road); MMU and data
// cache off, the unpacked image cleaned to the point of coherency.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "image_layout.h"
#include "uefi_handover.h"

constexpr uint32_t system_image_offset = SYSTEM_IMAGE_OFFSET;

#if !__STDC_HOSTED__
static_assert(sizeof(uintptr_t) == 4, "offset_table slots are 32-bit words");
#endif

extern "C" {

// offset_table: link-time addresses, fixed up once by the common tail.
// Only the unpacker (and, through the slot of crc32_lookup, the XZ decoder)
// reads it.
extern uintptr_t offset_table[OFFSET_TABLE_SLOTS];

// Unpacks the payload to the destination with the scratch heap [heap_start,
// heap_end); returns 0, or does not return.
int32_t unpack_system_image(uintptr_t destination, uintptr_t heap_start, uintptr_t heap_end,
                            uint32_t board_number);

// Decodes the .xz stream at `input` into `output`. The `length` bytes of
// input end with unpacked_size_word, which bounds the output: a stream that
// would decode to more fails as corrupt. 0 on success, -1 after the failure
// has been handed to `report` (called once with a NUL-terminated text).
int32_t decode_xz_image(const uint8_t *input, uint32_t length, uint8_t *output,
                        void (*report)(const char *));

// The start-up path's only failure exit: writes the message to the start-up
// console and spins forever.
[[noreturn]] void halt_with_message(const char *message);
[[noreturn]] void report_division_by_zero();
[[noreturn]] void report_buffer_overflow(const char *name);

// The start-up console: discards its text, or (when the image is packed for
// it) passes it to the semihosting SYS_WRITE0 request.
void startup_console_write(const char *text);

}  // extern "C"
