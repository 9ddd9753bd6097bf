// Read-only functions: strings, reservations, node and property lookup.
#include "libfdt.h"

#include "libfdt_internal.h"

using namespace fdt_internal;

// Finds a string by its offset from the strings block and proves that it ends inside the allowed
// range before handing it out. The result points into the tree. On failure it is null and *lenp,
// if given, holds the negative error.
const char *fdt_get_string(const void *fdt, int stroffset, int *lenp)
{
    const char *s;
    const char *n;
    uint32_t len;
    int err = ro_probe(fdt);
    // On success ro_probe returns the total size, which bounds the string below.
    int totalsize = err;
    if (err < 0)
        goto fail;

    err = -FDT_ERR_BADOFFSET;
    {
        // Unsigned arithmetic lets the negative offsets of a tree still being written work: with
        // the strings offset at 0x1000, a stroffset of -8 gives 0xff8.
        uint32_t absoffset = static_cast<uint32_t>(stroffset) + fdt_off_dt_strings(fdt);
        if (absoffset >= static_cast<uint32_t>(totalsize))
            goto fail;
        len = static_cast<uint32_t>(totalsize) - absoffset;

        if (fdt_magic(fdt) == FDT_MAGIC) {
            if (stroffset < 0)
                goto fail;
            if (fdt_version(fdt) >= 17) {
                uint32_t size = fdt_size_dt_strings(fdt);
                if (static_cast<uint32_t>(stroffset) >= size)
                    goto fail;
                // Shortens the search so that the NUL must lie in the strings block, not merely
                // somewhere later in the tree.
                if (size - static_cast<uint32_t>(stroffset) < len)
                    len = size - static_cast<uint32_t>(stroffset);
            }
        } else {
            // Sequential-write tree: strings grow down from the end, at
            // negative offsets.
            uint32_t sw_stroffset = 0u - static_cast<uint32_t>(stroffset);
            // The strings end at the recorded offset, so an offset of -n leaves n bytes up to that
            // end; n above the block's size would start below it.
            if (stroffset >= 0 || sw_stroffset > fdt_size_dt_strings(fdt))
                goto fail;
            if (sw_stroffset < len)
                len = sw_stroffset;
        }

        s = static_cast<const char *>(fdt) + absoffset;
        n = static_cast<const char *>(memchr(s, '\0', len));
        if (!n) {
            err = -FDT_ERR_TRUNCATED; // no terminating NUL
            goto fail;
        }
    }

    if (lenp)
        *lenp = static_cast<int>(n - s);
    return s;

fail:
    if (lenp)
        *lenp = err;
    return nullptr;
}

const char *fdt_string(const void *fdt, int stroffset)
{
    return fdt_get_string(fdt, stroffset, nullptr);
}

namespace {

// The lengths are compared first, which rules out prefix matches and keeps memcmp inside both
// strings. s needs no terminating NUL.
bool string_eq(const void *fdt, int stroffset, const char *s, int len)
{
    int slen;
    const char *p = fdt_get_string(fdt, stroffset, &slen);
    return p && slen == len && memcmp(p, s, static_cast<size_t>(len)) == 0;
}

} // namespace

// Address of reservation entry n, or null when it would not fit in the tree. It does not look for
// the terminating entry, so it is the caller's job to stop there.
const uint8_t *fdt_internal::mem_rsv(const void *fdt, int n)
{
    uint32_t offset = static_cast<uint32_t>(n) * reserve_entry_size;
    uint32_t base = fdt_off_mem_rsvmap(fdt);
    uint32_t absoffset = base + offset;
    uint32_t totalsize = fdt_totalsize(fdt);

    // Entries are 16 bytes, so the largest index whose offset fits 32 bits is 0x0fffffff;
    // 0x10000000 would wrap to offset 0.
    if (n < 0 || static_cast<uint32_t>(n) > 0x0fffffffu)
        return nullptr;
    if (absoffset < base)
        return nullptr;
    // The size is tested first so that the subtraction cannot wrap.
    if (totalsize < reserve_entry_size || absoffset > totalsize - reserve_entry_size)
        return nullptr;
    return static_cast<const uint8_t *>(fdt) + absoffset;
}

int fdt_num_mem_rsv(const void *fdt)
{
    const uint8_t *re;
    for (int i = 0; (re = mem_rsv(fdt, i)) != nullptr; i++) {
        // A size of zero ends the list whatever the address is; the terminator is not counted.
        if (fdt64_ld(re + 8) == 0)
            return i;
    }
    return -FDT_ERR_TRUNCATED;
}

int fdt_get_mem_rsv(const void *fdt, int n, uint64_t *address, uint64_t *size)
{
    int err = ro_probe(fdt);
    if (err < 0)
        return err;
    // An index past the terminator is not refused as long as it lies inside the tree; take the
    // valid range from fdt_num_mem_rsv.
    const uint8_t *re = mem_rsv(fdt, n);
    if (!re)
        return -FDT_ERR_BADOFFSET;
    *address = fdt64_ld(re);
    *size = fdt64_ld(re + 8);
    return 0;
}

// Compares a node's name with s, where the unit address may be left out: "memory" matches
// "memory@80000000", but "memory@8" does not.
bool fdt_internal::nodename_eq(const void *fdt, int offset, const char *s, int len)
{
    int olen;
    const char *p = fdt_get_name(fdt, offset, &olen);

    if (!p || len < 0 || olen < len)
        return false; // short match
    if (memcmp(p, s, static_cast<size_t>(len)) != 0)
        return false;
    // olen >= len was checked above, so p[len] is at worst the terminating NUL.
    if (p[len] == '\0')
        return true;
    return !memchr(s, '@', static_cast<size_t>(len)) && p[len] == '@';
}

// Looks only at direct children: the walk starts at the parent with depth 0, so children appear at
// depth 1 and deeper nodes are passed over. The first match in document order wins.
int fdt_subnode_offset_namelen(const void *fdt, int offset, const char *name, int namelen)
{
    int err = ro_probe(fdt);
    if (err < 0)
        return err;

    int depth;
    for (depth = 0; offset >= 0 && depth >= 0; offset = fdt_next_node(fdt, offset, &depth))
        if (depth == 1 && nodename_eq(fdt, offset, name, namelen))
            return offset;

    // A negative depth means the parent was closed without a match; otherwise the walk stopped on
    // an error held in offset.
    if (depth < 0)
        return -FDT_ERR_NOTFOUND;
    return offset; // error
}

int fdt_subnode_offset(const void *fdt, int parentoffset, const char *name)
{
    return fdt_subnode_offset_namelen(fdt, parentoffset, name, static_cast<int>(strlen(name)));
}

// Resolves a path one component at a time, starting from the root at offset 0 or from the node
// that a leading alias names. Only namelen characters count, so the path may be part of a longer
// string.
int fdt_path_offset_namelen(const void *fdt, const char *path, int namelen)
{
    const char *end = path + namelen;
    const char *p = path;
    int offset = 0;

    int err = ro_probe(fdt);
    if (err < 0)
        return err;

    if (*path != '/') {
        // The first component names an alias, whose value is a full path.
        if (namelen < 0)
            return -FDT_ERR_BADPATH;
        const char *q = static_cast<const char *>(memchr(path, '/', static_cast<size_t>(end - p)));
        if (!q)
            q = end;

        // This path starts with a slash, so the nested call skips the alias branch and the
        // recursion ends.
        int aliasoffset = fdt_path_offset(fdt, "/aliases");
        if (aliasoffset < 0)
            return -FDT_ERR_BADPATH;
        int alen;
        const char *alias = static_cast<const char *>(
            fdt_getprop_namelen(fdt, aliasoffset, p, static_cast<int>(q - p), &alen));
        // The value must be a path from the root (an alias naming another
        // alias could recurse without end); it ends at its NUL or at the
        // property's end.
        if (!alias || alen < 1 || alias[0] != '/')
            return -FDT_ERR_BADPATH;
        // An error needs no test here: either the path ends and it is returned, or the next
        // subnode lookup hands it back unchanged.
        offset = fdt_path_offset_namelen(fdt, alias,
                                         static_cast<int>(strnlen(alias, static_cast<size_t>(alen))));
        p = q;
    }

    while (p < end) {
        // Runs of slashes count as one and a trailing slash is ignored. For "/" alone p reaches
        // end at once and the root's offset 0 is returned.
        while (*p == '/') {
            p++;
            if (p == end)
                return offset;
        }
        const char *q = static_cast<const char *>(memchr(p, '/', static_cast<size_t>(end - p)));
        if (!q)
            q = end;

        // The component goes in by length because a slash, not a NUL, may follow it.
        offset = fdt_subnode_offset_namelen(fdt, offset, p, static_cast<int>(q - p));
        if (offset < 0)
            return offset;
        p = q;
    }
    return offset;
}

int fdt_path_offset(const void *fdt, const char *path)
{
    return fdt_path_offset_namelen(fdt, path, static_cast<int>(strlen(path)));
}

// Gives a pointer to the name inside the tree, with its length in *lenp, or null with the negative
// error there.
const char *fdt_get_name(const void *fdt, int nodeoffset, int *lenp)
{
    const char *nameptr;
    int err = ro_probe(fdt);
    if (err < 0)
        goto fail;
    // Besides checking the tag, this has walked the name up to its NUL, which is why the plain
    // strrchr and strlen below stay in bounds.
    err = check_node_offset(fdt, nodeoffset);
    if (err < 0)
        goto fail;

    nameptr = struct_ptr(fdt, nodeoffset) + FDT_TAGSIZE;
    if (fdt_version(fdt) < 0x10) {
        // Versions before 16 store the full path: give the leaf name.
        const char *leaf = strrchr(nameptr, '/');
        if (!leaf) {
            err = -FDT_ERR_BADSTRUCTURE;
            goto fail;
        }
        nameptr = leaf + 1;
    }

    if (lenp)
        *lenp = static_cast<int>(strlen(nameptr));
    return nameptr;

fail:
    if (lenp)
        *lenp = err;
    return nullptr;
}

namespace {

// Returns the first property at or after offset, skipping NOP tags. The start of a subnode or the
// end of the node gives -FDT_ERR_NOTFOUND, so the search stays within one node's own properties.
int next_property(const void *fdt, int offset)
{
    uint32_t tag;
    int nextoffset;

    do {
        tag = fdt_next_tag(fdt, offset, &nextoffset);
        switch (tag) {
        case FDT_END:
            // A well-formed end tag is still an error here, because the node has not been closed.
            if (nextoffset >= 0)
                return -FDT_ERR_BADSTRUCTURE;
            return nextoffset;
        case FDT_PROP:
            return offset;
        }
        offset = nextoffset;
    } while (tag == FDT_NOP);

    return -FDT_ERR_NOTFOUND;
}

// Checks that a property starts at offset and returns it in place. *lenp receives the value's
// length, or the negative error when the result is null.
const struct fdt_property *property_by_offset(const void *fdt, int offset, int *lenp)
{
    int err = check_prop_offset(fdt, offset);
    if (err < 0) {
        if (lenp)
            *lenp = err;
        return nullptr;
    }
    const char *prop = struct_ptr(fdt, offset);
    // The length is the word right after the 4-byte tag, stored big-endian.
    if (lenp)
        *lenp = static_cast<int>(fdt32_ld(prop + 4));
    return reinterpret_cast<const struct fdt_property *>(prop);
}

// Common search behind the by-name lookups. It has no version check, so a caller that wants the
// value must use property_value with the offset from *poffset to allow for old padding.
const struct fdt_property *property_namelen(const void *fdt, int offset, const char *name,
                                            int namelen, int *lenp, int *poffset)
{
    for (offset = fdt_first_property_offset(fdt, offset); offset >= 0;
         offset = fdt_next_property_offset(fdt, offset)) {
        // This writes each candidate's length to *lenp; the right one remains on a match, and the
        // code after the loop replaces it on failure.
        const struct fdt_property *prop = property_by_offset(fdt, offset, lenp);
        if (!prop) {
            // The offset was just accepted as a property, so a failure now points to an
            // inconsistency and not to a missing name.
            offset = -FDT_ERR_INTERNAL;
            break;
        }
        if (string_eq(fdt, static_cast<int>(prop_nameoff(prop)), name, namelen)) {
            if (poffset)
                *poffset = offset;
            return prop;
        }
    }

    // offset is negative by now and says why the search ended, -FDT_ERR_NOTFOUND in the ordinary
    // case.
    if (lenp)
        *lenp = offset;
    return nullptr;
}

// The value of the property at offset; versions before 16 pad values of
// 8 bytes or more to an 8-byte boundary.
const void *property_value(const void *fdt, const struct fdt_property *prop, int offset)
{
    // Must agree with the padding rule in fdt_next_tag. For a property at offset 8 the value would
    // start at 20; if it is 8 bytes or longer, it starts at 24 instead.
    if (fdt_version(fdt) < 0x10 && ((offset + property_header_size) & 7) != 0 &&
        prop_len(prop) >= 8)
        return prop_data(prop) + 4;
    return prop_data(prop);
}

} // namespace

int fdt_first_property_offset(const void *fdt, int nodeoffset)
{
    int offset = check_node_offset(fdt, nodeoffset);
    if (offset < 0)
        return offset;
    return next_property(fdt, offset);
}

int fdt_next_property_offset(const void *fdt, int offset)
{
    offset = check_prop_offset(fdt, offset);
    if (offset < 0)
        return offset;
    // check_prop_offset has already moved offset past the current property, so the search cannot
    // return it again.
    return next_property(fdt, offset);
}

const struct fdt_property *fdt_get_property_by_offset(const void *fdt, int offset, int *lenp)
{
    // Before version 16 a value may sit behind padding that this view hides.
    if (fdt_version(fdt) < 0x10) {
        if (lenp)
            *lenp = -FDT_ERR_BADVERSION;
        return nullptr;
    }
    return property_by_offset(fdt, offset, lenp);
}

const struct fdt_property *fdt_get_property_namelen(const void *fdt, int offset, const char *name,
                                                    int namelen, int *lenp)
{
    // The same refusal as in fdt_get_property_by_offset; fdt_getprop_namelen still serves such
    // trees, as it returns the adjusted value pointer.
    if (fdt_version(fdt) < 0x10) {
        if (lenp)
            *lenp = -FDT_ERR_BADVERSION;
        return nullptr;
    }
    return property_namelen(fdt, offset, name, namelen, lenp, nullptr);
}

const struct fdt_property *fdt_get_property(const void *fdt, int nodeoffset, const char *name,
                                            int *lenp)
{
    return fdt_get_property_namelen(fdt, nodeoffset, name, static_cast<int>(strlen(name)), lenp);
}

const void *fdt_getprop_namelen(const void *fdt, int nodeoffset, const char *name, int namelen,
                                int *lenp)
{
    int poffset;
    // poffset is set only when a property is found, so it must not be used before the null test.
    const struct fdt_property *prop = property_namelen(fdt, nodeoffset, name, namelen, lenp, &poffset);
    if (!prop)
        return nullptr;
    return property_value(fdt, prop, poffset);
}

// Meant for walking a node's properties by offset. namep and lenp may both be null; without namep
// the name is not looked up, so a bad name offset goes unnoticed.
const void *fdt_getprop_by_offset(const void *fdt, int offset, const char **namep, int *lenp)
{
    const struct fdt_property *prop = property_by_offset(fdt, offset, lenp);
    if (!prop)
        return nullptr;
    if (namep) {
        int namelen;
        const char *name = fdt_get_string(fdt, static_cast<int>(prop_nameoff(prop)), &namelen);
        if (!name) {
            // Replaces the value length stored earlier with the string error, so that a null
            // result comes with a negative *lenp.
            if (lenp)
                *lenp = namelen;
            return nullptr;
        }
        *namep = name;
    }
    return property_value(fdt, prop, offset);
}

const void *fdt_getprop(const void *fdt, int nodeoffset, const char *name, int *lenp)
{
    return fdt_getprop_namelen(fdt, nodeoffset, name, static_cast<int>(strlen(name)), lenp);
}

// Returns the alias's value in place, or null when there is no /aliases node or no such property.
// The length is not passed on, and the value is not checked for a terminating NUL.
const char *fdt_get_alias_namelen(const void *fdt, const char *name, int namelen)
{
    int aliasoffset = fdt_path_offset(fdt, "/aliases");
    if (aliasoffset < 0)
        return nullptr;
    return static_cast<const char *>(fdt_getprop_namelen(fdt, aliasoffset, name, namelen, nullptr));
}
