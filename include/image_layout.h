/*
 * Boot image layout: offsets and constants shared by the start-up assembly,
 * the start-up C++ code, the image assembler (tavro-pack) and its tests.
 *
 * Plain integer macros only, so that assembler files can include it; the
 * C++ part at the end checks that the numbers agree with each other.
 */
#ifndef TAVRO_IMAGE_LAYOUT_H
#define TAVRO_IMAGE_LAYOUT_H

/* The file */
#define IMAGE_HEADER_SIZE           0x40        /* boot_image_header */
#define IMAGE_PE_OFFSET             0x40        /* PE signature */
#define IMAGE_PE_HEADER_SIZE        248         /* signature .. end of the section headers */
#define IMAGE_FILLER_OFFSET         0x138       /* two ARM NOPs behind the PE header */
#define IMAGE_ARM_NOP               0xe320f000
#define IMAGE_CODE_OFFSET           0x1000      /* boot_entry; SizeOfHeaders, BaseOfCode */
#define IMAGE_PAGE_SIZE             0x1000      /* data section alignment, SectionAlignment */
#define IMAGE_FILE_ALIGNMENT        0x200
#define IMAGE_DATA_RAW_SIZE         0x200       /* initialised bytes of the data section */
#define IMAGE_PLACEMENT_ALIGNMENT   32          /* a placed image starts on this boundary */

/* boot_image_header words (offsets into the file) */
#define HEADER_MZ_WORD              0xe2255a4d  /* "MZ"; eor r5, r5, #0x4d000 */
#define HEADER_ARM_MOV_R0_R0        0xe1a00000
#define HEADER_BRANCH_OFFSET        0x20
#define HEADER_MAGIC_OFFSET         0x24
#define HEADER_MAGIC                0x016f2818
#define HEADER_LOAD_ADDR_OFFSET     0x28
#define HEADER_END_ADDR_OFFSET      0x2c
#define HEADER_BYTE_ORDER_OFFSET    0x30
#define HEADER_BYTE_ORDER_MARK      0x04030201
#define HEADER_EXT_MAGIC_OFFSET     0x34
#define HEADER_EXT_MAGIC            0x45454545
#define HEADER_EXT_TABLE_OFFSET     0x38
#define HEADER_PE_POINTER_OFFSET    0x3c

/* image_extension_table */
#define EXT_TAG_KLSZ                0x5a534c4b  /* "KLSZ" */
#define EXT_KLSZ_WORDS              6
#define EXT_TABLE_SIZE              28          /* the entry and the end word */

/* Start-up path memory behind the file */
#define SYSTEM_IMAGE_OFFSET         0x8000      /* system_image_offset */
#define STARTUP_BSS_SIZE            1048        /* zero-initialised data */
#define STARTUP_STACK_SIZE          0x1000
#define SCRATCH_HEAP_SIZE           0x10000
#define PAGE_TABLE_SIZE             0x4000
#define STARTUP_MEMORY_SIZE         (STARTUP_BSS_SIZE + STARTUP_STACK_SIZE + SCRATCH_HEAP_SIZE)

/* Offsets of the zero-initialised data's members from its start */
#define BSS_SCRATCH_END             0
#define BSS_SCRATCH_START           4
#define BSS_IMAGE_DESTINATION       8
#define BSS_BOARD_NUMBER            12
#define BSS_CRC32_LOOKUP            16
#define BSS_SCRATCH_LIVE            (BSS_CRC32_LOOKUP + 256 * 4)
#define BSS_SCRATCH_CURSOR          (BSS_SCRATCH_LIVE + 4)

/* offset_table slots */
#define OFFSET_TABLE_SLOTS          10
#define OFFSET_TABLE_SIZE           (OFFSET_TABLE_SLOTS * 4)
#define SLOT_INPUT_END              0
#define SLOT_SCRATCH_CURSOR         1
#define SLOT_PAYLOAD_START          2
#define SLOT_SCRATCH_LIVE           3
#define SLOT_CRC32_LOOKUP           4
#define SLOT_SCRATCH_END            5
#define SLOT_HALT_WITH_MESSAGE      6
#define SLOT_IMAGE_DESTINATION      7
#define SLOT_BOARD_NUMBER           8
#define SLOT_SCRATCH_START          9

/* Start-up sequence */
#define RAM_START_ALIGN_MASK        0xf8000000  /* provisional RAM start: 128 MiB */
#define DEFERRAL_WINDOW_END         0x103ff8    /* past the end of the zero-initialised data */
#define NO_RELOCATION_DISTANCE      (SCRATCH_HEAP_SIZE + PAGE_TABLE_SIZE)
#define RELOCATION_GAP              0x900
#define RELOCATION_ALIGN            256
#define COPY_GRANULE                32
#define UEFI_BOARD_NUMBER           0xffffffff

/* Largest unpacked system image the UEFI road can place (32 MiB - 0x5000) */
#define SYSTEM_IMAGE_MAX_SIZE       33533952

/* PE/COFF */
#define PE_MACHINE_ARM              0x01c2
#define PE_CHARACTERISTICS          0x0306
#define PE32_MAGIC                  0x010b
#define PE_SUBSYSTEM_EFI_APP        10
#define PE_OPTIONAL_HEADER_SIZE     0x90
#define PE_DATA_DIRECTORIES         6
#define PE_TEXT_FLAGS               0x60000020
#define PE_DATA_FLAGS               0xc0000040

#if defined(__cplusplus) && !defined(__ASSEMBLER__)
static_assert(IMAGE_PE_OFFSET + IMAGE_PE_HEADER_SIZE == IMAGE_FILLER_OFFSET, "PE header size");
static_assert(4 + 20 + PE_OPTIONAL_HEADER_SIZE + 2 * 40 == IMAGE_PE_HEADER_SIZE, "PE header parts");
static_assert(96 + 8 * PE_DATA_DIRECTORIES == PE_OPTIONAL_HEADER_SIZE, "optional header");
static_assert(HEADER_BRANCH_OFFSET + 8 + 4 * 0x3f6 == IMAGE_CODE_OFFSET, "header branch");
static_assert(BSS_SCRATCH_CURSOR + 4 == STARTUP_BSS_SIZE, "zero-initialised data size");
static_assert(STARTUP_BSS_SIZE % 8 == 0, "stack top stays 8-byte aligned");
static_assert(STARTUP_MEMORY_SIZE == 70680, "memory behind the file");
static_assert(IMAGE_DATA_RAW_SIZE % IMAGE_FILE_ALIGNMENT == 0, "raw data size");
static_assert(OFFSET_TABLE_SIZE <= IMAGE_DATA_RAW_SIZE, "offset table fits the data section");
static_assert(SYSTEM_IMAGE_MAX_SIZE == 32 * 1024 * 1024 - 0x5000, "UEFI reservation");
static_assert((SYSTEM_IMAGE_OFFSET & (SYSTEM_IMAGE_OFFSET - 1)) == 0, "destination bit 0 is free");
#endif

#endif
