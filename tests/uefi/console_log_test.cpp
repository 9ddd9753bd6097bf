// The console writers and the levelled log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_firmware.h"
#include "firmware.h"
#include "loader_options.h"
#include "log.h"

using fake::FakeFirmware;
using fake::service;

namespace {

// Gives each test its own fake firmware and a threshold of 7. The old threshold is read while the
// fixture is constructed, before SetUp overwrites it, and TearDown puts it back for later tests.
class ConsoleLog : public ::testing::Test {
protected:
    void SetUp() override { log_threshold = 7; }
    void TearDown() override { log_threshold = saved_threshold; }

    FakeFirmware fw;
    int32_t saved_threshold = log_threshold;
};

// Takes code units as numbers, so that surrogate halves can be written one by one.
std::u16string units(std::initializer_list<char16_t> list) { return std::u16string(list); }

} // namespace

// A message is shown when its level is below the threshold: debug appears at 8 but not at 7. The
// result counts the text without mark, prefix or added carriage return, so "hello\n" gives 6. A
// mark followed by anything but a level or the continuation sign is plain text and is printed and
// counted itself.
TEST_F(ConsoleLog, LevelsAgainstThreshold)
{
    struct {
        std::string format;
        int32_t threshold;
        std::string console;
        int32_t result;
    } cases[] = {
        {LOG_INFO "hello\n", 7, "EFI stub: hello\r\n", 6},
        {LOG_DEBUG "debug", 7, "", 0},
        {LOG_DEBUG "debug", 10, "EFI stub: debug", 5},
        {LOG_DEBUG "debug", 8, "EFI stub: debug", 5},
        {LOG_ERROR "error", 4, "EFI stub: error", 5},
        {LOG_WARNING "warning", 4, "", 0},
        {LOG_INFO "info", 4, "", 0},
        {LOG_LEVEL_MARK "0" "zero", 1, "EFI stub: zero", 4},
        {LOG_LEVEL_MARK "0" "zero", 0, "", 0},
        {LOG_CONT "cont", 0, "cont", 4},
        {LOG_CONT "cont", -1, "", 0},
        {"plain", 0, "plain", 5},
        {LOG_LEVEL_MARK "8x", 7, "\x01" "8x", 3},
        {LOG_LEVEL_MARK "9x", 7, "\x01" "9x", 3},
        {LOG_LEVEL_MARK "ax", 7, "\x01" "ax", 3},
        {LOG_LEVEL_MARK, 7, "\x01", 1},
        {LOG_ERROR, 7, "EFI stub: ", 0},
        {LOG_CONT, 7, "", 0},
    };
    for (const auto &c : cases) {
        fw.clear_console();
        log_threshold = c.threshold;
        EXPECT_EQ(log_message(c.format.c_str()), c.result) << c.format << " at " << c.threshold;
        EXPECT_EQ(fw.console_text(), c.console) << c.format << " at " << c.threshold;
    }
    EXPECT_TRUE(fw.violations().empty());
}

// "WARNING: at 50%" and the newline make 16; neither the prefix nor the carriage return is
// counted.
TEST_F(ConsoleLog, FormatsItsArgumentsAndCountsWithoutPrefix)
{
    EXPECT_EQ(log_message(LOG_WARNING "WARNING: %s %d%%\n", "at", 50), 16);
    EXPECT_EQ(fw.console_text(), "EFI stub: WARNING: at 50%\r\n");
}

// The limit of 255 applies to the formatted text, not to the prefix. From 256 on, the first 255
// characters are still shown, the marker follows and the result is -1.
TEST_F(ConsoleLog, LongMessagesAreCutAndMarked)
{
    struct {
        size_t length;
        bool levelled;
        int32_t result;
    } cases[] = {
        {255, false, 255},
        {255, true, 255},
        {256, false, -1},
        {256, true, -1},
        {1000, true, -1},
    };
    for (const auto &c : cases) {
        fw.clear_console();
        std::string text(c.length, 'x');
        int32_t result = c.levelled ? log_message(LOG_INFO "%s", text.c_str()) : log_message("%s", text.c_str());
        EXPECT_EQ(result, c.result) << c.length;
        std::string expected = (c.levelled ? "EFI stub: " : "") + text.substr(0, 255);
        if (c.length > 255)
            expected += "[Message truncated]\r\n";
        EXPECT_EQ(fw.console_text(), expected) << c.length;
    }
}

// Well-formed sequences become one code point, above 0xffff a surrogate pair: U+1F600 gives
// 0xd83d, 0xde00. In overlong, surrogate, out-of-range or cut-off sequences each byte becomes a
// unit of its own value, so e2 82 'A' gives three units and the 'A' is not swallowed.
TEST_F(ConsoleLog, Utf8DecodingTakesIllFormedBytesOneByOne)
{
    struct {
        std::string bytes;
        std::u16string expected;
    } cases[] = {
        {"\x7f", units({0x7f})},
        {"\xc2\x80", units({0x80})},
        {"\xc3\xa9", units({0xe9})},
        {"\xe2\x82\xac", units({0x20ac})},
        {"\xef\xbf\xbf", units({0xffff})},
        {"\xf0\x9f\x98\x80", units({0xd83d, 0xde00})},
        {"\xf4\x8f\xbf\xbf", units({0xdbff, 0xdfff})},
        {"\xc0\x80", units({0xc0, 0x80})},
        {"\xe0\x80\x80", units({0xe0, 0x80, 0x80})},
        {"\xf0\x80\x80\x80", units({0xf0, 0x80, 0x80, 0x80})},
        {"\xed\xa0\x80", units({0xed, 0xa0, 0x80})},
        {"\xf4\x90\x80\x80", units({0xf4, 0x90, 0x80, 0x80})},
        {"\x80", units({0x80})},
        {"\xbf" "a", units({0xbf, u'a'})},
        {"\xf8\x80", units({0xf8, 0x80})},
        {"\xfe\xff", units({0xfe, 0xff})},
        {"\xe2\x82", units({0xe2, 0x82})},
        {"\xe2\x82" "A", units({0xe2, 0x82, u'A'})},
        {"\xc3(", units({0xc3, u'('})},
        {"\xf0\x9f\x98", units({0xf0, 0x9f, 0x98})},
    };
    for (const auto &c : cases) {
        fw.clear_console();
        console_write_utf8(c.bytes.c_str());
        EXPECT_EQ(fw.console_units(), c.expected) << testing::PrintToString(c.bytes);
    }
}

// A piece is closed once it holds 126 units, and only a pair that must stay together may fill the
// 127th. After 125 letters "\r\n" still fits; after 126 it opens the next piece. Empty text makes
// no call.
TEST_F(ConsoleLog, PiecesOfAtMost127Units)
{
    const std::string line(125, 'a');
    struct {
        std::string text;
        std::vector<std::u16string> pieces;
    } cases[] = {
        {"", {}},
        {"a\nb", {u"a\r\nb"}},
        {"a\r\nb", {u"a\r\r\nb"}},
        {"\n\n", {u"\r\n\r\n"}},
        {std::string(200, 'z'), {std::u16string(126, u'z'), std::u16string(74, u'z')}},
        {std::string(126, 'z'), {std::u16string(126, u'z')}},
        {std::string(127, 'z'), {std::u16string(126, u'z'), u"z"}},
        {line + "\nx", {std::u16string(125, u'a') + u"\r\n", u"x"}},
        {line + "\xf0\x9f\x98\x80" "x", {std::u16string(125, u'a') + units({0xd83d, 0xde00}), u"x"}},
        {line + "b\nx", {std::u16string(125, u'a') + u"b", u"\r\nx"}},
    };
    for (const auto &c : cases) {
        fw.clear_console();
        console_write_utf8(c.text.c_str());
        EXPECT_EQ(fw.console_pieces(), c.pieces) << c.text.size() << " bytes";
        for (const auto &piece : fw.console_pieces())
            EXPECT_LE(piece.size(), 127u);
    }
    // The sum of the pieces expected over all ten rows, the empty one adding none.
    EXPECT_EQ(fw.calls(service::OutputString), 14u);
}

TEST_F(ConsoleLog, ConsoleStatusPassesUpFromUtf16Writer)
{
    fw.fail_call(service::OutputString, 1, EFI_DEVICE_ERROR);
    EXPECT_EQ(console_write_utf16(u"a"), EFI_DEVICE_ERROR);
    EXPECT_EQ(console_write_utf16(u"b"), EFI_SUCCESS);
    EXPECT_EQ(fw.console_units(), u"b");

    // The 8-bit writer and the log go on after a failed piece.
    fw.clear_console();
    // Prefix and text go out in separate calls: the first fails and loses "EFI stub: ", the second
    // still writes "text", and the result is 4 regardless.
    fw.fail_call(service::OutputString, 1, EFI_DEVICE_ERROR);
    EXPECT_EQ(log_message(LOG_INFO "text"), 4);
    EXPECT_EQ(fw.console_text(), "text");
}

// The log still returns its 12 characters when there is no console to write them to.
TEST_F(ConsoleLog, NoConsoleNoCrash)
{
    fw.system_table()->ConOut = nullptr;
    EXPECT_EQ(console_write_utf16(u"a"), EFI_UNSUPPORTED);
    EXPECT_EQ(log_message(LOG_ERROR "ERROR: lost\n"), 12);
}
