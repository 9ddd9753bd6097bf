// The display information table: the adapter choice, the mode switch that
// the "video" request asks for, the mode list with its key wait, and the
// record that describes the frame buffer.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_firmware.h"
#include "test_support.h"
#include "uefi_loader.h"

namespace {

using bytes = std::vector<uint8_t>;
using mode_info = EFI_GRAPHICS_OUTPUT_MODE_INFORMATION;

// Kept as plain 32-bit numbers so that a table can mix them with values outside the enumeration,
// such as 7, 9 or 0xFFFFFFFF.
constexpr uint32_t RGB = PixelRedGreenBlueReserved8BitPerColor;
constexpr uint32_t BGR = PixelBlueGreenRedReserved8BitPerColor;
constexpr uint32_t MASK = PixelBitMask;
constexpr uint32_t BLT = PixelBltOnly;

// Builds one mode entry. A stride of 0 stands for "same as the width", and the cast lets a case
// pass a format number that the enumeration does not name.
mode_info mode(uint32_t width, uint32_t height, uint32_t format, EFI_PIXEL_BITMASK masks = {}, uint32_t stride = 0)
{
    mode_info m{};
    m.HorizontalResolution = width;
    m.VerticalResolution = height;
    m.PixelFormat = static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(format);
    m.PixelInformation = masks;
    m.PixelsPerScanLine = stride ? stride : width;
    return m;
}

const EFI_PIXEL_BITMASK masks_565 = {0xF800, 0x07E0, 0x001F, 0};
// Bits 16 to 23 belong to no colour here, so the masks have 24 bits set but reach up to bit 31.
// Cases that tell a bit count from a highest bit rely on this gap.
const EFI_PIXEL_BITMASK masks_888_high = {0xFF000000, 0x0000FF00, 0x000000FF, 0};
const EFI_PIXEL_BITMASK masks_888 = {0xFF0000, 0x00FF00, 0x0000FF, 0};

using test_support::without_cr;

const std::string E = "EFI stub: ERROR: ";

// A firmware and a saved log threshold and mode request, per case.
struct display_env {
    // Both globals are saved before the case changes them. The fixed threshold keeps the console
    // text from depending on what ran before.
    display_env()
    {
        saved_threshold = log_threshold;
        saved_request = mode_request;
        log_threshold = 7;
    }
    // Runs even when an ASSERT leaves the test early, so the globals are restored on each path.
    // Whatever misuse the fake firmware recorded then becomes a failure of the current case, which
    // is why the tests need not ask for it themselves.
    ~display_env()
    {
        log_threshold = saved_threshold;
        mode_request = saved_request;
        for (const std::string &v : fw.violations())
            ADD_FAILURE() << v;
    }

    // Adapters are numbered by the order of these calls, and tests compare that order with the one
    // chosen. The returned reference lets a case adjust the adapter before run().
    fake::fake_gop &add_adapter(const std::vector<mode_info> &modes, uint32_t current, bool console_out = false,
                                EFI_PHYSICAL_ADDRESS frame_buffer = 0x80000000u)
    {
        EFI_HANDLE handle;
        fake::fake_gop &gop = fw.add_gop(&handle);
        gop.set_modes(modes, current, frame_buffer);
        // A console-out device is marked by a second protocol on the same handle, so the code
        // under test has to look at the handle and not at the adapter's own data.
        if (console_out)
            fw.install_protocol(handle, EFI_CONSOLE_OUT_DEVICE_GUID, &gop);
        return gop;
    }

    // What the boot sequence does: probe, create the table, select, and
    // remove the table when the selection fails.
    EFI_STATUS run()
    {
        // Probing with no buffer and size 0 has to fail with EFI_BUFFER_TOO_SMALL; the useful
        // result is the size in bytes that the handles need, which select_graphics_mode takes
        // below.
        UINTN size = 0;
        EXPECT_EQ(fw.boot_services()->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size,
                                                   nullptr),
                  EFI_BUFFER_TOO_SMALL);
        record = create_display_info_table();
        EXPECT_NE(record, nullptr);
        // EXPECT_NE does not leave the function, so this return keeps a null record from reaching
        // the selection.
        if (!record)
            return EFI_OUT_OF_RESOURCES;
        // The table is already installed at this point, before any mode is chosen; the selection
        // only fills in the record it is handed.
        EXPECT_EQ(fw.config_table(display_info_table_guid), record);
        EFI_STATUS status = select_graphics_mode(record, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size);
        if (status != EFI_SUCCESS) {
            remove_display_info_table(record);
            // The record is gone after the removal. Clearing the pointer avoids later use and
            // tells expect_only_record_left() to expect no allocation and no table.
            record = nullptr;
        }
        return status;
    }

    // The account once the step is over: the record alone, or nothing.
    void expect_only_record_left()
    {
        // With a record, exactly one allocation may remain, so a leaked handle buffer, event or
        // mode information block shows up as a wrong count or a wrong block. ACPI reclaim memory
        // matters because it outlives the boot services, and the operating system reads the record
        // after them.
        if (record) {
            ASSERT_EQ(fw.live_allocations().size(), 1u);
            const fake::allocation *block = fw.pool_block(record);
            // Must be an ASSERT, since the next lines read through the pointer.
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(block->type, uint32_t(EfiACPIReclaimMemory));
            EXPECT_EQ(block->pool_size, 64u);
            EXPECT_EQ(fw.config_table(display_info_table_guid), record);
        } else {
            EXPECT_TRUE(fw.live_allocations().empty());
            EXPECT_EQ(fw.config_table(display_info_table_guid), nullptr);
        }
    }

    fake::FakeFirmware fw;
    display_info_record *record = nullptr;
    int32_t saved_threshold;
    graphics_mode_request saved_request;
};

struct adapter {
    uint32_t format; // of its current mode
    bool console_out;
};

// One row lists the adapters in the order they are added, with the index of the one that should be
// described.
struct adapter_case {
    const char *name;
    std::vector<adapter> adapters;
    int chosen; // index, -1 for none
};

// The first usable console-out adapter wins; without one, the first usable adapter does. Usable
// means that the current mode's format lies below blt-only, so a console-out adapter that fails
// this loses to an ordinary one that passes.
TEST(DisplayInfo, AdapterChoice)
{
    const std::vector<adapter_case> cases = {
        {"second is the console-out device", {{RGB, false}, {BGR, true}}, 1},
        {"neither is the console-out device", {{RGB, false}, {BGR, false}}, 0},
        {"first console-out device wins", {{RGB, false}, {MASK, true}, {RGB, true}}, 1},
        {"blt-only console-out device passed over", {{BLT, true}, {RGB, false}}, 1},
        {"format above blt-only passed over", {{7, true}, {RGB, false}, {RGB, false}}, 1},
        {"only blt-only adapters", {{BLT, true}, {BLT, false}}, -1},
    };
    for (const adapter_case &c : cases) {
        SCOPED_TRACE(c.name);
        display_env env;
        for (size_t i = 0; i < c.adapters.size(); i++) {
            // Only the bit-mask format takes its pixel layout from the masks, so only that one is
            // given any.
            mode_info m = c.adapters[i].format == MASK ? mode(800, 600, MASK, masks_565) : mode(800, 600, c.adapters[i].format);
            // Each adapter's frame buffer tells which one the record describes.
            env.add_adapter({m}, 0, c.adapters[i].console_out, 0x10000000u * (i + 1));
        }
        EFI_STATUS status = env.run();
        if (c.chosen < 0) {
            // run() has removed the table by now, so the shared check at the end of the loop
            // expects nothing to be left.
            EXPECT_EQ(status, EFI_NOT_FOUND);
        } else {
            ASSERT_EQ(status, EFI_SUCCESS);
            // Index 1 got the base 0x10000000 * 2 = 0x20000000, so the low half of the address
            // alone identifies the adapter.
            EXPECT_EQ(env.record->frame_base_low, 0x10000000u * (c.chosen + 1));
        }
        env.expect_only_record_left();
        // Finding no usable adapter is silent: the caller learns of it from the status alone.
        EXPECT_EQ(env.fw.console_text(), "");
    }
}

// One row gives an adapter, a request and injected failures, then the switch expected. When no
// switch succeeds, `described` equals `current`.
struct request_case {
    const char *name;
    std::vector<mode_info> modes;
    uint32_t current;
    graphics_mode_request request;
    std::vector<uint32_t> failing_queries;
    unsigned fail_set_mode; // nth SetMode call fails, 0: none
    std::vector<uint32_t> set_mode_calls;
    uint32_t described; // the mode whose resolution the record holds
    std::string console;
};

// Modes of one adapter: 0 640x480 rgb, 1 800x600 565, 2 1024x768 bgr,
// 3 1024x768 8:8:8 in the top 32 bits (depth 32), 4 1024x768 8:8:8 in the
// low 24 bits (depth 24), 5 1280x1024 blt-only, 6 800x600 rgb.
const std::vector<mode_info> bank = {
    mode(640, 480, RGB),
    mode(800, 600, MASK, masks_565),
    mode(1024, 768, BGR),
    mode(1024, 768, MASK, masks_888_high),
    mode(1024, 768, MASK, masks_888),
    mode(1280, 1024, BLT),
    mode(800, 600, RGB),
};

// A request that cannot be met costs an error line but not the display: the current mode stays and
// is described. By number, the mode is checked before the switch; by resolution, the current mode
// is tried first, then the others in order. In the row where current mode 6 is 800x600, mode 1
// would match too, yet no switch happens.
TEST(DisplayInfo, ModeRequests)
{
    const uint32_t N = MODE_REQUEST_NUMBER, R = MODE_REQUEST_RESOLUTION, A = MODE_REQUEST_AUTO;
    // Auto compares area first, then depth, and replaces its best only by a strictly better mode,
    // starting from the current one. 1024x768 and 768x1024 both have 786432 pixels and depth 32,
    // so the earlier stays. On the bank with query 2 failing, modes 3 and 4 tie on area and depth
    // 32 beats 24.
    const std::vector<request_case> cases = {
        {"no request", bank, 0, {}, {}, 0, {}, 0, ""},
        {"number of the current mode", bank, 2, {N, 2, 0, 0, 0}, {}, 0, {}, 2, ""},
        {"number switches", bank, 0, {N, 2, 0, 0, 0}, {}, 0, {2}, 2, ""},
        {"number at MaxMode", bank, 0, {N, 7, 0, 0, 0}, {}, 0, {}, 0, E + "Requested mode is invalid\n"},
        {"number far above MaxMode", bank, 0, {N, 0xFFFFFFFF, 0, 0, 0}, {}, 0, {}, 0,
         E + "Requested mode is invalid\n"},
        {"number whose query fails", bank, 0, {N, 2, 0, 0, 0}, {2}, 0, {}, 0,
         E + "Couldn't get mode information\n"},
        {"number of a blt-only mode", bank, 0, {N, 5, 0, 0, 0}, {}, 0, {}, 0, E + "Invalid PixelFormat\n"},
        {"set mode fails", bank, 0, {N, 2, 0, 0, 0}, {}, 1, {}, 0, E + "Failed to set requested mode\n"},
        {"resolution, any format: first in order", bank, 0, {R, 800, 600, -1, 0}, {}, 0, {1}, 1, ""},
        {"resolution, rgb skips bit-mask modes", bank, 0, {R, 800, 600, 0, 0}, {}, 0, {6}, 6, ""},
        {"resolution, bgr", bank, 0, {R, 1024, 768, 1, 0}, {}, 0, {2}, 2, ""},
        {"resolution, depth 16", bank, 6, {R, 800, 600, -1, 16}, {}, 0, {1}, 1, ""},
        {"resolution, depth 32 matches rgb", bank, 1, {R, 800, 600, -1, 32}, {}, 0, {6}, 6, ""},
        {"resolution, depth 24 never an 8-bit-per-colour mode", bank, 0, {R, 1024, 768, -1, 24}, {}, 0, {4}, 4, ""},
        {"resolution, depth 32 on bgr first", bank, 0, {R, 1024, 768, -1, 32}, {}, 0, {2}, 2, ""},
        {"resolution the current mode meets", bank, 6, {R, 800, 600, -1, 0}, {}, 0, {}, 6, ""},
        {"resolution, failed query passed over", bank, 0, {R, 800, 600, -1, 0}, {1}, 0, {6}, 6, ""},
        {"resolution of a blt-only mode only", bank, 0, {R, 1280, 1024, -1, 0}, {}, 0, {}, 0,
         E + "Couldn't find requested mode\n"},
        {"resolution nobody has", bank, 0, {R, 1920, 1080, -1, 0}, {}, 0, {}, 0,
         E + "Couldn't find requested mode\n"},
        {"auto: area before depth",
         {mode(640, 480, RGB), mode(1024, 768, MASK, masks_565), mode(800, 600, RGB)}, 0, {A, 0, 0, 0, 0}, {}, 0,
         {1}, 1, ""},
        {"auto: equal area, larger depth", {mode(800, 600, MASK, masks_565), mode(800, 600, BGR)}, 0,
         {A, 0, 0, 0, 0}, {}, 0, {1}, 1, ""},
        {"auto: full tie keeps the earlier",
         {mode(640, 480, RGB), mode(1024, 768, RGB), mode(768, 1024, BGR)}, 0, {A, 0, 0, 0, 0}, {}, 0, {1}, 1, ""},
        {"auto: the current mode wins a tie",
         {mode(1024, 768, BGR), mode(640, 480, RGB), mode(1024, 768, RGB)}, 2, {A, 0, 0, 0, 0}, {}, 0, {}, 2, ""},
        {"auto: blt-only and failed queries passed over", bank, 0, {A, 0, 0, 0, 0}, {2}, 0, {3}, 3, ""},
        {"unknown kind", bank, 0, {9, 2, 0, 0, 0}, {}, 0, {}, 0, ""},
    };
    for (const request_case &c : cases) {
        SCOPED_TRACE(c.name);
        display_env env;
        fake::fake_gop &gop = env.add_adapter(c.modes, c.current);
        // Set after the adapter exists but before run(), since the queries are made during the
        // selection.
        gop.failing_queries = c.failing_queries;
        if (c.fail_set_mode)
            env.fw.fail_call(fake::service::GopSetMode, c.fail_set_mode, EFI_DEVICE_ERROR);
        mode_request = c.request;

        // Success is demanded in each row, including those that print an error, because a refused
        // request falls back to the current mode. The ASSERT also protects the reads of env.record
        // below.
        ASSERT_EQ(env.run(), EFI_SUCCESS);
        EXPECT_EQ(gop.set_mode_calls, c.set_mode_calls); // the calls that reached the adapter
        // An injected failure is counted as a call but does not reach the adapter's own list,
        // hence the extra 1. Together the two checks show that a failed switch is not tried again.
        EXPECT_EQ(env.fw.calls(fake::service::GopSetMode), c.set_mode_calls.size() + (c.fail_set_mode ? 1 : 0));
        EXPECT_EQ(without_cr(env.fw.console_text()), c.console);
        EXPECT_EQ(env.record->frame_width, c.modes[c.described].HorizontalResolution);
        EXPECT_EQ(env.record->frame_height, c.modes[c.described].VerticalResolution);
        // The adapter's real mode is compared as well, so the record cannot describe a mode that
        // was only looked at.
        EXPECT_EQ(gop.mode.Mode, c.described);
        // Every information block QueryMode handed out was given back.
        env.expect_only_record_left();
    }
}

// The record as bytes: what each fill must produce, every unnamed byte 0.
struct record_case {
    const char *name;
    mode_info info;
    EFI_PHYSICAL_ADDRESS base;
    // Line length is stride times bits per pixel over 8: a stride of 832 at 32 bits gives 3328
    // bytes, and 800 at 16 bits gives 1600.
    uint16_t bits_per_pixel, line_bytes;
    uint32_t frame_size;
    uint8_t colours[8]; // red bits, shift, green, blue, reserved
    // Value 1 is present in each row; 2 is added only where the base address does not fit in 32
    // bits, giving 3.
    uint32_t flags;
};

// Writes the low `width` bytes of the value, lowest byte first, whatever the host's byte order or
// alignment. For example, 1024 in two bytes becomes 00 04.
void put(bytes &b, size_t at, uint64_t value, int width)
{
    for (int i = 0; i < width; i++)
        b[at + i] = uint8_t(value >> (8 * i));
}

TEST(DisplayInfo, RecordFill)
{
    // In the last row the stride of 16400 gives 65600 bytes, which 16 bits hold as 64, and the
    // frame size follows from the cut value: 64 * 600 = 38400. The width 70000 is likewise kept as
    // 4464.
    const std::vector<record_case> cases = {
        {"rgb: line length from the stride, FrameBufferSize ignored", mode(1024, 768, RGB), 0x80000000u, 32, 4096,
         3145728, {8, 0, 8, 8, 8, 16, 8, 24}, 1},
        {"bgr with a stride beyond the width", mode(800, 600, BGR, {}, 832), 0x9000000u, 32, 3328, 3328 * 600,
         {8, 16, 8, 8, 8, 0, 8, 24}, 1},
        {"bit mask 5:6:5", mode(800, 600, MASK, masks_565), 0x80000000u, 16, 1600, 1600 * 600,
         {5, 11, 6, 5, 5, 0, 0, 0}, 1},
        {"bit mask 8:8:8 spread over 32 bits", mode(640, 480, MASK, masks_888_high), 0x80000000u, 24, 1920,
         1920 * 480, {8, 24, 8, 8, 8, 0, 0, 0}, 1},
        {"bit mask with reserved bits", mode(640, 480, MASK, {0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000}), 0x80000000u,
         32, 2560, 2560 * 480, {10, 20, 10, 10, 10, 0, 2, 30}, 1},
        {"frame buffer above 4 GiB", mode(640, 480, RGB), 0x123456789000ull, 32, 2560, 2560 * 480,
         {8, 0, 8, 8, 8, 16, 8, 24}, 3},
        {"negative format counts as usable, laid out as bgr", mode(640, 480, 0xFFFFFFFFu), 0x80000000u, 32, 2560,
         2560 * 480, {8, 16, 8, 8, 8, 0, 8, 24}, 1},
        {"sizes past 16 bits are cut to their low half", mode(70000, 600, RGB, {}, 16400), 0x80000000u, 32,
         (uint16_t)(16400 * 4), (uint32_t)(uint16_t)(16400 * 4) * 600, {8, 0, 8, 8, 8, 16, 8, 24}, 1},
    };
    for (const record_case &c : cases) {
        SCOPED_TRACE(c.name);
        display_env env;
        fake::fake_gop &gop = env.add_adapter({c.info}, 0, false, c.base);
        // A value that matches no row. The first row still expects 4096 * 768 = 3145728, which
        // shows that the size comes from the line length and height.
        gop.mode.FrameBufferSize = 12345;
        ASSERT_EQ(env.run(), EFI_SUCCESS);

        // Starting from zeros means that a stray write to any offset not named below fails the
        // comparison, as does a field written too wide.
        bytes expected(64, 0);
        expected[0x0f] = 0x70;
        put(expected, 0x12, c.info.HorizontalResolution & 0xFFFF, 2);
        put(expected, 0x14, c.info.VerticalResolution & 0xFFFF, 2);
        put(expected, 0x16, c.bits_per_pixel, 2);
        put(expected, 0x18, uint32_t(c.base), 4);
        put(expected, 0x1c, c.frame_size, 4);
        put(expected, 0x24, c.line_bytes, 2);
        std::memcpy(&expected[0x26], c.colours, 8);
        // The offsets from here on, 0x32, 0x36 and 0x3a, are not multiples of four, so the record
        // must be laid out without padding. Checking raw bytes catches a lost packing that a check
        // by field name would miss.
        put(expected, 0x32, 1, 2);
        put(expected, 0x36, c.flags, 4);
        // The upper half of the address has its own field; for 0x123456789000 it holds 0x1234 and
        // the field at 0x18 holds 0x56789000.
        put(expected, 0x3a, uint32_t(c.base >> 32), 4);
        const uint8_t *actual = reinterpret_cast<const uint8_t *>(env.record);
        EXPECT_EQ(bytes(actual, actual + 64), expected);
    }
}

// A span runs from the lowest set bit to the highest, holes included: 0x00F00F00 has bits 8 to 11
// and 20 to 23 set, so it starts at 8 and is 16 long.
TEST(DisplayInfo, MaskSpanAndPixelDepth)
{
    struct {
        uint32_t mask;
        uint8_t position, size;
    } spans[] = {
        {0, 0, 0}, {1, 0, 1}, {0xF800, 11, 5}, {0x80000000u, 31, 1}, {0xFFFFFFFFu, 0, 32}, {0x00F00F00, 8, 16},
    };
    for (const auto &s : spans) {
        // The filler shows that both outputs are written even for a mask of 0, where leaving them
        // alone would otherwise go unnoticed.
        uint8_t position = 0xAA, size = 0xAA;
        mask_span(s.mask, &position, &size);
        EXPECT_EQ(position, s.position) << std::hex << s.mask;
        EXPECT_EQ(size, s.size) << std::hex << s.mask;
    }

    // The depth is 32 for the formats other than bit mask, whatever masks come with them. For a
    // bit mask it is the highest set bit plus one: 5:6:5 ends at bit 15 and gives 16, while
    // masks_888_high ends at bit 31 and gives 32 despite its 24 set bits. No masks give 0.
    struct {
        uint32_t format;
        EFI_PIXEL_BITMASK masks;
        uint8_t depth;
    } depths[] = {
        {RGB, masks_565, 32}, {BGR, {}, 32}, {BLT, {}, 32}, {MASK, {}, 0},
        {MASK, masks_565, 16}, {MASK, masks_888, 24}, {MASK, masks_888_high, 32},
        {MASK, {0xFF, 0xFF00, 0xFF0000, 0xFF000000}, 32},
    };
    for (const auto &d : depths)
        EXPECT_EQ(mode_pixel_depth(d.format, d.masks.RedMask, d.masks.GreenMask, d.masks.BlueMask,
                                   d.masks.ReservedMask),
                  d.depth)
            << "format " << d.format << ", red " << std::hex << d.masks.RedMask;
}

// The range comes from the number of modes, five here, so it still says 0-4 although mode 3 has no
// line because its query fails. Bit-mask modes show their depth as a suffix, and a format beyond
// blt-only shows xxx.
const std::string list_text = "Available graphics modes are 0-4\n"
                              "  * = current mode\n  - = unusable mode\n"
                              "Mode   0 * : Resolution 1024x768-rgb\n"
                              "Mode   1   : Resolution 800x600-16\n"
                              "Mode   2  -: Resolution 640x480-blt\n"
                              "Mode   4  -: Resolution 320x200-xxx\n"
                              "\nPress any key to continue (or wait 10 seconds)\n";

// The points at which waiting for a key can break down, in the order the wait reaches them. Each
// one is injected by the switch in the test below.
enum class wait_fault { none, no_console_in, create_event, set_timer, wait, read_key };

struct list_case {
    const char *name;
    int key_after_ms; // -1: no key
    wait_fault fault;
    uint64_t clock_100ns; // where the firmware's clock stands afterwards
    bool error;          // the key wait failed: error line and a 10-second stall
};

// Whatever happens to the key wait, the list request succeeds and keeps the current mode. A key
// ends the wait early, silence ends it after ten seconds, and a failed wait is replaced by a stall
// of the same length so that the list stays readable.
TEST(DisplayInfo, ModeListAndKeyWait)
{
    // The clock counts in units of 100 ns: three seconds are 30000000 and ten are 100000000. The
    // error rows queue a key at once, so their ten seconds can only come from the stall.
    const std::vector<list_case> cases = {
        {"key at once", 0, wait_fault::none, 0, false},
        {"key after three seconds", 3000, wait_fault::none, 30000000, false},
        {"no key: ten seconds", -1, wait_fault::none, 100000000, false},
        {"no console input", 0, wait_fault::no_console_in, 100000000, true},
        {"timer not created", 0, wait_fault::create_event, 100000000, true},
        {"timer not set", 0, wait_fault::set_timer, 100000000, true},
        {"wait fails", 0, wait_fault::wait, 100000000, true},
        {"key not read", 0, wait_fault::read_key, 100000000, true},
    };
    for (const list_case &c : cases) {
        SCOPED_TRACE(c.name);
        display_env env;
        // The list is written under "quiet" too: its lines have no level.
        log_threshold = 4;
        std::vector<mode_info> modes = {mode(1024, 768, RGB), mode(800, 600, MASK, masks_565), mode(640, 480, BLT),
                                        mode(1600, 1200, RGB), mode(320, 200, 9)};
        fake::fake_gop &gop = env.add_adapter(modes, 0);
        // Mode 3 is the largest of the five and has a usable format, so only the failed query can
        // keep it out of the list.
        gop.failing_queries = {3};
        // One millisecond is 10000 units of 100 ns, so 3000 becomes the 30000000 that the clock
        // should show.
        if (c.key_after_ms >= 0)
            env.fw.queue_key(u'k', 0, uint64_t(c.key_after_ms) * 10000);
        switch (c.fault) {
        case wait_fault::no_console_in: env.fw.system_table()->ConIn = nullptr; break;
        case wait_fault::create_event: env.fw.fail_call(fake::service::CreateEvent, 1, EFI_OUT_OF_RESOURCES); break;
        case wait_fault::set_timer: env.fw.fail_call(fake::service::SetTimer, 1, EFI_INVALID_PARAMETER); break;
        case wait_fault::wait: env.fw.fail_call(fake::service::WaitForEvent, 1, EFI_DEVICE_ERROR); break;
        case wait_fault::read_key: env.fw.fail_call(fake::service::ReadKeyStroke, 1, EFI_DEVICE_ERROR); break;
        case wait_fault::none: break;
        }
        mode_request = {MODE_REQUEST_LIST, 0, 0, 0, 0};

        ASSERT_EQ(env.run(), EFI_SUCCESS);
        std::string expected = list_text;
        if (c.error)
            expected += "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\n";
        log_threshold = 7;
        EXPECT_EQ(without_cr(env.fw.console_text()), expected);
        // Stall counts in microseconds, so 10000000 is ten seconds. A plain timeout must not stall
        // as well, or the user would wait twice.
        EXPECT_EQ(env.fw.stalled_microseconds(), c.error ? 10000000u : 0u);
        EXPECT_EQ(env.fw.now_100ns(), c.clock_100ns);
        EXPECT_TRUE(gop.set_mode_calls.empty());
        EXPECT_EQ(env.fw.open_events(), 0u) << "the timer is closed";
        EXPECT_EQ(env.record->frame_width, 1024);
        env.expect_only_record_left();
    }
}

// The timeout is given in microseconds, while the timer takes units of 100 ns. One firmware serves
// the whole test, so clock, queue and call counts carry over from step to step.
TEST(DisplayInfo, AwaitKeyPress)
{
    display_env env;
    // The key arrives after 5000 units, which is 500 microseconds and so inside the first timeout
    // of 1000.
    env.fw.queue_key(u'y', 0x17, 5000);
    EFI_INPUT_KEY key{};
    EXPECT_EQ(await_key_press(1000, &key), EFI_SUCCESS);
    EXPECT_EQ(key.UnicodeChar, u'y');
    EXPECT_EQ(key.ScanCode, 0x17);
    EXPECT_EQ(env.fw.now_100ns(), 5000u);

    // The only key was consumed above, so this wait runs out. That is a status of its own,
    // distinct from a failure, because the mode list treats the two differently.
    EXPECT_EQ(await_key_press(250, &key), EFI_TIMEOUT);
    // 1000 and 250 microseconds, each times ten.
    EXPECT_EQ(env.fw.set_timer_requests, (std::vector<uint64_t>{10000, 2500}));
    EXPECT_EQ(env.fw.open_events(), 0u);
    // The timer has no notification function.
    EXPECT_EQ(env.fw.calls(fake::service::CreateEvent), 2u);

    // Counting starts when the failure is armed: two timers have been set already, yet 1 hits the
    // next call. The event exists by then, so the error path has to close it.
    env.fw.fail_call(fake::service::SetTimer, 1, EFI_INVALID_PARAMETER);
    EXPECT_EQ(await_key_press(250, &key), EFI_INVALID_PARAMETER);
    EXPECT_EQ(env.fw.open_events(), 0u);
    // Without a console input there is nothing to wait on, and the result is a status instead of a
    // read through null.
    env.fw.system_table()->ConIn = nullptr;
    EXPECT_EQ(await_key_press(250, &key), EFI_UNSUPPORTED);
}

// QueryMode that reports a block shorter than the structure.
EFI_GRAPHICS_OUTPUT_PROTOCOL_QUERY_MODE real_query_mode = nullptr;
// Passes the call on, so a real block is allocated, then understates its size. The firmware calls
// it through a plain function pointer that carries no state, which is why the original lives in a
// global.
EFI_STATUS EFIAPI short_query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 number, UINTN *size,
                                   EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info)
{
    EFI_STATUS status = real_query_mode(This, number, size, info);
    *size = 8;
    return status;
}

// A successful status alone does not make the block readable: its reported size must cover the
// structure. Otherwise the request fails like a failed query and the current mode stays.
TEST(DisplayInfo, ShortModeInformationIsNotRead)
{
    display_env env;
    fake::fake_gop &gop = env.add_adapter(bank, 0);
    // The saved pointer must be taken before the replacement; the other way round,
    // short_query_mode would call itself without end.
    real_query_mode = gop.protocol.QueryMode;
    gop.protocol.QueryMode = short_query_mode;
    mode_request = {MODE_REQUEST_NUMBER, 2, 0, 0, 0};
    ASSERT_EQ(env.run(), EFI_SUCCESS);
    EXPECT_EQ(without_cr(env.fw.console_text()), E + "Couldn't get mode information\n");
    EXPECT_TRUE(gop.set_mode_calls.empty());
    env.expect_only_record_left(); // the short block was still given back
}

using test_support::misreported_locate;

// Firmware may report another size when the buffer is filled than it did to the probe. The smaller
// of buffer and report has to limit the walk over the handles.
TEST(DisplayInfo, HandlesAsManyAsLocateHandleReports)
{
    struct {
        const char *name;
        UINTN reported;
        uint32_t chosen_base;
    } cases[] = {
        // The console-out adapter's handle lies in the slot the firmware
        // no longer counts: it is not looked at.
        {"fewer than the probe", 1, 0x10000000u},
        // A size beyond the buffer is not walked past its end.
        {"more than the buffer holds", 6, 0x20000000u},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        display_env env;
        env.add_adapter({mode(800, 600, RGB)}, 0, false, 0x10000000u);
        env.add_adapter({mode(800, 600, RGB)}, 0, true, 0x20000000u);
        // Installed only once both adapters exist. The second is the console-out device and would
        // win if looked at, so the base in the record shows how far the walk went.
        misreported_locate::install(env.fw, c.reported);
        ASSERT_EQ(env.run(), EFI_SUCCESS);
        EXPECT_EQ(env.record->frame_base_low, c.chosen_base);
        env.expect_only_record_left();
    }
}

// The allocations and calls whose failure ends the work before any mode is looked at. The first
// two belong to the selection, the last two to creating the table.
enum class step { allocate_buffer, locate, record_pool, record_install };

struct failure_case {
    const char *name;
    step where;
    EFI_STATUS status; // of select_graphics_mode; unused when the table fails
};

// Each failure must leave no allocation, no table, no output and no mode switch, although a valid
// switch to mode 2 is requested.
TEST(DisplayInfo, FailuresGiveEverythingBack)
{
    const std::vector<failure_case> cases = {
        {"no pool for the handle buffer", step::allocate_buffer, EFI_OUT_OF_RESOURCES},
        {"LocateHandle fails", step::locate, EFI_DEVICE_ERROR},
        {"no pool for the record", step::record_pool, 0},
        {"record not installed", step::record_install, 0},
    };
    for (const failure_case &c : cases) {
        SCOPED_TRACE(c.name);
        display_env env;
        fake::fake_gop &gop = env.add_adapter(bank, 0);
        mode_request = {MODE_REQUEST_NUMBER, 2, 0, 0, 0};
        switch (c.where) {
        case step::allocate_buffer:
        case step::locate: {
            // Created before the failure is armed, because it takes pool memory as well: armed
            // earlier, the AllocatePool failure would hit the record and not the handle buffer.
            display_info_record *record = create_display_info_table();
            ASSERT_NE(record, nullptr);
            if (c.where == step::allocate_buffer)
                env.fw.fail_call(fake::service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
            else
                env.fw.fail_call(fake::service::LocateHandle, 1, EFI_DEVICE_ERROR);
            // One adapter needs one handle, so the size is given directly. Skipping the probe also
            // matters for the count: the first LocateHandle call from here is the one that fills
            // the buffer.
            EXPECT_EQ(select_graphics_mode(record, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, sizeof(EFI_HANDLE)), c.status);
            EXPECT_EQ(bytes(reinterpret_cast<uint8_t *>(record), reinterpret_cast<uint8_t *>(record) + 64),
                      bytes(64, 0))
                << "record untouched";
            // The selection leaves the table in place when it fails; removing it is the caller's
            // part, as in run().
            remove_display_info_table(record);
            break;
        }
        case step::record_pool:
        case step::record_install:
            // When the installation fails the record has been allocated already, so it must be
            // freed before null is returned. The check after the switch would find it otherwise.
            env.fw.fail_call(c.where == step::record_pool ? fake::service::AllocatePool
                                                          : fake::service::InstallConfigurationTable,
                             1, EFI_OUT_OF_RESOURCES);
            EXPECT_EQ(create_display_info_table(), nullptr);
            break;
        }
        EXPECT_TRUE(gop.set_mode_calls.empty());
        EXPECT_EQ(env.fw.console_text(), "");
        // run() is not used here, so env.record is still null and the check expects an empty
        // account in each case.
        env.expect_only_record_left();
    }
    // A fresh firmware, so the counts start at zero. Removing a null record must do nothing at
    // all: an InstallConfigurationTable call here could remove a table that is not the caller's.
    display_env env;
    remove_display_info_table(nullptr);
    EXPECT_EQ(env.fw.calls(fake::service::InstallConfigurationTable), 0u);
    EXPECT_EQ(env.fw.calls(fake::service::FreePool), 0u);
}

} // namespace
