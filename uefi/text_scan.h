// Character classes, blank skipping and the number readers of the option
// parser and the graphics request.
#pragma once

#include <stdint.h>

// Class bits of character_class_table, indexed by a byte's Latin-1 value.
enum : uint8_t {
    CHAR_UPPER = 0x01,
    CHAR_LOWER = 0x02,
    CHAR_DIGIT = 0x04,
    CHAR_CONTROL = 0x08,
    CHAR_PUNCT = 0x10,
    CHAR_BLANK = 0x20,      // tab, LF, VT, FF, CR, space, 0xA0
    CHAR_HEX_LETTER = 0x40, // 'A'-'F', 'a'-'f' (not the digits)
    CHAR_HARD_BLANK = 0x80,
};

extern const uint8_t character_class_table[256];

inline bool is_blank(char c)
{
    return (character_class_table[(uint8_t)c] & CHAR_BLANK) != 0;
}

inline bool is_decimal_digit(char c)
{
    return (character_class_table[(uint8_t)c] & CHAR_DIGIT) != 0;
}

// '0'-'9', 'A'-'F' or 'a'-'f'.
inline bool is_number_char(char c)
{
    return (character_class_table[(uint8_t)c] & (CHAR_DIGIT | CHAR_HEX_LETTER)) != 0;
}

// The first byte of text that is no blank (at most its terminating NUL).
const char *skip_blanks(const char *text);
inline char *skip_blanks(char *text)
{
    return const_cast<char *>(skip_blanks(static_cast<const char *>(text)));
}

// Reads digits of base from the start of text. Base 0 takes "0x"/"0X" before
// a number character as hexadecimal, any other leading '0' as octal, else
// decimal; base 16 passes a leading "0x"/"0X". No blank is passed and no sign
// read; the value wraps modulo 2^64. *end (when given) receives the first
// byte not taken; the result is 0 when no digit was taken.
uint64_t read_unsigned(const char *text, const char **end, uint32_t base);

// read_unsigned's low 32 bits as a signed number, negated after a leading '-'.
int32_t read_signed(const char *text, const char **end, uint32_t base);

// One element of a number list at *cursor: an optional '-' and a number in
// base 0, whose low 32 bits (negated after the '-') go to *number when given.
// Returns 0 for a null or empty text (cursor unchanged) or when no digit was
// read; 2 when a ',' follows (the cursor moves behind it); 3 when a '-'
// follows (the cursor stays on it); 1 otherwise.
int read_list_number(const char **cursor, int32_t *number);

// Reads a comma-separated list of numbers and ranges "a-b" into numbers[1]
// to numbers[count - 1] and stores in numbers[0] how many it stored. With a
// count of 0 it only counts. Returns where reading stopped.
const char *read_number_list(const char *text, int32_t count, int32_t *numbers);

// A number in base 0 with an optional suffix K, M, G, T, P or E (either case)
// that shifts it left by 10 to 60 bits.
uint64_t read_size_with_suffix(const char *text, const char **end);
