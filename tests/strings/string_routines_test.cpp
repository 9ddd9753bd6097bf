// The project's memory and string routines against the C library, case by case.

#include "string_routines.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The C standard fixes only the sign of a comparison result, so both sides are reduced to -1, 0 or
// 1 before they are compared; -5 gives 0 - 1 = -1.
int sign(int v) { return (v > 0) - (v < 0); }

// a and b must be equally long: the test takes its length limit from a alone and reads b just as
// far.
struct MemoryCase {
    const char *name;
    std::vector<unsigned char> a;
    std::vector<unsigned char> b;
};

// The 0xff case catches a compare by little-endian words, where 0x00ff against 0xff00 would
// reverse the byte order's answer.
const MemoryCase memory_cases[] = {
    {"empty", {}, {}},
    {"equal", {1, 2, 3}, {1, 2, 3}},
    {"first differs", {1, 2, 3}, {2, 2, 3}},
    {"last differs", {1, 2, 3}, {1, 2, 4}},
    {"high bit is unsigned", {0x80}, {0x7f}},
    {"zero bytes inside", {0, 0, 1}, {0, 0, 2}},
    {"0xff vs 0", {0xff, 0}, {0, 0xff}},
};

TEST(MemoryRoutines, MemcmpAgreesWithLibrary)
{
    static const unsigned char none[1] = {0};
    for (const auto &c : memory_cases) {
        // An empty vector's data() may be null, which the C library may not be handed.
        const unsigned char *a = c.a.empty() ? none : c.a.data();
        const unsigned char *b = c.b.empty() ? none : c.b.data();
        // Each prefix is compared too, so "last differs" must give 0 up to n = 2 and turn negative
        // only at n = 3.
        for (size_t n = 0; n <= c.a.size(); n++) {
            EXPECT_EQ(sign(tavro_memcmp(a, b, n)), sign(memcmp(a, b, n)))
                << c.name << " n=" << n;
        }
    }
}

TEST(MemoryRoutines, MemcpyAndMemsetAtEveryAlignment)
{
    unsigned char src[64];
    // The factor 7 is odd, so all 64 bytes differ and a copy from a shifted source shows.
    for (size_t i = 0; i < sizeof src; i++)
        src[i] = static_cast<unsigned char>(i * 7 + 1);
    for (size_t off = 0; off < 8; off++) {
        // The furthest byte touched is at 7 + 48 - 1 = 54, inside both src and the 72-byte
        // buffers.
        for (size_t n : {size_t{0}, size_t{1}, size_t{3}, size_t{4}, size_t{31}, size_t{48}}) {
            unsigned char mine[72], theirs[72];
            // Both buffers start with the same fill and are compared whole, so a write before or
            // behind the target range fails as well.
            std::memset(mine, 0xa5, sizeof mine);
            std::memset(theirs, 0xa5, sizeof theirs);
            // off ^ 3 runs 3, 2, 1, 0, 7, 6, 5, 4, so source and destination offsets always differ
            // by an odd amount.
            EXPECT_EQ(tavro_memcpy(mine + off, src + (off ^ 3), n), mine + off);
            std::memcpy(theirs + off, src + (off ^ 3), n);
            EXPECT_EQ(0, std::memcmp(mine, theirs, sizeof mine)) << "memcpy off=" << off << " n=" << n;

            EXPECT_EQ(tavro_memset(mine + off, 0x1ff, n), mine + off);  // only the low byte counts
            std::memset(theirs + off, 0x1ff, n);
            EXPECT_EQ(0, std::memcmp(mine, theirs, sizeof mine)) << "memset off=" << off << " n=" << n;
        }
    }
}

// dst and src are offsets into one 40-byte buffer; each plus n must stay within 40.
struct MoveCase {
    const char *name;
    size_t dst;
    size_t src;
    size_t n;
};

// With the destination one above, a plain forward copy would smear byte 0 over the whole range;
// with it one below, a backward copy would smear the last byte.
const MoveCase move_cases[] = {
    {"length 0", 4, 0, 0},
    {"same place", 5, 5, 10},
    {"disjoint forward", 0, 20, 8},
    {"overlap, destination above by one", 1, 0, 16},
    {"overlap, destination above by three", 3, 0, 13},
    {"overlap, destination below by one", 0, 1, 16},
    {"overlap, destination below by five", 2, 7, 20},
    {"touching, destination right behind", 10, 0, 10},
    {"touching, destination right before", 0, 10, 10},
};

TEST(MemoryRoutines, MemmoveOverlapsBothWays)
{
    for (const auto &c : move_cases) {
        unsigned char mine[40], theirs[40];
        for (size_t i = 0; i < sizeof mine; i++)
            mine[i] = theirs[i] = static_cast<unsigned char>(i + 100);
        EXPECT_EQ(tavro_memmove(mine + c.dst, mine + c.src, c.n), mine + c.dst) << c.name;
        std::memmove(theirs + c.dst, theirs + c.src, c.n);
        EXPECT_EQ(0, std::memcmp(mine, theirs, sizeof mine)) << c.name;
    }
}

TEST(MemoryRoutines, MemchrFindsFirstWithinLength)
{
    const unsigned char data[] = {1, 0, 0x80, 2, 0x80, 0xff};
    // The sought value is converted to unsigned char, so 0x180 and -128 both mean 0x80, first
    // found at index 2 once n reaches 3.
    for (int ch : {0, 1, 2, 0x80, 0xff, 0x180, 3, -128}) {
        for (size_t n = 0; n <= sizeof data; n++) {
            EXPECT_EQ(tavro_memchr(data, ch, n), std::memchr(data, ch, n)) << "ch=" << ch << " n=" << n;
        }
    }
}

const char *const strings[] = {
    "", "a", "ab", "abc", "abd", "abcd", "b", "\x80", "\x7f", "hello world", "hello", "llo",
    "world", "o w", "aaab", "aab", "/chosen", "/", "memory@40000000", "memory",
};

TEST(StringRoutines, LengthsAgreeWithLibrary)
{
    for (const char *s : strings) {
        EXPECT_EQ(tavro_strlen(s), std::strlen(s)) << s;
        for (size_t max = 0; max <= std::strlen(s) + 2; max++)
            EXPECT_EQ(tavro_strnlen(s, max), strnlen(s, max)) << s << " max=" << max;
    }
}

TEST(StringRoutines, StrnlenStopsAtLimitWithoutTerminator)
{
    // Without a terminator, only the limit keeps the routine from reading past the array.
    const char unterminated[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(tavro_strnlen(unterminated, 4), 4u);
    EXPECT_EQ(tavro_strnlen(unterminated, 2), 2u);
    EXPECT_EQ(tavro_strnlen(unterminated, 0), 0u);
}

TEST(StringRoutines, ComparisonsAgreeWithLibrary)
{
    for (const char *a : strings) {
        for (const char *b : strings) {
            EXPECT_EQ(sign(tavro_strcmp(a, b)), sign(std::strcmp(a, b))) << a << " vs " << b;
            // "hello" and "hello world" tie up to n = 5 and differ at n = 6, where the terminator
            // meets the space.
            for (size_t n = 0; n <= 6; n++) {
                EXPECT_EQ(sign(tavro_strncmp(a, b, n)), sign(std::strncmp(a, b, n)))
                    << a << " vs " << b << " n=" << n;
            }
        }
    }
}

TEST(StringRoutines, SearchesAgreeWithLibrary)
{
    for (const char *s : strings) {
        // Searching for 0 must find the terminator itself. For 'o' in "hello world" the two
        // searches part: index 4 and index 7.
        for (int ch : {0, int{'a'}, int{'b'}, int{'o'}, int{'/'}, int{'@'}, 0x80 - 256, int{'z'}}) {
            EXPECT_EQ(tavro_strchr(s, ch), std::strchr(s, ch)) << s << " ch=" << ch;
            EXPECT_EQ(tavro_strrchr(s, ch), std::strrchr(s, ch)) << s << " ch=" << ch;
        }
        // EXPECT_EQ compares the pointers, not the text, so the position must match: "aab" in
        // "aaab" is found at index 1, after a partial match at 0, and an empty needle yields s.
        for (const char *needle : strings)
            EXPECT_EQ(tavro_strstr(s, needle), std::strstr(s, needle)) << s << " / " << needle;
    }
}

} // namespace
