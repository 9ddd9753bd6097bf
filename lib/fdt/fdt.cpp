// Header checks, the tag walk and the node walk.
#include "libfdt.h"

#include "libfdt_internal.h"

using namespace fdt_internal;

// Gate for the read functions: gives the tree's total size when the header is acceptable,
// otherwise a negative error. Both finished trees and those still being written in sequence pass.
// It checks no block offsets; fdt_check_header does that.
int fdt_internal::ro_probe(const void *fdt)
{
    if (reinterpret_cast<uintptr_t>(fdt) & 7)
        return -FDT_ERR_ALIGNMENT;

    uint32_t magic = fdt_magic(fdt);
    if (magic == FDT_MAGIC) {
        if (fdt_version(fdt) < FDT_FIRST_SUPPORTED_VERSION)
            return -FDT_ERR_BADVERSION;
        if (fdt_last_comp_version(fdt) > FDT_LAST_SUPPORTED_VERSION)
            return -FDT_ERR_BADVERSION;
    } else if (magic == FDT_SW_MAGIC) {
        if (fdt_size_dt_struct(fdt) == 0)
            return -FDT_ERR_BADSTATE;
    } else {
        return -FDT_ERR_BADMAGIC;
    }

    uint32_t totalsize = fdt_totalsize(fdt);
    // The size shares the int result with the negative error codes, so it has to stay in the
    // positive range.
    if (totalsize < int32_max)
        return static_cast<int>(totalsize);
    return -FDT_ERR_TRUNCATED;
}

size_t fdt_header_size_(uint32_t version)
{
    if (version <= 1)
        return FDT_V1_SIZE;
    if (version <= 2)
        return FDT_V2_SIZE;
    if (version <= 3)
        return FDT_V3_SIZE;
    // Versions 4 to 16 share one header size; anything above 16 is measured as version 17.
    if (version <= 16)
        return FDT_V16_SIZE;
    return FDT_V17_SIZE;
}

size_t fdt_header_size(const void *fdt)
{
    return fdt_header_size_(fdt_version(fdt));
}

namespace {

// off lies between the header's end and totalsize.
bool offset_inside(uint32_t hdrsize, uint32_t totalsize, uint32_t off)
{
    // Equality with totalsize is allowed, so an empty block may sit at the very end.
    return off >= hdrsize && off <= totalsize;
}

bool block_inside(uint32_t hdrsize, uint32_t totalsize, uint32_t base, uint32_t size)
{
    if (!offset_inside(hdrsize, totalsize, base))
        return false;
    // Catches wrap-around: base 0x100 with size 0xffffff80 adds up to 0x80, which could pass as an
    // end inside the tree.
    if (base + size < base)
        return false;
    return offset_inside(hdrsize, totalsize, base + size);
}

} // namespace

int fdt_check_header(const void *fdt)
{
    if (reinterpret_cast<uintptr_t>(fdt) & 7)
        return -FDT_ERR_ALIGNMENT;
    if (fdt_magic(fdt) != FDT_MAGIC)
        return -FDT_ERR_BADMAGIC;

    uint32_t version = fdt_version(fdt);
    uint32_t last_comp = fdt_last_comp_version(fdt);
    if (version < FDT_FIRST_SUPPORTED_VERSION || last_comp > FDT_LAST_SUPPORTED_VERSION)
        return -FDT_ERR_BADVERSION;
    // A tree cannot require a reader newer than its own version.
    if (version < last_comp)
        return -FDT_ERR_BADVERSION;

    uint32_t hdrsize = static_cast<uint32_t>(fdt_header_size_(version));
    uint32_t totalsize = fdt_totalsize(fdt);
    if (totalsize < hdrsize || totalsize > int32_max)
        return -FDT_ERR_TRUNCATED;

    if (!offset_inside(hdrsize, totalsize, fdt_off_mem_rsvmap(fdt)))
        return -FDT_ERR_TRUNCATED;

    // Headers before version 17 do not record the structure block's size, so only its start can be
    // checked.
    if (version < 17) {
        if (!offset_inside(hdrsize, totalsize, fdt_off_dt_struct(fdt)))
            return -FDT_ERR_TRUNCATED;
    } else if (!block_inside(hdrsize, totalsize, fdt_off_dt_struct(fdt), fdt_size_dt_struct(fdt))) {
        return -FDT_ERR_TRUNCATED;
    }

    if (!block_inside(hdrsize, totalsize, fdt_off_dt_strings(fdt), fdt_size_dt_strings(fdt)))
        return -FDT_ERR_TRUNCATED;
    return 0;
}

// Turns an offset within the structure block into a pointer, or null unless all len bytes lie
// inside the tree. The walkers read through it, so a damaged length ends in null and not in a
// stray read. The sums are tested for wrap-around before they are compared.
const void *fdt_offset_ptr(const void *fdt, int offset, unsigned int len)
{
    if (offset < 0)
        return nullptr;

    uint32_t uoffset = static_cast<uint32_t>(offset);
    uint32_t absoffset = uoffset + fdt_off_dt_struct(fdt);
    if (absoffset < uoffset || absoffset + len < absoffset || absoffset + len > fdt_totalsize(fdt))
        return nullptr;

    // From version 17 on, the range must also stay inside the structure block, not just inside the
    // tree.
    if (fdt_version(fdt) >= 0x11) {
        if (uoffset + len < uoffset || uoffset + len > fdt_size_dt_struct(fdt))
            return nullptr;
    }
    return struct_ptr(fdt, offset);
}

// Returns the tag at startoffset and stores the offset of the following tag. Failure also returns
// FDT_END, but with a negative error in *nextoffset; a real end tag leaves a non-negative offset
// there, so callers must look at the sign.
uint32_t fdt_next_tag(const void *fdt, int startoffset, int *nextoffset)
{
    int offset = startoffset;

    *nextoffset = -FDT_ERR_TRUNCATED;
    const void *tagp = fdt_offset_ptr(fdt, offset, FDT_TAGSIZE);
    if (!tagp)
        return FDT_END; // premature end
    uint32_t tag = fdt32_ld(tagp);
    offset += FDT_TAGSIZE;

    *nextoffset = -FDT_ERR_BADSTRUCTURE;
    switch (tag) {
    case FDT_BEGIN_NODE: {
        // Skip the name and its NUL.
        const char *p;
        // Each name byte goes through the bounds check, so an unterminated name gives null at the
        // block's end. On success offset is just past the NUL.
        do {
            p = static_cast<const char *>(fdt_offset_ptr(fdt, offset++, 1));
        } while (p && *p != '\0');
        if (!p)
            return FDT_END;
        break;
    }

    case FDT_PROP: {
        const void *lenp = fdt_offset_ptr(fdt, offset, 4);
        if (!lenp)
            return FDT_END;
        uint32_t len = fdt32_ld(lenp);
        // Length and name offset words, then the value; versions before 16
        // align values of 8 bytes or more to 8.
        uint64_t end = static_cast<uint64_t>(offset) + property_header_size - FDT_TAGSIZE + len;
        // end - len is where the value would start without padding. For a property at offset 8
        // with len 8 that is 20, not a multiple of 8, so 4 bytes of padding move the end from 28
        // to 32.
        if (fdt_version(fdt) < 0x10 && len >= 8 && ((end - len) & 7) != 0)
            end += 4;
        // The sum is 64 bits wide so that a huge len is caught here and does not wrap to a small
        // offset.
        if (end > int32_max)
            return FDT_END;
        offset = static_cast<int>(end);
        break;
    }

    case FDT_END:
    case FDT_END_NODE:
    case FDT_NOP:
        break;

    default:
        return FDT_END;
    }

    // Checks the whole item from its tag on; for a property only the tag and length word have been
    // checked so far, not the value.
    if (!fdt_offset_ptr(fdt, startoffset, static_cast<unsigned int>(offset - startoffset)))
        return FDT_END; // premature end

    *nextoffset = static_cast<int>(tag_align(static_cast<uint32_t>(offset)));
    return tag;
}

// Besides validating the node, this gives the offset of the first tag after its name, which is
// where its properties begin.
int fdt_internal::check_node_offset(const void *fdt, int offset)
{
    if (offset < 0 || (offset % FDT_TAGSIZE) != 0)
        return -FDT_ERR_BADOFFSET;
    if (fdt_next_tag(fdt, offset, &offset) != FDT_BEGIN_NODE)
        return -FDT_ERR_BADOFFSET;
    return offset;
}

int fdt_internal::check_prop_offset(const void *fdt, int offset)
{
    if (offset < 0 || (offset % FDT_TAGSIZE) != 0)
        return -FDT_ERR_BADOFFSET;
    // The start offset is passed by value, so the same variable can receive the result.
    if (fdt_next_tag(fdt, offset, &offset) != FDT_PROP)
        return -FDT_ERR_BADOFFSET;
    return offset;
}

// Walks nodes in document order. depth, when given, is relative: +1 on entering a node, -1 on
// leaving one. A negative offset starts the walk at the beginning of the structure block.
int fdt_next_node(const void *fdt, int offset, int *depth)
{
    int nextoffset = 0;

    if (offset >= 0) {
        // Steps over the current node's own begin tag; otherwise the loop would find the same node
        // again.
        nextoffset = check_node_offset(fdt, offset);
        if (nextoffset < 0)
            return nextoffset;
    }

    uint32_t tag;
    do {
        offset = nextoffset;
        tag = fdt_next_tag(fdt, offset, &nextoffset);

        switch (tag) {
        case FDT_PROP:
        case FDT_NOP:
            break;

        case FDT_BEGIN_NODE:
            if (depth)
                (*depth)++;
            break;

        case FDT_END_NODE:
            // The starting level has been closed. The result is then a plain offset and not a
            // node, so callers must test depth for a negative value.
            if (depth && --(*depth) < 0)
                return nextoffset;
            break;

        case FDT_END:
            // A tree that just stops without an end tag counts as "no more nodes" only when the
            // caller does not track depth; otherwise the truncation is reported.
            if (nextoffset >= 0 || (nextoffset == -FDT_ERR_TRUNCATED && !depth))
                return -FDT_ERR_NOTFOUND;
            return nextoffset;
        }
    } while (tag != FDT_BEGIN_NODE);

    return offset;
}

int fdt_move(const void *fdt, void *buf, int bufsize)
{
    if (bufsize < 0)
        return -FDT_ERR_NOSPACE;

    int err = ro_probe(fdt);
    if (err < 0)
        return err;

    if (fdt_totalsize(fdt) > static_cast<uint32_t>(bufsize))
        return -FDT_ERR_NOSPACE;

    // memmove, because the new buffer may overlap the tree.
    memmove(buf, fdt, fdt_totalsize(fdt));
    return 0;
}

int fdt_internal::find_string(const char *strtab, uint32_t tabsize, const char *s)
{
    // The NUL is part of the comparison, so a match must reach the end of a stored string: "reg"
    // is found at offset 6 of "linux,reg".
    uint32_t len = static_cast<uint32_t>(strlen(s)) + 1;
    // Also keeps tabsize - len below from wrapping.
    if (len > tabsize)
        return -1;
    for (uint32_t i = 0; i <= tabsize - len; i++)
        if (memcmp(strtab + i, s, len) == 0)
            return static_cast<int>(i);
    return -1;
}
