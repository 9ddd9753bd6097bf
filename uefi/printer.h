// The loader's bounded formatter: flags - + space # 0, width and precision
// (also '*'), lengths h hh l ll (l is 32 bits), conversions c d i o p s u x X
// and %%; %ls and %lc take UTF-16 text and write UTF-8. Any other conversion
// ends the output. Returns the length the whole output would have had; when
// size is not 0 the buffer always holds a terminated text. %p takes a
// pointer-sized argument and shows its low 32 bits.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#if __STDC_HOSTED__
// Host builds link the loader's printer beside the C library's, under other
// names. Include this header after the system headers.
#include <stdio.h>
#define vsnprintf tavro_vsnprintf
#define snprintf tavro_snprintf
#endif

int32_t vsnprintf(char *buffer, uint32_t size, const char *format, va_list args);
int32_t snprintf(char *buffer, uint32_t size, const char *format, ...);
