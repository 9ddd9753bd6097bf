// CRC-32 (reflected, polynomial 0xEDB88320) over the caller's crc32_lookup.
//
// The table gives one byte per step along one dependency chain; aligned
// words are read whole and taken apart in registers. On the host, where
// more table loads can be in flight, long buffers are cut into eight lanes
// whose CRCs run interleaved and are then joined by polynomial arithmetic
// (multiplication by x^(8n) modulo the polynomial), which keeps the same
// table and no further memory; on x86-64 processors with carry-less
// multiplication, they are folded 16 bytes a step instead. The ARM builds,
// which run one instruction after the other, keep one lane; a block check
// there takes a word per step from three more tables made in scratch
// memory the caller lends.

#include "xz_internal.h"

#if XZ_FAST_HOST
#include "xz_host.h"

enum xz_host_crc_way xz_host_crc = XZ_HOST_CRC_FASTEST;
#endif

#if XZ_FAST_HOST && defined(__x86_64__)
#include <immintrin.h>
#define XZ_CRC_FOLDING 1
#else
#define XZ_CRC_FOLDING 0
#endif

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

// x^n modulo the polynomial.
[[maybe_unused]] uint32_t x_pow(size_t n)
{
    uint32_t result = 1u << 31;  // x^0
    uint32_t square = 1u << 30;  // x^1
    for (; n != 0; n >>= 1) {
        if (n & 1) {
            result = multiply_mod(square, result);
        }
        square = multiply_mod(square, square);
    }
    return result;
}

// x^(8 * n) modulo the polynomial.
[[maybe_unused]] uint32_t x_pow_8n(size_t n)
{
    return x_pow(8 * n);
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

// The aligned word at base + offset; with filter, first converted in place
// by the ARM branch converter (the word is at block offset `at`).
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

#if XZ_CRC_FOLDING
constexpr size_t folding_from = 256;  // below this, the table

// Folding by carry-less multiplication (PCLMULQDQ), 16 bytes a step. A
// 128-bit block A = H x^64 + L followed by n more bits of the message counts,
// modulo the polynomial, as H x^(n+64) + L x^n. In the reflected bit order
// a product of two 64-bit halves comes out times x, and a 32-bit constant in
// the low half of a lane stands for itself times x^32: the constants for n
// bits are x^(n+31) (for H) and x^(n-33) (for L), each below degree 32, so
// the sum stays within 128 bits.
__attribute__((target("pclmul"))) __m128i fold_constants(size_t n)
{
    return _mm_set_epi64x(x_pow(n - 33), x_pow(n + 31));
}

__attribute__((target("pclmul"))) inline __m128i fold(__m128i a, __m128i k)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x00), _mm_clmulepi64_si128(a, k, 0x11));
}

// The 16 bytes at p; with filter, their four words first converted in place
// (p is at block offset at), as arm_filter_word does, without a branch.
template <bool filter, typename Byte>
XZ_INLINE __m128i load_block(Byte *p, uint32_t at)
{
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    if constexpr (filter) {
        const __m128i is_bl = _mm_cmpeq_epi32(_mm_srli_epi32(v, 24), _mm_set1_epi32(0xeb));
        const __m128i pc = _mm_add_epi32(_mm_set1_epi32(static_cast<int>(at + 8)), _mm_setr_epi32(0, 4, 8, 12));
        __m128i converted = _mm_srli_epi32(_mm_sub_epi32(_mm_slli_epi32(v, 2), pc), 2);
        converted = _mm_or_si128(_mm_and_si128(converted, _mm_set1_epi32(0x00ffffff)),
                                 _mm_set1_epi32(static_cast<int>(0xeb000000u)));
        v = _mm_or_si128(_mm_and_si128(is_bl, converted), _mm_andnot_si128(is_bl, v));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
    } else {
        (void)at;
    }
    return v;
}

// The raw CRC register after buf[0, size) (size a multiple of 16, at least
// 64; buf 4-byte aligned, at block offset at), from the register crc:
// four blocks 64 bytes apart fold in parallel, then into one, and the
// table turns the last block into the register.
template <bool filter, typename Byte>
__attribute__((target("pclmul"))) uint32_t crc32_folded(const uint32_t *table, Byte *buf, size_t size,
                                                        uint32_t crc, uint32_t at)
{
    const __m128i by_four = fold_constants(512);
    const __m128i by_one = fold_constants(128);
    __m128i a[4];
    for (uint32_t k = 0; k < 4; ++k) {
        a[k] = load_block<filter>(buf + 16 * k, at + 16 * k);
    }
    // The register enters as the first 32 bits of the message.
    a[0] = _mm_xor_si128(a[0], _mm_cvtsi32_si128(static_cast<int>(crc)));
    size_t i = 64;
    for (; size - i >= 64; i += 64) {
#pragma GCC unroll 4
        for (uint32_t k = 0; k < 4; ++k) {
            const uint32_t offset = static_cast<uint32_t>(i) + 16 * k;
            a[k] = _mm_xor_si128(fold(a[k], by_four), load_block<filter>(buf + offset, at + offset));
        }
    }
    __m128i r = a[0];
    for (uint32_t k = 1; k < 4; ++k) {
        r = _mm_xor_si128(fold(r, by_one), a[k]);
    }
    for (; i != size; i += 16) {
        r = _mm_xor_si128(fold(r, by_one), load_block<filter>(buf + i, at + static_cast<uint32_t>(i)));
    }
    uint8_t last[16];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(last), r);
    uint32_t c = 0;
    for (uint8_t byte : last) {
        c = step(table, c, byte);
    }
    return c;
}
#endif

// Slicing: table k gives the CRC of a byte followed by k zero bytes, so
// that the four bytes of a word take four independent lookups. On ARM
// (one lane) the tables cost the block check their build, about as many
// instructions as they save on 14 KiB, and save one instruction per word.
// From 4 KiB on, so that every boot payload takes the same way.
constexpr size_t slices_from = 4096;

// Which ways a long buffer may take.
XZ_INLINE bool may_fold()
{
#if XZ_FAST_HOST
    return xz_host_crc == XZ_HOST_CRC_FASTEST;
#else
    return false;
#endif
}

XZ_INLINE bool may_slice()
{
#if XZ_FAST_HOST
    return xz_host_crc == XZ_HOST_CRC_SLICES;
#else
    return true;
#endif
}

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

// The CRC-32 of buf[0, size), continuing from crc; with filter, the words
// of buf (4-byte aligned, at block offset pos) are converted first. With
// slices, a long buffer is taken a word at a time through the tables made
// there.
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
#if XZ_CRC_FOLDING
    if (static_cast<size_t>(end - buf) >= folding_from && may_fold() && __builtin_cpu_supports("pclmul")) {
        const size_t n = static_cast<size_t>(end - buf) & ~size_t{15};
        crc = crc32_folded<filter>(table, buf, n, crc, pos + static_cast<uint32_t>(buf - start));
        buf += n;
    }
#endif
    if (lanes > 1 && static_cast<size_t>(end - buf) >= lanes_from && !(slices != nullptr && may_slice())) {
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
    if (slices != nullptr && may_slice() && static_cast<size_t>(end - buf) >= slices_from) {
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
