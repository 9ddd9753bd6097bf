// The graphics mode that the "video=efifb:..." option asks for.
#pragma once

#include <stdint.h>

enum : uint32_t {
    MODE_REQUEST_NONE = 0,
    MODE_REQUEST_NUMBER = 1,     // mode_or_width is the mode number
    MODE_REQUEST_RESOLUTION = 2, // mode_or_width x height, pixel_format, depth
    MODE_REQUEST_AUTO = 3,       // the largest mode
    MODE_REQUEST_LIST = 4,       // list the modes and wait for a key
};

struct graphics_mode_request {
    uint32_t kind;
    uint32_t mode_or_width;
    uint32_t height;
    int32_t pixel_format; // -1 any, 0 red-green-blue, 1 blue-green-red
    uint8_t depth;        // bits per pixel, 0 for any
};

// Zero at entry; written only by parse_mode_request, never reset. The fields
// that the final kind does not use keep what an earlier item wrote.
extern graphics_mode_request mode_request;

// Applies the comma-separated items of the text behind "efifb:" to
// mode_request: "mode=N", "WxH" with an optional "-rgb", "-bgr" or "-DEPTH",
// "auto" and "list". Unrecognised or malformed items are passed over.
void parse_mode_request(const char *text);

// 1 when text begins with prefix (case-sensitive), else 0.
int text_starts_with(const char *text, const char *prefix);
