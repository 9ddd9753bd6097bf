// LZMA2 chunk layer: uncompressed chunks, LZMA chunks with their state,
// property and dictionary resets, and the end marker.

#include "string_routines.h"
#include "xz_internal.h"

namespace xz {

namespace {

// Walks a sequence of LZMA2 chunks and writes their output straight into the caller's buffer,
// which doubles as the match dictionary. lzma2_reset must run first: its flags make lzma2_decode
// reject data whose first chunk does not reset the dictionary, or whose first LZMA chunk brings no
// properties. Stored chunks are copied here, the others go to lzma_decode_chunk, and the end
// marker finishes the loop.
constexpr uint8_t control_end = 0x00;
constexpr uint8_t control_copy_dict_reset = 0x01;
constexpr uint8_t control_copy = 0x02;
constexpr uint8_t control_lzma = 0x80;
constexpr uint8_t control_state_reset = 0xa0;
constexpr uint8_t control_new_props = 0xc0;
constexpr uint8_t control_dict_reset = 0xe0;

constexpr size_t copy_header_size = 3;  // control, size - 1 (16 bits)
constexpr size_t lzma_header_size = 5;  // control, uncompressed - 1 (low 16 bits), compressed - 1

}  // namespace

void lzma2_reset(lzma2_state *s, uint32_t dict_size)
{
    s->lzma.dict_size = dict_size;
    s->need_dict_reset = true;
    s->need_props = true;
    // The null buffer is never used, because need_dict_reset holds until a chunk points it at the
    // output.
    s->dict = dictionary{nullptr, 0, 0};
}

xz_ret lzma2_decode(lzma2_state *s, const uint8_t *in, size_t *in_pos, size_t in_limit,
                    bool in_limit_is_end, uint8_t *out, size_t *out_pos, size_t out_size)
{
    // Running out of bytes before a recorded size's bound means the data contradicts that size,
    // not that input is short.
    const xz_ret short_input = in_limit_is_end ? XZ_BUF_ERROR : XZ_DATA_ERROR;
    dictionary *d = &s->dict;
    // Both caller positions are stored only after a whole chunk, so an error leaves them at the
    // last completed one.
    size_t ip = *in_pos;

    for (;;) {
        if (ip >= in_limit) {
            return short_input;
        }
        const uint8_t control = in[ip];
        if (control == control_end) {
            *in_pos = ip + 1;
            return XZ_STREAM_END;
        }

        if (control >= control_dict_reset || control == control_copy_dict_reset) {
            // In single-call mode the dictionary is the output from here on.
            d->buf = out + *out_pos;
            d->pos = 0;
            d->limit = out_size - *out_pos;
            s->need_dict_reset = false;
            // After a stored chunk with 0x01, the next LZMA chunk must therefore be 0xc0 or above;
            // for 0xe0 and above the flag is cleared again below.
            s->need_props = true;
        } else if (s->need_dict_reset) {
            return XZ_DATA_ERROR;
        }

        if (control >= control_lzma) {
            const size_t header = control >= control_new_props ? lzma_header_size + 1 : lzma_header_size;
            if (in_limit - ip < header) {
                return short_input;
            }
            // Control 0xa1 with size bytes 00 0f gives 65536 + 15 + 1 = 65552; the largest size is
            // 2 MiB.
            const size_t uncompressed = (size_t{control & 0x1fu} << 16) + get_be16(in + ip + 1) + 1;
            const size_t compressed = get_be16(in + ip + 3) + 1;
            if (control >= control_new_props) {
                if (!lzma_set_properties(&s->lzma, in[ip + lzma_header_size])) {
                    return XZ_DATA_ERROR;
                }
                s->need_props = false;
                lzma_reset(&s->lzma);
            } else if (s->need_props) {
                return XZ_DATA_ERROR;
            } else if (control >= control_state_reset) {
                lzma_reset(&s->lzma);
            }
            ip += header;
            if (in_limit - ip < compressed) {
                return short_input;
            }
            if (d->limit - d->pos < uncompressed) {
                return XZ_BUF_ERROR;
            }
            xz_ret ret = lzma_decode_chunk(&s->lzma, d, in + ip, compressed, uncompressed);
            if (ret != XZ_OK) {
                return ret;
            }
            ip += compressed;
        } else {
            // Only 0x01 and 0x02 are stored chunks, so 0x03 to 0x7f are refused.
            if (control > control_copy) {
                return XZ_DATA_ERROR;
            }
            if (in_limit - ip < copy_header_size) {
                return short_input;
            }
            const size_t size = get_be16(in + ip + 1) + 1;
            ip += copy_header_size;
            if (in_limit - ip < size) {
                return short_input;
            }
            if (d->limit - d->pos < size) {
                return XZ_BUF_ERROR;
            }
            memcpy(d->buf + d->pos, in + ip, size);
            d->pos += size;
            ip += size;
        }
        *in_pos = ip;
        *out_pos = static_cast<size_t>(d->buf - out) + d->pos;
    }
}

}  // namespace xz
