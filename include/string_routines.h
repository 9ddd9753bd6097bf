// Memory and string routines shared by the start-up path, the UEFI loader,
// the XZ decoder and the device-tree library. Standard C meanings; every
// routine works byte by byte and assumes no alignment.
#pragma once

#include <stddef.h>

#if __STDC_HOSTED__
#include <string.h>
#else
extern "C" {
void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
void *memchr(const void *s, int c, size_t n);
size_t strlen(const char *s);
size_t strnlen(const char *s, size_t max);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);
char *strchr(const char *s, int c);
char *strrchr(const char *s, int c);
char *strstr(const char *haystack, const char *needle);
}
#endif

#ifdef STRING_ROUTINE_HOST_NAMES
// Host test build: the project's routines under their own names, beside the C library's.
extern "C" {
void *tavro_memcpy(void *dst, const void *src, size_t n);
void *tavro_memmove(void *dst, const void *src, size_t n);
void *tavro_memset(void *dst, int c, size_t n);
int tavro_memcmp(const void *a, const void *b, size_t n);
void *tavro_memchr(const void *s, int c, size_t n);
size_t tavro_strlen(const char *s);
size_t tavro_strnlen(const char *s, size_t max);
int tavro_strcmp(const char *a, const char *b);
int tavro_strncmp(const char *a, const char *b, size_t n);
char *tavro_strchr(const char *s, int c);
char *tavro_strrchr(const char *s, int c);
char *tavro_strstr(const char *haystack, const char *needle);
}
#endif
