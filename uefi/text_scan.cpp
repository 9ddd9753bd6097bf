/*
 * Turns NUL-terminated option text into numbers, classifying each byte through one lookup table.
 * The digit loop sits in read_unsigned alone; the list and suffix readers look at the byte where
 * it stopped to decide what comes next. No state is kept between calls: progress travels through
 * the end pointer or the caller's cursor. The number readers do not pass blanks, so a caller that
 * allows them has to use skip_blanks first.
 */
#include "text_scan.h"

// Entry 0 must stay neither blank nor number character: the scanning loops have no other check
// that stops them at the terminating NUL.
const uint8_t character_class_table[256] = {
    0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x28, 0x28, 0x28, 0x28, 0x28, 0x08, 0x08,  // 0x00
    0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08,  // 0x10
    0xa0, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0x20
    0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0x30
    0x10, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,  // 0x40
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0x50
    0x10, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,  // 0x60
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x10, 0x10, 0x10, 0x10, 0x08,  // 0x70
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0x80
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0x90
    0xa0, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0xA0
    0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0xB0
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,  // 0xC0
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x10, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x02,  // 0xD0
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,  // 0xE0
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x10, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,  // 0xF0
};

const char *skip_blanks(const char *text)
{
    while (is_blank(*text))
        text++;
    return text;
}

// Value of a number character: '0'-'9' 0 to 9, letters 10 to 15.
static uint32_t number_char_value(char c)
{
    if (is_decimal_digit(c))
        return (uint32_t)(c - '0');
    // Setting bit 0x20 folds upper case onto lower, so 'B' and 'b' both give 11. Valid only for
    // bytes that passed is_number_char.
    return (uint32_t)((c | 0x20) - 'a') + 10;
}

static bool is_hex_prefix(const char *text)
{
    return text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

uint64_t read_unsigned(const char *text, const char **end, uint32_t base)
{
    if (base == 0) {
        // In "0xg" no number character follows the prefix, so the octal branch reads the 0 and
        // stops on the x.
        if (is_hex_prefix(text) && is_number_char(text[2])) {
            text += 2;
            base = 16;
        } else if (text[0] == '0') {
            base = 8;
        } else {
            base = 10;
        }
    } else if (base == 16 && is_hex_prefix(text)) {
        text += 2;
    }

    uint64_t number = 0;
    while (is_number_char(*text)) {
        uint32_t value = number_char_value(*text);
        // Hex letters pass is_number_char in every base, so this check ends "12ab" at the a in
        // decimal, and "09" at the 9 in octal.
        if (value >= base)
            break;
        number = number * base + value;
        text++;
    }
    if (end)
        *end = text;
    return number;
}

int32_t read_signed(const char *text, const char **end, uint32_t base)
{
    // Negating as unsigned keeps "-2147483648" free of signed overflow.
    if (*text == '-')
        return (int32_t)(0u - (uint32_t)read_unsigned(text + 1, end, base));
    return (int32_t)(uint32_t)read_unsigned(text, end, base);
}

int read_list_number(const char **cursor, int32_t *number)
{
    const char *text = *cursor;
    if (!text || !*text)
        return 0;

    bool negative = false;
    if (*text == '-') {
        negative = true;
        text++;
    }
    const char *end;
    uint32_t value = (uint32_t)read_unsigned(text, &end, 0);
    if (negative)
        value = 0u - value;
    if (number)
        *number = (int32_t)value;
    *cursor = end;

    // text is already behind a leading '-', so a lone '-' returns 0 too, but with the cursor moved
    // past it.
    if (end == text)
        return 0;
    if (*end == ',') {
        *cursor = end + 1;
        return 2;
    }
    if (*end == '-')
        return 3;
    return 1;
}

const char *read_number_list(const char *text, int32_t count, int32_t *numbers)
{
    const char *cursor = text;
    // Wide enough that ranges of any 32-bit bounds cannot wrap it.
    int64_t i = 1;

    while (i < count || count == 0) {
        // When only counting, numbers[0] serves as scratch space until the total overwrites it.
        int32_t *target = count == 0 ? &numbers[0] : &numbers[i];
        int r = read_list_number(&cursor, target);
        if (r == 0)
            break;
        if (r == 3) {
            // A range: the upper bound is read again as the next number.
            int32_t lower = *target;
            cursor++;
            int32_t upper = read_signed(cursor, nullptr, 0);
            // A descending range ends the list; its lower bound was written but is not counted.
            if (upper < lower)
                break;
            if (count != 0) {
                int64_t room = count - i;
                int64_t span = (int64_t)upper - lower;
                for (int64_t k = 0; k < span && k < room; k++)
                    target[k] = (int32_t)(lower + k);
            }
            // The upper bound is left for the next pass. For "1-3" at i = 1, the loop stores 1 and
            // 2, i becomes 2 here and 3 below, and the next pass stores 3 in numbers[3].
            i += (int64_t)upper - lower - 1;
            // Count only what the array holds.
            if (count != 0 && i > count - 1)
                i = count - 1;
        }
        i++;
        if (r == 1)
            break;
    }
    numbers[0] = (int32_t)(i - 1);
    return cursor;
}

uint64_t read_size_with_suffix(const char *text, const char **end)
{
    const char *after;
    uint64_t size = read_unsigned(text, &after, 0);
    uint32_t shift = 0;
    switch (*after | 0x20) {
    case 'k': shift = 10; break;
    case 'm': shift = 20; break;
    case 'g': shift = 30; break;
    case 't': shift = 40; break;
    case 'p': shift = 50; break;
    case 'e': shift = 60; break;
    default: break;
    }
    if (shift) {
        // "4K" gives 4 << 10 = 4096. Bits shifted past 64 are lost, so "16E" gives 0.
        size <<= shift;
        after++;
    }
    if (end)
        *end = after;
    return size;
}
