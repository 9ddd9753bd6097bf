/*
 * Placeholder PE entry point until the UEFI loader is linked in: returns
 * EFI_UNSUPPORTED to the firmware. The loader's uefi_image_entry replaces it
 * (this archive is linked after the loader's).
 */
        .syntax unified
        .arm
        .arch   armv7-a
        .section .text.uefi_image_entry, "ax", %progbits
        .global uefi_image_entry
        .hidden uefi_image_entry
        .type   uefi_image_entry, %function
uefi_image_entry:
        movw    r0, #0x0003
        movt    r0, #0x8000             @ EFI_UNSUPPORTED
        bx      lr
        .size   uefi_image_entry, . - uefi_image_entry
