// The .xz payload: packing with liblzma and checking a stream's properties.
#include <lzma.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pack.h"

namespace pack {

namespace {

constexpr uint8_t stream_magic[6] = {0xfd, '7', 'z', 'X', 'Z', 0x00};
constexpr uint8_t footer_magic[2] = {'Y', 'Z'};
constexpr uint64_t filter_arm = 0x07;
constexpr uint64_t filter_lzma2 = 0x21;
constexpr uint32_t largest_dictionary = 32u << 20;

// Does no bounds check of its own: callers must first show that offset + size lies inside b.
uint32_t crc32_of(const Bytes &b, size_t offset, size_t size) {
    return lzma_crc32(b.data() + offset, size, 0);
}

// A variable-length integer of the .xz format at b[pos] (at most 9 bytes,
// never reading at or past `end`).
uint64_t read_vli(const Bytes &b, size_t &pos, size_t end, const char *what) {
    // Each byte gives seven bits, lowest group first, and its top bit says that more follow: 0x80
    // 0x20 reads as 0x20 << 7 = 4096. Nine bytes fill 63 bits, so no shift can overflow the value.
    uint64_t value = 0;
    for (int i = 0; i < 9; ++i) {
        if (pos >= end)
            throw Error(std::string("payload: truncated ") + what);
        const uint8_t byte = b[pos++];
        value |= uint64_t(byte & 0x7f) << (7 * i);
        if (!(byte & 0x80)) {
            // A final zero byte adds nothing, so 0x80 0x00 would be a second spelling of zero.
            // Only a lone 0x00 may end in zero.
            if (byte == 0 && i != 0)
                throw Error(std::string("payload: badly encoded ") + what);
            return value;
        }
    }
    throw Error(std::string("payload: badly encoded ") + what);
}

// Checks one block header starting at `pos`; returns its size.
size_t check_block_header(const Bytes &xz, size_t pos, size_t limit) {
    // The first byte counts four-byte units beyond the first: 2 means a 12-byte header. Zero is
    // refused because it marks the start of an index.
    const size_t size = (size_t(xz[pos]) + 1) * 4;
    if (xz[pos] == 0 || size > limit - pos)
        throw Error("payload: block header runs past the blocks");
    // The last four bytes hold the CRC of everything before them, the size byte included. crc_at
    // is therefore also the end for every later read in the header.
    const size_t crc_at = pos + size - 4;
    if (crc32_of(xz, pos, size - 4) != get32(xz, crc_at))
        throw Error("payload: block header CRC-32 mismatch");
    const uint8_t flags = xz[pos + 1];
    if (flags & 0x3c)
        throw Error("payload: block header has reserved flags set");
    const unsigned filters = (flags & 3) + 1;
    size_t p = pos + 2;
    // The optional sizes are read only to move p past them to the filter list; their values are
    // not kept.
    if (flags & 0x40)
        read_vli(xz, p, crc_at, "compressed size");
    if (flags & 0x80)
        read_vli(xz, p, crc_at, "uncompressed size");
    if (filters > 2)
        throw Error("payload: more than two filters (only LZMA2, optionally after the ARM branch converter)");
    for (unsigned i = 0; i < filters; ++i) {
        const uint64_t id = read_vli(xz, p, crc_at, "filter ID");
        const uint64_t props = read_vli(xz, p, crc_at, "filter properties size");
        // LZMA2 must come last. With one filter the loop goes straight to that test; with two, the
        // first must be the ARM converter.
        const bool last = i + 1 == filters;
        if (!last) {
            if (id != filter_arm || props != 0)
                throw Error("payload: unsupported filter chain (only LZMA2, optionally after the ARM branch converter without properties)");
            continue;
        }
        if (id != filter_lzma2 || props != 1)
            throw Error("payload: unsupported filter chain (only LZMA2, optionally after the ARM branch converter without properties)");
        if (p >= crc_at)
            throw Error("payload: truncated LZMA2 properties");
        if (xz[p++] > 39)
            throw Error("payload: LZMA2 dictionary-size byte above 39");
    }
    for (; p < crc_at; ++p)
        if (xz[p] != 0)
            throw Error("payload: block header padding is not zero");
    return size;
}

// A stream footer ending at `end`: its magic and its CRC-32.
bool footer_ends_at(const Bytes &xz, size_t end) {
    return end >= 24 && std::equal(footer_magic, footer_magic + 2, xz.begin() + end - 2) &&
           crc32_of(xz, end - 8, 6) == get32(xz, end - 12);
}

// Why the file does not end with the stream footer: what lies behind the
// last footer (stream padding, a second stream, other bytes), or none at all.
[[noreturn]] void refuse_stream_end(const Bytes &xz) {
    if (xz.size() % 4 == 0 && xz.size() >= 24 && std::equal(footer_magic, footer_magic + 2, xz.end() - 2))
        throw Error("payload: stream footer CRC-32 mismatch");
    size_t end = xz.size() & ~size_t(3);
    while (end >= 24 && !footer_ends_at(xz, end))
        end -= 4;
    if (end < 24)
        throw Error("payload: truncated .xz stream (the file ends before the stream footer)");
    const size_t behind = xz.size() - end;
    if (std::all_of(xz.begin() + end, xz.end(), [](uint8_t b) { return b == 0; }))
        throw Error("payload: " + std::to_string(behind) +
                    " bytes of stream padding behind the stream footer (the payload is one stream alone)");
    if (behind >= 6 && std::equal(stream_magic, stream_magic + 6, xz.begin() + end))
        throw Error("payload: a second stream behind the first (the payload is one stream alone)");
    throw Error("payload: " + std::to_string(behind) + " bytes behind the stream footer that belong to no stream");
}

}  // namespace

StreamInfo check_stream(const Bytes &xz) {
    if (xz.size() < 12 || !std::equal(stream_magic, stream_magic + 6, xz.begin()))
        throw Error("payload: not in the .xz format (wrong magic bytes)");
    if (crc32_of(xz, 6, 2) != get32(xz, 8))
        throw Error("payload: stream header CRC-32 mismatch");
    if (xz[6] != 0 || (xz[7] & 0xf0))
        throw Error("payload: unsupported stream flags");
    StreamInfo info;
    info.check = xz[7];
    if (info.check != LZMA_CHECK_NONE && info.check != LZMA_CHECK_CRC32)
        throw Error("payload: integrity check must be None or CRC-32");

    // The footer must end the file: no stream padding, no second stream.
    if (!footer_ends_at(xz, xz.size()))
        refuse_stream_end(xz);
    const size_t footer = xz.size() - 12;
    if (xz[footer + 8] != xz[6] || xz[footer + 9] != xz[7])
        throw Error("payload: stream footer flags differ from the header");
    const uint64_t index_size = (uint64_t(get32(xz, footer + 4)) + 1) * 4;
    if (index_size > footer - 12)
        throw Error("payload: index size runs past the stream header");
    const size_t index = footer - size_t(index_size);

    // The index: records of (unpadded, uncompressed) sizes.
    if (xz[index] != 0)
        throw Error("payload: index not found where the footer places it");
    if (crc32_of(xz, index, index_size - 4) != get32(xz, footer - 4))
        throw Error("payload: index CRC-32 mismatch");
    size_t p = index + 1;
    const size_t index_end = footer - 4;
    const uint64_t records = read_vli(xz, p, index_end, "index record count");
    if (records == 0)
        throw Error("payload: the stream holds no block");
    if (records > (index_end - p) / 2)
        throw Error("payload: index record count too large");
    const size_t check_size = info.check == LZMA_CHECK_CRC32 ? 4 : 0;
    std::vector<uint64_t> unpadded_sizes;
    uint64_t blocks_size = 0;
    for (uint64_t r = 0; r < records; ++r) {
        const uint64_t unpadded = read_vli(xz, p, index_end, "index record");
        const uint64_t uncompressed = read_vli(xz, p, index_end, "index record");
        if (unpadded < 5 + check_size)
            throw Error("payload: block sizes of the index do not fit the stream");
        blocks_size += (unpadded + 3) & ~uint64_t(3);
        if (blocks_size > index - 12)
            throw Error("payload: block sizes of the index do not fit the stream");
        info.unpacked_size += uncompressed;
        if (info.unpacked_size > SystemImageLimit)
            throw Error("payload: unpacks to more than 33533952 bytes, which the UEFI road cannot place");
        unpadded_sizes.push_back(unpadded);
    }
    while (p % 4 != 0) {
        if (p >= index_end || xz[p] != 0)
            throw Error("payload: index padding is not zero");
        ++p;
    }
    if (p != index_end)
        throw Error("payload: index holds more than its records");
    // The index describes the last stream of the file; its blocks must
    // begin behind the first stream header.
    const size_t blocks_start = index - size_t(blocks_size);
    if (blocks_start != 12) {
        const size_t header = blocks_start - 12;
        throw Error(std::equal(stream_magic, stream_magic + 6, xz.begin() + header)
                        ? "payload: a second stream behind the first (the payload is one stream alone)"
                        : "payload: blocks and index do not meet");
    }
    size_t block = blocks_start;
    for (const uint64_t unpadded : unpadded_sizes) {
        const size_t header = check_block_header(xz, block, index);
        if (header + check_size >= unpadded)
            throw Error("payload: block smaller than its header");
        info.block_headers.emplace_back(xz.begin() + block, xz.begin() + block + header);
        block += size_t((unpadded + 3) & ~uint64_t(3));
        ++info.blocks;
    }
    if (info.unpacked_size == 0)
        throw Error("payload: the stream unpacks to nothing");
    return info;
}

Bytes compress_system_image(const Bytes &image) {
    lzma_options_lzma lzma2{};
    if (lzma_lzma_preset(&lzma2, 9))
        throw Error("liblzma has no preset 9");
    // Doubles until the image fits or the cap is reached: 5,000,000 bytes give 8,388,608, and
    // anything above 16 MiB gives 32 MiB.
    uint32_t dictionary = 4096;
    while (dictionary < image.size() && dictionary < largest_dictionary)
        dictionary *= 2;
    lzma2.dict_size = dictionary;
    // The converter runs before LZMA2, the one two-filter order that check_block_header accepts.
    // The LZMA_VLI_UNKNOWN entry ends the list.
    lzma_filter filters[] = {
        {LZMA_FILTER_ARM, nullptr},
        {LZMA_FILTER_LZMA2, &lzma2},
        {LZMA_VLI_UNKNOWN, nullptr},
    };
    // The stream encoder writes block headers without size fields.
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_stream_encoder(&strm, filters, LZMA_CHECK_CRC32) != LZMA_OK)
        throw Error("liblzma: cannot set up the encoder");
    // Only a first guess, 16,384 bytes for an image of 8,192; the loop below enlarges it when
    // needed.
    Bytes out(image.size() + image.size() / 2 + 4096);
    strm.next_in = image.data();
    strm.avail_in = image.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    lzma_ret ret;
    // All input is handed over at once, hence LZMA_FINISH from the first call. When the output
    // fills up, next_out must be set again because resize may move the buffer.
    do {
        ret = lzma_code(&strm, LZMA_FINISH);
        if (ret == LZMA_OK && strm.avail_out == 0) {
            const size_t used = out.size();
            out.resize(used * 2);
            strm.next_out = out.data() + used;
            strm.avail_out = out.size() - used;
        }
    } while (ret == LZMA_OK);
    const size_t produced = strm.total_out;
    // Released before the result is tested, so a failed compression frees the encoder too.
    lzma_end(&strm);
    if (ret != LZMA_STREAM_END)
        throw Error("liblzma: compression failed (code " + std::to_string(int(ret)) + ")");
    out.resize(produced);
    return out;
}

void verify_decodes(const Bytes &xz, uint64_t expected) {
    // The spare byte exposes a stream that is one byte too long: it decodes, but out_pos then
    // differs from expected. A longer one fails for lack of room.
    Bytes out(size_t(expected) + 1);
    uint64_t memlimit = UINT64_MAX;
    size_t in_pos = 0, out_pos = 0;
    const lzma_ret ret = lzma_stream_buffer_decode(&memlimit, 0, nullptr, xz.data(), &in_pos, xz.size(),
                                                   out.data(), &out_pos, out.size());
    if (ret != LZMA_OK)
        throw Error("payload: the stream does not decode (liblzma code " + std::to_string(int(ret)) + ")");
    // in_pos must reach the end as well, so bytes left after the stream are refused.
    if (in_pos != xz.size() || out_pos != expected)
        throw Error("payload: the stream decodes to a size other than its index records");
}

}  // namespace pack
