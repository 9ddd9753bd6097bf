// Inputs on which the tree library must refuse cleanly: negative counts
// and indexes, lengths that wrap, reservation maps without an end or
// running into the structure block, aliases that loop. Each refusal leaves
// the tree's bytes as they were, and nothing is read or written outside.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "fdt_support.h"

namespace {

constexpr int err_notfound = -1, err_nospace = -3, err_badoffset = -4, err_badpath = -5,
              err_truncated = -8, err_badstructure = -11, err_badlayout = -12, err_badvalue = -15;

const FdtOps &f = project_fdt;

TreeNode small_tree()
{
    TreeNode root;
    root.props.push_back({"model", {'b', 'o', 'a', 'r', 'd', 0}});
    root.props.push_back({"z", std::vector<uint8_t>(32, 0)});
    TreeNode aliases;
    aliases.name = "aliases";
    aliases.props.push_back({"soc", {'/', 's', 'o', 'c', 0}});
    aliases.props.push_back({"loop", {'l', 'o', 'o', 'p', 0}});
    aliases.props.push_back({"chain", {'s', 'o', 'c', 0}});
    aliases.props.push_back({"open", {'/', 's', 'o', 'c'}});
    TreeNode soc;
    soc.name = "soc";
    soc.props.push_back({"reg", {0, 0, 0, 1}});
    root.children = {aliases, soc};
    return root;
}

std::vector<uint8_t> small_blob(TreeLayout layout = TreeLayout(), size_t reservations = 2)
{
    std::vector<std::pair<uint64_t, uint64_t>> rsv;
    for (size_t i = 0; i < reservations; i++)
        rsv.push_back({0x80000000ull + i * 0x1000, 0x1000});
    return serialize_tree(small_tree(), rsv, layout);
}

struct RefusalCase {
    const char *what;
    std::function<void(std::vector<uint8_t> &)> damage; // applied to the blob first
    std::function<int(uint8_t *)> call;
    int expected;
};

TEST(FdtRefusals, EditsAreRefusedWithoutChange)
{
    const RefusalCase cases[] = {
        {"reservation -1", nullptr, [](uint8_t *t) { return f.del_mem_rsv(t, -1); }, err_notfound},
        {"reservation past the last", nullptr, [](uint8_t *t) { return f.del_mem_rsv(t, 2); }, err_notfound},
        {"negative property length", nullptr,
         [](uint8_t *t) { return f.setprop(t, 0, "model", "x", -1); }, err_badvalue},
        {"negative length of a new property", nullptr,
         [](uint8_t *t) { return f.setprop(t, 0, "new", "x", -8); }, err_badvalue},
        {"property length beyond the buffer", nullptr,
         [](uint8_t *t) { return f.setprop(t, 0, "model", "x", 0x7fffffff); }, err_nospace},
        {"negative in-place length", nullptr,
         [](uint8_t *t) { return f.setprop_inplace_partial(t, 0, "model", 5, 1, "x", -1); }, err_badvalue},
        {"in-place index wrapping", nullptr,
         [](uint8_t *t) { return f.setprop_inplace_partial(t, 0, "model", 5, 0xffffffffu, "xy", 2); }, err_nospace},
        {"subnode of offset -1", nullptr, [](uint8_t *t) { return f.add_subnode(t, -1, "n"); }, err_badoffset},
        {"subnode of offset -8", nullptr, [](uint8_t *t) { return f.add_subnode(t, -8, "n"); }, err_badoffset},
        {"negative subnode name length", nullptr,
         [](uint8_t *t) { return f.add_subnode_namelen(t, 0, "n", -1); }, err_badvalue},
        {"subnode of a property", nullptr, [](uint8_t *t) { return f.add_subnode(t, 8, "n"); }, err_badoffset},
        {"existing subnode", nullptr, [](uint8_t *t) { return f.add_subnode(t, 0, "soc"); }, -2},
        {"strings block wrapping past 4 GiB",
         [](std::vector<uint8_t> &b) { set_header_field(b.data(), 8, 0u - header_field(b.data(), 3) + 8); },
         [](uint8_t *t) { return f.setprop(t, 0, "model", "x", 2); }, err_badlayout},
        {"pack with the structure size wrapping",
         [](std::vector<uint8_t> &b) { set_header_field(b.data(), 9, 0xfffffff0u); },
         [](uint8_t *t) { return f.pack(t); }, err_badlayout},
        // The terminating reservation is overwritten, so the map's entries
        // run on into the structure block, where a zero size ends them.
        {"pack with reservations running into the structure",
         [](std::vector<uint8_t> &b) { b[header_field(b.data(), 4) + 16 + 15] = 1; },
         [](uint8_t *t) { return f.pack(t); }, err_badlayout},
    };
    for (const RefusalCase &c : cases) {
        std::vector<uint8_t> blob = small_blob(TreeLayout(), 1 + (c.expected == err_notfound));
        if (c.damage)
            c.damage(blob);
        Buffer tree(blob);
        EXPECT_EQ(c.call(tree.data()), c.expected) << c.what;
        EXPECT_EQ(tree.bytes(), blob) << c.what << ": tree changed";
    }
}

// A reservation map whose terminating entry is missing has no size: the
// copy is refused and the destination is left alone.
TEST(FdtRefusals, OpenIntoNeedsWholeBlocks)
{
    struct Case {
        const char *what;
        bool reservations_last;
        std::function<void(std::vector<uint8_t> &)> damage;
        int expected;
    };
    TreeLayout last_rsv;
    last_rsv.order = 2; // reservations last, so their end is the tree's end
    TreeLayout strings_first;
    strings_first.order = 1;
    const Case cases[] = {
        {"unterminated reservations", true,
         [](std::vector<uint8_t> &b) { b[b.size() - 1] = 1; }, err_truncated},
        {"structure size past the end (reordered copy)", false,
         [](std::vector<uint8_t> &b) { set_header_field(b.data(), 9, static_cast<uint32_t>(b.size())); },
         err_truncated},
        {"strings size past the end (reordered copy)", false,
         [](std::vector<uint8_t> &b) { set_header_field(b.data(), 8, static_cast<uint32_t>(b.size())); },
         err_truncated},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> blob = small_blob(c.reservations_last ? last_rsv : strings_first);
        c.damage(blob);
        Buffer tree(blob);
        Buffer dest(blob.size() + 4096, 0x77);
        std::vector<uint8_t> before = dest.bytes();
        EXPECT_EQ(f.open_into(tree.data(), dest.data(), static_cast<int>(dest.size())), c.expected) << c.what;
        EXPECT_EQ(dest.bytes(), before) << c.what;
    }
}

// Property lengths near 4 GiB would wrap the walk back onto the same tag.
TEST(FdtRefusals, WrappingPropertyLengthsEndTheWalk)
{
    for (uint32_t len : {0xfffffff4u, 0xfffffff8u, 0xfffffffcu, 0xffffffffu, 0x7fffffffu}) {
        SCOPED_TRACE(len);
        std::vector<uint8_t> blob = small_blob();
        // The root's first property: BEGIN_NODE, empty name, then PROP.
        uint32_t prop = header_field(blob.data(), 2) + 8;
        set_header_field(blob.data() + prop + 4, 0, len);
        Buffer tree(blob);

        int next = 0;
        EXPECT_EQ(f.next_tag(tree.data(), 8, &next), 9u);
        EXPECT_EQ(next, err_badstructure);
        int plen = 0;
        EXPECT_EQ(f.getprop(tree.data(), 0, "model", &plen), nullptr);
        EXPECT_EQ(plen, err_badstructure);
        EXPECT_EQ(f.next_node(tree.data(), 0, nullptr), err_badstructure);
        EXPECT_EQ(f.subnode_offset(tree.data(), 0, "soc"), err_badstructure);
        EXPECT_EQ(f.path_offset(tree.data(), "/soc"), err_badstructure);
        EXPECT_EQ(f.setprop(tree.data(), 0, "model", "x", 2), err_badstructure);
        EXPECT_EQ(f.add_subnode(tree.data(), 0, "n"), err_badstructure);
    }
}

TEST(FdtRefusals, AliasesMustBeFullPaths)
{
    Buffer tree(small_blob());
    const int soc = f.path_offset(tree.data(), "/soc");
    ASSERT_GT(soc, 0);
    struct Case {
        const char *path;
        int expected;
    } cases[] = {
        {"soc", soc},
        {"soc/", soc},
        {"loop", err_badpath},  // names itself
        {"chain", err_badpath}, // names another alias
        {"open", soc},          // no NUL: the value ends with the property
        {"missing", err_badpath},
    };
    for (const Case &c : cases)
        EXPECT_EQ(f.path_offset(tree.data(), c.path), c.expected) << c.path;
}

// Reservation lookups that would wrap the map's offset, and a totalsize
// too small to hold a single entry.
TEST(FdtRefusals, ReservationLookupsStayInside)
{
    Buffer tree(small_blob());
    uint64_t a = 0, s = 0;
    EXPECT_EQ(f.get_mem_rsv(tree.data(), 0x10000000, &a, &s), err_badoffset);
    EXPECT_EQ(f.get_mem_rsv(tree.data(), -1, &a, &s), err_badoffset);
    EXPECT_EQ(f.get_mem_rsv(tree.data(), 1, &a, &s), 0);
    EXPECT_EQ(a, 0x80001000u);

    std::vector<uint8_t> header(40, 0);
    set_header_field(header.data(), 0, 0xd00dfeed);
    set_header_field(header.data(), 1, 8);
    set_header_field(header.data(), 4, 32);
    set_header_field(header.data(), 5, 17);
    Buffer tiny(header);
    EXPECT_EQ(f.num_mem_rsv(tiny.data()), err_truncated);
    EXPECT_EQ(f.get_mem_rsv(tiny.data(), 0, &a, &s), err_badoffset);
}

} // namespace
