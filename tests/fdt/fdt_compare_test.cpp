// The project's tree library against Debian's libfdt: the same inputs must
// give the same results, and the same edits the same bytes.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "fdt_support.h"

namespace {

// These are negated libfdt error codes, written as numbers so the absolute expectations stand
// apart from both libraries. Many of the functions return an offset, count or length in the same
// int, so a negative result means failure and zero can be a valid answer, such as the root's
// offset.
constexpr int err_notfound = -1, err_nospace = -3, err_truncated = -8,
              err_badmagic = -9, err_badversion = -10, err_badstate = -7, err_alignment = -19;
// This is header word 0 of a finished tree. Its complement, 0x2ff20112, marks a tree still being
// built by the sequential-write functions, which the tests below make with the ~ operator.
constexpr uint32_t fdt_magic_value = 0xd00dfeed;

// Reads a whole blob into memory. An unreadable file gives an empty vector and a recorded failure,
// but the caller carries on: gtest's fatal ASSERT macros can't be used in a function that returns
// a value.
std::vector<uint8_t> fixture(const std::string &name)
{
    std::ifstream in(std::string(FDT_FIXTURE_DIR) + "/" + name + ".dtb", std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(bytes.empty()) << "fixture " << name;
    return bytes;
}

// The list includes a version that the project's header check refuses (board-v1), so comparing
// readings over it also compares how both libraries refuse a tree.
const char *const fixtures[] = {
    "board-v17", "board-v16", "board-v3", "board-v2", "board-v1",
    "board-padded", "board-spare-rsv", "minimal", "flat-memory",
};

// Both implementations walk the same bytes; the first line where their
// records part is reported.
void expect_same_reading(const uint8_t *tree, const std::string &what)
{
    // Both traces are collected in full before the comparison, so a mismatch can be reported with
    // the two records side by side. Only the first one is reported, because one wrong offset tends
    // to change every record after it.
    std::vector<std::string> mine = trace_read_only(project_fdt, tree);
    std::vector<std::string> ref = trace_read_only(system_fdt, tree);
    size_t n = std::min(mine.size(), ref.size());
    for (size_t i = 0; i < n; i++) {
        if (mine[i] != ref[i]) {
            ADD_FAILURE() << what << ": line " << i << "\n  project: " << mine[i] << "\n  system:  " << ref[i];
            return;
        }
    }
    // The common part agrees when this is reached, so a difference in length means that one
    // library stopped walking earlier than the other.
    EXPECT_EQ(mine.size(), ref.size()) << what;
}

// Returns the index of the first differing byte, -1 for equal buffers and -2 for different sizes.
// It compares whole buffers, not just the bytes totalsize covers, so a stray write into the free
// space behind a tree counts as a difference.
long first_difference(const Buffer &a, const Buffer &b)
{
    if (a.size() != b.size())
        return -2;
    for (size_t i = 0; i < a.size(); i++)
        if (a.data()[i] != b.data()[i])
            return static_cast<long>(i);
    return -1;
}

// One buffer per implementation, edited alike and compared after each edit.
struct Twins {
    Buffer mine, ref;
    Twins(const std::vector<uint8_t> &bytes, size_t shift = 0) : mine(bytes, shift), ref(bytes, shift) {}
    // Both buffers get the same fill, so bytes that neither library touches compare equal, and a
    // byte written by just one of them shows up unless it happens to match the fill.
    Twins(size_t size, uint8_t fill) : mine(size, fill), ref(size, fill) {}

    // Applies f to both; true when the results and all bytes agree.
    bool edit(const std::function<int(const FdtOps &, uint8_t *)> &f, const std::string &what)
    {
        // The callback runs twice, once per library, so it must do the same thing both times.
        // Random values have to be drawn before the call; drawing them inside would give the two
        // trees different edits.
        int a = f(project_fdt, mine.data());
        int b = f(system_fdt, ref.data());
        EXPECT_EQ(a, b) << what;
        long diff = first_difference(mine, ref);
        EXPECT_EQ(diff, -1) << what << ": bytes differ";
        // Keeps the project's result for the caller. It speaks for both libraries only when edit()
        // returned true.
        last = a;
        // True means agreement, not success: two refusals with the same code and the same bytes
        // also return true. Callers that need the edit to work must check `last` as well.
        return a == b && diff == -1;
    }
    int last = 0;
};

std::vector<uint8_t> generated_tree(Rng &rng, TreeLayout layout)
{
    // The tree is drawn in its own statement, ahead of the reservations, which fixes the order in
    // which the generator is used and keeps a seed reproducible.
    TreeNode root = random_tree(rng, 0);
    return serialize_tree(root, random_reservations(rng), layout);
}

TreeLayout random_layout(Rng &rng)
{
    TreeLayout layout;
    layout.version = rng.chance(25) ? 16 : 17;
    // Order 0 can come from either branch, since the second draw also includes it, so it is more
    // frequent than the first chance alone suggests.
    layout.order = rng.chance(70) ? 0 : static_cast<int>(rng.below(3));
    // Gaps are 0, 8 or 16 bytes. Multiples of 8 don't disturb the 8-byte alignment that the
    // reservation block needs.
    layout.gap = rng.chance(30) ? rng.below(3) * 8 : 0;
    layout.tail = rng.below(3) * 24;
    layout.boot_cpuid = rng.below(4);
    layout.share_names = !rng.chance(20);
    return layout;
}

// Were the project's functions not renamed, the linker could bind both
// tables to one library and every comparison would hold trivially.
TEST(FdtLibraries, TablesReachTwoLibraries)
{
    const void *const mine[] = {
        reinterpret_cast<const void *>(project_fdt.check_header),
        reinterpret_cast<const void *>(project_fdt.open_into),
        reinterpret_cast<const void *>(project_fdt.setprop),
        reinterpret_cast<const void *>(project_fdt.next_node),
    };
    const void *const ref[] = {
        reinterpret_cast<const void *>(system_fdt.check_header),
        reinterpret_cast<const void *>(system_fdt.open_into),
        reinterpret_cast<const void *>(system_fdt.setprop),
        reinterpret_cast<const void *>(system_fdt.next_node),
    };
    // dladdr maps each function pointer to the object file that holds it. The test passes when the
    // project's functions lie outside any file named like libfdt and the system's functions lie
    // inside one.
    for (size_t i = 0; i < sizeof mine / sizeof mine[0]; i++) {
        Dl_info a{}, b{};
        ASSERT_NE(dladdr(mine[i], &a), 0);
        ASSERT_NE(dladdr(ref[i], &b), 0);
        ASSERT_NE(a.dli_fname, nullptr);
        ASSERT_NE(b.dli_fname, nullptr);
        EXPECT_EQ(strstr(a.dli_fname, "libfdt"), nullptr) << a.dli_fname;
        EXPECT_NE(strstr(b.dli_fname, "libfdt"), nullptr) << b.dli_fname;
        // dladdr leaves the symbol name null when no exported symbol matches, as is usual for
        // functions in an executable. The prefix itself is then compared, so a nameless function
        // passes and only a wrong name fails.
        EXPECT_EQ(strncmp(a.dli_sname ? a.dli_sname : "tavro_fdt_", "tavro_fdt_", 10), 0);
    }
}

TEST(FdtReading, FixtureTreesReadAlike)
{
    for (const char *name : fixtures) {
        Buffer tree(fixture(name));
        expect_same_reading(tree.data(), name);
    }
}

// A few absolute values, so that agreement cannot hide a shared mistake.
TEST(FdtReading, FixtureValues)
{
    for (const char *name : {"board-v17", "board-v16", "board-v2"}) {
        SCOPED_TRACE(name);
        Buffer tree(fixture(name));
        const FdtOps &f = project_fdt;
        EXPECT_EQ(f.check_header(tree.data()), 0);
        EXPECT_EQ(f.num_mem_rsv(tree.data()), 2);
        uint64_t addr = 0, size = 0;
        // Index 1 is the second and last of the two reservations, so the lookup has to step over
        // one 16-byte entry.
        EXPECT_EQ(f.get_mem_rsv(tree.data(), 1, &addr, &size), 0);
        EXPECT_EQ(addr, 0x4ff00000u);
        EXPECT_EQ(size, 0x1000u);

        int chosen = f.path_offset(tree.data(), "/chosen");
        // The root sits at offset 0 and errors are negative, so a real subnode must be strictly
        // above zero.
        ASSERT_GT(chosen, 0);
        int len = 0;
        const char *bootargs = static_cast<const char *>(f.getprop(tree.data(), chosen, "bootargs", &len));
        ASSERT_NE(bootargs, nullptr);
        EXPECT_STREQ(bootargs, "console=ttyAMA0 root=/dev/vda");
        // The length counts the terminating NUL: 15 characters for the console part, a space, 13
        // for the root part, plus 1 gives 30.
        EXPECT_EQ(len, 30);

        // A path without a leading slash starts with an alias, so this goes through the /aliases
        // node and must land on the same offset as the full path.
        int uart = f.path_offset(tree.data(), "serial0");
        EXPECT_EQ(uart, f.path_offset(tree.data(), "/soc/serial@9000000"));
        EXPECT_GT(uart, 0);
        int status_len = 0;
        EXPECT_STREQ(static_cast<const char *>(f.getprop(tree.data(), uart, "status", &status_len)), "okay");

        int soc = f.path_offset(tree.data(), "/soc");
        // Nine bytes are not a multiple of the 4-byte tag size. The reported length must leave out
        // the three padding bytes, and the last real byte must still be readable.
        const uint8_t *nine = static_cast<const uint8_t *>(f.getprop(tree.data(), soc, "nine", &len));
        ASSERT_NE(nine, nullptr);
        EXPECT_EQ(len, 9);
        EXPECT_EQ(nine[0], 1);
        EXPECT_EQ(nine[8], 9);

        int depth = 0, memory_nodes = 0;
        // Starting from -1 makes the root the first node visited, and any negative return ends the
        // walk. Nodes without device_type yield a null pointer, which the && keeps away from
        // strcmp.
        for (int node = f.next_node(tree.data(), -1, &depth); node >= 0; node = f.next_node(tree.data(), node, &depth)) {
            const char *type = static_cast<const char *>(f.getprop(tree.data(), node, "device_type", nullptr));
            memory_nodes += type && strcmp(type, "memory") == 0;
        }
        EXPECT_EQ(memory_nodes, 2);
        EXPECT_EQ(f.subnode_offset(tree.data(), 0, "nosuch"), err_notfound);
    }
    Buffer v1(fixture("board-v1"));
    EXPECT_EQ(project_fdt.check_header(v1.data()), err_badversion);
}

TEST(FdtReading, GeneratedTreesReadAlike)
{
    // The seed is fixed, so a failing tree number names the same tree on every run. The loop stops
    // at the first failing tree to keep the report short.
    Rng rng(0x7a0f17);
    for (int i = 0; i < 300; i++) {
        Buffer tree(generated_tree(rng, random_layout(rng)));
        expect_same_reading(tree.data(), "generated tree " + std::to_string(i));
        if (HasFailure())
            return;
    }
}

struct HeaderCase {
    const char *what;
    // The index counts 32-bit words in header order: 0 magic, 1 totalsize, 2 structure offset, 3
    // strings offset, 4 reservation offset, 5 version, 6 last compatible version, 7 boot cpu, 8
    // strings size, 9 structure size.
    int field; // header word to set, or -1
    uint32_t value;
    int expected;
};

TEST(FdtReading, DamagedHeadersAreRefusedAlike)
{
    const std::vector<uint8_t> good = fixture("board-v17");
    const uint32_t total = static_cast<uint32_t>(good.size());
    // Each limit is passed by a small step where possible: 39 is one byte short of the 40-byte
    // header. The wrapping cases guard against 32-bit sums, where an offset of 0x40 plus
    // 0xfffffff0 becomes 0x30 and looks in range. An unaligned structure offset passes because the
    // header check doesn't test it.
    const HeaderCase cases[] = {
        {"intact", -1, 0, 0},
        {"bad magic", 0, 0xd00dfeee, err_badmagic},
        {"sequential-write magic, no structure", 0, ~fdt_magic_value, err_badmagic},
        {"version 1", 5, 1, err_badversion},
        {"last compatible version 18", 6, 18, err_badversion},
        {"version below last compatible", 5, 15, err_badversion},
        {"version 18", 5, 18, 0},
        {"totalsize below the header", 1, 39, err_truncated},
        {"totalsize above 2^31", 1, 0x80000000u, err_truncated},
        {"reservations past the end", 4, total + 1, err_truncated},
        {"reservations inside the header", 4, 8, err_truncated},
        {"structure past the end", 2, total + 4, err_truncated},
        {"structure size past the end", 9, total, err_truncated},
        {"structure size wrapping", 9, 0xfffffff0u, err_truncated},
        {"strings past the end", 3, total + 1, err_truncated},
        {"strings size past the end", 8, total, err_truncated},
        {"strings size wrapping", 8, 0xffffff00u, err_truncated},
        {"structure offset unaligned", 2, 0x39, 0},
        {"boot cpu", 7, 0xffffffffu, 0},
    };
    for (const HeaderCase &c : cases) {
        // Every case starts from a fresh copy, so one damaged field never carries over into the
        // next case.
        Buffer tree(good);
        if (c.field >= 0)
            set_header_field(tree.data(), c.field, c.value);
        EXPECT_EQ(project_fdt.check_header(tree.data()), c.expected) << c.what;
        // Header sizes beyond the buffer only make sense to the header check.
        if (header_field(tree.data(), 1) <= total)
            expect_same_reading(tree.data(), c.what);
    }

    // The bytes are intact and only their address is wrong, so both the header check and an
    // ordinary lookup must report alignment rather than damage.
    Buffer shifted(good, 4);
    EXPECT_EQ(project_fdt.check_header(shifted.data()), err_alignment);
    EXPECT_EQ(project_fdt.path_offset(shifted.data(), "/"), err_alignment);
    expect_same_reading(shifted.data(), "tree at an address 4 past 8-byte alignment");

    // Lookups treat the complemented magic as an unfinished tree instead of a foreign file. With
    // no structure recorded yet the answer is a bad state, whereas check_header refuses the same
    // magic outright in the table above.
    Buffer unfinished(good);
    set_header_field(unfinished.data(), 0, ~fdt_magic_value);
    set_header_field(unfinished.data(), 9, 0);
    EXPECT_EQ(project_fdt.path_offset(unfinished.data(), "/"), err_badstate);
    expect_same_reading(unfinished.data(), "sequential-write tree without structure");
}

// A tree cut short, with totalsize saying so and the buffer ending there:
// every read stays inside and gives the system library's answer.
TEST(FdtReading, TruncatedTreesReadAlike)
{
    Rng rng(0x5eed);
    std::vector<std::pair<std::string, std::vector<uint8_t>>> trees = {
        {"board-v17", fixture("board-v17")},
        {"board-v2", fixture("board-v2")},
        {"minimal", fixture("minimal")},
        {"generated", generated_tree(rng, TreeLayout())},
    };
    for (const auto &t : trees) {
        const std::vector<uint8_t> &full = t.second;
        // Larger trees are cut at every third length to save time. As 3 and 4 share no factor, the
        // cuts still fall on every position within a 4-byte tag.
        size_t step = full.size() > 600 ? 3 : 1;
        // Cuts start at 40 bytes, the full header, so that every header word the helpers touch
        // stays inside the shortened buffer.
        for (size_t k = 40; k < full.size(); k += step) {
            std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<long>(k));
            set_header_field(cut.data(), 1, static_cast<uint32_t>(k));
            Buffer tree(cut);
            expect_same_reading(tree.data(), t.first + " cut to " + std::to_string(k));
            if (HasFailure())
                return;
        }
    }
}

// Damage anywhere in the tree, a few bytes at a time.
std::vector<uint8_t> flip_bytes(Rng &rng, std::vector<uint8_t> bytes)
{
    // Saved before any damage is done, because a flip may hit the totalsize word itself and the
    // old value is then needed to repair it.
    uint32_t total = header_field(bytes.data(), 1);
    uint32_t flips = 1 + rng.below(3);
    for (uint32_t i = 0; i < flips; i++) {
        // Positions cover the header as well and may repeat, and a random byte can equal the one
        // it replaces, so an occasional tree comes out unchanged. A totalsize that became smaller
        // is kept as damage.
        size_t at = rng.below(static_cast<uint32_t>(bytes.size()));
        if (rng.chance(50))
            bytes[at] ^= static_cast<uint8_t>(1u << rng.below(8));
        else
            bytes[at] = static_cast<uint8_t>(rng.next());
    }
    // A totalsize beyond the buffer would send both libraries outside it.
    if (header_field(bytes.data(), 1) > bytes.size())
        set_header_field(bytes.data(), 1, total);
    return bytes;
}

TEST(FdtReading, DamagedTreesReadAlike)
{
    Rng rng(0xf11b);
    std::vector<std::vector<uint8_t>> sources = {fixture("board-v17"), fixture("board-v16"),
                                                 fixture("board-v2"), fixture("flat-memory")};
    for (int i = 0; i < 4; i++)
        sources.push_back(generated_tree(rng, random_layout(rng)));
    for (int i = 0; i < 1500; i++) {
        // The eight sources take turns, so each of them is damaged 187 or 188 times over the 1500
        // rounds.
        const auto &src = sources[static_cast<size_t>(i) % sources.size()];
        Buffer tree(flip_bytes(rng, src));
        expect_same_reading(tree.data(), "damaged tree " + std::to_string(i));
        if (HasFailure())
            return;
    }
}

// Every byte of the strings block overwritten in turn, in a tree with
// free space behind it: a name that loses its NUL must not run on into
// the free space.
TEST(FdtReading, DamagedStringsReadAlike)
{
    const std::vector<uint8_t> good = fixture("board-padded");
    uint32_t off = header_field(good.data(), 3), size = header_field(good.data(), 8);
    // Without bytes behind the strings block, a name running past its end would have nowhere to go
    // and the test would prove nothing.
    ASSERT_LT(off + size, good.size());
    for (uint32_t i = off; i < off + size; i++) {
        // A zero cuts a name short, while an 'x' over a terminator joins two names. On the block's
        // final byte it leaves the last name without an end.
        for (uint8_t value : {uint8_t(0), uint8_t('x')}) {
            std::vector<uint8_t> damaged = good;
            damaged[i] = value;
            Buffer tree(damaged);
            expect_same_reading(tree.data(), "strings byte " + std::to_string(i) + " = " + std::to_string(value));
            if (HasFailure())
                return;
        }
    }
}

TEST(FdtEditing, EmptyTreesAreBuiltAlike)
{
    // The sizes lie around the steps of building an empty tree: 48 bytes for the header rounded up
    // to 16, 64 with the reservation terminator, 72 with the root's opening tag and empty name, 76
    // with its closing tag and 80 with the end tag.
    const int sizes[] = {-1, 0, 40, 47, 48, 63, 64, 71, 72, 75, 76, 79, 80, 81, 1000, 0x10000};
    for (int size : sizes) {
        // Zero and negative sizes still need a real buffer, so one byte is allocated while the
        // library is told the original size.
        Twins t(size > 0 ? static_cast<size_t>(size) : 1, 0xa5);
        t.edit([size](const FdtOps &f, uint8_t *buf) { return f.create_empty_tree(buf, size); },
               "empty tree of " + std::to_string(size));
        if (size >= 80) {
            EXPECT_EQ(t.last, 0);
            EXPECT_EQ(project_fdt.check_header(t.mine.data()), 0);
            EXPECT_EQ(project_fdt.path_offset(t.mine.data(), "/"), 0);
        } else {
            // The bytes were compared for refused sizes too, so both libraries must leave the same
            // partial tree behind when they run out of room.
            EXPECT_EQ(t.last, err_nospace);
        }
    }
}

// Source trees of every layout opened into buffers of many sizes, with
// the buffer apart from the tree, holding it at its start, or past it.
TEST(FdtEditing, TreesAreOpenedAlike)
{
    Rng rng(0x09e7);
    std::vector<std::pair<std::string, std::vector<uint8_t>>> trees;
    for (const char *name : fixtures)
        trees.emplace_back(name, fixture(name));
    for (int i = 0; i < 40; i++) {
        TreeLayout layout = random_layout(rng);
        trees.emplace_back("generated " + std::to_string(i) + " order " + std::to_string(layout.order),
                           generated_tree(rng, layout));
    }

    for (const auto &t : trees) {
        const std::vector<uint8_t> &src = t.second;
        const int total = static_cast<int>(src.size());
        // The sizes run from one byte less than the source to plenty of spare room. Whether a
        // given size suffices depends on the source's version and layout, so no result is fixed
        // here; both libraries must simply agree.
        for (int extra : {-1, 0, 1, 8, 100, 4096}) {
            int bufsize = total + extra;
            std::string what = t.first + " into " + std::to_string(bufsize);
            Buffer source(src);
            Twins apart(static_cast<size_t>(bufsize), 0x5a);
            apart.edit([&](const FdtOps &f, uint8_t *buf) { return f.open_into(source.data(), buf, bufsize); },
                       what);
            if (apart.last == 0) {
                EXPECT_EQ(project_fdt.check_header(apart.mine.data()), 0) << what;
                expect_same_reading(apart.mine.data(), what + " (opened)");
            }

            // The source at the start of the buffer, and 64 bytes in.
            for (size_t at : {size_t(0), size_t(64)}) {
                // The buffer covers the source even when bufsize is one byte smaller, plus the
                // shift, so placing the source never overruns it. A shift of 64 keeps the 8-byte
                // alignment.
                std::vector<uint8_t> big(static_cast<size_t>(std::max(bufsize, total)) + at, 0xc3);
                std::copy(src.begin(), src.end(), big.begin() + static_cast<long>(at));
                Twins inside(big);
                // The destination begins at or before the source, so writing the new tree can
                // overwrite blocks not yet copied. The library has to notice the overlap and still
                // produce the right result.
                inside.edit([&](const FdtOps &f, uint8_t *buf) { return f.open_into(buf + at, buf, bufsize); },
                            what + " overlapping at " + std::to_string(at));
            }
            if (HasFailure())
                return;
        }
    }
}

// The construction the UEFI loader makes: copy into a 2 MiB buffer, drop
// every reservation, find or add "/chosen", set its properties, pack, and
// overwrite the memory-map values in place.
TEST(FdtEditing, LoaderConstructionMatches)
{
    constexpr int tree_size = 0x200000;
    for (const char *name : {"board-v17", "board-v16", "minimal", "board-spare-rsv", "flat-memory", ""}) {
        SCOPED_TRACE(name[0] ? name : "empty tree");
        Twins t(tree_size, 0);
        Buffer source;
        if (name[0]) {
            source = Buffer(fixture(name));
            ASSERT_TRUE(t.edit([&](const FdtOps &f, uint8_t *buf) { return f.open_into(source.data(), buf, tree_size); },
                               "open"));
        } else {
            ASSERT_TRUE(t.edit([](const FdtOps &f, uint8_t *buf) { return f.create_empty_tree(buf, tree_size); },
                               "create"));
            // The empty tree has no cell counts, so they are set to 2 here, stored big-endian as
            // the format requires. Combining the results with | gives zero only when both calls
            // succeed.
            ASSERT_TRUE(t.edit([](const FdtOps &f, uint8_t *buf) {
                uint8_t two[4] = {0, 0, 0, 2};
                int root = f.path_offset(buf, "/");
                return f.setprop(buf, root, "#address-cells", two, 4) | f.setprop(buf, root, "#size-cells", two, 4);
            }, "cells"));
        }
        ASSERT_EQ(t.last, 0);
        ASSERT_TRUE(t.edit([](const FdtOps &f, uint8_t *buf) {
            int n = f.num_mem_rsv(buf);
            int result = 0;
            // Deletes from the last entry to the first, since removing one moves the later ones
            // down. Going upwards with two entries, index 1 would no longer exist after index 0
            // was removed.
            for (int i = n - 1; i >= 0; i--)
                result |= f.del_mem_rsv(buf, i);
            return result;
        }, "drop reservations"));
        EXPECT_EQ(project_fdt.num_mem_rsv(t.mine.data()), 0);

        // Returns the node's offset instead of a status, so the comparison also covers where the
        // node was found or inserted, and a successful result is above zero.
        ASSERT_TRUE(t.edit([](const FdtOps &f, uint8_t *buf) {
            int chosen = f.subnode_offset(buf, 0, "chosen");
            if (chosen < 0)
                chosen = f.add_subnode(buf, 0, "chosen");
            return chosen;
        }, "chosen"));
        ASSERT_GT(t.last, 0);

        ASSERT_TRUE(t.edit([](const FdtOps &f, uint8_t *buf) {
            const char cmdline[] = "console=ttyAMA0 efi=debug initrd=initrd";
            // This offset stays valid through all the calls below, because properties are inserted
            // behind the node's own start. Offsets of later nodes would shift.
            int chosen = f.subnode_offset(buf, 0, "chosen");
            int r = f.setprop(buf, chosen, "bootargs", cmdline, sizeof cmdline);
            r |= f.setprop_u64(buf, chosen, "tavro,uefi-system-table", 0x5f6e0018ull);
            // The memory-map properties get zeros of their final length. That reserves their space
            // before packing, so the real values can be filled in later without moving anything.
            r |= f.setprop_u64(buf, chosen, "tavro,uefi-mmap-start", 0);
            r |= f.setprop(buf, chosen, "tavro,uefi-mmap-size", "\0\0\0\0", 4);
            r |= f.setprop(buf, chosen, "tavro,uefi-mmap-desc-size", "\0\0\0\0", 4);
            r |= f.setprop(buf, chosen, "tavro,uefi-mmap-desc-ver", "\0\0\0\0", 4);
            return r;
        }, "chosen properties"));
        EXPECT_EQ(t.last, 0);

        ASSERT_TRUE(t.edit([](const FdtOps &f, uint8_t *buf) { return f.pack(buf); }, "pack"));
        // Packing cuts totalsize from 2 MiB to the bytes in use, but the test buffers keep their
        // full size and are still compared to the end.
        uint32_t packed = header_field(t.mine.data(), 1);
        EXPECT_LT(packed, 0x1000u);

        ASSERT_TRUE(t.edit([](const FdtOps &f, uint8_t *buf) {
            int chosen = f.path_offset(buf, "/chosen");
            uint8_t size[4] = {0, 0, 0x12, 0x30};
            int r = f.setprop_inplace_u64(buf, chosen, "tavro,uefi-mmap-start", 0x7f001000ull);
            r |= f.setprop_inplace(buf, chosen, "tavro,uefi-mmap-size", size, 4);
            return r;
        }, "memory map in place"));
        EXPECT_EQ(t.last, 0);
        // An in-place write replaces a value of the same length, so the size set by packing must
        // not change.
        EXPECT_EQ(header_field(t.mine.data(), 1), packed);
        // Eight bytes don't fit a four-byte property. The outer check is for agreement, and the
        // refusal itself is checked through `last` afterwards.
        EXPECT_EQ(t.edit([](const FdtOps &f, uint8_t *buf) {
            return f.setprop_inplace(buf, f.path_offset(buf, "/chosen"), "tavro,uefi-mmap-size", "12345678", 8);
        }, "in place with another length"), true);
        EXPECT_EQ(t.last, err_nospace);
        expect_same_reading(t.mine.data(), "constructed tree");
    }
}

// Property edits around the interesting boundaries: growing and shrinking
// within and across tag alignment, new names that are tails of existing
// ones, and running out of room (the tree is then left unchanged).
TEST(FdtEditing, PropertyEditsMatch)
{
    struct Step {
        const char *path;
        const char *name;
        int len;
    };
    // The steps build on each other in one tree, so their order matters. Going from 1 to 4 bytes
    // keeps the padded size at 4, while 5 bytes need 8 and move everything behind the value.
    const Step steps[] = {
        {"/", "model", 0}, {"/", "model", 1}, {"/", "model", 4}, {"/", "model", 5},
        {"/", "model", 100}, {"/", "model", 3}, {"/soc", "phandle", 4},
        {"/soc", "names", 8}, {"/soc", "a", 2}, {"/chosen", "bootargs", 0},
        {"/chosen", "new-property", 17}, {"/soc/gpu/nested", "deep", 9},
        {"/soc", "sixteen", 16}, {"/soc", "sixteen", 400}, {"/soc", "eight", 4000},
        {"/", "huge-name-that-does-not-fit-anywhere-at-all", 10}, {"/", "#size-cells", 4},
    };
    for (int extra : {0, 64, 512}) {
        std::vector<uint8_t> src = fixture("board-v17");
        int bufsize = static_cast<int>(src.size()) + extra;
        Buffer source(src);
        Twins t(static_cast<size_t>(bufsize), 0xee);
        ASSERT_TRUE(t.edit([&](const FdtOps &f, uint8_t *buf) { return f.open_into(source.data(), buf, bufsize); }, "open"));
        uint8_t value[4096];
        // Adjacent bytes differ and the pattern repeats only after 256 bytes, so a value copied
        // from a slightly wrong position is caught.
        for (size_t i = 0; i < sizeof value; i++)
            value[i] = static_cast<uint8_t>(i * 7 + 1);
        for (const Step &s : steps) {
            std::string what = std::string(s.path) + ":" + s.name + "=" + std::to_string(s.len) +
                               " with " + std::to_string(extra) + " spare";
            std::vector<uint8_t> before = t.mine.bytes();
            t.edit([&](const FdtOps &f, uint8_t *buf) {
                return f.setprop(buf, f.path_offset(buf, s.path), s.name, value, s.len);
            }, what);
            if (t.last == err_nospace) {
                // Adding a property may first put its new name into the strings block and only
                // then find no room for the value. The name must be taken back, so both block
                // sizes have to equal those from before the call.
                EXPECT_EQ(header_field(t.mine.data(), 8), header_field(before.data(), 8)) << what;
                EXPECT_EQ(header_field(t.mine.data(), 9), header_field(before.data(), 9)) << what;
            } else {
                EXPECT_EQ(t.last, 0) << what;
                int len = 0;
                // The path is looked up again because the edit may have moved the node.
                const void *v = project_fdt.getprop(t.mine.data(), project_fdt.path_offset(t.mine.data(), s.path),
                                                    s.name, &len);
                ASSERT_NE(v, nullptr) << what;
                EXPECT_EQ(len, s.len) << what;
                EXPECT_EQ(memcmp(v, value, static_cast<size_t>(s.len)), 0) << what;
            }
        }
        t.edit([](const FdtOps &f, uint8_t *buf) { return f.pack(buf); }, "pack");
        expect_same_reading(t.mine.data(), "edited board");
    }
}

// Long random edit sequences on generated trees, with every kind of edit.
TEST(FdtEditing, RandomEditSequencesMatch)
{
    Rng rng(0xed17);
    for (int seq = 0; seq < 150; seq++) {
        TreeLayout layout = random_layout(rng);
        std::vector<uint8_t> src = generated_tree(rng, layout);
        int bufsize = static_cast<int>(src.size() + rng.below(600));
        Buffer source(src);
        Twins t(static_cast<size_t>(bufsize), static_cast<uint8_t>(rng.next()));
        std::string base = "sequence " + std::to_string(seq);
        if (!t.edit([&](const FdtOps &f, uint8_t *buf) { return f.open_into(source.data(), buf, bufsize); }, base + " open"))
            return;
        // A buffer with little spare room can be refused by both libraries alike. There is then no
        // tree to edit, so the next sequence begins.
        if (t.last != 0)
            continue;

        for (int step = 0; step < 40; step++) {
            // Node offsets are gathered anew for each step because edits move them. They come from
            // the project's tree but serve both, which holds only while the two buffers are
            // identical.
            std::vector<int> nodes;
            for (int n = project_fdt.next_node(t.mine.data(), -1, nullptr); n >= 0;
                 n = project_fdt.next_node(t.mine.data(), n, nullptr))
                nodes.push_back(n);
            if (nodes.empty())
                break;
            int node = nodes[rng.below(static_cast<uint32_t>(nodes.size()))];
            const char *pname = property_names[rng.below(static_cast<uint32_t>(property_name_count))];
            const char *nname = node_names[rng.below(static_cast<uint32_t>(node_name_count))];
            // Lengths are mostly 0 to 11, around the padding steps, and at times up to 299, which
            // still fits the 300-byte value.
            int len = static_cast<int>(rng.chance(20) ? rng.below(300) : rng.below(12));
            uint8_t value[300];
            for (auto &b : value)
                b = static_cast<uint8_t>(rng.next());
            // The index may lie past the last reservation, so refused deletions are compared too.
            int rsv = static_cast<int>(rng.below(4));
            uint32_t op = rng.below(8);
            std::string what = base + " step " + std::to_string(step) + " op " + std::to_string(op);
            bool same = t.edit([&](const FdtOps &f, uint8_t *buf) {
                switch (op) {
                case 0:
                case 1:
                    return f.setprop(buf, node, pname, value, len);
                case 2:
                    return f.add_subnode(buf, node, nname);
                case 3:
                    // Passes only the front part of the name, so the library must honour the
                    // length and not read to the NUL: a six-character name is cut to four.
                    return f.add_subnode_namelen(buf, node, nname, static_cast<int>(strlen(nname)) / 2 + 1);
                case 4:
                    return f.del_mem_rsv(buf, rsv);
                case 5:
                    return f.pack(buf);
                case 6:
                    // Reopening in place raises totalsize to the whole buffer again. After a pack
                    // there is no spare room, and growing edits would be refused until this runs.
                    return f.open_into(buf, buf, bufsize);
                default:
                    return f.setprop_inplace(buf, node, pname, value, len);
                }
            }, what);
            // Once the trees differ, the offsets no longer fit both, so continuing would only
            // report follow-on errors.
            if (!same)
                return;
        }
        expect_same_reading(t.mine.data(), base + " result");
        if (HasFailure())
            return;
    }
}

// The system library copies blocks that reach past the source tree (or a
// reservation map without its end, at a negative size) when it reorders;
// such sources are only given to the project's library.
bool system_copy_reads_outside(const uint8_t *tree)
{
    int n = system_fdt.num_mem_rsv(tree);
    if (n < 0)
        return true;
    uint64_t total = header_field(tree, 1);
    uint64_t struct_size = header_field(tree, 5) >= 17 ? header_field(tree, 9) : 0;
    // The map takes n entries plus the terminator at 16 bytes each: two entries at offset 40 end
    // at 88. Sums are done in 64 bits so damaged fields can't wrap, and versions before 17, which
    // have no structure size field, count it as zero.
    return header_field(tree, 4) + 16ull * (static_cast<uint64_t>(n) + 1) > total ||
           header_field(tree, 2) + struct_size > total || header_field(tree, 3) + uint64_t(header_field(tree, 8)) > total;
}

// Edits of damaged trees: the same refusals, or the same bytes.
TEST(FdtEditing, DamagedTreesEditAlike)
{
    Rng rng(0xbad7);
    std::vector<std::vector<uint8_t>> sources = {fixture("board-v17"), fixture("board-padded"),
                                                 fixture("minimal")};
    for (int i = 0; i < 600; i++) {
        const auto &src = sources[static_cast<size_t>(i) % sources.size()];
        std::vector<uint8_t> damaged = flip_bytes(rng, src);
        std::string what = "damaged tree " + std::to_string(i);
        Buffer source(damaged);
        int bufsize = static_cast<int>(damaged.size()) + 256;
        Twins opened(static_cast<size_t>(bufsize), 0x11);
        if (system_copy_reads_outside(source.data())) {
            // The result is not compared with anything; the call only exercises the project's
            // handling of such a source. The direct edits below are skipped for it as well.
            project_fdt.open_into(source.data(), opened.mine.data(), bufsize);
            continue;
        }
        if (!opened.edit([&](const FdtOps &f, uint8_t *buf) { return f.open_into(source.data(), buf, bufsize); },
                         what + " open"))
            return;

        // These edits work on the damaged bytes themselves, without an open step that might have
        // refused or rearranged them first.
        Twins direct(damaged);
        uint32_t op = rng.below(5);
        direct.edit([&](const FdtOps &f, uint8_t *buf) {
            switch (op) {
            case 0:
                return f.setprop(buf, 0, "compatible", "x", 2);
            case 1:
                return f.add_subnode(buf, 0, "chosen");
            case 2:
                return f.del_mem_rsv(buf, 0);
            case 3:
                return f.setprop_inplace(buf, 0, "model", "0123456789", 11);
            default:
                // The lookup may fail on a damaged tree, and its negative code is then passed on
                // as the node offset, which both libraries must handle in the same way.
                return f.setprop(buf, f.path_offset(buf, "/chosen"), "bootargs", "", 1);
            }
        }, what + " op " + std::to_string(op));
        if (HasFailure())
            return;
    }
}

} // namespace
