// The start-up path's failure exit and its two callers. They reach their
// texts relative to the program counter and work at any time, on either road.
#include "boot_image.h"

extern "C" [[noreturn]] void halt_with_message(const char *message) {
    startup_console_write("\n\n");
    startup_console_write(message);
    startup_console_write("\n\n -- System halted");
    for (;;)
        asm volatile("");
}

extern "C" [[noreturn]] void report_division_by_zero() {
    halt_with_message("Attempting division by 0!");
}

extern "C" [[noreturn]] void report_buffer_overflow(const char *) {
    halt_with_message("detected buffer overflow");
}
