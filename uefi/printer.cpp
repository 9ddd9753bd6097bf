// The loader's formatter. No division anywhere: decimal digits of 64-bit
// numbers come from base-10000 folding with multiply-and-shift quotients.
#include "printer.h"

#include <stddef.h>

#include "string_routines.h"

namespace {

// The output: bytes are stored while count is below size, counted always.
struct output {
    char *buffer;
    uint32_t size;
    // Runs on past size, so that the final value is the length of the whole output.
    uint32_t count;
};

void put_byte(output &out, char c)
{
    if (out.count < out.size)
        out.buffer[out.count] = c;
    out.count++;
}

void put_repeated(output &out, char c, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        put_byte(out, c);
}

void put_bytes(output &out, const char *bytes, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        put_byte(out, bytes[i]);
}

// Width or precision at the format position: digits, or '*' for the next
// argument; anything else gives 0 and is left in place.
int32_t read_field_number(const char **position, va_list *args)
{
    const char *p = *position;
    if (*p == '*') {
        *position = p + 1;
        // The list is reached through a pointer, so the caller's next va_arg continues after this
        // argument.
        return va_arg(*args, int32_t);
    }
    uint32_t value = 0;
    while (*p >= '0' && *p <= '9') {
        // Unsigned arithmetic lets an overlong number wrap instead of overflowing a signed type.
        value = value * 10 + static_cast<uint32_t>(*p - '0');
        p++;
    }
    *position = p;
    return static_cast<int32_t>(value);
}

// value / 10000 for value below 2^32 (exact over the group sums that occur).
inline uint32_t quotient_10000(uint32_t value)
{
    // The factor is 2^43 / 10000 rounded up. The rounding does not reach the quotient for the
    // largest sum put_decimal_digits can form, 65535 * (1 + 5536 + 7296 + 656) = 884001615. The
    // product needs 64 bits.
    return static_cast<uint32_t>((static_cast<uint64_t>(value) * 0x346DC5D7u) >> 43);
}

// Four decimal digits of value (below 10000) into the four bytes before end.
void put_four_digits(char *end, uint32_t value)
{
    for (int i = 0; i < 4; i++) {
        // 3277 / 32768 is just over a tenth, and close enough for four digits: 9999 * 3277 >> 15
        // is 999, which leaves the digit 9.
        uint32_t q = (value * 3277u) >> 15;
        *--end = static_cast<char>('0' + (value - q * 10));
        value = q;
    }
}

// value mod 10000 as four digits before end; returns value / 10000.
uint32_t put_digit_group(char *end, uint32_t value)
{
    uint32_t q = quotient_10000(value);
    put_four_digits(end, value - q * 10000);
    return q;
}

// The 20 decimal digits of value before end (leading zeros included).
void put_decimal_digits(char *end, uint64_t value)
{
    // Four 16-bit words keep every group sum within 32 bits. Each sum adds the words' shares of
    // one group of four decimal digits, using the split powers of two below.
    uint32_t w0 = static_cast<uint32_t>(value) & 0xffff;
    uint32_t w1 = static_cast<uint32_t>(value >> 16) & 0xffff;
    uint32_t w2 = static_cast<uint32_t>(value >> 32) & 0xffff;
    uint32_t w3 = static_cast<uint32_t>(value >> 48) & 0xffff;
    // 2^16 = 6 5536, 2^32 = 42 9496 7296, 2^48 = 281 4749 7671 0656.
    uint32_t s = w0 + 5536 * w1 + 7296 * w2 + 656 * w3;
    // The quotient carries into the next group, so groups must be made from the lowest up. For
    // 65536 only w1 is set, to 1: the first sum is 5536, its carry is 0, and the second sum is 6,
    // giving 0006 5536.
    s = put_digit_group(end, s) + 6 * w1 + 9496 * w2 + 7671 * w3;
    s = put_digit_group(end - 4, s) + 42 * w2 + 4749 * w3;
    s = put_digit_group(end - 8, s) + 281 * w3;
    s = put_digit_group(end - 12, s);
    // The top group needs no further split: the largest 64-bit value starts with 1844 here.
    put_four_digits(end - 16, s);
}

// Room for a 64-bit value in octal.
constexpr uint32_t digit_buffer_size = 22;

// Digits of value in the base (8, 10 or 16) at the end of buffer; returns
// how many there are (none for 0).
uint32_t make_digits(char *buffer, uint64_t value, uint32_t base, bool lower)
{
    static constexpr char hex_digits[] = "0123456789ABCDEF";
    char *end = buffer + digit_buffer_size;
    uint32_t n = 0;
    // Zero has no digits of its own; put_number's minimum precision supplies the "0".
    if (value == 0)
        return 0;
    if (base == 10) {
        put_decimal_digits(end, value);
        n = 20;
        // Drops leading zeros by shortening the count; the digits stay where they are. The value
        // is not 0, so the loop meets a digit to stop at.
        while (n > 0 && end[-static_cast<int32_t>(n)] == '0')
            n--;
        return n;
    }
    uint32_t shift = base == 8 ? 3 : 4;
    // Works because 8 and 16 are powers of two: the mask takes one digit and the shift removes it.
    uint64_t mask = base - 1;
    while (value != 0) {
        char c = hex_digits[value & mask];
        // Turns A to F into a to f; the characters 0 to 9 already have this bit set.
        if (lower)
            c = static_cast<char>(c | 0x20);
        end[-static_cast<int32_t>(++n)] = c;
        value >>= shift;
    }
    return n;
}

// UTF-8 length of the UTF-16 text, at most limit bytes, whole characters
// only; units receives the number of UTF-16 units they take.
uint32_t measure_utf16(const char16_t *text, uint32_t limit, uint32_t *units)
{
    uint32_t bytes = 0;
    uint32_t i = 0;
    for (;;) {
        // Nothing more fits: stop before reading a unit the caller may not own.
        if (bytes == limit)
            break;
        uint32_t unit = text[i];
        if (unit == 0)
            break;
        uint32_t n;
        uint32_t taken = 1;
        if (unit < 0x80) {
            n = 1;
        } else if (unit < 0x800) {
            n = 2;
        } else if (unit >= 0xd800 && unit <= 0xdbff) {
            // Tested before the next unit is read, so a text cut off by the precision is not read
            // past its end. With fewer than 4 bytes left the text ends here, even if the surrogate
            // turns out to be unpaired.
            if (limit - bytes < 4)
                break;
            uint32_t next = text[i + 1];
            if (next >= 0xdc00 && next <= 0xdfff) {
                n = 4;
                taken = 2;
            } else {
                // An unpaired surrogate is written as U+FFFD, which takes 3 bytes. The lengths
                // counted here must match what put_utf16 writes, or the padding would be wrong.
                n = 3;
            }
        } else {
            n = 3;
        }
        // A character that does not fit whole is left out: with a limit of 4, two 3-byte
        // characters give 3 bytes and one unit.
        if (n > limit - bytes)
            break;
        bytes += n;
        i += taken;
    }
    *units = i;
    return bytes;
}

// Writes the first units of a UTF-16 text as UTF-8. A character of several
// bytes that would not end before the buffer's last byte is not stored: a
// NUL goes where it would begin, so no part of a character is left.
void put_utf16(output &out, const char16_t *text, uint32_t units)
{
    uint32_t i = 0;
    while (i < units) {
        uint32_t code = text[i++];
        if (code >= 0xd800 && code <= 0xdbff && i < units && text[i] >= 0xdc00 && text[i] <= 0xdfff) {
            // Each surrogate carries 10 bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            code = 0x10000 + ((code - 0xd800) << 10) + (static_cast<uint32_t>(text[i]) - 0xdc00);
            i++;
        } else if (code >= 0xd800 && code <= 0xdfff) {
            code = 0xfffd;
        }
        char bytes[4];
        uint32_t n;
        if (code < 0x80) {
            put_byte(out, static_cast<char>(code));
            continue;
        } else if (code < 0x800) {
            bytes[0] = static_cast<char>(0xc0 | (code >> 6));
            n = 2;
        } else if (code < 0x10000) {
            bytes[0] = static_cast<char>(0xe0 | (code >> 12));
            n = 3;
        } else {
            bytes[0] = static_cast<char>(0xf0 | (code >> 18));
            n = 4;
        }
        // Each following byte takes the next 6 bits, highest first: U+20AC becomes E2 82 AC.
        for (uint32_t k = 1; k < n; k++)
            bytes[k] = static_cast<char>(0x80 | ((code >> (6 * (n - 1 - k))) & 0x3f));
        // The strict comparison keeps one byte free for the terminator.
        if (out.count < out.size && n < out.size - out.count) {
            put_bytes(out, bytes, n);
        } else {
            if (out.count < out.size)
                out.buffer[out.count] = '\0';
            // This brings count to size or beyond, so nothing later is stored after the NUL, while
            // the returned length still includes the character.
            out.count += n;
        }
    }
}

// For integers l reads the same 32 bits as none; it matters only for c and s, where it selects
// UTF-16.
enum class length_modifier { none, hh, h, l, ll };

struct conversion_spec {
    bool left;
    bool plus;
    bool space;
    bool alternate;
    bool zero;
    uint32_t width;
    int32_t precision; // -1: none
    length_modifier length;
};

// The largest precision an int32_t can hold, used when none is given, so that in practice the
// terminator ends the text.
constexpr uint32_t no_limit = 0x7fffffff;
constexpr char null_text[] = "(null)";

void put_padded_text(output &out, const conversion_spec &spec, const char *text, uint32_t n)
{
    uint32_t pad = spec.width > n ? spec.width - n : 0;
    if (!spec.left)
        put_repeated(out, ' ', pad);
    put_bytes(out, text, n);
    if (spec.left)
        put_repeated(out, ' ', pad);
}

// Width and limit count UTF-8 bytes, not characters. The text is measured before anything is
// written because padding on the left comes first.
void put_padded_utf16(output &out, const conversion_spec &spec, const char16_t *text, uint32_t limit)
{
    uint32_t units;
    uint32_t n = measure_utf16(text, limit, &units);
    uint32_t pad = spec.width > n ? spec.width - n : 0;
    if (!spec.left)
        put_repeated(out, ' ', pad);
    put_utf16(out, text, units);
    if (spec.left)
        put_repeated(out, ' ', pad);
}

void put_string(output &out, const conversion_spec &spec, const void *pointer, bool wide)
{
    uint32_t limit = spec.precision < 0 ? no_limit : static_cast<uint32_t>(spec.precision);
    if (pointer == nullptr) {
        // The substitute text is written whole or not at all: a null pointer with %.3s gives only
        // the padding.
        uint32_t n = limit >= 6 ? 6 : 0;
        put_padded_text(out, spec, null_text, n);
    } else if (wide) {
        put_padded_utf16(out, spec, static_cast<const char16_t *>(pointer), limit);
    } else {
        const char *text = static_cast<const char *>(pointer);
        // strnlen stops at the limit, so a text with a precision needs no terminator within that
        // many bytes.
        put_padded_text(out, spec, text, static_cast<uint32_t>(strnlen(text, limit)));
    }
}

// Takes spec by value because it alters the flags. The number is laid out as padding, sign,
// prefix, zeros, digits, with padding last when left-aligned.
void put_number(output &out, conversion_spec spec, char conversion, va_list *args)
{
    uint64_t value;
    char sign = 0;
    if (conversion == 'd' || conversion == 'i') {
        int64_t v;
        switch (spec.length) {
        // Arguments narrower than int arrive promoted, so they are fetched as 32 bits and then
        // cut: 300 with %hhd prints 44.
        case length_modifier::hh: v = static_cast<int8_t>(va_arg(*args, int32_t)); break;
        case length_modifier::h: v = static_cast<int16_t>(va_arg(*args, int32_t)); break;
        case length_modifier::ll: v = va_arg(*args, int64_t); break;
        default: v = va_arg(*args, int32_t); break;
        }
        value = static_cast<uint64_t>(v);
        if (v < 0) {
            // Negated as unsigned, so the most negative 64-bit value gives 2^63 without signed
            // overflow.
            value = 0 - value;
            sign = '-';
        } else if (spec.plus) {
            sign = '+';
        } else if (spec.space) {
            sign = ' ';
        }
        spec.alternate = false;
    } else if (conversion == 'p') {
        // A pointer-sized argument, of which 32 bits are shown.
        value = static_cast<uint32_t>(va_arg(*args, uintptr_t));
    } else {
        switch (spec.length) {
        case length_modifier::hh: value = static_cast<uint8_t>(va_arg(*args, uint32_t)); break;
        case length_modifier::h: value = static_cast<uint16_t>(va_arg(*args, uint32_t)); break;
        case length_modifier::ll: value = va_arg(*args, uint64_t); break;
        default: value = va_arg(*args, uint32_t); break;
        }
        if (conversion == 'u')
            spec.alternate = false;
    }

    uint32_t base = conversion == 'o' ? 8 : (conversion == 'd' || conversion == 'i' || conversion == 'u') ? 10 : 16;
    char digits[digit_buffer_size];
    uint32_t n = make_digits(digits, value, base, conversion != 'X');
    // The default of 1 makes zero print as "0", while an explicit precision of 0 prints no digit
    // for it. A pointer gets at least 8 digits.
    uint32_t precision = spec.precision >= 0 ? static_cast<uint32_t>(spec.precision) : conversion == 'p' ? 8 : 1;
    uint32_t field = precision > n ? precision : n;

    const char *prefix = nullptr;
    // Octal '#' asks for a leading zero, so one is added only if the precision has not already
    // made one: 8 prints as 010.
    if (spec.alternate && base == 8 && field == n)
        field++;
    if (spec.alternate && base == 16 && field != 0)
        prefix = conversion == 'X' ? "0X" : "0x";

    uint32_t taken = (sign ? 1 : 0) + (prefix ? 2 : 0);
    // Zero padding is done by widening the digit field, which puts the zeros after the sign or
    // prefix: -42 with %06d has taken 1 and field 5, giving -00042.
    if (spec.zero && spec.width > taken + field)
        field = spec.width - taken;
    uint32_t total = taken + field;
    uint32_t pad = spec.width > total ? spec.width - total : 0;

    if (!spec.left)
        put_repeated(out, ' ', pad);
    if (sign)
        put_byte(out, sign);
    if (prefix)
        put_bytes(out, prefix, 2);
    put_repeated(out, '0', field - n);
    // make_digits aligns the digits to the end of its buffer, so the first of them is n bytes
    // before that end.
    put_bytes(out, digits + digit_buffer_size - n, n);
    if (spec.left)
        put_repeated(out, ' ', pad);
}

} // namespace

int32_t vsnprintf(char *buffer, uint32_t size, const char *format, va_list arguments)
{
    output out = {buffer, size, 0};
    va_list args;
    // Works on a copy, so the caller's list is not advanced. The copy is also needed for passing
    // &args: where va_list is an array type, a parameter of that type has decayed to a pointer.
    va_copy(args, arguments);

    const char *p = format;
    while (*p != '\0') {
        if (*p != '%') {
            put_byte(out, *p++);
            continue;
        }
        p++;
        if (*p == '%') {
            put_byte(out, '%');
            p++;
            continue;
        }

        conversion_spec spec = {};
        // Flags may come in any order and repeat. A leading 0 is taken here, so it is never read
        // as part of the width.
        for (;; p++) {
            if (*p == '-')
                spec.left = true;
            else if (*p == '+')
                spec.plus = true;
            else if (*p == ' ')
                spec.space = true;
            else if (*p == '#')
                spec.alternate = true;
            else if (*p == '0')
                spec.zero = true;
            else
                break;
        }
        int32_t width = read_field_number(&p, &args);
        if (width < 0) {
            spec.left = true;
            // A negative '*' width means left alignment with its magnitude; the unsigned negation
            // also holds for the lowest int32_t.
            spec.width = 0 - static_cast<uint32_t>(width);
        } else {
            spec.width = static_cast<uint32_t>(width);
        }
        spec.precision = -1;
        if (*p == '.') {
            p++;
            int32_t precision = read_field_number(&p, &args);
            // A negative '*' precision counts as none, whereas a '.' with no digits gives 0.
            spec.precision = precision < 0 ? -1 : precision;
        }
        // Left alignment and an explicit precision each override the 0 flag; put_number relies on
        // this and checks only spec.zero.
        if (spec.left || spec.precision >= 0)
            spec.zero = false;
        if (*p == 'h') {
            p++;
            spec.length = length_modifier::h;
            if (*p == 'h') {
                p++;
                spec.length = length_modifier::hh;
            }
        } else if (*p == 'l') {
            p++;
            spec.length = length_modifier::l;
            if (*p == 'l') {
                p++;
                spec.length = length_modifier::ll;
            }
        }

        char conversion = *p;
        bool wide = spec.length == length_modifier::l;
        switch (conversion) {
        case 'c':
            if (wide) {
                // The added 0 ends the text for measure_utf16. A unit of 0 therefore writes
                // nothing but padding, whereas %c with 0 stores a NUL byte.
                char16_t unit[2] = {static_cast<char16_t>(va_arg(args, uint32_t)), 0};
                put_padded_utf16(out, spec, unit, no_limit);
            } else {
                char c = static_cast<char>(va_arg(args, uint32_t));
                put_padded_text(out, spec, &c, 1);
            }
            break;
        case 's':
            put_string(out, spec, va_arg(args, const void *), wide);
            break;
        case 'd':
        case 'i':
        case 'o':
        case 'u':
        case 'x':
        case 'X':
        case 'p':
            put_number(out, spec, conversion, &args);
            break;
        default:
            // An unknown conversion, or the end of the format, ends the output.
            goto end;
        }
        p++;
    }

end:
    va_end(args);
    // The terminator goes after the text, or into the last byte when the text was cut: 10 bytes of
    // output with size 8 put it at index 7.
    if (size != 0)
        buffer[out.count < size - 1 ? out.count : size - 1] = '\0';
    return static_cast<int32_t>(out.count);
}

int32_t snprintf(char *buffer, uint32_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int32_t count = vsnprintf(buffer, size, format, args);
    va_end(args);
    return count;
}
