/*
 * Makes .xz streams for the tests and runs them through the decoder under test or through liblzma.
 * A stream packed by the xz program can be split by parse_stream, altered in one part, and joined
 * by build_stream, which recomputes the lengths and CRCs around the change. Streams that need
 * exact symbols start lower down: SymbolWriter turns literals and matches into bits for
 * RangeEncoder, and lzma2_single_chunk frames the packed bytes as LZMA2 data. SymbolWriter's
 * state, distance and output must change in step with a decoder's, so its methods write a symbol's
 * bits first and update that state afterwards.
 */
#include "xz_test_support.h"

#include "xz_host.h"

#include <gtest/gtest.h>
#include <lzma.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <unistd.h>

namespace xz_test {

namespace {

uint32_t next_random(uint32_t &state)
{
    // xorshift32: fast and deterministic.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

Bytes read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const Bytes &data)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

uint32_t get_le32(const uint8_t *p)
{
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint64_t read_vli(const Bytes &b, size_t &pos)
{
    // Seven bits per byte, lowest first, with the top bit set on all but the last: ac 02 gives
    // 0x2c + (2 << 7) = 300. pos ends just after the number, and at() throws if the bytes run out
    // first.
    uint64_t v = 0;
    for (unsigned shift = 0;; shift += 7) {
        uint8_t byte = b.at(pos++);
        v |= uint64_t{byte & 0x7fu} << shift;
        if (!(byte & 0x80)) {
            return v;
        }
    }
}

}  // namespace

Bytes text_data(size_t size, uint32_t seed)
{
    static const char *const words[] = {
        "boot ", "image ", "kernel ", "device ", "tree ", "memory ", "cache ", "the ",
        "of ", "and ", "processor ", "mode ", "table\n", "unpack ", "stream ", "block ",
    };
    // xorshift never leaves a zero state, so the seed is made odd. Seeds 2 and 3 therefore give
    // the same text.
    uint32_t state = seed | 1;
    Bytes out;
    out.reserve(size + 16);
    while (out.size() < size) {
        const char *w = words[next_random(state) % 16];
        out.insert(out.end(), w, w + std::strlen(w));
        if (next_random(state) % 7 == 0) {
            out.push_back(static_cast<uint8_t>('0' + next_random(state) % 10));
        }
    }
    // The last word may overshoot by up to 10 bytes, which the reserve above has room for; this
    // cuts it to size.
    out.resize(size);
    return out;
}

Bytes random_bytes(size_t size, uint32_t seed)
{
    uint32_t state = seed | 1;
    Bytes out(size);
    for (auto &b : out) {
        b = static_cast<uint8_t>(next_random(state) >> 24);
    }
    return out;
}

Bytes arm_code(size_t size)
{
    // Read once and kept for later calls.
    static const Bytes library = read_file(TAVRO_TEST_ARM_LIBRARY);
    EXPECT_FALSE(library.empty()) << TAVRO_TEST_ARM_LIBRARY;
    Bytes out;
    out.reserve(size);
    // A size beyond the library repeats it from its start. An empty library would add nothing per
    // round, so the test for it is what ends the loop.
    while (out.size() < size && !library.empty()) {
        size_t n = std::min(size - out.size(), library.size());
        out.insert(out.end(), library.begin(), library.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return out;
}

Bytes zero_data(size_t size)
{
    return Bytes(size, 0);
}

Bytes xz_compress(const Bytes &data, const std::string &options)
{
    // A directory of its own for each call keeps tests that run at the same time from sharing
    // files.
    char dir_template[] = "/tmp/xz-test-XXXXXX";
    const char *dir = mkdtemp(dir_template);
    EXPECT_NE(dir, nullptr);
    if (dir == nullptr) {
        return {};
    }
    const std::string in = std::string(dir) + "/in";
    const std::string out = std::string(dir) + "/in.xz";
    write_file(in, data);
    // The options go to the shell unquoted, so one string can carry several of them.
    const std::string command = std::string(TAVRO_TEST_XZ_PROGRAM) + " --format=xz " + options +
                                " -c " + in + " > " + out;
    int status = std::system(command.c_str());
    EXPECT_EQ(status, 0) << command;
    Bytes stream = read_file(out);
    std::remove(in.c_str());
    std::remove(out.c_str());
    // rmdir removes only an empty directory, so both files have to go first.
    rmdir(dir);
    return stream;
}

Decoded decode(const Bytes &in, size_t out_size, std::optional<size_t> in_size)
{
    const size_t n = in_size.value_or(in.size());
    // Exactly-sized heap blocks: one byte past either end is an ASan report.
    std::unique_ptr<uint8_t[]> input(new uint8_t[n == 0 ? 1 : n]);
    std::unique_ptr<uint8_t[]> output(new uint8_t[out_size == 0 ? 1 : out_size]);
    if (!in.empty()) {
        std::memcpy(input.get(), in.data(), std::min(n, in.size()));
    }
    // Bytes the decoder leaves alone still read 0xa5 in d.out, which returns the whole buffer and
    // not just the part up to out_pos.
    std::memset(output.get(), 0xa5, out_size);

    xz_host_fill_crc32_lookup();
    xz_dec *s = xz_dec_init(XZ_SINGLE, 0);
    EXPECT_NE(s, nullptr);
    // An empty side is passed as a null pointer with size 0; the one-byte block allocated for it
    // is not handed over.
    xz_buf b{n == 0 ? nullptr : input.get(), 0, n, out_size == 0 ? nullptr : output.get(), 0,
             out_size};
    Decoded d;
    // EXPECT_NE lets the test run on, so a failed init must become a result here instead of a run
    // on null.
    d.ret = s != nullptr ? xz_dec_run(s, &b) : XZ_MEM_ERROR;
    xz_dec_end(s);
    d.in_pos = b.in_pos;
    d.out_pos = b.out_pos;
    d.out.assign(output.get(), output.get() + out_size);
    return d;
}

const char *name_of(xz_ret r)
{
    switch (r) {
    case XZ_OK: return "XZ_OK";
    case XZ_STREAM_END: return "XZ_STREAM_END";
    case XZ_UNSUPPORTED_CHECK: return "XZ_UNSUPPORTED_CHECK";
    case XZ_MEM_ERROR: return "XZ_MEM_ERROR";
    case XZ_MEMLIMIT_ERROR: return "XZ_MEMLIMIT_ERROR";
    case XZ_FORMAT_ERROR: return "XZ_FORMAT_ERROR";
    case XZ_OPTIONS_ERROR: return "XZ_OPTIONS_ERROR";
    case XZ_DATA_ERROR: return "XZ_DATA_ERROR";
    case XZ_BUF_ERROR: return "XZ_BUF_ERROR";
    }
    return "?";
}

LiblzmaDecoded liblzma_decode(const Bytes &in, size_t out_size)
{
    LiblzmaDecoded r;
    r.out.resize(std::max<size_t>(out_size, 1));
    // Passed by address because liblzma stores the amount it needs there when the limit is too
    // low.
    uint64_t memlimit = 256u << 20;
    r.ret = lzma_stream_buffer_decode(&memlimit, 0, nullptr, in.data(), &r.in_pos, in.size(), r.out.data(),
                                      &r.out_pos, out_size);
    return r;
}

bool liblzma_accepts(const Bytes &stream, size_t out_size)
{
    const LiblzmaDecoded r = liblzma_decode(stream, out_size);
    // liblzma stops at the end of the stream and still returns LZMA_OK, so the position is what
    // rules out trailing bytes.
    return r.ret == LZMA_OK && r.in_pos == stream.size();
}

Bytes declared_dictionary_overreach_stream(uint8_t dict_byte, Bytes *original)
{
    // Random bytes hardly repeat by themselves, so the copied 2,000 bytes are best packed as
    // matches 100,000 back. That is within the packer's 1 MiB but far past a declared 4 KiB.
    constexpr size_t distance = 100000;
    Bytes data = random_bytes(distance, 91);
    data.insert(data.end(), data.begin(), data.begin() + 2000);
    // Text behind it, in the same chunk: input enough to decode the match
    // in the symbol loop that does not check for the input's end.
    const Bytes text = text_data(30000, 93);
    data.insert(data.end(), text.begin(), text.end());
    Stream s = parse_stream(xz_compress(data, "--check=crc32 --lzma2=dict=1MiB"), data);
    EXPECT_EQ(s.blocks.size(), 1u);
    // Only the declaration changes; the packed data stays as xz wrote it.
    s.blocks.at(0).header_body = lzma2_header_body(dict_byte);
    if (original != nullptr) {
        *original = data;
    }
    return build_stream(s);
}

uint32_t crc32(const uint8_t *data, size_t size)
{
    return lzma_crc32(data, size, 0);
}

void put_le32(Bytes &b, size_t pos, uint32_t v)
{
    // at() throws past the end, so callers make room before they store.
    for (int i = 0; i < 4; ++i) {
        b.at(pos + i) = static_cast<uint8_t>(v >> (8 * i));
    }
}

void append_vli(Bytes &b, uint64_t v)
{
    while (v >= 0x80) {
        // The cast keeps the low eight bits and 0x80 marks that more follow: 300 writes ac, then
        // 02.
        b.push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    b.push_back(static_cast<uint8_t>(v));
}

Bytes build_stream(const Stream &s)
{
    // Only ID 1 (CRC-32) gets check bytes. Another ID still goes into the stream flags, but
    // nothing is written for it after the block.
    const size_t check_size = s.check == 0 ? 0 : s.check == 1 ? 4 : 0;
    Bytes out = {0xfd, '7', 'z', 'X', 'Z', 0x00, 0x00, s.check, 0, 0, 0, 0};
    put_le32(out, 8, crc32(out.data() + 6, 2));

    std::vector<IndexRecord> records;
    for (const Block &b : s.blocks) {
        // Byte 0 is held for the size, known only after padding. A four-byte body makes 5 bytes,
        // padded to 8, plus 4 of CRC is 12, stored as 12 / 4 - 1 = 2. The CRC covers the size
        // byte, so it comes last.
        Bytes header = {0};
        header.insert(header.end(), b.header_body.begin(), b.header_body.end());
        while ((header.size() + 4) % 4 != 0) {
            header.push_back(0);
        }
        header[0] = static_cast<uint8_t>((header.size() + 4) / 4 - 1);
        header.resize(header.size() + 4);
        put_le32(header, header.size() - 4, crc32(header.data(), header.size() - 4));
        out.insert(out.end(), header.begin(), header.end());
        out.insert(out.end(), b.data.begin(), b.data.end());
        // Everything before the data is a multiple of four long, so the length of out gives the
        // block's own padding.
        while (out.size() % 4 != 0) {  // block padding
            out.push_back(0);
        }
        if (check_size == 4) {
            out.resize(out.size() + 4);
            put_le32(out, out.size() - 4, crc32(b.uncompressed));
        }
        // The unpadded size counts header, data and check, but not the block padding.
        records.push_back({header.size() + b.data.size() + check_size, b.uncompressed.size()});
    }

    const size_t index_start = out.size();
    // A zero byte marks the index; a block header cannot start with one, as its size byte is at
    // least 1.
    out.push_back(0);
    const std::vector<IndexRecord> &written = s.records ? *s.records : records;
    append_vli(out, written.size());
    for (const IndexRecord &r : written) {
        append_vli(out, r.unpadded);
        append_vli(out, r.uncompressed);
    }
    while (out.size() % 4 != 0) {
        out.push_back(0);
    }
    out.resize(out.size() + 4);
    put_le32(out, out.size() - 4, crc32(out.data() + index_start, out.size() - 4 - index_start));
    const size_t index_size = out.size() - index_start;

    Bytes footer(12);
    // Stored in units of four bytes, less one: an index of 16 bytes gives 3, and a delta of -1
    // makes that 2, claiming 12 bytes.
    put_le32(footer, 4, static_cast<uint32_t>(index_size / 4 - 1 + s.backward_size_delta));
    footer[8] = 0;
    footer[9] = s.footer_check.value_or(s.check);
    footer[10] = 'Y';
    footer[11] = 'Z';
    // Covers the backward size and the flags (bytes 4 to 9), so both must be in place. The closing
    // magic is outside it.
    put_le32(footer, 0, crc32(footer.data() + 4, 6));
    out.insert(out.end(), footer.begin(), footer.end());
    return out;
}

Stream parse_stream(const Bytes &stream, const Bytes &original)
{
    Stream s;
    s.check = stream.at(7);
    const size_t check_size = s.check == 1 ? 4 : s.check == 0 ? 0 : 999;
    EXPECT_NE(check_size, 999u) << "unsupported check in a fixture";

    const size_t footer = stream.size() - 12;
    const size_t index_size = (size_t{get_le32(&stream.at(footer + 4))} + 1) * 4;
    // The index ends where the footer begins, so it is found from the back; the + 1 steps over its
    // zero marker.
    size_t pos = footer - index_size + 1;
    const uint64_t count = read_vli(stream, pos);
    std::vector<IndexRecord> records;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t unpadded = read_vli(stream, pos);
        uint64_t uncompressed = read_vli(stream, pos);
        records.push_back({unpadded, uncompressed});
    }

    size_t block = 12;
    size_t out_pos = 0;
    for (const IndexRecord &r : records) {
        const size_t header_size = (size_t{stream.at(block)} + 1) * 4;
        // The index does not store the packed size itself: 116 unpadded, less a 12-byte header and
        // a 4-byte check, leaves 100.
        const size_t compressed = r.unpadded - header_size - check_size;
        Block b;
        // Leaves out the size byte and the CRC, which build_stream makes anew. Header padding
        // stays in the body, so an unchanged block gets a header of the same length.
        b.header_body.assign(stream.begin() + block + 1, stream.begin() + block + header_size - 4);
        b.data.assign(stream.begin() + block + header_size,
                      stream.begin() + block + header_size + compressed);
        b.uncompressed.assign(original.begin() + out_pos, original.begin() + out_pos + r.uncompressed);
        out_pos += r.uncompressed;
        s.blocks.push_back(std::move(b));
        // Rounds up over the block padding: an unpadded size of 117 moves on by 120.
        block += (r.unpadded + 3) / 4 * 4;
    }
    return s;
}

Bytes lzma2_header_body(uint8_t dict_byte)
{
    return {0x00, 0x21, 0x01, dict_byte};
}

Bytes arm_lzma2_header_body(uint8_t dict_byte)
{
    // Flags 0x01 announce two filters: ARM, with no properties, then LZMA2, which has to be the
    // last in the chain.
    return {0x01, 0x07, 0x00, 0x21, 0x01, dict_byte};
}

std::vector<Chunk> lzma2_chunks(const Bytes &data)
{
    std::vector<Chunk> chunks;
    size_t pos = 0;
    while (pos < data.size()) {
        const uint8_t control = data[pos];
        Chunk c{control, pos, 1, 0};
        // The end marker is a single byte with no sizes. It is listed as a chunk too, and anything
        // behind it is ignored.
        if (control == 0) {
            chunks.push_back(c);
            break;
        }
        if (control >= 0x80) {
            // From 0xc0 up the chunk carries a properties byte, the sixth of its header.
            c.header_size = control >= 0xc0 ? 6 : 5;
            c.data_size = (size_t{data.at(pos + 3)} << 8 | data.at(pos + 4)) + 1;
        } else {
            c.header_size = 3;
            // Sizes are stored less one: 01 00 63 is an uncompressed chunk of 100 bytes, so the
            // next one starts 103 further on.
            c.data_size = (size_t{data.at(pos + 1)} << 8 | data.at(pos + 2)) + 1;
        }
        chunks.push_back(c);
        pos += c.header_size + c.data_size;
    }
    return chunks;
}

Bytes lzma2_single_chunk(const Bytes &packed, size_t unpacked, uint8_t props)
{
    EXPECT_TRUE(unpacked >= 1 && unpacked <= (size_t{1} << 21)) << unpacked;
    EXPECT_TRUE(!packed.empty() && packed.size() <= (size_t{1} << 16)) << packed.size();
    // Both sizes are stored less one. The unpacked size has 21 bits, the top five in the control
    // byte: 100,000 becomes 0x1869f, written as e1 86 9f.
    const size_t u = unpacked - 1;
    const size_t c = packed.size() - 1;
    Bytes data = {static_cast<uint8_t>(0xe0 | u >> 16), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u),
                  static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c), props};
    data.insert(data.end(), packed.begin(), packed.end());
    data.push_back(0x00);
    return data;
}

void RangeEncoder::bit(uint16_t &prob, bool one)
{
    // prob is the chance of a zero bit out of 2048, and zero takes the lower part of the range.
    // From 1024, a one moves prob to 992 and a zero to 1056. The shifts by 5 keep it within 31 to
    // 2017, so neither part becomes empty.
    const uint32_t bound = (range_ >> 11) * prob;
    if (one) {
        low_ += bound;
        range_ -= bound;
        prob = static_cast<uint16_t>(prob - (prob >> 5));
    } else {
        range_ = bound;
        prob = static_cast<uint16_t>(prob + ((2048 - prob) >> 5));
    }
    normalize();
}

void RangeEncoder::direct(bool one)
{
    range_ >>= 1;
    if (one) {
        low_ += range_;
    }
    normalize();
}

Bytes RangeEncoder::finish()
{
    // Five shifts push out the cached byte and the four bytes of low_. The encoder is spent
    // afterwards.
    for (int i = 0; i < 5; ++i) {
        shift_low();
    }
    return out_;
}

void RangeEncoder::normalize()
{
    while (range_ < (1u << 24)) {
        range_ <<= 8;
        shift_low();
    }
}

void RangeEncoder::shift_low()
{
    // A byte can leave only once no later carry can change it. While the top byte of low_ is 0xff
    // without a carry, it is just counted in pending_, which also counts cache_. With cache_ 0x12
    // and pending_ 3, a carry writes 13 00 00.
    if (static_cast<uint32_t>(low_) < 0xff000000u || (low_ >> 32) != 0) {
        uint8_t carry = static_cast<uint8_t>(low_ >> 32);
        uint8_t next = cache_;
        do {
            out_.push_back(static_cast<uint8_t>(next + carry));
            next = 0xff;
        } while (--pending_ != 0);
        cache_ = static_cast<uint8_t>(low_ >> 24);
    }
    ++pending_;
    low_ = (low_ & 0x00ffffffu) << 8;
}

SymbolWriter::SymbolWriter(Bytes history) : out(std::move(history))
{
    // The count is right only while Probs holds nothing but uint16_t. 1024 means even odds.
    std::fill_n(&probs_.is_match[0][0], sizeof probs_ / 2, uint16_t{1024});
}

void SymbolWriter::literal(uint8_t byte)
{
    // After a match, LZMA codes a literal with the help of the byte at the last distance. No
    // method here brings state_ back below 7, so literals must all come before the first match.
    EXPECT_LT(state_, 7u) << "a literal after a match is not written here";
    rc_.bit(probs_.is_match[state_][pos_state()], false);
    // lc=3: the top three bits of the previous byte pick one of eight tables.
    tree(probs_.literal[prev() >> 5], 8, byte);
    state_ = state_ < 4 ? 0 : state_ - 3;
    out.push_back(byte);
}

void SymbolWriter::rep0(uint32_t len)
{
    rc_.bit(probs_.is_match[state_][pos_state()], true);
    rc_.bit(probs_.is_rep[state_], true);
    // A zero here picks the latest distance, and the one after it says that a length follows.
    rc_.bit(probs_.is_rep0[state_], false);
    rc_.bit(probs_.is_rep0_long[state_][pos_state()], true);
    length(probs_.rep_len, len);
    state_ = state_ < 7 ? 8 : 11;
    copy(len);
}

void SymbolWriter::match(uint32_t len, uint32_t dist)
{
    rc_.bit(probs_.is_match[state_][pos_state()], true);
    rc_.bit(probs_.is_rep[state_], false);
    length(probs_.match_len, len);
    const uint32_t d = dist - 1;
    const uint32_t top = 31 - static_cast<uint32_t>(__builtin_clz(d));
    // The slot is the place of the top bit of d, doubled, plus the bit below it. For dist 100,000,
    // d is 99,999, top is 16 and the next bit is 1, so the slot is 33.
    const uint32_t slot = 2 * top + ((d >> (top - 1)) & 1);
    EXPECT_GE(slot, 14u);
    // Lengths 2, 3 and 4 have a table each; 5 and more share the fourth.
    tree(probs_.dist_slot[std::min(len - 2, 3u)], 6, slot);
    const uint32_t direct = (slot >> 1) - 1;
    // Slot 33 leaves 15 bits below its top two: 11 go out directly, highest first, and the last
    // four through dist_align, lowest first.
    for (uint32_t i = direct - 4; i-- > 0;) {
        // Looked at before direct() halves the range, and kept once true.
        direct_at_2_24 = direct_at_2_24 || rc_.range() == (1u << 24);
        rc_.direct((d >> (4 + i)) & 1);
    }
    for (uint32_t symbol = 1, i = 0; i < 4; ++i) {
        const bool bit = (d >> i) & 1;
        rc_.bit(probs_.dist_align[symbol], bit);
        symbol = symbol * 2 + bit;
    }
    rep0_ = d;
    state_ = state_ < 7 ? 7 : 10;
    copy(len);
}

size_t SymbolWriter::packed_size() const
{
    // finish() changes the encoder, so a copy is flushed and symbols can still be added.
    RangeEncoder copy = rc_;
    return copy.finish().size();
}

void SymbolWriter::tree(uint16_t *probs, uint32_t bits, uint32_t value)
{
    // Each bit's probability is chosen by the bits before it: the value 5 in three bits uses
    // entries 1, 3 and 6. Entry 0 is unused.
    for (uint32_t symbol = 1, i = bits; i-- > 0;) {
        const bool bit = (value >> i) & 1;
        rc_.bit(probs[symbol], bit);
        symbol = symbol * 2 + bit;
    }
}

void SymbolWriter::length(Length &l, uint32_t len)
{
    // Lengths 2 to 9 use low, 10 to 17 mid and 18 to 273 high: 20 gives s = 18, two ones, then 2
    // in eight bits.
    const uint32_t s = len - 2;
    rc_.bit(l.choice, s >= 8);
    if (s < 8) {
        tree(l.low[pos_state()], 3, s);
        return;
    }
    rc_.bit(l.choice2, s >= 16);
    if (s < 16) {
        tree(l.mid[pos_state()], 3, s - 8);
    } else {
        tree(l.high, 8, s - 16);
    }
}

void SymbolWriter::copy(uint32_t len)
{
    EXPECT_LT(rep0_, out.size());
    for (uint32_t i = 0; i < len; ++i) {
        // Byte by byte, as a match may overlap its own output: with rep0_ 0, the last byte is
        // repeated len times.
        out.push_back(out[out.size() - rep0_ - 1]);
    }
}

}  // namespace xz_test
