// tavro-pack: the image assembler. Pieces shared by its translation units.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "image_layout.h"

namespace pack {

// The largest system image (unpacked) that the UEFI road can place.
constexpr uint64_t SystemImageLimit = SYSTEM_IMAGE_MAX_SIZE;

using Bytes = std::vector<uint8_t>;

// A refusal: the message is printed as "tavro-pack: <message>", exit status 1.
struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

uint32_t get32(const Bytes &b, size_t offset);
uint16_t get16(const Bytes &b, size_t offset);
void put32(Bytes &b, size_t offset, uint32_t value);
void put16(Bytes &b, size_t offset, uint16_t value);

// ---- ELF32 little-endian ARM files -----------------------------------------

struct ElfSection {
    std::string name;
    uint32_t type = 0, flags = 0, addr = 0, offset = 0, size = 0, link = 0, info = 0, entsize = 0;
};

struct ElfSegment {
    uint32_t type = 0, offset = 0, vaddr = 0, paddr = 0, filesz = 0, memsz = 0, flags = 0;
};

struct ElfRelocation {
    uint32_t place = 0;   // address the relocation applies to
    uint32_t type = 0;
    std::string symbol;
};

struct ElfFile {
    Bytes data;
    std::vector<ElfSection> sections;
    std::vector<ElfSegment> segments;
    std::map<std::string, uint32_t> symbols;   // defined symbols by name
    std::vector<ElfRelocation> relocations;    // of allocated sections (--emit-relocs)
    std::map<uint32_t, std::string> by_address;  // named symbols, for messages

    // The named symbol at or nearest below `address` ("" when none).
    std::string symbol_near(uint32_t address) const;

    const ElfSection *section(const std::string &name) const;
    uint32_t symbol(const std::string &name) const;  // Error when missing
};

bool is_elf(const Bytes &data);
ElfFile parse_elf(Bytes data, const std::string &what);

// The loadable bytes of an ELF system image and the zero-initialised size
// behind them (memsz beyond filesz of the last loadable segment).
struct SystemImage {
    Bytes bytes;
    uint32_t bss_size = 0;
};
SystemImage load_elf_system_image(const ElfFile &elf, const std::string &what);

// ---- the .xz payload -----------------------------------------------------------

// Properties of a stream the unpacker accepts.
struct StreamInfo {
    uint64_t unpacked_size = 0;
    uint32_t blocks = 0;
    uint32_t check = 0;
    std::vector<Bytes> block_headers;
};

// Checks one .xz stream (the whole of `xz`) against what the unpacker relies
// on; throws Error naming the broken property.
StreamInfo check_stream(const Bytes &xz);

// Packs a system image: CRC-32 check, ARM branch converter, LZMA2 preset 9
// with a dictionary of 32 MiB or the input size's power of two, one block.
Bytes compress_system_image(const Bytes &image);

// Decodes the stream with liblzma; Error unless it yields exactly `expected` bytes.
void verify_decodes(const Bytes &xz, uint64_t expected);

// ---- the image -----------------------------------------------------------------

// Writes the header words, the PE/COFF header and checks every invariant of
// the layout against the linked ELF; returns the file's bytes.
Bytes assemble_image(const ElfFile &linked, const Bytes &payload, const StreamInfo &stream,
                     uint32_t system_bss_size);

}  // namespace pack
