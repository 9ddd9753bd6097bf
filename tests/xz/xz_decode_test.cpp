// Streams made by the xz program decode to their original bytes, and the
// decoder's interface keeps its promises (modes, allocation, positions).

#include "xz_test_support.h"

#include "xz.h"
#include "xz_host.h"
#include "xz_internal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <sys/mman.h>
#include <unistd.h>

namespace {

using namespace xz_test;

constexpr size_t KiB = 1024;
constexpr size_t MiB = 1024 * 1024;

// The data is held as a function so that the bytes are made when a test asks for them, not while
// the static table is built: arm_code reads a file, and some entries are several MiB long. The
// options go unquoted into the xz command line.
struct RoundTrip {
    const char *name;
    std::function<Bytes()> data;
    const char *options;
};

// A name is also the source of the test's own name, so names must stay distinct once punctuation
// and spaces have become underscores. RoundTripCoverage picks four entries by exact name; renaming
// one of them here without changing the list there drops it from that check with no message of its
// own.
const RoundTrip round_trips[] = {
    {"empty, check none", [] { return Bytes{}; }, "--check=none"},
    {"empty, CRC-32", [] { return Bytes{}; }, "--check=crc32"},
    {"one byte", [] { return Bytes{'x'}; }, "--check=crc32"},
    {"text, preset 0", [] { return text_data(200 * KiB, 1); }, "--check=crc32 -0"},
    {"text, preset 6, check none", [] { return text_data(200 * KiB, 2); }, "--check=none -6"},
    {"text, preset 9e", [] { return text_data(200 * KiB, 3); }, "--check=crc32 -9e"},
    {"ARM code, ARM filter, preset 0", [] { return arm_code(300 * KiB); },
     "--check=crc32 --arm --lzma2=preset=0"},
    {"ARM code, ARM filter, preset 6, check none", [] { return arm_code(300 * KiB); },
     "--check=none --arm --lzma2=preset=6"},
    {"ARM code, ARM filter, preset 9e", [] { return arm_code(300 * KiB); },
     "--check=crc32 --arm --lzma2=preset=9e"},
    {"ARM code, no filter", [] { return arm_code(300 * KiB); }, "--check=crc32 -6"},
    {"lc=4 lp=0 pb=0", [] { return arm_code(200 * KiB); }, "--check=crc32 --lzma2=lc=4,lp=0,pb=0"},
    {"lc=0 lp=4 pb=4", [] { return arm_code(200 * KiB); }, "--check=crc32 --lzma2=lc=0,lp=4,pb=4"},
    {"lc=1 lp=3 pb=1", [] { return arm_code(200 * KiB); }, "--check=crc32 --lzma2=lc=1,lp=3,pb=1"},
    {"lc=2 lp=2 pb=3", [] { return text_data(200 * KiB, 4); }, "--check=crc32 --lzma2=lc=2,lp=2,pb=3"},
    {"lc=0 lp=0 pb=0", [] { return text_data(200 * KiB, 5); }, "--check=crc32 --lzma2=lc=0,lp=0,pb=0"},
    {"dictionary 4 KiB", [] { return text_data(300 * KiB, 6); }, "--check=crc32 --lzma2=dict=4KiB"},
    {"dictionary 1 MiB, hc4", [] { return text_data(300 * KiB, 7); },
     "--check=crc32 --lzma2=dict=1MiB,mf=hc4"},
    {"dictionary 64 MiB", [] { return arm_code(300 * KiB); },
     "--check=crc32 --arm --lzma2=preset=6,dict=64MiB"},
    {"blocks without size fields", [] { return text_data(300 * KiB, 8); },
     "--check=crc32 --block-size=64KiB"},
    {"blocks with size fields", [] { return arm_code(300 * KiB); },
     "--check=crc32 -T2 --block-size=50KiB --arm --lzma2=preset=6"},
    {"blocks, ARM filter, check none", [] { return arm_code(200 * KiB); },
     "--check=none --block-size=30000 --arm --lzma2=preset=1"},
    {"random: uncompressed chunks", [] { return random_bytes(300 * KiB, 9); }, "--check=crc32"},
    {"random then text", [] {
         // The random half does not compress, so xz stores it in uncompressed chunks, the first of
         // which resets the dictionary. The text's first LZMA chunk then has to bring properties
         // without another dictionary reset, which is kind 0xc0.
         Bytes b = random_bytes(100 * KiB, 10);
         Bytes t = text_data(100 * KiB, 11);
         b.insert(b.end(), t.begin(), t.end());
         return b;
     },
     "--check=crc32"},
    {"text, random, text again", [] {
         Bytes b = text_data(100 * KiB, 12);
         Bytes r = random_bytes(100 * KiB, 13);
         b.insert(b.end(), r.begin(), r.end());
         b.insert(b.end(), b.begin(), b.begin() + 100 * KiB);
         return b;
     },
     "--check=crc32"},
    {"ARM code over 2 MiB: several LZMA chunks", [] { return arm_code(3 * MiB + 12345); },
     "--check=crc32 --arm --lzma2=preset=6"},
    {"zeros over 2 MiB", [] { return zero_data(5 * MiB); }, "--check=crc32 -0"},
    {"random over 2 MiB", [] { return random_bytes(2 * MiB + 777, 14); }, "--check=none -0"},
};

class RoundTripTest : public testing::TestWithParam<RoundTrip> {};

TEST_P(RoundTripTest, DecodesToOriginal)
{
    const RoundTrip &c = GetParam();
    const Bytes original = c.data();
    const Bytes stream = xz_compress(original, c.options);
    // Even empty data gives a stream with a header, an index and a footer, so an empty result
    // means that the xz run failed, not that there was nothing to compress.
    ASSERT_FALSE(stream.empty());

    // Output buffer of exactly the size, then with room to spare.
    for (size_t spare : {size_t{0}, size_t{100}}) {
        Decoded d = decode(stream, original.size() + spare);
        ASSERT_EQ(d.ret, XZ_STREAM_END) << "spare " << spare;
        EXPECT_EQ(d.in_pos, stream.size());
        // This has to stop the test on a mismatch, because the comparisons below split d.out at
        // original.size().
        ASSERT_EQ(d.out_pos, original.size());
        EXPECT_TRUE(std::equal(original.begin(), original.end(), d.out.begin()));
        // decode fills the output with 0xa5 before the run, so the spare bytes must still hold
        // that value. With no spare room the loop has nothing to check, and a write past the end
        // is left to the exact-size allocation in decode.
        for (size_t i = original.size(); i < d.out.size(); ++i) {
            ASSERT_EQ(d.out[i], 0xa5) << "written past the end at " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(XzProgram, RoundTripTest, testing::ValuesIn(round_trips),
                         [](const testing::TestParamInfo<RoundTrip> &info) {
                             std::string name;
                             // GoogleTest accepts only letters, digits and underscores in
                             // parameter names, so "empty, CRC-32" becomes "empty__CRC_32". The
                             // cast is needed because isalnum is undefined for negative char
                             // values.
                             for (const char *p = info.param.name; *p; ++p) {
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name;
                         });

// The fixtures above reach every kind of LZMA2 chunk; if xz changes its
// choices, the round trips would quietly stop covering some of them.
TEST(RoundTripCoverage, FixturesReachEveryChunkKind)
{
    std::set<uint8_t> kinds;
    const std::set<std::string> chosen = {"random: uncompressed chunks", "random then text",
                                          "text, random, text again",
                                          "ARM code over 2 MiB: several LZMA chunks"};
    for (const RoundTrip &c : round_trips) {
        // Skipped entries cost nothing, since their data is only made and compressed below this
        // point.
        if (!chosen.count(c.name)) {
            continue;
        }
        const Bytes original = c.data();
        const Stream s = parse_stream(xz_compress(original, c.options), original);
        for (const Block &b : s.blocks) {
            for (const Chunk &ch : lzma2_chunks(b.data)) {
                // In an LZMA chunk the low five bits of the control byte are the top bits of the
                // uncompressed size, so only the upper three tell the kind: 0xe1 counts as 0xe0.
                // Control bytes below 0x80 have no size bits and are kept whole.
                kinds.insert(ch.control >= 0x80 ? (ch.control & 0xe0) : ch.control);
            }
        }
    }
    // xz writes no state reset without new properties (0xa0): the crafted
    // streams below have it.
    for (uint8_t kind : {0x00, 0x01, 0x02, 0x80, 0xc0, 0xe0}) {
        EXPECT_TRUE(kinds.count(kind)) << "no chunk of kind " << std::hex << int{kind};
    }
}

// Streams put together here: header features xz does not write itself.
TEST(CraftedStreams, HeaderVariantsThatDecode)
{
    const Bytes original = arm_code(64 * KiB);
    const Stream plain = parse_stream(xz_compress(original, "--check=crc32 -6"), original);
    const Stream arm = parse_stream(xz_compress(original, "--check=crc32 --arm --lzma2=preset=6"),
                                    original);
    // A 4 KiB dictionary must be declared by data that keeps to it.
    const Stream small = parse_stream(xz_compress(original, "--check=crc32 --lzma2=dict=4KiB"),
                                      original);
    ASSERT_EQ(plain.blocks.size(), 1u);
    const Block &p = plain.blocks[0];
    const Block &a = arm.blocks[0];

    auto with_sizes = [](const Block &b, bool compressed, bool uncompressed) {
        Block out = b;
        Bytes body = {static_cast<uint8_t>(b.header_body[0] | (compressed ? 0x40 : 0) |
                                           (uncompressed ? 0x80 : 0))};
        if (compressed) {
            append_vli(body, b.data.size());
        }
        if (uncompressed) {
            append_vli(body, b.uncompressed.size());
        }
        body.insert(body.end(), b.header_body.begin() + 1, b.header_body.end());
        out.header_body = body;
        return out;
    };
    auto with_body = [](const Block &b, Bytes body) {
        Block out = b;
        out.header_body = std::move(body);
        return out;
    };

    struct Case {
        const char *name;
        Block block;
    };
    const Case cases[] = {
        {"compressed size recorded", with_sizes(p, true, false)},
        {"uncompressed size recorded", with_sizes(p, false, true)},
        {"both sizes recorded", with_sizes(a, true, true)},
        {"dictionary byte 39 (3 GiB)", with_body(p, lzma2_header_body(39))},
        {"dictionary byte 0 (4 KiB)", with_body(small.blocks[0], lzma2_header_body(0))},
        {"header padded to 1024 bytes", with_body(p, [] {
             Bytes b = lzma2_header_body(0x16);
             b.resize(1019, 0);
             return b;
         }())},
    };
    for (const Case &c : cases) {
        Stream s;
        s.blocks = {c.block};
        const Bytes stream = build_stream(s);
        Decoded d = decode(stream, original.size());
        EXPECT_EQ(d.ret, XZ_STREAM_END) << c.name;
        EXPECT_EQ(d.in_pos, stream.size()) << c.name;
        EXPECT_TRUE(d.out == original) << c.name;
    }
}

// Two LZMA2 streams joined in one block, the second one's first chunk
// stripped of its dictionary reset: a state reset (with or without new
// properties) that keeps the dictionary. With lc = 0 and the first part a
// multiple of 16 bytes long, the second part's symbols decode as they did on
// their own.
TEST(CraftedStreams, ResetsThatKeepTheDictionary)
{
    // 40000 is 16 * 2500, so the low four bits of a position in the second part are the same in
    // the joined output as they were when it was compressed alone. Another length could select
    // different literal and position contexts and spoil the decoding.
    const Bytes first = text_data(40000, 40);
    const Bytes second = arm_code(30000);
    struct Case {
        const char *name;
        const char *second_options;
        // The upper three bits that replace those of the second part's first control byte.
        uint8_t kind;
    };
    const Case cases[] = {
        {"state reset", "--check=crc32 --lzma2=lc=0,lp=0,pb=0", 0xa0},
        {"state reset and new properties", "--check=crc32 --lzma2=lc=0,lp=2,pb=2", 0xc0},
    };
    for (const Case &c : cases) {
        Bytes data = parse_stream(xz_compress(first, "--check=crc32 --lzma2=lc=0,lp=0,pb=0"), first)
                         .blocks.at(0).data;
        // The end marker has to go, or the decoder would finish the block after the first part and
        // never reach the second.
        ASSERT_EQ(data.back(), 0x00);
        data.pop_back();
        Bytes tail = parse_stream(xz_compress(second, c.second_options), second).blocks.at(0).data;
        // The edits below rely on a chunk with a full reset, whose header is the control byte, two
        // bytes of uncompressed size, two of compressed size and then the properties at offset 5.
        ASSERT_EQ(tail[0] & 0xe0, 0xe0) << c.name;
        // The low five bits belong to the uncompressed size and must survive. They are zero for
        // 30000 bytes, so 0xe0 turns into 0xa0 or 0xc0.
        tail[0] = static_cast<uint8_t>((tail[0] & 0x1f) | c.kind);
        // A chunk of kind 0xa0 has no properties byte and goes on with the properties in force.
        // That is why this case compresses the second part with the same lc, lp and pb as the
        // first. The compressed size field does not count the byte, so it needs no change.
        if (c.kind < 0xc0) {
            tail.erase(tail.begin() + 5);  // the properties byte
        }
        // The tail still has its own 0x00 at the end, which closes the joined data.
        data.insert(data.end(), tail.begin(), tail.end());

        Bytes joined = first;
        joined.insert(joined.end(), second.begin(), second.end());
        Stream s;
        s.blocks.push_back({lzma2_header_body(0x16), data, joined});
        Decoded d = decode(build_stream(s), joined.size());
        EXPECT_EQ(d.ret, XZ_STREAM_END) << c.name;
        EXPECT_TRUE(d.out == joined) << c.name;
    }
}

// LZMA2 data made of uncompressed chunks only, with a dictionary reset in
// the middle, and blocks of which one is empty.
TEST(CraftedStreams, UncompressedChunksAndEmptyBlocks)
{
    const Bytes abc = {'a', 'b', 'c'};
    // Sizes are stored less one. 0x01 resets the dictionary and 0x0001 means two bytes, "ab"; 0x02
    // keeps the dictionary and adds "c"; the second 0x01 resets it in mid-block before "d"; 0x00
    // ends the data.
    const Bytes lzma2 = {0x01, 0x00, 0x01, 'a', 'b', 0x02, 0x00, 0x00, 'c', 0x01, 0x00, 0x00, 'd', 0x00};
    Stream s;
    s.blocks.push_back({lzma2_header_body(0), lzma2, {'a', 'b', 'c', 'd'}});
    // A block with no content is just the end marker, and its index record has an uncompressed
    // size of 0.
    s.blocks.push_back({lzma2_header_body(0), {0x00}, {}});
    s.blocks.push_back({arm_lzma2_header_body(0), {0x01, 0x00, 0x02, 'x', 'y', 'z', 0x00}, {'x', 'y', 'z'}});
    const Bytes stream = build_stream(s);
    // The blocks give 4 + 0 + 3 = 7 bytes, so the output has no room to spare and the empty block
    // must not need any.
    Decoded d = decode(stream, 7);
    ASSERT_EQ(d.ret, XZ_STREAM_END);
    EXPECT_EQ(d.out, (Bytes{'a', 'b', 'c', 'd', 'x', 'y', 'z'}));
    EXPECT_EQ(d.in_pos, stream.size());
}

// Behind the footer the image carries its size word; decoding stops at the
// footer without reading it. The bytes behind the stream lie on a page that
// cannot be read, so any read of them faults.
TEST(StreamEnd, BytesBehindTheFooterAreNeverRead)
{
    const Bytes original = text_data(50 * KiB, 20);
    const Bytes stream = xz_compress(original, "--check=crc32 --lzma2=preset=6");
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages. With 4096-byte pages, a stream of 5000 bytes gets a span of 8192.
    const size_t span = (stream.size() + page - 1) / page * page;
    auto *map = static_cast<uint8_t *>(
        mmap(nullptr, span + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(map, MAP_FAILED);
    ASSERT_EQ(mprotect(map + span, page, PROT_NONE), 0);
    // Places the stream so that its last byte is the last readable one. In the same example it
    // starts at offset 3192 and ends right at the protected page.
    uint8_t *in = map + span - stream.size();
    std::memcpy(in, stream.data(), stream.size());

    xz_host_fill_crc32_lookup();
    Bytes out(original.size());
    xz_dec *s = xz_dec_init(XZ_SINGLE, 0);
    ASSERT_NE(s, nullptr);
    // The size passed in claims bytes that cannot be read: first four, as for the size word, then
    // a full page. Both passes use the same decoder with a fresh descriptor, so the second also
    // shows that it can run again.
    for (size_t trailing : {size_t{4}, page}) {
        xz_buf b{in, 0, stream.size() + trailing, out.data(), 0, out.size()};
        EXPECT_EQ(xz_dec_run(s, &b), XZ_STREAM_END) << trailing;
        EXPECT_EQ(b.in_pos, stream.size());
        EXPECT_EQ(b.out_pos, original.size());
    }
    xz_dec_end(s);
    munmap(map, span + page);
    EXPECT_EQ(out, original);
}

TEST(StreamEnd, SecondStreamAndPaddingAreLeftToTheCaller)
{
    const Bytes original = text_data(10 * KiB, 21);
    const Bytes stream = xz_compress(original, "--check=crc32");
    Bytes input = stream;
    input.insert(input.end(), 4, 0);  // stream padding
    input.insert(input.end(), stream.begin(), stream.end());
    // There is room for both copies, so stopping after the first cannot be put down to a full
    // output buffer.
    Decoded d = decode(input, original.size() * 2);
    EXPECT_EQ(d.ret, XZ_STREAM_END);
    EXPECT_EQ(d.in_pos, stream.size());
    EXPECT_EQ(d.out_pos, original.size());
}

// Each way the CRC-32 takes a long buffer: 16-byte folds where the
// processor has carry-less multiplication, joined table lanes, and the
// word tables of the ARM builds (block checks only).
class Crc32 : public ::testing::TestWithParam<xz_host_crc_way> {
protected:
    void SetUp() override
    {
        xz_host_fill_crc32_lookup();
        xz_host_crc = GetParam();
    }
    void TearDown() override { xz_host_crc = XZ_HOST_CRC_FASTEST; }
    xz::crc32_slices slices_{};
};

INSTANTIATE_TEST_SUITE_P(Ways, Crc32,
                         ::testing::Values(XZ_HOST_CRC_FASTEST, XZ_HOST_CRC_LANES, XZ_HOST_CRC_SLICES));

// The decoder's CRC-32 (bytes up to a word boundary, then words; one lane
// for short buffers, one of the ways above for long ones) against
// liblzma's, at every alignment, whole and continued from a split point,
// and as a block check.
TEST_P(Crc32, AgreesWithLiblzma)
{
    const Bytes data = random_bytes(200 * KiB + 8, 70);
    for (size_t align = 0; align < 4; ++align) {
        const uint8_t *const base = data.data() + align;
        for (size_t size : {0, 1, 3, 5, 255, 256, 257, 271, 320, 335, 1023, 1024, 1025, 1027, 1039, 4095, 4096,
                            4099, 4111, 16384, 65536, 200 * 1024 + 3}) {
            const uint32_t expected = crc32(base, size);
            EXPECT_EQ(xz::crc32(base, size, 0), expected) << size << " at " << align;
            EXPECT_EQ(xz::crc32_block(base, size, &slices_), expected) << size << " at " << align;
            for (size_t split : {size_t{1}, size / 3, size - 1}) {
                if (split == 0 || split >= size) {
                    continue;
                }
                uint32_t c = xz::crc32(base, split, 0);
                EXPECT_EQ(xz::crc32(base + split, size - split, c), expected)
                    << size << " at " << align << " split at " << split;
            }
        }
    }
}

// The ARM filter with the check in one pass against the filter alone and
// liblzma's CRC-32 of its result, at block offsets up to where the 32-bit
// position wraps.
TEST_P(Crc32, ArmFilteredAgreesWithFilterThenCheck)
{
    const Bytes code = arm_code(70 * KiB);
    for (uint32_t pos : {0u, 4u, 0xfffffff0u}) {
        for (size_t size : {0, 3, 64, 255, 256, 271, 335, 4096, 4099, 4112, 70 * 1024}) {
            Bytes converted(code.begin(), code.begin() + static_cast<std::ptrdiff_t>(size));
            Bytes expected = converted;
            xz::arm_filter_state st{pos};
            xz::arm_filter_decode(&st, expected.data(), size);
            EXPECT_EQ(xz::crc32_arm_filtered(converted.data(), size, pos, &slices_), crc32(expected))
                << size << " at " << pos;
            EXPECT_EQ(converted, expected) << size << " at " << pos;
        }
    }
}

// The ARM filter and the check read aligned output in words and the rest in
// bytes: the same stream decodes alike at every output alignment, blocks
// starting at offsets that are no multiple of 4 included.
TEST(OutputAlignment, ArmFilterAndCheckAtEveryOffset)
{
    xz_host_fill_crc32_lookup();
    const Bytes original = arm_code(100 * KiB + 3);
    const Bytes stream = xz_compress(original, "--check=crc32 --block-size=30001 --arm --lzma2=preset=1");
    for (size_t lead = 0; lead < 4; ++lead) {
        Bytes out(lead + original.size(), 0x5a);
        xz_dec *s = xz_dec_init(XZ_SINGLE, 0);
        ASSERT_NE(s, nullptr);
        xz_buf b{stream.data(), 0, stream.size(), out.data(), lead, out.size()};
        EXPECT_EQ(xz_dec_run(s, &b), XZ_STREAM_END) << lead;
        xz_dec_end(s);
        EXPECT_EQ(Bytes(out.begin() + lead, out.end()), original) << lead;
    }
}

// Allocation counts are global, so they are cleared before each test, and each test must have
// released its blocks by the time it ends. The lookup table is filled again because a test here
// wipes it.
class DecoderInterface : public testing::Test {
protected:
    void SetUp() override
    {
        xz_host_fill_crc32_lookup();
        xz_host_reset_allocations();
    }
    void TearDown() override { EXPECT_EQ(xz_host_allocations.live_blocks, 0); }
};

TEST_F(DecoderInterface, ThreeBlocksWellInsideTheScratchHeap)
{
    xz_dec *s = xz_dec_init(XZ_SINGLE, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(xz_host_allocations.live_blocks, 3);
    // The boot image's heap is 64 KiB, of which the decoder may take about 29 KiB.
    EXPECT_LE(xz_host_allocations.live_bytes, 30 * 1024);
    std::printf("decoder state: %lld bytes in 3 blocks\n",
                static_cast<long long>(xz_host_allocations.live_bytes));

    // Decoding allocates nothing more.
    const Bytes original = arm_code(100 * KiB);
    const Bytes stream = xz_compress(original, "--check=crc32 --arm --lzma2=preset=6");
    Bytes out(original.size());
    xz_buf b{stream.data(), 0, stream.size(), out.data(), 0, out.size()};
    EXPECT_EQ(xz_dec_run(s, &b), XZ_STREAM_END);
    // Three is the count from xz_dec_init alone, so a single allocation made during the run would
    // show up here, even if it had been freed again.
    EXPECT_EQ(xz_host_allocations.calls, 3);
    xz_dec_end(s);
}

TEST_F(DecoderInterface, FailedAllocationReleasesWhatWasTaken)
{
    // The fixture above sees three allocations, so failing number 0, 1 and 2 covers each of them.
    // With 2, two blocks are already taken and must be given back before xz_dec_init returns null.
    for (int32_t fail = 0; fail < 3; ++fail) {
        xz_host_reset_allocations();
        xz_host_allocations.fail_call = fail;
        EXPECT_EQ(xz_dec_init(XZ_SINGLE, 0), nullptr) << fail;
        EXPECT_EQ(xz_host_allocations.live_blocks, 0) << fail;
    }
}

TEST_F(DecoderInterface, OnlySingleCallMode)
{
    // No call has the number -1, so a null result below comes from refusing the mode and not from
    // a simulated lack of memory.
    xz_host_allocations.fail_call = -1;
    for (xz_mode mode : {XZ_PREALLOC, XZ_DYNALLOC}) {
        EXPECT_EQ(xz_dec_init(mode, 1 << 20), nullptr) << mode;
    }
    EXPECT_EQ(xz_host_allocations.live_blocks, 0);
    // Ending a null decoder must be harmless: callers, decode among them, do so after a failed
    // xz_dec_init.
    xz_dec_end(nullptr);
}

TEST_F(DecoderInterface, RunsAgainAndHonoursStartPositions)
{
    const Bytes one = text_data(20 * KiB, 30);
    const Bytes two = arm_code(20 * KiB);
    const Bytes s1 = xz_compress(one, "--check=crc32");
    const Bytes s2 = xz_compress(two, "--check=none --arm --lzma2=preset=3");

    // Both streams behind some leading bytes, decoded one after the other
    // into one buffer behind some leading output.
    Bytes in(7, 0xee);
    in.insert(in.end(), s1.begin(), s1.end());
    in.insert(in.end(), s2.begin(), s2.end());
    Bytes out(5 + one.size() + two.size(), 0x5a);

    xz_dec *s = xz_dec_init(XZ_SINGLE, 0);
    ASSERT_NE(s, nullptr);
    // Positions count from the start of the buffers, not from the start of the stream, so both
    // begin behind the leading bytes.
    xz_buf b{in.data(), 7, in.size(), out.data(), 5, out.size()};
    ASSERT_EQ(xz_dec_run(s, &b), XZ_STREAM_END);
    EXPECT_EQ(b.in_pos, 7 + s1.size());
    EXPECT_EQ(b.out_pos, 5 + one.size());
    // The same descriptor goes on where the first run left it. Nothing of the first stream may
    // linger: the check type changes and the ARM filter comes in. The second output starts at 5 +
    // 20480 = 20485, which is not a multiple of four, so the filter must not take its alignment
    // from the buffer.
    ASSERT_EQ(xz_dec_run(s, &b), XZ_STREAM_END);
    EXPECT_EQ(b.in_pos, in.size());
    EXPECT_EQ(b.out_pos, out.size());
    xz_dec_end(s);

    EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), Bytes(5, 0x5a));
    EXPECT_EQ(Bytes(out.begin() + 5, out.begin() + 5 + one.size()), one);
    EXPECT_EQ(Bytes(out.begin() + 5 + one.size(), out.end()), two);
}

TEST_F(DecoderInterface, BadPositionsAndFailuresLeaveTheDescriptorAlone)
{
    const Bytes original = text_data(4 * KiB, 31);
    const Bytes stream = xz_compress(original, "--check=crc32");
    Bytes out(original.size());
    xz_dec *s = xz_dec_init(XZ_SINGLE, 0);
    ASSERT_NE(s, nullptr);

    struct Case {
        const char *name;
        size_t in_pos, in_size, out_pos, out_size;
        xz_ret expected;
    };
    // The values are in_pos, in_size, out_pos and out_size. "Output one byte short" keeps the full
    // out_size but starts at 1, which leaves one byte too few. Starting the input at 1 misses the
    // first magic byte, hence the format error.
    const Case cases[] = {
        {"in_pos past in_size", stream.size() + 1, stream.size(), 0, out.size(), XZ_BUF_ERROR},
        {"out_pos past out_size", 0, stream.size(), out.size() + 1, out.size(), XZ_BUF_ERROR},
        {"output one byte short", 0, stream.size(), 1, out.size(), XZ_BUF_ERROR},
        {"input cut short", 0, stream.size() - 1, 0, out.size(), XZ_BUF_ERROR},
        {"input starts inside the stream", 1, stream.size(), 0, out.size(), XZ_FORMAT_ERROR},
    };
    for (const Case &c : cases) {
        // Each case gets a new descriptor but the same decoder, so every run after the first also
        // starts from a decoder that has just failed.
        xz_buf b{stream.data(), c.in_pos, c.in_size, out.data(), c.out_pos, c.out_size};
        EXPECT_EQ(xz_dec_run(s, &b), c.expected) << c.name;
        EXPECT_EQ(b.in_pos, c.in_pos) << c.name;
        EXPECT_EQ(b.out_pos, c.out_pos) << c.name;
    }
    EXPECT_EQ(xz_dec_run(s, nullptr), XZ_BUF_ERROR);
    EXPECT_EQ(xz_dec_run(nullptr, nullptr), XZ_BUF_ERROR);
    xz_dec_end(s);
}

// The decoder verifies with the caller's table, not a table of its own.
TEST_F(DecoderInterface, ChecksUseTheCallersTable)
{
    // Two known entries prove that the table was filled, so the failure below is due to wiping it.
    EXPECT_EQ(crc32_lookup[1], 0x77073096u);
    EXPECT_EQ(crc32_lookup[255], 0x2d02ef8du);
    const Bytes original = text_data(4 * KiB, 32);
    const Bytes stream = xz_compress(original, "--check=crc32");
    xz_dec *s = xz_dec_init(XZ_SINGLE, 0);
    ASSERT_NE(s, nullptr);
    Bytes out(original.size());
    std::memset(crc32_lookup, 0, sizeof crc32_lookup);
    xz_buf b{stream.data(), 0, stream.size(), out.data(), 0, out.size()};
    EXPECT_EQ(xz_dec_run(s, &b), XZ_DATA_ERROR);
    xz_host_fill_crc32_lookup();
    // The failed run left the positions at 0, so the descriptor can be used again as it is. The
    // table is global and must be filled again before this run.
    EXPECT_EQ(xz_dec_run(s, &b), XZ_STREAM_END);
    xz_dec_end(s);
}

}  // namespace
