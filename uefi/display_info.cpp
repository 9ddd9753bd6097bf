/*
 * Publishes a record that describes the linear frame buffer. The record is allocated and installed
 * first, while still zeroed, and is filled later through the pointer that was returned, so the
 * installed table and the caller share one object. Both the fill and the depth calculation reduce
 * colour masks to a position and a width with mask_span.
 */
#include "display_info.h"

#include "firmware.h"
#include "string_routines.h"

display_info_record *create_display_info_table()
{
    EFI_BOOT_SERVICES *boot = firmware_system_table->BootServices;
    display_info_record *record = nullptr;
    if (boot->AllocatePool(EfiACPIReclaimMemory, sizeof(*record), reinterpret_cast<VOID **>(&record)) != EFI_SUCCESS)
        return nullptr;
    // Pool memory arrives with arbitrary contents, and the fill does not write the zero_ fields.
    memset(record, 0, sizeof(*record));
    if (boot->InstallConfigurationTable(&display_info_table_guid, record) != EFI_SUCCESS) {
        boot->FreePool(record);
        return nullptr;
    }
    return record;
}

void remove_display_info_table(display_info_record *record)
{
    if (!record)
        return;
    EFI_BOOT_SERVICES *boot = firmware_system_table->BootServices;
    // A null table removes the entry. This comes before the free, so the firmware's list does not
    // point at released memory.
    boot->InstallConfigurationTable(&display_info_table_guid, nullptr);
    boot->FreePool(record);
}

void mask_span(uint32_t mask, uint8_t *position, uint8_t *size)
{
    if (mask == 0) {
        *position = 0;
        *size = 0;
        return;
    }
    // Both loops end because mask has at least one set bit. For 0x00FF0000, low stops at 16 and
    // high at 23, giving position 16 and size 8.
    uint8_t low = 0;
    while ((mask & (1u << low)) == 0)
        low++;
    uint8_t high = 31;
    while ((mask & (1u << high)) == 0)
        high--;
    *position = low;
    *size = (uint8_t)(high + 1 - low);
}

uint8_t mode_pixel_depth(uint32_t pixel_format, uint32_t red_mask, uint32_t green_mask, uint32_t blue_mask,
                         uint32_t reserved_mask)
{
    if (pixel_format != PixelBitMask)
        return 32;
    uint8_t position, size;
    mask_span(red_mask | green_mask | blue_mask | reserved_mask, &position, &size);
    return size;
}

void fill_display_info_record(display_info_record *record, const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode)
{
    const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = mode->Info;

    record->display_type = DISPLAY_TYPE_EFI;
    record->frame_width = (uint16_t)info->HorizontalResolution;
    record->frame_height = (uint16_t)info->VerticalResolution;

    uint64_t base = mode->FrameBufferBase;
    record->frame_base_low = (uint32_t)base;
    record->frame_base_high = (uint32_t)(base >> 32);
    uint32_t flags = DISPLAY_FLAG_FILLED;
    if (record->frame_base_high != 0)
        flags |= DISPLAY_FLAG_BASE_ABOVE_4G;
    record->fixed_one = 1;

    uint32_t pixel_format = pixel_format_of(info);
    if (pixel_format == PixelBitMask) {
        const EFI_PIXEL_BITMASK &masks = info->PixelInformation;
        mask_span(masks.RedMask, &record->red_shift, &record->red_bits);
        mask_span(masks.GreenMask, &record->green_shift, &record->green_bits);
        mask_span(masks.BlueMask, &record->blue_shift, &record->blue_bits);
        mask_span(masks.ReservedMask, &record->reserved_shift, &record->reserved_bits);
        // For the masks 0xF800, 0x07E0, 0x001F and 0 the widths are 5 + 6 + 5 + 0 = 16 bits; with
        // 1024 pixels per scan line a line then takes 2048 bytes.
        uint16_t bits = (uint16_t)(record->red_bits + record->green_bits + record->blue_bits + record->reserved_bits);
        record->bits_per_pixel = bits;
        record->line_bytes = (uint16_t)(((uint64_t)info->PixelsPerScanLine * bits) / 8);
    } else {
        record->red_bits = 8;
        record->green_bits = 8;
        record->blue_bits = 8;
        record->reserved_bits = 8;
        record->green_shift = 8;
        record->reserved_shift = 24;
        // Whatever is neither a bit mask nor this format is described as blue first: blue at bit 0
        // and red at bit 16.
        bool rgb = pixel_format == PixelRedGreenBlueReserved8BitPerColor;
        record->red_shift = rgb ? 0 : 16;
        record->blue_shift = rgb ? 16 : 0;
        record->bits_per_pixel = 32;
        record->line_bytes = (uint16_t)(4u * info->PixelsPerScanLine);
    }

    // Uses the line length in bytes and not the visible width, so padding at the end of lines is
    // included.
    record->frame_size = (uint32_t)record->line_bytes * record->frame_height;
    record->display_flags = flags;
}
