// Decoder-cost program: decodes one .xz stream with the decoder as linked
// into the boot image (the ARMv4 library) and reports the generic timer's
// ticks spent, from the CRC table's fill to the decoder's release, the work
// of the image's decode step. Under QEMU's -icount shift=0 one tick is 16
// guest instructions.
//
// Input, placed in memory by QEMU's loader device at stream_block:
//   word 0: stream length, word 1: output room, then the stream.
// Output: one line "decode-count ticks=HHHHHHHHHHHHHHHH result=N out=HHHHHHHH"
// over semihosting; exit status 0 when the stream decoded to its end.

#include "target_runtime.h"
#include "xz.h"

#include <stddef.h>
#include <stdint.h>

namespace {

// Where the benchmark script loads its block, and where the output goes
// (QEMU virt with 512 MiB: RAM 0x40000000-0x5fffffff, tree at 0x48000000).
constexpr uintptr_t stream_block = 0x42000000;
constexpr uintptr_t output_start = 0x50000000;
constexpr uint32_t output_room_max = 0x0ff00000;

char line[96];

char *put_text(char *p, const char *s)
{
    while (*s != '\0') {
        *p++ = *s++;
    }
    return p;
}

char *put_hex(char *p, uint32_t v)
{
    for (int shift = 28; shift >= 0; shift -= 4) {
        uint32_t d = (v >> shift) & 0xf;
        *p++ = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
    }
    return p;
}

}  // namespace

extern "C" void program_main()
{
    const volatile uint32_t *header = reinterpret_cast<const volatile uint32_t *>(stream_block);
    const uint32_t in_size = header[0];
    uint32_t out_room = header[1];
    if (out_room > output_room_max) {
        out_room = output_room_max;
    }
    const uint8_t *in = reinterpret_cast<const uint8_t *>(stream_block + 8);
    uint8_t *out = reinterpret_cast<uint8_t *>(output_start);

    const uint64_t start = read_virtual_count();
    fill_crc32_lookup();
    xz_buf b{in, 0, in_size, out, 0, out_room};
    xz_dec *s = xz_dec_init(XZ_SINGLE, 0);
    const xz_ret ret = s != nullptr ? xz_dec_run(s, &b) : XZ_MEM_ERROR;
    xz_dec_end(s);
    const uint64_t ticks = read_virtual_count() - start;

    char *p = put_text(line, "decode-count ticks=");
    p = put_hex(p, static_cast<uint32_t>(ticks >> 32));
    p = put_hex(p, static_cast<uint32_t>(ticks));
    p = put_text(p, " result=");
    *p++ = static_cast<char>('0' + ret);
    p = put_text(p, " out=");
    p = put_hex(p, static_cast<uint32_t>(b.out_pos));
    *p++ = '\n';
    *p = '\0';
    write_text(line);
    exit_with(ret == XZ_STREAM_END ? 0 : 1);
}
