// The boot image's layout, on images that tavro-pack builds here, and
// tavro-pack's refusals.
#include <gtest/gtest.h>
#include <lzma.h>
#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <ftw.h>
#include <functional>
#include <map>

#include "image_layout.h"
#include "run_tool.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads four bytes lowest first, whatever the host's byte order. A read past the end records a
// failure and gives 0, so the caller goes on with its other checks; the extension table walk in
// check_layout relies on that 0 to stop.
uint32_t w32(const Bytes &b, size_t at) {
    EXPECT_LE(at + 4, b.size());
    // EXPECT_LE only records the failure and returns here, and the ASSERT macros cannot be used in
    // a function that returns a value, so the bounds are tested again before indexing.
    if (at + 4 > b.size())
        return 0;
    // Each byte is widened before its shift: a plain uint8_t becomes a signed int, and a top byte
    // of 0x80 or more shifted by 24 would reach the sign bit.
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// Bounds are left to at(), which throws past the end and so ends the test, unlike w32. The bytes
// 0xc2 0x01 give 0x01c2.
uint16_t w16(const Bytes &b, size_t at) { return uint16_t(b.at(at) | b.at(at + 1) << 8); }

// A small ARM program: semihosting SYS_EXIT_EXTENDED with {0x20026, 0}.
const Bytes tiny_system_image = {
    0x08, 0x10, 0x8f, 0xe2,  // adr r1, block
    0x20, 0x00, 0xa0, 0xe3,  // mov r0, #0x20
    0x56, 0x34, 0x12, 0xef,  // svc 0x123456
    0xfe, 0xff, 0xff, 0xea,  // b .
    0x26, 0x00, 0x02, 0x00,  // 0x20026
    0x00, 0x00, 0x00, 0x00,
};

// A few hundred KiB that compress, but not to nothing.
Bytes larger_system_image() {
    // 307200 bytes, more than tiny_system_image by far, so the payload takes a different size and
    // the sections after it move.
    Bytes b(300 * 1024);
    // A fixed start value makes the bytes the same on each call and each run, so two calls can
    // stand for one image.
    uint32_t x = 12345;
    for (size_t i = 0; i < b.size(); ++i) {
        x = x * 1103515245 + 12345;
        // Bits 16 to 19 decide whether the byte is replaced, about one time in 16, and bits 24 to
        // 31 give the replacement, so the choice does not narrow the value. The other bytes repeat
        // a 17-character text; i % 17 stops short of its terminating null.
        b[i] = (x >> 16) % 16 == 0 ? uint8_t(x >> 24) : uint8_t("tavro boot image "[i % 17]);
    }
    return b;
}

// An ELF32 ARM file with two loadable segments (a gap between them) and
// `bss` zero-initialised bytes behind the last one.
Bytes elf_system_image(const Bytes &first, const Bytes &second, uint32_t gap, uint32_t bss) {
    // The two program headers follow the ELF header directly, so segment data begins at 52 + 2 *
    // 32 = 116.
    const uint32_t ehsize = 52, phsize = 32, data_at = ehsize + 2 * phsize;
    Bytes b(data_at, 0);
    // Magic, then 32-bit class, little-endian data and version 1. The rest of the 16
    // identification bytes stay zero from the vector's construction.
    const uint8_t ident[] = {0x7f, 'E', 'L', 'F', 1, 1, 1};
    std::memcpy(b.data(), ident, sizeof ident);
    // These helpers overwrite bytes that already exist and never grow the vector, so the headers
    // have to be filled in before the segments are appended.
    const auto put16 = [&](size_t at, uint16_t v) { b[at] = uint8_t(v); b[at + 1] = uint8_t(v >> 8); };
    const auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[at + i] = uint8_t(v >> (8 * i));
    };
    put16(16, 2);   // ET_EXEC
    put16(18, 40);  // EM_ARM
    put32(20, 1);
    // The entry point equals the first segment's address, base below.
    put32(24, 0x8000);
    // Offset of the program headers: right behind the ELF header.
    put32(28, ehsize);
    put16(40, ehsize);
    put16(42, phsize);
    // Number of program headers. RefusesBadInputWithAMessage clears the byte at offset 44 to get a
    // file without segments, so this field must stay there.
    put16(44, 2);
    put16(46, 40);
    const uint32_t base = 0x8000;
    // The sum wraps at 32 bits, and the tests use that to place the second segment anywhere. With
    // 64 bytes in the first and a gap of 0xfffffff0 it becomes 0x8000 + 64 - 16 = 0x8030, inside
    // the first segment's 0x8000 to 0x8040.
    const uint32_t second_addr = base + uint32_t(first.size()) + gap;
    // Only the second segment asks for more memory than it has file bytes; the difference is the
    // zero-initialised size the packer has to find.
    const struct { uint32_t offset, addr, filesz, memsz; } segs[] = {
        {data_at, base, uint32_t(first.size()), uint32_t(first.size())},
        {data_at + uint32_t(first.size()), second_addr, uint32_t(second.size()), uint32_t(second.size()) + bss},
    };
    for (int i = 0; i < 2; ++i) {
        // Offsets 52 and 84, one 32-byte program header each.
        const size_t p = ehsize + i * phsize;
        put32(p, 1);  // PT_LOAD
        put32(p + 4, segs[i].offset);
        put32(p + 8, segs[i].addr);
        // The physical address repeats the virtual one, so it makes no difference to the result
        // which of them a reader places segments by.
        put32(p + 12, segs[i].addr);
        put32(p + 16, segs[i].filesz);
        put32(p + 20, segs[i].memsz);
        put32(p + 24, 7);
        put32(p + 28, 4);
    }
    // The segments lie back to back in the file. The gap exists only between their addresses, so a
    // reader that just copied file bytes would lose it.
    b.insert(b.end(), first.begin(), first.end());
    b.insert(b.end(), second.begin(), second.end());
    return b;
}

// An .xz stream made by liblzma with the given check and filter chain.
Bytes encode_xz(const Bytes &data, lzma_check check, bool arm_filter, lzma_vli first_filter = LZMA_VLI_UNKNOWN,
                uint32_t dict = 1 << 16) {
    // arm_filter only matters when no first filter is named; an explicit one such as
    // LZMA_FILTER_X86 wins. With neither, LZMA_VLI_UNKNOWN is passed on.
    if (first_filter == LZMA_VLI_UNKNOWN && arm_filter)
        first_filter = LZMA_FILTER_ARM;
    return test_support::encode_xz(data, check, first_filter, dict);
}

// Sets the LZMA2 dictionary byte of the first block (header without size
// fields, filters as encode_xz writes them) and mends the header's CRC-32.
Bytes with_dictionary_byte(Bytes xz, bool arm_filter, uint8_t value) {
    // The block header follows the 12-byte stream header, and its first byte holds its size in
    // words less one: 2 means (2 + 1) * 4 = 12 bytes.
    const size_t header = 12, size = (xz[header] + 1) * 4;
    // Behind the size and flags bytes come an identifier and a property size for each filter.
    // LZMA2 alone has its dictionary byte at 4; the ARM converter's two bytes push it to 6.
    xz[header + (arm_filter ? 6 : 4)] = value;
    // The CRC covers the header without its own last four bytes. Left stale, it would make the
    // stream fail for a damaged header before the dictionary byte mattered.
    const uint32_t crc = lzma_crc32(xz.data() + header, size - 4, 0);
    for (int i = 0; i < 4; ++i)
        xz[header + size - 4 + i] = uint8_t(crc >> (8 * i));
    return xz;
}

// Decodes one stream with liblzma as an independent judge of the payload. On failure consumed
// stays 0, since the library moves the positions only on success.
Bytes decode_xz(const Bytes &xz, size_t limit, size_t &consumed, lzma_ret &ret) {
    // One byte beyond the expected size leaves room for a stream that unpacks to too much: it then
    // yields a longer result that compares unequal, or runs out of room and fails.
    Bytes out(limit + 1);
    // No memory limit, so a large dictionary is not what makes a stream fail here.
    uint64_t memlimit = UINT64_MAX;
    size_t in_pos = 0, out_pos = 0;
    ret = lzma_stream_buffer_decode(&memlimit, 0, nullptr, xz.data(), &in_pos, xz.size(), out.data(), &out_pos,
                                    out.size());
    consumed = in_pos;
    // Cuts the buffer to what was written, so that comparing vectors compares lengths too.
    out.resize(out_pos);
    return out;
}

// Gives each test a temporary directory of its own and runs the packer on files in it. The members
// are public because the case tables hold functions that reach them through a PackTest reference.
class PackTest : public ::testing::Test {
public:
    void SetUp() override {
        char templ[] = "/tmp/boot-image-test-dir.XXXXXX";
        // mkdtemp writes the chosen name into templ, which is why it is a writable array. A fatal
        // failure here keeps the test body from running.
        ASSERT_NE(::mkdtemp(templ), nullptr);
        dir_ = templ;
    }
    // The walk is depth first, so a directory is empty by the time remove reaches it, and it does
    // not follow symbolic links, so nothing outside the test directory is deleted through one.
    void TearDown() override {
        ::nftw(dir_.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return ::remove(p); }, 16,
               FTW_DEPTH | FTW_PHYS);
    }
    // Returns the path it wrote, so an argument list can create its input in place.
    std::string file(const std::string &name, const Bytes &contents) {
        const std::string path = dir_ + "/" + name;
        write_bytes(path, contents);
        return path;
    }
    // Builds a name only. Nothing is created, so the tests also use it for outputs and for files
    // that must be absent.
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    // Empties the test directory.
    void clear() {
        ::nftw(dir_.c_str(),
               [](const char *p, const struct stat *, int, struct FTW *f) { return f->level > 0 ? ::remove(p) : 0; },
               16, FTW_DEPTH | FTW_PHYS);
    }
    // Expects the name to be free: a case that leaves the directory behind would make a later call
    // with the same name record a failure.
    std::string directory(const std::string &name) {
        const std::string p = path(name);
        EXPECT_EQ(::mkdir(p.c_str(), 0700), 0) << p;
        return p;
    }

    // Every entry below the test directory: files with their bytes, links
    // with their targets, directories by name.
    std::map<std::string, std::string> snapshot() const {
        // Ordered by path, so two snapshots compare equal whatever order readdir lists the entries
        // in.
        std::map<std::string, std::string> entries;
        // A std::function rather than auto, because the lambda calls itself by name. rel is empty
        // for the test directory itself and starts with a slash below it, as in "/stubs/tavro.ld".
        const std::function<void(const std::string &)> walk = [&](const std::string &rel) {
            DIR *d = ::opendir((dir_ + rel).c_str());
            // A directory that cannot be opened is still listed by its parent's pass, just without
            // entries below it.
            if (!d)
                return;
            while (const dirent *e = ::readdir(d)) {
                const std::string name = e->d_name;
                if (name == "." || name == "..")
                    continue;
                const std::string entry = rel + "/" + name, full = dir_ + entry;
                struct stat st;
                // lstat, not stat: a symbolic link has to show up as a link, so that an output
                // which replaces the link by a file is noticed.
                if (::lstat(full.c_str(), &st) != 0)
                    continue;
                if (S_ISLNK(st.st_mode)) {
                    char target[4096];
                    // readlink does not terminate the text, so its return value gives the length;
                    // a failure becomes an empty target.
                    const ssize_t n = ::readlink(full.c_str(), target, sizeof target);
                    entries[entry] = "link " + std::string(target, n > 0 ? size_t(n) : 0);
                } else if (S_ISDIR(st.st_mode)) {
                    entries[entry] = "directory";
                    walk(entry);
                } else if (!S_ISREG(st.st_mode)) {
                    // Reading a FIFO would block, so it is represented by its inode number. One
                    // that was deleted and made anew will normally show as a change.
                    entries[entry] = "special " + std::to_string(st.st_ino);
                } else {
                    // Permission bits and contents are compared, timestamps are not: a file
                    // rewritten with the same bytes and mode counts as unchanged.
                    const Bytes bytes = read_bytes(full);
                    entries[entry] = "file " + std::to_string(st.st_mode & 07777) + " " +
                                     std::string(bytes.begin(), bytes.end());
                }
            }
            ::closedir(d);
        };
        walk("");
        return entries;
    }

    // Puts the program's path in front, so callers pass only its arguments. Status and output come
    // back in the result; nothing is checked here.
    ToolResult pack(std::vector<std::string> args, const std::vector<std::string> &env = {}) {
        args.insert(args.begin(), TAVRO_PACK);
        return run_tool(args, env);
    }

    // Absolute and without a trailing slash; path and snapshot add the slash themselves.
    std::string dir_;
};

// Every invariant of the header words, the PE/COFF header, the extension
// table, the payload and offset_table.
void check_layout(const Bytes &img, const Bytes &system_image, uint32_t bss_size) {
    // Has to come first, because many bytes below 0x1000 are indexed directly afterwards. A failed
    // ASSERT leaves only this function, and the calling test carries on.
    ASSERT_GE(img.size(), 0x2000u);
    SCOPED_TRACE("image of " + std::to_string(img.size()) + " bytes");

    // boot_image_header
    EXPECT_EQ(w32(img, 0x00), 0xe2255a4du);
    EXPECT_EQ(w32(img, 0x04), 0xe2255a4du);
    // The same word seen as bytes: 0xe2255a4d stored lowest byte first begins 0x4d 0x5a, the
    // letters a PE file must start with.
    EXPECT_EQ(img[0], 'M');
    EXPECT_EQ(img[1], 'Z');
    for (uint32_t at = 0x08; at < 0x20; at += 4)
        EXPECT_EQ(w32(img, at), 0xe1a00000u) << "no-op word at " << at;
    // An ARM branch counts words from its own address plus 8: 0x20 + 8 + 4 * 0x3f6 = 0x1000, the
    // start of .text.
    EXPECT_EQ(w32(img, 0x20), 0xea0003f6u);
    EXPECT_EQ(w32(img, 0x24), 0x016f2818u);
    EXPECT_EQ(w32(img, 0x28), 0u);
    // The image records its own length, so this word changes with the payload.
    EXPECT_EQ(w32(img, 0x2c), img.size());
    EXPECT_EQ(w32(img, 0x30), 0x04030201u);
    // w32 would give the same value on any host; this checks directly that the lowest byte is
    // stored first.
    EXPECT_EQ(img[0x30], 1);
    EXPECT_EQ(w32(img, 0x34), 0x45454545u);
    // Where a PE loader finds the PE signature; the next group of checks starts at that offset.
    EXPECT_EQ(w32(img, 0x3c), 0x40u);

    // PE/COFF header
    EXPECT_EQ(0, std::memcmp(&img[0x40], "PE\0\0", 4));
    EXPECT_EQ(w16(img, 0x44), 0x01c2);
    // Two sections, matching the .text and .data headers checked below.
    EXPECT_EQ(w16(img, 0x46), 2);
    EXPECT_EQ(w32(img, 0x48), 0u);
    EXPECT_EQ(w32(img, 0x4c), 0u);
    EXPECT_EQ(w32(img, 0x50), 0u);
    // Size of the optional header. It starts at 0x58, so the section headers begin at 0x58 + 0x90
    // = 0xe8. Growing one without moving the other would make a loader read the sections from the
    // wrong place.
    EXPECT_EQ(w16(img, 0x54), 0x90);
    EXPECT_EQ(w16(img, 0x56), 0x0306);
    // Already implied by the exact value above, but it states the bit that matters on its own:
    // with it set, firmware may load the image only at its preferred address.
    EXPECT_EQ(w16(img, 0x56) & 1, 0) << "relocations-stripped flag must be clear";
    EXPECT_EQ(w16(img, 0x58), 0x010b);
    EXPECT_EQ(img[0x5a], 2);
    EXPECT_EQ(img[0x5b], 20);
    // The start of .data is the one boundary that moves with the payload. It is read here once and
    // later checks are measured against it.
    const uint32_t data_start = w32(img, 0x70);
    // The headers fill the first 0x1000 bytes and .text the rest up to .data: a data_start of
    // 0x5000 means 0x4000 bytes of .text.
    const uint32_t text_size = data_start - 0x1000;
    EXPECT_EQ(data_start % 0x1000, 0u);
    EXPECT_EQ(text_size % 0x1000, 0u);
    EXPECT_EQ(w32(img, 0x5c), text_size);
    EXPECT_EQ(w32(img, 0x64), 0u);
    EXPECT_EQ(w32(img, 0x6c), 0x1000u);
    EXPECT_EQ(w32(img, 0x74), 0u);
    EXPECT_EQ(w32(img, 0x78), 0x1000u);
    // File alignment, smaller than the section alignment of 0x1000 above. The raw size of .data is
    // held to this one.
    EXPECT_EQ(w32(img, 0x7c), 0x200u);
    EXPECT_EQ(w32(img, 0x80), 0u);
    EXPECT_EQ(w32(img, 0x84), 3u);
    EXPECT_EQ(w32(img, 0x88), 0u);
    EXPECT_EQ(w32(img, 0x8c), 0u);
    EXPECT_EQ(w32(img, 0x94), 0x1000u);
    EXPECT_EQ(w32(img, 0x98), 0u);
    // Subsystem 10 is an EFI application.
    EXPECT_EQ(w16(img, 0x9c), 10);
    EXPECT_EQ(w16(img, 0x9e), 0);
    for (uint32_t at = 0xa0; at < 0xb4; at += 4)
        EXPECT_EQ(w32(img, at), 0u) << "at " << at;
    // Six data directories of eight bytes each fill 0xb8 to 0xe8, exactly up to the section
    // headers. All are empty, the sixth, for base relocations, included.
    EXPECT_EQ(w32(img, 0xb4), 6u);
    for (uint32_t at = 0xb8; at < 0xe8; at += 4)
        EXPECT_EQ(w32(img, at), 0u) << "data directory word at " << at;
    // .text
    EXPECT_EQ(0, std::memcmp(&img[0xe8], ".text\0\0\0", 8));
    EXPECT_EQ(w32(img, 0xe8 + 8), text_size);
    EXPECT_EQ(w32(img, 0xe8 + 12), 0x1000u);
    EXPECT_EQ(w32(img, 0xe8 + 16), text_size);
    // File offset and memory address of .text are equal, and so are those of .data. One offset
    // therefore finds the same byte in the file and in the loaded image, which the offsets stored
    // in the image depend on.
    EXPECT_EQ(w32(img, 0xe8 + 20), 0x1000u);
    for (uint32_t at = 24; at < 36; at += 4)
        EXPECT_EQ(w32(img, 0xe8 + at), 0u);
    // Code that may be read and executed, but not written.
    EXPECT_EQ(w32(img, 0xe8 + 36), 0x60000020u);
    // .data
    const uint32_t data_vsize = w32(img, 0x110 + 8);
    // The section header for .data follows 40 bytes after the one for .text. Its raw size counts
    // file bytes, while data_vsize also covers memory past the file's end.
    const uint32_t data_raw = w32(img, 0x110 + 16);
    EXPECT_EQ(0, std::memcmp(&img[0x110], ".data\0\0\0", 8));
    EXPECT_EQ(w32(img, 0x110 + 12), data_start);
    // .data runs to the very end of the file, so nothing can be appended without counting it here.
    EXPECT_EQ(data_raw, img.size() - data_start);
    EXPECT_EQ(data_raw % 0x200, 0u);
    EXPECT_GE(data_raw, 0x200u);
    EXPECT_EQ(w32(img, 0x110 + 20), data_start);
    for (uint32_t at = 24; at < 36; at += 4)
        EXPECT_EQ(w32(img, 0x110 + at), 0u);
    // Initialised data that may be read and written.
    EXPECT_EQ(w32(img, 0x110 + 36), 0xc0000040u);
    EXPECT_EQ(w32(img, 0x60), data_vsize) << "SizeOfInitializedData";
    // The loaded size covers .data with its memory beyond the file, so it is larger than the file
    // itself.
    EXPECT_EQ(w32(img, 0x90), data_start + data_vsize) << "SizeOfImage";
    // The firmware's memory must hold the start-up data, stack and heap.
    EXPECT_GE(uint64_t(data_start) + data_vsize, img.size() + 70680u);
    // Fillers, then zeros up to the code.
    EXPECT_EQ(w32(img, 0x138), 0xe320f000u);
    // The fillers sit at 0x138, directly behind the second 40-byte section header at 0x110.
    EXPECT_EQ(w32(img, 0x13c), 0xe320f000u);
    // ASSERT in the loop stops at the first wrong byte; otherwise a shifted header could report
    // thousands of failures.
    for (uint32_t at = 0x140; at < 0x1000; ++at)
        ASSERT_EQ(img[at], 0) << "at " << at;

    // image_extension_table
    const uint32_t ext = w32(img, 0x38);
    // These are fatal because ext is used as an index from here on.
    ASSERT_EQ(ext % 4, 0u);
    ASSERT_GT(ext, 0x1000u);
    // The table takes seven words, 28 bytes: one entry of six words and the closing zero.
    ASSERT_LT(ext + 28, data_start);
    const uint32_t entry = w32(img, 0x68);
    EXPECT_GE(entry, 0x1000u);
    EXPECT_LT(entry, ext) << "AddressOfEntryPoint lies in the code";
    int entries = 0;
    // An entry starts with its length in words, itself included, so a length of 6 leads to ext +
    // 24, where the zero ends the walk. The bound of 8 stops a damaged table from being followed
    // for long.
    for (uint32_t at = ext; w32(img, at) != 0 && entries < 8; at += 4 * w32(img, at))
        ++entries;
    EXPECT_EQ(entries, 1);
    EXPECT_EQ(w32(img, ext), 6u);
    // Stored lowest byte first, 0x5a534c4b reads as the text KLSZ, which the next check compares
    // as bytes.
    EXPECT_EQ(w32(img, ext + 4), 0x5a534c4bu);
    EXPECT_EQ(0, std::memcmp(&img[ext + 4], "KLSZ", 4));
    // Offset in the image of the word that holds the unpacked size. It also marks the end of the
    // payload.
    const uint32_t size_word = w32(img, ext + 8);
    EXPECT_EQ(w32(img, ext + 12), bss_size);
    EXPECT_EQ(w32(img, ext + 16), 0x8000u);
    EXPECT_EQ(w32(img, ext + 20), 0x10000u);
    EXPECT_EQ(w32(img, ext + 24), 0u);

    // offset_table
    const auto slot = [&](int i) { return w32(img, data_start + 4 * i); };
    // ReadyPayloadIsTakenAsItStands reads this same slot as data_start + 8.
    const uint32_t payload = slot(2);
    const uint32_t file_end = uint32_t(img.size());
    EXPECT_EQ(payload % 4, 0u);
    EXPECT_GT(payload, ext);
    // The slot points just past the size word, not at it.
    EXPECT_EQ(slot(0), size_word + 4);
    // The following checks go by address, not by slot number. They place variables one after
    // another from the end of the file on, in memory that only the virtual size of .data covers.
    EXPECT_EQ(slot(5), file_end + 0) << "scratch_end";
    EXPECT_EQ(slot(9), file_end + 4) << "scratch_start";
    EXPECT_EQ(slot(7), file_end + 8) << "image_destination";
    EXPECT_EQ(slot(8), file_end + 12) << "board_number copy";
    EXPECT_EQ(slot(4), file_end + 16) << "crc32_lookup";
    // The table before it has 256 entries of four bytes, which puts this one at file_end + 16 +
    // 1024.
    EXPECT_EQ(slot(3), file_end + 16 + 1024) << "scratch_live";
    EXPECT_EQ(slot(1), file_end + 16 + 1024 + 4) << "scratch_cursor";
    EXPECT_GE(slot(6), 0x1000u) << "halt_with_message lies in the code";
    EXPECT_LT(slot(6), ext);

    // Payload, size word and the zeros behind it.
    ASSERT_LT(payload, size_word);
    // The stream lies directly in front of the size word, so its length needs no field of its own.
    const uint32_t stream_length = size_word - payload;
    EXPECT_EQ(stream_length % 4, 0u);
    // This range is only valid because the payload was just asserted to start before the size
    // word.
    const Bytes xz(img.begin() + payload, img.begin() + size_word);
    size_t consumed = 0;
    lzma_ret ret;
    // The expected size sets the room for the output, so a stream that unpacks to more cannot pass
    // as equal.
    const Bytes unpacked = decode_xz(xz, system_image.size(), consumed, ret);
    EXPECT_EQ(ret, LZMA_OK);
    EXPECT_EQ(consumed, xz.size()) << "one stream, no padding";
    EXPECT_TRUE(unpacked == system_image);
    EXPECT_EQ(w32(img, size_word), system_image.size());
    // The space between the size word and .data is padding and has to be zero.
    for (uint32_t at = size_word + 4; at < data_start; ++at)
        ASSERT_EQ(img[at], 0) << "at " << at;

    // The stream: CRC-32 check, one block with the 12-byte header.
    EXPECT_EQ(xz[6], 0);
    EXPECT_EQ(xz[7], 1) << "CRC-32 check";
    // Size byte 2 for 12 bytes, flags 1 for two filters without size fields, then the ARM
    // converter (0x07, no properties) and LZMA2 (0x21, one property byte). This is the chain the
    // decoder in lib/xz accepts.
    const uint8_t header_start[] = {0x02, 0x01, 0x07, 0x00, 0x21, 0x01};
    EXPECT_EQ(0, std::memcmp(&xz[12], header_start, sizeof header_start));
    // An even dictionary byte b means 2 << (b / 2 + 11) bytes, so 0x1a, that is 26, gives 2 << 24
    // = 32 MiB.
    EXPECT_LE(xz[18], 0x1a) << "dictionary at most 32 MiB";
    // One byte of padding brings the header to eight bytes before its CRC, which makes the 12 that
    // its size byte announces.
    EXPECT_EQ(xz[19], 0);
    EXPECT_EQ(lzma_crc32(&xz[12], 8, 0), w32(xz, 20));
    lzma_stream_flags footer;
    ASSERT_EQ(lzma_stream_footer_decode(&footer, &xz[xz.size() - 12]), LZMA_OK);
    lzma_index *index = nullptr;
    uint64_t memlimit = UINT64_MAX;
    // backward_size is the length of the index, which ends where the 12-byte footer begins, so the
    // index is found by counting back from the end.
    size_t index_pos = xz.size() - 12 - footer.backward_size;
    ASSERT_EQ(lzma_index_buffer_decode(&index, &memlimit, nullptr, xz.data(), &index_pos, xz.size() - 12), LZMA_OK);
    EXPECT_EQ(lzma_index_block_count(index), 1u);
    EXPECT_EQ(lzma_index_uncompressed_size(index), system_image.size());
    // The index is allocated by the library. The checks since its decoding are all EXPECT, so none
    // of them returns before it is freed.
    lzma_index_end(index, nullptr);
}

// extra_args and bss_size describe the same value twice, once for the command line and once as the
// number expected in the image, and must be kept in step.
struct LayoutCase {
    const char *name;
    std::function<Bytes()> system_image;
    std::vector<std::string> extra_args;
    uint32_t bss_size;
};

TEST_F(PackTest, LayoutInvariantsHoldForEveryPayloadSize) {
    // The second case's function refers to this variable instead of copying it, so it has to
    // outlive the table.
    const Bytes larger = larger_system_image();
    const LayoutCase cases[] = {
        {"tiny raw image", [] { return tiny_system_image; }, {}, 0},
        {"larger raw image with --bss-size", [&] { return larger; }, {"--bss-size", "0x38f68"}, 0x38f68},
        {"semihosting console", [] { return tiny_system_image; }, {"--startup-console", "semihosting"}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes system_image = c.system_image();
        std::vector<std::string> args = {file("system.bin", system_image), "-o", path("boot.img")};
        args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
        const ToolResult r = pack(args);
        // Fatal, because the cases share one output name: after a failed run the image of the case
        // before would be checked instead.
        ASSERT_EQ(r.status, 0) << r.output;
        check_layout(read_bytes(path("boot.img")), system_image, c.bss_size);
    }
}

TEST_F(PackTest, ElfInputGivesLoadableBytesAndZeroInitialisedSize) {
    const Bytes first(100, 0x11), second(60, 0x22);
    // The unpacked image should be 100 + 28 + 60 = 188 bytes, with zeros at 100 to 127 where the
    // file itself has nothing.
    const uint32_t gap = 28;
    const std::string elf = file("system.elf", elf_system_image(first, second, gap, 0x1234));
    ASSERT_EQ(pack({elf, "-o", path("boot.img")}).status, 0);
    Bytes expected = first;
    expected.resize(first.size() + gap, 0);
    expected.insert(expected.end(), second.begin(), second.end());
    check_layout(read_bytes(path("boot.img")), expected, 0x1234);
}

TEST_F(PackTest, ReadyPayloadIsTakenAsItStands) {
    const Bytes system_image = larger_system_image();
    // Check None and no branch converter are accepted too.
    const Bytes xz = encode_xz(system_image, LZMA_CHECK_NONE, false);
    const ToolResult r = pack({"--payload-xz", file("p.xz", xz), "-o", path("boot.img")});
    ASSERT_EQ(r.status, 0) << r.output;
    const Bytes img = read_bytes(path("boot.img"));
    const uint32_t data_start = w32(img, 0x70);
    const uint32_t payload = w32(img, data_start + 8);
    // Keeps the comparison and the size word inside the image, and stops the test when they are
    // not.
    ASSERT_LE(payload + xz.size() + 4, img.size());
    EXPECT_EQ(0, std::memcmp(&img[payload], xz.data(), xz.size()));
    // No size was given on the command line, so the packer must have taken it from the stream.
    EXPECT_EQ(w32(img, payload + xz.size()), system_image.size());
}

TEST_F(PackTest, SameInputGivesTheSameImage) {
    const std::string input = file("system.bin", tiny_system_image);
    ASSERT_EQ(pack({input, "-o", path("a.img")}).status, 0);
    ASSERT_EQ(pack({input, "-o", path("b.img")}).status, 0);
    EXPECT_TRUE(read_bytes(path("a.img")) == read_bytes(path("b.img")));
}

// Status 1 is expected for inputs, files or tools that fail, 2 for a misused command line. message
// need only occur somewhere in the output.
struct Refusal {
    const char *name;
    // A function instead of a list, because most cases also create files, and the directory is
    // emptied after each case. They must be made just before the run.
    std::function<std::vector<std::string>(PackTest &)> args;
    std::vector<std::string> env;
    int status;
    std::string message;
};

TEST_F(PackTest, RefusesBadInputWithAMessage) {
    const Bytes image = larger_system_image();
    const Bytes good_xz = encode_xz(image, LZMA_CHECK_CRC32, true);
    using Args = std::vector<std::string>;
    // Makes the argument function for a payload case. It captures by value, since xz and extra are
    // gone once the outer function returns.
    const auto with_xz = [](Bytes xz, Args extra = {}) {
        return [xz, extra](PackTest &t) {
            Args args{"--payload-xz", t.file("p.xz", xz), "-o", t.path("boot.img")};
            args.insert(args.end(), extra.begin(), extra.end());
            return args;
        };
    };
    const auto with_input = [](Bytes input, Args extra = {}) {
        return [input, extra](PackTest &t) {
            Args args{t.file("in.bin", input), "-o", t.path("boot.img")};
            args.insert(args.end(), extra.begin(), extra.end());
            return args;
        };
    };
    // Keeps only the pointer to text, so it is meant for string literals.
    const auto bss_size = [](const char *text) {
        return [text](PackTest &t) {
            return Args{"--bss-size", text, t.file("in.bin", tiny_system_image), "-o", t.path("o")};
        };
    };
    // Four zero bytes are valid stream padding, which general .xz tools accept; the packer is
    // expected to refuse it.
    Bytes padded = good_xz;
    padded.insert(padded.end(), 4, 0);
    Bytes two_streams = good_xz;
    two_streams.insert(two_streams.end(), good_xz.begin(), good_xz.end());
    Bytes second_cut_short = good_xz;
    // 40 bytes reach past the second stream's 12-byte header, so it is recognisable as a stream
    // and gets the same message as a whole one.
    second_cut_short.insert(second_cut_short.end(), good_xz.begin(), good_xz.begin() + 40);
    const auto bytes_behind = [&](size_t n) {
        Bytes xz = good_xz;
        xz.insert(xz.end(), {'j', 'u', 'n', 'k', 's'});
        // Cuts the junk to n bytes: 1 leaves "j", 4 leaves "junk". More than 5 would append zeros
        // instead. Lengths that are not multiples of 4 are tried as well.
        xz.resize(good_xz.size() + n);
        return xz;
    };
    const auto behind_message = [](int n) {
        return "payload: " + std::to_string(n) + " bytes behind the stream footer that belong to no stream";
    };
    Bytes damaged = good_xz;
    // Changes a byte in the middle, inside the compressed data, so both ends of the stream still
    // look sound.
    damaged[damaged.size() / 2] ^= 0x55;
    Bytes bad_footer_crc = good_xz;
    // The footer's last 12 bytes begin with its CRC-32, so this damages the checksum and not the
    // fields it covers.
    bad_footer_crc[bad_footer_crc.size() - 12] ^= 1;
    // Half the length rounded down to a multiple of 4, the size step of .xz data, so only the
    // missing end is wrong.
    const Bytes half(good_xz.begin(), good_xz.begin() + good_xz.size() / 2 / 4 * 4);
    const Bytes truncated(good_xz.begin(), good_xz.end() - 8);
    // Leaves a length that is not a multiple of 4, and a footer without its closing magic.
    const Bytes odd_truncated(good_xz.begin(), good_xz.end() - 3);
    Bytes not_elf_segments = elf_system_image({}, {}, 0, 0);
    // The low byte of the program header count; its high byte is zero already.
    not_elf_segments[44] = 0;  // no program headers
    // The second segment starts 0x100 below 4 GiB and needs 0x1040 bytes.
    const Bytes past_4g = elf_system_image(Bytes(64, 1), Bytes(64, 2), 0xffffff00u - 0x8000 - 64, 0x1000);

    const std::string stub_dir = STUB_DIR;
    const std::string same_file = "is the same file as";
    // Shared by all the malformed --bss-size cases: bad syntax and values past 32 bits are both
    // usage errors.
    const std::string bss_message = "--bss-size takes a number of bytes up to 4294967295, in decimal";
    const Refusal cases[] = {
        // Reading.
        {"missing input", [](PackTest &t) { return Args{t.path("absent"), "-o", t.path("o")}; }, {}, 1,
         "cannot read system image " + path("absent") + ": No such file or directory"},
        {"directory as system image", [](PackTest &t) { return Args{t.directory("in"), "-o", t.path("boot.img")}; },
         {}, 1, "cannot read system image " + path("in") + ": Is a directory"},
        {"directory as payload",
         [](PackTest &t) { return Args{"--payload-xz", t.directory("p.xz"), "-o", t.path("boot.img")}; }, {}, 1,
         "cannot read payload " + path("p.xz") + ": Is a directory"},
        {"empty input", with_input({}), {}, 1, "is empty"},
        // ELF system images.
        {"ELF without loadable segment", with_input(not_elf_segments), {}, 1, "no loadable segment"},
        {"ELF with overlapping segments", with_input(elf_system_image(Bytes(64, 1), Bytes(64, 2), 0xfffffff0u, 0)), {},
         1, "loadable segments overlap"},
        {"ELF segment past 4 GiB", with_input(past_4g), {}, 1, "a loadable segment runs past 4 GiB"},
        {"ELF spanning past the UEFI limit",
         with_input(elf_system_image(Bytes(64, 1), Bytes(64, 2), SYSTEM_IMAGE_MAX_SIZE, 0)), {}, 1,
         "the most the UEFI road can place"},
        // Sizes.
        {"system image over the UEFI limit", with_input(Bytes(SYSTEM_IMAGE_MAX_SIZE + 1, 0)), {}, 1,
         "at most 33533952"},
        {"bytes and zero-initialised size past 4 GiB", with_input(tiny_system_image, {"--bss-size", "0xffffffff"}),
         {}, 1, "24 bytes and 4294967295 zero-initialised bytes pass 4 GiB"},
        {"bytes and zero-initialised size one byte past 4 GiB",
         with_input(tiny_system_image, {"--bss-size", std::to_string((1ull << 32) - tiny_system_image.size() + 1)}),
         {}, 1, "24 bytes and 4294967273 zero-initialised bytes pass 4 GiB"},
        {"payload and zero-initialised size past 4 GiB", with_xz(good_xz, {"--bss-size", "4294967295"}), {}, 1,
         "pass 4 GiB"},
        // The payload stream.
        {"empty payload", with_xz({}), {}, 1, "is empty"},
        {"payload not .xz", with_xz(image), {}, 1, "wrong magic bytes"},
        {"CRC-64 check", with_xz(encode_xz(image, LZMA_CHECK_CRC64, true)), {}, 1, "None or CRC-32"},
        {"SHA-256 check", with_xz(encode_xz(image, LZMA_CHECK_SHA256, false)), {}, 1, "None or CRC-32"},
        {"x86 branch converter", with_xz(encode_xz(image, LZMA_CHECK_CRC32, false, LZMA_FILTER_X86)), {}, 1,
         "unsupported filter chain"},
        {"dictionary byte 40", with_xz(with_dictionary_byte(good_xz, true, 40)), {}, 1,
         "dictionary-size byte above 39"},
        {"stream padding", with_xz(padded), {}, 1, "payload: 4 bytes of stream padding behind the stream footer"},
        {"two streams", with_xz(two_streams), {}, 1, "payload: a second stream behind the first"},
        {"second stream cut short", with_xz(second_cut_short), {}, 1, "payload: a second stream behind the first"},
        {"bytes behind the stream", with_xz(bytes_behind(4)), {}, 1, behind_message(4)},
        {"1 byte behind the stream", with_xz(bytes_behind(1)), {}, 1, behind_message(1)},
        {"2 bytes behind the stream", with_xz(bytes_behind(2)), {}, 1, behind_message(2)},
        {"3 bytes behind the stream", with_xz(bytes_behind(3)), {}, 1, behind_message(3)},
        {"5 bytes behind the stream", with_xz(bytes_behind(5)), {}, 1, behind_message(5)},
        {"half a stream", with_xz(half), {}, 1, "payload: truncated .xz stream"},
        {"stream without its last 8 bytes", with_xz(truncated), {}, 1, "payload: truncated .xz stream"},
        {"stream without its last 3 bytes", with_xz(odd_truncated), {}, 1, "payload: truncated .xz stream"},
        {"damaged footer", with_xz(bad_footer_crc), {}, 1, "stream footer CRC-32 mismatch"},
        {"damaged block", with_xz(damaged), {}, 1, "does not decode"},
        // Usage.
        {"no output", [](PackTest &t) { return Args{t.file("in.bin", tiny_system_image)}; }, {}, 2, "no output file"},
        {"unknown console",
         [](PackTest &t) {
             // The input is a real file, so the console name is the only thing to object to.
             return Args{"--startup-console", "uart", t.file("in.bin", tiny_system_image), "-o", t.path("o")};
         },
         {}, 2, "none or semihosting"},
        {"--bss-size with a unit", bss_size("12k"), {}, 2, bss_message},
        {"--bss-size with a leading zero", bss_size("010"), {}, 2, bss_message},
        {"--bss-size one with a leading zero", bss_size("01"), {}, 2, bss_message},
        {"--bss-size zero with a leading zero", bss_size("00"), {}, 2, bss_message},
        {"--bss-size with a leading blank", bss_size(" 5"), {}, 2, bss_message},
        {"--bss-size with a trailing blank", bss_size("5 "), {}, 2, bss_message},
        {"--bss-size with a sign", bss_size("+5"), {}, 2, bss_message},
        {"--bss-size negative", bss_size("-1"), {}, 2, bss_message},
        {"--bss-size empty", bss_size(""), {}, 2, bss_message},
        {"--bss-size prefix alone", bss_size("0x"), {}, 2, bss_message},
        {"--bss-size bad hexadecimal digit", bss_size("0x1g"), {}, 2, bss_message},
        {"--bss-size octal prefix", bss_size("0o10"), {}, 2, bss_message},
        {"--bss-size past 32 bits", bss_size("4294967296"), {}, 2, bss_message},
        {"--bss-size hexadecimal past 32 bits", bss_size("0x100000000"), {}, 2, bss_message},
        {"--bss-size hexadecimal past 64 bits", bss_size("0x10000000000000000"), {}, 2, bss_message},
        {"unknown option", [](PackTest &t) { return Args{"--fast", t.path("in"), "-o", "x"}; }, {}, 2,
         "unknown option --fast"},
        {"input and --payload-xz",
         [](PackTest &t) {
             return Args{t.file("in.bin", tiny_system_image), "--payload-xz", t.path("in.bin"), "-o", t.path("o")};
         },
         {}, 2, "not both"},
        // Files: an output is never an input or the other output.
        {"output is the input",
         [](PackTest &t) { return Args{t.file("in.bin", tiny_system_image), "-o", t.path("in.bin")}; },
         {}, 2, "the boot image " + path("in.bin") + " " + same_file + " the system image " + path("in.bin")},
        {"output is the input through a symbolic link",
         [](PackTest &t) {
             const std::string in = t.file("in.bin", tiny_system_image);
             // The link's target is relative to the link's own directory, so it reaches in.bin
             // beside it.
             EXPECT_EQ(::symlink("in.bin", t.path("link.img").c_str()), 0);
             return Args{in, "-o", t.path("link.img")};
         },
         {}, 2, same_file},
        {"output is the input through a hard link",
         [](PackTest &t) {
             const std::string in = t.file("in.bin", tiny_system_image);
             // Both names are the same file with no link to resolve, so comparing paths alone
             // could not detect this case.
             EXPECT_EQ(::link(in.c_str(), t.path("hard.img").c_str()), 0);
             return Args{in, "-o", t.path("hard.img")};
         },
         {}, 2, same_file},
        {"output is the payload",
         [&](PackTest &t) { return Args{"--payload-xz", t.file("p.xz", good_xz), "-o", t.path("p.xz")}; },
         {}, 2, "the boot image " + path("p.xz") + " " + same_file + " the payload"},
        {"symbols are the input",
         [](PackTest &t) {
             return Args{t.file("in.bin", tiny_system_image), "-o", t.path("boot.img"), "--symbols", t.path("in.bin")};
         },
         {}, 2, "the symbol list " + path("in.bin") + " " + same_file + " the system image"},
        {"symbols are the output, not there yet",
         [](PackTest &t) {
             // The file does not exist yet and the names are spelled differently, so neither file
             // identity nor equal text can show that they match.
             return Args{t.file("in.bin", tiny_system_image), "-o", t.path("boot.img"), "--symbols",
                         t.path("./boot.img")};
         },
         {}, 2, "the symbol list " + path("./boot.img") + " " + same_file + " the boot image"},
        {"symbols are the output, there already",
         [](PackTest &t) {
             t.file("boot.img", {'o', 'l', 'd'});
             return Args{t.file("in.bin", tiny_system_image), "-o", t.path("boot.img"), "--symbols",
                         t.path("boot.img")};
         },
         {}, 2, same_file},
        // Files: an output that cannot be written leaves nothing, and the old file as it was.
        {"symbols into a missing directory",
         [](PackTest &t) {
             // An old image is put in place to show that failing to write the symbols leaves the
             // boot image untouched too.
             t.file("boot.img", {'o', 'l', 'd'});
             return Args{t.file("in.bin", tiny_system_image), "-o", t.path("boot.img"), "--symbols",
                         t.path("missing/boot.sym")};
         },
         {}, 1, "cannot write " + path("missing/boot.sym") + ": No such file or directory"},
        {"output into a missing directory",
         [](PackTest &t) { return Args{t.file("in.bin", tiny_system_image), "-o", t.path("missing/boot.img")}; },
         {}, 1, "cannot write " + path("missing/boot.img") + ": No such file or directory"},
        {"output is a directory",
         [](PackTest &t) { return Args{t.file("in.bin", tiny_system_image), "-o", t.directory("out")}; },
         {}, 1, "cannot write " + path("out") + ": Is a directory"},
        {"output is not a regular file",
         [](PackTest &t) {
             // Opening a FIFO for writing waits for a reader, so the packer has to notice the file
             // type first or the test would hang.
             EXPECT_EQ(::mkfifo(t.path("fifo").c_str(), 0600), 0);
             return Args{t.file("in.bin", tiny_system_image), "-o", t.path("fifo")};
         },
         {}, 1, "cannot write " + path("fifo") + ": not a regular file"},
        {"failed link with an old output",
         [](PackTest &t) {
             t.file("boot.img", {'o', 'l', 'd'});
             // The empty stub directory stops the run before an image exists; neither the old
             // image nor the absent boot.sym may change.
             return Args{"--stub-dir", t.directory("stubs"), t.file("in.bin", tiny_system_image),
                         "-o", t.path("boot.img"), "--symbols", t.path("boot.sym")};
         },
         {}, 1, "lacks tavro.ld"},
        // The stub directory.
        {"stub directory without parts",
         [](PackTest &t) { return Args{"--stub-dir", t.dir_, t.file("in.bin", tiny_system_image), "-o", t.path("o")}; },
         {}, 1, "lacks tavro.ld"},
        {"TAVRO_STUB_DIR without parts", with_input(tiny_system_image), {"TAVRO_STUB_DIR=/", "PATH=/usr/bin:/bin"}, 1,
         "stub directory / lacks tavro.ld"},
        {"missing stub directory",
         [](PackTest &t) {
             return Args{"--stub-dir", t.path("none"), t.file("in.bin", tiny_system_image), "-o", t.path("o")};
         },
         {}, 1, "cannot read stub directory " + path("none") + ": No such file or directory"},
        {"no cross toolchain", with_input(tiny_system_image), {"PATH=/nonexistent", "TAVRO_STUB_DIR=" + stub_dir}, 1,
         "cannot run arm-none-eabi-gcc"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The order matters: building the arguments creates the case's own files, and only then is
        // the snapshot taken, so that just what the packer does counts as a change.
        const std::vector<std::string> args = c.args(*this);
        const auto before = snapshot();
        const ToolResult r = pack(args, c.env);
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        // Position 0 means the output starts with the program's name, with nothing printed before
        // it.
        EXPECT_EQ(r.output.find("tavro-pack: "), 0u) << r.output;
        // Compared as one truth value, so a failure does not print the contents of every file.
        EXPECT_TRUE(snapshot() == before) << "files written, changed or left behind";
        // The next case starts from an empty directory; names such as in.bin and boot.img are used
        // again and again.
        clear();
    }
}

// A disk that fills up: the system's reason and the file's own name, no
// temporary file left, the old file as it was.
TEST_F(PackTest, FullDiskLeavesTheOldFile) {
    const std::string disk = path("disk");
    // This is the mount point. The input file stays outside it, so only the output meets the full
    // disk.
    ASSERT_EQ(::mkdir(disk.c_str(), 0700), 0);
    // $1 is the mount point, $2 the packer and $3 the input. About one byte in 16 of the 307200 is
    // pseudo-random, some 19200 bytes, so the packed image cannot fit into 16 KiB.
    const std::string script =
        "mount -t tmpfs -o size=16k tavro-test \"$1\" || exit 77\n"
        "printf old > \"$1/boot.img\"\n"
        "\"$2\" \"$3\" -o \"$1/boot.img\"; status=$?\n"
        "echo; echo \"status=$status\"; ls -A \"$1\"; cat \"$1/boot.img\"\n";
    // unshare gives the shell a user and a mount namespace of its own: mounting then needs no real
    // root, and the mount disappears with the process.
    const ToolResult r = run_tool({"/usr/bin/unshare", "-rm", "/bin/sh", "-c", script, "sh", disk, TAVRO_PACK,
                                   file("in.bin", larger_system_image())});
    // The script exits before printing a status when the mount fails, and unshare may be refused
    // altogether; both lead to a skip, not a failure.
    if (r.output.find("status=") == std::string::npos)
        GTEST_SKIP() << "no tmpfs in a user namespace here: " << r.output;
    EXPECT_NE(r.output.find("tavro-pack: cannot write " + disk + "/boot.img: No space left on device\n"),
              std::string::npos) << r.output;
    // One search covers three things: exit status 1, a directory listing with boot.img alone, so
    // no temporary file, and the old contents.
    EXPECT_NE(r.output.find("\nstatus=1\nboot.img\nold"), std::string::npos) << r.output;
}

TEST_F(PackTest, BssSizeTakesDecimalAndHexadecimal) {
    const std::pair<const char *, uint32_t> cases[] = {{"0", 0}, {"2048", 2048}, {"0x800", 2048}, {"0XfF", 255}};
    for (const auto &[text, value] : cases) {
        SCOPED_TRACE(text);
        const ToolResult r = pack({"--bss-size", text, file("in.bin", tiny_system_image), "-o", path("boot.img")});
        ASSERT_EQ(r.status, 0) << r.output;
        const Bytes img = read_bytes(path("boot.img"));
        // The word at 0x38 leads to the extension table, whose fourth word, at offset 12, holds
        // the zero-initialised size.
        EXPECT_EQ(w32(img, w32(img, 0x38) + 12), value);
    }
}

// Bytes and zero-initialised size beyond the UEFI loader's reservation, up
// to 4 GiB, pack with a warning; at the reservation's size they pack quietly.
TEST_F(PackTest, WarnsWhenZeroInitialisedMemoryPassesTheReservation) {
    // The reservation less the image's own 24 bytes: the largest zero-initialised size that should
    // pack without a warning.
    const uint32_t room = SYSTEM_IMAGE_MAX_SIZE - uint32_t(tiny_system_image.size());
    // 64 + 64 bytes plus the reservation less 127 come to exactly one byte more than the
    // reservation.
    const std::string elf_beyond =
        file("beyond.elf", elf_system_image(Bytes(64, 1), Bytes(64, 2), 0, SYSTEM_IMAGE_MAX_SIZE - 127));
    const struct {
        const char *name;
        std::vector<std::string> args;
        bool warning;
    } cases[] = {
        {"raw image at the reservation", {"--bss-size", std::to_string(room), file("in.bin", tiny_system_image)},
         false},
        {"raw image beyond it", {"--bss-size", std::to_string(room + 1), file("in.bin", tiny_system_image)}, true},
        {"raw image up to 4 GiB",
         {"--bss-size", std::to_string((1ull << 32) - tiny_system_image.size()), file("in.bin", tiny_system_image)},
         true},
        {"ELF image beyond it", {elf_beyond}, true},
        {"payload beyond it",
         {"--bss-size", std::to_string(SYSTEM_IMAGE_MAX_SIZE),
          file("p.xz", encode_xz(tiny_system_image, LZMA_CHECK_CRC32, true))},
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        // The packed payload is the last argument of its case and is told by its ending. The
        // option has to go in front of it, and before -o is appended, while it is still last.
        if (args.back().size() > 3 && args.back().substr(args.back().size() - 3) == ".xz")
            args.insert(args.end() - 1, "--payload-xz");
        args.insert(args.end(), {"-o", path("boot.img")});
        ::unlink(path("boot.img").c_str());
        const ToolResult r = pack(args);
        ASSERT_EQ(r.status, 0) << r.output;
        // Compares both ways: a missing warning fails, and so does one on the image that just
        // fits.
        EXPECT_EQ(r.output.find("tavro-pack: warning: ") != std::string::npos, c.warning) << r.output;
        if (c.warning)
            EXPECT_NE(r.output.find("would lie outside the reservation"), std::string::npos) << r.output;
        // A warning must not keep the image from being written. The old file was removed before
        // the run, so this one is new.
        EXPECT_FALSE(read_bytes(path("boot.img")).empty());
    }
}

// Outputs replace existing files whole, through a link to the file the link
// names, keep the files' modes, and leave no temporary files beside them.
TEST_F(PackTest, ReplacesExistingOutputsWhole) {
    const std::string in = file("in.bin", tiny_system_image);
    // The reference image. Comparing it with a second run works because equal input gives an equal
    // image, which SameInputGivesTheSameImage tests.
    ASSERT_EQ(pack({in, "-o", path("fresh.img")}).status, 0);
    file("target.img", {'o', 'l', 'd'});
    // The packer is given the link, and the new contents are expected in target.img.
    ASSERT_EQ(::symlink("target.img", path("link.img").c_str()), 0);
    file("boot.sym", {'o', 'l', 'd'});
    // Modes unlike a new file's (0666 less the umask) and, for the symbols,
    // unlike a fresh temporary file's (0600).
    ASSERT_EQ(::chmod(path("target.img").c_str(), 0600), 0);
    ASSERT_EQ(::chmod(path("boot.sym").c_str(), 0640), 0);
    const ToolResult r = pack({in, "-o", path("link.img"), "--symbols", path("boot.sym")});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(read_bytes(path("target.img")) == read_bytes(path("fresh.img")));
    struct stat st;
    ASSERT_EQ(::stat(path("target.img").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(path("boot.sym").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // lstat looks at the link itself: writing the image must not have turned it into a regular
    // file.
    ASSERT_EQ(::lstat(path("link.img").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // Only shows that the three bytes of "old" are gone; the symbol list's contents are not
    // examined.
    EXPECT_NE(read_bytes(path("boot.sym")).size(), 3u);
    const auto entries = snapshot();
    // in.bin, fresh.img, target.img, link.img and boot.sym. Any further entry is a leftover.
    EXPECT_EQ(entries.size(), 5u) << "temporary files left beside the outputs";
}

// The parts come from --stub-dir before TAVRO_STUB_DIR, from TAVRO_STUB_DIR
// before the place beside the program.
TEST_F(PackTest, StubDirectoryOverrides) {
    const std::string stub_dir = STUB_DIR;
    const std::string in = file("in.bin", tiny_system_image);
    const std::vector<std::string> env = {"TAVRO_STUB_DIR=" + stub_dir, "PATH=/usr/bin:/bin"};
    EXPECT_EQ(pack({in, "-o", path("a.img")}, env).status, 0);
    // The root directory holds no stub parts, so the next run can succeed only if the option comes
    // first.
    const std::vector<std::string> other_env = {"TAVRO_STUB_DIR=/", "PATH=/usr/bin:/bin"};
    EXPECT_EQ(pack({"--stub-dir", stub_dir, in, "-o", path("b.img")}, other_env).status, 0);
    // The opposite case: the option names the bad directory and the environment a good one. The
    // failure shows that the packer does not fall back.
    const ToolResult r = pack({"--stub-dir", "/", in, "-o", path("c.img")}, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("stub directory / lacks tavro.ld"), std::string::npos) << r.output;
}

TEST_F(PackTest, HelpDescribesUsage) {
    const ToolResult r = pack({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.output.find("usage: tavro-pack"), std::string::npos);
    EXPECT_NE(r.output.find("--startup-console"), std::string::npos);
    // The default parts directory is the installed place, not this build's.
    EXPECT_NE(r.output.find("$TAVRO_STUB_DIR, else ../lib/tavro"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find(BUILD_DIR), std::string::npos) << r.output;
}

TEST_F(PackTest, LeavesNoTemporaryFilesBehind) {
    // An empty directory passed as TMPDIR, so that anything left in it came from the runs below.
    const std::string tmp = path("tmp");
    ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
    const std::string stub_dir = STUB_DIR;
    const std::string input = file("in.bin", tiny_system_image);
    // One success and one failure of the linker (a console archive that is not one).
    ASSERT_EQ(pack({input, "-o", path("boot.img")}, {"TMPDIR=" + tmp, "PATH=/usr/bin:/bin"}).status, 0);
    const std::string broken = path("stubs");
    ASSERT_EQ(::mkdir(broken.c_str(), 0700), 0);
    DIR *parts = ::opendir(stub_dir.c_str());
    ASSERT_NE(parts, nullptr);
    // Copies the stub parts, so that one of them can be spoiled without touching the real
    // directory. Names starting with a dot are passed over, "." and ".." among them.
    while (const dirent *e = ::readdir(parts))
        if (e->d_name[0] != '.')
            write_bytes(broken + "/" + e->d_name, read_bytes(stub_dir + "/" + e->d_name));
    ::closedir(parts);
    // Four bytes of text are no archive, so the run gets as far as the linker and fails there, at
    // a time when temporary files may exist.
    write_bytes(broken + "/libconsole_none_armv4.a", {'n', 'o', 't', '\n'});
    const ToolResult r = pack({"--stub-dir", broken, input, "-o", path("other.img")}, {"TMPDIR=" + tmp, "PATH=/usr/bin:/bin"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("arm-none-eabi-gcc failed"), std::string::npos) << r.output;
    // nftw stops with 1 at the first entry below tmp.
    const int walk = ::nftw(
        tmp.c_str(), [](const char *, const struct stat *, int, struct FTW *f) { return f->level > 0 ? 1 : 0; }, 4,
        FTW_PHYS);
    // 0 means the walk met nothing but tmp itself. A walk that could not run returns -1 and fails
    // the check as well.
    EXPECT_EQ(walk, 0) << "temporary files left in " << tmp;
}

}  // namespace

namespace {

// An absolute address anywhere but offset_table would not be fixed up when
// the image runs elsewhere: tavro-pack must refuse to write such an image.
TEST_F(PackTest, RefusesAbsoluteAddressesOutsideTheOffsetTable) {
    const std::string stub_dir = STUB_DIR;
    const std::string parts = path("parts");
    ASSERT_EQ(::mkdir(parts.c_str(), 0700), 0);
    DIR *d = ::opendir(stub_dir.c_str());
    ASSERT_NE(d, nullptr);
    while (const dirent *e = ::readdir(d))
        if (e->d_name[0] != '.')
            write_bytes(parts + "/" + e->d_name, read_bytes(stub_dir + "/" + e->d_name));
    ::closedir(d);
    // A console whose code carries a link-time address of a message.
    const std::string source = file("console.s",
                                    [] {
                                        // The function loads a word holding the address of
                                        // message, which the assembler cannot know. It leaves an
                                        // absolute relocation in the code section, exactly what
                                        // the packer has to find.
                                        const std::string text =
                                            "\t.section .text.startup_console_write,\"ax\",%progbits\n"
                                            "\t.global startup_console_write\n"
                                            "startup_console_write:\n\tldr r1, 1f\n\tmov pc, lr\n"
                                            "1:\t.word message\n"
                                            "\t.section .rodata.message,\"a\",%progbits\n"
                                            "message:\t.asciz \"x\"\n";
                                        return Bytes(text.begin(), text.end());
                                    }());
    ASSERT_EQ(run_tool({"/usr/bin/arm-none-eabi-gcc", "-c", source, "-o", path("console.o")}).status, 0);
    ::unlink((parts + "/libconsole_none_armv4.a").c_str());
    // The old archive is removed first because ar with r adds to an existing one, and its former
    // members would stay beside the new console.
    ASSERT_EQ(run_tool({"/usr/bin/arm-none-eabi-ar", "rcs", parts + "/libconsole_none_armv4.a", path("console.o")})
                  .status,
              0);
    const ToolResult r = pack({"--stub-dir", parts, file("in.bin", tiny_system_image), "-o", path("boot.img")});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("absolute address"), std::string::npos) << r.output;
    // The message must name the function that holds the address, so that the user can find it.
    EXPECT_NE(r.output.find("in startup_console_write"), std::string::npos) << r.output;
    struct stat st;
    // Nothing of that name existed before the run, so any file found here would be the refused
    // image.
    EXPECT_NE(::stat(path("boot.img").c_str(), &st), 0);
}

}  // namespace
