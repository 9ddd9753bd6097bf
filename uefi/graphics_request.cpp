/*
 * Turns the text of a video option into mode_request. parse_mode_request offers each
 * comma-separated item to the try_ functions in turn; each returns the start of the next item, or
 * null to let the following one try. They write mode_request only after the whole item has been
 * accepted, so a rejected item changes nothing, and the last accepted item decides the kind.
 */
#include "graphics_request.h"

#include "string_routines.h"
#include "text_scan.h"

graphics_mode_request mode_request;

// strncmp stops at the end of text, so a text shorter than the prefix is simply no match.
int text_starts_with(const char *text, const char *prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0 ? 1 : 0;
}

static bool ends_item(char c)
{
    return c == '\0' || c == ',';
}

// Behind the item that ends at end: past its ',' or at the terminating NUL.
static const char *next_item(const char *end)
{
    // Staying on the NUL is what ends the loop in parse_mode_request.
    return *end == ',' ? end + 1 : end;
}

// "mode=N", N in base 0. Returns the next item, or null when not accepted.
static const char *try_mode_number(const char *item)
{
    if (!text_starts_with(item, "mode="))
        return nullptr;
    const char *end;
    uint64_t number = read_unsigned(item + 5, &end, 0);
    if (!ends_item(*end))
        return nullptr;
    mode_request.kind = MODE_REQUEST_NUMBER;
    mode_request.mode_or_width = (uint32_t)number;
    return next_item(end);
}

// "WxH", "WxH-rgb", "WxH-bgr" or "WxH-DEPTH", all numbers decimal.
static const char *try_resolution(const char *item)
{
    if (!is_decimal_digit(*item))
        return nullptr;
    const char *p;
    uint64_t width = read_unsigned(item, &p, 10);
    // p[1] is read only once p[0] is known to be 'x', so the scan can't run past the NUL.
    if (p[0] != 'x' || !is_decimal_digit(p[1]))
        return nullptr;
    uint64_t height = read_unsigned(p + 1, &p, 10);

    int32_t pixel_format = -1;
    uint64_t depth = 0;
    if (*p == '-') {
        p++;
        if (text_starts_with(p, "rgb")) {
            pixel_format = 0;
            p += 3;
        } else if (text_starts_with(p, "bgr")) {
            pixel_format = 1;
            p += 3;
        } else if (is_decimal_digit(*p)) {
            depth = read_unsigned(p, &p, 10);
        } else {
            return nullptr;
        }
    }
    // Refuses trailing characters, as in "800x600-rgbx".
    if (!ends_item(*p))
        return nullptr;

    mode_request.kind = MODE_REQUEST_RESOLUTION;
    mode_request.mode_or_width = (uint32_t)width;
    mode_request.height = (uint32_t)height;
    // Format and depth are written even when not given, as -1 and 0, so an earlier item's values
    // don't narrow this one.
    mode_request.pixel_format = pixel_format;
    mode_request.depth = (uint8_t)depth;
    return next_item(p);
}

// A keyword item: the word alone.
static const char *try_keyword(const char *item, const char *word, uint32_t kind)
{
    if (!text_starts_with(item, word))
        return nullptr;
    // The character behind the word must end the item: "auto,list" passes for "auto", "automatic"
    // does not.
    const char *end = item + strlen(word);
    if (!ends_item(*end))
        return nullptr;
    mode_request.kind = kind;
    return next_item(end);
}

void parse_mode_request(const char *text)
{
    const char *cursor = text;
    while (*cursor != '\0') {
        const char *next = try_mode_number(cursor);
        if (!next)
            next = try_resolution(cursor);
        if (!next)
            next = try_keyword(cursor, "auto", MODE_REQUEST_AUTO);
        if (!next)
            next = try_keyword(cursor, "list", MODE_REQUEST_LIST);
        // No parser took the item, so skip past its comma or to the end. In "foo,800x600,auto",
        // foo is skipped, 800x600 is stored, and auto then changes only the kind.
        if (!next) {
            const char *comma = strchr(cursor, ',');
            next = comma ? comma + 1 : cursor + strlen(cursor);
        }
        cursor = next;
    }
}
