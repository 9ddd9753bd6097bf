// Byte-by-byte memory and string routines. No alignment is assumed and no
// word access is made, so they are safe on ARMv4 for any pointer.

#include "string_routines.h"

#ifdef STRING_ROUTINE_HOST_NAMES
#define ROUTINE(name) tavro_##name
#else
// Under their standard names these definitions can also serve the calls to memcpy, memset and the
// like that a compiler may emit on its own.
#define ROUTINE(name) name
#endif

extern "C" {

// Copies upwards, so a destination that starts inside the source would read bytes already
// overwritten; memmove handles that case.
void *ROUTINE(memcpy)(void *dst, const void *src, size_t n)
{
    unsigned char *d = static_cast<unsigned char *>(dst);
    const unsigned char *s = static_cast<const unsigned char *>(src);
    while (n--)
        *d++ = *s++;
    return dst;
}

void *ROUTINE(memmove)(void *dst, const void *src, size_t n)
{
    unsigned char *d = static_cast<unsigned char *>(dst);
    const unsigned char *s = static_cast<const unsigned char *>(src);
    if (d == s || n == 0)
        return dst;
    // Copy backwards when the destination starts inside the source.
    if (d > s && d - s < static_cast<ptrdiff_t>(n)) {
        // Start one past both ends, as the loop steps down before it copies. With dst = src + 1
        // and n = 4, src[3] moves first, before the write to dst[2] replaces it.
        d += n;
        s += n;
        while (n--)
            *--d = *--s;
    } else {
        // Also taken when the destination overlaps from below: each source byte is then read
        // before the upward copy reaches it.
        while (n--)
            *d++ = *s++;
    }
    return dst;
}

void *ROUTINE(memset)(void *dst, int c, size_t n)
{
    unsigned char *d = static_cast<unsigned char *>(dst);
    while (n--)
        *d++ = static_cast<unsigned char>(c);
    return dst;
}

// Bytes compare as unsigned, so 0x80 ranks above 0x7f; n = 0 gives 0.
int ROUTINE(memcmp)(const void *a, const void *b, size_t n)
{
    const unsigned char *p = static_cast<const unsigned char *>(a);
    const unsigned char *q = static_cast<const unsigned char *>(b);
    for (; n; n--, p++, q++) {
        if (*p != *q)
            return *p < *q ? -1 : 1;
    }
    return 0;
}

void *ROUTINE(memchr)(const void *s, int c, size_t n)
{
    const unsigned char *p = static_cast<const unsigned char *>(s);
    const unsigned char ch = static_cast<unsigned char>(c);
    for (; n; n--, p++) {
        if (*p == ch)
            return const_cast<unsigned char *>(p);
    }
    return nullptr;
}

size_t ROUTINE(strlen)(const char *s)
{
    const char *p = s;
    while (*p)
        p++;
    return static_cast<size_t>(p - s);
}

size_t ROUTINE(strnlen)(const char *s, size_t max)
{
    size_t n = 0;
    // The bound is tested before the byte is read, so s[max] is not touched.
    while (n < max && s[n])
        n++;
    return n;
}

int ROUTINE(strcmp)(const char *a, const char *b)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(a);
    const unsigned char *q = reinterpret_cast<const unsigned char *>(b);
    // Only a is tested for its end: if b ends first, its NUL differs from *p and stops the loop.
    while (*p && *p == *q) {
        p++;
        q++;
    }
    return *p == *q ? 0 : (*p < *q ? -1 : 1);
}

int ROUTINE(strncmp)(const char *a, const char *b, size_t n)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(a);
    const unsigned char *q = reinterpret_cast<const unsigned char *>(b);
    for (; n; n--, p++, q++) {
        if (*p != *q)
            return *p < *q ? -1 : 1;
        // The bytes are equal here, so a NUL ends both strings; going on would read past them.
        if (!*p)
            break;
    }
    return 0;
}

char *ROUTINE(strchr)(const char *s, int c)
{
    const char ch = static_cast<char>(c);
    for (;; s++) {
        // Testing for a match before the end lets a search for NUL return the terminator's
        // address.
        if (*s == ch)
            return const_cast<char *>(s);
        if (!*s)
            return nullptr;
    }
}

char *ROUTINE(strrchr)(const char *s, int c)
{
    const char ch = static_cast<char>(c);
    const char *last = nullptr;
    for (;; s++) {
        if (*s == ch)
            last = s;
        if (!*s)
            return const_cast<char *>(last);
    }
}

char *ROUTINE(strstr)(const char *haystack, const char *needle)
{
    // Needed for an empty haystack, for which the loop below does not run.
    if (!*needle)
        return const_cast<char *>(haystack);
    for (; *haystack; haystack++) {
        const char *h = haystack;
        const char *n = needle;
        // The haystack's NUL cannot equal a non-zero needle byte, so h stops there without a test
        // of its own.
        while (*n && *h == *n) {
            h++;
            n++;
        }
        if (!*n)
            return const_cast<char *>(haystack);
    }
    return nullptr;
}

} // extern "C"
