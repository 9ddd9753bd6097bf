// Read-write functions: copying a tree into a buffer, packing it, and
// editing reservations, properties and nodes in place.
//
// A tree being edited holds its blocks in the order header, reservations,
// structure, strings; free space lies behind the strings block, up to
// totalsize. Every edit moves the bytes behind the edited spot; an edit
// that fails for lack of space leaves the tree's blocks as they were (the
// free space may hold a withdrawn name).
#include "libfdt.h"

#include "libfdt_internal.h"

using namespace fdt_internal;

bool fdt_internal::blocks_misordered(const void *fdt, uint64_t mem_rsv_size, uint64_t struct_size)
{
    uint64_t off_mem = fdt_off_mem_rsvmap(fdt);
    uint64_t off_struct = fdt_off_dt_struct(fdt);
    uint64_t off_strings = fdt_off_dt_strings(fdt);
    return off_mem < packed_mem_rsv_offset || off_struct < off_mem + mem_rsv_size ||
           off_strings < off_struct + struct_size ||
           fdt_totalsize(fdt) < off_strings + fdt_size_dt_strings(fdt);
}

void fdt_internal::pack_blocks(const char *old, char *new_tree, uint32_t mem_rsv_size,
                               uint32_t struct_size)
{
    uint32_t mem_rsv_off = packed_mem_rsv_offset;
    uint32_t struct_off = mem_rsv_off + mem_rsv_size;
    uint32_t strings_off = struct_off + struct_size;
    uint32_t old_mem_rsv = fdt_off_mem_rsvmap(old);
    uint32_t old_struct = fdt_off_dt_struct(old);
    uint32_t old_strings = fdt_off_dt_strings(old);
    uint32_t strings_size = fdt_size_dt_strings(old);

    memmove(new_tree + mem_rsv_off, old + old_mem_rsv, mem_rsv_size);
    fdt_set_off_mem_rsvmap(new_tree, mem_rsv_off);

    memmove(new_tree + struct_off, old + old_struct, struct_size);
    fdt_set_off_dt_struct(new_tree, struct_off);
    fdt_set_size_dt_struct(new_tree, struct_size);

    memmove(new_tree + strings_off, old + old_strings, strings_size);
    fdt_set_off_dt_strings(new_tree, strings_off);
    fdt_set_size_dt_strings(new_tree, strings_size);
}

namespace {

// Checks of every edit: a complete version-17 tree (a later version is
// lowered to 17) with its blocks in order inside totalsize.
int rw_probe(void *fdt)
{
    int err = ro_probe(fdt);
    if (err < 0)
        return err;
    if (fdt_version(fdt) < 17)
        return -FDT_ERR_BADVERSION;
    if (blocks_misordered(fdt, reserve_entry_size, fdt_size_dt_struct(fdt)))
        return -FDT_ERR_BADLAYOUT;
    if (fdt_version(fdt) > 17)
        fdt_set_version(fdt, 17);
    return 0;
}

uint32_t data_size(const void *fdt)
{
    return fdt_off_dt_strings(fdt) + fdt_size_dt_strings(fdt);
}

// Replaces oldlen bytes at pos (an offset from the tree's start) by newlen
// bytes, moving everything behind them up to the end of the strings block.
int splice(void *fdt, uint32_t pos, uint32_t oldlen, uint64_t newlen)
{
    char *p = static_cast<char *>(fdt);
    uint64_t end = data_size(fdt);

    if (static_cast<uint64_t>(pos) + oldlen > end)
        return -FDT_ERR_BADOFFSET;
    if (end - oldlen + newlen > fdt_totalsize(fdt))
        return -FDT_ERR_NOSPACE;
    memmove(p + pos + newlen, p + pos + oldlen, static_cast<size_t>(end - pos - oldlen));
    return 0;
}

int splice_mem_rsv(void *fdt, uint32_t pos, uint32_t oldn, uint32_t newn)
{
    int err = splice(fdt, pos, oldn * reserve_entry_size, newn * reserve_entry_size);
    if (err)
        return err;
    uint32_t delta = (newn - oldn) * reserve_entry_size;
    fdt_set_off_dt_struct(fdt, fdt_off_dt_struct(fdt) + delta);
    fdt_set_off_dt_strings(fdt, fdt_off_dt_strings(fdt) + delta);
    return 0;
}

int splice_struct(void *fdt, uint32_t pos, uint32_t oldlen, uint32_t newlen)
{
    int err = splice(fdt, pos, oldlen, newlen);
    if (err)
        return err;
    uint32_t delta = newlen - oldlen;
    fdt_set_size_dt_struct(fdt, fdt_size_dt_struct(fdt) + delta);
    fdt_set_off_dt_strings(fdt, fdt_off_dt_strings(fdt) + delta);
    return 0;
}

// Offset of s in the strings block, appending it when no string (or tail
// of a string) equals it; *allocated tells whether it was appended.
int find_add_string(void *fdt, const char *s, bool *allocated)
{
    char *strtab = static_cast<char *>(fdt) + fdt_off_dt_strings(fdt);
    uint32_t size = fdt_size_dt_strings(fdt);

    *allocated = false;
    int found = find_string(strtab, size, s);
    if (found >= 0)
        return found;

    uint64_t len = static_cast<uint64_t>(strlen(s)) + 1;
    int err = splice(fdt, fdt_off_dt_strings(fdt) + size, 0, len);
    if (err)
        return err;
    fdt_set_size_dt_strings(fdt, size + static_cast<uint32_t>(len));
    *allocated = true;
    memcpy(strtab + size, s, static_cast<size_t>(len));
    return static_cast<int>(size);
}

// Withdraws the string that find_add_string just appended.
void del_last_string(void *fdt, const char *s)
{
    uint32_t len = static_cast<uint32_t>(strlen(s)) + 1;
    fdt_set_size_dt_strings(fdt, fdt_size_dt_strings(fdt) - len);
}

uint32_t tree_offset(const void *fdt, const void *p)
{
    return static_cast<uint32_t>(static_cast<const char *>(p) - static_cast<const char *>(fdt));
}

int resize_property(void *fdt, int nodeoffset, const char *name, int len, struct fdt_property **prop)
{
    int oldlen;
    *prop = fdt_get_property_w(fdt, nodeoffset, name, &oldlen);
    if (!*prop)
        return oldlen;

    int err = splice_struct(fdt, tree_offset(fdt, prop_data(*prop)),
                            static_cast<uint32_t>(tag_align(static_cast<uint32_t>(oldlen))),
                            static_cast<uint32_t>(tag_align(static_cast<uint32_t>(len))));
    if (err)
        return err;
    fdt32_st(reinterpret_cast<char *>(*prop) + 4, static_cast<uint32_t>(len)); // the length word
    return 0;
}

// A new property goes first in its node, directly behind the node's name.
int add_property(void *fdt, int nodeoffset, const char *name, int len, struct fdt_property **prop)
{
    int nextoffset = check_node_offset(fdt, nodeoffset);
    if (nextoffset < 0)
        return nextoffset;

    bool allocated;
    int namestroff = find_add_string(fdt, name, &allocated);
    if (namestroff < 0)
        return namestroff;

    char *p = struct_ptr_w(fdt, nextoffset);
    uint32_t proplen = property_header_size + static_cast<uint32_t>(tag_align(static_cast<uint32_t>(len)));
    int err = splice_struct(fdt, tree_offset(fdt, p), 0, proplen);
    if (err) {
        if (allocated)
            del_last_string(fdt, name);
        return err;
    }

    fdt32_st(p, FDT_PROP);
    fdt32_st(p + 8, static_cast<uint32_t>(namestroff));
    fdt32_st(p + 4, static_cast<uint32_t>(len));
    *prop = reinterpret_cast<struct fdt_property *>(p);
    return 0;
}

} // namespace

int fdt_open_into(const void *fdt, void *buf, int bufsize)
{
    int err = ro_probe(fdt);
    if (err < 0)
        return err;

    // A reservation map without its terminating entry has no size to copy.
    int num_rsv = fdt_num_mem_rsv(fdt);
    if (num_rsv < 0)
        return num_rsv;
    uint32_t mem_rsv_size = static_cast<uint32_t>(num_rsv + 1) * reserve_entry_size;

    uint32_t struct_size;
    if (fdt_version(fdt) >= 17) {
        struct_size = fdt_size_dt_struct(fdt);
    } else if (fdt_version(fdt) == 16) {
        int offset = 0;
        while (fdt_next_tag(fdt, offset, &offset) != FDT_END)
            ;
        if (offset < 0)
            return offset;
        struct_size = static_cast<uint32_t>(offset);
    } else {
        return -FDT_ERR_BADVERSION;
    }

    if (!blocks_misordered(fdt, mem_rsv_size, struct_size)) {
        // Already in order: a plain copy.
        err = fdt_move(fdt, buf, bufsize);
        if (err)
            return err;
        fdt_set_version(buf, 17);
        fdt_set_size_dt_struct(buf, struct_size);
        fdt_set_totalsize(buf, static_cast<uint32_t>(bufsize));
        return 0;
    }

    // Reorder.
    uint64_t newsize = static_cast<uint64_t>(packed_mem_rsv_offset) + mem_rsv_size + struct_size +
                       fdt_size_dt_strings(fdt);
    if (bufsize < 0 || static_cast<uint64_t>(bufsize) < newsize)
        return -FDT_ERR_NOSPACE;

    // Every block must lie inside the source tree.
    uint64_t totalsize = fdt_totalsize(fdt);
    if (static_cast<uint64_t>(fdt_off_mem_rsvmap(fdt)) + mem_rsv_size > totalsize ||
        static_cast<uint64_t>(fdt_off_dt_struct(fdt)) + struct_size > totalsize ||
        static_cast<uint64_t>(fdt_off_dt_strings(fdt)) + fdt_size_dt_strings(fdt) > totalsize)
        return -FDT_ERR_TRUNCATED;

    // Build the new tree at the buffer's start, or behind the old tree
    // when the two would overlap.
    uintptr_t fdtstart = reinterpret_cast<uintptr_t>(fdt);
    uintptr_t fdtend = fdtstart + static_cast<uintptr_t>(totalsize);
    uintptr_t bufstart = reinterpret_cast<uintptr_t>(buf);
    char *tmp = static_cast<char *>(buf);
    if (bufstart + newsize > fdtstart && bufstart < fdtend) {
        if (fdtend + newsize > bufstart + static_cast<uint32_t>(bufsize))
            return -FDT_ERR_NOSPACE;
        tmp = static_cast<char *>(buf) + (fdtend - bufstart);
    }

    pack_blocks(static_cast<const char *>(fdt), tmp, mem_rsv_size, struct_size);
    memmove(buf, tmp, static_cast<size_t>(newsize));

    fdt_set_magic(buf, FDT_MAGIC);
    fdt_set_totalsize(buf, static_cast<uint32_t>(bufsize));
    fdt_set_version(buf, 17);
    fdt_set_last_comp_version(buf, 16);
    fdt_set_boot_cpuid_phys(buf, fdt_boot_cpuid_phys(fdt));
    return 0;
}

int fdt_pack(void *fdt)
{
    int err = rw_probe(fdt);
    if (err < 0)
        return err;

    int num_rsv = fdt_num_mem_rsv(fdt);
    if (num_rsv < 0)
        return num_rsv;
    uint32_t mem_rsv_size = static_cast<uint32_t>(num_rsv + 1) * reserve_entry_size;
    // The reservation map must end before the structure block, or moving
    // the blocks down would carry them past the tree's end.
    if (static_cast<uint64_t>(fdt_off_mem_rsvmap(fdt)) + mem_rsv_size > fdt_off_dt_struct(fdt))
        return -FDT_ERR_BADLAYOUT;

    pack_blocks(static_cast<const char *>(fdt), static_cast<char *>(fdt), mem_rsv_size,
                fdt_size_dt_struct(fdt));
    fdt_set_totalsize(fdt, data_size(fdt));
    return 0;
}

int fdt_del_mem_rsv(void *fdt, int n)
{
    int err = rw_probe(fdt);
    if (err < 0)
        return err;
    if (n < 0 || n >= fdt_num_mem_rsv(fdt))
        return -FDT_ERR_NOTFOUND;
    return splice_mem_rsv(fdt, fdt_off_mem_rsvmap(fdt) + static_cast<uint32_t>(n) * reserve_entry_size,
                          1, 0);
}

int fdt_setprop_placeholder(void *fdt, int nodeoffset, const char *name, int len, void **prop_data)
{
    int err = rw_probe(fdt);
    if (err < 0)
        return err;
    if (len < 0)
        return -FDT_ERR_BADVALUE;

    struct fdt_property *prop;
    err = resize_property(fdt, nodeoffset, name, len, &prop);
    if (err == -FDT_ERR_NOTFOUND)
        err = add_property(fdt, nodeoffset, name, len, &prop);
    if (err)
        return err;

    *prop_data = fdt_internal::prop_data(prop);
    return 0;
}

int fdt_setprop(void *fdt, int nodeoffset, const char *name, const void *val, int len)
{
    void *prop_data;
    int err = fdt_setprop_placeholder(fdt, nodeoffset, name, len, &prop_data);
    if (err)
        return err;
    if (len)
        memcpy(prop_data, val, static_cast<size_t>(len));
    return 0;
}

int fdt_add_subnode_namelen(void *fdt, int parentoffset, const char *name, int namelen)
{
    int err = rw_probe(fdt);
    if (err < 0)
        return err;
    if (parentoffset < 0)
        return -FDT_ERR_BADOFFSET;
    if (namelen < 0)
        return -FDT_ERR_BADVALUE;

    int offset = fdt_subnode_offset_namelen(fdt, parentoffset, name, namelen);
    if (offset >= 0)
        return -FDT_ERR_EXISTS;
    if (offset != -FDT_ERR_NOTFOUND)
        return offset;

    // The new node goes behind the parent's properties, before its
    // first subnode.
    int nextoffset;
    uint32_t tag;
    fdt_next_tag(fdt, parentoffset, &nextoffset); // the parent's BEGIN_NODE
    do {
        offset = nextoffset;
        tag = fdt_next_tag(fdt, offset, &nextoffset);
    } while (tag == FDT_PROP || tag == FDT_NOP);
    if (tag != FDT_BEGIN_NODE && tag != FDT_END_NODE)
        return -FDT_ERR_BADSTRUCTURE;

    uint64_t namespace_len = tag_align(static_cast<uint64_t>(namelen) + 1);
    uint64_t nodelen = FDT_TAGSIZE + namespace_len + FDT_TAGSIZE;

    char *nh = struct_ptr_w(fdt, offset);
    err = splice_struct(fdt, tree_offset(fdt, nh), 0, static_cast<uint32_t>(nodelen));
    if (err)
        return err;

    fdt32_st(nh, FDT_BEGIN_NODE);
    memset(nh + FDT_TAGSIZE, 0, static_cast<size_t>(namespace_len));
    memcpy(nh + FDT_TAGSIZE, name, static_cast<size_t>(namelen));
    fdt32_st(nh + nodelen - FDT_TAGSIZE, FDT_END_NODE);
    return offset;
}

int fdt_add_subnode(void *fdt, int parentoffset, const char *name)
{
    return fdt_add_subnode_namelen(fdt, parentoffset, name, static_cast<int>(strlen(name)));
}
