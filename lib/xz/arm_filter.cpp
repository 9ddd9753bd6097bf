// ARM branch converter, decoding direction: BL instructions whose target the
// encoder turned into an absolute address get their PC-relative offset back.

#include "xz_internal.h"

namespace xz {

void arm_filter_reset(arm_filter_state *s)
{
    s->pos = 0;
}

size_t arm_filter_decode(arm_filter_state *s, uint8_t *buf, size_t size)
{
    size_t i = 0;
    for (; size - i >= 4; i += 4) {
        if (buf[i + 3] != 0xeb) {  // BL, condition "always"
            continue;
        }
        uint32_t addr = uint32_t{buf[i]} | uint32_t{buf[i + 1]} << 8 | uint32_t{buf[i + 2]} << 16;
        addr <<= 2;
        addr -= s->pos + static_cast<uint32_t>(i) + 8;
        addr >>= 2;
        buf[i] = static_cast<uint8_t>(addr);
        buf[i + 1] = static_cast<uint8_t>(addr >> 8);
        buf[i + 2] = static_cast<uint8_t>(addr >> 16);
    }
    s->pos += static_cast<uint32_t>(i);
    return i;
}

}  // namespace xz
