// The grammar of the "video=efifb:" request.

#include <gtest/gtest.h>

#include <string>

#include "uefi_loader.h"

// Found by argument-dependent lookup, so beside the record's type.
static std::ostream &operator<<(std::ostream &os, const graphics_mode_request &r)
{
    // The cast to int makes depth print as a number even if its type is a character-sized integer,
    // which a stream would otherwise write as a character.
    return os << "{kind " << r.kind << ", " << r.mode_or_width << ", " << r.height << ", format "
              << r.pixel_format << ", depth " << int(r.depth) << "}";
}

// EXPECT_EQ compares whole records through this, so a field that an item should have left alone
// counts as much as one that it sets.
static bool operator==(const graphics_mode_request &a, const graphics_mode_request &b)
{
    return a.kind == b.kind && a.mode_or_width == b.mode_or_width && a.height == b.height &&
           a.pixel_format == b.pixel_format && a.depth == b.depth;
}

namespace {

// What an earlier item left, to show which fields an item leaves alone.
const graphics_mode_request earlier = {MODE_REQUEST_LIST, 11, 22, 1, 33};

// The parser writes to the global mode_request, so it is reset after each test; otherwise one
// test's request would be the starting point of the next.
class ModeRequest : public ::testing::Test {
protected:
    void TearDown() override { mode_request = graphics_mode_request{}; }
};

// A "mode=" item changes the kind and the number only, while a resolution also resets format and
// depth, to -1 and 0 when no suffix names them. A rejected or empty item changes nothing and does
// not stop the items after it.
TEST_F(ModeRequest, Items)
{
    const uint32_t N = MODE_REQUEST_NUMBER, R = MODE_REQUEST_RESOLUTION, A = MODE_REQUEST_AUTO,
                   L = MODE_REQUEST_LIST;
    // Numbers follow C prefixes and wrap: 010 is octal 8, 09 is refused for its digit, and
    // 4294967297 is 2^32 + 1, so it becomes 1. Depth keeps eight bits: 288 - 256 = 32, and 256
    // becomes 0.
    struct {
        const char *text;
        graphics_mode_request expected; // starting from `earlier`
    } cases[] = {
        {"", earlier},
        {"mode=7", {N, 7, 22, 1, 33}},
        {"mode=", {N, 0, 22, 1, 33}},
        {"mode=,", {N, 0, 22, 1, 33}},
        {"mode=0x10", {N, 16, 22, 1, 33}},
        {"mode=010", {N, 8, 22, 1, 33}},
        {"mode=4294967297", {N, 1, 22, 1, 33}},
        {"mode=09", earlier},
        {"mode=12abc", earlier},
        {"mode=5x", earlier},
        {"MODE=1", earlier},
        {"mode 1", earlier},
        {"1024x768", {R, 1024, 768, -1, 0}},
        {"1024x768-rgb", {R, 1024, 768, 0, 0}},
        {"1024x768-bgr", {R, 1024, 768, 1, 0}},
        {"1024x768-24", {R, 1024, 768, -1, 24}},
        {"800x600-288", {R, 800, 600, -1, 32}},
        {"800x600-256", {R, 800, 600, -1, 0}},
        {"0x600", {R, 0, 600, -1, 0}},
        {"4294967296x1", {R, 0, 1, -1, 0}},
        {"1024X768", earlier},
        {"1024x768-", earlier},
        {"1024x768-rgb32", earlier},
        {"1024x768-RGB", earlier},
        {"1024x768x", earlier},
        {"1024x", earlier},
        {"1024xa", earlier},
        {"x768", earlier},
        {"-1024x768", earlier},
        {"auto", {A, 11, 22, 1, 33}},
        {"list", {L, 11, 22, 1, 33}},
        {"autox", earlier},
        {"AUTO", earlier},
        {"aut", earlier},
        {"mode=3,auto", {A, 3, 22, 1, 33}},
        {"1024x768,list", {L, 1024, 768, -1, 0}},
        {"auto,foo", {A, 11, 22, 1, 33}},
        {"foo,,1024x768", {R, 1024, 768, -1, 0}},
        {",,,", earlier},
        {"1024x768,mode=2,", {N, 2, 768, -1, 0}},
        {"mode=5x,auto", {A, 11, 22, 1, 33}},
        {"1024X768,640x480-bgr", {R, 640, 480, 1, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "'");
        mode_request = earlier;
        parse_mode_request(c.text);
        EXPECT_EQ(mode_request, c.expected);
    }
}

// The parser does not clear the request on entry: a later call overrides an earlier one, and a
// call without a valid item keeps what is there.
TEST_F(ModeRequest, CallsBuildOnEachOther)
{
    parse_mode_request("auto");
    parse_mode_request("800x600");
    // The outer parentheses keep the commas of the braced record from splitting the macro's
    // arguments.
    EXPECT_EQ(mode_request, (graphics_mode_request{MODE_REQUEST_RESOLUTION, 800, 600, -1, 0}));
    parse_mode_request("bogus");
    parse_mode_request("");
    EXPECT_EQ(mode_request.kind, MODE_REQUEST_RESOLUTION);
}

// The result is exactly 1 or 0. An empty prefix matches any text, even an empty one, and a text
// shorter than the prefix does not match.
TEST(TextStartsWith, CaseSensitivePrefix)
{
    EXPECT_EQ(text_starts_with("mode=1", "mode="), 1);
    EXPECT_EQ(text_starts_with("mode", "mode="), 0);
    EXPECT_EQ(text_starts_with("Mode=1", "mode="), 0);
    EXPECT_EQ(text_starts_with("", ""), 1);
    EXPECT_EQ(text_starts_with("rgb", ""), 1);
}

} // namespace
