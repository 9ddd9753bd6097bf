/*
 * Boot image layout. Linked at 0; file offsets, PE relative addresses and
 * link addresses are the same numbers. tavro-pack links this script over the
 * start-up archives, a generated object with the payload and the extension
 * table, and libgcc, then writes the header fields into the first 4 KiB.
 *
 * Code order matters to the start-up sequence:
 *   - boot_entry first at 0x1000; the code that runs only before the
 *     overlap test (entry code, memory-start check) before relocation_restart;
 *   - relocation_restart, the common tail and its constants behind that, so
 *     the unpacked image may overwrite only what runs no more;
 *   - the cache operations (.text.cache_on, .text.cache_core), then at the
 *     next 32-byte boundary boot_hyp_vectors, enter_system_image and
 *     start_from_uefi (.text.boot_hyp);
 *   - the Hyp-mode gate (.text.hyp_gate), then everything else.
 * start_from_uefi cleans from common_tail to hyp_gate_end, which holds
 * every instruction that runs once the caches are off.
 */

OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(boot_entry)
EXTERN(uefi_image_entry start_from_uefi __aeabi_idiv0 __aeabi_ldiv0)

SECTIONS
{
    . = 0;
    .head : {
        KEEP(*(.head))
    }
    ASSERT(. == 0x1000, "the header must take 4 KiB")

    .text 0x1000 : {
        text_start = .;
        KEEP(*(.text.boot_entry))
        *libmemory_start_armv4.a:*(.text .text.*)
        . = ALIGN(32);
        KEEP(*(.text.relocation_restart))
        KEEP(*(.text.cache_on))
        KEEP(*(.text.cache_core))
        cache_core_end = .;
        . = ALIGN(32);
        KEEP(*(.text.boot_hyp))
        KEEP(*(.text.hyp_gate))
        hyp_gate_end = .;
        *libboot_armv4.a:*(.text .text.*)
        *libxz_armv4.a:*(.text .text.*)
        *libfdt_armv4.a:*(.text .text.*)
        *(.text .text.*)
        *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
        . = ALIGN(4);
        text_code_end = .;
        KEEP(*(.image_extension_table))
        *(.rodata .rodata.*)
        . = ALIGN(4);
        payload_start = .;
        KEEP(*(.payload))
        payload_end = .;
        KEEP(*(.unpacked_size_word))
        payload_input_end = .;
        . = ALIGN(0x1000);
        text_end = .;
    }

    .data : {
        data_start = .;
        KEEP(*(.data.offset_table.head))
        got_start = .;
        *(.got)
        got_end = .;
        KEEP(*(.data.offset_table.tail))
        offset_table_end = .;
        *(.got.plt .igot.plt)
        *(.data .data.*)
        *(.bss .bss.* COMMON)
        . = ALIGN(0x200);
        data_end = .;
    }
    image_file_end = data_end;

    .startup_bss (NOLOAD) : {
        startup_bss_start = .;
        KEEP(*(.startup_bss))
        startup_bss_end = .;
        . += 0x1000;
        startup_stack_top = .;
        . += 0x10000;
        startup_memory_end = .;
    }

    ASSERT(got_end - got_start == 4, "one GOT slot expected (crc32_lookup)")
    ASSERT(offset_table_end - data_start == 40, "offset_table must be ten words")
    ASSERT(startup_bss_start == image_file_end, "zero-initialised data must start at the end of the file")
    ASSERT(startup_bss_end - startup_bss_start == 1048, "zero-initialised data size")
    ASSERT(boot_hyp_vectors % 32 == 0, "boot_hyp_vectors must be 32-byte aligned")
    ASSERT(hyp_gate_vectors % 32 == 0, "hyp_gate_vectors must be 32-byte aligned")
    ASSERT(cache_dispatch > common_tail_end, "cache operations must lie behind the common tail")
    /* After the copy is made, the copy loop and clean_caches still run at
     * their old place, which the copy starts more than 0x800 bytes above. */
    ASSERT(cache_core_end - common_tail <= 0x800,
           "the clean routines must stay below a relocated copy")

    .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
    .comment 0 : { *(.comment) }
    .debug_info 0 : { *(.debug_info) }
    .debug_abbrev 0 : { *(.debug_abbrev) }
    .debug_line 0 : { *(.debug_line) }
    .debug_str 0 : { *(.debug_str) }
    .debug_line_str 0 : { *(.debug_line_str) }
    .debug_aranges 0 : { *(.debug_aranges) }
    .debug_rnglists 0 : { *(.debug_rnglists) }
    .debug_loclists 0 : { *(.debug_loclists) }
    .debug_frame 0 : { *(.debug_frame) }
    .symtab 0 : { *(.symtab) }
    .strtab 0 : { *(.strtab) }
    .shstrtab 0 : { *(.shstrtab) }

    /DISCARD/ : {
        *(.ARM.exidx*) *(.ARM.extab*) *(.note*) *(.interp) *(.dynamic) *(.dynsym)
        *(.dynstr) *(.hash) *(.gnu.hash)
    }
    /* Anything else (relocation records in particular) lands in an
     * orphan section, which tavro-pack refuses. */
}
