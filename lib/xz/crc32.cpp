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

// Four bytes at once from a word (little-endian: first byte lowest).
XZ_INLINE uint32_t word_step(const uint32_t *table, uint32_t crc, uint32_t word)
{
    crc ^= word;
    crc = table[crc & 0xff] ^ (crc >> 8);
    crc = table[crc & 0xff] ^ (crc >> 8);
    crc = table[crc & 0xff] ^ (crc >> 8);
    return table[crc & 0xff] ^ (crc >> 8);
}

// The aligned word at p; with filter, first converted in place by the ARM
// branch converter (p is at block offset `at`).
template <bool filter, typename Byte>
XZ_INLINE uint32_t load_word(Byte *p, uint32_t at)
{
    uint32_t w = load_aligned_le32(p);
    if constexpr (filter) {
        if (XZ_UNLIKELY((w >> 24) == 0xeb)) {
            w = arm_filter_word(w, at);
            store_aligned_le32(p, w);
        }
    } else {
        (void)at;
    }
    return w;
}

// The CRC-32 of buf[0, size), continuing from crc; with filter, the words
// of buf (4-byte aligned, at block offset pos) are converted first.
template <bool filter, typename Byte>
uint32_t crc32_of(Byte *buf, size_t size, uint32_t crc, uint32_t pos)
{
    // One load of the table's address (a GOT slot in the image) per call.
    const uint32_t *table = crc32_lookup;
    Byte *const start = buf;
    Byte *const end = buf + size;
    crc = ~crc;
    while (buf != end && (reinterpret_cast<uintptr_t>(buf) & 3) != 0) {
        crc = step(table, crc, *buf++);
    }
    if (static_cast<size_t>(end - buf) >= lanes_from) {
        const size_t lane = (static_cast<size_t>(end - buf) >> 2) & ~size_t{3};
        Byte *p0 = buf;
        Byte *p1 = buf + lane;
        Byte *p2 = p1 + lane;
        Byte *p3 = p2 + lane;
        const uint32_t at = pos + static_cast<uint32_t>(buf - start);
        uint32_t c0 = crc;
        uint32_t c1 = ~0u;
        uint32_t c2 = ~0u;
        uint32_t c3 = ~0u;
        for (size_t i = 0; i != lane; i += 4) {
            const uint32_t a = at + static_cast<uint32_t>(i);
            c0 = word_step(table, c0, load_word<filter>(p0 + i, a));
            c1 = word_step(table, c1, load_word<filter>(p1 + i, a + static_cast<uint32_t>(lane)));
            c2 = word_step(table, c2, load_word<filter>(p2 + i, a + static_cast<uint32_t>(2 * lane)));
            c3 = word_step(table, c3, load_word<filter>(p3 + i, a + static_cast<uint32_t>(3 * lane)));
        }
        crc = combine(~c0, ~c1, lane);
        crc = combine(crc, ~c2, lane);
        crc = ~combine(crc, ~c3, lane);
        buf += 4 * lane;
    }
    for (; end - buf >= 4; buf += 4) {
        crc = word_step(table, crc, load_word<filter>(buf, pos + static_cast<uint32_t>(buf - start)));
    }
    while (buf != end) {
        crc = step(table, crc, *buf++);
    }
    return ~crc;
}

}  // namespace

uint32_t crc32(const uint8_t *buf, size_t size, uint32_t crc)
{
    return crc32_of<false>(buf, size, crc, 0);
}

uint32_t crc32_arm_filtered(uint8_t *buf, size_t size, uint32_t pos)
{
    return crc32_of<true>(buf, size, 0, pos);
}

}  // namespace xz
