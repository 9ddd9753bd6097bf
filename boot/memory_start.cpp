// Memory-start check: the lowest usable RAM bank of a flattened device tree.
//
// Runs on the bare road before the offset table is fixed up: no writable
// data but the stack, constant strings reached PC-relative, no division, and
// every cell read byte by byte (a pointer in r2 need not be aligned, nor a
// tree at all).

#include "memory_start.h"

#include <stddef.h>

#include "libfdt.h"
#include "string_routines.h"

namespace {

constexpr uint32_t tree_magic = 0xd00dfeedu;
constexpr uint32_t no_bank = 0xffffffffu;
constexpr uint32_t two_mib_mask = 0x1fffffu;
constexpr uint64_t max_end = ~uint64_t{0};

inline uint32_t load_cell(const uint8_t *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// One cell, zero-extended, when n is at most 1; two cells, high first, else.
inline uint64_t cells_to_u64(const uint8_t *cells, uint32_t n)
{
    if (n <= 1)
        return load_cell(cells);
    return (uint64_t{load_cell(cells)} << 32) | load_cell(cells + 4);
}

// "#address-cells" or "#size-cells" of the root; 1 when missing or short.
uint32_t root_cell_count(const void *tree, const char *name)
{
    int root = fdt_path_offset(tree, "/");
    if (root < 0)
        return 1;
    int length = 0;
    const void *value = fdt_getprop(tree, root, name, &length);
    if (!value || length < 4)
        return 1;
    return load_cell(static_cast<const uint8_t *>(value));
}

inline uint64_t end_of(uint32_t start, uint64_t size)
{
    uint64_t end = start + size;
    return end < size ? max_end : end;
}

// One entry of a bank or range property, laid out as `a` address cells
// followed by `s` size cells (1 <= a, s <= 2).
struct window {
    bool usable;     // size not 0 and start below 4 GiB
    uint32_t start;
    uint64_t end;    // start + size, saturated
};

inline window read_entry(const uint8_t *entry, uint32_t a, uint32_t s)
{
    window w{false, 0, 0};
    uint64_t size = cells_to_u64(entry + 4 * a, s);
    if (size == 0)
        return w;
    if (a == 2 && load_cell(entry) != 0)
        return w;
    w.start = load_cell(entry + 4 * (a - 1));
    w.end = end_of(w.start, size);
    w.usable = true;
    return w;
}

inline bool is_memory_node(const void *tree, int node)
{
    static constexpr char memory[] = "memory";
    int length = 0;
    const void *value = fdt_getprop(tree, node, "device_type", &length);
    return value && length >= static_cast<int>(sizeof memory) &&
           memcmp(value, memory, sizeof memory) == 0;
}

}  // namespace

extern "C" uint32_t ram_start_from_device_tree(uint32_t guess, const void *tree)
{
    if (!tree || load_cell(static_cast<const uint8_t *>(tree)) != tree_magic)
        return guess;

    const uint32_t a = root_cell_count(tree, "#address-cells");
    const uint32_t s = root_cell_count(tree, "#size-cells");
    if (a == 0 || s == 0 || a > 2 || s > 2)
        return guess;
    const uint32_t entry_bytes = (a + s) * 4;

    bool have_range = false;
    uint32_t range_base = 0;
    uint64_t range_end = 0;
    int chosen = fdt_path_offset(tree, "/chosen");
    if (chosen >= 0) {
        int length = 0;
        const void *value = fdt_getprop(tree, chosen, "tavro,usable-memory-range", &length);
        if (value && length >= static_cast<int>(entry_bytes)) {
            const uint8_t *cells = static_cast<const uint8_t *>(value);
            if (cells_to_u64(cells + 4 * a, s) == 0)
                return guess;
            if (a == 2 && load_cell(cells) != 0)
                return guess;
            window range = read_entry(cells, a, s);
            have_range = true;
            range_base = range.start;
            range_end = range.end;
        }
    }

    int node = fdt_next_node(tree, -1, nullptr);
    if (node < 0)
        return guess;

    uint32_t lowest = no_bank;
    for (; node >= 0; node = fdt_next_node(tree, node, nullptr)) {
        if (!is_memory_node(tree, node))
            continue;
        int length = 0;
        const void *banks = fdt_getprop(tree, node, "tavro,usable-memory", &length);
        if (!banks)
            banks = fdt_getprop(tree, node, "reg", &length);
        if (!banks || length < 0)
            continue;

        // Whole entries only; trailing cells of a partial entry are ignored.
        const uint8_t *entry = static_cast<const uint8_t *>(banks);
        for (uint32_t left = static_cast<uint32_t>(length); left >= entry_bytes;
             left -= entry_bytes, entry += entry_bytes) {
            window bank = read_entry(entry, a, s);
            if (!bank.usable)
                continue;
            if (have_range) {
                uint32_t lo = bank.start > range_base ? bank.start : range_base;
                uint64_t hi = bank.end < range_end ? bank.end : range_end;
                if (lo < hi && lo < lowest)
                    lowest = lo;
            } else {
                if (bank.start <= guess && uint64_t{guess} < bank.end)
                    return guess;
                if (bank.start < lowest)
                    lowest = bank.start;
            }
        }
    }

    // No bank, or none with a 2 MiB boundary below 4 GiB.
    if (lowest == no_bank || lowest > ~two_mib_mask)
        return guess;
    return ((lowest - 1) | two_mib_mask) + 1;
}
