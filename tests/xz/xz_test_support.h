// Helpers of the XZ decoder tests: test data, streams made by the xz program,
// a decoding harness with exact-size buffers (so ASan sees any access past
// in_size or out_size), and a small .xz container reader and writer for
// streams made on purpose.
#pragma once

#include "xz.h"

#include <lzma.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace xz_test {

using Bytes = std::vector<uint8_t>;

// Deterministic test data.
Bytes text_data(size_t size, uint32_t seed);    // words: many matches
Bytes random_bytes(size_t size, uint32_t seed);  // incompressible
Bytes arm_code(size_t size);                    // from the ARM toolchain's libraries
Bytes zero_data(size_t size);

// Runs `xz --format=xz <options> -c` over data; fails the test if xz fails.
Bytes xz_compress(const Bytes &data, const std::string &options);

struct Decoded {
    xz_ret ret;
    size_t in_pos;
    size_t out_pos;
    Bytes out;  // the output buffer, out_size bytes
};

// Decodes in[0, in_size) into a fresh output buffer of out_size bytes. Both
// buffers are separate heap blocks of exactly those sizes. in_size defaults
// to the whole input.
Decoded decode(const Bytes &in, size_t out_size, std::optional<size_t> in_size = std::nullopt);

// The enumerator's name, for messages.
const char *name_of(xz_ret r);

// liblzma's decoding of one stream into out_size bytes of room (a memory
// limit of 256 MiB).
struct LiblzmaDecoded {
    lzma_ret ret;
    size_t in_pos = 0;
    size_t out_pos = 0;
    Bytes out;  // the room, out_size bytes (at least one)
};
LiblzmaDecoded liblzma_decode(const Bytes &in, size_t out_size);

// Whether liblzma decodes `stream` completely into out_size bytes of room.
bool liblzma_accepts(const Bytes &stream, size_t out_size);

// A one-block LZMA2 stream whose data repeats 2,000 bytes from 100,000 bytes
// back, then 30,000 bytes of text, packed with a 1 MiB dictionary; its block
// header then declares the dictionary of dict_byte (4 KiB for 0) with the
// header CRC-32 made right. *original, when not null, receives what it packs.
Bytes declared_dictionary_overreach_stream(uint8_t dict_byte = 0, Bytes *original = nullptr);

// CRC-32 as liblzma computes it.
uint32_t crc32(const uint8_t *data, size_t size);
inline uint32_t crc32(const Bytes &b) { return crc32(b.data(), b.size()); }

void put_le32(Bytes &b, size_t pos, uint32_t v);
void append_vli(Bytes &b, uint64_t v);

// The container, taken apart and put together again.
struct Block {
    Bytes header_body;  // block flags through filter flags (padding may follow)
    Bytes data;         // the LZMA2 data, end marker included
    Bytes uncompressed; // what the block decodes to (for the check and index)
};

struct IndexRecord {
    uint64_t unpadded;
    uint64_t uncompressed;
};

struct Stream {
    uint8_t check = 1;  // stream flags' check ID
    std::vector<Block> blocks;
    // Written instead of the records that the blocks give, when set.
    std::optional<std::vector<IndexRecord>> records;
    int32_t backward_size_delta = 0;        // added to the footer's backward size
    std::optional<uint8_t> footer_check;    // footer's check ID instead of `check`
};

// A stream with correct header, padding, checks, index and footer CRCs.
Bytes build_stream(const Stream &s);

// Takes apart a stream made by xz (one stream, no padding). Block
// uncompressed bytes come from `original`, split by the index.
Stream parse_stream(const Bytes &stream, const Bytes &original);

// Block header bodies.
Bytes lzma2_header_body(uint8_t dict_byte);
Bytes arm_lzma2_header_body(uint8_t dict_byte);

// LZMA2 chunks of some data: control byte and offset of each chunk.
struct Chunk {
    uint8_t control;
    size_t offset;
    size_t header_size;
    size_t data_size;
};
std::vector<Chunk> lzma2_chunks(const Bytes &data);

// LZMA2 data of one LZMA chunk (dictionary reset, properties byte props)
// holding packed, which unpacks to `unpacked` bytes, then the end marker.
Bytes lzma2_single_chunk(const Bytes &packed, size_t unpacked, uint8_t props);

// LZMA's range encoder, enough to write symbols by hand: bits with an
// adaptive probability (or one still at its initial value, 1024) and bits
// of equal probability. range() is what the decoder's range is before it
// decodes the next bit, normalised.
class RangeEncoder {
public:
    void bit(uint16_t &prob, bool one);
    void bit(bool one)
    {
        uint16_t initial = 1024;
        bit(initial, one);
    }
    void direct(bool one);
    uint32_t range() const { return range_; }
    Bytes finish();

private:
    void normalize();
    void shift_low();
    uint64_t low_ = 0;
    uint32_t range_ = 0xffffffffu;
    uint8_t cache_ = 0;
    uint32_t pending_ = 1;
    Bytes out_;
};

// LZMA symbols written by hand with the decoder's model of probabilities
// (lc=3 lp=0 pb=2: properties byte 0x5d), from a fresh state: plain
// literals, rep0 matches, and matches of distance slot 14 and up. out is
// what the dictionary holds afterwards: `history` (bytes already in it,
// from earlier chunks), then what the symbols unpack to.
class SymbolWriter {
public:
    static constexpr uint8_t props = 0x5d;

    explicit SymbolWriter(Bytes history = {});

    void literal(uint8_t byte);
    void rep0(uint32_t len);
    // A match of distance dist; dist - 1 must be in slot 14 or later.
    void match(uint32_t len, uint32_t dist);

    // The packed size if the symbols ended here.
    size_t packed_size() const;

    Bytes finish() { return rc_.finish(); }

    Bytes out;
    bool direct_at_2_24 = false;  // a direct bit was decoded with the range exactly 2^24

private:
    struct Length {
        uint16_t choice, choice2, low[4][8], mid[4][8], high[256];
    };
    // Every member a uint16_t probability.
    struct Probs {
        uint16_t is_match[12][4], is_rep[12], is_rep0[12], is_rep0_long[12][4];
        uint16_t literal[8][0x300], dist_slot[4][64], dist_align[16];
        Length match_len, rep_len;
    };

    uint32_t pos_state() const { return out.size() & 3; }
    uint32_t prev() const { return out.empty() ? 0 : out.back(); }
    void tree(uint16_t *probs, uint32_t bits, uint32_t value);
    void length(Length &l, uint32_t len);
    void copy(uint32_t len);

    RangeEncoder rc_;
    Probs probs_;
    uint32_t state_ = 0;
    uint32_t rep0_ = 0;
};

}  // namespace xz_test
