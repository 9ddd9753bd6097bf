// CRC-32 (reflected, polynomial 0xEDB88320) over the caller's crc32_lookup.

#include "xz_internal.h"

namespace xz {

uint32_t crc32(const uint8_t *buf, size_t size, uint32_t crc)
{
    // One load of the table's address (a GOT slot in the image) per call.
    const uint32_t *table = crc32_lookup;
    crc = ~crc;
    const uint8_t *end = buf + size;
    while (buf != end) {
        crc = table[(crc ^ *buf++) & 0xff] ^ (crc >> 8);
    }
    return ~crc;
}

}  // namespace xz
