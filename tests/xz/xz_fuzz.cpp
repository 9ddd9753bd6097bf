// Fuzz target: any input, decoded into exact-size output buffers, never reads
// or writes out of bounds (ASan), leaves the positions alone on failure, and
// agrees with liblzma whenever either decoder accepts the stream.

#include "xz.h"
#include "xz_host.h"

#include <lzma.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/mman.h>

namespace {

constexpr size_t large_output = 64 * 1024;

// liblzma's memory: one reused arena, so its dictionary costs no fresh
// pages on every run. A stream needing more is not compared.
constexpr size_t arena_size = 48u << 20;
uint8_t *arena;
size_t arena_used;

void *arena_alloc(void *, size_t count, size_t size)
{
    if (size != 0 && count > (arena_size - arena_used) / size) {
        return nullptr;
    }
    void *p = arena + arena_used;
    arena_used += (count * size + 15) & ~size_t{15};
    if (arena_used > arena_size) {
        arena_used = arena_size;
    }
    return p;
}

void arena_free(void *, void *) {}

const lzma_allocator arena_allocator = {arena_alloc, arena_free, nullptr};

void require(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

void decode_and_compare(const uint8_t *data, size_t size, size_t out_size)
{
    std::unique_ptr<uint8_t[]> out(new uint8_t[out_size]);  // no byte to spare, even for 0
    xz_host_reset_allocations();
    xz_dec *s = xz_dec_init(XZ_SINGLE, 0);
    require(s != nullptr);
    xz_buf b{data, 0, size, out.get(), 0, out_size};
    const xz_ret ret = xz_dec_run(s, &b);
    xz_dec_end(s);
    require(xz_host_allocations.live_blocks == 0 && xz_host_allocations.calls == 3);
    require(b.in_pos <= size && b.out_pos <= out_size);
    require(ret == XZ_STREAM_END || ret == XZ_FORMAT_ERROR || ret == XZ_OPTIONS_ERROR ||
            ret == XZ_DATA_ERROR || ret == XZ_BUF_ERROR);
    if (ret != XZ_STREAM_END) {
        require(b.in_pos == 0 && b.out_pos == 0);
    }

    // The reference, over the same bytes and the same output room.
    std::unique_ptr<uint8_t[]> ref(new uint8_t[out_size == 0 ? 1 : out_size]);
    uint64_t memlimit = UINT64_MAX;
    size_t ref_in = 0;
    size_t ref_out = 0;
    arena_used = 0;
    const lzma_ret lr = lzma_stream_buffer_decode(&memlimit, 0, &arena_allocator, data, &ref_in,
                                                  size, ref.get(), &ref_out, out_size);
    if (lr == LZMA_MEM_ERROR) {
        return;
    }
    if (ret == XZ_STREAM_END) {
        // Everything this decoder accepts, liblzma accepts alike.
        require(lr == LZMA_OK);
        require(ref_in == b.in_pos && ref_out == b.out_pos);
        require(std::memcmp(ref.get(), out.get(), b.out_pos) == 0);
    } else if (lr == LZMA_OK) {
        // A stream liblzma takes is not corrupt; this decoder may only lack
        // the settings (check, filters) or the output room.
        require(ret == XZ_OPTIONS_ERROR || ret == XZ_BUF_ERROR);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    xz_host_fill_crc32_lookup();
    void *p = mmap(nullptr, arena_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    require(p != MAP_FAILED);
    arena = static_cast<uint8_t *>(p);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    decode_and_compare(data, size, large_output);
    // A tight output as well, from the input's own length.
    decode_and_compare(data, size, (size * 7) % 4099);
    return 0;
}
