// The display information table: one record that describes the linear
// frame buffer of the mode in force to the system image.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi.h"

// Packed and little-endian; every byte not named here is 0.
struct __attribute__((packed)) display_info_record {
    uint8_t zero_00[15];
    uint8_t display_type;       // DISPLAY_TYPE_EFI
    uint8_t zero_10[2];
    uint16_t frame_width;       // pixels
    uint16_t frame_height;      // lines
    uint16_t bits_per_pixel;
    uint32_t frame_base_low;
    uint32_t frame_size;        // line_bytes * frame_height
    uint8_t zero_20[4];
    uint16_t line_bytes;
    uint8_t red_bits;
    uint8_t red_shift;
    uint8_t green_bits;
    uint8_t green_shift;
    uint8_t blue_bits;
    uint8_t blue_shift;
    uint8_t reserved_bits;
    uint8_t reserved_shift;
    uint8_t zero_2e[4];
    uint16_t fixed_one;         // always 1
    uint8_t zero_34[2];
    uint32_t display_flags;     // DISPLAY_FLAG_*
    uint32_t frame_base_high;
    uint8_t zero_3e[2];
};
static_assert(sizeof(display_info_record) == 64, "display_info_record is 64 bytes");
static_assert(offsetof(display_info_record, display_type) == 0x0f, "display_type");
static_assert(offsetof(display_info_record, frame_width) == 0x12, "frame_width");
static_assert(offsetof(display_info_record, bits_per_pixel) == 0x16, "bits_per_pixel");
static_assert(offsetof(display_info_record, frame_base_low) == 0x18, "frame_base_low");
static_assert(offsetof(display_info_record, frame_size) == 0x1c, "frame_size");
static_assert(offsetof(display_info_record, line_bytes) == 0x24, "line_bytes");
static_assert(offsetof(display_info_record, red_bits) == 0x26, "red_bits");
static_assert(offsetof(display_info_record, reserved_shift) == 0x2d, "reserved_shift");
static_assert(offsetof(display_info_record, fixed_one) == 0x32, "word at 0x32");
static_assert(offsetof(display_info_record, display_flags) == 0x36, "display_flags");
static_assert(offsetof(display_info_record, frame_base_high) == 0x3a, "frame_base_high");

#define DISPLAY_TYPE_EFI 0x70u
#define DISPLAY_FLAG_FILLED 0x1u
#define DISPLAY_FLAG_BASE_ABOVE_4G 0x2u

// Largest PixelFormat, as a signed number, of a mode the loader can describe.
#define PIXEL_FORMAT_USABLE_MAX 2

// The firmware may hand any 32-bit value: read it as a number, never as
// the enumeration.
inline uint32_t pixel_format_of(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info)
{
    uint32_t value;
    __builtin_memcpy(&value, &info->PixelFormat, sizeof(value));
    return value;
}

inline bool pixel_format_usable(uint32_t pixel_format)
{
    return (int32_t)pixel_format <= PIXEL_FORMAT_USABLE_MAX;
}

// Allocates the zeroed record (EfiACPIReclaimMemory pool) and installs it
// under display_info_table_guid. Null when either step fails (the record is
// then freed). Writes no message.
display_info_record *create_display_info_table();

// Withdraws the table and frees the record; null does nothing.
void remove_display_info_table(display_info_record *record);

// Describes the mode in force (mode->Info) and mode->FrameBufferBase.
void fill_display_info_record(display_info_record *record, const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode);

// Lowest set bit of mask and the span up to its highest set bit (clear bits
// between count); both 0 for a mask of 0.
void mask_span(uint32_t mask, uint8_t *position, uint8_t *size);

// 32 for every format but PixelBitMask; for that one the span of the OR of
// the four masks (0 when all are 0).
uint8_t mode_pixel_depth(uint32_t pixel_format, uint32_t red_mask, uint32_t green_mask, uint32_t blue_mask,
                         uint32_t reserved_mask);
