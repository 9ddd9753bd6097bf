// The loader's formatter: formats, flags, lengths, UTF-16 text, truncation.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

// The C library's formatter, the oracle for the conversions both share.
static int (*const libc_snprintf)(char *, size_t, const char *, ...) = &snprintf;

#include "printer.h"

namespace {

// The count is the formatter's return value and can exceed the text when output is cut: 1234567890
// in 8 bytes gives "1234567" with a count of 10. An embedded NUL also ends the text early.
struct formatted {
    std::string text; // the buffer's text up to its NUL
    int32_t count;
};

// An overrun is noticed within these 16 bytes; a stray write further out would not be seen here.
constexpr size_t guard_bytes = 16;
// The value must not be NUL: the buffer starts out filled with it, so a missing terminator cannot
// pass for one that was written.
constexpr char guard = '\x7e';

// Formats into a buffer of the given size followed by guard bytes, and
// fails the test when anything is written past the size.
formatted format_sized(uint32_t size, const char *format, ...)
{
    // The whole buffer is filled, not just its tail, so bytes the formatter leaves alone stay
    // recognizable.
    std::vector<char> buffer(size + guard_bytes, guard);
    va_list args;
    va_start(args, format);
    // With size 0 the formatter gets a null pointer, so it may count but must not store anything,
    // not even a terminator.
    int32_t count = vsnprintf(size ? buffer.data() : nullptr, size, format, args);
    va_end(args);
    for (size_t i = size; i < buffer.size(); i++)
        EXPECT_EQ(buffer[i], guard) << "byte " << i << " written past a buffer of " << size << " for " << format;
    std::string text;
    if (size != 0) {
        // The scan is bounded by size. If no NUL is found, n equals size, the expectation fails,
        // and the copy below still stays inside the buffer.
        size_t n = 0;
        while (n < size && buffer[n] != '\0')
            n++;
        EXPECT_LT(n, size) << "no terminator for " << format;
        text.assign(buffer.data(), n);
    }
    return {text, count};
}

// The lambda delays formatting until check_cases runs it, and captures nothing, so arguments have
// to be constants or objects with static storage. The format is part of the variadic list, which
// lets a call without further arguments compile. No expected text in these tables comes near 128
// bytes, so nothing is truncated.
#define FMT(...) [] { return format_sized(128, __VA_ARGS__); }

struct format_case {
    std::function<formatted()> run;
    std::string expected;
    int32_t count;
};

void check_cases(const std::vector<format_case> &cases)
{
    // Rows have no names, so failures are identified by index. The expectations do not stop the
    // loop, and one run can report several bad rows.
    for (size_t i = 0; i < cases.size(); i++) {
        formatted f = cases[i].run();
        EXPECT_EQ(f.text, cases[i].expected) << "case " << i;
        EXPECT_EQ(f.count, cases[i].count) << "case " << i;
    }
}

// The pair 0xd83d, 0xde00 encodes U+1F600: 0x10000 + (0x3d << 10) + 0x200. In UTF-8 that takes
// four bytes, f0 9f 98 80, so the string with its leading A is 5 bytes long.
const char16_t smiley[] = {0x0041, 0xd83d, 0xde00, 0};
const char16_t e_acute_a[] = {0x00e9, 0x0041, 0};
const char16_t e_acute[] = {0x00e9, 0};
const char16_t euro[] = {0x20ac, 0};
// Surrogates without a partner cannot be encoded and are expected to come out as U+FFFD, the bytes
// ef bf bd. In high_at_end the terminator stands where the partner would be, so the formatter must
// not step over it.
const char16_t lone_low[] = {0xdc00, u'a', 0};
const char16_t lone_high[] = {0xd800, u'a', 0};
const char16_t high_at_end[] = {0xd800, 0};
// These are typed pointers because the arguments pass through an ellipsis, where a plain NULL
// could go through as an integer.
const char16_t *const no_text = nullptr;
const char *const no_string = nullptr;

} // namespace

TEST(Printer, SignedDecimal)
{
    // Conflicting flags are resolved as in C: '-' cancels '0', '+' beats the space, and a
    // precision turns zero padding off. So "%05.2d" of 7 first becomes "07" and is then padded
    // with spaces to five characters. A zero with precision 0 yields no digits, though the width
    // still applies.
    check_cases({
        {FMT("%d", 0), "0", 1},
        {FMT("%i", 42), "42", 2},
        {FMT("%d", std::numeric_limits<int32_t>::min()), "-2147483648", 11},
        {FMT("%4d", -5), "  -5", 4},
        {FMT("%04d", -5), "-005", 4},
        {FMT("%-4d|", -5), "-5  |", 5},
        {FMT("%-04d|", 5), "5   |", 5},
        {FMT("%+d", 5), "+5", 2},
        {FMT("% d", 5), " 5", 2},
        {FMT("%+ d", 5), "+5", 2},
        {FMT("% 05d", 5), " 0005", 5},
        {FMT("%#d", 5), "5", 1},
        {FMT("%.3d", 7), "007", 3},
        {FMT("%.0d", 0), "", 0},
        {FMT("%5.0d|", 0), "     |", 6},
        {FMT("%05.2d", 7), "   07", 5},
        {FMT("%+.3d", -7), "-007", 4},
    });
}

TEST(Printer, UnsignedOctalHexAndPointer)
{
    // Pointers get at least 8 digits unless a precision says otherwise, and '#' adds the "0x" on
    // top of those 8. The %d after "%lp" and "%llp" proves that the modifiers do not change how
    // much is taken for the pointer. For octal, '#' adds a zero only when none leads already:
    // "%#.3o" of 8 is "010", not "0010".
    check_cases({
        {FMT("%u", 4294967295u), "4294967295", 10},
        {FMT("%+u % u", 5u, 6u), "5 6", 3},
        {FMT("%x", 255), "ff", 2},
        {FMT("%X", 255), "FF", 2},
        {FMT("%#x", 255), "0xff", 4},
        {FMT("%#X", 255), "0XFF", 4},
        {FMT("%#08x", 255), "0x0000ff", 8},
        {FMT("%#5x|", 1), "  0x1|", 6},
        {FMT("%-#6x|", 1), "0x1   |", 7},
        {FMT("%#x", 0), "0x0", 3},
        {FMT("%#.0x", 0), "", 0},
        {FMT("%o", 8), "10", 2},
        {FMT("%#o", 8), "010", 3},
        {FMT("%#o", 0), "0", 1},
        {FMT("%#.0o", 0), "0", 1},
        {FMT("%#.3o", 8), "010", 3},
        {FMT("%p", reinterpret_cast<void *>(0x1234)), "00001234", 8},
        {FMT("%#p", reinterpret_cast<void *>(0x1234)), "0x00001234", 10},
        {FMT("%lp %d", reinterpret_cast<void *>(0x1234), 7), "00001234 7", 10},
        {FMT("%llp %d", reinterpret_cast<void *>(0x1234), 7), "00001234 7", 10},
        {FMT("%.2p", reinterpret_cast<void *>(0x1234)), "1234", 4},
        {FMT("%12p|", reinterpret_cast<void *>(0xabcdef01)), "    abcdef01|", 13},
    });
}

TEST(Printer, LengthModifiers)
{
    // The short modifiers cut the value before printing: 0x12345 under %hu leaves 0x2345, which is
    // 9029, and 0x1ff under %hhd leaves 0xff, which is -1. The last row checks that a 64-bit
    // argument is consumed whole, since otherwise the %d after it would not read 3.
    check_cases({
        {FMT("%hhd", 0x1ff), "-1", 2},
        {FMT("%hhu", 0x1ff), "255", 3},
        {FMT("%hhx", 0x1234), "34", 2},
        {FMT("%hu", 0x12345), "9029", 4},
        {FMT("%hd", 0x8000), "-32768", 6},
        {FMT("%ld %lu", -1, 4294967295u), "-1 4294967295", 13},
        {FMT("%lld", std::numeric_limits<int64_t>::min()), "-9223372036854775808", 20},
        {FMT("%llu", std::numeric_limits<uint64_t>::max()), "18446744073709551615", 20},
        {FMT("%llx", 0x123456789abcdef0ull), "123456789abcdef0", 16},
        {FMT("%llo", std::numeric_limits<uint64_t>::max()), "1777777777777777777777", 22},
        {FMT("%lld|%d", 1ll << 40, 3), "1099511627776|3", 15},
    });
}

TEST(Printer, StarWidthAndPrecision)
{
    // A negative width taken from an argument means '-' plus its absolute value, so -6 pads 42 on
    // the right to six characters. A negative precision counts as none given.
    check_cases({
        {FMT("%*d|", -6, 42), "42    |", 7},
        {FMT("%*d", 6, 42), "    42", 6},
        {FMT("%-*d|", 3, 1), "1  |", 4},
        {FMT("%.*d", 3, 7), "007", 3},
        {FMT("%.*d", -1, 7), "7", 1},
        {FMT("%.*s", -1, "abc"), "abc", 3},
        {FMT("%*.*s|", 5, 2, "abc"), "   ab|", 6},
        {FMT("%.d", 0), "", 0},
    });
}

TEST(Printer, CharactersAndStrings)
{
    // Static because the lambdas made by FMT capture nothing. It has no NUL, so "%.2s" must stop
    // at the precision without looking at a third byte.
    static const char unterminated[2] = {'a', 'b'};
    // The text for a null pointer is printed whole or not at all: a precision of 6 shows "(null)",
    // while 5 shows nothing rather than "(null". The '0' flag pads characters and strings with
    // spaces.
    check_cases({
        {FMT("%c", 'A'), "A", 1},
        {FMT("%c", 0x141), "A", 1},
        {FMT("%3c", 'x'), "  x", 3},
        {FMT("%-3c|", 'x'), "x  |", 4},
        {FMT("%03c", 'x'), "  x", 3},
        {FMT("%s", "text"), "text", 4},
        {FMT("%5s|", "ab"), "   ab|", 6},
        {FMT("%-5s|", "ab"), "ab   |", 6},
        {FMT("%05s", "ab"), "   ab", 5},
        {FMT("%.3s", "abcdef"), "abc", 3},
        {FMT("%.2s", unterminated), "ab", 2},
        {FMT("%s", no_string), "(null)", 6},
        {FMT("%.5s", no_string), "", 0},
        {FMT("%.6s", no_string), "(null)", 6},
        {FMT("%8s", no_string), "  (null)", 8},
        {FMT("%ls", no_text), "(null)", 6},
        {FMT("%.5ls", no_text), "", 0},
    });

    // With a precision, neither kind of string needs a terminator.
    std::vector<char> narrow = {'h', 'i'};
    // Both vectors hold exactly two units, so reading on for a terminator would leave their
    // storage.
    std::vector<char16_t> wide = {u'h', u'i'};
    EXPECT_EQ(format_sized(16, "%.*s", 2, narrow.data()).text, "hi");
    EXPECT_EQ(format_sized(16, "%.*ls", 2, wide.data()).text, "hi");

    // %c of 0 stores and counts a NUL byte.
    std::vector<char> buffer(8, guard);
    // Uses its own buffer because format_sized ends its text at the first NUL. The count of 3
    // covers the stored NUL but not the terminator behind the b.
    EXPECT_EQ(snprintf(buffer.data(), 8, "a%cb", 0), 3);
    EXPECT_EQ(std::string(buffer.data(), 4), std::string("a\0b\0", 4));
}

TEST(Printer, Utf16TextBecomesUtf8)
{
    // Width and precision count UTF-8 bytes, not characters. "%.4ls" of the smiley string gives
    // just "A", since the next character needs four more bytes, and "%6ls" puts four spaces before
    // a two-byte letter. %lc keeps 16 bits of its argument and, unlike %c, stores nothing for 0.
    // One literal is split before its A because the hex escape would otherwise absorb that letter.
    check_cases({
        {FMT("%lc", 0), "", 0},
        {FMT("%lc", 0xe9), "\xc3\xa9", 2},
        {FMT("%lc", 0x20ac), "\xe2\x82\xac", 3},
        {FMT("%lc", 0xd800), "\xef\xbf\xbd", 3},
        {FMT("%lc", 0x10041), "A", 1},
        {FMT("%3lc|", 0xe9), " \xc3\xa9|", 4},
        {FMT("%ls", smiley), "A\xf0\x9f\x98\x80", 5},
        {FMT("%.4ls", smiley), "A", 1},
        {FMT("%.5ls", smiley), "A\xf0\x9f\x98\x80", 5},
        {FMT("%.3ls", e_acute_a), "\xc3\xa9" "A", 3},
        {FMT("%.1ls", e_acute), "", 0},
        {FMT("%6ls|", e_acute), "    \xc3\xa9|", 7},
        {FMT("%-4ls|", e_acute), "\xc3\xa9  |", 5},
        {FMT("%ls", lone_low), "\xef\xbf\xbd" "a", 4},
        {FMT("%ls", lone_high), "\xef\xbf\xbd" "a", 4},
        {FMT("%ls", high_at_end), "\xef\xbf\xbd", 3},
        {FMT("%.3ls", lone_high), "", 0},
    });
}

TEST(Printer, TruncationKeepsTheC99Count)
{
    // The count is the full length, however little fits. Once a character does not fit, nothing
    // after it is stored: with 5 bytes, "%lsxy" of the smiley string keeps "A" and drops x and y,
    // although both would have fitted, and still counts 7.
    check_cases({
        {[] { return format_sized(8, "%d", 1234567890); }, "1234567", 10},
        {[] { return format_sized(0, "%d", 1234567890); }, "", 10},
        {[] { return format_sized(1, "%c", 'x'); }, "", 1},
        {[] { return format_sized(5, "%10s|", "a"); }, "    ", 11},
        // A character of several bytes is stored whole or not at all.
        {[] { return format_sized(3, "%ls", euro); }, "", 3},
        {[] { return format_sized(4, "%ls", euro); }, "\xe2\x82\xac", 3},
        {[] { return format_sized(3, "ab%ls", e_acute); }, "ab", 4},
        {[] { return format_sized(4, "ab%ls", e_acute); }, "ab", 4},
        {[] { return format_sized(5, "ab%lsc", e_acute); }, "ab\xc3\xa9", 5},
        {[] { return format_sized(6, "%ls", smiley); }, "A\xf0\x9f\x98\x80", 5},
        {[] { return format_sized(5, "%ls", smiley); }, "A", 5},
        {[] { return format_sized(5, "%lsxy", smiley); }, "A", 7},
    });
}

TEST(Printer, UnknownConversionEndsTheOutput)
{
    // The size of an argument behind an unknown conversion cannot be known, so later arguments
    // could not be located either. Output and count therefore both end where the bad conversion
    // begins. The same holds for stacked modifiers such as "hhh", and for a format that ends in
    // the middle of a conversion.
    check_cases({
        {FMT("%%"), "%", 1},
        {FMT("a%%b%%"), "a%b%", 4},
        {FMT("%5%"), "", 0},
        {FMT("ab%fcd", 1.0), "ab", 2},
        {FMT("ab%n"), "ab", 2},
        {FMT("ab%zd", 1), "ab", 2},
        {FMT("ab%Lf", 1.0), "ab", 2},
        {FMT("ab%jd", 1), "ab", 2},
        {FMT("ab%hhhd", 1), "ab", 2},
        {FMT("ab%llld", 1), "ab", 2},
        {FMT("ab%lhd", 1), "ab", 2},
        {FMT("abc%"), "abc", 3},
        {FMT("x%-08.3"), "x", 1},
    });
}

// Decimal digits come from base-10000 folding: compare with the standard
// library over the boundaries of every group and many other values.
TEST(Printer, DecimalDigitsOfAny64BitValue)
{
    std::vector<uint64_t> values;
    // Crosses from one group of four digits to two at 10000, and covers each value of the low
    // group, including those with leading zeros such as 10007.
    for (uint64_t v = 0; v < 20000; v++)
        values.push_back(v);
    // p ends at 10^18, so p * 10 reaches 10^19, which still fits in 64 bits. A negative d is
    // converted to unsigned, and the addition wraps round to the intended value just below the
    // power of ten.
    for (uint64_t p = 1; p <= 10000000000000000000ull / 10; p *= 10)
        for (int64_t d = -2; d <= 2; d++)
            values.push_back(p * 10 + d);
    // Powers of two and their neighbours include 2^32 - 1 and 2^63, the limits of the 32-bit and
    // the signed 64-bit range.
    for (int bit = 0; bit < 64; bit++)
        for (int64_t d = -1; d <= 1; d++)
            values.push_back((1ull << bit) + d);
    // The seed is fixed, so a failure can be repeated. The multiplication is meant to wrap, and
    // the varying shift spreads the values from a few bits up to the full 64.
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (int i = 0; i < 20000; i++) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        values.push_back(x >> (i % 64));
    }
    values.push_back(std::numeric_limits<uint64_t>::max());

    // The longest result is 20 characters plus the terminator, so no value is truncated here.
    char mine[32];
    for (uint64_t v : values) {
        ASSERT_EQ(snprintf(mine, sizeof mine, "%llu", v), static_cast<int32_t>(std::to_string(v).size()));
        ASSERT_EQ(std::string(mine), std::to_string(v));
        // The same bits read as signed: values from 2^63 up become negative, which covers the
        // minus sign and the smallest int64_t.
        int64_t s = static_cast<int64_t>(v);
        snprintf(mine, sizeof mine, "%lld", s);
        ASSERT_EQ(std::string(mine), std::to_string(s));
        // %u takes a 32-bit argument, so larger values are left out instead of being cut and
        // compared with the wrong text.
        if (v <= 0xffffffffu) {
            snprintf(mine, sizeof mine, "%u", static_cast<uint32_t>(v));
            ASSERT_EQ(std::string(mine), std::to_string(v));
        }
    }
}

// Every flag combination, width and precision of the integer conversions
// agrees with C99, apart from '#' with a hexadecimal 0, which here still
// gets its "0x".
TEST(Printer, IntegerLayoutMatchesC99)
{
    // The lists multiply to 13 * 4 * 6 * 6 * 7 = 13104 combinations, less the 192 skipped below.
    const char *const flag_sets[] = {"", "-", "+", " ", "#", "0", "-0", "+0", " 0", "#0", "-#", "+ ", "-+ #0"};
    const char *const widths[] = {"", "1", "5", "12"};
    const char *const precisions[] = {"", ".", ".0", ".1", ".4", ".10"};
    const char conversions[] = {'d', 'i', 'u', 'o', 'x', 'X'};
    // Each value is passed as a plain int, so no length modifier is needed. Under the unsigned
    // conversions -1 becomes 0xffffffff, the longest octal number here with 11 digits.
    const int32_t values[] = {0, 1, -1, 42, 0x7fffffff, static_cast<int32_t>(0x80000000u), 0xbeef};
    for (const char *flags : flag_sets)
        for (const char *width : widths)
            for (const char *precision : precisions)
                for (char conversion : conversions)
                    for (int32_t value : values) {
                        if (value == 0 && (conversion == 'x' || conversion == 'X') && std::string(flags).find('#') != std::string::npos)
                            continue;
                        std::string format = std::string("%") + flags + width + precision + conversion;
                        // The longest output is 12 characters, for example "0x" with ten digits,
                        // so truncation plays no part in this comparison.
                        char expected[64], mine[64];
                        // This pointer was bound before printer.h was included, so it reaches the
                        // C library, whereas the call after it goes to the loader's formatter.
                        int n = libc_snprintf(expected, sizeof expected, format.c_str(), value);
                        int32_t m = snprintf(mine, sizeof mine, format.c_str(), value);
                        ASSERT_EQ(std::string(mine), std::string(expected)) << format << " of " << value;
                        ASSERT_EQ(m, n) << format;
                    }
}
