// Memory-start check of the bare road: confirms or replaces the provisional
// RAM start with what the device tree handed in by the boot stage says.
#pragma once

#include <stdint.h>

extern "C" {

// Returns the start of RAM: `guess` when `tree` is null, is not a device
// tree, or does not say otherwise; else the lowest usable bank start,
// rounded up to 2 MiB. Reads the tree only; keeps no state; needs nothing
// but the stack, so it runs before the offset table is fixed up.
//
// Besides the plain rules:
// - "#address-cells" or "#size-cells" of 0 (as above 2) makes the tree
//   unusable: the guess.
// - A window end past 4 GiB (start + 64-bit size) is kept in 64 bits and
//   saturates at 2^64 - 1 instead of wrapping.
// - A lowest start above 0xFFE00000 has no 2 MiB boundary below 4 GiB:
//   the guess.
// - "device_type" is compared within its property's length.
uint32_t ram_start_from_device_tree(uint32_t guess, const void *tree);
}
