// The reservation that the unpacked system image is written into.
#pragma once

#include <stdint.h>

#include "efi.h"

#define KERNEL_ALLOCATION_SIZE 0x2200000u // taken first fit, then trimmed
#define KERNEL_RESERVE_SIZE 0x2000000u    // kept from reserve_addr
#define KERNEL_BASE_ALIGN 0x200000u
#define KERNEL_RESERVE_OFFSET 0x3000u     // reserve_addr - kernel_base
#define KERNEL_IMAGE_OFFSET 0x8000u       // image_addr - kernel_base

// Reserves KERNEL_RESERVE_SIZE bytes from reserve_addr = kernel_base +
// 0x3000, kernel_base a 2 MiB boundary at or near the first free region
// that holds KERNEL_ALLOCATION_SIZE bytes; the rest is given back. The
// outputs are written only on success; image_size is always 0.
EFI_STATUS place_kernel_image(uint32_t *image_addr, uint32_t *image_size, uint32_t *reserve_addr,
                              uint32_t *reserve_size);
