// The command line made from the load options, the option parser and the
// text routines beneath it.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_firmware.h"
#include "uefi_loader.h"

namespace {

void reset_option_globals()
{
    log_threshold = 7;
    no_initrd_loading = 0;
    no_virtual_map = 0;
    stop_early_pci_dma = 0;
    no_kaslr = 1;
    no_chunked_reads = 0;
    unused_option_flag = 0;
    mode_request = graphics_mode_request{};
}

// ---- character classes, blanks, numbers ------------------------------------------------

TEST(CharacterClasses, EveryByteHasItsClasses)
{
    struct range {
        unsigned first, last;
        uint8_t entry;
    };
    const range ranges[] = {
        {0x00, 0x08, 0x08}, {0x09, 0x0D, 0x28}, {0x0E, 0x1F, 0x08}, {0x20, 0x20, 0xA0}, {0x21, 0x2F, 0x10},
        {0x30, 0x39, 0x04}, {0x3A, 0x40, 0x10}, {0x41, 0x46, 0x41}, {0x47, 0x5A, 0x01}, {0x5B, 0x60, 0x10},
        {0x61, 0x66, 0x42}, {0x67, 0x7A, 0x02}, {0x7B, 0x7E, 0x10}, {0x7F, 0x7F, 0x08}, {0x80, 0x9F, 0x00},
        {0xA0, 0xA0, 0xA0}, {0xA1, 0xBF, 0x10}, {0xC0, 0xD6, 0x01}, {0xD7, 0xD7, 0x10}, {0xD8, 0xDE, 0x01},
        {0xDF, 0xF6, 0x02}, {0xF7, 0xF7, 0x10}, {0xF8, 0xFF, 0x02},
    };
    unsigned next = 0;
    for (const range &r : ranges) {
        ASSERT_EQ(r.first, next);
        for (unsigned c = r.first; c <= r.last; c++)
            EXPECT_EQ(character_class_table[c], r.entry) << "byte 0x" << std::hex << c;
        next = r.last + 1;
    }
    EXPECT_EQ(next, 256u);
}

TEST(CharacterClasses, SkipBlanksStopsAtFirstNonBlankOrEnd)
{
    const char text[] = "\t\n\v\f\r \xA0x";
    EXPECT_EQ(skip_blanks(text), text + 7);
    const char only_blanks[] = "  \t";
    EXPECT_EQ(skip_blanks(only_blanks), only_blanks + 3);
    const char none[] = "\x85 y"; // 0x85 is no blank here
    EXPECT_EQ(skip_blanks(none), none);
}

TEST(NumberReaders, ReadUnsigned)
{
    struct {
        const char *text;
        uint32_t base;
        uint64_t value;
        size_t end;
    } cases[] = {
        {"0x1f", 0, 31, 4},
        {"0X1F", 0, 31, 4},
        {"0x", 0, 0, 1},
        {"0xg", 0, 0, 1},
        {"017", 0, 15, 3},
        {"09", 0, 0, 1},
        {"0", 0, 0, 1},
        {"123abc", 0, 123, 3},
        {"", 0, 0, 0},
        {" 5", 0, 0, 0},
        {"-5", 10, 0, 0},
        {"+5", 10, 0, 0},
        {"18446744073709551615", 10, UINT64_MAX, 20},
        {"18446744073709551616", 10, 0, 20},
        {"18446744073709551617", 0, 1, 20},
        {"0x", 16, 0, 2},
        {"0X10", 16, 16, 4},
        {"ffFF", 16, 0xffff, 4},
        {"fg", 16, 15, 1},
        {"0x1f", 10, 0, 1},
        {"777", 8, 511, 3},
        {"78", 8, 7, 1},
        {"0x17", 8, 0, 1},
        {"1012", 2, 5, 3},
        {"1024x768", 10, 1024, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "' base " + std::to_string(c.base));
        const char *end = nullptr;
        EXPECT_EQ(read_unsigned(c.text, &end, c.base), c.value);
        EXPECT_EQ(end, c.text + c.end);
        EXPECT_EQ(read_unsigned(c.text, nullptr, c.base), c.value);
    }
}

TEST(NumberReaders, ReadSigned)
{
    struct {
        const char *text;
        int32_t value;
        size_t end;
    } cases[] = {
        {"-5", -5, 2},
        {"5", 5, 1},
        {"--5", 0, 1},
        {"-0x10", -16, 5},
        {"-", 0, 1},
        {"4294967295", -1, 10},
        {"4294967296", 0, 10},
        {"2147483648", INT32_MIN, 10},
        {"-2147483648", INT32_MIN, 11},
        {"-4294967297", -1, 11},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const char *end = nullptr;
        EXPECT_EQ(read_signed(c.text, &end, 0), c.value);
        EXPECT_EQ(end, c.text + c.end);
    }
}

TEST(NumberReaders, ReadListNumber)
{
    struct {
        const char *text;
        int result;
        int32_t number; // what is stored (the preset 77 when nothing is)
        size_t cursor;
    } cases[] = {
        {"", 0, 77, 0},
        {"5", 1, 5, 1},
        {"5x", 1, 5, 1},
        {"5,6", 2, 5, 2},
        {"5-9", 3, 5, 1},
        {"-5", 1, -5, 2},
        {"-5,", 2, -5, 3},
        {"0x10,", 2, 16, 5},
        {"x", 0, 0, 0},
        {"-", 0, 0, 1},
        {",5", 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const char *cursor = c.text;
        int32_t number = 77;
        EXPECT_EQ(read_list_number(&cursor, &number), c.result);
        EXPECT_EQ(number, c.number);
        EXPECT_EQ(cursor, c.text + c.cursor);
        cursor = c.text;
        EXPECT_EQ(read_list_number(&cursor, nullptr), c.result);
    }
    const char *null_text = nullptr;
    EXPECT_EQ(read_list_number(&null_text, nullptr), 0);
    EXPECT_EQ(null_text, nullptr);
}

TEST(NumberReaders, ReadNumberList)
{
    struct {
        const char *text;
        int32_t count;
        std::vector<int32_t> expected; // entry 0 (how many), then the entries read
        size_t stop;
    } cases[] = {
        {"1,3-5,7", 10, {5, 1, 3, 4, 5, 7}, 7},
        {"1,2,3", 3, {2, 1, 2}, 4},
        {"", 5, {0}, 0},
        {"4", 5, {1, 4}, 1},
        {"-3--1", 5, {3, -3, -2, -1}, 5},
        {"5-3", 5, {0, 5}, 2},
        {"9,x", 5, {1, 9, 0}, 2},
        // A range running past the array stores what fits and counts only that.
        {"1-10", 4, {3, 1, 2, 3}, 2},
        {"1,3-5,7", 0, {5}, 7},
        {"1-1000000,2", 0, {1000001}, 11},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "' count " + std::to_string(c.count));
        std::vector<int32_t> numbers(c.count == 0 ? 1 : c.count, -99);
        const char *stop = read_number_list(c.text, c.count, numbers.data());
        EXPECT_EQ(stop, c.text + c.stop);
        for (size_t i = 0; i < c.expected.size(); i++)
            EXPECT_EQ(numbers[i], c.expected[i]) << "entry " << i;
        for (size_t i = c.expected.size(); i < numbers.size(); i++)
            EXPECT_EQ(numbers[i], -99) << "entry " << i << " written";
    }
}

TEST(NumberReaders, ReadSizeWithSuffix)
{
    struct {
        const char *text;
        uint64_t size;
        size_t end;
    } cases[] = {
        {"4K", 4096, 2},          {"4k", 4096, 2},           {"1m", 1ull << 20, 2},  {"2G", 2ull << 30, 2},
        {"1t", 1ull << 40, 2},    {"1P", 1ull << 50, 2},     {"3e", 3ull << 60, 2},  {"16E", 0, 3},
        {"0x10k", 16ull << 10, 5}, {"12", 12, 2},            {"5Q", 5, 1},           {"K", 0, 1},
        {"010M", 8ull << 20, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const char *end = nullptr;
        EXPECT_EQ(read_size_with_suffix(c.text, &end), c.size);
        EXPECT_EQ(end, c.text + c.end);
        EXPECT_EQ(read_size_with_suffix(c.text, nullptr), c.size);
    }
}

// ---- splitting and lists ---------------------------------------------------------------

TEST(ArgumentSplitter, NamesValuesAndQuotes)
{
    struct {
        const char *text;
        const char *name;
        const char *value; // null: no value
        const char *rest;
    } cases[] = {
        {"name=\"a b\"", "name", "a b", ""},
        {"\"a b\"", "a b", nullptr, ""},
        {"\"a=b\"", "a", "b", ""},
        {"=x", "=x", nullptr, ""},
        {"a==b", "a", "=b", ""},
        {"\"a b\"=c", "a b\"", "c", ""},
        {"a=\"b", "a", "b", ""},
        {"a=\"x y\"z", "a", "x y\"z", ""},
        {"x\"y z\"w q", "x\"y z\"w", nullptr, "q"},
        {"efi= quiet", "efi", "", "quiet"},
        {"a=", "a", "", ""},
        {"\"\"", "", nullptr, ""},
        {"\"", "", nullptr, ""},
        {"a   b", "a", nullptr, "b"},
        {"a\tb", "a", nullptr, "b"},
        {"a\vb", "a", nullptr, "b"},
        {"a\fb", "a", nullptr, "b"},
        {"a\rb", "a", nullptr, "b"},
        {"a\xA0" "b", "a", nullptr, "b"},
        {"a\xC2\xA0" "b", "a\xC2", nullptr, "b"},
        {"a=1=2 \t b=3", "a", "1=2", "b=3"},
        {"\"--\" x", "--", nullptr, "x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<char> text(c.text, c.text + strlen(c.text) + 1);
        char *name = nullptr;
        char *value = reinterpret_cast<char *>(1);
        char *rest = split_next_argument(text.data(), &name, &value);
        EXPECT_STREQ(name, c.name);
        if (c.value) {
            ASSERT_NE(value, nullptr);
            EXPECT_STREQ(value, c.value);
        } else {
            EXPECT_EQ(value, nullptr);
        }
        EXPECT_STREQ(rest, c.rest);
        EXPECT_GE(rest, text.data());
        EXPECT_LT(rest, text.data() + text.size());
    }
}

TEST(ArgumentSplitter, WalksAWholeLine)
{
    char text[] = "a=1 \"b c\"  d=\"e f\" g";
    std::vector<std::pair<std::string, std::string>> seen;
    for (char *p = skip_blanks(text); *p;) {
        char *name, *value;
        p = split_next_argument(p, &name, &value);
        seen.emplace_back(name, value ? value : "<none>");
    }
    std::vector<std::pair<std::string, std::string>> expected = {
        {"a", "1"}, {"b c", "<none>"}, {"d", "e f"}, {"g", "<none>"}};
    EXPECT_EQ(seen, expected);
}

TEST(CommaLists, WholeElementsOnly)
{
    struct {
        const char *list;
        const char *word;
        int found;
    } cases[] = {
        {"novamap", "novamap", 1},    {"debug,novamap", "novamap", 1}, {"novamap,debug", "novamap", 1},
        {",,novamap", "novamap", 1},  {"novamap,", "novamap", 1},      {"novamap2", "novamap", 0},
        {"x-novamap", "novamap", 0},  {"nova", "novamap", 0},          {"NOVAMAP", "novamap", 0},
        {"", "novamap", 0},           {",,", "novamap", 0},            {"a,novamap2,novamap", "novamap", 1},
        {"no_disable_early_pci_dma", "disable_early_pci_dma", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(list_contains_word(c.list, c.word), c.found) << "'" << c.list << "' / " << c.word;
}

// ---- the option parser -----------------------------------------------------------------

class OptionParser : public ::testing::Test {
protected:
    void SetUp() override { reset_option_globals(); }
    void TearDown() override { reset_option_globals(); }
    fake::FakeFirmware fw;
};

struct option_state {
    int32_t threshold = 7;
    uint8_t no_initrd = 0;
    uint8_t novamap = 0;
    uint8_t pci_dma = 0;
    uint8_t nochunk = 0;
    uint32_t video_kind = MODE_REQUEST_NONE;
};

std::ostream &operator<<(std::ostream &os, const option_state &s)
{
    return os << "{threshold " << s.threshold << ", noinitrd " << int(s.no_initrd) << ", novamap "
              << int(s.novamap) << ", pci_dma " << int(s.pci_dma) << ", nochunk " << int(s.nochunk)
              << ", video " << s.video_kind << "}";
}

bool operator==(const option_state &a, const option_state &b)
{
    return a.threshold == b.threshold && a.no_initrd == b.no_initrd && a.novamap == b.novamap &&
           a.pci_dma == b.pci_dma && a.nochunk == b.nochunk && a.video_kind == b.video_kind;
}

option_state current_options()
{
    option_state s;
    s.threshold = log_threshold;
    s.no_initrd = no_initrd_loading;
    s.novamap = no_virtual_map;
    s.pci_dma = stop_early_pci_dma;
    s.nochunk = no_chunked_reads;
    s.video_kind = mode_request.kind;
    return s;
}

option_state with(void (*change)(option_state &))
{
    option_state s;
    change(s);
    return s;
}

TEST_F(OptionParser, OptionTable)
{
    struct {
        std::string text;
        option_state expected;
    } cases[] = {
        {"", {}},
        {"   ", {}},
        {"quiet", with([](option_state &s) { s.threshold = 4; })},
        {"  quiet  ", with([](option_state &s) { s.threshold = 4; })},
        {"quiet=0", with([](option_state &s) { s.threshold = 4; })},
        {"\"quiet\"", with([](option_state &s) { s.threshold = 4; })},
        {"Quiet QUIET =quiet quiet2", {}},
        {"-- quiet", {}},
        {"\"--\" quiet", {}},
        {"--=1 quiet", with([](option_state &s) { s.threshold = 4; })},
        {"quiet -- noinitrd", with([](option_state &s) { s.threshold = 4; })},
        {"noinitrd", with([](option_state &s) { s.no_initrd = 1; })},
        {"nokaslr", {}},
        {"dtb=board.dtb initrd=\\initrd.img", {}},
        {"efi", {}},
        {"efi=nochunk", with([](option_state &s) { s.nochunk = 1; })},
        {"efi=nochunk efi=", {}},
        {"efi=nochunk efi", with([](option_state &s) { s.nochunk = 1; })},
        {"efi=nochunk efi=debug", with([](option_state &s) { s.threshold = 10; })},
        {"efi=novamap", with([](option_state &s) { s.novamap = 1; })},
        {"efi=novamap efi=debug", with([](option_state &s) { s.novamap = 1; s.threshold = 10; })},
        {"efi=debug,novamap", with([](option_state &s) { s.novamap = 1; s.threshold = 10; })},
        {"efi=disable_early_pci_dma", with([](option_state &s) { s.pci_dma = 1; })},
        {"efi=no_disable_early_pci_dma,disable_early_pci_dma", {}},
        {"efi=disable_early_pci_dma efi=no_disable_early_pci_dma", {}},
        {"efi=disable_early_pci_dma efi=debug", with([](option_state &s) { s.pci_dma = 1; s.threshold = 10; })},
        {"efi=Debug,novamap2,x-novamap", {}},
        {"efi=,,debug,", with([](option_state &s) { s.threshold = 10; })},
        {"quiet efi=debug", with([](option_state &s) { s.threshold = 10; })},
        {"efi=debug quiet", with([](option_state &s) { s.threshold = 4; })},
        {"EFI=debug", {}},
        {"video=efifb:auto", with([](option_state &s) { s.video_kind = MODE_REQUEST_AUTO; })},
        {"video=efifb:list", with([](option_state &s) { s.video_kind = MODE_REQUEST_LIST; })},
        {"video=\"efifb:list\"", with([](option_state &s) { s.video_kind = MODE_REQUEST_LIST; })},
        {"video=efifb:", {}},
        {"video=efifb", {}},
        {"video", {}},
        {"video=vesafb:auto", {}},
        {"video=EFIFB:auto", {}},
        {"video=efifb:auto -- video=efifb:list", with([](option_state &s) { s.video_kind = MODE_REQUEST_AUTO; })},
        // Only the first 1,023 bytes are parsed.
        {std::string(1017, 'a') + " quiet", with([](option_state &s) { s.threshold = 4; })},
        {std::string(1018, 'a') + " quiet", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("'" + c.text.substr(0, 60) + "' (" + std::to_string(c.text.size()) + " bytes)");
        reset_option_globals();
        std::string copy = c.text;
        EXPECT_EQ(parse_loader_options(copy.c_str()), EFI_SUCCESS);
        EXPECT_EQ(current_options(), c.expected);
        EXPECT_EQ(no_kaslr, 1);
        EXPECT_EQ(unused_option_flag, 0);
        EXPECT_EQ(copy, c.text) << "the text was changed";
        EXPECT_TRUE(fw.live_allocations().empty()) << "working copy not freed";
    }
    EXPECT_EQ(fw.console_text(), "");
}

TEST_F(OptionParser, WorkingCopyIsLoaderDataOfTheTextLength)
{
    std::vector<fake::allocation> seen;
    fw.after_call(fake::service::AllocatePool, [&](unsigned, EFI_STATUS) { seen = fw.live_pool_blocks(); });
    ASSERT_EQ(parse_loader_options("quiet"), EFI_SUCCESS);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].type, (uint32_t)EfiLoaderData);
    EXPECT_EQ(seen[0].pool_size, 6u);

    std::string long_text(3000, 'x');
    ASSERT_EQ(parse_loader_options(long_text.c_str()), EFI_SUCCESS);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].pool_size, 1024u);
    EXPECT_EQ(fw.calls(fake::service::FreePool), 2u);
}

TEST_F(OptionParser, NullTextAndNoPool)
{
    EXPECT_EQ(parse_loader_options(nullptr), EFI_SUCCESS);
    EXPECT_EQ(fw.calls(fake::service::AllocatePool), 0u);

    fw.fail_call(fake::service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(parse_loader_options("quiet noinitrd efi=novamap"), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(current_options(), option_state{});
    EXPECT_EQ(fw.console_text(), "");
    EXPECT_EQ(fw.calls(fake::service::FreePool), 0u);
    EXPECT_TRUE(fw.live_allocations().empty());
}

TEST_F(OptionParser, VideoOptionsBuildOnEachOther)
{
    ASSERT_EQ(parse_loader_options("video=efifb:auto video=efifb:800x600"), EFI_SUCCESS);
    EXPECT_EQ(mode_request.kind, MODE_REQUEST_RESOLUTION);
    EXPECT_EQ(mode_request.mode_or_width, 800u);
    EXPECT_EQ(mode_request.height, 600u);
    // A later parse keeps what the earlier one left, as the two parses of the entry do.
    ASSERT_EQ(parse_loader_options("video=efifb:mode=3"), EFI_SUCCESS);
    EXPECT_EQ(mode_request.kind, MODE_REQUEST_NUMBER);
    EXPECT_EQ(mode_request.mode_or_width, 3u);
    EXPECT_EQ(mode_request.height, 600u);
}

TEST(OptionHooks, AdjustLoadOptionsAndUnusedFlag)
{
    char16_t text[] = u"quiet";
    VOID *options = text;
    UINT32 size = sizeof text;
    adjust_load_options(&options, &size);
    EXPECT_EQ(options, text);
    EXPECT_EQ(size, sizeof text);

    unused_option_flag = 1;
    EXPECT_EQ(unused_option_flag_is_clear(), 0);
    unused_option_flag = 0;
    EXPECT_EQ(unused_option_flag_is_clear(), 1);
}

// ---- the command line from the load options --------------------------------------------

class CommandLine : public ::testing::Test {
protected:
    void SetUp() override { reset_option_globals(); }
    void TearDown() override { reset_option_globals(); }

    // Converts and checks the pool block that holds the result.
    std::string convert(EFI_HANDLE image, uint32_t *size)
    {
        char *line = load_options_to_command_line(fw.loaded_image(image), size);
        if (!line)
            return "<null>";
        const fake::allocation *block = fw.pool_block(line);
        EXPECT_NE(block, nullptr);
        if (block) {
            EXPECT_EQ(block->type, (uint32_t)EfiLoaderData);
            EXPECT_EQ(block->pool_size, *size);
        }
        std::string text(line);
        EXPECT_LE(text.size() + 1, *size);
        fw.boot_services()->FreePool(line);
        return text;
    }

    fake::FakeFirmware fw;
};

std::u16string units(std::initializer_list<char16_t> list)
{
    return std::u16string(list);
}

TEST_F(CommandLine, Conversion)
{
    const std::string e_acute = "\xC3\xA9", euro = "\xE2\x82\xAC", grin = "\xF0\x9F\x98\x80",
                      replacement = "\xEF\xBF\xBD";
    struct {
        const char *name;
        std::u16string options;
        bool nul_terminated;
        std::string line;
        uint32_t size;
    } cases[] = {
        {"empty", u"", true, "", 1},
        {"plain", u"quiet efi=debug", true, "quiet efi=debug", 16},
        {"without NUL", u"quiet", false, "quiet", 6},
        {"line feed ends it", u"a\nb", true, "a", 2},
        {"line feed ends it inside quotes", u"\"a\nb\"", true, "\"a", 3},
        {"carriage return stays", u"a\r\nb", true, "a\r", 3},
        {"NUL in the middle", units({'a', 0, 'b'}), true, "a", 2},
        {"quotes stay", u"a=\"b c\"", true, "a=\"b c\"", 8},
        {"two-byte unit", u"\u00e9", true, e_acute, 3},
        {"three-byte unit", u"\u20ac", true, euro, 4},
        {"surrogate pair", u"\U0001F600", true, grin, 5},
        {"lone low surrogate", units({0xDC00, 'x'}), true, replacement + "x", 5},
        {"high surrogate before a letter", units({0xD800, 'x'}), true, replacement + "x", 5},
        {"two high surrogates", units({0xD800, 0xD801, 'x'}), true, replacement + replacement + "x", 8},
        {"high surrogate as last unit", units({'a', 'b', 0xD800}), false, "ab", 3},
        // Counted as three bytes, but the printer writes no character that
        // would end exactly on the precision.
        {"high surrogate before the NUL", units({'a', 'b', 0xD800}), true, "ab", 6},
        {"high surrogate before a line feed", units({'a', 0xD800, '\n'}), true, "a", 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EFI_HANDLE image = fw.add_loaded_image(c.options, nullptr, c.nul_terminated);
        uint32_t size = 0;
        EXPECT_EQ(convert(image, &size), c.line);
        EXPECT_EQ(size, c.size);
    }
    EXPECT_EQ(fw.console_text(), "");
    EXPECT_TRUE(fw.live_allocations().empty());
}

TEST_F(CommandLine, OddSizesAndNullOptions)
{
    struct {
        const char *name;
        std::vector<uint8_t> bytes;
        std::string line;
    } cases[] = {
        {"one byte", {'q'}, ""},
        {"odd last byte ignored", {'q', 0, 'u', 0, 'i'}, "qu"},
        {"no bytes", {}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EFI_HANDLE image = fw.add_loaded_image(u"");
        fw.set_raw_load_options(image, c.bytes);
        uint32_t size = 0;
        EXPECT_EQ(convert(image, &size), c.line);
        EXPECT_EQ(size, c.line.size() + 1);
    }

    // Null options with a size: nothing is read from them.
    EFI_HANDLE image = fw.add_loaded_image(u"");
    fw.loaded_image(image)->LoadOptions = nullptr;
    fw.loaded_image(image)->LoadOptionsSize = 10;
    uint32_t size = 0;
    EXPECT_EQ(convert(image, &size), "");
    EXPECT_EQ(size, 1u);
}

std::string repeat(const std::string &word, size_t times)
{
    std::string out;
    for (size_t i = 0; i < times; i++)
        out += word;
    return out;
}

TEST_F(CommandLine, LongLinesAreCutBeforeTheLastBlank)
{
    const std::string e_acute = "\xC3\xA9", grin = "\xF0\x9F\x98\x80";
    struct {
        const char *name;
        std::u16string options;
        std::string line;
        int cut; // length in the message, -1: no message
    } cases[] = {
        {"1,023 bytes stay whole", fake::utf16(std::string(1023, 'a')), std::string(1023, 'a'), -1},
        {"1,024 letters without a blank", fake::utf16(std::string(1024, 'a')), "", 0},
        {"cut on the blank that reaches the limit", fake::utf16(repeat("aaa ", 300)),
         repeat("aaa ", 255) + "aaa", 1023},
        {"cut before the last blank", fake::utf16(repeat("ab ", 400)), repeat("ab ", 340) + "ab", 1022},
        {"blank inside quotes is no cut point",
         fake::utf16("x \"" + std::string(10, 'a') + " " + std::string(1100, 'b') + "\""), "x", 1},
        {"two-byte character ending on 1,023", fake::utf16(std::string(1021, 'a') + e_acute),
         std::string(1021, 'a') + e_acute, -1},
        {"two-byte character reaching 1,024", fake::utf16("a " + std::string(1020, 'a') + e_acute), "a", 1},
        {"pair across the limit", fake::utf16(std::string(1020, 'a') + " " + grin), std::string(1020, 'a'),
         1020},
        {"tab is a cut point", fake::utf16("ab\t" + std::string(1100, 'c')), "ab", 2},
        {"no-break space is no cut point", fake::utf16("ab\xC2\xA0" + std::string(1100, 'c')), "", 0},
        {"line feed before the limit", fake::utf16(std::string(10, 'a') + "\n" + std::string(2000, 'b')),
         std::string(10, 'a'), -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fw.clear_console();
        EFI_HANDLE image = fw.add_loaded_image(c.options);
        uint32_t size = 0;
        EXPECT_EQ(convert(image, &size), c.line);
        EXPECT_EQ(size, c.line.size() + 1);
        if (c.cut < 0)
            EXPECT_EQ(fw.console_text(), "");
        else
            EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Command line is too long: truncated to " +
                                             std::to_string(c.cut) + " bytes\r\n");
    }
}

TEST_F(CommandLine, MeasuresTheRawOptionsFirst)
{
    fake::fake_tcg2 &tcg2 = fw.add_tcg2();
    std::u16string text = units({'q', 'u', 'i', 'e', 't', 0, 'd', 't', 'b', '=', 'x'});
    EFI_HANDLE image = fw.add_loaded_image(text, nullptr, false);
    uint32_t size = 0;
    EXPECT_EQ(convert(image, &size), "quiet");
    ASSERT_EQ(tcg2.extends.size(), 1u);
    const uint8_t *raw = reinterpret_cast<const uint8_t *>(text.data());
    EXPECT_EQ(tcg2.extends[0].data, std::vector<uint8_t>(raw, raw + 2 * text.size()));
    ASSERT_EQ(tcg2.extends[0].event.size(), 52u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&tcg2.extends[0].event[26])),
              "LOADED_IMAGE::LoadOptions");

    // One byte is measured although no unit is read; nothing when there is none.
    EFI_HANDLE one = fw.add_loaded_image(u"");
    fw.set_raw_load_options(one, {'x'});
    EXPECT_EQ(convert(one, &size), "");
    ASSERT_EQ(tcg2.extends.size(), 2u);
    EXPECT_EQ(tcg2.extends[1].data, std::vector<uint8_t>{'x'});

    EFI_HANDLE none = fw.add_loaded_image(u"", nullptr, false);
    EXPECT_EQ(convert(none, &size), "");
    EXPECT_EQ(tcg2.extends.size(), 2u);
}

TEST_F(CommandLine, NoPoolForTheLine)
{
    fake::fake_tcg2 &tcg2 = fw.add_tcg2();
    EFI_HANDLE image = fw.add_loaded_image(u"quiet");
    // The measurement takes the first pool block, the line the second.
    fw.fail_call(fake::service::AllocatePool, 2, EFI_OUT_OF_RESOURCES);
    uint32_t size = 1234;
    EXPECT_EQ(load_options_to_command_line(fw.loaded_image(image), &size), nullptr);
    EXPECT_EQ(size, 1234u);
    EXPECT_EQ(tcg2.extends.size(), 1u);
    EXPECT_TRUE(fw.live_allocations().empty());
}

} // namespace
