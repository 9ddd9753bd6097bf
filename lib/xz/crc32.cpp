// CRC-32 (reflected, polynomial 0xEDB88320) over the caller's crc32_lookup.
//
// The table gives one byte per step along one dependency chain; aligned
// words are read whole and taken apart in registers. Long buffers are cut
// into four lanes whose CRCs run interleaved and are then joined by
// polynomial arithmetic (multiplication by x^(8n) modulo the polynomial),
// which keeps the same table and no further memory.

#include "xz_internal.h"

namespace xz {

namespace {

constexpr uint32_t polynomial = 0xedb88320;
constexpr size_t lanes_from = 1024;  // below this, one lane

// a * b modulo the polynomial, in the reflected bit order (bit 31 is x^0).
uint32_t multiply_mod(uint32_t a, uint32_t b)
{
    uint32_t product = 0;
    for (uint32_t m = 1u << 31; m != 0; m >>= 1) {
        if (a & m) {
            product ^= b;
        }
        b = (b & 1) ? (b >> 1) ^ polynomial : b >> 1;
    }
    return product;
}

// x^(8 * n) modulo the polynomial.
uint32_t x_pow_8n(size_t n)
{
    uint32_t result = 1u << 31;     // x^0
    uint32_t square = 1u << 30;     // x^1, squared three times: x^8
    for (int i = 0; i < 3; ++i) {
        square = multiply_mod(square, square);
    }
    for (; n != 0; n >>= 1) {
        if (n & 1) {
            result = multiply_mod(square, result);
        }
        square = multiply_mod(square, square);
    }
    return result;
}

// CRC of A followed by B from the CRCs of A and of B (B of length b_size).
uint32_t combine(uint32_t crc_a, uint32_t crc_b, size_t b_size)
{
    return multiply_mod(x_pow_8n(b_size), crc_a) ^ crc_b;
}

XZ_INLINE uint32_t step(const uint32_t *table, uint32_t crc, uint8_t byte)
{
    return table[(crc ^ byte) & 0xff] ^ (crc >> 8);
}

// Four bytes at once from an aligned word (little-endian: first byte lowest).
XZ_INLINE uint32_t word_step(const uint32_t *table, uint32_t crc, const uint8_t *p)
{
    crc ^= load_aligned_le32(p);
    crc = table[crc & 0xff] ^ (crc >> 8);
    crc = table[crc & 0xff] ^ (crc >> 8);
    crc = table[crc & 0xff] ^ (crc >> 8);
    return table[crc & 0xff] ^ (crc >> 8);
}

}  // namespace

uint32_t crc32(const uint8_t *buf, size_t size, uint32_t crc)
{
    // One load of the table's address (a GOT slot in the image) per call.
    const uint32_t *table = crc32_lookup;
    const uint8_t *const end = buf + size;
    crc = ~crc;
    while (buf != end && (reinterpret_cast<uintptr_t>(buf) & 3) != 0) {
        crc = step(table, crc, *buf++);
    }
    if (static_cast<size_t>(end - buf) >= lanes_from) {
        const size_t lane = (static_cast<size_t>(end - buf) >> 2) & ~size_t{3};
        const uint8_t *p0 = buf;
        const uint8_t *p1 = buf + lane;
        const uint8_t *p2 = p1 + lane;
        const uint8_t *p3 = p2 + lane;
        uint32_t c0 = crc;
        uint32_t c1 = ~0u;
        uint32_t c2 = ~0u;
        uint32_t c3 = ~0u;
        for (size_t i = 0; i != lane; i += 4) {
            c0 = word_step(table, c0, p0 + i);
            c1 = word_step(table, c1, p1 + i);
            c2 = word_step(table, c2, p2 + i);
            c3 = word_step(table, c3, p3 + i);
        }
        crc = combine(~c0, ~c1, lane);
        crc = combine(crc, ~c2, lane);
        crc = ~combine(crc, ~c3, lane);
        buf += 4 * lane;
    }
    for (; end - buf >= 4; buf += 4) {
        crc = word_step(table, crc, buf);
    }
    while (buf != end) {
        crc = step(table, crc, *buf++);
    }
    return ~crc;
}

}  // namespace xz
