// The XZ decoder archive as the image links it, in a static Linux user-mode
// program for qemu-arm: answers the requests of arm_user_protocol.h from
// standard input on standard output. Every buffer (input, output, each
// scratch block) lies in pages of its own between two no-access pages, so a
// read or write past its ends kills the process; the bytes beside it in its
// pages hold a canary, checked afterwards, as are the input (against a copy)
// and, on success, the output past out_pos.

#include "arm_user_protocol.h"
#include "crc32_table.h"
#include "string_routines.h"
#include "xz.h"

#include <stddef.h>
#include <stdint.h>

extern "C" {
int32_t linux_call(uint32_t number, uint32_t a, uint32_t b, uint32_t c, uint32_t d = 0, uint32_t e = 0,
                   uint32_t f = 0);
uint32_t probe_clz(uint32_t x);
uint32_t probe_blx();
int harness_main();
}

uint32_t crc32_lookup[256];

namespace {

using namespace arm_user;

constexpr uint32_t sys_read = 3;
constexpr uint32_t sys_write = 4;
constexpr uint32_t sys_munmap = 91;
constexpr uint32_t sys_mprotect = 125;
constexpr uint32_t sys_mmap2 = 192;
constexpr uint32_t prot_read_write = 3;
constexpr uint32_t map_private_anonymous = 0x22;
constexpr size_t page = 4096;

// Reads from standard input (sys_read) or writes to standard output
// (sys_write) size bytes whole.
bool transfer(uint32_t call, void *data, size_t size)
{
    auto *p = static_cast<uint8_t *>(data);
    while (size != 0) {
        const int32_t n = linux_call(call, call == sys_read ? 0 : 1, reinterpret_cast<uint32_t>(p), size);
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// size bytes in pages of their own between two no-access pages: first
// right behind the page before (after `lead` canary bytes), else ending at
// the page after, less `tail` canary bytes. The rest of the pages holds
// the canary.
struct Guarded {
    uint8_t *map = nullptr;  // the mapping, no-access pages included
    size_t map_size = 0;
    uint8_t *data = nullptr;
    size_t size = 0;
    uint8_t canary = 0;

    bool place(size_t n, bool first, size_t lead, size_t tail, uint8_t canary_byte)
    {
        const size_t room = (n + lead + tail + page - 1) / page * page;
        const size_t usable = room == 0 ? page : room;
        map_size = usable + 2 * page;
        const int32_t m = linux_call(sys_mmap2, 0, map_size, 0, map_private_anonymous, ~0u, 0);
        if (m < 0 && m > -4096) {
            map = nullptr;
            return false;
        }
        map = reinterpret_cast<uint8_t *>(m);
        if (linux_call(sys_mprotect, reinterpret_cast<uint32_t>(map + page), usable, prot_read_write) != 0) {
            release();
            return false;
        }
        data = first ? map + page + lead : map + page + usable - tail - n;
        size = n;
        canary = canary_byte;
        memset(map + page, canary, usable);
        return true;
    }

    // True when the canary beside the data is whole.
    bool canary_whole() const
    {
        for (const uint8_t *p = map + page; p != map + map_size - page; ++p) {
            if ((p < data || p >= data + size) && *p != canary) {
                return false;
            }
        }
        return true;
    }

    void release()
    {
        if (map != nullptr) {
            linux_call(sys_munmap, reinterpret_cast<uint32_t>(map), map_size, 0);
        }
        map = nullptr;
    }
};

// The scratch blocks the decoder holds: it takes three.
constexpr int scratch_blocks_max = 4;
Guarded scratch[scratch_blocks_max];
bool scratch_first_placed;
uint8_t scratch_fill;
uint32_t scratch_calls;
uint32_t faults;

bool equal(const uint8_t *a, const uint8_t *b, size_t n)
{
    return n == 0 || memcmp(a, b, n) == 0;
}

// Decodes in_size bytes of standard input into out_size bytes of room.
// False when the program cannot go on (no memory, standard input or
// output closed).
bool decode(const uint32_t *request)
{
    const size_t in_size = request[1];
    const size_t out_size = request[2];
    const uint32_t placement = request[3];
    const size_t out_lead = request[4];
    const uint8_t fill = static_cast<uint8_t>(request[5]);
    const uint8_t canary = static_cast<uint8_t>(~fill);

    faults = 0;
    scratch_calls = 0;
    scratch_first_placed = (placement & scratch_first) != 0;
    scratch_fill = fill;
    Guarded in, copy, out;
    if (!in.place(in_size, (placement & input_first) != 0, 0, 0, canary) ||
        !copy.place(in_size, true, 0, 0, canary) ||
        !out.place(out_size, (placement & output_first) != 0, out_lead, 0, canary) ||
        !transfer(sys_read, in.data, in_size)) {
        return false;
    }
    memcpy(copy.data, in.data, in_size);
    memset(out.data, fill, out_size);
    uint32_t answer[answer_words] = {status_no_decoder, 0, 0, 0, 0};
    xz_dec *s = xz_dec_init(XZ_SINGLE, 0);
    xz_buf b{in.data, 0, in_size, out.data, 0, out_size};
    if (s != nullptr) {
        answer[0] = xz_dec_run(s, &b);
    }
    xz_dec_end(s);
    answer[1] = b.in_pos;
    answer[2] = b.out_pos;
    if (!equal(in.data, copy.data, in_size) || !in.canary_whole()) {
        faults |= fault_input_changed;
    }
    if (!out.canary_whole()) {
        faults |= fault_output_outside;
    }
    if (answer[0] == XZ_STREAM_END) {
        for (size_t i = b.out_pos; i < out_size; ++i) {
            if (out.data[i] != fill) {
                faults |= fault_output_tail;
                break;
            }
        }
    }
    for (Guarded &g : scratch) {
        if (g.map != nullptr) {
            faults |= fault_scratch_kept;
            g.release();
        }
    }
    answer[3] = faults;
    answer[4] = scratch_calls;
    bool ok = transfer(sys_write, answer, sizeof answer);
    if (ok && answer[0] == XZ_STREAM_END) {
        ok = transfer(sys_write, out.data, answer[2]);
    }
    in.release();
    copy.release();
    out.release();
    return ok;
}

}  // namespace

extern "C" void *scratch_alloc(int32_t size)
{
    ++scratch_calls;
    if (size < 0) {
        faults |= fault_scratch_size;
        return nullptr;
    }
    for (Guarded &g : scratch) {
        if (g.map == nullptr) {
            const size_t n = static_cast<size_t>(size);
            const size_t tail = (8 - n % 8) % 8;
            if (!g.place(n, scratch_first_placed, 0, tail, static_cast<uint8_t>(~scratch_fill))) {
                faults |= fault_no_memory;
                return nullptr;
            }
            memset(g.data, scratch_fill, n);
            return g.data;
        }
    }
    faults |= fault_scratch_size;
    return nullptr;
}

extern "C" void scratch_release(void *block)
{
    if (block == nullptr) {
        return;
    }
    for (Guarded &g : scratch) {
        if (g.map != nullptr && g.data == block) {
            if (!g.canary_whole()) {
                faults |= fault_scratch_outside;
            }
            g.release();
            return;
        }
    }
    faults |= fault_scratch_kept;
}

int harness_main()
{
    crc32::fill_table(crc32_lookup);
    uint32_t request[request_words];
    while (transfer(sys_read, request, sizeof request)) {
        if (request[0] == op_decode) {
            if (!decode(request)) {
                return 1;
            }
            continue;
        }
        uint32_t answer[answer_words] = {0, 0, 0, 0, 0};
        if (request[0] == op_probe_clz) {
            answer[1] = probe_clz(1);
        } else if (request[0] == op_probe_blx) {
            answer[1] = probe_blx();
        } else {
            return 2;
        }
        if (!transfer(sys_write, answer, sizeof answer)) {
            return 1;
        }
    }
    return 0;
}
