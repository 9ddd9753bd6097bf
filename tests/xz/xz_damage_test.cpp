// Streams that are not .xz, use settings the decoder does not support, or are
// damaged, cut short or too big for the output: each fails with its class of
// result, and nothing is read or written out of bounds (exact-size buffers
// under ASan).

#include "xz_test_support.h"

#include "xz.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using namespace xz_test;

constexpr size_t KiB = 1024;

// Size of the block header that build_stream writes for a header body.
size_t header_size_of(const Block &b)
{
    // The body is preceded by a size byte and padded with zeros to a multiple of four, then a
    // 4-byte CRC follows. Adding 4 before the division counts the size byte and rounds up in one
    // step: a body of 4 bytes gives 8 / 4 * 4 + 4 = 12, a body of 3 bytes gives 4 + 4 = 8.
    return (b.header_body.size() + 4) / 4 * 4 + 4;
}

// A small stream of two blocks through the ARM filter, and what it is made of.
struct SmallStream {
    // The members are initialised in the order they are declared, and each later one uses the
    // earlier ones, so they must not be reordered. With 6000 bytes and a block size of 4000 the
    // blocks hold 4000 and 2000 bytes.
    Bytes original = arm_code(6000);
    Bytes stream = xz_compress(original, "--check=crc32 --block-size=4000 --arm --lzma2=preset=6");
    Stream parsed = parse_stream(stream, original);
};

const SmallStream &small_stream()
{
    // Built on first use and then shared by the tests, so xz runs once for all of them. A test
    // that wants to damage the stream has to work on its own copy.
    static const SmallStream s;
    return s;
}

TEST(NotXz, WrongMagicIsAFormatError)
{
    const Bytes &good = small_stream().stream;
    struct Case {
        const char *name;
        Bytes input;
        xz_ret expected;
    };
    // A wrong byte counts more than missing input: four bytes with a bad last one are a format
    // error, while three correct bytes, or none, only mean that the input ended too soon.
    std::vector<Case> cases = {
        {"text", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n', 0, 0}, XZ_FORMAT_ERROR},
        {"gzip", {0x1f, 0x8b, 0x08, 0x00, 0, 0, 0, 0, 0, 3, 3, 0, 0, 0}, XZ_FORMAT_ERROR},
        {"lzma alone", {0x5d, 0x00, 0x00, 0x80, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, XZ_FORMAT_ERROR},
        {"one wrong byte, short", {0xfd, '7', 'z', 'Y'}, XZ_FORMAT_ERROR},
        {"empty input", {}, XZ_BUF_ERROR},
        {"magic cut short", {0xfd, '7', 'z'}, XZ_BUF_ERROR},
    };
    // The magic is six bytes long. Each byte is hit in its lowest and its highest bit, which adds
    // 12 cases.
    for (size_t i = 0; i < 6; ++i) {
        for (uint8_t flip : {0x01, 0x80}) {
            Bytes b = good;
            b[i] ^= flip;
            cases.push_back({"flipped magic byte", b, XZ_FORMAT_ERROR});
        }
    }
    for (const Case &c : cases) {
        Decoded d = decode(c.input, 100 * KiB);
        EXPECT_EQ(d.ret, c.expected) << c.name << ": " << name_of(d.ret);
    }
}

TEST(Unsupported, SettingsMadeByXz)
{
    const Bytes original = arm_code(20 * KiB);
    // Valid streams throughout, so only the settings can cause the failure. The first two use
    // other integrity checks, the rest filter chains; among those, a start offset and a doubled
    // ARM filter show that the ARM filter is accepted in its plain form only.
    const char *options[] = {
        "--check=crc64",
        "--check=sha256",
        "--check=crc32 --x86 --lzma2",
        "--check=crc32 --powerpc --lzma2",
        "--check=crc32 --ia64 --lzma2",
        "--check=crc32 --armthumb --lzma2",
        "--check=crc32 --sparc --lzma2",
        "--check=crc32 --arm64 --lzma2",
        "--check=crc32 --delta=dist=4 --lzma2",
        "--check=crc32 --arm=start=16 --lzma2",
        "--check=crc32 --arm --arm --lzma2",
        "--check=crc32 --delta --arm --lzma2",
        "--check=none --x86 --arm --delta --lzma2",
    };
    for (const char *o : options) {
        Decoded d = decode(xz_compress(original, o), original.size());
        EXPECT_EQ(d.ret, XZ_OPTIONS_ERROR) << o << ": " << name_of(d.ret);
    }
}

// Stream headers with a correct CRC but flags this decoder does not know.
TEST(Unsupported, StreamFlags)
{
    const Bytes &good = small_stream().stream;
    // Each pair holds the two stream flag bytes. The first must be zero, and the second carries
    // the check type in its low four bits, so 0x11 is a known type with a reserved bit set.
    std::vector<std::pair<uint8_t, uint8_t>> flags = {{0x01, 0x01}, {0x80, 0x01}, {0x00, 0x11}, {0x00, 0xf0}};
    // Types 0 (none) and 1 (CRC-32) are the supported ones, so the loop starts at 2 and runs
    // through the last type that fits four bits.
    for (uint8_t check = 2; check < 16; ++check) {
        flags.push_back({0x00, check});
    }
    for (auto [first, second] : flags) {
        Bytes b = good;
        b[6] = first;
        b[7] = second;
        // Bytes 8 to 11 hold the CRC of the two flag bytes. Without a new CRC the decoder would
        // report a data error and the flags would not be what is tested.
        put_le32(b, 8, crc32(b.data() + 6, 2));
        Decoded d = decode(b, small_stream().original.size());
        // The flags are widened to int because a uint8_t would be printed as a character.
        EXPECT_EQ(d.ret, XZ_OPTIONS_ERROR) << std::hex << int{first} << " " << int{second} << ": "
                                           << name_of(d.ret);
    }
}

// Block headers with correct CRCs but filters or flags that are not supported.
TEST(Unsupported, BlockHeaders)
{
    struct Case {
        const char *name;
        Bytes body;
    };
    const Case cases[] = {
        {"reserved flag bit", {0x04, 0x21, 0x01, 0x16}},
        {"reserved flag bits", {0x3c, 0x21, 0x01, 0x16}},
        {"padding not zero", {0x00, 0x21, 0x01, 0x16, 0x00, 0x01}},
        {"dictionary byte 40 (4 GiB - 1)", {0x00, 0x21, 0x01, 40}},
        {"dictionary byte 41", {0x00, 0x21, 0x01, 41}},
        {"dictionary byte 0x80", {0x00, 0x21, 0x01, 0x80}},
        {"LZMA2 with two property bytes", {0x00, 0x21, 0x02, 0x16, 0x00}},
        {"LZMA2 with no property byte", {0x00, 0x21, 0x00}},
        {"LZMA1 filter", {0x00, 0x01, 0x05, 0x5d, 0, 0, 0x80, 0}},
        {"unknown filter ID", {0x00, 0x80, 0x80, 0x01, 0x01, 0x16}},
        {"ARM filter alone", {0x00, 0x07, 0x00}},
        {"LZMA2 before ARM", {0x01, 0x21, 0x01, 0x16, 0x07, 0x00}},
        {"ARM with one property byte", {0x01, 0x07, 0x01, 0x00, 0x21, 0x01, 0x16}},
        {"ARM start offset 0 written out", {0x01, 0x07, 0x04, 0, 0, 0, 0, 0x21, 0x01, 0x16}},
        {"ARM start offset 4", {0x01, 0x07, 0x04, 0x04, 0, 0, 0, 0x21, 0x01, 0x16}},
        {"ARM start offset 2^24", {0x01, 0x07, 0x04, 0, 0, 0, 0x01, 0x21, 0x01, 0x16}},
        {"x86 then LZMA2", {0x01, 0x04, 0x00, 0x21, 0x01, 0x16}},
        {"three filters", {0x02, 0x07, 0x00, 0x07, 0x00, 0x21, 0x01, 0x16}},
        {"four filters", {0x03, 0x07, 0x00, 0x07, 0x00, 0x07, 0x00, 0x21, 0x01, 0x16}},
    };
    for (const Case &c : cases) {
        Stream s = small_stream().parsed;
        s.blocks.at(0).header_body = c.body;
        Decoded d = decode(build_stream(s), small_stream().original.size());
        EXPECT_EQ(d.ret, XZ_OPTIONS_ERROR) << c.name << ": " << name_of(d.ret);
    }
}

// Every byte of a stream flipped in turn: never success, and the result's
// class follows the region of the stream that was hit.
TEST(Damage, EveryFlippedByteIsDetected)
{
    const SmallStream &small = small_stream();
    const Bytes &good = small.stream;

    // The stream's regions, in order, with the results each may give.
    struct Region {
        const char *name;
        size_t end;
        std::set<xz_ret> expected;
    };
    // Each end is exclusive and is also the start of the next region, so the entries must stay in
    // stream order.
    std::vector<Region> regions = {{"magic", 6, {XZ_FORMAT_ERROR}},
                               {"stream header", 12, {XZ_DATA_ERROR}}};
    size_t pos = 12;
    // In the entries below, pos moves on inside the initialiser, and its new value becomes the
    // region's end.
    for (const Block &b : small.parsed.blocks) {
        const size_t header_size = header_size_of(b);
        const size_t padded = (b.data.size() + 3) / 4 * 4;
        // A damaged header-size byte may also ask for more input than there is.
        regions.push_back({"block header", pos += header_size, {XZ_DATA_ERROR, XZ_BUF_ERROR}});
        // Damaged chunk sizes may ask for more input or output than there is.
        regions.push_back({"block data", pos += b.data.size(), {XZ_DATA_ERROR, XZ_BUF_ERROR}});
        // Zero to three padding bytes plus the 4-byte CRC-32: 10 bytes of data are padded to 12,
        // so this region has 12 - 10 + 4 = 6 bytes.
        regions.push_back({"block padding and check", pos += padded - b.data.size() + 4, {XZ_DATA_ERROR}});
    }
    regions.push_back({"index", good.size() - 12, {XZ_DATA_ERROR, XZ_BUF_ERROR}});
    regions.push_back({"stream footer", good.size(), {XZ_DATA_ERROR}});

    size_t region = 0;
    for (size_t i = 0; i < good.size(); ++i) {
        // The last region ends at good.size(), so the search stops before it runs off the list.
        while (i >= regions[region].end) {
            ++region;
        }
        // One low bit, one bit of the upper half, and all bits of the byte.
        for (uint8_t flip : {0x01, 0x10, 0xff}) {
            Bytes b = good;
            b[i] ^= flip;
            Decoded d = decode(b, small.original.size());
            EXPECT_TRUE(regions[region].expected.count(d.ret))
                << regions[region].name << " byte " << i << " ^ " << int{flip} << ": " << name_of(d.ret);
        }
    }
}

// Damage that keeps every CRC right, so the deeper checks must catch it.
TEST(Damage, ConsistentCrcsButWrongSizes)
{
    const Stream base = small_stream().parsed;
    ASSERT_EQ(base.blocks.size(), 2u);
    const size_t out_size = small_stream().original.size();

    // Rewrites a block header so that it states both sizes, each off by the given delta. 0xc0 sets
    // the two "size present" flags; the sizes go between the flags byte and the filters,
    // compressed size first. The data itself is unchanged, so with a nonzero delta header and data
    // disagree.
    auto with_sizes = [](Block b, int64_t compressed_delta, int64_t uncompressed_delta) {
        Bytes body = {static_cast<uint8_t>(b.header_body[0] | 0xc0)};
        append_vli(body, static_cast<uint64_t>(static_cast<int64_t>(b.data.size()) + compressed_delta));
        append_vli(body, static_cast<uint64_t>(static_cast<int64_t>(b.uncompressed.size()) + uncompressed_delta));
        body.insert(body.end(), b.header_body.begin() + 1, b.header_body.end());
        b.header_body = body;
        return b;
    };
    auto records_of = [](const Stream &s) {
        std::vector<IndexRecord> r;
        for (const Block &b : s.blocks) {
            // The index records the size without block padding: header, data and the 4 check
            // bytes. A 12-byte header with 10 bytes of data gives 26, though the block takes up 28
            // bytes in the stream.
            r.push_back({header_size_of(b) + b.data.size() + 4, b.uncompressed.size()});
        }
        return r;
    };

    struct Case {
        const char *name;
        Stream stream;
    };
    std::vector<Case> cases;
    auto add = [&](const char *name, auto change) {
        Stream s = base;
        change(s);
        cases.push_back({name, s});
    };
    // The sanity case: the records as written agree with what build_stream writes.
    Stream same = base;
    same.records = records_of(base);
    // If these records were wrong by themselves, the index cases below would fail to decode for
    // that reason and prove nothing about the change each one makes.
    ASSERT_EQ(decode(build_stream(same), out_size).ret, XZ_STREAM_END);

    add("compressed size one less", [&](Stream &s) { s.blocks[0] = with_sizes(s.blocks[0], -1, 0); });
    add("compressed size one more", [&](Stream &s) { s.blocks[1] = with_sizes(s.blocks[1], 1, 0); });
    add("uncompressed size one less", [&](Stream &s) { s.blocks[0] = with_sizes(s.blocks[0], 0, -1); });
    add("uncompressed size one more", [&](Stream &s) { s.blocks[1] = with_sizes(s.blocks[1], 0, 1); });
    // The delta cancels the real size, so the header states a compressed size of 0, which the
    // format does not allow.
    add("compressed size 0", [&](Stream &s) {
        s.blocks[0] = with_sizes(s.blocks[0], -static_cast<int64_t>(s.blocks[0].data.size()), 0);
    });
    add("index: one record too many", [&](Stream &s) {
        s.records = records_of(s);
        s.records->push_back(s.records->back());
    });
    add("index: one record too few", [&](Stream &s) {
        s.records = records_of(s);
        s.records->pop_back();
    });
    add("index: unpadded size + 1", [&](Stream &s) {
        s.records = records_of(s);
        (*s.records)[0].unpadded += 1;
    });
    add("index: uncompressed size - 1", [&](Stream &s) {
        s.records = records_of(s);
        (*s.records)[1].uncompressed -= 1;
    });
    // The sum of the uncompressed sizes stays the same, so comparing totals alone would not notice
    // this.
    add("index: sizes moved between records", [&](Stream &s) {
        s.records = records_of(s);
        (*s.records)[0].uncompressed += 4;
        (*s.records)[1].uncompressed -= 4;
    });
    // Both the record count and the totals stay right here; only a comparison that depends on the
    // order finds the swap. It works because the two blocks differ in size.
    add("index: records swapped", [&](Stream &s) {
        s.records = records_of(s);
        std::swap((*s.records)[0], (*s.records)[1]);
    });
    add("footer: backward size + 1", [](Stream &s) { s.backward_size_delta = 1; });
    add("footer: backward size - 1", [](Stream &s) { s.backward_size_delta = -1; });
    add("footer: check differs from header", [](Stream &s) { s.footer_check = 0; });

    for (const Case &c : cases) {
        Decoded d = decode(build_stream(c.stream), out_size);
        EXPECT_EQ(d.ret, XZ_DATA_ERROR) << c.name << ": " << name_of(d.ret);
    }

    // Non-zero bytes where padding belongs (no CRC covers block padding).
    const Bytes good = build_stream(base);
    // Offset of the first byte behind the first block's data: 12 bytes of stream header, the block
    // header, then the data. If this is a multiple of four there is no padding to damage, and the
    // case is left out.
    const size_t block_end = 12 + header_size_of(base.blocks[0]) + base.blocks[0].data.size();
    if (block_end % 4 != 0) {
        Bytes b = good;
        b[block_end] = 0x01;
        EXPECT_EQ(decode(b, out_size).ret, XZ_DATA_ERROR) << "block padding";
    }
}

// LZMA2 chunk sequences that break the format's rules.
TEST(Damage, Lzma2ChunkRules)
{
    const Bytes text = text_data(3 * 1024 * 1024, 50);
    const Stream text_stream = parse_stream(xz_compress(text, "--check=crc32 -0"), text);
    const Bytes noise = random_bytes(100 * KiB, 51);
    const Stream noise_stream = parse_stream(xz_compress(noise, "--check=crc32"), noise);
    const Bytes &lzma = text_stream.blocks.at(0).data;      // 0xe0, then 0x80 chunks
    const Bytes &copied = noise_stream.blocks.at(0).data;   // 0x01, then 0x02 chunks
    ASSERT_EQ(lzma[0] & 0xe0, 0xe0);
    ASSERT_EQ(copied[0], 0x01);
    const std::vector<Chunk> chunks = lzma2_chunks(lzma);
    ASSERT_GE(chunks.size(), 3u);
    ASSERT_EQ(chunks[1].control & 0xe0, 0x80);

    struct Case {
        const char *name;
        Bytes data;
        const Bytes *original;
    };
    std::vector<Case> cases;
    auto add = [&](const char *name, const Bytes &from, auto change) {
        Bytes d = from;
        change(d);
        // The original is picked by the address of the source, so callers must pass `lzma` or
        // `copied` itself; a copy of `lzma` would be paired with the noise.
        cases.push_back({name, d, &from == &lzma ? &text : &noise});
    };
    // Clears the bit that separates a dictionary reset (0xe0) from a mere change of properties
    // (0xc0).
    add("first chunk keeps the dictionary (LZMA)", lzma, [](Bytes &d) { d[0] = static_cast<uint8_t>(d[0] & ~0x20); });
    add("first chunk keeps the dictionary (copy)", copied, [](Bytes &d) { d[0] = 0x02; });
    // Puts a one-byte copy chunk in front, which resets the dictionary but sets no properties. The
    // former first chunk now starts at 4; its control becomes 0x80 plus the size bits, and its
    // properties byte, behind the 5 bytes of control and sizes, is removed to match.
    add("LZMA chunk without properties after a dictionary reset", lzma, [](Bytes &d) {
        const Bytes copy = {0x01, 0x00, 0x00, 'x'};
        d.insert(d.begin(), copy.begin(), copy.end());
        d[4] = static_cast<uint8_t>((d[4] & 0x1f) | 0x80);
        d.erase(d.begin() + 4 + 5);
    });
    // The second chunk is used because dictionary and properties are already set up there, leaving
    // the control value as the only error.
    for (uint8_t control : {0x03, 0x10, 0x7f}) {
        add("invalid control byte", lzma, [&](Bytes &d) { d[chunks[1].offset] = control; });
    }
    // The byte encodes (pb * 5 + lp) * 9 + lc. Its largest value is (4 * 5 + 4) * 9 + 8 = 224, so
    // 225 is the first one out of range.
    add("properties byte 225", lzma, [](Bytes &d) { d[5] = 225; });
    // 13 is in range as a byte, but LZMA2 allows lc + lp to be at most 4. The next case breaks the
    // same rule with the largest byte, 224.
    add("properties lc=4 lp=1", lzma, [](Bytes &d) { d[5] = 4 + 9 * 1; });
    add("properties lc=8 lp=4 pb=4", lzma, [](Bytes &d) { d[5] = 224; });
    // The first chunk's header takes 6 bytes, so d[6] starts its compressed data, which must begin
    // with a zero byte.
    add("range decoder starts with a non-zero byte", lzma, [](Bytes &d) { d[6] = 0x01; });
    // The field holds the size minus one, big endian: 0x00ff means 256 bytes and becomes 0x00fe
    // for 255. One data byte is removed as well, so the next chunk still starts where the new size
    // says.
    add("LZMA chunk one compressed byte short", lzma, [&](Bytes &d) {
        size_t at = chunks[1].offset;
        uint32_t size = (uint32_t{d[at + 3]} << 8 | d[at + 4]) - 1;
        d[at + 3] = static_cast<uint8_t>(size >> 8);
        d[at + 4] = static_cast<uint8_t>(size);
        d.erase(d.begin() + static_cast<std::ptrdiff_t>(at + 5 + size));
    });
    add("LZMA chunk one uncompressed byte short", lzma, [&](Bytes &d) {
        size_t at = chunks[1].offset;
        d[at + 2] = static_cast<uint8_t>(d[at + 2] - 1);  // low byte of size - 1 (not 0 here)
    });
    // A dictionary reset in the middle: the chunk's matches now reach back
    // past the start of the dictionary.
    add("matches reaching before a dictionary reset", lzma, [&](Bytes &d) {
        // Setting the top three bits also announces new properties, so a properties byte must
        // follow the sizes. The first chunk's is reused, which keeps the chunk well formed apart
        // from its matches.
        size_t at = chunks[1].offset;
        d[at] = static_cast<uint8_t>(d[at] | 0xe0);
        d.insert(d.begin() + static_cast<std::ptrdiff_t>(at + 5), lzma[5]);
    });
    // Drops the final 0x00 control byte, which ends LZMA2 data.
    add("no end marker", copied, [](Bytes &d) { d.pop_back(); });

    for (const Case &c : cases) {
        // That case lowers only the low byte of the size. If it were 0, it would wrap to 0xff and
        // raise the size by 255 instead.
        if (c.name == std::string("LZMA chunk one uncompressed byte short")) {
            ASSERT_NE(lzma[chunks[1].offset + 2], 0);
        }
        Stream s;
        s.blocks.push_back({lzma2_header_body(0x16), c.data, *c.original});
        Decoded d = decode(build_stream(s), c.original->size());
        EXPECT_EQ(d.ret, XZ_DATA_ERROR) << c.name << ": " << name_of(d.ret);
    }
}

// A short rep (one byte from distance rep0 + 1) as the very first symbol:
// it reaches before the start of the output and is corrupt data, never a
// read in front of the buffer.
TEST(Damage, ShortRepBeforeTheOutputStart)
{
    RangeEncoder rc;
    rc.bit(true);   // is_match: not a literal
    rc.bit(true);   // is_rep: a repeated distance
    rc.bit(false);  // is_rep0: rep0
    rc.bit(false);  // is_rep0_long: one byte only
    // One LZMA chunk (lc=3 lp=0 pb=2), one byte unpacked.
    const Bytes data = lzma2_single_chunk(rc.finish(), 1, 0x5d);

    Stream s;
    s.blocks.push_back({lzma2_header_body(0x16), data, Bytes{'x'}});
    Decoded d = decode(build_stream(s), 1);
    EXPECT_EQ(d.ret, XZ_DATA_ERROR) << name_of(d.ret);
    EXPECT_EQ(d.out_pos, 0u);
}

// A match may reach back no further than the dictionary that the block's
// properties declare, even where the output holds the bytes it names.
TEST(Damage, MatchesPastTheDeclaredDictionary)
{
    struct Case {
        const char *name;
        uint8_t dict_byte;
        bool accepted;
    };
    // The match is 100,000 bytes back.
    const Case cases[] = {
        {"4 KiB declared", 0, false},
        {"64 KiB declared", 8, false},
        {"96 KiB declared", 9, false},
        {"128 KiB declared", 10, true},
        {"1 MiB declared, as packed", 16, true},
    };
    for (const Case &c : cases) {
        Bytes original;
        const Bytes stream = declared_dictionary_overreach_stream(c.dict_byte, &original);
        EXPECT_EQ(liblzma_accepts(stream, original.size()), c.accepted) << c.name << ": liblzma";
        const Decoded d = decode(stream, original.size() + 64);
        EXPECT_EQ(d.ret, c.accepted ? XZ_STREAM_END : XZ_DATA_ERROR) << c.name << ": " << name_of(d.ret);
        if (c.accepted) {
            EXPECT_EQ(Bytes(d.out.begin(), d.out.begin() + d.out_pos), original) << c.name;
        }
    }
}

// Distances at the declared dictionary's size, one symbol written by hand
// behind an uncompressed chunk of 5,000 bytes: 4,096 back is the farthest a
// 4 KiB dictionary reaches.
TEST(Damage, DistanceAtTheDeclaredDictionarySize)
{
    struct Case {
        const char *name;
        uint32_t rep0;  // distance minus one
        uint8_t dict_byte;
        bool accepted;
    };
    const Case cases[] = {
        {"4 KiB back, 4 KiB declared", 4095, 0, true},
        {"4 KiB + 1 back, 4 KiB declared", 4096, 0, false},
        {"4 KiB + 1 back, 8 KiB declared", 4096, 2, true},
    };
    const Bytes copied = random_bytes(5000, 92);
    for (const Case &c : cases) {
        SymbolWriter w(copied);
        w.match(2, c.rep0 + 1);
        const Bytes packed = w.finish();

        Bytes data = {0x01, static_cast<uint8_t>((copied.size() - 1) >> 8),
                      static_cast<uint8_t>(copied.size() - 1)};
        data.insert(data.end(), copied.begin(), copied.end());
        // LZMA chunk with new properties, two bytes unpacked.
        const Bytes lzma = {0xc0, 0x00, 0x01, static_cast<uint8_t>((packed.size() - 1) >> 8),
                            static_cast<uint8_t>(packed.size() - 1), SymbolWriter::props};
        data.insert(data.end(), lzma.begin(), lzma.end());
        data.insert(data.end(), packed.begin(), packed.end());
        data.push_back(0x00);
        const Bytes &original = w.out;

        Stream s;
        s.blocks.push_back({lzma2_header_body(c.dict_byte), data, original});
        const Bytes stream = build_stream(s);
        EXPECT_EQ(liblzma_accepts(stream, original.size()), c.accepted) << c.name << ": liblzma";
        const Decoded d = decode(stream, original.size());
        EXPECT_EQ(d.ret, c.accepted ? XZ_STREAM_END : XZ_DATA_ERROR) << c.name << ": " << name_of(d.ret);
        if (c.accepted) {
            EXPECT_EQ(d.out, original) << c.name;
        }
    }
}

// Every cut of a stream is a buffer error: the input ended too soon.
TEST(CutShort, EveryTruncationIsABufferError)
{
    const Bytes original = text_data(3000, 60);
    struct Case {
        const char *name;
        Bytes stream;
    };
    const Case cases[] = {
        {"blocks without sizes", xz_compress(original, "--check=crc32 --block-size=1000 --arm --lzma2=preset=6")},
        {"blocks with sizes", xz_compress(original, "--check=crc32 -T2 --block-size=1000")},
        {"check none", xz_compress(original, "--check=none")},
        {"empty", xz_compress({}, "--check=crc32")},
        {"uncompressed chunks", xz_compress(random_bytes(3000, 61), "--check=crc32")},
    };
    for (const Case &c : cases) {
        // The last argument of decode limits the input to n bytes, and n stops one short of the
        // full stream. The 100 spare bytes of output rule out a buffer error caused by the output.
        for (size_t n = 0; n < c.stream.size(); ++n) {
            Decoded d = decode(c.stream, original.size() + 100, n);
            ASSERT_EQ(d.ret, XZ_BUF_ERROR) << c.name << " cut at " << n << ": " << name_of(d.ret);
        }
    }
    // A larger stream, cut at spread points.
    const Bytes big = arm_code(2500 * KiB);
    const Bytes stream = xz_compress(big, "--check=crc32 --arm --lzma2=preset=6");
    // The step is larger than a 37th of the stream, which gives at most 37 cuts; the + 1 also
    // keeps it from being zero.
    for (size_t n = 0; n < stream.size(); n += stream.size() / 37 + 1) {
        EXPECT_EQ(decode(stream, big.size(), n).ret, XZ_BUF_ERROR) << "cut at " << n;
    }
}

// An output buffer too small by any amount is a buffer error, and nothing is
// written past its end.
TEST(CutShort, EveryTooSmallOutputIsABufferError)
{
    const Bytes original = arm_code(5000);
    // Both streams decode to 5000 bytes, so the loop over output sizes below original.size() fits
    // the second one too.
    const Bytes streams[] = {
        xz_compress(original, "--check=crc32 --block-size=2000 --arm --lzma2=preset=6"),
        xz_compress(random_bytes(5000, 62), "--check=none"),
    };
    for (const Bytes &stream : streams) {
        for (size_t out_size = 0; out_size < original.size(); ++out_size) {
            Decoded d = decode(stream, out_size);
            ASSERT_EQ(d.ret, XZ_BUF_ERROR) << "output of " << out_size << ": " << name_of(d.ret);
        }
    }
    const Bytes big = arm_code(2500 * KiB);
    const Bytes stream = xz_compress(big, "--check=crc32 --arm --lzma2=preset=6");
    EXPECT_EQ(decode(stream, big.size() - 1).ret, XZ_BUF_ERROR);
    // The same stream succeeds with exactly enough room, so the missing byte alone caused the
    // error above.
    EXPECT_EQ(decode(stream, big.size()).ret, XZ_STREAM_END);
}

}  // namespace
