// Unpack driver and XZ front end: the payload to the destination through the
// XZ decoder in single-call mode, with the scratch heap for its state.
//
// Reaches its globals, the payload and halt_with_message only through
// offset_table, so it runs only after the common tail's fix-up.
#include "boot_image.h"
#include "crc32_table.h"
#include "xz.h"

// crc32_lookup (declared by xz.h with default visibility) is reached through
// its GOT slot, which is offset_table slot 4.

namespace {

template <typename T>
T &global(int slot) {
    return *reinterpret_cast<T *>(offset_table[slot]);
}

uint32_t read_le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Kept as a chain of tests: no table of text pointers in the image.
const char *result_message(int result) {
    if (result == XZ_MEM_ERROR)
        return "XZ decompressor ran out of memory";
    if (result == XZ_FORMAT_ERROR)
        return "Input is not in the XZ format (wrong magic bytes)";
    if (result == XZ_OPTIONS_ERROR)
        return "Input was encoded with settings that are not supported by this XZ decoder";
    if (result == XZ_DATA_ERROR || result == XZ_BUF_ERROR)
        return "XZ-compressed data is corrupt";
    return "Bug in the XZ decompressor";
}

}  // namespace

extern "C" int32_t decode_xz_image(const uint8_t *input, uint32_t length, uint8_t *output,
                                   void (*report)(const char *)) {
    crc32::fill_table(crc32_lookup);

    xz_dec *decoder = xz_dec_init(XZ_SINGLE, 0);
    if (decoder == nullptr) {
        report("XZ decompressor ran out of memory");
        return -1;
    }
    xz_buf buffer;
    buffer.in = input;
    buffer.in_pos = 0;
    buffer.in_size = length;
    buffer.out = output;
    buffer.out_pos = 0;
    buffer.out_size = length >= 4 ? read_le32(input + length - 4) : 0;

    const int result = xz_dec_run(decoder, &buffer);
    xz_dec_end(decoder);

    if (result == XZ_STREAM_END)
        return 0;
    report(result_message(result));
    return -1;
}

extern "C" int32_t unpack_system_image(uintptr_t destination, uintptr_t heap_start,
                                       uintptr_t heap_end, uint32_t board_number) {
    global<uintptr_t>(SLOT_IMAGE_DESTINATION) = destination;
    global<uintptr_t>(SLOT_SCRATCH_START) = heap_start;
    global<uintptr_t>(SLOT_SCRATCH_END) = heap_end;
    global<uint32_t>(SLOT_BOARD_NUMBER) = board_number;

    startup_console_write("Uncompressing Tavro...");
    const uintptr_t input = offset_table[SLOT_PAYLOAD_START];
    const uintptr_t input_end = offset_table[SLOT_INPUT_END];
    auto halt = reinterpret_cast<void (*)(const char *)>(offset_table[SLOT_HALT_WITH_MESSAGE]);
    if (decode_xz_image(reinterpret_cast<const uint8_t *>(input), uint32_t(input_end - input),
                        reinterpret_cast<uint8_t *>(destination), halt) != 0)
        halt("decompressor returned an error");
    startup_console_write(" done, booting the kernel.\n");
    return 0;
}
