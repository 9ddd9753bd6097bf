// The XZ decoder as built for the boot image (ARMv4, position independent),
// run on an emulated processor: streams made by xz at build time decode to
// their originals, and damaged ones fail with their class of result. Reports
// through semihosting: one line per case, then "result=pass" or
// "result=fail", and the number of failures as exit status. Alignment
// checking is on throughout, so an unaligned word access fails the run.

#include "xz.h"

#include "string_routines.h"
#include "target_runtime.h"

#include <stddef.h>
#include <stdint.h>

// Fixtures embedded by target_fixtures.S: each stream with its original.
#define FIXTURE(name)                                                          \
    extern "C" const uint8_t name##_xz[], name##_xz_end[], name##_raw[], name##_raw_end[];
FIXTURE(arm_code)
FIXTURE(blocks)
FIXTURE(sized_blocks)
FIXTURE(noise)
FIXTURE(literal_positions)
FIXTURE(odd_blocks)
FIXTURE(odd_plain_blocks)
FIXTURE(crc64)
#undef FIXTURE

extern "C" void trap_unaligned_and_aborts();

// Entered from an exception vector: nothing may abort or be undefined here.
extern "C" [[noreturn]] void unexpected_exception()
{
    write_text("FAIL unaligned word access, abort or undefined instruction\nresult=fail\n");
    exit_with(100);
}

namespace {

constexpr size_t output_room = 1u << 20;
constexpr size_t guard = 16;
__attribute__((section(".noinit"))) alignas(8) uint8_t output[output_room + guard];
__attribute__((section(".noinit"))) alignas(8) uint8_t damaged[output_room];

int failures;

void write_number(uint32_t v)
{
    char text[12];
    char *p = text + sizeof text - 1;
    *p = '\0';
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    write_text(p);
}

struct Span {
    const uint8_t *data;
    size_t size;
};

// Decodes in[0, in_size) into `output` with out_size bytes of room; the
// guard bytes behind the room must stay untouched.
xz_ret decode(const uint8_t *in, size_t in_size, size_t out_size, size_t *out_pos)
{
    memset(output + out_size, 0xa5, guard);
    xz_dec *s = xz_dec_init(XZ_SINGLE, 0);
    if (s == nullptr) {
        return XZ_MEM_ERROR;
    }
    xz_buf b{in, 0, in_size, output, 0, out_size};
    xz_ret ret = xz_dec_run(s, &b);
    xz_dec_end(s);
    for (size_t i = 0; i < guard; ++i) {
        if (output[out_size + i] != 0xa5) {
            write_text("  written past the output room\n");
            ++failures;
            break;
        }
    }
    if (scratch_live_blocks() != 0) {
        write_text("  scratch blocks not released\n");
        ++failures;
    }
    *out_pos = b.out_pos;
    return ret;
}

void expect(const char *name, xz_ret got, xz_ret want)
{
    write_text(got == want ? "ok   " : "FAIL ");
    write_text(name);
    write_text(": result ");
    write_number(static_cast<uint32_t>(got));
    write_text("\n");
    if (got != want) {
        ++failures;
    }
}

void round_trip(const char *name, Span xz, Span raw)
{
    size_t out_pos = 0;
    xz_ret ret = decode(xz.data, xz.size, raw.size, &out_pos);
    if (ret == XZ_STREAM_END && (out_pos != raw.size || memcmp(output, raw.data, raw.size) != 0)) {
        write_text("  output differs from the original\n");
        ret = XZ_DATA_ERROR;
    }
    expect(name, ret, XZ_STREAM_END);
}

}  // namespace

extern "C" void program_main()
{
    trap_unaligned_and_aborts();
    fill_crc32_lookup();
#define SPAN(name, kind) Span{name##_##kind, static_cast<size_t>(name##_##kind##_end - name##_##kind)}
    const Span arm = SPAN(arm_code, xz);
    const Span arm_raw = SPAN(arm_code, raw);

    round_trip("ARM code through the ARM filter", arm, arm_raw);
    round_trip("several blocks, check none", SPAN(blocks, xz), SPAN(blocks, raw));
    round_trip("blocks with size fields", SPAN(sized_blocks, xz), SPAN(sized_blocks, raw));
    round_trip("uncompressed chunks", SPAN(noise, xz), SPAN(noise, raw));
    round_trip("lc=0 lp=4 pb=4", SPAN(literal_positions, xz), SPAN(literal_positions, raw));
    round_trip("blocks at every address mod 4, ARM filter", SPAN(odd_blocks, xz), SPAN(odd_blocks, raw));
    round_trip("blocks at every address mod 4", SPAN(odd_plain_blocks, xz), SPAN(odd_plain_blocks, raw));

    size_t out_pos;
    expect("CRC-64 check", decode(SPAN(crc64, xz).data, SPAN(crc64, xz).size, output_room, &out_pos),
           XZ_OPTIONS_ERROR);
    expect("input cut short", decode(arm.data, arm.size - 1, arm_raw.size, &out_pos), XZ_BUF_ERROR);
    expect("output one byte short", decode(arm.data, arm.size, arm_raw.size - 1, &out_pos),
           XZ_BUF_ERROR);
    // Trailing bytes (the image's size word) are not read.
    expect("bytes behind the footer", decode(arm.data, arm.size + 4, arm_raw.size, &out_pos),
           XZ_STREAM_END);

    memcpy(damaged, arm.data, arm.size);
    damaged[0] ^= 0x01;
    expect("wrong magic", decode(damaged, arm.size, arm_raw.size, &out_pos), XZ_FORMAT_ERROR);
    damaged[0] ^= 0x01;
    damaged[arm.size / 2] ^= 0x10;
    expect("flipped data byte", decode(damaged, arm.size, arm_raw.size, &out_pos), XZ_DATA_ERROR);
#undef SPAN

    write_text(failures == 0 ? "result=pass\n" : "result=fail\n");
    exit_with(static_cast<uint32_t>(failures));
}
