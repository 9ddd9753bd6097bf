// ELF32 little-endian reader: sections, segments, symbols, relocations.
#include <algorithm>
#include <cstring>

#include "pack.h"

namespace pack {

uint32_t get32(const Bytes &b, size_t offset) {
    // Comparing the room left, not offset + 4, keeps a huge offset from wrapping round and
    // passing.
    if (offset > b.size() || b.size() - offset < 4)
        throw Error("read past the end of a file");
    return uint32_t(b[offset]) | uint32_t(b[offset + 1]) << 8 | uint32_t(b[offset + 2]) << 16 |
           uint32_t(b[offset + 3]) << 24;
}

uint16_t get16(const Bytes &b, size_t offset) {
    if (offset > b.size() || b.size() - offset < 2)
        throw Error("read past the end of a file");
    return uint16_t(b[offset] | b[offset + 1] << 8);
}

void put32(Bytes &b, size_t offset, uint32_t value) {
    // A bad offset throws std::out_of_range from at() here, not Error as in the getters.
    for (int i = 0; i < 4; ++i)
        b.at(offset + i) = uint8_t(value >> (8 * i));
}

void put16(Bytes &b, size_t offset, uint16_t value) {
    b.at(offset) = uint8_t(value);
    b.at(offset + 1) = uint8_t(value >> 8);
}

namespace {

constexpr uint32_t SHT_SYMTAB = 2;
constexpr uint32_t SHT_REL = 9;
constexpr uint32_t SHT_RELA = 4;
constexpr uint32_t SHT_NOBITS = 8;
constexpr uint32_t SHF_ALLOC = 2;
constexpr uint32_t PT_LOAD = 1;
constexpr uint16_t EM_ARM = 40;
constexpr uint64_t address_space = uint64_t(1) << 32;

bool in_file(const Bytes &b, uint64_t offset, uint64_t size) {
    // 64-bit arguments let callers pass a product of count and entry size without overflow. An
    // empty range right at the end of the file counts as inside.
    return offset <= b.size() && size <= b.size() - offset;
}

std::string string_at(const Bytes &b, const ElfSection &strtab, uint32_t index) {
    // The table's own range is tested again because parse_elf lets SHT_NOBITS sections through
    // unchecked, and a link may name one of those.
    if (index >= strtab.size || !in_file(b, strtab.offset, strtab.size))
        return {};
    const char *start = reinterpret_cast<const char *>(b.data()) + strtab.offset + index;
    // A name without a terminating zero ends with the table.
    return std::string(start, strnlen(start, strtab.size - index));
}

}  // namespace

bool is_elf(const Bytes &data) {
    return data.size() >= 4 && data[0] == 0x7f && data[1] == 'E' && data[2] == 'L' && data[3] == 'F';
}

const ElfSection *ElfFile::section(const std::string &name) const {
    for (const auto &s : sections)
        if (s.name == name)
            return &s;
    // The pointer leads into sections, so it holds only as long as that vector is unchanged; of
    // equal names the first is found.
    return nullptr;
}

uint32_t ElfFile::symbol(const std::string &name) const {
    auto it = symbols.find(name);
    if (it == symbols.end())
        throw Error("linked image lacks the symbol " + name);
    return it->second;
}

ElfFile parse_elf(Bytes data, const std::string &what) {
    ElfFile elf;
    elf.data = std::move(data);
    // Refers to the moved-in bytes, as data is empty by now.
    const Bytes &b = elf.data;
    // 52 bytes is the whole ELF32 header, so the header reads below cannot run past the end.
    if (b.size() < 52 || !is_elf(b))
        throw Error(what + ": not an ELF file");
    if (b[4] != 1 || b[5] != 1)
        throw Error(what + ": not a 32-bit little-endian ELF file");
    if (get16(b, 18) != EM_ARM)
        throw Error(what + ": not an ARM ELF file");

    const uint32_t phoff = get32(b, 28), shoff = get32(b, 32);
    const uint16_t phentsize = get16(b, 42), phnum = get16(b, 44);
    const uint16_t shentsize = get16(b, 46), shnum = get16(b, 48), shstrndx = get16(b, 50);

    if (phnum != 0) {
        // Entries may be longer than the 32 bytes read here; the loop steps by the size the file
        // declares.
        if (phentsize < 32 || !in_file(b, phoff, uint64_t(phentsize) * phnum))
            throw Error(what + ": program headers lie outside the file");
        for (uint16_t i = 0; i < phnum; ++i) {
            const size_t p = phoff + size_t(i) * phentsize;
            ElfSegment s;
            s.type = get32(b, p);
            s.offset = get32(b, p + 4);
            s.vaddr = get32(b, p + 8);
            s.paddr = get32(b, p + 12);
            s.filesz = get32(b, p + 16);
            s.memsz = get32(b, p + 20);
            s.flags = get32(b, p + 24);
            elf.segments.push_back(s);
        }
    }
    if (shnum != 0) {
        if (shentsize < 40 || !in_file(b, shoff, uint64_t(shentsize) * shnum))
            throw Error(what + ": section headers lie outside the file");
        for (uint16_t i = 0; i < shnum; ++i) {
            const size_t p = shoff + size_t(i) * shentsize;
            ElfSection s;
            s.type = get32(b, p + 4);
            s.flags = get32(b, p + 8);
            s.addr = get32(b, p + 12);
            s.offset = get32(b, p + 16);
            s.size = get32(b, p + 20);
            s.link = get32(b, p + 24);
            s.info = get32(b, p + 28);
            s.entsize = get32(b, p + 36);
            // The name table may come later in the list, so the name's offset is parked as decimal
            // text until all sections are read. If shstrndx is out of range, that number remains
            // the name.
            s.name = std::to_string(get32(b, p));  // resolved below
            // SHT_NOBITS sections take no room in the file, so their offset and size need not fit
            // it.
            if (s.type != SHT_NOBITS && !in_file(b, s.offset, s.size))
                throw Error(what + ": a section lies outside the file");
            elf.sections.push_back(s);
        }
        if (shstrndx < elf.sections.size()) {
            const ElfSection names = elf.sections[shstrndx];
            for (auto &s : elf.sections)
                s.name = string_at(b, names, uint32_t(std::stoul(s.name)));
        }
    }

    // Symbols and relocations.
    for (const auto &symtab : elf.sections) {
        if (symtab.type != SHT_SYMTAB || symtab.link >= elf.sections.size())
            continue;
        const ElfSection &strtab = elf.sections[symtab.link];
        std::vector<std::string> names;
        for (uint32_t p = symtab.offset; p + 16 <= symtab.offset + symtab.size; p += 16) {
            std::string name = string_at(b, strtab, get32(b, p));
            const uint16_t shndx = get16(b, p + 14);
            const uint8_t kind = b[p + 12] & 0xf;
            const uint32_t value = get32(b, p + 4);
            // Every symbol adds an entry to names, even one skipped below, because relocations
            // refer to symbols by number. Section symbols usually have no name of their own and
            // get one from their section.
            if (kind == 3 && shndx < elf.sections.size())  // STT_SECTION
                names.push_back("section " + elf.sections[shndx].name);
            else
                names.push_back(name);
            // Section index 0 means undefined: the symbol has no address in this file.
            if (name.empty() || shndx == 0)
                continue;
            elf.symbols.emplace(name, value);
            // Names with '$' are ARM's mapping symbols, which mark code and data, not functions.
            // Bit 0 of a Thumb function's value is a flag, so 0x8001 is filed under 0x8000;
            // symbols keeps the value as it stands.
            if (name[0] != '$' && kind <= 2)  // untyped symbols, objects and functions
                elf.by_address.emplace(value & ~1u, name);
        }
        for (const auto &rel : elf.sections) {
            // A relocation's symbol number counts in the table its section links to, so only
            // sections linked to this symtab are read against names.
            if ((rel.type != SHT_REL && rel.type != SHT_RELA) || rel.link >= elf.sections.size() ||
                &elf.sections[rel.link] != &symtab || rel.info >= elf.sections.size())
                continue;
            // info names the section being patched; one that is not loaded, such as debug data, is
            // left out.
            if (!(elf.sections[rel.info].flags & SHF_ALLOC))
                continue;
            // A RELA entry has a third word, the addend, which is stepped over and not kept.
            const uint32_t step = rel.type == SHT_REL ? 8 : 12;
            for (uint32_t p = rel.offset; p + step <= rel.offset + rel.size; p += step) {
                ElfRelocation r;
                r.place = get32(b, p);
                // The low byte is the type and the upper 24 bits the symbol number: 0x502 is type
                // 2, symbol 5.
                const uint32_t info = get32(b, p + 4);
                r.type = info & 0xff;
                const uint32_t sym = info >> 8;
                r.symbol = sym < names.size() ? names[sym] : std::string();
                elf.relocations.push_back(r);
            }
        }
    }
    return elf;
}

std::string ElfFile::symbol_near(uint32_t address) const {
    // upper_bound finds the first symbol above address, so the one before it is the nearest at or
    // below. With symbols at 0x8000 and 0x8100, 0x80fc gives the first. Sizes are not looked at,
    // so an address far past the last symbol still gets its name.
    auto it = by_address.upper_bound(address);
    if (it == by_address.begin())
        return {};
    return std::prev(it)->second;
}

SystemImage load_elf_system_image(const ElfFile &elf, const std::string &what) {
    std::vector<ElfSegment> loads;
    for (const auto &s : elf.segments)
        if (s.type == PT_LOAD && s.memsz != 0)
            loads.push_back(s);
    if (loads.empty())
        throw Error(what + ": no loadable segment");
    // In order of load address, each segment needs comparing only with the end of the one before.
    std::sort(loads.begin(), loads.end(),
              [](const ElfSegment &a, const ElfSegment &b) { return a.paddr < b.paddr; });

    const uint64_t base = loads.front().paddr;
    uint64_t end = base;
    for (const auto &s : loads) {
        // bss_size is the difference of the two and would wrap below zero otherwise.
        if (s.filesz > s.memsz)
            throw Error(what + ": a segment's file size exceeds its memory size");
        if (uint64_t(s.paddr) + s.memsz > address_space || uint64_t(s.vaddr) + s.memsz > address_space)
            throw Error(what + ": a loadable segment runs past 4 GiB");
        if (!in_file(elf.data, s.offset, s.filesz))
            throw Error(what + ": a segment lies outside the file");
        if (s.paddr < end)
            throw Error(what + ": loadable segments overlap");
        // Gaps between segments count towards the limit, as they become bytes of the image; the
        // zeroed tail of the last segment does not.
        if (uint64_t(s.paddr) + s.filesz - base > SystemImageLimit)
            throw Error(what + ": the loadable bytes span more than 33533952 bytes, the most the UEFI road can place");
        end = uint64_t(s.paddr) + s.memsz;
    }
    SystemImage image;
    const ElfSegment &last = loads.back();
    // Zero filling covers the gaps and the tails of all segments but the last. With base 0x8000
    // and a last segment at 0x9000 holding 0x200 file bytes, the image is 0x1200 long.
    image.bytes.assign(size_t(uint64_t(last.paddr) + last.filesz - base), 0);
    for (const auto &s : loads)
        std::copy_n(elf.data.begin() + s.offset, s.filesz, image.bytes.begin() + (s.paddr - base));
    // Only the last segment's tail lies beyond the image: a memory size of 0x500 with 0x200 file
    // bytes leaves 0x300 for the loader to account for.
    image.bss_size = last.memsz - last.filesz;
    return image;
}

}  // namespace pack
