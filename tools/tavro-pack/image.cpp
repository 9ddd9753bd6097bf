// The boot image file: header words, PE/COFF header and the layout checks.
#include <algorithm>
#include <cstdio>
#include <set>

#include "pack.h"

namespace pack {

namespace {

// A section of this type takes up addresses but has no bytes in the ELF file. That is why
// .startup_bss is tested for it and left out of the copy into the image.
constexpr uint32_t SHT_NOBITS = 8;
constexpr uint32_t SHT_REL = 9;
constexpr uint32_t SHT_RELA = 4;
constexpr uint32_t SHT_DYNAMIC = 6;
// Set on sections that occupy memory at run time. The link keeps its relocation records
// (--emit-relocs) in sections without this flag, so the flag tells those harmless records from
// ones that would be loaded with the image.
constexpr uint32_t SHF_ALLOC = 2;

// Relocation types that leave nothing absolute behind.
const std::set<uint32_t> pc_relative = {
    0,   // R_ARM_NONE
    1,   // R_ARM_PC24
    3,   // R_ARM_REL32
    24,  // R_ARM_GOTOFF32
    25,  // R_ARM_BASE_PREL (GOTPC)
    27,  // R_ARM_PLT32
    28,  // R_ARM_CALL
    29,  // R_ARM_JUMP24
    40,  // R_ARM_V4BX
    42,  // R_ARM_PREL31
    45,  // R_ARM_MOVW_PREL_NC
    46,  // R_ARM_MOVT_PREL
    10,  // R_ARM_THM_CALL
    30,  // R_ARM_THM_JUMP24
    47,  // R_ARM_THM_MOVW_PREL_NC
    48,  // R_ARM_THM_MOVT_PREL
    102, // R_ARM_THM_JUMP11
    103, // R_ARM_THM_JUMP8
};
// Stores a full link-time address in the word. The last loop of assemble_image accepts it in two
// places: inside offset_table and in the third word of the extension table.
constexpr uint32_t R_ARM_ABS32 = 2;
// The two GOT types refer to a slot holding an address. They are accepted for crc32_lookup alone,
// because the GOT is checked to have one slot and that slot belongs to it.
constexpr uint32_t R_ARM_GOT32 = 26;  // R_ARM_GOT_BREL
constexpr uint32_t R_ARM_GOT_PREL = 96;

std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", v);
    return text;
}

// Throws at the first check that fails, so a later check can build on those before it and no image
// is returned after a failure.
void expect(bool ok, const std::string &what) {
    if (!ok)
        throw Error("image layout check failed: " + what);
}

void expect_eq(uint32_t actual, uint32_t wanted, const std::string &what) {
    expect(actual == wanted, what + " is " + hex(actual) + ", expected " + hex(wanted));
}

// The step a must be a power of two, since the mask ~(a - 1) clears the low bits. With a = 0x1000,
// 0x1234 becomes 0x2234 - 1 = 0x2233 and then 0x2000, while 0x2000 stays 0x2000.
uint32_t align_up(uint32_t v, uint32_t a) { return (v + a - 1) & ~(a - 1); }

}  // namespace

// Works in two halves. The first copies the linked sections and writes the fields the link leaves
// open; the second reads the finished bytes back and compares them with the linker's symbols and
// the constants. A change to the linker script, the start-up code or link_image's tables therefore
// has to agree with the checks here, or packing stops with an Error.
Bytes assemble_image(const ElfFile &elf, const Bytes &payload, const StreamInfo &stream,
                     uint32_t system_bss_size) {
    // Sections: only the image's own may be allocated; no dynamic records.
    for (const auto &s : elf.sections) {
        if (s.type == SHT_DYNAMIC)
            throw Error("linked image has a dynamic section");
        if ((s.type == SHT_REL || s.type == SHT_RELA) && (s.flags & SHF_ALLOC))
            throw Error("linked image carries relocation records (" + s.name + ")");
        // Debug and other unloaded sections are ignored, and so is an empty section of any name,
        // because it adds nothing to the image.
        if (!(s.flags & SHF_ALLOC) || s.size == 0)
            continue;
        const bool known = s.name == ".head" || s.name == ".text" || s.name == ".data" ||
                           s.name == ".startup_bss";
        if (!known)
            throw Error("linked image has an unexpected section " + s.name);
    }
    const ElfSection *head = elf.section(".head");
    const ElfSection *text = elf.section(".text");
    const ElfSection *data = elf.section(".data");
    const ElfSection *bss = elf.section(".startup_bss");
    // This test has to come before the first use of the four pointers, as a missing section shows
    // up as a null pointer.
    expect(head && text && data && bss, "sections .head, .text, .data and .startup_bss present");
    expect(bss->type == SHT_NOBITS, ".startup_bss holds no file bytes");

    // The image is linked to start at address 0, so a symbol's address is also its offset in the
    // file. That is why image_file_end can serve as the file size and symbols can index the image
    // below.
    const uint32_t file_size = elf.symbol("image_file_end");
    const uint32_t data_start = elf.symbol("data_start");
    const uint32_t text_start = elf.symbol("text_start");
    const uint32_t ext = elf.symbol("image_extension_table");
    const uint32_t payload_start = elf.symbol("payload_start");
    const uint32_t size_word = elf.symbol("unpacked_size_word");
    const uint32_t input_end = elf.symbol("payload_input_end");
    const uint32_t bss_start = elf.symbol("startup_bss_start");
    const uint32_t bss_end = elf.symbol("startup_bss_end");
    const uint32_t stack_top = elf.symbol("startup_stack_top");
    const uint32_t memory_end = elf.symbol("startup_memory_end");
    const uint32_t entry = elf.symbol("uefi_image_entry");

    // The file: every allocated section at its address.
    Bytes image(file_size, 0);
    // Gaps between the sections keep the zeros the image was created with, which the checks of the
    // zero ranges further down rely on.
    for (const ElfSection *s : {head, text, data}) {
        // The sum is taken in 64 bits so that an address and size near the top of the 32-bit range
        // cannot wrap round and pass.
        expect(uint64_t(s->addr) + s->size <= file_size, s->name + " lies inside the file");
        std::copy_n(elf.data.begin() + s->offset, s->size, image.begin() + s->addr);
    }

    // Header words.
    const uint32_t data_raw = file_size - data_start;
    const uint32_t data_virtual = align_up(data_raw + STARTUP_MEMORY_SIZE, IMAGE_PAGE_SIZE);
    const uint32_t text_size = data_start - IMAGE_CODE_OFFSET;
    // These two words are written here; the remaining header words come from .head and are only
    // compared below.
    put32(image, HEADER_END_ADDR_OFFSET, file_size);
    put32(image, HEADER_EXT_TABLE_OFFSET, ext);

    // PE/COFF header.
    const size_t pe = IMAGE_PE_OFFSET;
    // Clearing the whole range first makes each field not written below zero, including the two
    // bytes after "PE" that complete the signature and the padding of the section names.
    std::fill(image.begin() + pe, image.begin() + IMAGE_FILLER_OFFSET, 0);
    image[pe] = 'P';
    image[pe + 1] = 'E';
    // The offsets from here on are counted from the start of the file and presume the PE signature
    // at 0x40, with the machine type four bytes behind it. They do not follow IMAGE_PE_OFFSET if
    // it changes.
    put16(image, 0x44, PE_MACHINE_ARM);
    // The number of sections, which must match the section_header calls below: .text and .data.
    put16(image, 0x46, 2);
    put16(image, 0x54, PE_OPTIONAL_HEADER_SIZE);
    put16(image, 0x56, PE_CHARACTERISTICS);
    put16(image, 0x58, PE32_MAGIC);
    image[0x5a] = 2;
    image[0x5b] = 20;
    put32(image, 0x5c, text_size);             // SizeOfCode
    put32(image, 0x60, data_virtual);          // SizeOfInitializedData
    put32(image, 0x68, entry);                 // AddressOfEntryPoint
    put32(image, 0x6c, IMAGE_CODE_OFFSET);     // BaseOfCode
    put32(image, 0x70, data_start);            // BaseOfData
    put32(image, 0x78, IMAGE_PAGE_SIZE);       // SectionAlignment
    put32(image, 0x7c, IMAGE_FILE_ALIGNMENT);  // FileAlignment
    put16(image, 0x84, 3);                     // image version 3.0
    put32(image, 0x90, data_start + data_virtual);  // SizeOfImage
    put32(image, 0x94, IMAGE_CODE_OFFSET);     // SizeOfHeaders
    put16(image, 0x9c, PE_SUBSYSTEM_EFI_APP);
    put32(image, 0xb4, PE_DATA_DIRECTORIES);
    // Writes one 40-byte section header, so the second starts at 0xe8 + 0x28 = 0x110. The va goes
    // in both as the address and as the file offset, because the file is laid out just as it is in
    // memory. A name may have at most 8 characters; a longer one would run into the size field at
    // at + 8.
    const auto section_header = [&](size_t at, const char *name, uint32_t vsize, uint32_t va,
                                    uint32_t raw, uint32_t flags) {
        for (int i = 0; name[i]; ++i)
            image[at + i] = uint8_t(name[i]);
        put32(image, at + 8, vsize);
        put32(image, at + 12, va);
        put32(image, at + 16, raw);
        put32(image, at + 20, va);
        put32(image, at + 36, flags);
    };
    section_header(0xe8, ".text", text_size, IMAGE_CODE_OFFSET, text_size, PE_TEXT_FLAGS);
    // The virtual size exceeds the raw size, so a PE loader provides zeroed memory behind the
    // file's bytes. The zero-initialised data, the stack and scratch_heap lie there.
    section_header(0x110, ".data", data_virtual, data_start, data_raw, PE_DATA_FLAGS);

    // ---- Checks of the layout ---------------------------------------------
    const auto word = [&](uint32_t at) { return get32(image, at); };

    // Header words and branch.
    expect_eq(word(0), HEADER_MZ_WORD, "header word 0x00");
    expect_eq(word(4), HEADER_MZ_WORD, "header word 0x04");
    for (uint32_t at = 8; at < HEADER_BRANCH_OFFSET; at += 4)
        expect_eq(word(at), HEADER_ARM_MOV_R0_R0, "header no-op word " + hex(at));
    const uint32_t branch = word(HEADER_BRANCH_OFFSET);
    expect((branch & 0xff000000) == 0xea000000, "header word 0x20 is an ARM branch");
    // An ARM branch counts in words from the address of the instruction plus 8. At 0x20 with the
    // field 0x3f6 the target is 0x20 + 8 + 0xfd8 = 0x1000. The field is not sign-extended, so a
    // backward branch gives a large number and fails the next check.
    const uint32_t target = HEADER_BRANCH_OFFSET + 8 + ((branch & 0x00ffffff) << 2);
    expect_eq(target, IMAGE_CODE_OFFSET, "the header branch target");
    expect_eq(elf.symbol("boot_entry"), IMAGE_CODE_OFFSET, "boot_entry");
    expect_eq(text_start, IMAGE_CODE_OFFSET, "start of the code");
    expect_eq(word(HEADER_MAGIC_OFFSET), HEADER_MAGIC, "image magic");
    expect_eq(word(HEADER_LOAD_ADDR_OFFSET), 0, "load address");
    expect_eq(word(HEADER_BYTE_ORDER_OFFSET), HEADER_BYTE_ORDER_MARK, "byte-order mark");
    expect_eq(word(HEADER_EXT_MAGIC_OFFSET), HEADER_EXT_MAGIC, "extension magic");
    expect_eq(word(HEADER_PE_POINTER_OFFSET), IMAGE_PE_OFFSET, "PE header offset");
    expect_eq(word(IMAGE_FILLER_OFFSET), IMAGE_ARM_NOP, "first filler word");
    expect_eq(word(IMAGE_FILLER_OFFSET + 4), IMAGE_ARM_NOP, "second filler word");
    for (uint32_t at = IMAGE_FILLER_OFFSET + 8; at < IMAGE_CODE_OFFSET; ++at)
        expect(image[at] == 0, "zeros between the fillers and the code");

    // File size, data section, zero-initialised data.
    expect_eq(word(HEADER_END_ADDR_OFFSET), uint32_t(image.size()), "end address");
    // The zero-initialised data has to begin exactly where the file ends, since the file's bytes
    // and the memory behind them form one run of addresses.
    expect_eq(bss_start, file_size, "start of the zero-initialised data");
    expect_eq(data->addr, data_start, "data section address");
    expect_eq(data->addr + data->size, file_size, "end of the data section's initialised bytes");
    expect(data_start % IMAGE_PAGE_SIZE == 0, "data section on a 4 KiB boundary");
    expect(data_raw % IMAGE_FILE_ALIGNMENT == 0, "data raw size a multiple of FileAlignment");
    expect(text_size % IMAGE_PAGE_SIZE == 0, ".text size a multiple of 4 KiB");
    expect_eq(text->addr, IMAGE_CODE_OFFSET, ".text address");
    expect_eq(text->addr + text->size, data_start, "end of .text");
    expect_eq(bss_end - bss_start, STARTUP_BSS_SIZE, "size of the zero-initialised data");
    expect_eq(stack_top, bss_end + STARTUP_STACK_SIZE, "start-up stack top");
    expect_eq(memory_end, stack_top + SCRATCH_HEAP_SIZE, "end of scratch_heap");
    // data_virtual came from the constant STARTUP_MEMORY_SIZE, memory_end from the link. If the
    // start-up memory grows without the constant, this is the check that stops the build.
    expect(data_start + data_virtual >= memory_end,
           "SizeOfImage covers the zero-initialised data, the stack and scratch_heap");
    // The two arrays are matched by index, so a member added or moved in one needs the same change
    // in the other and in the loop bound.
    const uint32_t order[] = {
        elf.symbol("scratch_end"), elf.symbol("scratch_start"), elf.symbol("image_destination"),
        elf.symbol("board_number_copy"), elf.symbol("crc32_lookup"), elf.symbol("scratch_live"),
        elf.symbol("scratch_cursor")};
    const uint32_t offsets[] = {BSS_SCRATCH_END, BSS_SCRATCH_START, BSS_IMAGE_DESTINATION,
                                BSS_BOARD_NUMBER, BSS_CRC32_LOOKUP, BSS_SCRATCH_LIVE,
                                BSS_SCRATCH_CURSOR};
    for (size_t i = 0; i < 7; ++i)
        expect_eq(order[i], bss_start + offsets[i], "zero-initialised data member " + std::to_string(i));

    // Extension table, payload and size word.
    expect_eq(ext, elf.symbol("text_code_end"), "extension table directly behind the code");
    expect(ext % 4 == 0, "extension table 4-byte aligned");
    // The same seven words, in the same order, that link_image assembles into the table. Change
    // both together.
    const uint32_t ext_words[] = {EXT_KLSZ_WORDS, EXT_TAG_KLSZ, size_word, system_bss_size,
                                  SYSTEM_IMAGE_OFFSET, SCRATCH_HEAP_SIZE, 0};
    for (uint32_t i = 0; i < 7; ++i)
        expect_eq(word(ext + 4 * i), ext_words[i], "extension table word " + std::to_string(i));
    expect(payload_start % 4 == 0, "payload 4-byte aligned");
    // The size word follows the payload with no padding and may sit at an odd address. A payload
    // of 0x1235 bytes at 0x9000 puts it at 0xa235 and the end of the input at 0xa239.
    expect_eq(size_word, payload_start + uint32_t(payload.size()), "position of unpacked_size_word");
    expect_eq(input_end, size_word + 4, "end of the unpacker's input");
    expect(std::equal(payload.begin(), payload.end(), image.begin() + payload_start), "payload bytes");
    expect_eq(word(size_word), uint32_t(stream.unpacked_size), "unpacked_size_word");
    for (uint32_t at = input_end; at < data_start; ++at)
        expect(image[at] == 0, "zeros behind unpacked_size_word");

    // offset_table: ten link-time addresses; slot 4 is the GOT's only slot.
    expect_eq(elf.symbol("offset_table"), data_start, "offset_table");
    // The GOT lies inside offset_table as the slot of crc32_lookup. Code that needs a second GOT
    // entry moves got_end and fails the size check.
    expect_eq(elf.symbol("got_start"), data_start + 4 * SLOT_CRC32_LOOKUP, "GOT position");
    expect_eq(elf.symbol("got_end"), data_start + 4 * SLOT_CRC32_LOOKUP + 4, "GOT size");
    const std::pair<int, const char *> slots[] = {
        {SLOT_INPUT_END, "payload_input_end"}, {SLOT_SCRATCH_CURSOR, "scratch_cursor"},
        {SLOT_PAYLOAD_START, "payload_start"}, {SLOT_SCRATCH_LIVE, "scratch_live"},
        {SLOT_CRC32_LOOKUP, "crc32_lookup"},   {SLOT_SCRATCH_END, "scratch_end"},
        {SLOT_HALT_WITH_MESSAGE, "halt_with_message"}, {SLOT_IMAGE_DESTINATION, "image_destination"},
        {SLOT_BOARD_NUMBER, "board_number_copy"}, {SLOT_SCRATCH_START, "scratch_start"}};
    for (const auto &[slot, name] : slots)
        expect_eq(word(data_start + 4 * slot), elf.symbol(name), std::string("offset_table slot for ") + name);

    // start_up_constants: self-relative words giving this layout's addresses.
    const uint32_t constants = elf.symbol("start_up_constants");
    // Each stored word is its target minus the address of start_up_constants, so adding the
    // table's address gives the target wherever the image runs. The sum wraps at 32 bits: with the
    // table at 0x1200 the first word is 0xffffee00, and the two add up to 0, the start of the
    // image.
    const uint32_t wanted[] = {0, data_start, bss_start, bss_end, stack_top, file_size, size_word,
                               bss_end + DEFERRAL_WINDOW_END, elf.symbol("hyp_gate_vectors"),
                               elf.symbol("boot_hyp_vectors")};
    for (uint32_t i = 0; i < 10; ++i)
        expect_eq(word(constants + 4 * i) + constants, wanted[i],
                  "start_up_constants word " + std::to_string(i));

    // PE/COFF fields that must agree.
    expect_eq(word(0x5c), text_size, "SizeOfCode");
    expect_eq(word(0x6c), IMAGE_CODE_OFFSET, "BaseOfCode");
    expect_eq(word(0x70), data_start, "BaseOfData");
    expect_eq(word(0x90), data_start + word(0x110 + 8), "SizeOfImage");
    expect_eq(word(0x60), word(0x110 + 8), "SizeOfInitializedData");
    expect_eq(word(0x94), IMAGE_CODE_OFFSET, "SizeOfHeaders");
    // The extension table directly follows the code, so ext serves as the upper bound here.
    expect(word(0x68) >= IMAGE_CODE_OFFSET && word(0x68) < ext, "AddressOfEntryPoint lies in the code");
    // A set bit 0 would mark a Thumb entry, and ARM instructions lie on 4-byte boundaries, so both
    // low bits must be clear.
    expect((word(0x68) & 3) == 0, "AddressOfEntryPoint is ARM code");
    expect(word(0x110 + 20) + word(0x110 + 16) <= image.size(), ".data raw bytes lie within the file");

    // Relocations: only PC-relative ones, except the offset_table words
    // (and the GOT slot among them) and the extension table's size-word offset.
    for (const auto &r : elf.relocations) {
        if (pc_relative.count(r.type))
            continue;
        const bool in_table = r.place >= data_start && r.place < data_start + OFFSET_TABLE_SIZE;
        // The word at ext + 8 is the third of the extension table, the offset of
        // unpacked_size_word. With the image linked at 0, the linker's absolute address is that
        // offset.
        if (r.type == R_ARM_ABS32 && (in_table || r.place == ext + 8))
            continue;
        if ((r.type == R_ARM_GOT32 || r.type == R_ARM_GOT_PREL) && r.symbol == "crc32_lookup")
            continue;
        const std::string where = elf.symbol_near(r.place);
        throw Error("linked image holds an absolute address at " + hex(r.place) +
                    (where.empty() ? std::string() : " in " + where) + " (relocation type " +
                    std::to_string(r.type) + " against '" + r.symbol +
                    "'): only offset_table may hold link-time addresses");
    }
    return image;
}

}  // namespace pack
