// XZ decoder: the published XZ Embedded interface, single-call mode.
//
// One xz_dec_run decodes one whole .xz stream from b->in[b->in_pos, b->in_size)
// into b->out[b->out_pos, b->out_size); the output buffer is the LZMA2
// dictionary. Supported: checks None and CRC-32, the filter chain LZMA2 or
// ARM branch converter (without properties) + LZMA2, any number of blocks,
// every LZMA2 dictionary size byte up to 39 (3 GiB; single-call mode keeps no
// dictionary of its own). Decoding stops at the stream footer: bytes behind
// it (stream padding, another stream, the image's size word) are never read,
// and b->in_pos tells the caller where the stream ended.
//
// The decoder allocates only through scratch_alloc/scratch_release, and
// verifies every CRC-32 with the caller's crc32_lookup table.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The few symbols the boot image provides to the decoder keep default
// visibility; in a position-independent image they are reached through GOT
// slots. Everything else of the decoder stays hidden.
#define XZ_IMPORTED __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

enum xz_mode {
    XZ_SINGLE = 0,    // whole input and whole output in memory
    XZ_PREALLOC = 1,  // multi-call modes of the published interface:
    XZ_DYNALLOC = 2,  // not supported, xz_dec_init returns null
};

enum xz_ret {
    XZ_OK = 0,                 // not returned in single-call mode
    XZ_STREAM_END = 1,         // the stream decoded and verified completely
    XZ_UNSUPPORTED_CHECK = 2,  // not returned: unsupported checks give XZ_OPTIONS_ERROR
    XZ_MEM_ERROR = 3,          // not returned by xz_dec_run (xz_dec_init returns null)
    XZ_MEMLIMIT_ERROR = 4,     // not returned: the dictionary is the output buffer
    XZ_FORMAT_ERROR = 5,       // the input does not begin with the .xz magic
    XZ_OPTIONS_ERROR = 6,      // check, filter chain or header flags not supported
    XZ_DATA_ERROR = 7,         // damaged data: bad CRC, index, footer, chunk, ...
    XZ_BUF_ERROR = 8,          // input or output ran out before the stream end
};

struct xz_buf {
    const uint8_t *in;
    size_t in_pos;
    size_t in_size;
    uint8_t *out;
    size_t out_pos;
    size_t out_size;
};

struct xz_dec;

// Creates a decoder. Only XZ_SINGLE is supported; dict_max is not used in
// single-call mode. Returns null for another mode or when scratch_alloc fails
// (whatever was allocated is released again).
struct xz_dec *xz_dec_init(enum xz_mode mode, uint32_t dict_max);

// Decodes one whole stream. On XZ_STREAM_END, b->in_pos is just past the
// stream footer and b->out_pos just past the last byte written. On any other
// result both positions are left as they were. Nothing is read at or past
// b->in_size and nothing written at or past b->out_size, whatever the input.
// Each call decodes afresh: a decoder can be run again on another stream.
enum xz_ret xz_dec_run(struct xz_dec *s, struct xz_buf *b);

// Releases the decoder's blocks. Accepts null.
void xz_dec_end(struct xz_dec *s);

// Provided by the caller: the reflected CRC-32 table (polynomial 0xEDB88320),
// filled before decoding; entry i is the CRC remainder of the byte value i.
extern XZ_IMPORTED uint32_t crc32_lookup[256];

// Provided by the caller: allocation hooks. scratch_alloc returns an 8-byte
// aligned block or null; scratch_release gives a block back.
XZ_IMPORTED void *scratch_alloc(int32_t size);
XZ_IMPORTED void scratch_release(void *block);

#ifdef __cplusplus
}
#endif
