// The one call from the UEFI loader into the start-up path, made once after
// ExitBootServices: the start-up path cleans and settles the processor, then
// unpacks the payload to `destination` and enters the system image with the
// device tree at `tree` (`tree_size` bytes, its packed total size).
#pragma once

#include <stdint.h>

extern "C" [[noreturn]] void start_from_uefi(uintptr_t destination, const void *tree, uint32_t tree_size);
