// The unpack driver and XZ front end over the real XZ decoder, with host
// stand-ins for offset_table, the start-up globals and the console.
#include <gtest/gtest.h>
#include <lzma.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot_image.h"
#include "test_support.h"

namespace {
// SetUp puts the addresses of these variables into offset_table, so the code under test reads and
// writes them through the table. SetUp does not reset host_destination and host_board_number; a
// test that checks them must make the driver store them first.
uintptr_t host_scratch_end, host_scratch_start, host_scratch_cursor, host_destination;
uint32_t host_board_number;
int32_t host_scratch_live;
std::string console_text;
std::vector<std::string> reports;

// Returns to its caller, so the code under test runs on after a report and one run can record
// several messages in order.
void record_report(const char *message) { reports.emplace_back(message); }
}  // namespace

extern "C" {
uintptr_t offset_table[OFFSET_TABLE_SLOTS];
// SetUp clears this table, so a right entry after a decode shows that this very decode filled it.
uint32_t crc32_lookup[256];
void startup_console_write(const char *text) { console_text += text; }
}

namespace {

using Bytes = std::vector<uint8_t>;

using test_support::encode_xz;

// The unpacker's input: the stream and unpacked_size_word.
Bytes with_size_word(Bytes xz, uint32_t size) {
    // Little-endian, lowest byte first: 20000 is 0x4e20 and is appended as 20 4e 00 00.
    for (int i = 0; i < 4; ++i)
        xz.push_back(uint8_t(size >> (8 * i)));
    return xz;
}

// The stream with its first block's LZMA2 dictionary-size byte replaced and
// the block header's CRC-32 made right again.
Bytes with_dictionary_byte(Bytes xz, uint8_t value) {
    // An .xz stream header takes 12 bytes, so the first block header starts here. Its first byte
    // codes its length as (byte + 1) * 4, so a byte of 2 means 12 bytes, CRC-32 included.
    const size_t header = 12;
    const size_t header_size = (size_t(xz.at(header)) + 1) * 4;
    // The search starts behind the size byte and the block flags. It looks for the LZMA2 filter ID
    // 0x21 followed by its property length 1; the dictionary byte comes right after that pair.
    size_t at = header + 2;
    while (at + 2 < header + header_size && !(xz[at] == 0x21 && xz[at + 1] == 0x01))
        ++at;
    EXPECT_LT(at + 2, header + header_size) << "no LZMA2 filter in the block header";
    xz.at(at + 2) = value;
    // The checksum covers the block header without its own last four bytes. Left stale, it would
    // spoil the header itself, and the case would no longer test the dictionary size.
    const uint32_t crc = lzma_crc32(xz.data() + header, header_size - 4, 0);
    for (int i = 0; i < 4; ++i)
        xz.at(header + header_size - 4 + i) = uint8_t(crc >> (8 * i));
    return xz;
}

// The bytes depend on the index alone, so each call gives the same image. The shifted term changes
// every 32 bytes and breaks up the plain multiples of 7: byte 33 is 231 ^ 1 = 230.
Bytes system_image() {
    Bytes b(20000);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = uint8_t((i * 7) ^ (i >> 5));
    return b;
}

class Unpack : public ::testing::Test {
protected:
    // Also called by hand between the cases of a table-driven test, so it must undo whatever a
    // case leaves: heap bounds, live count, CRC table, console text and reports.
    void SetUp() override {
        offset_table[SLOT_SCRATCH_END] = reinterpret_cast<uintptr_t>(&host_scratch_end);
        offset_table[SLOT_SCRATCH_START] = reinterpret_cast<uintptr_t>(&host_scratch_start);
        offset_table[SLOT_SCRATCH_CURSOR] = reinterpret_cast<uintptr_t>(&host_scratch_cursor);
        offset_table[SLOT_SCRATCH_LIVE] = reinterpret_cast<uintptr_t>(&host_scratch_live);
        offset_table[SLOT_IMAGE_DESTINATION] = reinterpret_cast<uintptr_t>(&host_destination);
        offset_table[SLOT_BOARD_NUMBER] = reinterpret_cast<uintptr_t>(&host_board_number);
        offset_table[SLOT_CRC32_LOOKUP] = reinterpret_cast<uintptr_t>(crc32_lookup);
        offset_table[SLOT_HALT_WITH_MESSAGE] = reinterpret_cast<uintptr_t>(&record_report);
        heap_.assign(SCRATCH_HEAP_SIZE, 0);
        host_scratch_start = reinterpret_cast<uintptr_t>(heap_.data());
        host_scratch_end = host_scratch_start + heap_.size();
        host_scratch_cursor = 0;
        host_scratch_live = 0;
        std::memset(crc32_lookup, 0, sizeof crc32_lookup);
        console_text.clear();
        reports.clear();
    }
    std::vector<uint8_t> heap_;
};

struct DecodeCase {
    const char *name;
    Bytes input;
    size_t room;           // output bytes available (canaries follow)
    uint32_t heap_size;    // 0: the full 64 KiB
    const char *message;   // nullptr: success
};

TEST_F(Unpack, DecoderResultsAndTheirMessages) {
    const Bytes image = system_image();
    const Bytes good = with_size_word(encode_xz(image, LZMA_CHECK_CRC32, LZMA_FILTER_ARM), uint32_t(image.size()));
    Bytes damaged = good;
    // The flipped bit lies far behind the magic bytes, so the stream gets past that test and fails
    // later.
    damaged[damaged.size() / 2] ^= 0x40;
    Bytes not_xz = good;
    not_xz[0] = 0;
    const char *corrupt = "XZ-compressed data is corrupt";
    const char *unsupported = "Input was encoded with settings that are not supported by this XZ decoder";
    // Dictionary byte 39 codes 3 GiB and 40 codes 4 GiB - 1. That 39 must succeed on the small
    // scratch heap shows that the decoder does not allocate the dictionary the stream asks for.
    const DecodeCase cases[] = {
        {"CRC-32 with the ARM branch converter", good, image.size(), 0, nullptr},
        {"check None, LZMA2 alone",
         with_size_word(encode_xz(image, LZMA_CHECK_NONE, LZMA_VLI_UNKNOWN), uint32_t(image.size())), image.size(), 0,
         nullptr},
        {"wrong magic", not_xz, image.size(), 0, "Input is not in the XZ format (wrong magic bytes)"},
        {"CRC-64 check", with_size_word(encode_xz(image, LZMA_CHECK_CRC64, LZMA_VLI_UNKNOWN), uint32_t(image.size())),
         image.size(), 0, unsupported},
        {"x86 branch converter",
         with_size_word(encode_xz(image, LZMA_CHECK_CRC32, LZMA_FILTER_X86), uint32_t(image.size())), image.size(), 0,
         unsupported},
        {"dictionary byte 39", with_size_word(with_dictionary_byte(encode_xz(image, LZMA_CHECK_CRC32, LZMA_FILTER_ARM), 39),
                                              uint32_t(image.size())),
         image.size(), 0, nullptr},
        {"dictionary byte 40", with_size_word(with_dictionary_byte(encode_xz(image, LZMA_CHECK_CRC32, LZMA_FILTER_ARM), 40),
                                              uint32_t(image.size())),
         image.size(), 0, unsupported},
        {"damaged block", damaged, image.size(), 0, corrupt},
        // A size word below the stream's size bounds the output: nothing is
        // written past it and the stream fails as corrupt.
        {"size word one byte short", with_size_word(encode_xz(image, LZMA_CHECK_CRC32, LZMA_FILTER_ARM),
                                                    uint32_t(image.size() - 1)),
         image.size() - 1, 0, corrupt},
        {"size word zero", with_size_word(encode_xz(image, LZMA_CHECK_CRC32, LZMA_FILTER_ARM), 0), 0, 0, corrupt},
        {"heap too small for the decoder", good, image.size(), 4096, "XZ decompressor ran out of memory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // gtest runs SetUp once for the whole test, so each case needs its own call. It also puts
        // back the heap end that a case with heap_size has lowered.
        SetUp();
        if (c.heap_size)
            host_scratch_end = host_scratch_start + c.heap_size;
        // The 64 extra bytes are canaries. They also give the case with no room a valid output
        // pointer.
        Bytes output(c.room + 64, 0xa5);
        const int32_t result = decode_xz_image(c.input.data(), uint32_t(c.input.size()), output.data(), record_report);
        if (c.message == nullptr) {
            EXPECT_EQ(result, 0);
            EXPECT_TRUE(reports.empty());
            EXPECT_EQ(0, std::memcmp(output.data(), image.data(), image.size()));
        } else {
            EXPECT_EQ(result, -1);
            // A failed ASSERT leaves the whole test, so the index below is never out of range, but
            // the remaining cases do not run.
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_EQ(reports[0], c.message);
        }
        for (size_t i = c.room; i < output.size(); ++i)
            ASSERT_EQ(output[i], 0xa5) << "written past the room at " << i;
        // Holds for the failing cases too: a block kept on an error path would stop the bump heap
        // from starting over.
        EXPECT_EQ(host_scratch_live, 0) << "every block released";
        // Checked even after wrong magic bytes, so the table has to be filled whether or not the
        // stream is accepted.
        EXPECT_EQ(crc32_lookup[1], 0x77073096u);
    }
}

TEST_F(Unpack, UnpackDriverStoresItsArgumentsAndReports) {
    const Bytes image = system_image();
    const Bytes input = with_size_word(encode_xz(image, LZMA_CHECK_CRC32, LZMA_FILTER_ARM), uint32_t(image.size()));
    // Unlike the slots set in SetUp, which hold addresses of variables, these two hold the bounds
    // of the input directly. The end lies behind the size word.
    offset_table[SLOT_PAYLOAD_START] = reinterpret_cast<uintptr_t>(input.data());
    offset_table[SLOT_INPUT_END] = reinterpret_cast<uintptr_t>(input.data() + input.size());
    Bytes destination(image.size());
    const uintptr_t heap_start = host_scratch_start, heap_end = host_scratch_end;
    // With the bounds at zero, the checks below can pass only if the driver stores its heap
    // arguments before it decodes.
    host_scratch_start = host_scratch_end = 0;  // the driver sets them

    EXPECT_EQ(unpack_system_image(reinterpret_cast<uintptr_t>(destination.data()), heap_start, heap_end, 0x183), 0);
    EXPECT_TRUE(destination == image);
    EXPECT_EQ(host_destination, reinterpret_cast<uintptr_t>(destination.data()));
    EXPECT_EQ(host_board_number, 0x183u);
    EXPECT_EQ(host_scratch_start, heap_start);
    EXPECT_EQ(host_scratch_end, heap_end);
    EXPECT_EQ(host_scratch_cursor, heap_start) << "the heap is empty again";
    EXPECT_EQ(console_text, "Uncompressing Tavro... done, booting the kernel.\n");
    EXPECT_TRUE(reports.empty());
}

TEST_F(Unpack, UnpackDriverHandsFailuresToTheHaltRoutine) {
    Bytes input = with_size_word(encode_xz(system_image(), LZMA_CHECK_CRC32, LZMA_FILTER_ARM), 20000);
    input[1] = 'x';
    offset_table[SLOT_PAYLOAD_START] = reinterpret_cast<uintptr_t>(input.data());
    offset_table[SLOT_INPUT_END] = reinterpret_cast<uintptr_t>(input.data() + input.size());
    Bytes destination(20000);
    // The recording halt routine returns, which the real one never does.
    unpack_system_image(reinterpret_cast<uintptr_t>(destination.data()), host_scratch_start, host_scratch_end, 0);
    // The decoder's specific message must come before the driver's general one, because a halt
    // routine that stops would show just the first.
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports[0], "Input is not in the XZ format (wrong magic bytes)");
    EXPECT_EQ(reports[1], "decompressor returned an error");
    // Tests for a prefix: rfind from position 0 can match only at the start. What the console
    // shows after it is left open.
    EXPECT_EQ(console_text.rfind("Uncompressing Tavro...", 0), 0u);
}

}  // namespace
