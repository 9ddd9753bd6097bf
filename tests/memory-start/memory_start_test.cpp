// Memory-start check over small device trees compiled by dtc at build time.

#include "memory_start.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// An exactly sized heap copy, so that AddressSanitizer sees any read past it.
std::vector<uint8_t> load_tree(const std::string &name)
{
    std::ifstream in(std::string(TAVRO_MEMORY_START_TREES) + "/" + name + ".dtb",
                     std::ios::binary);
    // A non-void function cannot use ASSERT, so a missing file records a failure here and the
    // function still returns, with an empty vector.
    EXPECT_TRUE(in) << name;
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Stream iterators give no length in advance, so `bytes` grows step by step and may own spare
    // capacity. Building from its random-access iterators allocates for the known length at once,
    // which leaves no slack to hide an overread.
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Device tree header fields and tags are big-endian whatever the host. There is no bounds check:
// at + 3 must lie inside the vector.
void store_be32(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    b[at] = uint8_t(v >> 24);
    b[at + 1] = uint8_t(v >> 16);
    b[at + 2] = uint8_t(v >> 8);
    b[at + 3] = uint8_t(v);
}

uint32_t load_be32(const std::vector<uint8_t> &b, size_t at)
{
    // The casts come before the shifts because a byte promotes to signed int, and 0xd0 << 24 would
    // not fit in one.
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

struct tree_case {
    const char *tree;
    uint32_t guess;
    uint32_t expected;
    const char *what;
};

// Expected equals guess for two different reasons: the guess lies in a bank and wins, or the tree
// yields no usable start and the guess is the fallback. Only the text tells them apart. Otherwise
// the result is a bank start rounded up to 2 MiB: a bank at 0x50100000 gives 0x50200000.
const tree_case tree_cases[] = {
    {"two_banks", 0x98000000, 0x98000000, "guess in the second bank of the first node"},
    {"two_banks", 0x60000000, 0x60000000, "guess at a bank's first byte"},
    {"two_banks", 0x68000000, 0x50200000, "guess at a bank's end lies outside it"},
    {"two_banks", 0x40000000, 0x50200000, "lowest bank 1 MiB past 2 MiB: next boundary"},
    {"no_address_cells", 0x40000000, 0x48000000, "missing #address-cells is one cell"},
    {"no_cells", 0x40000000, 0x70000000, "both counts missing"},
    {"long_count", 0x40000000, 0x60000000, "only a count's first cell is read"},
    {"short_count", 0x40000000, 0x60000000, "a count shorter than a cell is 1"},
    {"address_cells_3", 0x40000000, 0x40000000, "#address-cells above 2"},
    {"size_cells_3", 0x40000000, 0x40000000, "#size-cells above 2"},
    {"address_cells_0", 0x40000000, 0x40000000, "#address-cells of 0"},
    {"size_cells_0", 0x40000000, 0x40000000, "#size-cells of 0"},
    {"usable_range", 0x40000000, 0x80000000, "bank clipped to the usable range"},
    {"usable_range", 0x70000000, 0x80000000, "range given: a guess inside a bank does not win"},
    {"range_zero", 0x40000000, 0x40000000, "range of size 0"},
    {"range_zero", 0x60000000, 0x60000000, "range of size 0, guess in a bank"},
    {"range_short", 0x40000000, 0x60000000, "range shorter than an entry is absent"},
    {"range_short", 0x70000000, 0x70000000, "absent range: the guess inside a bank wins"},
    {"range_disjoint", 0x08000000, 0x08000000, "every bank clipped away"},
    {"range_high", 0x40000000, 0x40000000, "range based at 4 GiB"},
    {"range_wide", 0x40000000, 0x90200000, "range end past 2^64 saturates"},
    {"high_banks", 0x40000000, 0x40000000, "every bank above 4 GiB"},
    {"wide_bank", 0xf0000000, 0xf0000000, "64-bit bank end: 3.75 GiB lies inside"},
    {"wide_bank", 0x40000000, 0x80000000, "size-0 and high banks skipped"},
    {"saturating_bank", 0xf0000000, 0xf0000000, "bank end past 2^64 saturates"},
    {"usable_memory", 0x40000000, 0x64000000, "usable-memory read, not reg"},
    {"usable_memory", 0x62000000, 0x64000000, "guess in reg but not in usable-memory"},
    {"node_kinds", 0x40000000, 0x72000000, "nested memory node; names and near types ignored"},
    {"partial_entry", 0x40000000, 0x60000000, "trailing cells and short properties ignored"},
    {"no_memory", 0x40000000, 0x40000000, "memory node without banks"},
    {"top_of_space", 0x40000000, 0x40000000, "no 2 MiB boundary below 4 GiB"},
    {"last_boundary", 0x40000000, 0xffe00000, "bank at the last 2 MiB boundary below 4 GiB"},
    {"at_zero", 0x40000000, 0x00000000, "bank at address 0"},
    {"at_zero", 0xffe80000, 0xffe80000, "guess in the last 2 MiB"},
};

class TreeCases : public ::testing::TestWithParam<tree_case> {};

TEST_P(TreeCases, GivesRamStart)
{
    const tree_case &c = GetParam();
    std::vector<uint8_t> tree = load_tree(c.tree);
    // 40 bytes is a version 17 header. Stopping here keeps an empty vector from a failed load away
    // from the call below.
    ASSERT_GE(tree.size(), 40u);
    const std::vector<uint8_t> before = tree;
    // The function gets a bare pointer and no length, so only the tree's own header can tell it
    // where to stop.
    EXPECT_EQ(ram_start_from_device_tree(c.guess, tree.data()), c.expected)
        << c.tree << ": " << c.what;
    EXPECT_EQ(tree, before) << "the tree is read only";
}

// Each row becomes its own test, so a new row needs no other registration.
INSTANTIATE_TEST_SUITE_P(MemoryStart, TreeCases, ::testing::ValuesIn(tree_cases));

// Blocks that are not device trees, at any alignment.
TEST(MemoryStart, NotATreeGivesGuess)
{
    EXPECT_EQ(ram_start_from_device_tree(0x40000000, nullptr), 0x40000000u);

    // `at` is where the pointer handed over starts within the bytes. In the third block, offset 1
    // gives d0 0d fe ee, which differs from the magic only in its last byte.
    const struct {
        std::vector<uint8_t> bytes;
        size_t at;
        const char *what;
    } blocks[] = {
        {{0x05, 0, 0, 0, 0x01, 0x00, 0x41, 0x54, 0, 0, 0, 0, 0, 0, 0, 0}, 0, "ATAG list"},
        {{0xed, 0xfe, 0x0d, 0xd0, 0, 0, 0, 0}, 0, "magic in little-endian order"},
        {{0x00, 0xd0, 0x0d, 0xfe, 0xee, 0, 0, 0, 0}, 1, "near-magic at an odd address"},
        {{0, 0, 0, 0}, 0, "zeros"},
    };
    for (const auto &b : blocks) {
        // The heap copy has no spare bytes: with the four-byte block of zeros, the refusal must
        // come from the first word alone.
        std::vector<uint8_t> copy = b.bytes;
        EXPECT_EQ(ram_start_from_device_tree(0x10000000, copy.data() + b.at), 0x10000000u) << b.what;
    }
}

// A tree with the magic whose header or structure is damaged: the library's
// checks refuse it and the guess stands.
TEST(MemoryStart, DamagedTreeGivesGuess)
{
    const std::vector<uint8_t> good = load_tree("two_banks");
    // The intact tree must give something other than the guess, or the comparisons below would
    // pass without any damage being noticed.
    ASSERT_EQ(ram_start_from_device_tree(0x40000000, good.data()), 0x50200000u);
    // Header offset 4 holds the total size and offset 8 the structure block's offset, from which
    // the damaged values and positions below are derived.
    const uint32_t size = load_be32(good, 4);
    const uint32_t struct_off = load_be32(good, 8);

    const struct {
        size_t at;
        uint32_t value;
        const char *what;
    } damage[] = {
        {20, 1, "version 1"},
        {24, 99, "last compatible version 99"},
        {8, size + 64, "structure block past the end"},
        {8, 3, "structure block inside the header"},
        {struct_off, 0x12345678, "first tag unknown"},
        {struct_off, 9, "tree ends before the root"},
    };
    for (const auto &d : damage) {
        // Every case starts from the intact tree, so exactly one word is wrong at a time.
        std::vector<uint8_t> tree = good;
        store_be32(tree, d.at, d.value);
        EXPECT_EQ(ram_start_from_device_tree(0x40000000, tree.data()), 0x40000000u) << d.what;
    }

    // 64 bytes cover the whole header, so its fields can be read within the block; all but the
    // magic are zero, including total size and version.
    std::vector<uint8_t> header_only(64, 0);
    store_be32(header_only, 0, 0xd00dfeed);
    EXPECT_EQ(ram_start_from_device_tree(0x40000000, header_only.data()), 0x40000000u)
        << "magic and nothing else";
}

}  // namespace
