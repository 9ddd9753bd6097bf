// The test system image's UEFI hand-over checks, run on the host against a
// firmware hand-over built in memory below 4 GiB: a good one passes every
// check, and each fault the boot tests rely on the checks to see is named.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <lzma.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "libfdt.h"

// Expected to give 0 both for a tree without the property and for one whose header is damaged, so
// a caller can probe any tree before asking for a report.
extern "C" int uefi_tree_marked(const void *tree);
extern "C" void uefi_report(const void *tree, char *buffer, uint32_t size, uint32_t image_start,
                            uint32_t image_end);

namespace {

// 256 KiB, covered without gaps by the four 16-page descriptors that build() writes (4 x 16 x 4
// KiB).
constexpr uint32_t ARENA = 0x40000;
// Offsets from the arena's base. Everything up to the end of the tree at 0xc000 lies in the first
// 64 KiB, which the map gives type 5, while IMAGE lies in the last 64 KiB, of type 2. The types
// field expected by the tests depends on this placement.
constexpr uint32_t ST = 0x0, CONFIG = 0x100, MMAP = 0x1000, CPU = 0x2000, MEMRESERVE = 0x2100, INITRD = 0x2200,
                   INITRD_DATA = 0x3000, SEED = 0x2300, DISPLAY = 0x2400, TPM = 0x4000, FINAL = 0x6000,
                   TREE = 0x8000, TREE_SIZE = 0x4000, IMAGE = 0x30000, IMAGE_END = 0x40000;
// A descriptor's fields end at byte 40, so with a stride of 48 a reader must step by the stated
// descriptor size and not by the size of the fields.
constexpr uint32_t DESC = 48, DESCS = 4;
constexpr uint32_t VIRTUAL = 0x20000000;

// Copied as 16 raw bytes into the configuration table, so it must stay free of padding and the
// host must be little-endian.
struct guid {
    uint32_t d1;
    uint16_t d2, d3;
    uint8_t d4[8];
};

const guid processor_state = {0xef79e4aa, 0x3c3d, 0x4989, {0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50, 0xd2}};
const guid display_info = {0xe03fc20a, 0x85dc, 0x406e, {0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95}};
const guid tpm_log = {0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};
const guid initrd_media = {0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};
const guid seed_table = {0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};
const guid memreserve = {0x888eb0c6, 0x8ede, 0x4ff5, {0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2}};
const guid saved_map = {0x800f683f, 0xd08b, 0x423a, {0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4}};
const guid final_events = {0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};

// A firmware hand-over in one arena below 4 GiB, 64 KiB aligned.
struct handover {
    // mem and base are the same place, as a host pointer and as the 32-bit address stored in the
    // records. Both must be set before build() runs.
    uint8_t *mem = nullptr;
    uint32_t base = 0;
    uint32_t tpm_bytes = 0; // log bytes in the TPM record
    // Counted from the start of the arena, so it can be passed straight to put32.
    uint32_t last_event = 0; // offset of the log's last event in the record

    uint8_t *at(uint32_t off) { return mem + off; }
    // memcpy because some fields are unaligned: the TPM log starts at TPM + 9. None of these
    // accessors checks its offset.
    void put32(uint32_t off, uint32_t v) { memcpy(mem + off, &v, 4); }
    void put16(uint32_t off, uint16_t v) { memcpy(mem + off, &v, 2); }
    void put64(uint32_t off, uint64_t v) { memcpy(mem + off, &v, 8); }
    uint32_t get32(uint32_t off) { uint32_t v; memcpy(&v, mem + off, 4); return v; }
    void *tree() { return mem + TREE; }

    void descriptor(uint32_t i, uint32_t type, uint64_t phys, uint64_t virt, uint64_t pages, uint64_t attr)
    {
        // The 24 bytes skipped are the saved map's header. Entry 2 starts at 0x1000 + 24 + 96 =
        // 0x1078, and its virtual address is at + 16, which is where the fault cases overwrite it.
        uint32_t d = MMAP + 24 + i * DESC;
        put32(d, type);
        put64(d + 8, phys);
        put64(d + 16, virt);
        put64(d + 24, pages);
        put64(d + 32, attr);
    }

    void chosen_u32(const char *name, uint32_t v)
    {
        // Looked up on each call, because setting a property can move the nodes behind it and make
        // a kept offset stale.
        int chosen = fdt_path_offset(tree(), "/chosen");
        ASSERT_EQ(fdt_setprop_u32(tree(), chosen, name, v), 0);
    }
    void chosen_u64(const char *name, uint64_t v)
    {
        int chosen = fdt_path_offset(tree(), "/chosen");
        // Replaces a property of the same name whatever its length. The wrong-length fault uses
        // this to turn the 4-byte map size into 8 bytes.
        ASSERT_EQ(fdt_setprop_u64(tree(), chosen, name, v), 0);
    }

    // A TPM event of format 2 at off: SHA-1 and SHA-256 digests, the
    // SHA-256 one beginning with sha256_head, a tagged event as its data.
    uint32_t event(uint32_t off, uint32_t pcr, uint32_t tag, uint32_t sha256_head)
    {
        put32(off, pcr);
        put32(off + 4, 6);
        put32(off + 8, 2);
        put16(off + 12, 0x0004);
        memset(at(off + 14), 0x11, 20);
        put16(off + 34, 0x000b);
        memset(at(off + 36), 0x22, 32);
        // Written high byte first so that the report's hex digits read like the argument:
        // 0xdeadbeef is stored as de ad be ef.
        for (int i = 0; i < 4; ++i)
            *at(off + 36 + i) = static_cast<uint8_t>(sha256_head >> (24 - 8 * i));
        // The data size must match what follows: tag 4, length 4 and "tag" with its NUL 4,
        // together 12. The event then takes 72 + 12 = 84 bytes, and the offset returned is where
        // the next one goes.
        put32(off + 68, 12);
        put32(off + 72, tag);
        put32(off + 76, 4);
        memcpy(at(off + 80), "tag", 4);
        return off + 84;
    }

    void build()
    {
        // System table: ConfigurationTable given as its virtual address.
        put64(ST, 0x5453595320494249ull);
        put32(ST + 8, 0x00020046);
        // The header size doubles as the length seal() computes the CRC over. 72 bytes reach just
        // past the table pointer at offset 68, the last field of the 32-bit layout.
        put32(ST + 12, 72);
        put32(ST + 56, base + 0x40);
        // Can be followed only through the memory map: 0x20000100 lies 0x100 into entry 1, whose
        // physical start is base, giving base + CONFIG.
        put32(ST + 68, VIRTUAL + CONFIG);

        // Memory map: two runtime regions in the first 128 KiB, mapped
        // upward from 0x20000000 64 KiB apart; two others.
        put32(MMAP, DESCS * DESC);
        put32(MMAP + 4, DESC);
        put32(MMAP + 8, 1);
        // The buffer size is larger than the map in it, 576 bytes against 192, so the two fields
        // can't be confused unnoticed.
        put32(MMAP + 16, (DESCS + 8) * DESC);
        // The entries are not in address order. Entries 1 and 2 are the runtime regions, with
        // attribute bit 63 set, and the fault cases expect these indexes in bad-1 and bad-2.
        descriptor(0, 7, base + 0x20000, 0, 16, 0xf);
        descriptor(1, 5, base, VIRTUAL, 16, 0x800000000000000full);
        descriptor(2, 6, base + 0x10000, VIRTUAL + 0x10000, 16, 0x800000000000000full);
        descriptor(3, 2, base + 0x30000, 0, 16, 0xf);

        put32(CPU, 0x600f0113);
        put32(CPU + 4, 0x00c5187d);
        put32(CPU + 8, 0x200f01d3);
        put32(CPU + 12, 0x00c5187d);

        // The bytes vary (3, 10, 17 and so on, modulo 256), so reading from a slightly wrong
        // address or with a wrong length shows in the CRC.
        for (uint32_t i = 0; i < 4096; ++i)
            *at(INITRD_DATA + i) = static_cast<uint8_t>(i * 7 + 3);
        put32(INITRD, base + INITRD_DATA);
        put32(INITRD + 4, 4096);

        put32(SEED, 32);
        // No byte comes out zero, since 0x5a has bit 6 set and i stays below 32. The wiped-seed
        // case relies on that contrast.
        for (uint32_t i = 0; i < 32; ++i)
            *at(SEED + 4 + i) = static_cast<uint8_t>(0x5a ^ i);

        // 800x600, 32 bits per pixel, x8r8g8b8.
        *at(DISPLAY + 0x0f) = 0x70;
        put16(DISPLAY + 0x12, 800);
        put16(DISPLAY + 0x14, 600);
        put16(DISPLAY + 0x16, 32);
        put32(DISPLAY + 0x18, base + 0x30000);
        // One line is 800 x 4 = 3200 bytes and the frame 600 lines. Only the description exists:
        // 1,920,000 bytes from base + 0x30000 run past the mapping, so the pixels must not be
        // touched.
        put32(DISPLAY + 0x1c, 3200 * 600);
        put16(DISPLAY + 0x24, 3200);
        // Pairs of width and bit position for red, green, blue and the unused byte. Printed as hex
        // they give 0810080808000818, 24 being 0x18.
        const uint8_t masks[] = {8, 16, 8, 8, 8, 0, 8, 24};
        memcpy(at(DISPLAY + 0x26), masks, 8);
        put16(DISPLAY + 0x32, 1);
        put32(DISPLAY + 0x36, 1);

        // TPM log of format 2: the Spec ID event, one event into PCR 4 and
        // the load options' tagged event into PCR 9.
        uint32_t log = TPM + 9;
        put32(log, 0);
        put32(log + 4, 3);
        // The Spec ID data is 37 bytes: 28 up to the algorithm list, two entries of 4, and a
        // vendor size byte left at zero. The first real event therefore starts at spec + 37.
        put32(log + 28, 37);
        memcpy(at(log + 32), "Spec ID Event03", 16);
        uint32_t spec = log + 32;
        *at(spec + 21) = 2;
        *at(spec + 23) = 1;
        put32(spec + 24, 2);
        put16(spec + 28, 0x0004);
        put16(spec + 30, 20);
        put16(spec + 32, 0x000b);
        put16(spec + 34, 32);
        uint32_t next = event(spec + 37, 4, 0x8f3b22ed, 0x44444444);
        last_event = next;
        next = event(next, 9, 0x8f3b22ed, 0xdeadbeef);
        // 32 + 37 + 2 x 84 = 237 bytes. The memory behind the log is still zero from the mapping,
        // which the log-tail case then spoils.
        tpm_bytes = next - log;
        put32(TPM, tpm_bytes);
        *at(TPM + 8) = 2;
        // Final events: one already in the copy (counted by final_bytes),
        // then the initrd's.
        put64(FINAL, 1);
        // Must equal the number of events written from FINAL + 16 on.
        put64(FINAL + 8, 2);
        uint32_t after = event(FINAL + 16, 9, 0x11111111, 0xaaaaaaaa);
        // 84, the length of the first final event. The good report leaves out 11111111:aaaaaaaa
        // because of it, and setting it to 0 brings that event back.
        put32(TPM + 4, after - (FINAL + 16));
        event(after, 9, 0x8f3b22ec, 0x12345678);

        // The order matters to the fault cases: index 3 is the seed, index 7 the saved map. With
        // the saved map last, lowering the count to 7 removes it alone.
        const std::pair<guid, uint32_t> tables[] = {
            {processor_state, CPU}, {memreserve, MEMRESERVE}, {initrd_media, INITRD}, {seed_table, SEED},
            {display_info, DISPLAY}, {tpm_log, TPM},           {final_events, FINAL},  {saved_map, MMAP},
        };
        uint32_t n = 0;
        for (const auto &t : tables) {
            memcpy(at(CONFIG + 20 * n), &t.first, 16);
            // An entry is 20 bytes, a 16-byte GUID and a 32-bit pointer. These pointers are
            // physical, although the array itself is reached by a virtual address.
            put32(CONFIG + 20 * n + 16, base + t.second);
            ++n;
        }
        put32(ST + 64, n);

        ASSERT_EQ(fdt_create_empty_tree(tree(), TREE_SIZE), 0);
        ASSERT_GE(fdt_add_subnode(tree(), 0, "chosen"), 0);
        chosen_properties();
    }

    // Needs a writable tree with a /chosen node and room to grow. build() and
    // tree_with_reservation() share it, so both trees name the same system table and map.
    void chosen_properties()
    {
        int chosen = fdt_path_offset(tree(), "/chosen");
        ASSERT_EQ(fdt_setprop_string(tree(), chosen, "bootargs", "quiet efi=debug"), 0);
        chosen_u64("tavro,uefi-system-table", base + ST);
        // Points at the first descriptor, 24 bytes after the address in the saved map's
        // configuration table entry, which is that of the header.
        chosen_u64("tavro,uefi-mmap-start", base + MMAP + 24);
        chosen_u32("tavro,uefi-mmap-size", DESCS * DESC);
        chosen_u32("tavro,uefi-mmap-desc-size", DESC);
        chosen_u32("tavro,uefi-mmap-desc-ver", 1);
    }

    // The tree again, from a hand-made one with a memory reservation.
    void tree_with_reservation()
    {
        // 26 words, 104 bytes: header 40, reservations 32, structure 32 and an empty string block
        // at the end. The lengths that depend on the array's size are filled in below.
        static const uint32_t raw_be[] = {
            0xd00dfeed, 0, 40, 0, 40, 17, 16, 0, 0, 0, // header, fixed below
            0, 0x48000000, 0, 0x1000, 0, 0, 0, 0,      // one reservation, end
            1, 0, 1, 0x63686f73, 0x656e0000, 2, 2, 9,  // / { chosen { }; };
        };
        uint8_t raw[sizeof raw_be];
        for (size_t i = 0; i < sizeof raw_be / 4; ++i) {
            uint32_t w = raw_be[i];
            if (i == 1) w = sizeof raw_be;                 // totalsize
            if (i == 2) w = 40 + 32;                       // off_dt_struct
            if (i == 3) w = sizeof raw_be;                 // off_dt_strings
            if (i == 9) w = sizeof raw_be - 40 - 32;       // size_dt_struct
            // Device trees are big-endian, so each word goes out high byte first whatever the
            // host's order.
            for (int k = 0; k < 4; ++k)
                raw[4 * i + k] = static_cast<uint8_t>(w >> (24 - 8 * k));
        }
        ASSERT_EQ(fdt_check_header(raw), 0);
        // Overwrites the tree build() made and gives the new one TREE_SIZE bytes, the spare room
        // the properties added next need.
        ASSERT_EQ(fdt_open_into(raw, tree(), TREE_SIZE), 0);
        ASSERT_EQ(fdt_num_mem_rsv(tree()), 1);
        chosen_properties();
    }

    void seal()
    {
        // The CRC is defined over the table with its own field zero, so clearing it first makes
        // repeated calls agree. Any later change within the header size makes the CRC wrong.
        put32(ST + 16, 0);
        put32(ST + 16, lzma_crc32(at(ST), get32(ST + 12), 0));
    }
};

struct arena {
    void *raw = MAP_FAILED;
    // Twice the size needed, so a 64 KiB aligned ARENA fits wherever the mapping starts.
    size_t length = 2 * ARENA;

    // MAP_32BIT keeps the mapping in the low 2 GiB, as the 32-bit addresses need. Anonymous pages
    // start zeroed, and build() counts on that for the memreserve table and every field it doesn't
    // write.
    arena() { raw = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0); }
    ~arena()
    {
        if (raw != MAP_FAILED)
            munmap(raw, length);
    }
};

std::map<std::string, std::string> report(handover &h)
{
    // Filled with nonzero bytes, so the end of the string has to come from a NUL that uefi_report
    // writes.
    std::vector<char> line(0x8000, '\xee');
    uefi_report(h.tree(), line.data(), static_cast<uint32_t>(line.size()), h.base + IMAGE, h.base + IMAGE_END);
    std::map<std::string, std::string> fields;
    std::istringstream words(std::string(line.data()));
    std::string w;
    words >> w;
    EXPECT_EQ(w, "tavro-uefi");
    while (words >> w) {
        // Split at the first equals sign only, so bootargs=quiet%20efi=debug keeps the second one
        // in its value. Words without one are dropped.
        auto eq = w.find('=');
        if (eq != std::string::npos)
            fields[w.substr(0, eq)] = w.substr(eq + 1);
    }
    return fields;
}

struct fault_case {
    const char *name;
    // A plain function pointer, so the lambdas in the table can't capture anything and must work
    // on the handover passed in.
    void (*fault)(handover &);
    bool keep_crc; // the fault is applied after the CRC is computed
    const char *field;
    const char *value;
};

// Serves both TEST_F and TEST_P. Only the TEST_P body may call GetParam(), as the other tests have
// no parameter.
class UefiChecks : public ::testing::TestWithParam<fault_case> {
protected:
    void SetUp() override
    {
        ASSERT_NE(space.raw, MAP_FAILED);
        // Rounds up to 64 KiB: 0x40001000 becomes 0x40010000. At most 0xffff bytes are skipped,
        // which the doubled mapping covers.
        uintptr_t aligned = (reinterpret_cast<uintptr_t>(space.raw) + 0xffff) & ~uintptr_t(0xffff);
        ASSERT_LT(aligned + ARENA, uintptr_t(1) << 32);
        h.mem = reinterpret_cast<uint8_t *>(aligned);
        h.base = static_cast<uint32_t>(aligned);
        // Leaves the CRC unset. Each test calls seal() itself, once it has made the changes the
        // CRC should cover.
        h.build();
    }
    arena space;
    handover h;
};

TEST(UefiChecksTree, ReportsOnlyForATreeThatNamesTheSystemTable)
{
    std::vector<uint8_t> tree(0x1000);
    ASSERT_EQ(fdt_create_empty_tree(tree.data(), 0x1000), 0);
    EXPECT_EQ(uefi_tree_marked(tree.data()), 0);
    ASSERT_GE(fdt_add_subnode(tree.data(), 0, "chosen"), 0);
    EXPECT_EQ(uefi_tree_marked(tree.data()), 0);
    // The value 1 is no usable address: being marked depends on the property and not on what it
    // points to.
    ASSERT_EQ(fdt_setprop_u64(tree.data(), fdt_path_offset(tree.data(), "/chosen"), "tavro,uefi-system-table", 1), 0);
    EXPECT_EQ(uefi_tree_marked(tree.data()), 1);
    // Damages the magic number while the property stays in place.
    tree[0] ^= 1;
    EXPECT_EQ(uefi_tree_marked(tree.data()), 0);
}

TEST_F(UefiChecks, AGoodHandOverPassesEveryCheck)
{
    h.seal();
    auto f = report(h);
    EXPECT_EQ(f["tree"], "ok");
    EXPECT_EQ(f["rsv"], "0");
    EXPECT_EQ(f["bootargs"], "quiet%20efi=debug");
    EXPECT_EQ(f["st"], "ok");
    EXPECT_EQ(f["mmap"], "vamap");
    EXPECT_EQ(f["rt"], "2");
    EXPECT_EQ(f["tables"], "8");
    EXPECT_EQ(f["mmap_table"], "ok");
    EXPECT_EQ(f["cpu"], "600f0113,00c5187d,200f01d3,00c5187d");
    EXPECT_EQ(f["memreserve"], "ok");
    EXPECT_EQ(f["initrd_len"], "4096");
    char crc[16];
    // Computed from the arena's own bytes, so the initrd pattern can change without touching this
    // test.
    snprintf(crc, sizeof crc, "%08x", lzma_crc32(h.at(INITRD_DATA), 4096, 0));
    EXPECT_EQ(f["initrd_crc"], crc);
    EXPECT_EQ(f["seed_len"], "32");
    EXPECT_EQ(f["seed"], "ok");
    EXPECT_EQ(f["fb"], "800x600x32");
    EXPECT_EQ(f["fb_line"], "3200");
    EXPECT_EQ(f["fb_masks"], "0810080808000818");
    EXPECT_EQ(f["display"], "ok");
    EXPECT_EQ(f["tpm_format"], "2");
    EXPECT_EQ(f["tpm_log"], "ok");
    // Only PCR 9 is listed: first the log's event, then the final event not yet in the copy. The
    // PCR 4 event doesn't appear.
    EXPECT_EQ(f["tpm_pcr9"], "8f3b22ed:deadbeef,8f3b22ec:12345678");
    EXPECT_EQ(f["pci"], "none");
    EXPECT_EQ(f["types"], "image:2,tree:5,cpu:5,memreserve:5,initrd:5,seed:5,display:5,tpm:5,mmap:5,initrd_data:5");
}

// A firmware that converts the system table's pointers in
// SetVirtualAddressMap but keeps the CRC of the table as it was before: the
// check names that fault, and only when the old CRC is exactly that table's.
TEST_F(UefiChecks, NamesACrcLeftFromBeforeTheVirtualMapAsTheFirmwares)
{
    // Both pointers are physical when the CRC is taken and virtual when the report runs, with no
    // second seal() between.
    h.put32(ST + 24, h.base + 0x60);
    h.put32(ST + 68, h.base + CONFIG);
    h.seal();
    h.put32(ST + 24, VIRTUAL + 0x60);
    h.put32(ST + 68, VIRTUAL + CONFIG);
    EXPECT_EQ(report(h)["st"], "fw-stale-crc");
    EXPECT_EQ(report(h)["tables"], "8");

    // Offset 28 holds no pointer, so putting the two addresses back no longer gives the table the
    // CRC was made for.
    h.put32(ST + 28, 1); // and the table changed in another field as well
    EXPECT_EQ(report(h)["st"], "bad-crc");
}

TEST_P(UefiChecks, NamesTheFault)
{
    const fault_case &c = GetParam();
    // Sealing after the fault keeps the CRC right, so the check meant for the fault is reached
    // instead of bad-crc. The CRC case needs the reverse order, or seal() would hide it.
    if (!c.keep_crc)
        c.fault(h);
    h.seal();
    if (c.keep_crc)
        c.fault(h);
    auto f = report(h);
    EXPECT_EQ(f[c.field], c.value) << c.name;
}

// Each row names one field and its expected value; the rest of the report is not compared. Where
// two rows share a fault, each looks at a different field.
const fault_case fault_cases[] = {
    {"signature", [](handover &h) { *h.at(ST + 3) ^= 1; }, false, "st", "bad-signature"},
    {"old revision", [](handover &h) { h.put32(ST + 8, 0x00010002); }, false, "st", "bad-revision"},
    {"header size", [](handover &h) { h.put32(ST + 12, 24); }, false, "st", "bad-header-size"},
    {"CRC", [](handover &h) { h.put32(ST + 28, 1); }, true, "st", "bad-crc"},
    // Runtime regions: one moved off the layout; none moved at all.
    {"virtual address off the layout",
     [](handover &h) { h.put64(MMAP + 24 + 2 * DESC + 16, VIRTUAL + 0x20000); }, false, "mmap", "bad-2"},
    {"virtual addresses all ones",
     [](handover &h) {
         // Both runtime regions are spoiled, and the first, entry 1, is the one expected in the
         // report.
         h.put64(MMAP + 24 + DESC + 16, ~0ull);
         h.put64(MMAP + 24 + 2 * DESC + 16, ~0ull);
     },
     false, "mmap", "bad-1"},
    {"not mapped",
     [](handover &h) {
         h.put64(MMAP + 24 + DESC + 16, h.base);
         h.put64(MMAP + 24 + 2 * DESC + 16, h.base + 0x10000);
         // The table pointer has to become physical too, to match a firmware that never switched
         // to virtual addresses.
         h.put32(ST + 68, h.base + CONFIG);
     },
     false, "mmap", "novamap"},
    {"configuration tables by physical address", [](handover &h) { h.put32(ST + 68, h.base + CONFIG); }, false,
     "tables", "8"},
    // Without a usable memory map no firmware pointer is followed.
    {"memory-map property of the wrong length",
     [](handover &h) { h.chosen_u64("tavro,uefi-mmap-size", DESCS * DESC); }, false, "mmap", "bad-properties"},
    {"tables without a memory map", [](handover &h) { h.chosen_u64("tavro,uefi-mmap-size", DESCS * DESC); },
     false, "tables", "bad-unmapped"},
    {"tables through unmapped virtual addresses",
     [](handover &h) {
         // The table pointer stays at 0x20000100, which no descriptor covers any more.
         h.put64(MMAP + 24 + DESC + 16, ~0ull);
         h.put64(MMAP + 24 + 2 * DESC + 16, ~0ull);
     },
     false, "tables", "bad-unmapped"},
    {"a table outside the map", [](handover &h) { h.put32(CONFIG + 20 * 3 + 16, 0x10); }, false,
     "unmapped_tables", "1"},
    {"initrd pages outside the map", [](handover &h) { h.put32(INITRD, h.base + 0x3ff00); }, false, "types",
     "image:2,tree:5,cpu:5,memreserve:5,initrd:5,seed:5,display:5,tpm:5,mmap:5,initrd_data:none"},
    {"initrd outside the map", [](handover &h) { h.put32(INITRD + 4, ARENA); }, false, "initrd_crc",
     "bad-unmapped"},
    {"saved map is another block", [](handover &h) { h.put32(CONFIG + 20 * 7 + 16, h.base + MMAP + 48); }, false,
     "mmap_table", "bad-address"},
    {"saved map of another size", [](handover &h) { h.put32(MMAP, 3 * DESC); }, false, "mmap_table", "bad-fields"},
    {"no saved map", [](handover &h) { h.put32(ST + 64, 7); }, false, "mmap_table", "none"},
    {"memreserve not zero", [](handover &h) { *h.at(MEMRESERVE + 9) = 1; }, false, "memreserve", "bad-nonzero"},
    {"seed wiped", [](handover &h) { memset(h.at(SEED + 4), 0, 32); }, false, "seed", "bad-zero"},
    {"display type", [](handover &h) { *h.at(DISPLAY + 0x0f) = 0; }, false, "display", "bad-type"},
    {"display not filled", [](handover &h) { h.put32(DISPLAY + 0x36, 0); }, false, "display", "bad-flags"},
    {"frame size", [](handover &h) { h.put32(DISPLAY + 0x1c, 800 * 4 * 599); }, false, "display", "bad-size"},
    {"line shorter than a row", [](handover &h) {
         h.put16(DISPLAY + 0x24, 3196);
         // The size follows the shorter line, 4 bytes less than 800 x 4, so that the line length
         // is the only thing wrong.
         h.put32(DISPLAY + 0x1c, 3196 * 600);
     }, false, "display", "bad-line"},
    // TPM: every final event counts when none was in the copy; a log whose
    // tail is not zero or whose last event runs past its end is refused.
    {"final events all new", [](handover &h) { h.put32(TPM + 4, 0); }, false, "tpm_pcr9",
     "8f3b22ed:deadbeef,11111111:aaaaaaaa,8f3b22ec:12345678"},
    {"log tail", [](handover &h) { *h.at(TPM + 9 + h.tpm_bytes + 2) = 1; }, false, "tpm_log", "bad-tail"},
    {"event past the log", [](handover &h) { h.put32(h.last_event + 68, 13); }, false, "tpm_log", "bad-event"},
    {"format 1", [](handover &h) { *h.at(TPM + 8) = 1; }, false, "tpm_log", "format1"},
    // The tree.
    {"bootargs without NUL",
     [](handover &h) {
         int chosen = fdt_path_offset(h.tree(), "/chosen");
         // Five bytes leave out the NUL that fdt_setprop_string would have stored.
         ASSERT_EQ(fdt_setprop(h.tree(), chosen, "bootargs", "quiet", 5), 0);
     },
     false, "bootargs", "bad-unterminated"},
    {"memory reservation", [](handover &h) { h.tree_with_reservation(); }, false, "rsv", "1"},
    {"system table at address 0", [](handover &h) { h.chosen_u64("tavro,uefi-system-table", 0); }, false, "st",
     "bad-property"},
};

INSTANTIATE_TEST_SUITE_P(Faults, UefiChecks, ::testing::ValuesIn(fault_cases),
                         [](const ::testing::TestParamInfo<fault_case> &info) {
                             std::string name;
                             // Test names may hold only letters, digits and underscores, and must
                             // be unique, so two case names must not differ in punctuation alone.
                             for (const char *p = info.param.name; *p; ++p)
                                 name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

} // namespace
