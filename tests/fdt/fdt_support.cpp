/*
 * Builds device tree blobs for the tests and records what a tree library answers about them.
 * serialize_tree turns a TreeNode tree, a reservation list and a layout into bytes; random_tree
 * and random_reservations make such input from an Rng, so the same starting state repeats a case.
 * trace_read_only runs a Tracer over one blob through an FdtOps table and returns its text lines,
 * in which pointers appear as offsets, so traces of copies at different addresses can be compared.
 */
#include "fdt_support.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <new>

namespace {

// Tags of the structure block. The format's NOP tag, 4, is never emitted here.
constexpr uint32_t begin_node = 1, end_node = 2, prop_tag = 3, end_tag = 9;
constexpr uint32_t magic = 0xd00dfeed;

// The format is big-endian, so the top byte goes first whatever the host's order.
void put32(std::vector<uint8_t> &out, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        out.push_back(static_cast<uint8_t>(v >> s));
}

void put64(std::vector<uint8_t> &out, uint64_t v)
{
    put32(out, static_cast<uint32_t>(v >> 32));
    put32(out, static_cast<uint32_t>(v));
}

// Pads relative to the vector's start, which is right only because the structure block is built in
// its own vector and later placed at a multiple of 4.
void pad4(std::vector<uint8_t> &out)
{
    while (out.size() % 4)
        out.push_back(0);
}

// With share set, a repeated name gets its first offset again; otherwise each use appends another
// copy. After "reg" at offset 0 the next name starts at 4, behind the NUL.
struct StringTable {
    std::vector<uint8_t> bytes;
    std::map<std::string, uint32_t> offsets;
    bool share;
    uint32_t add(const std::string &s)
    {
        if (share) {
            auto it = offsets.find(s);
            if (it != offsets.end())
                return it->second;
        }
        uint32_t off = static_cast<uint32_t>(bytes.size());
        bytes.insert(bytes.end(), s.begin(), s.end());
        bytes.push_back(0);
        offsets[s] = off;
        return off;
    }
};

// Properties must come before subnodes in the format, hence the order of the two loops. The
// nameless root still takes four zero bytes after its tag, so its first property lies at structure
// offset 8.
void emit_node(const TreeNode &node, std::vector<uint8_t> &out, StringTable &strings)
{
    put32(out, begin_node);
    out.insert(out.end(), node.name.begin(), node.name.end());
    out.push_back(0);
    pad4(out);
    for (const auto &prop : node.props) {
        put32(out, prop_tag);
        // The length leaves out the padding: a 5-byte value records 5 but occupies 8 bytes.
        put32(out, static_cast<uint32_t>(prop.second.size()));
        put32(out, strings.add(prop.first));
        out.insert(out.end(), prop.second.begin(), prop.second.end());
        pad4(out);
    }
    for (const auto &child : node.children)
        emit_node(child, out, strings);
    put32(out, end_node);
}

} // namespace

const char *const property_names[] = {
    "compatible", "reg", "status", "tavro,phandle", "phandle", "#address-cells", "#size-cells",
    "device_type", "interrupts", "clock-names", "names", "a", "ranges", "bootargs",
    "tavro,uefi-mmap-start",
};
const size_t property_name_count = sizeof(property_names) / sizeof(property_names[0]);

// Names with and without a unit address stand side by side because a lookup of "cpu" may also
// match "cpu@0".
const char *const node_names[] = {
    "cpu@0", "cpu@1", "cpu", "memory@80000000", "memory", "soc", "serial@1000", "chosen",
    "aliases", "n", "bus@0,1", "x@",
};
const size_t node_name_count = sizeof(node_names) / sizeof(node_names[0]);

// Memory from the aligned operator new must go back through the delete of the same alignment.
void Buffer::Free::operator()(uint8_t *p) const
{
    ::operator delete(p, std::align_val_t(8));
}

// The block has no slack behind size + shift bytes, so the address sanitizer can catch an access
// just past the end.
Buffer::Buffer(size_t size, uint8_t fill, size_t shift)
    : base_(static_cast<uint8_t *>(::operator new(size + shift, std::align_val_t(8)))), size_(size),
      shift_(shift)
{
    memset(base_.get(), fill, size + shift);
}

Buffer::Buffer(const std::vector<uint8_t> &bytes, size_t shift) : Buffer(bytes.size(), 0, shift)
{
    // An empty vector may give a null pointer, which memcpy must not receive even for zero bytes.
    if (!bytes.empty())
        memcpy(data(), bytes.data(), bytes.size());
}

// SplitMix64: the state only advances by a constant and a copy of it is mixed, so a zero state
// works too.
uint64_t Rng::next()
{
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// i counts 32-bit fields, not bytes: 1 reads bytes 4 to 7, the totalsize. Reading bytewise lets
// the pointer be unaligned.
uint32_t header_field(const uint8_t *tree, int i)
{
    const uint8_t *p = tree + 4 * i;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

void set_header_field(uint8_t *tree, int i, uint32_t value)
{
    uint8_t *p = tree + 4 * i;
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

std::vector<uint8_t> serialize_tree(const TreeNode &root,
                                    const std::vector<std::pair<uint64_t, uint64_t>> &reservations,
                                    const TreeLayout &layout)
{
    StringTable strings{{}, {}, layout.share_names};
    std::vector<uint8_t> structure;
    emit_node(root, structure, strings);
    put32(structure, end_tag);

    std::vector<uint8_t> rsv;
    for (const auto &r : reservations) {
        put64(rsv, r.first);
        put64(rsv, r.second);
    }
    // A zero pair ends the map, so a caller's own (0, 0) entry would end it early for a reader.
    put64(rsv, 0);
    put64(rsv, 0);

    // Room for the ten header fields comes first, so that out.size() is already an offset from the
    // blob's start.
    std::vector<uint8_t> out(40, 0);
    uint32_t off_rsv = 0, off_struct = 0, off_strings = 0;
    // The gap goes in before the alignment padding: with a gap of 1, the map after the 40-byte
    // header starts at 48, not 41.
    auto place = [&](const std::vector<uint8_t> &block, uint32_t &off, uint32_t align) {
        out.insert(out.end(), layout.gap, 0);
        while (out.size() % align)
            out.push_back(0);
        off = static_cast<uint32_t>(out.size());
        out.insert(out.end(), block.begin(), block.end());
    };
    switch (layout.order) {
    case 0:
        place(rsv, off_rsv, 8);
        place(structure, off_struct, 4);
        place(strings.bytes, off_strings, 1);
        break;
    case 1:
        place(rsv, off_rsv, 8);
        place(strings.bytes, off_strings, 1);
        place(structure, off_struct, 4);
        break;
    // With the map last and no tail, its closing zero pair is the end of the blob.
    default:
        place(structure, off_struct, 4);
        place(strings.bytes, off_strings, 1);
        place(rsv, off_rsv, 8);
        break;
    }
    // The tail is added before totalsize is taken, so it counts as free room inside the tree.
    out.insert(out.end(), layout.tail, 0);

    // Taken only after the last insert, since growing the vector can move its bytes.
    uint8_t *h = out.data();
    set_header_field(h, 0, magic);
    set_header_field(h, 1, static_cast<uint32_t>(out.size()));
    set_header_field(h, 2, off_struct);
    set_header_field(h, 3, off_strings);
    set_header_field(h, 4, off_rsv);
    set_header_field(h, 5, layout.version);
    // Version 17 can be read by software that knows 16; older layouts name only themselves.
    set_header_field(h, 6, layout.version >= 17 ? 16 : layout.version);
    set_header_field(h, 7, layout.boot_cpuid);
    set_header_field(h, 8, static_cast<uint32_t>(strings.bytes.size()));
    // The structure size field exists from version 17 on, so older layouts leave it 0.
    set_header_field(h, 9, layout.version >= 17 ? static_cast<uint32_t>(structure.size()) : 0);
    return out;
}

// Nodes at depth 4 get no children, which ends the recursion: at most 1 + 4 + 12 + 36 + 108 = 161
// nodes. Names are not checked for repeats, so siblings may share one.
TreeNode random_tree(Rng &rng, int depth)
{
    TreeNode node;
    node.name = depth == 0 ? "" : node_names[rng.below(node_name_count)];
    uint32_t nprops = rng.below(6);
    for (uint32_t i = 0; i < nprops; i++) {
        // Most values are short, and lengths need not be multiples of 4, so padding gets
        // exercised. Zero bytes among the letters make string lists, and the last byte need not be
        // NUL.
        std::vector<uint8_t> value(rng.below(3) == 0 ? rng.below(40) : rng.below(9));
        for (auto &b : value)
            b = static_cast<uint8_t>(rng.chance(30) ? 0 : 'a' + rng.below(26));
        node.props.emplace_back(property_names[rng.below(property_name_count)], value);
    }
    if (depth < 4) {
        uint32_t nchildren = rng.below(depth == 0 ? 5 : 4);
        for (uint32_t i = 0; i < nchildren; i++)
            node.children.push_back(random_tree(rng, depth + 1));
    }
    return node;
}

std::vector<std::pair<uint64_t, uint64_t>> random_reservations(Rng &rng)
{
    std::vector<std::pair<uint64_t, uint64_t>> r(rng.below(4));
    // The low bit keeps the size nonzero, so no entry looks like the end of the map. Braces fix
    // the order of the two draws.
    for (auto &e : r)
        e = {rng.next(), rng.next() | 1};
    return r;
}

namespace {

// Judges nothing itself: errors are written down like any other answer, and the caller compares
// the lines.
class Tracer {
public:
    Tracer(const FdtOps &ops, const uint8_t *tree) : ops_(ops), tree_(tree) {}

    void add(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        // Text beyond 255 characters is cut off.
        char line[256];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(line, sizeof line, fmt, ap);
        va_end(ap);
        lines.emplace_back(line);
    }

    // Null becomes -1, which keeps it apart from offset 0, the tree's first byte.
    long where(const void *p) const
    {
        return p ? static_cast<const uint8_t *>(p) - tree_ : -1;
    }

    void run();
    std::vector<std::string> lines;

private:
    void node_details(int node, const std::string &path);
    const FdtOps &ops_;
    const uint8_t *tree_;
};

// Caps each walk, so that a damaged tree cannot keep the trace running.
constexpr int max_steps = 2000;

// Asks for each property by offset and then again by the name found there. Where a node repeats a
// name, the lookups by name can give another offset than the walk does.
void Tracer::node_details(int node, const std::string &path)
{
    int len = 0;
    const char *name = ops_.get_name(tree_, node, &len);
    add("name %d at %ld len %d", node, where(name), len);

    int prop = ops_.first_property_offset(tree_, node);
    for (int steps = 0; prop >= 0 && steps < max_steps; steps++) {
        const char *pname = nullptr;
        int plen = 0;
        const void *value = ops_.getprop_by_offset(tree_, prop, &pname, &plen);
        add("prop %d value %ld len %d name %ld", prop, where(value), plen, where(value ? pname : nullptr));
        int blen = 0;
        const void *raw = ops_.get_property_by_offset(tree_, prop, &blen);
        add(" raw %ld len %d", where(raw), blen);
        if (value && pname) {
            std::string pn(pname);
            int glen = 0;
            const void *got = ops_.getprop(tree_, node, pn.c_str(), &glen);
            add(" getprop %ld len %d", where(got), glen);
            const void *gp = ops_.get_property(tree_, node, pn.c_str(), &glen);
            add(" get_property %ld len %d", where(gp), glen);
            // Drops the last letter, so "reg" is asked for as "re": the length must count, not the
            // NUL. A one-letter name would leave nothing to ask for.
            if (pn.size() > 1) {
                got = ops_.getprop_namelen(tree_, node, pn.c_str(), static_cast<int>(pn.size() - 1), &glen);
                add(" getprop_namelen %ld len %d", where(got), glen);
            }
        }
        prop = ops_.next_property_offset(tree_, prop);
    }
    add("props end %d", prop);

    int missing_len = 0;
    const void *missing = ops_.getprop(tree_, node, "no-such-property", &missing_len);
    add("missing %ld len %d", where(missing), missing_len);

    add("path %s -> %d", path.c_str(), ops_.path_offset(tree_, path.c_str()));
}

void Tracer::run()
{
    add("check_header %d", ops_.check_header(tree_));

    int n = ops_.num_mem_rsv(tree_);
    add("num_mem_rsv %d", n);
    // Covers one index before the first entry, the terminator at n and one beyond it; for n = 2
    // that is -1 to 3. If counting failed, -1 to 2 are still tried.
    for (int i = -1; i <= (n < 0 ? 2 : n + 1) && i < 64; i++) {
        uint64_t a = 0, s = 0;
        int err = ops_.get_mem_rsv(tree_, i, &a, &s);
        add("mem_rsv %d: %d %llx %llx", i, err, err ? 0ull : (unsigned long long)a,
            err ? 0ull : (unsigned long long)s);
    }

    // The tag walk.
    int offset = 0;
    for (int steps = 0; steps < max_steps; steps++) {
        int next = 0;
        uint32_t tag = ops_.next_tag(tree_, offset, &next);
        add("tag %d: %u next %d", offset, tag, next);
        // An error makes next negative, and a step that does not advance would repeat forever;
        // both end the walk.
        if (tag == 9 || next <= offset)
            break;
        offset = next;
    }

    // Nodes in document order, with depth, and the properties of each.
    std::vector<std::string> names; // names[d]: the current node at depth d
    int depth = 0;
    // Starting from -1 at depth 0 finds the root at depth 1, so a depth below 1 later means that
    // the root has been left.
    int node = ops_.next_node(tree_, -1, &depth);
    add("first node %d depth %d", node, depth);
    for (int steps = 0; node >= 0 && depth >= 1 && steps < max_steps; steps++) {
        int len = 0;
        const char *name = ops_.get_name(tree_, node, &len);
        // Shrinks when the walk climbs, dropping names of the branch just left while those of the
        // ancestors stay.
        names.resize(static_cast<size_t>(depth) + 1);
        names[static_cast<size_t>(depth)] = name && len >= 0 ? std::string(name, static_cast<size_t>(len)) : "";
        std::string path;
        // Skips the unused slot 0 and the nameless root in slot 1: "soc" in slot 2 and "n" in slot
        // 3 give /soc/n.
        for (int d = 2; d <= depth; d++)
            path += "/" + names[static_cast<size_t>(d)];
        node_details(node, path.empty() ? "/" : path);

        int prev = node;
        node = ops_.next_node(tree_, node, &depth);
        add("next %d -> %d depth %d", prev, node, depth);
        if (node >= 0) {
            int sub_len = 0;
            const char *sub = ops_.get_name(tree_, node, &sub_len);
            if (sub && sub_len > 0) {
                std::string sn(sub, static_cast<size_t>(sub_len));
                // The next node may be a sibling or lie higher up instead of being a child of
                // prev; the answer is recorded either way.
                add(" subnode %s of %d -> %d", sn.c_str(), prev, ops_.subnode_offset(tree_, prev, sn.c_str()));
                // For "cpu@0" this asks for the first 3 characters, the name without its unit
                // address.
                size_t at = sn.find('@');
                if (at != std::string::npos)
                    add(" subnode base of %d -> %d", prev,
                        ops_.subnode_offset_namelen(tree_, prev, sn.c_str(), static_cast<int>(at)));
            }
        }
    }
    add("nodes end %d", node);

    // The walk without depth, as the memory-start check makes it.
    node = ops_.next_node(tree_, -1, nullptr);
    for (int steps = 0; node >= 0 && steps < max_steps; steps++)
        node = ops_.next_node(tree_, node, nullptr);
    add("flat walk end %d", node);

    // Paths without a leading slash go through /aliases. The tree need not contain any of these.
    static const char *const paths_to_try[] = {
        "/", "//", "/chosen", "/chosen/", "/aliases", "/soc/serial", "/soc/serial@9040000",
        "/soc/gpu/nested/deeper/deepest", "/cpus/cpu", "/memory", "/nonexistent", "", "chosen",
        "serial0", "serial1", "gpu/nested", "gpu/", "nosuchalias", "/soc//gpu", "/memory@40000000",
    };
    for (const char *p : paths_to_try)
        add("path_offset %s -> %d", p, ops_.path_offset(tree_, p));
    // Eight characters leave "/soc/gpu"; the rest must be ignored.
    add("path_offset_namelen -> %d", ops_.path_offset_namelen(tree_, "/soc/gpu/nested", 8));

    // Offset 1 usually falls inside a name, whose remainder is still a string; the ends of the
    // list lie outside the block.
    static const int string_offsets[] = {-1, 0, 1, 4, 11, 100, 1000, 0x7fffffff};
    for (int s : string_offsets) {
        int len = 0;
        const char *str = ops_.get_string(tree_, s, &len);
        add("string %d -> %ld len %d", s, where(str), len);
    }
    add("fdt_string 0 -> %ld", where(ops_.string(tree_, 0)));

    // Negative, unaligned, or so close to the int limit that adding a 4-byte tag overflows.
    static const int bad_offsets[] = {-4, -1, 1, 2, 3, 0x7ffffffc};
    for (int o : bad_offsets) {
        int len = 0;
        add("bad offset %d: name %ld %d, first prop %d, next node %d", o,
            where(ops_.get_name(tree_, o, &len)), len, ops_.first_property_offset(tree_, o),
            ops_.next_node(tree_, o, nullptr));
    }
    // The huge length wraps a 32-bit sum at offset 60, where 60 + 0xfffffff0 gives 44; at the
    // smaller offsets it just reaches far past the tree.
    for (int o : {0, 4, 8, 60}) {
        add("offset_ptr %d -> %ld %ld", o, where(ops_.offset_ptr(tree_, o, 4)),
            where(ops_.offset_ptr(tree_, o, 0xfffffff0u)));
    }
}

} // namespace

std::vector<std::string> trace_read_only(const FdtOps &ops, const uint8_t *tree)
{
    Tracer t(ops, tree);
    t.run();
    return t.lines;
}
