// Host versions of what the boot image provides to the decoder.

#include "xz_host.h"

#include "xz.h"

#include <stdlib.h>

// Builds the CRC-32 table at run time and serves the decoder's scratch blocks from malloc, keeping
// counts of calls, live blocks and bytes, and the peak. The table holds zeros until
// xz_host_fill_crc32_lookup has run, so that must come before any CRC is computed.
uint32_t crc32_lookup[256];

struct xz_host_account xz_host_allocations = {0, 0, 0, 0, -1};

namespace {

// Each block carries its size in front, so release can account for it.
constexpr size_t block_prefix = 16;

}  // namespace

extern "C" {

void xz_host_fill_crc32_lookup(void)
{
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i;
        for (int bit = 0; bit < 8; ++bit) {
            r = (r >> 1) ^ ((r & 1) ? 0xedb88320u : 0);
        }
        crc32_lookup[i] = r;
    }
}

void xz_host_reset_allocations(void)
{
    xz_host_allocations = xz_host_account{0, 0, 0, 0, -1};
}

void *scratch_alloc(int32_t size)
{
    xz_host_account &a = xz_host_allocations;
    const int32_t call = a.calls++;
    // Refused calls count too, from 0 after a reset: fail_call = 2 refuses the third request,
    // which in xz_dec_init is the LZMA2 state. The initial -1 matches no call.
    if (size < 0 || call == a.fail_call) {
        return nullptr;
    }
    auto *block = static_cast<unsigned char *>(malloc(block_prefix + static_cast<size_t>(size)));
    if (block == nullptr) {
        return nullptr;
    }
    *reinterpret_cast<int64_t *>(block) = size;
    a.live_blocks += 1;
    a.live_bytes += size;
    if (a.live_bytes > a.peak_bytes) {
        a.peak_bytes = a.live_bytes;
    }
    return block + block_prefix;
}

void scratch_release(void *p)
{
    if (p == nullptr) {
        return;
    }
    auto *block = static_cast<unsigned char *>(p) - block_prefix;
    xz_host_allocations.live_blocks -= 1;
    xz_host_allocations.live_bytes -= *reinterpret_cast<int64_t *>(block);
    free(block);
}

}  // extern "C"
