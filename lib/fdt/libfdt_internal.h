// Helpers shared by the read-only and read-write parts of the library.
// C++ names, so they never meet another libfdt's internals at link time.
#pragma once

#include "libfdt.h"

namespace fdt_internal {

constexpr uint32_t int32_max = 0x7fffffff;
constexpr uint32_t packed_mem_rsv_offset = FDT_ALIGN(sizeof(struct fdt_header), 8);
constexpr uint32_t reserve_entry_size = sizeof(struct fdt_reserve_entry);
constexpr uint32_t property_header_size = sizeof(struct fdt_property);

// x rounded up to a tag boundary, in 64 bits so that nothing wraps.
constexpr uint64_t tag_align(uint64_t x) { return (x + FDT_TAGSIZE - 1) & ~uint64_t(FDT_TAGSIZE - 1); }

// Fields of a property record, reached through byte pointers: a record
// need not be aligned in a damaged tree.
inline uint32_t prop_len(const struct fdt_property *prop)
{
    return fdt32_ld(reinterpret_cast<const char *>(prop) + 4);
}
inline uint32_t prop_nameoff(const struct fdt_property *prop)
{
    return fdt32_ld(reinterpret_cast<const char *>(prop) + 8);
}
inline char *prop_data(const struct fdt_property *prop)
{
    return const_cast<char *>(reinterpret_cast<const char *>(prop)) + property_header_size;
}

inline const char *struct_ptr(const void *fdt, int offset)
{
    return static_cast<const char *>(fdt) + fdt_off_dt_struct(fdt) + offset;
}
inline char *struct_ptr_w(void *fdt, int offset)
{
    return static_cast<char *>(fdt) + fdt_off_dt_struct(fdt) + offset;
}

// Quick header check of the read-only functions: alignment, magic and
// versions. totalsize (below 2^31) or a negative error.
int ro_probe(const void *fdt);

// The offset behind the node's (or property's) tag, or -FDT_ERR_BADOFFSET
// when offset does not hold a node (property).
int check_node_offset(const void *fdt, int offset);
int check_prop_offset(const void *fdt, int offset);

// Reservation entry n, or null when it does not lie wholly inside totalsize.
const uint8_t *mem_rsv(const void *fdt, int n);

// True when the blocks are not in the order header, reservations,
// structure, strings, each inside totalsize (sums taken without wrapping).
bool blocks_misordered(const void *fdt, uint64_t mem_rsv_size, uint64_t struct_size);

// Moves the three blocks of old behind a 40-byte header at new and sets
// the block fields of new's header. The blocks must lie inside old.
void pack_blocks(const char *old, char *new_tree, uint32_t mem_rsv_size, uint32_t struct_size);

// The first position of the NUL-terminated s (NUL included) in the table,
// which may be the tail of a longer string, or -1.
int find_string(const char *strtab, uint32_t tabsize, const char *s);

// The node at offset is named s (len bytes), or s without a unit address
// matches the node's name up to its '@'.
bool nodename_eq(const void *fdt, int offset, const char *s, int len);

} // namespace fdt_internal
