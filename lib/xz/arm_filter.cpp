// ARM branch converter, decoding direction: BL instructions whose target the
// encoder turned into an absolute address get their PC-relative offset back.

#include "xz_internal.h"

namespace xz {

void arm_filter_reset(arm_filter_state *s)
{
    s->pos = 0;
}

size_t arm_filter_decode(arm_filter_state *s, uint8_t *buf, size_t size, uint32_t *crc, crc32_slices *slices)
{
    const size_t n = size & ~size_t{3};
    const uint32_t start = s->pos;
    if ((reinterpret_cast<uintptr_t>(buf) & 3) == 0) {
        if (crc != nullptr) {
            *crc = crc32_arm_filtered(buf, size, start, slices);
        } else {
            // One load per group, a store only for the BL instructions.
            for (size_t i = 0; i != n; i += 4) {
                const uint32_t w = load_aligned_le32(buf + i);
                if ((w >> 24) == 0xeb) {
                    store_aligned_le32(buf + i, arm_filter_word(w, start + static_cast<uint32_t>(i)));
                }
            }
        }
    } else {
        for (size_t i = 0; i != n; i += 4) {
            if (buf[i + 3] == 0xeb) {
                const uint32_t w = arm_filter_word(get_le32(buf + i), start + static_cast<uint32_t>(i));
                buf[i] = static_cast<uint8_t>(w);
                buf[i + 1] = static_cast<uint8_t>(w >> 8);
                buf[i + 2] = static_cast<uint8_t>(w >> 16);
            }
        }
        if (crc != nullptr) {
            *crc = crc32_block(buf, size, slices);
        }
    }
    s->pos = start + static_cast<uint32_t>(n);
    return n;
}

}  // namespace xz
