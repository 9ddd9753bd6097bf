// Internal types of the XZ decoder, shared by its layers:
//   stream.cpp     stream header/footer, blocks, index (the container)
//   lzma2.cpp      LZMA2 chunks
//   lzma.cpp       LZMA symbols with the range decoder (range_decoder.h)
//   arm_filter.cpp ARM branch converter
//   crc32.cpp      CRC-32 over crc32_lookup
#pragma once

#include "xz.h"

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define XZ_INLINE inline __attribute__((always_inline))
#define XZ_LIKELY(x) __builtin_expect(!!(x), 1)
#define XZ_UNLIKELY(x) __builtin_expect(!!(x), 0)
#else
#define XZ_INLINE inline
#define XZ_LIKELY(x) (x)
#define XZ_UNLIKELY(x) (x)
#endif

// Host builds trade code size for speed: match copies in 8-byte words
// (unaligned loads and stores are cheap and always allowed there) and a
// second, unchecked copy of the symbol loop. The ARM builds, linked into the
// image, keep one loop and copy bytes (no unaligned word access on ARMv4,
// nor with the MMU off).
#if defined(__x86_64__) || defined(__i386__) || defined(__aarch64__)
#define XZ_FAST_HOST 1
#else
#define XZ_FAST_HOST 0
#endif

// The unchecked range decoder's hottest steps in ARM instructions on ARM
// (ARMv4 and later, ARM state); elsewhere, and in unoptimised builds, which
// cannot find the registers they ask for, the same steps in C++.
#if defined(__arm__) && !defined(__thumb__) && !XZ_FAST_HOST && defined(__OPTIMIZE__)
#define XZ_ARM_ASM 1
#else
#define XZ_ARM_ASM 0
#endif

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the decoder reads words as little-endian");

namespace xz {

// CRC-32 of buf[0, size), continuing from crc (0 for a fresh value).
uint32_t crc32(const uint8_t *buf, size_t size, uint32_t crc);

// Room for the three tables that take a word of CRC-32 at once, made from
// crc32_lookup where a long buffer is checked on ARM.
struct crc32_slices {
    uint32_t table[3][256];
};

// The CRC-32 of buf[0, size); slices is scratch for the tables.
uint32_t crc32_block(const uint8_t *buf, size_t size, crc32_slices *slices);

XZ_INLINE uint32_t get_le32(const uint8_t *p)
{
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// A 32-bit word of the output, read and written with word instructions;
// p must be 4-byte aligned (ARMv4 has no unaligned word access). The
// decoder runs only on little-endian machines, where it equals get_le32.
using aliasing_u32 = uint32_t __attribute__((may_alias));

XZ_INLINE uint32_t load_aligned_le32(const uint8_t *p)
{
    return *reinterpret_cast<const aliasing_u32 *>(__builtin_assume_aligned(p, 4));
}

XZ_INLINE void store_aligned_le32(uint8_t *p, uint32_t v)
{
    *reinterpret_cast<aliasing_u32 *>(__builtin_assume_aligned(p, 4)) = v;
}

XZ_INLINE uint32_t get_be16(const uint8_t *p)
{
    return uint32_t{p[0]} << 8 | uint32_t{p[1]};
}

// The LZMA2 dictionary in single-call mode: a window of the output buffer.
// buf is where the last dictionary reset happened; bytes [0, pos) are the
// history that matches may reach, [pos, limit) is free output space.
// Invariant: pos <= limit, and buf + limit is the end of the output buffer.
struct dictionary {
    uint8_t *buf;
    size_t pos;
    size_t limit;
};

// LZMA model sizes.
constexpr unsigned lzma_states = 12;
constexpr unsigned pos_states_max = 16;      // 1 << pb, pb <= 4
constexpr unsigned literal_coders_max = 16;  // 1 << (lc + lp), lc + lp <= 4
constexpr unsigned literal_probs = 0x300;
constexpr unsigned dist_states = 4;
constexpr unsigned dist_slots = 64;
constexpr unsigned dist_model_end = 14;
constexpr unsigned full_distances = 128;
constexpr unsigned align_bits = 4;
constexpr unsigned len_low_symbols = 8;
constexpr unsigned len_mid_symbols = 8;
constexpr unsigned len_high_bits = 8;
constexpr unsigned len_high_symbols = 1u << len_high_bits;
constexpr unsigned match_len_min = 2;

struct length_probs {
    uint16_t choice;
    uint16_t choice2;
    uint16_t low[pos_states_max][len_low_symbols];
    uint16_t mid[pos_states_max][len_mid_symbols];
    uint16_t high[len_high_symbols];
};

// Adaptive bit probabilities, each in (0, 2048); all 1024 after a state reset.
struct lzma_probs {
    uint16_t is_match[lzma_states][pos_states_max];
    uint16_t is_rep[lzma_states];
    uint16_t is_rep0[lzma_states];
    uint16_t is_rep1[lzma_states];
    uint16_t is_rep2[lzma_states];
    uint16_t is_rep0_long[lzma_states][pos_states_max];
    uint16_t dist_slot[dist_states][dist_slots];
    uint16_t dist_special[full_distances - dist_model_end];
    uint16_t dist_align[1u << align_bits];
    length_probs match_len;
    length_probs rep_len;
    uint16_t literal[literal_coders_max][literal_probs];
};

// LZMA decoder state carried from one chunk to the next.
// Invariants: state < lzma_states; lc + lp <= 4, pb <= 4; the masks are
// (1 << lp) - 1 and (1 << pb) - 1; rep0..rep3 are distances minus one that
// have been checked against the dictionary when they were decoded, and are
// below dict_size, the dictionary size that the block's properties declare.
struct lzma_state {
    uint32_t state;
    uint32_t rep0, rep1, rep2, rep3;
    uint32_t lc;
    uint32_t literal_pos_mask;
    uint32_t pos_mask;
    lzma_probs probs;
    uint32_t dict_size;  // last: the offsets of the fields above stay small
};

// Sets lc, lp and pb from an LZMA2 properties byte. False when it is invalid
// (>= 225 or lc + lp > 4).
bool lzma_set_properties(lzma_state *s, uint8_t props);

// Resets the LZMA state: state 0, all distances 0, every probability 1024.
void lzma_reset(lzma_state *s);

// Decodes one LZMA chunk: exactly out_len bytes (out_len <= d->limit - d->pos)
// into d from the chunk's compressed bytes in[0, in_len), range decoder start
// included, which must be used up exactly. XZ_OK or XZ_DATA_ERROR.
xz_ret lzma_decode_chunk(lzma_state *s, dictionary *d, const uint8_t *in, size_t in_len,
                         size_t out_len);

// LZMA2 layer state.
// Invariant: need_dict_reset until the first chunk has reset the dictionary;
// need_props until a chunk has set lc/lp/pb after the last dictionary reset;
// between chunks, dict.buf + dict.pos is the output position.
struct lzma2_state {
    bool need_dict_reset;
    bool need_props;
    dictionary dict;
    union {
        lzma_state lzma;
        // At the end of a block, where the next block starts with a state
        // reset, the LZMA state's memory holds the block check's tables.
        crc32_slices slices;
    };
};

// Prepares for a block whose properties declare a dictionary of dict_size
// bytes: no match may reach further back than that.
void lzma2_reset(lzma2_state *s, uint32_t dict_size);

// Decodes the LZMA2 data of one block, from in[*in_pos, in_limit) into
// out[*out_pos, out_size), up to and including the end marker, and advances
// both positions. Returns XZ_STREAM_END at the end marker. Data that runs past
// in_limit is XZ_BUF_ERROR when in_limit_is_end (the input ends there), else
// XZ_DATA_ERROR (the block's recorded size ends there); data that needs more
// than the output space is XZ_BUF_ERROR.
xz_ret lzma2_decode(lzma2_state *s, const uint8_t *in, size_t *in_pos, size_t in_limit,
                    bool in_limit_is_end, uint8_t *out, size_t *out_pos, size_t out_size);

// ARM branch converter (decoding direction).
// Invariant: pos is the block-relative offset of buf[0] and a multiple of 4.
struct arm_filter_state {
    uint32_t pos;
};

void arm_filter_reset(arm_filter_state *s);

// Converts the complete 4-byte groups of buf[0, size) in place and advances
// the position by the bytes converted (size rounded down to 4).
// When crc is not null, also stores there the CRC-32 of all of buf[0, size)
// as it stands after the conversion, computed in the same pass when buf is
// 4-byte aligned; slices, when not null, is scratch for its tables.
size_t arm_filter_decode(arm_filter_state *s, uint8_t *buf, size_t size, uint32_t *crc = nullptr,
                         crc32_slices *slices = nullptr);

// One step of the ARM branch converter: the little-endian word w at block
// offset `at`, a BL instruction (condition "always") with an absolute
// target, gets its PC-relative offset back; other words stay as they are.
XZ_INLINE uint32_t arm_filter_word(uint32_t w, uint32_t at)
{
    if ((w >> 24) != 0xeb) {
        return w;
    }
    const uint32_t addr = ((w << 2) - (at + 8)) >> 2;
    return 0xeb000000 | (addr & 0x00ffffff);
}

// The CRC-32 of buf[0, size) after converting its complete 4-byte groups in
// place as arm_filter_decode does from block offset pos. buf must be 4-byte
// aligned; slices, when not null, is scratch for the tables.
uint32_t crc32_arm_filtered(uint8_t *buf, size_t size, uint32_t pos, crc32_slices *slices = nullptr);

}  // namespace xz
