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
    uint32_t symbol = 1;
#pragma GCC unroll 8
    for (int i = 0; i < bits; ++i) {
        rc_bit_into<checked>(rc, probs, &symbol);
    }
    return symbol - (1u << bits);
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
    uint32_t symbol = 1;
    uint32_t d = *dest;
#pragma GCC unroll 8
    for (int i = 0; i < bits; ++i) {
        rc_reverse_bit_into<checked>(rc, probs, &symbol, &d, 1u << i);
    }
    *dest = d;
}

// Decodes `bits` bits of equal probability into the low end of *dest.
template <bool checked>
XZ_INLINE void rc_direct(range_decoder *rc, uint32_t *dest, uint32_t bits)
{
    uint32_t d = *dest;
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
