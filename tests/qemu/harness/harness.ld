/* The harness: a raw image linked at 0, run wherever -kernel puts it. */
ENTRY(harness_start)
SECTIONS
{
    . = 0;
    .text : { KEEP(*(.text.start)) *(.text*) *(.rodata*) }
    .data : { *(.data*) }
    .bss : { *(.bss*) *(COMMON) }
    /DISCARD/ : { *(.ARM.attributes) *(.comment) *(.ARM.exidx*) }
}
