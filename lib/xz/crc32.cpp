// CRC-32 (reflected, polynomial 0xEDB88320) over the caller's crc32_lookup.
//
// The table gives one byte per step along one dependency chain; aligned
// words are read whole and taken apart in registers. On the host, where
// more table loads can be in flight, long buffers are cut into eight lanes
// whose CRCs run interleaved and are then joined by polynomial arithmetic
// (multiplication by x^(8n) modulo the polynomial), which keeps the same
// table and no further memory. The ARM builds, which run one instruction
// after the other, keep one lane and the smaller code.

#include "xz_internal.h"

namespace xz {

namespace {

constexpr uint32_t polynomial = 0xedb88320;
constexpr size_t lanes_from = 1024;  // below this, one lane
constexpr size_t lanes = XZ_FAST_HOST ? 8 : 1;

// a * b modulo the polynomial, in the reflected bit order (bit 31 is x^0).
[[maybe_unused]] uint32_t multiply_mod(uint32_t a, uint32_t b)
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
[[maybe_unused]] uint32_t x_pow_8n(size_t n)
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
[[maybe_unused]] uint32_t combine(uint32_t crc_a, uint32_t crc_b, size_t b_size)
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
XZ_INLINE uint32_t load_word(Byte *base, uint32_t offset, uint32_t at)
{
    uint32_t w = load_aligned_le32(base + offset);
    if constexpr (filter) {
        // Two tests, so that the common word (below 0xeb000000) costs one
        // compare and branch; the empty statement keeps the compiler from
        // folding them into one range test of three instructions.
        if (XZ_UNLIKELY(w >= 0xeb000000u)) {
            asm("" : "+r"(w));
            if (w < 0xec000000u) {
                w = arm_filter_word(w, at);
#if XZ_ARM_ASM
                // Stored through the load's own base and offset: left to
                // the compiler, the address is made on the common path.
                if (__builtin_constant_p(offset)) {
                    asm volatile("str %[w], [%[base], %[offset]]"
                                 :
                                 : [w] "r"(w), [base] "r"(base), [offset] "I"(offset)
                                 : "memory");
                    return w;
                }
#endif
                store_aligned_le32(base + offset, w);
            }
        }
    } else {
        (void)at;
    }
    return w;
}

// The CRC-32 of buf[0, size), continuing from crc; with filter, the words
// of buf (4-byte aligned, at block offset pos) are converted first.
// Slicing: table k gives the CRC of a byte followed by k zero bytes, so
// that the four bytes of a word take four independent lookups. On ARM
// (one lane) the tables cost the block check its build, a few thousand
// instructions, and save one instruction per word.
constexpr size_t slices_from = XZ_FAST_HOST ? ~size_t{0} : 16384;

void build_slices(const uint32_t *table, crc32_slices *slices)
{
    using aliasing_table = aliasing_u32[3][256];
    aliasing_table &t = *reinterpret_cast<aliasing_table *>(slices->table);
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = table[i];
        for (int k = 0; k < 3; ++k) {
            c = table[c & 0xff] ^ (c >> 8);
            t[k][i] = c;
        }
    }
}

template <bool filter, typename Byte>
uint32_t crc32_of(Byte *buf, size_t size, uint32_t crc, uint32_t pos, crc32_slices *slices = nullptr)
{
    // One load of the table's address (a GOT slot in the image) per call;
    // the empty statement keeps the compiler from loading it again in the
    // loops.
    const uint32_t *table = crc32_lookup;
    asm("" : "+r"(table));
    Byte *const start = buf;
    Byte *const end = buf + size;
    crc = ~crc;
    while (buf != end && (reinterpret_cast<uintptr_t>(buf) & 3) != 0) {
        crc = step(table, crc, *buf++);
    }
    if (lanes > 1 && static_cast<size_t>(end - buf) >= lanes_from) {
        const size_t lane = (static_cast<size_t>(end - buf) / lanes) & ~size_t{3};
        const uint32_t at = pos + static_cast<uint32_t>(buf - start);
        uint32_t c[lanes];
#pragma GCC unroll 8
        for (size_t k = 0; k < lanes; ++k) {
            c[k] = k == 0 ? crc : ~0u;
        }
        for (size_t i = 0; i != lane; i += 4) {
#pragma GCC unroll 8
            for (size_t k = 0; k < lanes; ++k) {
                const size_t offset = k * lane + i;
                c[k] = word_step(table, c[k], load_word<filter>(buf, offset, at + static_cast<uint32_t>(offset)));
            }
        }
        crc = ~c[0];
        for (size_t k = 1; k < lanes; ++k) {
            crc = combine(crc, ~c[k], lane);
        }
        crc = ~crc;
        buf += lanes * lane;
    }
    if (slices != nullptr && static_cast<size_t>(end - buf) >= slices_from) {
        build_slices(table, slices);
        const aliasing_u32 *const t1 = slices->table[0];
        const aliasing_u32 *const t2 = slices->table[1];
        const aliasing_u32 *const t3 = slices->table[2];
        // In a register, so that a byte is taken out of the word in one
        // instruction (the mask and a shifted operand).
        uint32_t byte_mask = 0xff;
        asm("" : "+r"(byte_mask));
        Byte *const stop = buf + ((end - buf) & ~15);
        do {
            const uint32_t at = pos + static_cast<uint32_t>(buf - start);
#pragma GCC unroll 4
            for (uint32_t k = 0; k < 16; k += 4) {
                const uint32_t x = crc ^ load_word<filter>(buf, k, at + k);
                crc = t3[x & byte_mask] ^ t2[(x >> 8) & byte_mask] ^ t1[(x >> 16) & byte_mask] ^ table[x >> 24];
            }
            buf += 16;
        } while (buf != stop);
    }
    // Four words a round, tested at the bottom, then single words.
    Byte *const stop = buf + ((end - buf) & ~15);
    if (buf != stop) {
        do {
            const uint32_t at = pos + static_cast<uint32_t>(buf - start);
#pragma GCC unroll 4
            for (uint32_t k = 0; k < 16; k += 4) {
                crc = word_step(table, crc, load_word<filter>(buf, k, at + k));
            }
            buf += 16;
        } while (buf != stop);
    }
    for (; end - buf >= 4; buf += 4) {
        crc = word_step(table, crc, load_word<filter>(buf, 0, pos + static_cast<uint32_t>(buf - start)));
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

uint32_t crc32_block(const uint8_t *buf, size_t size, crc32_slices *slices)
{
    return crc32_of<false>(buf, size, 0, 0, slices);
}

uint32_t crc32_arm_filtered(uint8_t *buf, size_t size, uint32_t pos, crc32_slices *slices)
{
    return crc32_of<true>(buf, size, 0, pos, slices);
}

}  // namespace xz
