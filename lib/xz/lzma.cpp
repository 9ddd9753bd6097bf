// LZMA symbol decoder: literals, matches and repeated matches of one LZMA2
// chunk, written straight into the dictionary (the output buffer).

#include "range_decoder.h"
#include "string_routines.h"

namespace xz {

namespace {

constexpr uint32_t literal_states = 7;  // states below this follow a literal

template <bool checked>
XZ_INLINE uint32_t decode_length(range_decoder *rc, length_probs *l, uint32_t pos_state)
{
    if (!rc_bit<checked>(rc, &l->choice)) {
        return rc_bittree_unrolled<checked, 3>(rc, l->low[pos_state]);
    }
    if (!rc_bit<checked>(rc, &l->choice2)) {
        return len_low_symbols + rc_bittree_unrolled<checked, 3>(rc, l->mid[pos_state]);
    }
    return len_low_symbols + len_mid_symbols + rc_bittree_unrolled<checked, len_high_bits>(rc, l->high);
}

// Distance minus one for a match whose length symbol is len_symbol.
// Checked, a distance that is not below dict_size comes out as all ones,
// which no dictionary holds; unchecked, the caller knows that every
// distance below the output position is below dict_size too.
template <bool checked>
XZ_INLINE uint32_t decode_distance(range_decoder *rc, lzma_probs *p, uint32_t len_symbol,
                                   uint32_t dict_size)
{
    uint32_t dist_state = len_symbol < dist_states - 1 ? len_symbol : dist_states - 1;
    uint32_t slot = rc_bittree_unrolled<checked, 6>(rc, p->dist_slot[dist_state]);
    if (slot < 4) {
        return slot;
    }
    uint32_t direct = (slot >> 1) - 1;
    uint32_t dist = 2 | (slot & 1);
    if (slot < dist_model_end) {
        dist <<= direct;
        // Each slot owns the probabilities [dist - slot, dist - slot + 2^direct - 1).
        rc_bittree_reverse<checked>(rc, p->dist_special + (dist - slot), &dist, direct);
    } else {
        rc_direct<checked>(rc, &dist, direct - align_bits);
        dist <<= align_bits;
        rc_bittree_reverse_unrolled<checked, align_bits>(rc, p->dist_align, &dist);
        // Only these slots reach 4 KiB, the smallest dictionary.
        if (checked && XZ_UNLIKELY(dist >= dict_size)) {
            dist = UINT32_MAX;
        }
    }
    return dist;
}

// Copies len bytes from dist bytes back; the regions overlap when dist < len,
// which repeats the last dist bytes. room (>= len) is the space left in the
// chunk: a wide copy may write up to the next multiple of its width there,
// bytes that the chunk's later symbols overwrite.
XZ_INLINE void copy_match(uint8_t *dst, size_t dist, uint32_t len, size_t room)
{
    const uint8_t *src = dst - dist;
#if XZ_FAST_HOST
    constexpr size_t width = 8;
    if (dist >= width && room >= (size_t{len} + width - 1) / width * width) {
        // Each step reads bytes that are already in place, since dist >= width.
        uint8_t *const stop = dst + len;
        // Most matches are short: a plain loop, without the set-up of a
        // vectorised one.
#if defined(__clang__)
#pragma clang loop vectorize(disable) interleave(disable) unroll(disable)
#endif
        do {
            uint64_t word;
            memcpy(&word, src, width);
            memcpy(dst, &word, width);
            src += width;
            dst += width;
        } while (dst < stop);
        return;
    }
    do {
        *dst++ = *src++;
    } while (--len != 0);
#else
    (void)room;
    // Eight bytes a round, each read after the previous byte is written, so
    // that short distances repeat correctly; tested at the bottom.
    if (len >= 8) {
        uint8_t *const stop = dst + (len & ~7u);
        do {
            dst[0] = src[0];
            dst[1] = src[1];
            dst[2] = src[2];
            dst[3] = src[3];
            dst[4] = src[4];
            dst[5] = src[5];
            dst[6] = src[6];
            dst[7] = src[7];
            dst += 8;
            src += 8;
        } while (dst != stop);
    }
    // The rest, 0 to 7 bytes: four, two and one at a time.
    if (len & 4) {
        dst[0] = src[0];
        dst[1] = src[1];
        dst[2] = src[2];
        dst[3] = src[3];
        dst += 4;
        src += 4;
    }
    if (len & 2) {
        dst[0] = src[0];
        dst[1] = src[1];
        dst += 2;
        src += 2;
    }
    if (len & 1) {
        dst[0] = src[0];
    }
#endif
}

#if XZ_ARM_ASM
// A literal in ARM instructions: eight plain steps, each 14 instructions
// when no input byte is due, and eight matched steps before them; a
// matched step whose bit differs from the match byte's goes on with the
// plain step after it, so a literal decodes each bit once, without a loop
// or a test for its end. Plain step k:
#define XZ_PLAIN(k, X, Y) ".Lplain" #k "_%=:\n\t" XZ_ARM_TREE_BIT(X, Y, "sym")

// Matched step k (1 to 8) takes the match byte's bit 8 - k to bit 9 of off
// (probs is 0x200 bytes on here, so off = sym + 0x200 * match bit is the
// tree index 0x100 + 0x100 * match bit + symbol); when the decoded bit
// (bit 1 of the new sym) differs from it, the rest are plain steps.
#define XZ_MATCHED(k, X, Y, shift, mask)                 \
    "and %[off], %[mb], #" mask "\n\t"                   \
    "add %[off], %[sym], %[off], lsl #" shift "\n\t"     \
    XZ_ARM_TREE_BIT(X, Y, "off")                          \
    "eor %[t], %[off], %[sym], lsl #8\n\t"               \
    "tst %[t], #0x200\n\t"                               \
    "bne .Lmiss" #k "_%=\n\t"

#define XZ_MISS(k, next) ".Lmiss" #k "_%=:\n\t" "sub %[probs], %[probs], #0x200\n\t" "b .Lplain" #next "_%=\n\t"

// Decodes the eight bits of a literal with the coder's probabilities
// probs; after a match, match is 0x100 | the byte at rep0, else 0. Steps
// *state past the literal. Unchecked: the input holds at least eight bytes
// at rc->pos.
XZ_INLINE uint32_t decode_literal_arm(range_decoder *rc, uint16_t *probs, uint32_t match, uint32_t *state)
{
    uint32_t st = *state;
    uint32_t range = rc->range, code = rc->code, pos = rc->pos;
    uint32_t sym, other, p, t, off;
    using coder_probs = uint16_t[literal_probs];
    asm("mov %[sym], #2\n\t"
        "cmp %[mb], #0\n\t"
        "beq .Lplain_%=\n\t"
        // After a match: states 7-9 become 4-6, 10-11 become 4-5.
        "cmp %[st], #10\n\t"
        "subcs %[st], %[st], #3\n\t"
        "sub %[st], %[st], #3\n\t"
        "add %[probs], %[probs], #0x200\n\t"
        XZ_MATCHED(1, "range", "other", "2", "0x80")
        XZ_MATCHED(2, "other", "range", "3", "0x40")
        XZ_MATCHED(3, "range", "other", "4", "0x20")
        XZ_MATCHED(4, "other", "range", "5", "0x10")
        XZ_MATCHED(5, "range", "other", "6", "0x08")
        XZ_MATCHED(6, "other", "range", "7", "0x04")
        XZ_MATCHED(7, "range", "other", "8", "0x02")
        "and %[off], %[mb], #0x01\n\t"
        "add %[off], %[sym], %[off], lsl #9\n\t"
        XZ_ARM_TREE_BIT("other", "range", "off")
        "b .Ldone_%=\n\t"
        XZ_MISS(1, 2) XZ_MISS(2, 3) XZ_MISS(3, 4) XZ_MISS(4, 5)
        XZ_MISS(5, 6) XZ_MISS(6, 7) XZ_MISS(7, 8)
        // After a literal: states 0-3 become 0, 4-6 become 1-3.
        ".Lplain_%=:\n\t"
        "subs %[st], %[st], #3\n\t"
        "movcc %[st], #0\n\t"
        XZ_PLAIN(1, "range", "other")
        XZ_PLAIN(2, "other", "range")
        XZ_PLAIN(3, "range", "other")
        XZ_PLAIN(4, "other", "range")
        XZ_PLAIN(5, "range", "other")
        XZ_PLAIN(6, "other", "range")
        XZ_PLAIN(7, "range", "other")
        XZ_PLAIN(8, "other", "range")
        ".Ldone_%=:"
        : [range] "+r"(range), [code] "+r"(code), [pos] "+r"(pos), [probs] "+r"(probs), [st] "+r"(st),
          [sym] "=&r"(sym), [other] "=&r"(other), [p] "=&r"(p), [t] "=&r"(t), [off] "=&r"(off),
          "+m"(*reinterpret_cast<coder_probs *>(probs))
        : [in] "r"(rc->in), [mb] "r"(match),
          "m"(*reinterpret_cast<arm_input_bytes *>(rc->in))
        : "cc");
    rc->range = range;
    rc->code = code;
    rc->pos = pos;
    *state = st;
    return (sym >> 1) & 0xff;
}

#undef XZ_MISS
#undef XZ_MATCHED
#undef XZ_PLAIN
#endif

// Decodes symbols into buf from pos on until end, or, unchecked, until the
// input might not hold one more symbol. The state travels in locals and is
// written back once. Not inlined: each of the two loops keeps its own
// register allocation.
template <bool checked>
__attribute__((noinline)) xz_ret decode_symbols(lzma_state *s, range_decoder *rc_io, uint8_t *const buf,
                                                size_t *pos_io, const size_t end)
{
    range_decoder rc = *rc_io;
    size_t pos = *pos_io;
    uint32_t state = s->state;
    uint32_t rep0 = s->rep0, rep1 = s->rep1, rep2 = s->rep2, rep3 = s->rep3;
    const uint32_t literal_mask = s->literal_pos_mask << 8 | 0xff;
    const uint32_t literal_shift = 8 - s->lc;
    const uint32_t pos_mask = s->pos_mask;
    lzma_probs *const p = &s->probs;
    xz_ret ret = XZ_OK;
    uint32_t prev = pos != 0 ? buf[pos - 1] : 0;  // the last byte written
    // Once: on ARM its offset in the state takes two instructions to add.
    uint16_t *const literal_base = p->literal[0];

    while (pos < end) {
        if (checked) {
            if (XZ_UNLIKELY(rc_overrun(&rc))) {
                ret = XZ_DATA_ERROR;
                break;
            }
        } else if (!rc_has_symbol_room(&rc)) {
            break;
        }
        const uint32_t pos_state = static_cast<uint32_t>(pos) & pos_mask;

        if (!rc_bit<checked>(&rc, &p->is_match[state][pos_state])) {
            // (pos & literal_pos_mask) << lc | prev >> (8 - lc) in one go.
            uint32_t coder = ((static_cast<uint32_t>(pos) << 8 | prev) & literal_mask) >> literal_shift;
            uint16_t *probs = literal_base + coder * literal_probs;
#if XZ_ARM_ASM
            if (!checked) {
                const uint32_t match = state < literal_states ? 0 : 0x100u | buf[pos - rep0 - 1];
                prev = decode_literal_arm(&rc, probs, match, &state);
                buf[pos++] = static_cast<uint8_t>(prev);
                continue;
            }
#endif
            uint32_t symbol = 1;
            if (state < literal_states) {
                // Always eight bits: unrolled, without a test per bit
                // (checked: the loop below).
                if (!checked) {
#pragma GCC unroll 8
                    for (int i = 0; i < 8; ++i) {
                        rc_bit_into<checked>(&rc, probs, &symbol);
                    }
                }
                state = state < 4 ? 0 : state - 3;
            } else {
                // After a match: the byte at rep0 steers the probabilities
                // until the first bit that differs from it; the bits after
                // that are those of a plain literal.
                uint32_t match_byte = buf[pos - rep0 - 1];
#if XZ_FAST_HOST
                {
                    // Eight steps without a branch on the bits. The
                    // probability is probs[offset + match_bit + symbol];
                    // offset keeps match_bit while the bits agree and
                    // becomes 0 at the first one that differs. Both
                    // candidates for the next step's probability are read
                    // before this step's bit is known, which takes the
                    // load off the chain from bit to bit.
                    uint32_t offset = 0x100;
                    match_byte <<= 1;
                    uint32_t match_bit = match_byte & offset;
                    uint32_t prob = probs[offset + match_bit + symbol];
#pragma GCC unroll 8
                    for (int i = 0; i < 8; ++i) {
                        match_byte <<= 1;
                        const uint32_t offset0 = offset & ~match_bit;
                        const uint32_t offset1 = offset & match_bit;
                        const uint32_t match_bit0 = match_byte & offset0;
                        const uint32_t match_bit1 = match_byte & offset1;
                        uint32_t prob0 = 0, prob1 = 0;
                        if (i < 7) {
                            prob0 = probs[offset0 + match_bit0 + 2 * symbol];
                            prob1 = probs[offset1 + match_bit1 + 2 * symbol + 1];
                            // Keeps both loads: a select of the address
                            // would put the load back after the bit.
                            asm("" : "+r"(prob0), "+r"(prob1));
                        }
                        const uint32_t bit =
                            rc_bit_flat_loaded<checked>(&rc, &probs[offset + match_bit + symbol], prob);
                        symbol = (symbol << 1) | bit;
                        offset = bit ? offset1 : offset0;
                        match_bit = bit ? match_bit1 : match_bit0;
                        prob = bit ? prob1 : prob0;
                    }
                }
#else
                {
                    // Fewer instructions: leave at the first differing bit.
                    do {
                        const uint32_t match_bit = (match_byte >> 7) & 1;
                        match_byte <<= 1;
                        const uint32_t bit = rc_bit<checked>(&rc, &probs[0x100 + (match_bit << 8) + symbol]);
                        symbol = (symbol << 1) | bit;
                        if (bit != match_bit) {
                            break;
                        }
                    } while (symbol < 0x100);
                }
#endif
                state = state < 10 ? state - 3 : state - 6;
            }
            while (symbol < 0x100) {
                rc_bit_into<checked>(&rc, probs, &symbol);
            }
            prev = symbol & 0xff;
            buf[pos++] = static_cast<uint8_t>(prev);
            continue;
        }

        uint32_t len_symbol;
        if (!rc_bit<checked>(&rc, &p->is_rep[state])) {
            len_symbol = decode_length<checked>(&rc, &p->match_len, pos_state);
            rep3 = rep2;
            rep2 = rep1;
            rep1 = rep0;
            rep0 = decode_distance<checked>(&rc, p, len_symbol, s->dict_size);
            state = state < literal_states ? 7 : 10;
        } else {
            if (!rc_bit<checked>(&rc, &p->is_rep0[state])) {
                if (!rc_bit<checked>(&rc, &p->is_rep0_long[state][pos_state])) {
                    if (XZ_UNLIKELY(rep0 >= pos)) {
                        ret = XZ_DATA_ERROR;
                        break;
                    }
                    state = state < literal_states ? 9 : 11;
                    prev = buf[pos - rep0 - 1];
                    buf[pos++] = static_cast<uint8_t>(prev);
                    continue;
                }
            } else {
                uint32_t dist;
                if (!rc_bit<checked>(&rc, &p->is_rep1[state])) {
                    dist = rep1;
                } else {
                    if (!rc_bit<checked>(&rc, &p->is_rep2[state])) {
                        dist = rep2;
                    } else {
                        dist = rep3;
                        rep3 = rep2;
                    }
                    rep2 = rep1;
                }
                rep1 = rep0;
                rep0 = dist;
            }
            len_symbol = decode_length<checked>(&rc, &p->rep_len, pos_state);
            state = state < literal_states ? 8 : 11;
        }

        // Also rejects the end-of-payload marker (distance 0xffffffff),
        // which LZMA2 does not allow, and distances past the declared
        // dictionary, which decode_distance makes into it.
        const uint32_t len = len_symbol + match_len_min;
        if (XZ_UNLIKELY(rep0 >= pos || len > end - pos)) {
            ret = XZ_DATA_ERROR;
            break;
        }
        copy_match(buf + pos, size_t{rep0} + 1, len, end - pos);
        pos += len;
        prev = buf[pos - 1];
    }

    s->state = state;
    s->rep0 = rep0;
    s->rep1 = rep1;
    s->rep2 = rep2;
    s->rep3 = rep3;
    *rc_io = rc;
    *pos_io = pos;
    return ret;
}

}  // namespace

bool lzma_set_properties(lzma_state *s, uint8_t props)
{
    // props = (pb * 5 + lp) * 9 + lc, taken apart without a division.
    uint32_t rest = props;
    if (rest >= 9 * 5 * 5) {
        return false;
    }
    uint32_t pb = 0;
    while (rest >= 9 * 5) {
        rest -= 9 * 5;
        ++pb;
    }
    uint32_t lp = 0;
    while (rest >= 9) {
        rest -= 9;
        ++lp;
    }
    uint32_t lc = rest;
    if (lc + lp > 4) {
        return false;
    }
    s->lc = lc;
    s->literal_pos_mask = (1u << lp) - 1;
    s->pos_mask = (1u << pb) - 1;
    return true;
}

void lzma_reset(lzma_state *s)
{
    s->state = 0;
    s->rep0 = s->rep1 = s->rep2 = s->rep3 = 0;
    // Everything up to the literal coders, then the coders lc + lp uses.
    uint16_t *probs = &s->probs.is_match[0][0];
    size_t count = offsetof(lzma_probs, literal) / sizeof(uint16_t);
    count += literal_probs * ((s->literal_pos_mask + 1) << s->lc);
    for (size_t i = 0; i < count; ++i) {
        probs[i] = rc_prob_init;
    }
}

xz_ret lzma_decode_chunk(lzma_state *s, dictionary *d, const uint8_t *in, size_t in_len,
                         size_t out_len)
{
    range_decoder rc;
    if (!rc_start(&rc, in, in_len)) {
        return XZ_DATA_ERROR;
    }

    size_t pos = d->pos;
    const size_t end = pos + out_len;  // the caller checked out_len <= limit - pos
    xz_ret ret = XZ_OK;
    // Unchecked while the input holds the longest symbol, then checked.
    // The unchecked loop bounds a distance by the output position alone,
    // so it runs only where that position stays within the declared
    // dictionary, as it does wherever the dictionary covers the output.
    if (end <= s->dict_size) {
        ret = decode_symbols<false>(s, &rc, d->buf, &pos, end);
    }
    if (ret == XZ_OK) {
        ret = decode_symbols<true>(s, &rc, d->buf, &pos, end);
    }
    if (ret == XZ_OK) {
        // The encoder's flush leaves exactly the bytes that one more
        // normalization takes; then the chunk must be used up and the code 0.
        rc_normalize<true>(&rc);
        if (rc.pos != in_len || rc.code != 0) {
            ret = XZ_DATA_ERROR;
        }
    }
    d->pos = pos;
    return ret;
}

}  // namespace xz
