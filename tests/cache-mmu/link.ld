/* Smoke-test program: one position-independent blob, loaded anywhere. */
ENTRY(_start)

SECTIONS
{
    . = 0;
    .text : {
        KEEP(*(.text.smoke_entry))
        . = ALIGN(32);
        *(.text.cache_on)
        . = ALIGN(32);
        *(.text.cache_core)
        . = ALIGN(32);
        hyp_gate_start = .;
        *(.text.hyp_gate)
        hyp_gate_end = .;
        *(.text .text.*)
        *(.rodata .rodata.*)
        *(.data .data.*)
        *(.got .got.*)
    }
    .bss (NOLOAD) : ALIGN(32) {
        *(.bss .bss.* COMMON)
    }
    /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) }
}
