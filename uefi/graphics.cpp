/*
 * Picks a graphics adapter, changes its mode to suit mode_request and describes the mode in force
 * in a record. select_graphics_mode drives the work: it gathers handles, has choose_adapter pick
 * one, lets a helper turn the request into a mode number and calls SetMode only when that differs
 * from the current one. The helpers fall back on the current number, so a request that can't be
 * met leaves the screen as it is. choose_adapter has to come first, because the helpers read
 * gop->Mode unchecked. await_key_press holds the mode list on screen.
 */
#include "graphics.h"

#include "firmware.h"
#include "graphics_request.h"
#include "log.h"
#include "string_routines.h"

namespace {

// The fields of one mode that the choice and the list read.
struct mode_facts {
    uint32_t width;
    uint32_t height;
    uint32_t pixel_format;
    uint8_t depth;
};

// Returns plain copies, so the result stays valid after query_mode has freed the firmware's block.
mode_facts facts_of(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &info)
{
    const EFI_PIXEL_BITMASK &m = info.PixelInformation;
    uint32_t pixel_format = pixel_format_of(&info);
    return {info.HorizontalResolution, info.VerticalResolution, pixel_format,
            mode_pixel_depth(pixel_format, m.RedMask, m.GreenMask, m.BlueMask, m.ReservedMask)};
}

// QueryMode, with the firmware's information block copied out and given
// back at once. A block shorter than the structure counts as a failure.
bool query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t number, mode_facts *out)
{
    UINTN size = 0;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = nullptr;
    if (gop->QueryMode(gop, number, &size, &info) != EFI_SUCCESS || !info)
        return false;
    // Judged before the block is freed. On failure *out is left unwritten, so callers must not
    // read it.
    bool whole = size >= sizeof(*info);
    if (whole)
        *out = facts_of(*info);
    // QueryMode allocates the block from pool for its caller, so it is freed here even when it is
    // too short to use.
    firmware_system_table->BootServices->FreePool(info);
    return whole;
}

// The interface's current mode, when it can be read and is usable.
bool current_mode_usable(const EFI_GRAPHICS_OUTPUT_PROTOCOL *gop)
{
    // The tests run left to right, so each pointer is known to be non-null before it is followed.
    return gop->Mode && gop->Mode->Info && pixel_format_usable(pixel_format_of(gop->Mode->Info));
}

// Width and height must be equal, while format and depth count only when given. A request of
// 800x600 with format -1 and depth 0 matches each 800x600 mode; with depth 32 it matches only
// those whose computed depth is 32.
bool matches_request(const mode_facts &mode, const graphics_mode_request &request)
{
    return mode.width == request.mode_or_width && mode.height == request.height &&
           (request.pixel_format < 0 || (uint32_t)request.pixel_format == mode.pixel_format) &&
           (request.depth == 0 || request.depth == mode.depth);
}

// One pass serves both preferences: a usable console adapter ends the search, while the first
// usable one is remembered. With A usable, B an unusable console device and C a usable console
// device, C is returned; without C it is A. Null means that no adapter was usable.
EFI_GRAPHICS_OUTPUT_PROTOCOL *choose_adapter(const EFI_HANDLE *handles, UINTN count, const EFI_GUID *protocol)
{
    EFI_BOOT_SERVICES *boot = firmware_system_table->BootServices;
    EFI_GRAPHICS_OUTPUT_PROTOCOL *first = nullptr;
    for (UINTN i = 0; i < count; i++) {
        EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = nullptr;
        if (boot->HandleProtocol(handles[i], protocol, reinterpret_cast<VOID **>(&gop)) != EFI_SUCCESS || !gop)
            continue;
        if (!current_mode_usable(gop))
            continue;
        VOID *console_out = nullptr;
        // Only the presence of the protocol on the handle matters; the interface itself is not
        // used.
        if (boot->HandleProtocol(handles[i], &EFI_CONSOLE_OUT_DEVICE_GUID, &console_out) == EFI_SUCCESS)
            return gop;
        if (!first)
            first = gop;
    }
    return first;
}

// Returns either the current mode or a number whose mode was queried and found usable, so the
// caller can hand the result to SetMode without further checks.
uint32_t mode_by_number(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t number)
{
    uint32_t current = gop->Mode->Mode;
    if (number == current)
        return current;
    // Mode numbers run from 0 to MaxMode - 1; with MaxMode 4, a request for 4 is refused.
    if (number >= gop->Mode->MaxMode) {
        log_message(LOG_ERROR "ERROR: Requested mode is invalid\n");
        return current;
    }
    mode_facts mode;
    if (!query_mode(gop, number, &mode)) {
        log_message(LOG_ERROR "ERROR: Couldn't get mode information\n");
        return current;
    }
    if (!pixel_format_usable(mode.pixel_format)) {
        log_message(LOG_ERROR "ERROR: Invalid PixelFormat\n");
        return current;
    }
    return number;
}

// The current mode is tried first, so a match there avoids a mode switch even when a lower number
// would match too. Otherwise the lowest matching number wins.
uint32_t mode_by_resolution(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, const graphics_mode_request &request)
{
    uint32_t current = gop->Mode->Mode;
    if (matches_request(facts_of(*gop->Mode->Info), request))
        return current;
    uint32_t max_mode = gop->Mode->MaxMode;
    for (uint32_t i = 0; i < max_mode; i++) {
        mode_facts mode;
        // A mode that can't be read or used is passed over rather than ending the search.
        if (i == current || !query_mode(gop, i, &mode) || !pixel_format_usable(mode.pixel_format))
            continue;
        if (matches_request(mode, request))
            return i;
    }
    log_message(LOG_ERROR "ERROR: Couldn't find requested mode\n");
    return current;
}

// The largest usable mode by area, then by depth; the earlier wins a tie.
uint32_t largest_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop)
{
    uint32_t current = gop->Mode->Mode;
    // The current mode is the starting best, so another mode must be strictly better to replace
    // it, whatever its number.
    mode_facts best_mode = facts_of(*gop->Mode->Info);
    uint32_t best = current;
    uint32_t best_area = best_mode.width * best_mode.height;
    uint8_t best_depth = best_mode.depth;
    uint32_t max_mode = gop->Mode->MaxMode;
    for (uint32_t i = 0; i < max_mode; i++) {
        mode_facts mode;
        if (i == current || !query_mode(gop, i, &mode) || !pixel_format_usable(mode.pixel_format))
            continue;
        uint32_t area = mode.width * mode.height;
        // Depth decides only between equal areas. 1280x720 (921600 pixels) beats 1024x768 (786432)
        // at lower depth too, and of two 1280x720 modes, depth 32 beats 24.
        if (area > best_area || (area == best_area && mode.depth > best_depth)) {
            best = i;
            best_area = area;
            best_depth = mode.depth;
        }
    }
    return best;
}

// Bit-mask modes get an empty label because list_modes prints their depth in its place.
const char *pixel_format_label(uint32_t pixel_format)
{
    switch (pixel_format) {
    case PixelRedGreenBlueReserved8BitPerColor:
        return "rgb";
    case PixelBlueGreenRedReserved8BitPerColor:
        return "bgr";
    case PixelBitMask:
        return "";
    case PixelBltOnly:
        return "blt";
    default:
        return "xxx";
    }
}

// Only shows the modes and waits; the caller's target stays at the current mode. Modes that can't
// be queried are left out, so the numbers shown may have gaps.
void list_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop)
{
    uint32_t current = gop->Mode->Mode;
    uint32_t max_mode = gop->Mode->MaxMode;
    log_message("Available graphics modes are 0-%u\n", max_mode - 1);
    console_write_utf8("  * = current mode\n  - = unusable mode\n");
    for (uint32_t i = 0; i < max_mode; i++) {
        mode_facts mode;
        if (!query_mode(gop, i, &mode))
            continue;
        // Zero with precision 0 prints no digits under the printf rules, so a line ends either in
        // a label, as in "800x600-rgb", or in a depth, as in "800x600-32".
        uint32_t depth = mode.pixel_format == PixelBitMask ? mode.depth : 0;
        log_message("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", i, i == current ? '*' : ' ',
                    pixel_format_usable(mode.pixel_format) ? ' ' : '-', mode.width, mode.height,
                    pixel_format_label(mode.pixel_format), depth);
    }
    console_write_utf8("\nPress any key to continue (or wait 10 seconds)\n");

    EFI_INPUT_KEY key;
    EFI_STATUS status = await_key_press(MODE_LIST_WAIT_US, &key);
    // A key and a timeout both end the wait normally. Any other status, such as EFI_UNSUPPORTED
    // without ConIn, means no wait took place, so Stall keeps the list readable instead.
    if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
        log_message(LOG_ERROR "ERROR: Unable to read key, continuing in 10 seconds\n");
        firmware_system_table->BootServices->Stall(MODE_LIST_WAIT_US);
    }
}

} // namespace

// The handle buffer belongs to this function and is freed on each way out once it is allocated.
// The record is written only at the very end, from the mode in force by then.
EFI_STATUS select_graphics_mode(display_info_record *record, EFI_GUID protocol, UINTN size)
{
    EFI_BOOT_SERVICES *boot = firmware_system_table->BootServices;
    EFI_HANDLE *handles = nullptr;
    EFI_STATUS status = boot->AllocatePool(EfiLoaderData, size, reinterpret_cast<VOID **>(&handles));
    if (status != EFI_SUCCESS)
        return status;

    // Walk only the handles the firmware says it wrote, within the buffer.
    UINTN filled = size;
    // filled goes in as the buffer's capacity and comes back as the bytes written. With 8-byte
    // handles, 24 bytes give choose_adapter three handles.
    status = boot->LocateHandle(ByProtocol, &protocol, nullptr, &filled, handles);
    if (status != EFI_SUCCESS) {
        boot->FreePool(handles);
        return status;
    }
    if (filled > size)
        filled = size;

    EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = choose_adapter(handles, filled / sizeof(EFI_HANDLE), &protocol);
    if (!gop) {
        boot->FreePool(handles);
        return EFI_NOT_FOUND;
    }

    // Kept from before the switch, so that an unchanged target causes no SetMode call.
    uint32_t current = gop->Mode->Mode;
    uint32_t target = current;
    switch (mode_request.kind) {
    case MODE_REQUEST_NUMBER:
        target = mode_by_number(gop, mode_request.mode_or_width);
        break;
    case MODE_REQUEST_RESOLUTION:
        target = mode_by_resolution(gop, mode_request);
        break;
    case MODE_REQUEST_AUTO:
        target = largest_mode(gop);
        break;
    case MODE_REQUEST_LIST:
        list_modes(gop);
        break;
    // Without a request the target stays at the current mode.
    default:
        break;
    }

    // A failed switch is only logged; the record below then describes whatever mode the firmware
    // reports.
    if (target != current && gop->SetMode(gop, target) != EFI_SUCCESS)
        log_message(LOG_ERROR "ERROR: Failed to set requested mode\n");

    // A firmware that loses its mode information leaves nothing to describe.
    if (!gop->Mode || !gop->Mode->Info) {
        boot->FreePool(handles);
        return EFI_NOT_FOUND;
    }
    fill_display_info_record(record, gop->Mode);
    boot->FreePool(handles);
    return EFI_SUCCESS;
}

// Waits on two events at once, the console's key event and a one-shot timer, and tells them apart
// by the index that WaitForEvent returns.
EFI_STATUS await_key_press(UINTN timeout_us, EFI_INPUT_KEY *key)
{
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL *console_in = firmware_system_table->ConIn;
    if (!console_in)
        return EFI_UNSUPPORTED;
    EFI_BOOT_SERVICES *boot = firmware_system_table->BootServices;

    EFI_EVENT timer = nullptr;
    EFI_STATUS status = boot->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer);
    if (status != EFI_SUCCESS)
        return status;
    // SetTimer counts in units of 100 ns, ten to the microsecond: 10000000 us becomes 100000000
    // units, or 10 seconds.
    status = boot->SetTimer(timer, TimerRelative, (uint64_t)timeout_us * 10);
    if (status != EFI_SUCCESS) {
        boot->CloseEvent(timer);
        return status;
    }

    EFI_EVENT events[2];
    // The order fixes the meaning of index below: 0 is the key, 1 the timer. WaitForEvent checks
    // from the front, so a key wins when both are signalled.
    events[0] = console_in->WaitForKey;
    events[1] = timer;
    UINTN index = 0;
    status = boot->WaitForEvent(2, events, &index);
    if (status == EFI_SUCCESS)
        status = index == 0 ? console_in->ReadKeyStroke(console_in, key) : EFI_TIMEOUT;
    // Reached after a key, a timeout and a failed wait alike, so the timer is not leaked.
    boot->CloseEvent(timer);
    return status;
}
