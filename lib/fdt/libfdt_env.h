// Types and byte order of the device-tree library. Cells in a tree are
// big-endian; every load and store here goes byte by byte, so nothing
// depends on the alignment of a tree or of a value.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "string_routines.h"

typedef uint16_t fdt16_t;
typedef uint32_t fdt32_t;
typedef uint64_t fdt64_t;

// Conversions of a value as stored in a tree (bytes in memory order).
static inline uint16_t fdt16_to_cpu(fdt16_t x)
{
    const uint8_t *b = (const uint8_t *)&x;
    return (uint16_t)(((uint32_t)b[0] << 8) | b[1]);
}

static inline uint32_t fdt32_to_cpu(fdt32_t x)
{
    const uint8_t *b = (const uint8_t *)&x;
    return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
}

static inline uint64_t fdt64_to_cpu(fdt64_t x)
{
    const uint8_t *b = (const uint8_t *)&x;
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = (v << 8) | b[i];
    return v;
}

static inline fdt16_t cpu_to_fdt16(uint16_t v)
{
    fdt16_t x;
    uint8_t *b = (uint8_t *)&x;
    b[0] = (uint8_t)(v >> 8);
    b[1] = (uint8_t)v;
    return x;
}

static inline fdt32_t cpu_to_fdt32(uint32_t v)
{
    fdt32_t x;
    uint8_t *b = (uint8_t *)&x;
    b[0] = (uint8_t)(v >> 24);
    b[1] = (uint8_t)(v >> 16);
    b[2] = (uint8_t)(v >> 8);
    b[3] = (uint8_t)v;
    return x;
}

static inline fdt64_t cpu_to_fdt64(uint64_t v)
{
    fdt64_t x;
    uint8_t *b = (uint8_t *)&x;
    for (int i = 7; i >= 0; i--) {
        b[i] = (uint8_t)v;
        v >>= 8;
    }
    return x;
}

// Loads and stores of cells at any address.
static inline uint32_t fdt32_ld(const void *p)
{
    const uint8_t *b = (const uint8_t *)p;
    return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
}

static inline void fdt32_st(void *p, uint32_t v)
{
    uint8_t *b = (uint8_t *)p;
    b[0] = (uint8_t)(v >> 24);
    b[1] = (uint8_t)(v >> 16);
    b[2] = (uint8_t)(v >> 8);
    b[3] = (uint8_t)v;
}

static inline uint64_t fdt64_ld(const void *p)
{
    const uint8_t *b = (const uint8_t *)p;
    return ((uint64_t)fdt32_ld(b) << 32) | fdt32_ld(b + 4);
}

static inline void fdt64_st(void *p, uint64_t v)
{
    uint8_t *b = (uint8_t *)p;
    fdt32_st(b, (uint32_t)(v >> 32));
    fdt32_st(b + 4, (uint32_t)v);
}

