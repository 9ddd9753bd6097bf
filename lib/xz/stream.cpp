// The .xz container: stream header, blocks (header, LZMA2 data through the
// optional ARM branch converter, padding, check), index and stream footer.
// Also the decoder's creation, run and release.

#include "string_routines.h"
#include "xz_internal.h"

namespace {

using xz::get_le32;

constexpr uint8_t header_magic[6] = {0xfd, '7', 'z', 'X', 'Z', 0x00};
constexpr uint8_t footer_magic[2] = {'Y', 'Z'};
constexpr size_t stream_header_size = 12;
constexpr size_t stream_footer_size = 12;
constexpr size_t crc32_size = 4;

constexpr uint8_t check_none = 0x00;
constexpr uint8_t check_crc32 = 0x01;

constexpr uint64_t filter_arm = 0x07;
constexpr uint64_t filter_lzma2 = 0x21;
constexpr uint8_t lzma2_dict_size_max = 39;  // 39: 3 GiB

constexpr uint8_t block_flag_filter_count = 0x03;
constexpr uint8_t block_flag_reserved = 0x3c;
constexpr uint8_t block_flag_compressed_size = 0x40;
constexpr uint8_t block_flag_uncompressed_size = 0x80;

constexpr uint64_t vli_unknown = ~uint64_t{0};
constexpr unsigned vli_bytes_max = 9;

enum class stream_step : uint8_t {
    stream_header,
    block_or_index,
    block_data,
    block_end,
    index,
    stream_footer,
};

// Running summary of a list of (unpadded size, uncompressed size) pairs,
// kept once for the blocks decoded and once for the index records read; the
// two must agree.
struct size_list_hash {
    uint64_t count;
    uint64_t unpadded;
    uint64_t uncompressed;
    uint32_t crc;
};

void hash_add(size_list_hash *h, uint64_t unpadded, uint64_t uncompressed)
{
    uint8_t pair[16];
    for (unsigned i = 0; i < 8; ++i) {
        pair[i] = static_cast<uint8_t>(unpadded >> (8 * i));
        pair[8 + i] = static_cast<uint8_t>(uncompressed >> (8 * i));
    }
    h->count += 1;
    h->unpadded += unpadded;
    h->uncompressed += uncompressed;
    h->crc = xz::crc32(pair, sizeof pair, h->crc);
}

bool hash_equal(const size_list_hash &a, const size_list_hash &b)
{
    return a.count == b.count && a.unpadded == b.unpadded && a.uncompressed == b.uncompressed &&
           a.crc == b.crc;
}

// Reads a variable-length integer (7 bits a byte, low bits first, at most 9
// bytes, no superfluous zero byte) from in[*pos, limit). XZ_OK, XZ_BUF_ERROR
// when the integer runs past limit, XZ_DATA_ERROR when it is malformed.
xz_ret read_vli(const uint8_t *in, size_t *pos, size_t limit, uint64_t *value)
{
    const size_t start = *pos;
    size_t n = 0;
    for (;;) {
        if (n == vli_bytes_max) {
            return XZ_DATA_ERROR;
        }
        if (limit - start <= n) {
            return XZ_BUF_ERROR;
        }
        const uint8_t byte = in[start + n];
        ++n;
        if ((byte & 0x80) == 0) {
            if (byte == 0 && n > 1) {
                return XZ_DATA_ERROR;
            }
            break;
        }
    }
    uint64_t v = 0;
    for (size_t i = n; i-- > 0;) {
        v = (v << 7) | (in[start + i] & 0x7fu);
    }
    *value = v;
    *pos = start + n;
    return XZ_OK;
}

}  // namespace

// Decoder state. One run walks the steps in order over the whole input and
// keeps its positions in locals (in_pos <= in_size, out_pos <= out_size),
// storing them in the descriptor only at the stream's end. The block fields
// describe the block being decoded: in_start and out_start are where its data
// begins in the input and in the output. blocks and records summarise the
// blocks decoded and the index read; index_start is where the index begins.
struct xz_dec {
    stream_step step;
    uint8_t check;
    uint8_t stream_flags[2];

    struct {
        size_t header_size;
        uint64_t compressed;    // vli_unknown when the header leaves it out
        uint64_t uncompressed;  // vli_unknown when the header leaves it out
        bool arm;
        uint32_t dict_size;     // declared by the LZMA2 properties
        size_t in_start;
        size_t out_start;
    } block;

    size_list_hash blocks;
    size_list_hash records;
    size_t index_start;

    xz::arm_filter_state *arm;
    xz::lzma2_state *lzma2;
};

namespace {

xz_ret decode_stream_header(xz_dec *s, const uint8_t *in, size_t *pos, size_t size)
{
    const size_t avail = size - *pos;
    if (avail == 0) {
        return XZ_BUF_ERROR;
    }
    const uint8_t *h = in + *pos;
    // The magic is judged on what there is, so a short non-.xz input is
    // still reported as such.
    size_t magic_avail = avail < sizeof header_magic ? avail : sizeof header_magic;
    if (memcmp(h, header_magic, magic_avail) != 0) {
        return XZ_FORMAT_ERROR;
    }
    if (avail < stream_header_size) {
        return XZ_BUF_ERROR;
    }
    if (xz::crc32(h + 6, 2, 0) != get_le32(h + 8)) {
        return XZ_DATA_ERROR;
    }
    if (h[6] != 0 || h[7] > 0x0f) {
        return XZ_OPTIONS_ERROR;
    }
    if (h[7] != check_none && h[7] != check_crc32) {
        return XZ_OPTIONS_ERROR;
    }
    s->stream_flags[0] = h[6];
    s->stream_flags[1] = h[7];
    s->check = h[7];
    *pos += stream_header_size;
    return XZ_OK;
}

// Parses a block header of h[0, header_size) whose CRC has been checked.
xz_ret parse_block_header(xz_dec *s, const uint8_t *h, size_t header_size)
{
    const size_t limit = header_size - crc32_size;
    const uint8_t flags = h[1];
    if (flags & block_flag_reserved) {
        return XZ_OPTIONS_ERROR;
    }
    size_t pos = 2;
    s->block.compressed = vli_unknown;
    s->block.uncompressed = vli_unknown;
    if (flags & block_flag_compressed_size) {
        if (read_vli(h, &pos, limit, &s->block.compressed) != XZ_OK || s->block.compressed == 0) {
            return XZ_DATA_ERROR;
        }
    }
    if (flags & block_flag_uncompressed_size) {
        if (read_vli(h, &pos, limit, &s->block.uncompressed) != XZ_OK) {
            return XZ_DATA_ERROR;
        }
    }

    // Supported chains: LZMA2, or the ARM branch converter then LZMA2.
    const unsigned filters = (flags & block_flag_filter_count) + 1u;
    if (filters > 2) {
        return XZ_OPTIONS_ERROR;
    }
    s->block.arm = filters == 2;
    for (unsigned i = 0; i < filters; ++i) {
        uint64_t id;
        uint64_t props_size;
        if (read_vli(h, &pos, limit, &id) != XZ_OK ||
            read_vli(h, &pos, limit, &props_size) != XZ_OK || props_size > limit - pos) {
            return XZ_DATA_ERROR;
        }
        const uint8_t *props = h + pos;
        pos += static_cast<size_t>(props_size);
        const bool last = i + 1 == filters;
        if (last) {
            if (id != filter_lzma2 || props_size != 1 || props[0] > lzma2_dict_size_max) {
                return XZ_OPTIONS_ERROR;
            }
            // 2^(n/2 + 12), or 3 * 2^(n/2 + 11) for an odd n.
            s->block.dict_size = (2u | (props[0] & 1u)) << (props[0] / 2 + 11);
        } else {
            // The ARM branch converter, without properties: even a start
            // offset of 0 written out is refused, as tavro-pack refuses it.
            if (id != filter_arm || props_size != 0) {
                return XZ_OPTIONS_ERROR;
            }
        }
    }
    for (; pos < limit; ++pos) {
        if (h[pos] != 0) {
            return XZ_OPTIONS_ERROR;
        }
    }
    return XZ_OK;
}

xz_ret decode_block_header(xz_dec *s, const uint8_t *in, size_t *pos, size_t size)
{
    const uint8_t *h = in + *pos;
    const size_t header_size = (size_t{h[0]} + 1) * 4;
    if (size - *pos < header_size) {
        return XZ_BUF_ERROR;
    }
    const size_t limit = header_size - crc32_size;
    if (xz::crc32(h, limit, 0) != get_le32(h + limit)) {
        return XZ_DATA_ERROR;
    }
    xz_ret ret = parse_block_header(s, h, header_size);
    if (ret != XZ_OK) {
        return ret;
    }
    s->block.header_size = header_size;
    *pos += header_size;
    return XZ_OK;
}

xz_ret decode_block_data(xz_dec *s, const xz_buf *b, size_t *in_pos, size_t *out_pos)
{
    s->block.in_start = *in_pos;
    s->block.out_start = *out_pos;

    // A recorded compressed size bounds the LZMA2 data.
    size_t in_limit = b->in_size;
    bool limit_is_end = true;
    if (s->block.compressed != vli_unknown && s->block.compressed <= b->in_size - *in_pos) {
        in_limit = *in_pos + static_cast<size_t>(s->block.compressed);
        limit_is_end = false;
    }

    xz::lzma2_reset(s->lzma2, s->block.dict_size);
    xz_ret ret = xz::lzma2_decode(s->lzma2, b->in, in_pos, in_limit, limit_is_end, b->out,
                                  out_pos, b->out_size);
    if (ret != XZ_STREAM_END) {
        return ret;
    }
    const uint64_t compressed = *in_pos - s->block.in_start;
    const uint64_t uncompressed = *out_pos - s->block.out_start;
    if ((s->block.compressed != vli_unknown && s->block.compressed != compressed) ||
        (s->block.uncompressed != vli_unknown && s->block.uncompressed != uncompressed)) {
        return XZ_DATA_ERROR;
    }
    return XZ_OK;
}

// The ARM filter over the block's output, then the block padding and check,
// then the block's entry in the size summary.
xz_ret decode_block_end(xz_dec *s, const xz_buf *b, size_t *pos, size_t out_pos)
{
    const uint64_t compressed = *pos - s->block.in_start;
    const size_t padding = static_cast<size_t>((0u - (s->block.header_size + compressed)) & 3);
    const size_t check_size = s->check == check_crc32 ? crc32_size : 0;
    if (b->in_size - *pos < padding + check_size) {
        return XZ_BUF_ERROR;
    }
    const uint8_t *p = b->in + *pos;
    for (size_t i = 0; i < padding; ++i) {
        if (p[i] != 0) {
            return XZ_DATA_ERROR;
        }
    }
    const size_t uncompressed = out_pos - s->block.out_start;
    uint8_t *const data = b->out + s->block.out_start;
    uint32_t crc = 0;
    if (s->block.arm) {
        // The whole block is in the output now, so converting it in place
        // cannot change what later matches of this block copy. The check
        // comes out of the same pass.
        xz::arm_filter_reset(s->arm);
        xz::arm_filter_decode(s->arm, data, uncompressed, check_size != 0 ? &crc : nullptr, &s->lzma2->slices);
    } else if (check_size != 0) {
        crc = xz::crc32_block(data, uncompressed, &s->lzma2->slices);
    }
    if (check_size != 0 && crc != get_le32(p + padding)) {
        return XZ_DATA_ERROR;
    }
    *pos += padding + check_size;
    hash_add(&s->blocks, s->block.header_size + compressed + check_size, uncompressed);
    return XZ_OK;
}

// The index: indicator, record count, records, padding, CRC-32. Every
// record must match the block decoded in its place.
xz_ret decode_index(xz_dec *s, const uint8_t *in, size_t *pos, size_t size)
{
    const size_t start = *pos;
    size_t p = start + 1;  // past the indicator
    uint64_t count;
    xz_ret ret = read_vli(in, &p, size, &count);
    if (ret != XZ_OK) {
        return ret;
    }
    if (count != s->blocks.count) {
        return XZ_DATA_ERROR;
    }
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t unpadded;
        uint64_t uncompressed;
        ret = read_vli(in, &p, size, &unpadded);
        if (ret == XZ_OK) {
            ret = read_vli(in, &p, size, &uncompressed);
        }
        if (ret != XZ_OK) {
            return ret;
        }
        hash_add(&s->records, unpadded, uncompressed);
    }
    if (!hash_equal(s->blocks, s->records)) {
        return XZ_DATA_ERROR;
    }
    const size_t padding = (0u - (p - start)) & 3;
    if (size - p < padding + crc32_size) {
        return XZ_BUF_ERROR;
    }
    for (size_t i = 0; i < padding; ++i) {
        if (in[p + i] != 0) {
            return XZ_DATA_ERROR;
        }
    }
    p += padding;
    if (xz::crc32(in + start, p - start, 0) != get_le32(in + p)) {
        return XZ_DATA_ERROR;
    }
    s->index_start = start;
    *pos = p + crc32_size;
    return XZ_OK;
}

xz_ret decode_stream_footer(xz_dec *s, const uint8_t *in, size_t *pos, size_t size)
{
    if (size - *pos < stream_footer_size) {
        return XZ_BUF_ERROR;
    }
    const uint8_t *f = in + *pos;
    if (f[10] != footer_magic[0] || f[11] != footer_magic[1]) {
        return XZ_DATA_ERROR;
    }
    if (xz::crc32(f + 4, 6, 0) != get_le32(f)) {
        return XZ_DATA_ERROR;
    }
    // Backward size: the index size in 4-byte units, minus one.
    const size_t index_size = *pos - s->index_start;
    if ((uint64_t{get_le32(f + 4)} + 1) * 4 != index_size) {
        return XZ_DATA_ERROR;
    }
    if (f[8] != s->stream_flags[0] || f[9] != s->stream_flags[1]) {
        return XZ_DATA_ERROR;
    }
    *pos += stream_footer_size;
    return XZ_OK;
}

xz_ret decode_stream(xz_dec *s, xz_buf *b)
{
    size_t in_pos = b->in_pos;
    size_t out_pos = b->out_pos;
    xz_ret ret = XZ_OK;

    s->step = stream_step::stream_header;
    s->blocks = size_list_hash{0, 0, 0, 0};
    s->records = size_list_hash{0, 0, 0, 0};

    for (;;) {
        switch (s->step) {
        case stream_step::stream_header:
            ret = decode_stream_header(s, b->in, &in_pos, b->in_size);
            s->step = stream_step::block_or_index;
            break;
        case stream_step::block_or_index:
            if (in_pos == b->in_size) {
                return XZ_BUF_ERROR;
            }
            // A header-size byte of 0 is the index indicator.
            if (b->in[in_pos] == 0) {
                s->step = stream_step::index;
            } else {
                ret = decode_block_header(s, b->in, &in_pos, b->in_size);
                s->step = stream_step::block_data;
            }
            break;
        case stream_step::block_data:
            ret = decode_block_data(s, b, &in_pos, &out_pos);
            s->step = stream_step::block_end;
            break;
        case stream_step::block_end:
            ret = decode_block_end(s, b, &in_pos, out_pos);
            s->step = stream_step::block_or_index;
            break;
        case stream_step::index:
            ret = decode_index(s, b->in, &in_pos, b->in_size);
            s->step = stream_step::stream_footer;
            break;
        case stream_step::stream_footer:
            ret = decode_stream_footer(s, b->in, &in_pos, b->in_size);
            if (ret == XZ_OK) {
                b->in_pos = in_pos;
                b->out_pos = out_pos;
                return XZ_STREAM_END;
            }
            break;
        }
        if (ret != XZ_OK) {
            return ret;
        }
    }
}

}  // namespace

extern "C" {

xz_dec *xz_dec_init(xz_mode mode, uint32_t dict_max)
{
    (void)dict_max;  // the output buffer is the dictionary
    if (mode != XZ_SINGLE) {
        return nullptr;
    }
    auto *s = static_cast<xz_dec *>(scratch_alloc(sizeof(xz_dec)));
    if (s == nullptr) {
        return nullptr;
    }
    s->arm = static_cast<xz::arm_filter_state *>(scratch_alloc(sizeof(xz::arm_filter_state)));
    if (s->arm == nullptr) {
        scratch_release(s);
        return nullptr;
    }
    s->lzma2 = static_cast<xz::lzma2_state *>(scratch_alloc(sizeof(xz::lzma2_state)));
    if (s->lzma2 == nullptr) {
        scratch_release(s->arm);
        scratch_release(s);
        return nullptr;
    }
    return s;
}

xz_ret xz_dec_run(xz_dec *s, xz_buf *b)
{
    if (s == nullptr || b == nullptr || b->in_pos > b->in_size || b->out_pos > b->out_size) {
        return XZ_BUF_ERROR;
    }
    return decode_stream(s, b);
}

void xz_dec_end(xz_dec *s)
{
    if (s == nullptr) {
        return;
    }
    scratch_release(s->lzma2);
    scratch_release(s->arm);
    scratch_release(s);
}

}  // extern "C"
