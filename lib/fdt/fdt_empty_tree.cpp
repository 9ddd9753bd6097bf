// A new tree holding only an empty root node.
#include "libfdt.h"

#include "libfdt_internal.h"

using namespace fdt_internal;

// The tree is laid out as a sequential writer leaves it (header padded to
// the reservation entry size, one terminating reservation, the root node,
// an empty strings block) and then opened into the whole buffer. The
// buffer is cleared first; when it is too small, the steps that fit have
// been made before -FDT_ERR_NOSPACE is returned.
int fdt_create_empty_tree(void *buf, int bufsize)
{
    constexpr uint32_t hdrsize = FDT_ALIGN(sizeof(struct fdt_header), sizeof(struct fdt_reserve_entry));
    constexpr uint32_t struct_off = hdrsize + reserve_entry_size;
    constexpr uint32_t root_len = FDT_TAGSIZE + FDT_TAGALIGN(1); // BEGIN_NODE and the empty name
    constexpr uint32_t struct_len = root_len + FDT_TAGSIZE + FDT_TAGSIZE; // END_NODE, END

    if (bufsize < 0 || static_cast<uint32_t>(bufsize) < hdrsize)
        return -FDT_ERR_NOSPACE;
    uint32_t size = static_cast<uint32_t>(bufsize);
    char *fdt = static_cast<char *>(buf);

    memset(fdt, 0, size);
    fdt_set_magic(fdt, FDT_SW_MAGIC);
    fdt_set_version(fdt, FDT_LAST_SUPPORTED_VERSION);
    fdt_set_last_comp_version(fdt, 0); // the writer's flags until the tree is finished
    fdt_set_totalsize(fdt, size);
    fdt_set_off_mem_rsvmap(fdt, hdrsize);
    fdt_set_off_dt_struct(fdt, hdrsize);
    fdt_set_off_dt_strings(fdt, 0);

    // The terminating reservation entry (all zero already).
    if (size < struct_off)
        return -FDT_ERR_NOSPACE;
    fdt_set_off_dt_struct(fdt, struct_off);
    fdt_set_off_dt_strings(fdt, size);

    if (size - struct_off < root_len)
        return -FDT_ERR_NOSPACE;
    fdt32_st(fdt + struct_off, FDT_BEGIN_NODE);
    fdt_set_size_dt_struct(fdt, root_len);

    if (size - struct_off < root_len + FDT_TAGSIZE)
        return -FDT_ERR_NOSPACE;
    fdt32_st(fdt + struct_off + root_len, FDT_END_NODE);
    fdt_set_size_dt_struct(fdt, root_len + FDT_TAGSIZE);

    if (size - struct_off < struct_len)
        return -FDT_ERR_NOSPACE;
    fdt32_st(fdt + struct_off + root_len + FDT_TAGSIZE, FDT_END);
    fdt_set_size_dt_struct(fdt, struct_len);

    fdt_set_off_dt_strings(fdt, struct_off + struct_len);
    fdt_set_totalsize(fdt, struct_off + struct_len);
    fdt_set_last_comp_version(fdt, FDT_LAST_COMPATIBLE_VERSION);
    fdt_set_magic(fdt, FDT_MAGIC);

    return fdt_open_into(fdt, fdt, bufsize);
}
