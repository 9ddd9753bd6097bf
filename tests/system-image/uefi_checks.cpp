// UEFI hand-over checks of the test system image.
//
// Entered with the MMU off, so every firmware pointer is read as the
// physical address it stands for: a pointer into a runtime region that the
// firmware moved to its virtual address is translated back through the
// memory map handed over in "/chosen". Everything is read byte by byte
// (no alignment is assumed) and nothing is written but the report buffer.
//
// uefi_tree_marked (tree): 1 when the tree is valid and its "/chosen" holds
// "tavro,uefi-system-table" (the UEFI road), else 0. Runs on the small stack.
// uefi_report (tree, buffer, size, image start, image end): writes one
// NUL-terminated line (image start to end: the system image and the memory
// behind it that it uses)
//   tavro-uefi tree= bootargs= st= mmap= rt= mmap_table= cpu= memreserve=
//       initrd_len= initrd_crc= seed_len= fb= display= tpm_format= tpm_pcr9=
//       compat= rsv= pci= ...\n
// with a value "none" for a table that is absent. Values that are text are
// escaped: bytes up to 0x20, from 0x7f and '%' as %XX. st=fw-stale-crc: the
// system table's CRC is the one from before the firmware converted its
// pointers in SetVirtualAddressMap (the firmware did not update it).
//
// tree_report (tree, buffer, size): for a tree a bare boot stage passed,
// writes "tavro-tree rsv=N rsv0=ADDR,SIZE,CRC ...\n" (the first four memory
// reservations, the CRC-32 of the bytes each covers, "-" for one above
// 4 GiB or of more than 64 MiB) and returns 1; 0 without a valid tree.
// Runs on the small stack.

#include <stdint.h>

#include "libfdt.h"
#include "string_routines.h"

namespace {

struct line_writer {
    char *at;
    char *end; // one before the buffer's last byte, kept for the NUL

    void put(char c)
    {
        if (at < end)
            *at++ = c;
    }
    void put(const char *text)
    {
        while (*text)
            put(*text++);
    }
    void hex(uint32_t value, int digits = 8)
    {
        for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
            uint32_t d = (value >> shift) & 0xf;
            put(static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10));
        }
    }
    void dec(uint32_t value)
    {
        // Powers of ten by subtraction: no division helper on this road.
        static constexpr uint32_t powers[] = {1000000000u, 100000000u, 10000000u, 1000000u, 100000u,
                                              10000u,      1000u,      100u,      10u,      1u};
        bool started = false;
        for (uint32_t p : powers) {
            char d = '0';
            while (value >= p) {
                value -= p;
                ++d;
            }
            if (d != '0' || started || p == 1) {
                put(d);
                started = true;
            }
        }
    }
    void escaped(const uint8_t *text, uint32_t length)
    {
        for (uint32_t i = 0; i < length; ++i) {
            uint8_t c = text[i];
            if (c <= 0x20 || c >= 0x7f || c == '%') {
                put('%');
                hex(c, 2);
            } else {
                put(static_cast<char>(c));
            }
        }
    }
    void field(const char *key)
    {
        put(' ');
        put(key);
        put('=');
    }
};

uint32_t le32(uint32_t address)
{
    const volatile uint8_t *p = reinterpret_cast<const volatile uint8_t *>(address);
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint32_t le16(uint32_t address)
{
    const volatile uint8_t *p = reinterpret_cast<const volatile uint8_t *>(address);
    return p[0] | (p[1] << 8);
}

uint8_t byte_at(uint32_t address)
{
    return *reinterpret_cast<const volatile uint8_t *>(address);
}

uint32_t be32(const void *at)
{
    const uint8_t *p = static_cast<const uint8_t *>(at);
    return (static_cast<uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

constexpr uint32_t NO_SKIP = 0xffffffffu;

// Reflected CRC-32 (0xedb88320), bit by bit, of one more byte.
uint32_t crc32_step(uint32_t crc, uint8_t b)
{
    crc ^= b;
    for (int k = 0; k < 8; ++k)
        crc = (crc >> 1) ^ ((crc & 1) ? 0xedb88320u : 0);
    return crc;
}

// CRC-32 of a range; with skip_at, the four bytes from there are read as
// zero (a header's own CRC field).
uint32_t crc32_of(uint32_t address, uint32_t length, uint32_t skip_at = NO_SKIP)
{
    uint32_t crc = 0xffffffffu;
    for (uint32_t i = 0; i < length; ++i)
        crc = crc32_step(crc, (skip_at != NO_SKIP && i - skip_at < 4) ? 0 : byte_at(address + i));
    return ~crc;
}

// GUIDs in their memory byte order.
struct guid_bytes {
    uint8_t b[16];
};

constexpr guid_bytes guid(uint32_t d1, uint16_t d2, uint16_t d3, uint64_t d4)
{
    return guid_bytes{{static_cast<uint8_t>(d1), static_cast<uint8_t>(d1 >> 8), static_cast<uint8_t>(d1 >> 16),
                       static_cast<uint8_t>(d1 >> 24), static_cast<uint8_t>(d2), static_cast<uint8_t>(d2 >> 8),
                       static_cast<uint8_t>(d3), static_cast<uint8_t>(d3 >> 8), static_cast<uint8_t>(d4 >> 56),
                       static_cast<uint8_t>(d4 >> 48), static_cast<uint8_t>(d4 >> 40), static_cast<uint8_t>(d4 >> 32),
                       static_cast<uint8_t>(d4 >> 24), static_cast<uint8_t>(d4 >> 16), static_cast<uint8_t>(d4 >> 8),
                       static_cast<uint8_t>(d4)}};
}

enum table_kind : uint32_t {
    TABLE_PROCESSOR_STATE,
    TABLE_DISPLAY_INFO,
    TABLE_TPM_LOG,
    TABLE_INITRD,
    TABLE_SEED,
    TABLE_MEMRESERVE,
    TABLE_SAVED_MEMORY_MAP,
    TABLE_TCG2_FINAL_EVENTS,
    TABLE_DTB,
    TABLE_KINDS,
};

// One switch, no table of pointers: the image stays position independent.
guid_bytes table_guid(uint32_t kind)
{
    switch (kind) {
    case TABLE_PROCESSOR_STATE:
        return guid(0xef79e4aa, 0x3c3d, 0x4989, 0xb90207a943e550d2ull);
    case TABLE_DISPLAY_INFO:
        return guid(0xe03fc20a, 0x85dc, 0x406e, 0xb90e4ab502371d95ull);
    case TABLE_TPM_LOG:
        return guid(0xb7799cb0, 0xeca2, 0x4943, 0x96671fae07b747faull);
    case TABLE_INITRD:
        return guid(0x5568e427, 0x68fc, 0x4f3d, 0xac74ca555231cc68ull);
    case TABLE_SEED:
        return guid(0x1ce1e5bc, 0x7ceb, 0x42f2, 0x81e58aadf180f57bull);
    case TABLE_MEMRESERVE:
        return guid(0x888eb0c6, 0x8ede, 0x4ff5, 0xa8f09aee5cb977c2ull);
    case TABLE_SAVED_MEMORY_MAP:
        return guid(0x800f683f, 0xd08b, 0x423a, 0xa293965c3c6fe2b4ull);
    case TABLE_TCG2_FINAL_EVENTS:
        return guid(0x1e2ed096, 0x30e2, 0x4254, 0xbd89863bbef82325ull);
    default:
        return guid(0xb1b621d5, 0xf19c, 0x41a5, 0x830bd9152c69aae0ull);
    }
}

struct memory_map {
    uint32_t start = 0; // first descriptor (physical)
    uint32_t size = 0;
    uint32_t desc_size = 0;
    uint32_t desc_ver = 0;
    bool valid = false;
};

constexpr uint32_t EFI_MEMORY_RUNTIME_HIGH = 0x80000000u; // bit 63
constexpr uint32_t runtime_map_origin = 0x20000000u;

// The physical address behind a firmware pointer: translated through the
// runtime descriptors' virtual ranges, else taken as it stands.
uint32_t physical(const memory_map &map, uint32_t address)
{
    if (!map.valid)
        return address;
    for (uint32_t off = 0; off + 40 <= map.size; off += map.desc_size) {
        uint32_t d = map.start + off;
        if (!(le32(d + 36) & EFI_MEMORY_RUNTIME_HIGH))
            continue;
        uint32_t phys = le32(d + 8), virt = le32(d + 16);
        uint32_t bytes = le32(d + 24) << 12;
        if (le32(d + 20) != 0 || virt == phys)
            continue;
        if (address - virt < bytes)
            return address - virt + phys;
    }
    return address;
}

// The end of the memory-map region that holds address (all ones without a
// usable map, 0 when no region holds it).
uint32_t region_end(const memory_map &map, uint32_t address)
{
    if (!map.valid)
        return 0xffffffffu;
    for (uint32_t off = 0; off + 40 <= map.size; off += map.desc_size) {
        uint32_t d = map.start + off;
        uint64_t start = le32(d + 8) | (static_cast<uint64_t>(le32(d + 12)) << 32);
        uint64_t end = start + ((le32(d + 24) | (static_cast<uint64_t>(le32(d + 28)) << 32)) << 12);
        if (address >= start && address < end)
            return end > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(end);
    }
    return 0;
}

// Whether [address, address + length) lies in one region of the memory
// map: a pointer that does not is not followed, nor is any firmware pointer
// when there is no usable map (its virtual addresses cannot be undone).
bool mapped(const memory_map &map, uint32_t address, uint32_t length)
{
    if (!map.valid)
        return false;
    for (uint32_t off = 0; off + 40 <= map.size; off += map.desc_size) {
        uint32_t d = map.start + off;
        uint64_t start = le32(d + 8) | (static_cast<uint64_t>(le32(d + 12)) << 32);
        uint64_t bytes = (le32(d + 24) | (static_cast<uint64_t>(le32(d + 28)) << 32)) << 12;
        if (address >= start && address + static_cast<uint64_t>(length) <= start + bytes)
            return true;
    }
    return false;
}

// The memory type of the region that holds [address, address + length),
// or -1 when no one region holds it all.
int32_t region_type(const memory_map &map, uint32_t address, uint32_t length)
{
    if (!map.valid)
        return -1;
    for (uint32_t off = 0; off + 40 <= map.size; off += map.desc_size) {
        uint32_t d = map.start + off;
        uint64_t start = le32(d + 8) | (static_cast<uint64_t>(le32(d + 12)) << 32);
        uint64_t bytes = (le32(d + 24) | (static_cast<uint64_t>(le32(d + 28)) << 32)) << 12;
        if (address >= start && address + static_cast<uint64_t>(length) <= start + bytes)
            return static_cast<int32_t>(le32(d));
    }
    return -1;
}

void put_type(line_writer &out, bool *first, const char *name, int32_t type)
{
    if (!*first)
        out.put(',');
    *first = false;
    out.put(name);
    out.put(':');
    if (type < 0)
        out.put("none");
    else
        out.dec(static_cast<uint32_t>(type));
}

const void *chosen_property(const void *tree, const char *name, int *length)
{
    int chosen = fdt_path_offset(tree, "/chosen");
    if (chosen < 0)
        return nullptr;
    return fdt_getprop(tree, chosen, name, length);
}

bool chosen_word(const void *tree, const char *name, int want_length, uint32_t *value)
{
    int length = 0;
    const void *p = chosen_property(tree, name, &length);
    if (!p || length != want_length)
        return false;
    // An 8-byte value must have a zero high word on this 32-bit machine.
    if (want_length == 8) {
        if (be32(p) != 0)
            return false;
        p = static_cast<const uint8_t *>(p) + 4;
    }
    *value = be32(p);
    return true;
}

// Whether the system table's CRC is the one it had before
// SetVirtualAddressMap: computed with its pointers (firmware vendor, the
// console and boot-services pointers, runtime services, configuration
// tables) read as the physical addresses they stand for. Asked when the CRC
// is wrong, it tells a firmware that converts them and leaves the CRC stale
// apart from a table that is damaged.
bool crc_stale_from_before_virtual_map(const memory_map &map, uint32_t st, uint32_t header_size)
{
    static constexpr uint32_t pointer_words = (1u << 6) | (1u << 9) | (1u << 11) | (1u << 13) | (1u << 14) |
                                              (1u << 15) | (1u << 17); // byte offsets 24 36 44 52 56 60 68
    uint32_t crc = 0xffffffffu;
    uint32_t word = 0;
    for (uint32_t i = 0; i < header_size; ++i) {
        if (i % 4 == 0 && i + 4 <= 72) {
            word = le32(st + i);
            if ((pointer_words >> (i / 4)) & 1)
                word = physical(map, word);
        }
        uint8_t b = i - 16 < 4 ? 0 : i < 72 ? static_cast<uint8_t>(word >> (8 * (i % 4))) : byte_at(st + i);
        crc = crc32_step(crc, b);
    }
    return ~crc == le32(st + 16);
}

// Checks the runtime descriptors' virtual addresses against the layout
// upward from runtime_map_origin (2 MiB alignment for a 2 MiB-aligned region
// of at least 2 MiB, else 64 KiB, keeping the offset within 64 KiB), or
// against VirtualStart == PhysicalStart when nothing was mapped. Writes
// "vamap", "novamap" or "bad-N" (N = index of the first wrong descriptor).
void check_runtime_layout(line_writer &out, const memory_map &map, uint32_t *runtime_count)
{
    uint64_t base = runtime_map_origin;
    uint32_t count = 0, identical = 0, index = 0;
    int32_t wrong_mapped = -1, wrong_identity = -1;
    for (uint32_t off = 0; off + 40 <= map.size; off += map.desc_size, ++index) {
        uint32_t d = map.start + off;
        if (!(le32(d + 36) & EFI_MEMORY_RUNTIME_HIGH))
            continue;
        ++count;
        uint64_t phys = le32(d + 8) | (static_cast<uint64_t>(le32(d + 12)) << 32);
        uint64_t virt = le32(d + 16) | (static_cast<uint64_t>(le32(d + 20)) << 32);
        uint64_t pages = le32(d + 24) | (static_cast<uint64_t>(le32(d + 28)) << 32);
        if (virt == phys)
            ++identical;
        else if (wrong_identity < 0)
            wrong_identity = static_cast<int32_t>(index);
        uint64_t span = phys + (pages << 12) - (phys & ~0xffffull);
        uint64_t align = (span >= 0x200000 && (phys & 0x1fffff) == 0) ? 0x200000 : 0x10000;
        base = ((base - 1) | (align - 1)) + 1;
        if (virt != base + (phys & 0xffff) && wrong_mapped < 0)
            wrong_mapped = static_cast<int32_t>(index);
        base += span;
    }
    *runtime_count = count;
    if (count > 0 && wrong_mapped < 0) {
        out.put("vamap");
    } else if (wrong_identity < 0) {
        out.put("novamap");
    } else {
        out.put("bad-");
        out.dec(static_cast<uint32_t>(wrong_mapped));
    }
}

// Walks count events (or, with count 0xffffffff, the bytes up to end) of a
// format-2 log from at; appends "TAG:DIGEST" for each tagged event (type 6)
// into PCR 9, DIGEST the first four bytes of its SHA-256 digest (or "-").
// Returns the offset after the last event walked, or 0 on a malformed event.
uint32_t walk_tpm_events(line_writer &out, uint32_t at, uint32_t end, uint32_t count, const uint16_t *sizes,
                         const uint16_t *algorithms, uint32_t algorithm_count, bool *first)
{
    for (uint32_t n = 0; n < count && at < end; ++n) {
        if (end - at < 12)
            return 0;
        uint32_t pcr = le32(at), type = le32(at + 4), digests = le32(at + 8);
        uint32_t p = at + 12;
        uint32_t sha256 = 0;
        bool have_sha256 = false;
        if (digests > algorithm_count)
            return 0;
        for (uint32_t i = 0; i < digests; ++i) {
            if (end - p < 2)
                return 0;
            uint32_t algorithm = le16(p);
            uint32_t size = 0;
            for (uint32_t k = 0; k < algorithm_count; ++k)
                if (algorithms[k] == algorithm)
                    size = sizes[k];
            if (size == 0 || end - p - 2 < size)
                return 0;
            if (algorithm == 0x000b) {
                sha256 = (static_cast<uint32_t>(byte_at(p + 2)) << 24) | (byte_at(p + 3) << 16) |
                         (byte_at(p + 4) << 8) | byte_at(p + 5);
                have_sha256 = true;
            }
            p += 2 + size;
        }
        if (end - p < 4)
            return 0;
        uint32_t event_size = le32(p);
        p += 4;
        if (end - p < event_size)
            return 0;
        if (pcr == 9 && type == 6 && event_size >= 8) {
            if (!*first)
                out.put(',');
            *first = false;
            out.hex(le32(p));
            out.put(':');
            if (have_sha256)
                out.hex(sha256);
            else
                out.put('-');
        }
        at = p + event_size;
    }
    return at;
}

constexpr uint32_t MAX_ALGORITHMS = 8;

void report_tpm(line_writer &out, uint32_t record, uint32_t final_events, uint32_t final_end)
{
    uint32_t size = le32(record), final_bytes = le32(record + 4), version = byte_at(record + 8);
    out.field("tpm_format");
    out.dec(version);
    out.field("tpm_log");
    uint32_t log = record + 9, end = log + size;
    if (version != 2) {
        out.put(version == 1 ? "format1" : "bad-version");
        return;
    }
    // The first event is in the SHA-1 form and carries the Spec ID event,
    // which names the digest sizes of every later event.
    if (size < 32 + 28 || le32(log + 4) != 3) {
        out.put("bad-header");
        return;
    }
    uint32_t spec = log + 32, spec_size = le32(log + 28);
    static constexpr char signature[] = "Spec ID Event03";
    for (uint32_t i = 0; i < sizeof signature; ++i) {
        if (byte_at(spec + i) != static_cast<uint8_t>(signature[i])) {
            out.put("bad-spec-id");
            return;
        }
    }
    uint32_t algorithm_count = le32(spec + 24);
    if (algorithm_count == 0 || algorithm_count > MAX_ALGORITHMS || 28 + algorithm_count * 4 > spec_size ||
        spec_size > size - 32) {
        out.put("bad-spec-id");
        return;
    }
    uint16_t algorithms[MAX_ALGORITHMS], sizes[MAX_ALGORITHMS];
    for (uint32_t i = 0; i < algorithm_count; ++i) {
        algorithms[i] = static_cast<uint16_t>(le16(spec + 28 + 4 * i));
        sizes[i] = static_cast<uint16_t>(le16(spec + 30 + 4 * i));
    }
    for (uint32_t i = 0; i < 3; ++i) {
        if (byte_at(end + i) != 0) {
            out.put("bad-tail");
            return;
        }
    }
    // The tags are written behind "tpm_pcr9=" in a second pass; first check
    // that the log and the final events walk cleanly.
    line_writer scratch{nullptr, nullptr};
    bool first = true;
    uint32_t walked = walk_tpm_events(scratch, spec + spec_size, end, 0xffffffffu, sizes, algorithms,
                                      algorithm_count, &first);
    if (walked != end) {
        out.put("bad-event");
        return;
    }
    out.put("ok");
    out.field("tpm_pcr9");
    first = true;
    walk_tpm_events(out, spec + spec_size, end, 0xffffffffu, sizes, algorithms, algorithm_count, &first);
    // Events logged after the copy: the final-events table past the bytes
    // it held when the copy was made.
    if (final_events) {
        uint32_t number = le32(final_events + 8);
        uint32_t events = final_events + 16;
        uint32_t skip_end = events + final_bytes;
        uint32_t at = events, n = 0;
        line_writer skipped{nullptr, nullptr};
        bool ignored = true;
        while (at < skip_end && n < number) {
            uint32_t next = walk_tpm_events(skipped, at, final_end, 1, sizes, algorithms, algorithm_count,
                                            &ignored);
            if (next == 0)
                break;
            at = next;
            ++n;
        }
        walk_tpm_events(out, at, final_end, number - n, sizes, algorithms, algorithm_count, &first);
    }
    if (first)
        out.put("none");
}

void report_display(line_writer &out, uint32_t r)
{
    uint32_t width = le16(r + 0x12), height = le16(r + 0x14), depth = le16(r + 0x16);
    uint32_t base = le32(r + 0x18), frame_size = le32(r + 0x1c), line = le16(r + 0x24);
    out.field("fb");
    out.dec(width);
    out.put('x');
    out.dec(height);
    out.put('x');
    out.dec(depth);
    out.field("fb_base");
    out.hex(base);
    out.field("fb_line");
    out.dec(line);
    out.field("fb_masks");
    for (uint32_t i = 0; i < 8; ++i)
        out.hex(byte_at(r + 0x26 + i), 2);
    out.field("display");
    if (byte_at(r + 0x0f) != 0x70)
        out.put("bad-type");
    else if (le16(r + 0x32) != 1)
        out.put("bad-word32");
    else if ((le32(r + 0x36) & 1) == 0)
        out.put("bad-flags");
    else if (le32(r + 0x3a) != 0 || (le32(r + 0x36) & 2))
        out.put("bad-base-high");
    else if (frame_size != line * height)
        out.put("bad-size");
    else if (line * 8 < width * depth)
        out.put("bad-line");
    else
        out.put("ok");
}

// The PCI functions on the first buses of the generic ECAM host bridge the
// tree names: "BB.DD.F:CLASS:COMMAND" each (base class and subclass, the
// command register), or "none" without such a bridge.
void report_pci(line_writer &out, const void *tree)
{
    static constexpr char ecam[] = "pci-host-ecam-generic";
    out.field("pci");
    int node = -1;
    for (int n = fdt_next_node(tree, -1, nullptr); n >= 0; n = fdt_next_node(tree, n, nullptr)) {
        int length = 0;
        const char *compat = static_cast<const char *>(fdt_getprop(tree, n, "compatible", &length));
        for (int at = 0; compat && at < length;) {
            int l = static_cast<int>(strnlen(compat + at, length - at));
            if (l == static_cast<int>(sizeof ecam) - 1 && memcmp(compat + at, ecam, l) == 0)
                node = n;
            at += l + 1;
        }
        if (node >= 0)
            break;
    }
    int length = 0;
    const uint8_t *reg = node >= 0 ? static_cast<const uint8_t *>(fdt_getprop(tree, node, "reg", &length)) : nullptr;
    // Two address cells: a window above 4 GiB cannot be read here.
    if (!reg || length < 16 || be32(reg) != 0) {
        out.put("none");
        return;
    }
    uint32_t base = be32(reg + 4);
    bool first = true;
    for (uint32_t bus = 0; bus < 4; ++bus) {
        for (uint32_t dev = 0; dev < 32; ++dev) {
            uint32_t config = base + (bus << 20) + (dev << 15);
            uint32_t id = *reinterpret_cast<const volatile uint32_t *>(config);
            if (id == 0xffffffffu || id == 0)
                continue;
            uint32_t command = *reinterpret_cast<const volatile uint32_t *>(config + 4) & 0xffff;
            uint32_t class_code = *reinterpret_cast<const volatile uint32_t *>(config + 8) >> 16;
            if (!first)
                out.put(',');
            first = false;
            out.hex(bus, 2);
            out.put('.');
            out.hex(dev, 2);
            out.put(".0:");
            out.hex(class_code, 4);
            out.put(':');
            out.hex(command, 4);
        }
    }
    if (first)
        out.put("none");
}

} // namespace

extern "C" int uefi_tree_marked(const void *tree)
{
    int length = 0;
    if (fdt_check_header(tree) != 0)
        return 0;
    return chosen_property(tree, "tavro,uefi-system-table", &length) != nullptr;
}

extern "C" void uefi_report(const void *tree, char *buffer, uint32_t size, uint32_t image_start,
                            uint32_t image_end)
{
    line_writer out{buffer, buffer + size - 1};
    out.put("tavro-uefi");

    out.field("tree");
    int err = fdt_check_header(tree);
    if (err != 0) {
        out.put("bad-");
        out.dec(static_cast<uint32_t>(-err));
        out.put("\n");
        *out.at = 0;
        return;
    }
    out.put("ok");
    out.field("rsv");
    out.dec(static_cast<uint32_t>(fdt_num_mem_rsv(tree)));
    out.field("compat");
    int length = 0;
    const void *compat = fdt_getprop(tree, 0, "compatible", &length);
    if (compat && length > 0)
        out.escaped(static_cast<const uint8_t *>(compat), strnlen(static_cast<const char *>(compat), length));
    else
        out.put("none");
    out.field("root_cells");
    const void *cells = fdt_getprop(tree, 0, "#address-cells", &length);
    if (cells && length == 4)
        out.dec(be32(cells));
    else
        out.put("none");
    out.put(',');
    cells = fdt_getprop(tree, 0, "#size-cells", &length);
    if (cells && length == 4)
        out.dec(be32(cells));
    else
        out.put("none");

    out.field("bootargs");
    const void *args = chosen_property(tree, "bootargs", &length);
    if (!args)
        out.put("none");
    else if (length < 1 || static_cast<const char *>(args)[length - 1] != 0)
        out.put("bad-unterminated");
    else
        out.escaped(static_cast<const uint8_t *>(args), length - 1);

    memory_map map;
    out.field("mmap");
    bool props = chosen_word(tree, "tavro,uefi-mmap-start", 8, &map.start) &&
                 chosen_word(tree, "tavro,uefi-mmap-size", 4, &map.size) &&
                 chosen_word(tree, "tavro,uefi-mmap-desc-size", 4, &map.desc_size) &&
                 chosen_word(tree, "tavro,uefi-mmap-desc-ver", 4, &map.desc_ver);
    uint32_t runtime_count = 0;
    if (!props) {
        out.put("bad-properties");
    } else if (map.desc_size < 40 || map.desc_size > 0x1000 || map.size == 0 || map.start == 0xffffffffu) {
        out.put("bad-values");
    } else {
        map.valid = true;
        check_runtime_layout(out, map, &runtime_count);
    }
    out.field("rt");
    out.dec(runtime_count);

    // The system table: signature, revision, header size and CRC.
    uint32_t st = 0;
    out.field("st");
    if (!chosen_word(tree, "tavro,uefi-system-table", 8, &st) || st == 0) {
        out.put("bad-property\n");
        *out.at = 0;
        return;
    }
    if (map.valid && !mapped(map, st, 72)) {
        out.put("bad-unmapped\n");
        *out.at = 0;
        return;
    }
    uint32_t header_size = le32(st + 12);
    if (le32(st) != 0x20494249u || le32(st + 4) != 0x54535953u)
        out.put("bad-signature");
    else if (le32(st + 8) < 0x00020000u)
        out.put("bad-revision");
    else if (header_size < 72 || header_size > 0x1000)
        out.put("bad-header-size");
    else if (map.valid && !mapped(map, st, header_size))
        out.put("bad-unmapped");
    else if (crc32_of(st, header_size, 16) == le32(st + 16))
        out.put("ok");
    else if (crc_stale_from_before_virtual_map(map, st, header_size))
        out.put("fw-stale-crc"); // the firmware's fault, not the loader's
    else
        out.put("bad-crc");
    out.field("st_rev");
    out.hex(le32(st + 8));

    // Configuration tables, found the way the system image finds them.
    uint32_t tables[TABLE_KINDS] = {};
    uint32_t entries = le32(st + 64);
    uint32_t array = physical(map, le32(st + 68));
    bool array_mapped = entries <= 256 && mapped(map, array, entries * 20);
    uint32_t unmapped = 0;
    for (uint32_t i = 0; array_mapped && i < entries; ++i) {
        uint32_t entry = array + 20 * i;
        for (uint32_t kind = 0; kind < TABLE_KINDS; ++kind) {
            guid_bytes g = table_guid(kind);
            bool same = true;
            for (uint32_t k = 0; k < 16; ++k)
                same = same && byte_at(entry + k) == g.b[k];
            if (same && tables[kind] == 0) {
                // Every record read here is at least 16 bytes long.
                tables[kind] = physical(map, le32(entry + 16));
                if (!mapped(map, tables[kind], 16)) {
                    tables[kind] = 0;
                    ++unmapped;
                }
            }
        }
    }
    out.field("tables");
    if (!array_mapped) {
        out.put("bad-unmapped");
    } else {
        out.dec(entries);
        if (unmapped) {
            out.field("unmapped_tables");
            out.dec(unmapped);
        }
    }

    out.field("mmap_table");
    uint32_t saved = tables[TABLE_SAVED_MEMORY_MAP];
    if (!saved)
        out.put("none");
    else if (!map.valid || saved + 24 != map.start)
        out.put("bad-address");
    else if (le32(saved) != map.size || le32(saved + 4) != map.desc_size || le32(saved + 8) != map.desc_ver)
        out.put("bad-fields");
    else if (le32(saved + 16) < map.size)
        out.put("bad-capacity");
    else
        out.put("ok");

    out.field("cpu");
    if (uint32_t r = tables[TABLE_PROCESSOR_STATE]) {
        for (uint32_t i = 0; i < 4; ++i) {
            if (i)
                out.put(',');
            out.hex(le32(r + 4 * i));
        }
    } else {
        out.put("none");
    }

    out.field("memreserve");
    if (uint32_t r = tables[TABLE_MEMRESERVE]) {
        bool zero = true;
        for (uint32_t i = 0; i < 16; ++i)
            zero = zero && byte_at(r + i) == 0;
        out.put(zero ? "ok" : "bad-nonzero");
    } else {
        out.put("none");
    }

    if (uint32_t r = tables[TABLE_INITRD]) {
        uint32_t base = le32(r), length_bytes = le32(r + 4);
        out.field("initrd_len");
        out.dec(length_bytes);
        out.field("initrd_crc");
        if (mapped(map, base, length_bytes))
            out.hex(crc32_of(base, length_bytes));
        else
            out.put("bad-unmapped");
        out.field("initrd_base");
        out.hex(base);
    } else {
        out.field("initrd_len");
        out.put("none");
    }

    out.field("seed_len");
    if (uint32_t r = tables[TABLE_SEED]) {
        uint32_t n = le32(r);
        out.dec(n);
        out.field("seed");
        if (n > 4096 || !mapped(map, r, 4 + n)) {
            out.put("bad-unmapped");
        } else {
            // Random bytes are not all zero; a seed wiped too early would be.
            bool any = false;
            for (uint32_t i = 0; i < n; ++i)
                any = any || byte_at(r + 4 + i) != 0;
            out.put(any ? "ok" : "bad-zero");
        }
    } else {
        out.put("none");
    }

    if (uint32_t r = tables[TABLE_DISPLAY_INFO]) {
        report_display(out, r);
    } else {
        out.field("fb");
        out.put("none");
    }

    if (uint32_t r = tables[TABLE_TPM_LOG]) {
        if (mapped(map, r, 12 + le32(r))) {
            uint32_t final_events = tables[TABLE_TCG2_FINAL_EVENTS];
            report_tpm(out, r, final_events, final_events ? region_end(map, final_events) : 0);
        } else {
            out.field("tpm_log");
            out.put("bad-unmapped");
        }
    } else {
        out.field("tpm_format");
        out.put("none");
    }

    report_pci(out, tree);

    // Memory types of what the system image keeps: what it may reuse
    // (loader data) and what it must keep (ACPI reclaim) as the map says.
    out.field("types");
    bool first = true;
    put_type(out, &first, "image", region_type(map, image_start, image_end - image_start));
    put_type(out, &first, "tree",
             region_type(map, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(tree)), fdt_totalsize(tree)));
    static constexpr struct {
        uint32_t kind;
        char name[12];
        uint32_t bytes;
    } kept[] = {
        {TABLE_PROCESSOR_STATE, "cpu", 16}, {TABLE_MEMRESERVE, "memreserve", 16}, {TABLE_INITRD, "initrd", 8},
        {TABLE_SEED, "seed", 4},           {TABLE_DISPLAY_INFO, "display", 64}, {TABLE_TPM_LOG, "tpm", 12},
        {TABLE_SAVED_MEMORY_MAP, "mmap", 24},
    };
    for (const auto &k : kept) {
        if (tables[k.kind])
            put_type(out, &first, k.name, region_type(map, tables[k.kind], k.bytes));
    }
    if (uint32_t r = tables[TABLE_INITRD])
        put_type(out, &first, "initrd_data", region_type(map, le32(r), le32(r + 4)));

    out.field("fw_dtb");
    out.put(tables[TABLE_DTB] ? "yes" : "none");
    out.put("\n");
    *out.at = 0;
}

extern "C" int tree_report(const void *tree, char *buffer, uint32_t size)
{
    if (fdt_check_header(tree) != 0)
        return 0;
    line_writer out{buffer, buffer + size - 1};
    out.put("tavro-tree");
    int count = fdt_num_mem_rsv(tree);
    out.field("rsv");
    out.dec(static_cast<uint32_t>(count));
    for (int i = 0; i < count && i < 4; ++i) {
        uint64_t address = 0, bytes = 0;
        fdt_get_mem_rsv(tree, i, &address, &bytes);
        out.put(" rsv");
        out.dec(static_cast<uint32_t>(i));
        out.put('=');
        out.hex(static_cast<uint32_t>(address >> 32) ? 0xffffffffu : static_cast<uint32_t>(address));
        out.put(',');
        out.hex(static_cast<uint32_t>(bytes >> 32) ? 0xffffffffu : static_cast<uint32_t>(bytes));
        out.put(',');
        if (address + bytes > 0x100000000ull || bytes > 0x4000000u)
            out.put('-');
        else
            out.hex(crc32_of(static_cast<uint32_t>(address), static_cast<uint32_t>(bytes)));
    }
    out.put("\n");
    *out.at = 0;
    return 1;
}
