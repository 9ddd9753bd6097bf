/* The test system image: linked at 0, runs anywhere. */
ENTRY(system_image_entry)
SECTIONS
{
    . = 0;
    .text : { KEEP(*(.text.entry)) *(.text*) *(.rodata*) }
    .bss (NOLOAD) : { *(.bss*) *(COMMON) }
    /DISCARD/ : { *(.ARM.attributes) *(.comment) }
}
