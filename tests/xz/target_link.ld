/* XZ decoder target test program: linked at the load address of versatilepb. */
ENTRY(_start)

SECTIONS
{
    . = 0x10000;
    .text : {
        KEEP(*(.text.entry))
        *(.text .text.*)
        *(.rodata .rodata.*)
        *(.data .data.*)
        *(.got .got.*)
    }
    .bss (NOLOAD) : ALIGN(8) {
        __bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(8);
        __bss_end = .;
    }
    .noinit (NOLOAD) : ALIGN(8) {
        *(.noinit .noinit.*)
        . = ALIGN(8);
        . += 0x4000;
        program_stack_top = .;
    }
    /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) }
}
