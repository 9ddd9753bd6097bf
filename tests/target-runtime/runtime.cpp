// Semihosting output and exit, the XZ decoder's scratch hooks over a static
// heap, and its CRC-32 table, for the raw programs.
#include "target_runtime.h"

#include "crc32_table.h"
#include "xz.h"

uint32_t crc32_lookup[256];

namespace {

constexpr uint32_t sys_write0 = 0x04;
constexpr uint32_t sys_exit_extended = 0x20;
constexpr uint32_t application_exit = 0x20026;

alignas(8) uint8_t heap[64 * 1024];
size_t heap_used;
int heap_live;

}  // namespace

void write_text(const char *s)
{
    semihost(sys_write0, s);
}

void exit_with(uint32_t status)
{
    uint32_t block[2] = {application_exit, status};
    semihost(sys_exit_extended, block);
    for (;;) {
    }
}

void fill_crc32_lookup()
{
    crc32::fill_table(crc32_lookup);
}

int scratch_live_blocks()
{
    return heap_live;
}

extern "C" void *scratch_alloc(int32_t size)
{
    if (size < 0) {
        return nullptr;
    }
    size_t p = (heap_used + 7) & ~size_t{7};
    if (static_cast<size_t>(size) >= sizeof heap - p) {
        return nullptr;
    }
    heap_used = p + static_cast<size_t>(size);
    ++heap_live;
    return heap + p;
}

extern "C" void scratch_release(void *)
{
    if (--heap_live == 0) {
        heap_used = 0;
    }
}
