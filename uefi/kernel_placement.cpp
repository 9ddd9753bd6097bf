/*
 * Places the unpacked kernel by claiming an oversized block, choosing a 2 MiB base near its start
 * and freeing the pages on both sides of the part that is kept.
 */
#include "kernel_placement.h"

#include "firmware.h"
#include "log.h"
#include "loader_memory.h"

EFI_STATUS place_kernel_image(uint32_t *image_addr, uint32_t *image_size, uint32_t *reserve_addr,
                              uint32_t *reserve_size)
{
    uint32_t start;
    EFI_STATUS status = allocate_lowest_usable(KERNEL_ALLOCATION_SIZE, EFI_PAGE_SIZE, &start, 0);
    if (status != EFI_SUCCESS) {
        log_message(LOG_ERROR "ERROR: Unable to allocate memory for uncompressed kernel.\n");
        return status;
    }

    uint32_t past_boundary = start & (KERNEL_BASE_ALIGN - 1);
    uint32_t kernel_base;
    // A base slightly below start is acceptable because only memory from base + 0x3000 onward is
    // kept. With start at 0x100000 the distance is too large, so the base moves up to 0x200000.
    if (past_boundary <= KERNEL_RESERVE_OFFSET) {
        kernel_base = start - past_boundary;
    } else {
        kernel_base = start - past_boundary + KERNEL_BASE_ALIGN;
        log_message(LOG_INFO "Free memory starts at 0x%lx, setting kernel_base to 0x%lx\n", start, kernel_base);
    }

    // reserve >= start, and the reservation ends inside the allocation.
    uint32_t reserve = kernel_base + KERNEL_RESERVE_OFFSET;
    uint32_t front = reserve - start;
    EFI_BOOT_SERVICES *boot = firmware_system_table->BootServices;
    if (front != 0)
        boot->FreePages(start, front / EFI_PAGE_SIZE);
    // For start 0x100000, front is 0x103000 and 0xFD000 bytes are freed here. Since start is page
    // aligned, front is at most 0x1FF000, so this tail holds at least one page.
    boot->FreePages((EFI_PHYSICAL_ADDRESS)reserve + KERNEL_RESERVE_SIZE,
                    (KERNEL_ALLOCATION_SIZE - KERNEL_RESERVE_SIZE - front) / EFI_PAGE_SIZE);

    *image_addr = kernel_base + KERNEL_IMAGE_OFFSET;
    *image_size = 0;
    *reserve_addr = reserve;
    *reserve_size = KERNEL_RESERVE_SIZE;
    log_message(LOG_DEBUG "DEBUG: image addr == 0x%lx, reserve_addr == 0x%lx\n", *image_addr, reserve);
    return EFI_SUCCESS;
}
