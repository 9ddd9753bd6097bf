// LZMA range decoder, inlined into the symbol decoder.
//
// Two flavours of every operation: checked ones guard each input byte, and
// reading past the end of the input yields zero bytes and only advances pos,
// so pos > limit afterwards tells that the input was overrun; nothing past
// limit is ever read. Unchecked ones read without the guard and are used
// only while at least rc_symbol_bytes_max bytes are left, which one symbol
// can never use up.
#pragma once

#include "xz_internal.h"

namespace xz {

constexpr uint32_t rc_top = 1u << 24;
constexpr unsigned rc_prob_bits = 11;
constexpr uint32_t rc_prob_one = 1u << rc_prob_bits;
constexpr unsigned rc_move_bits = 5;
constexpr uint16_t rc_prob_init = rc_prob_one / 2;
constexpr size_t rc_init_bytes = 5;

// Each decoded bit normalizes at most once (one byte). The longest symbol is
// a match: is_match, is_rep, 10 length bits, 6 slot bits, 26 direct and 4
// align bits, 48 in all.
constexpr size_t rc_symbol_bytes_max = 48;

// Invariant: pos counts bytes taken from in; in[0, min(pos, limit)) was read.
struct range_decoder {
    uint32_t range;
    uint32_t code;
    const uint8_t *in;
    size_t pos;
    size_t limit;
};

// Starts decoding at in[0, limit): the first byte must be 0, the next four
// are the initial code. False when the start is invalid or incomplete.
XZ_INLINE bool rc_start(range_decoder *rc, const uint8_t *in, size_t limit)
{
    if (limit < rc_init_bytes || in[0] != 0) {
        return false;
    }
    rc->in = in;
    rc->limit = limit;
    rc->range = 0xffffffff;
    rc->code = uint32_t{in[1]} << 24 | uint32_t{in[2]} << 16 | uint32_t{in[3]} << 8 | in[4];
    rc->pos = rc_init_bytes;
    return true;
}

template <bool checked>
XZ_INLINE void rc_normalize(range_decoder *rc)
{
    if (rc->range < rc_top) {
        rc->range <<= 8;
        uint32_t next;
        if (checked) {
            next = rc->pos < rc->limit ? rc->in[rc->pos] : 0;
        } else {
            next = rc->in[rc->pos];
            if (!XZ_FAST_HOST) {
                // Keeps a branch around the rare step: predicated, its five
                // instructions would run on every bit.
                asm volatile("");
            }
        }
        rc->code = (rc->code << 8) | next;
        ++rc->pos;
    }
}

XZ_INLINE bool rc_overrun(const range_decoder *rc)
{
    return rc->pos > rc->limit;
}

// True while the unchecked operations may decode one more symbol.
XZ_INLINE bool rc_has_symbol_room(const range_decoder *rc)
{
    return rc->limit - rc->pos >= rc_symbol_bytes_max;
}

// Decodes one bit with the adaptive probability *prob.
template <bool checked>
XZ_INLINE uint32_t rc_bit(range_decoder *rc, uint16_t *prob)
{
    rc_normalize<checked>(rc);
    uint32_t p = *prob;
    uint32_t bound = (rc->range >> rc_prob_bits) * p;
    if (rc->code < bound) {
        rc->range = bound;
        *prob = static_cast<uint16_t>(p + ((rc_prob_one - p) >> rc_move_bits));
        return 0;
    }
    rc->range -= bound;
    rc->code -= bound;
    *prob = static_cast<uint16_t>(p - (p >> rc_move_bits));
    return 1;
}

// The same bit without a branch on its value (host only), for the bits of
// literals, lengths and distance slots, whose values the processor cannot
// predict; p is *prob, loaded by the caller ahead of the normalization.
template <bool checked>
XZ_INLINE uint32_t rc_bit_flat_loaded(range_decoder *rc, uint16_t *prob, uint32_t p)
{
    if (checked) {
        rc_normalize<checked>(rc);
    } else {
        // Reads the next byte whether it is needed or not (in bounds here).
        const uint32_t need = rc->range < rc_top;
        const uint32_t shift = need << 3;
        const uint32_t next = rc->in[rc->pos] & (0u - need);
        rc->range <<= shift;
        rc->code = (rc->code << shift) | next;
        rc->pos += need;
    }
    const uint32_t bound = (rc->range >> rc_prob_bits) * p;
    const uint32_t bit = rc->code >= bound;
    const uint32_t mask = 0u - bit;  // all ones for a 1 bit
    rc->range = (bound & ~mask) | ((rc->range - bound) & mask);
    rc->code -= bound & mask;
    // 0: p + (2048 - p) / 32; 1: p - p / 32. Both are p - ((p - target) >> 5)
    // with the target 2048 - 31 or 0, using an arithmetic shift of a
    // negative difference.
    const int32_t target = static_cast<int32_t>(~mask & (rc_prob_one - 31));
    *prob = static_cast<uint16_t>(p - static_cast<uint32_t>((static_cast<int32_t>(p) - target) >> rc_move_bits));
    return bit;
}

// The flat bit where the processor cannot predict it. On ARM, where the
// compiler turns the branches of rc_bit into conditional instructions,
// rc_bit is shorter.
template <bool checked>
XZ_INLINE uint32_t rc_bit_flat(range_decoder *rc, uint16_t *prob)
{
    if (!XZ_FAST_HOST) {
        return rc_bit<checked>(rc, prob);
    }
    return rc_bit_flat_loaded<checked>(rc, prob, *prob);
}

#if XZ_ARM_ASM
// One bit of a bit tree in ARMv4 instructions, 14 when it needs no input
// byte: the range comes in register X and goes out in Y (a sequence of bits
// swaps the two, so neither side of a bit needs a move), sym is the byte
// offset of the bit's probability from probs (twice the tree index) and
// steps to the next. OFF names the register with the probability's offset
// (sym, or sym plus a matched literal's match bit). The flags are left
// with carry set for a 1 bit.
#define XZ_ARM_TREE_BIT(X, Y, OFF)                 \
    "cmp %[" X "], #0x1000000\n\t"                 \
    "bcs 1f\n\t"                                   \
    "ldrb %[t], [%[in], %[pos]]\n\t"               \
    "add %[pos], %[pos], #1\n\t"                   \
    "mov %[" X "], %[" X "], lsl #8\n\t"           \
    "orr %[code], %[t], %[code], lsl #8\n"         \
    "1:\n\t"                                       \
    "ldrh %[p], [%[probs], %[" OFF "]]\n\t"        \
    "mov %[t], %[" X "], lsr #11\n\t"              \
    "mul %[" Y "], %[t], %[p]\n\t"                 \
    "cmp %[code], %[" Y "]\n\t"                    \
    "subcs %[code], %[code], %[" Y "]\n\t"         \
    "subcs %[" Y "], %[" X "], %[" Y "]\n\t"       \
    "rsbcc %[t], %[p], #2048\n\t"                  \
    "addcc %[p], %[p], %[t], lsr #5\n\t"           \
    "subcs %[p], %[p], %[p], lsr #5\n\t"           \
    "strh %[p], [%[probs], %[" OFF "]]\n\t"        \
    "mov %[sym], %[sym], lsl #1\n\t"               \
    "addcs %[sym], %[sym], #2\n\t"

// What the tree steps read and write besides registers, as far as the
// compiler needs to know: the input and a tree's probabilities.
using arm_input_bytes = const uint8_t[1u << 30];
using arm_tree_probs = uint16_t[1u << 15];

#define XZ_ARM_TREE_PAIR XZ_ARM_TREE_BIT("range", "next", "sym") XZ_ARM_TREE_BIT("next", "range", "sym")

// A whole tree of 2^bits leaves (3, 6 or 8 bits), unchecked, in one
// sequence whose steps swap the range's two registers; returns the leaf's
// byte offset from probs (2^(bits+1) to 2^(bits+2) - 2).
template <int bits>
XZ_INLINE uint32_t rc_tree_arm(range_decoder *rc, uint16_t *probs)
{
    uint32_t range = rc->range, code = rc->code, pos = rc->pos;
    uint32_t s, next, p, t;
#define XZ_ARM_TREE_ASM(text)                                                                              \
    asm("mov %[sym], #2\n\t" text                                                                       \
        : [range] "+r"(range), [code] "+r"(code), [pos] "+r"(pos), [sym] "=&r"(s), [next] "=&r"(next),     \
          [p] "=&r"(p), [t] "=&r"(t), "+m"(*reinterpret_cast<arm_tree_probs *>(probs))                    \
        : [in] "r"(rc->in), [probs] "r"(probs), "m"(*reinterpret_cast<arm_input_bytes *>(rc->in))         \
        : "cc")
    static_assert(bits == 3 || bits == 6 || bits == 8, "a tree of 3, 6 or 8 bits");
    if constexpr (bits == 3) {
        XZ_ARM_TREE_ASM(XZ_ARM_TREE_PAIR XZ_ARM_TREE_BIT("range", "next", "sym"));
        range = next;
    } else if constexpr (bits == 6) {
        XZ_ARM_TREE_ASM(XZ_ARM_TREE_PAIR XZ_ARM_TREE_PAIR XZ_ARM_TREE_PAIR);
    } else {
        XZ_ARM_TREE_ASM(XZ_ARM_TREE_PAIR XZ_ARM_TREE_PAIR XZ_ARM_TREE_PAIR XZ_ARM_TREE_PAIR);
    }
#undef XZ_ARM_TREE_ASM
    rc->range = range;
    rc->code = code;
    rc->pos = pos;
    return s;
}
#undef XZ_ARM_TREE_PAIR

// The four bits of a reversed tree (the distance's align bits), unchecked:
// the bits go to *dest with the weights 1, 2, 4 and 8.
XZ_INLINE void rc_tree_reverse4_arm(range_decoder *rc, uint16_t *probs, uint32_t *dest)
{
    uint32_t range = rc->range, code = rc->code, pos = rc->pos, d = *dest;
    uint32_t s, next, p, t;
    asm("mov %[sym], #2\n\t"
        XZ_ARM_TREE_BIT("range", "next", "sym") "addcs %[d], %[d], #1\n\t"
        XZ_ARM_TREE_BIT("next", "range", "sym") "addcs %[d], %[d], #2\n\t"
        XZ_ARM_TREE_BIT("range", "next", "sym") "addcs %[d], %[d], #4\n\t"
        XZ_ARM_TREE_BIT("next", "range", "sym") "addcs %[d], %[d], #8"
        : [range] "+r"(range), [code] "+r"(code), [pos] "+r"(pos), [d] "+r"(d), [sym] "=&r"(s),
          [next] "=&r"(next), [p] "=&r"(p), [t] "=&r"(t), "+m"(*reinterpret_cast<arm_tree_probs *>(probs))
        : [in] "r"(rc->in), [probs] "r"(probs), "m"(*reinterpret_cast<arm_input_bytes *>(rc->in))
        : "cc");
    rc->range = range;
    rc->code = code;
    rc->pos = pos;
    *dest = d;
}
#endif

// The branchy tree step of ARM: *symbol becomes *symbol * 2 + bit, with the
// probability probs[*symbol], and a 1 bit adds weight to *dest. Each side of
// the branch does its own update and the probability is stored once, which
// the compiler turns into a few conditional instructions.
template <bool checked>
XZ_INLINE void rc_bit_into_branchy(range_decoder *rc, uint16_t *probs, uint32_t *symbol, uint32_t *dest,
                                   uint32_t weight)
{
    rc_normalize<checked>(rc);
    uint16_t *const prob = &probs[*symbol];
    uint32_t p = *prob;
    const uint32_t bound = (rc->range >> rc_prob_bits) * p;
    if (rc->code < bound) {
        rc->range = bound;
        p += (rc_prob_one - p) >> rc_move_bits;
        *symbol <<= 1;
    } else {
        rc->range -= bound;
        rc->code -= bound;
        p -= p >> rc_move_bits;
        *symbol = (*symbol << 1) + 1;
        *dest += weight;
    }
    *prob = static_cast<uint16_t>(p);
}

// Decodes the next bit of a bit tree: *symbol becomes *symbol * 2 + bit,
// with the probability probs[*symbol].
template <bool checked>
XZ_INLINE void rc_bit_into(range_decoder *rc, uint16_t *probs, uint32_t *symbol)
{
    if (XZ_FAST_HOST) {
        *symbol = (*symbol << 1) | rc_bit_flat<checked>(rc, &probs[*symbol]);
        return;
    }
    uint32_t unused = 0;
    rc_bit_into_branchy<checked>(rc, probs, symbol, &unused, 0);
}

// Decodes a bit tree of `limit` leaves (a power of two); returns 0..limit-1.
template <bool checked>
XZ_INLINE uint32_t rc_bittree(range_decoder *rc, uint16_t *probs, uint32_t limit)
{
    uint32_t symbol = 1;
    do {
        rc_bit_into<checked>(rc, probs, &symbol);
    } while (symbol < limit);
    return symbol - limit;
}

// The same for a tree of 2^bits leaves, a constant: unrolled, without a test
// per bit. The checked decoder, which runs only at the end of a chunk, keeps
// the short loop.
template <bool checked, int bits>
XZ_INLINE uint32_t rc_bittree_unrolled(range_decoder *rc, uint16_t *probs)
{
    if (checked) {
        return rc_bittree<checked>(rc, probs, 1u << bits);
    }
#if XZ_ARM_ASM
    return (rc_tree_arm<bits>(rc, probs) >> 1) - (1u << bits);
#else
    uint32_t symbol = 1;
#pragma GCC unroll 8
    for (int i = 0; i < bits; ++i) {
        rc_bit_into<checked>(rc, probs, &symbol);
    }
    return symbol - (1u << bits);
#endif
}

// One bit of a reversed bit tree: steps *symbol like rc_bit_into and adds
// weight to *dest for a 1 bit (on ARM one conditional instruction).
template <bool checked>
XZ_INLINE void rc_reverse_bit_into(range_decoder *rc, uint16_t *probs, uint32_t *symbol, uint32_t *dest,
                                   uint32_t weight)
{
    if (XZ_FAST_HOST) {
        rc_bit_into<checked>(rc, probs, symbol);
        *dest += (0u - (*symbol & 1)) & weight;
        return;
    }
    rc_bit_into_branchy<checked>(rc, probs, symbol, dest, weight);
}

// Decodes `bits` bits of a reversed bit tree and adds them to *dest.
template <bool checked>
XZ_INLINE void rc_bittree_reverse(range_decoder *rc, uint16_t *probs, uint32_t *dest,
                                  uint32_t bits)
{
    uint32_t symbol = 1;
    uint32_t d = *dest;
    uint32_t weight = 1;
    const uint32_t stop = 1u << bits;
    do {
        rc_reverse_bit_into<checked>(rc, probs, &symbol, &d, weight);
        weight <<= 1;
    } while (weight != stop);
    *dest = d;
}

// The same for a constant number of bits: unrolled, except when checked.
template <bool checked, int bits>
XZ_INLINE void rc_bittree_reverse_unrolled(range_decoder *rc, uint16_t *probs, uint32_t *dest)
{
    if (checked) {
        rc_bittree_reverse<checked>(rc, probs, dest, bits);
        return;
    }
    uint32_t d = *dest;
#if XZ_ARM_ASM
    static_assert(bits == 4, "the ARM steps decode four bits");
    rc_tree_reverse4_arm(rc, probs, &d);
#else
    uint32_t symbol = 1;
#pragma GCC unroll 8
    for (int i = 0; i < bits; ++i) {
        rc_reverse_bit_into<checked>(rc, probs, &symbol, &d, 1u << i);
    }
#endif
    *dest = d;
}

// Decodes `bits` bits of equal probability into the low end of *dest.
template <bool checked>
XZ_INLINE void rc_direct(range_decoder *rc, uint32_t *dest, uint32_t bits)
{
    uint32_t d = *dest;
#if XZ_ARM_ASM
    if (!checked) {
        // The carry of the compare is the bit: subtract and shift it in.
        uint32_t range = rc->range, code = rc->code, pos = rc->pos, t;
        asm("1:\n\t"
            "cmp %[range], #0x1000000\n\t"
            "bcs 2f\n\t"
            "ldrb %[t], [%[in], %[pos]]\n\t"
            "add %[pos], %[pos], #1\n\t"
            "mov %[range], %[range], lsl #8\n\t"
            "orr %[code], %[t], %[code], lsl #8\n"
            "2:\n\t"
            "mov %[range], %[range], lsr #1\n\t"
            "cmp %[code], %[range]\n\t"
            "subcs %[code], %[code], %[range]\n\t"
            "adc %[d], %[d], %[d]\n\t"
            "subs %[bits], %[bits], #1\n\t"
            "bne 1b"
            : [range] "+r"(range), [code] "+r"(code), [pos] "+r"(pos), [d] "+r"(d), [bits] "+r"(bits),
              [t] "=&r"(t)
            : [in] "r"(rc->in), "m"(*reinterpret_cast<arm_input_bytes *>(rc->in))
            : "cc");
        rc->range = range;
        rc->code = code;
        rc->pos = pos;
        *dest = d;
        return;
    }
#endif
    do {
        rc_normalize<checked>(rc);
        rc->range >>= 1;
        if (XZ_FAST_HOST) {
            rc->code -= rc->range;
            uint32_t mask = 0u - (rc->code >> 31);  // all ones when the bit is 0
            rc->code += rc->range & mask;
            d = (d << 1) + (mask + 1);
        } else if (rc->code >= rc->range) {
            // On ARM a compare and two conditional instructions.
            rc->code -= rc->range;
            d = (d << 1) + 1;
        } else {
            d <<= 1;
        }
    } while (--bits != 0);
    *dest = d;
}

}  // namespace xz
