// The reflected CRC-32 table (polynomial 0xEDB88320) that the XZ decoder reads.
#pragma once

#include <stdint.h>

namespace crc32 {

constexpr uint32_t polynomial = 0xedb88320;

// Fills the 256 entries: entry i is the CRC-32 remainder of the byte value i.
inline void fill_table(uint32_t *table) {
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i;
        for (int bit = 0; bit < 8; ++bit)
            r = (r >> 1) ^ ((r & 1) ? polynomial : 0);
        table[i] = r;
    }
}

}  // namespace crc32
