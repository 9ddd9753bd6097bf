// Flattened device tree library: libfdt's interface (names, semantics and
// negative FDT_ERR_* codes) for the functions the boot image uses.
//
// Nodes and properties are integer offsets into the structure block; a
// function returns an offset or 0 on success and a negative error code on
// failure. A tree must lie at an 8-byte aligned address. Read-only functions
// never read outside the tree's totalsize; read-write functions never write
// outside it.
//
// Host builds define TAVRO_FDT_HOST_NAMES: every function is then named
// tavro_fdt_* at link level, so the library can share a binary with the
// system's libfdt. Code that includes this header is renamed alike.
#pragma once

#include "libfdt_env.h"

#ifdef TAVRO_FDT_HOST_NAMES
#define fdt_offset_ptr tavro_fdt_offset_ptr
#define fdt_offset_ptr_w tavro_fdt_offset_ptr_w
#define fdt_next_tag tavro_fdt_next_tag
#define fdt_next_node tavro_fdt_next_node
#define fdt_header_size tavro_fdt_header_size
#define fdt_header_size_ tavro_fdt_header_size_
#define fdt_check_header tavro_fdt_check_header
#define fdt_move tavro_fdt_move
#define fdt_get_string tavro_fdt_get_string
#define fdt_string tavro_fdt_string
#define fdt_num_mem_rsv tavro_fdt_num_mem_rsv
#define fdt_get_mem_rsv tavro_fdt_get_mem_rsv
#define fdt_subnode_offset_namelen tavro_fdt_subnode_offset_namelen
#define fdt_subnode_offset tavro_fdt_subnode_offset
#define fdt_path_offset_namelen tavro_fdt_path_offset_namelen
#define fdt_path_offset tavro_fdt_path_offset
#define fdt_get_name tavro_fdt_get_name
#define fdt_first_property_offset tavro_fdt_first_property_offset
#define fdt_next_property_offset tavro_fdt_next_property_offset
#define fdt_get_property_by_offset tavro_fdt_get_property_by_offset
#define fdt_get_property_namelen tavro_fdt_get_property_namelen
#define fdt_get_property tavro_fdt_get_property
#define fdt_get_property_w tavro_fdt_get_property_w
#define fdt_getprop_by_offset tavro_fdt_getprop_by_offset
#define fdt_getprop_namelen tavro_fdt_getprop_namelen
#define fdt_getprop_namelen_w tavro_fdt_getprop_namelen_w
#define fdt_getprop tavro_fdt_getprop
#define fdt_getprop_w tavro_fdt_getprop_w
#define fdt_get_alias_namelen tavro_fdt_get_alias_namelen
#define fdt_setprop_inplace_namelen_partial tavro_fdt_setprop_inplace_namelen_partial
#define fdt_setprop_inplace tavro_fdt_setprop_inplace
#define fdt_setprop_inplace_u32 tavro_fdt_setprop_inplace_u32
#define fdt_setprop_inplace_u64 tavro_fdt_setprop_inplace_u64
#define fdt_setprop_inplace_cell tavro_fdt_setprop_inplace_cell
#define fdt_create_empty_tree tavro_fdt_create_empty_tree
#define fdt_open_into tavro_fdt_open_into
#define fdt_pack tavro_fdt_pack
#define fdt_del_mem_rsv tavro_fdt_del_mem_rsv
#define fdt_setprop_placeholder tavro_fdt_setprop_placeholder
#define fdt_setprop tavro_fdt_setprop
#define fdt_setprop_u32 tavro_fdt_setprop_u32
#define fdt_setprop_u64 tavro_fdt_setprop_u64
#define fdt_setprop_cell tavro_fdt_setprop_cell
#define fdt_add_subnode_namelen tavro_fdt_add_subnode_namelen
#define fdt_add_subnode tavro_fdt_add_subnode
#endif

#define FDT_FIRST_SUPPORTED_VERSION 0x02
#define FDT_LAST_COMPATIBLE_VERSION 0x10
#define FDT_LAST_SUPPORTED_VERSION 0x11

// Error codes, returned negated.
#define FDT_ERR_NOTFOUND 1      // the node or property does not exist
#define FDT_ERR_EXISTS 2        // the node or property already exists
#define FDT_ERR_NOSPACE 3       // the buffer is too small for the operation
#define FDT_ERR_BADOFFSET 4     // the offset is not of the expected tag or lies outside
#define FDT_ERR_BADPATH 5       // the path is malformed
#define FDT_ERR_BADPHANDLE 6
#define FDT_ERR_BADSTATE 7      // an unfinished sequential-write tree
#define FDT_ERR_TRUNCATED 8     // a block, string or structure runs past its end
#define FDT_ERR_BADMAGIC 9      // not a device tree
#define FDT_ERR_BADVERSION 10   // a version this library cannot handle
#define FDT_ERR_BADSTRUCTURE 11 // the structure block is damaged
#define FDT_ERR_BADLAYOUT 12    // the blocks are in an order the edit functions cannot handle
#define FDT_ERR_INTERNAL 13
#define FDT_ERR_BADNCELLS 14
#define FDT_ERR_BADVALUE 15     // an argument or a value is out of range
#define FDT_ERR_BADOVERLAY 16
#define FDT_ERR_NOPHANDLES 17
#define FDT_ERR_BADFLAGS 18
#define FDT_ERR_ALIGNMENT 19    // the tree is not 8-byte aligned
#define FDT_ERR_MAX 19

#define FDT_MAGIC 0xd00dfeed
#define FDT_SW_MAGIC (~FDT_MAGIC) // a tree still being written sequentially

#define FDT_TAGSIZE sizeof(fdt32_t)
#define FDT_BEGIN_NODE 0x1
#define FDT_END_NODE 0x2
#define FDT_PROP 0x3
#define FDT_NOP 0x4
#define FDT_END 0x9

#define FDT_V1_SIZE (7 * sizeof(fdt32_t))
#define FDT_V2_SIZE (FDT_V1_SIZE + sizeof(fdt32_t))
#define FDT_V3_SIZE (FDT_V2_SIZE + sizeof(fdt32_t))
#define FDT_V16_SIZE FDT_V3_SIZE
#define FDT_V17_SIZE (FDT_V16_SIZE + sizeof(fdt32_t))

#define FDT_ALIGN(x, a) (((x) + (a) - 1) & ~((a) - 1))
#define FDT_TAGALIGN(x) (FDT_ALIGN((x), FDT_TAGSIZE))

struct fdt_header {
    fdt32_t magic;
    fdt32_t totalsize;
    fdt32_t off_dt_struct;
    fdt32_t off_dt_strings;
    fdt32_t off_mem_rsvmap;
    fdt32_t version;
    fdt32_t last_comp_version;
    fdt32_t boot_cpuid_phys;
    fdt32_t size_dt_strings;
    fdt32_t size_dt_struct;
};

struct fdt_reserve_entry {
    fdt64_t address;
    fdt64_t size;
};

struct fdt_node_header {
    fdt32_t tag;
    char name[];
};

struct fdt_property {
    fdt32_t tag;
    fdt32_t len;
    fdt32_t nameoff;
    char data[];
};

#ifdef __cplusplus
extern "C" {
#endif

// Header fields, read and written byte by byte at any address.
#define fdt_get_header(fdt, field) \
    (fdt32_ld((const char *)(fdt) + offsetof(struct fdt_header, field)))
#define fdt_magic(fdt) (fdt_get_header(fdt, magic))
#define fdt_totalsize(fdt) (fdt_get_header(fdt, totalsize))
#define fdt_off_dt_struct(fdt) (fdt_get_header(fdt, off_dt_struct))
#define fdt_off_dt_strings(fdt) (fdt_get_header(fdt, off_dt_strings))
#define fdt_off_mem_rsvmap(fdt) (fdt_get_header(fdt, off_mem_rsvmap))
#define fdt_version(fdt) (fdt_get_header(fdt, version))
#define fdt_last_comp_version(fdt) (fdt_get_header(fdt, last_comp_version))
#define fdt_boot_cpuid_phys(fdt) (fdt_get_header(fdt, boot_cpuid_phys))
#define fdt_size_dt_strings(fdt) (fdt_get_header(fdt, size_dt_strings))
#define fdt_size_dt_struct(fdt) (fdt_get_header(fdt, size_dt_struct))

#define FDT_SET_HEADER_FIELD(name)                                        \
    static inline void fdt_set_##name(void *fdt, uint32_t val)            \
    {                                                                     \
        fdt32_st((char *)fdt + offsetof(struct fdt_header, name), val);   \
    }
FDT_SET_HEADER_FIELD(magic)
FDT_SET_HEADER_FIELD(totalsize)
FDT_SET_HEADER_FIELD(off_dt_struct)
FDT_SET_HEADER_FIELD(off_dt_strings)
FDT_SET_HEADER_FIELD(off_mem_rsvmap)
FDT_SET_HEADER_FIELD(version)
FDT_SET_HEADER_FIELD(last_comp_version)
FDT_SET_HEADER_FIELD(boot_cpuid_phys)
FDT_SET_HEADER_FIELD(size_dt_strings)
FDT_SET_HEADER_FIELD(size_dt_struct)
#undef FDT_SET_HEADER_FIELD

// Low level: checked pointer into the structure block, and the tag walk.
const void *fdt_offset_ptr(const void *fdt, int offset, unsigned int checklen);
static inline void *fdt_offset_ptr_w(void *fdt, int offset, int checklen)
{
    return (void *)(uintptr_t)fdt_offset_ptr(fdt, offset, (unsigned int)checklen);
}
// The tag at offset; *nextoffset gets the offset of the next tag, or a
// negative error with FDT_END returned.
uint32_t fdt_next_tag(const void *fdt, int offset, int *nextoffset);

// The node after offset in document order (offset -1: the first node).
// With depth, *depth follows the nesting and the walk ends when it falls
// below 0. -FDT_ERR_NOTFOUND at the end of the tree.
int fdt_next_node(const void *fdt, int offset, int *depth);

size_t fdt_header_size_(uint32_t version);
size_t fdt_header_size(const void *fdt);

// 0 when fdt looks like a complete tree whose blocks lie inside totalsize.
int fdt_check_header(const void *fdt);
// Copies the tree (totalsize bytes) to buf; the two may overlap.
int fdt_move(const void *fdt, void *buf, int bufsize);

// A string of the strings block; *lenp its length, or an error.
const char *fdt_get_string(const void *fdt, int stroffset, int *lenp);
const char *fdt_string(const void *fdt, int stroffset);

// Memory reservations: the number of entries before the terminating one,
// and entry n.
int fdt_num_mem_rsv(const void *fdt);
int fdt_get_mem_rsv(const void *fdt, int n, uint64_t *address, uint64_t *size);

// The subnode of parentoffset with that name; a name without a unit
// address also matches a subnode that has one.
int fdt_subnode_offset_namelen(const void *fdt, int parentoffset, const char *name, int namelen);
int fdt_subnode_offset(const void *fdt, int parentoffset, const char *name);

// The node with that full path, or an alias's path when the first
// component does not begin with '/'.
int fdt_path_offset_namelen(const void *fdt, const char *path, int namelen);
int fdt_path_offset(const void *fdt, const char *path);

const char *fdt_get_name(const void *fdt, int nodeoffset, int *lenp);

int fdt_first_property_offset(const void *fdt, int nodeoffset);
int fdt_next_property_offset(const void *fdt, int offset);

const struct fdt_property *fdt_get_property_by_offset(const void *fdt, int offset, int *lenp);
const struct fdt_property *fdt_get_property_namelen(const void *fdt, int nodeoffset,
                                                    const char *name, int namelen, int *lenp);
const struct fdt_property *fdt_get_property(const void *fdt, int nodeoffset, const char *name,
                                            int *lenp);
static inline struct fdt_property *fdt_get_property_w(void *fdt, int nodeoffset, const char *name,
                                                      int *lenp)
{
    return (struct fdt_property *)(uintptr_t)fdt_get_property(fdt, nodeoffset, name, lenp);
}

// A property's value inside the tree; *lenp its length, or an error.
const void *fdt_getprop_by_offset(const void *fdt, int offset, const char **namep, int *lenp);
const void *fdt_getprop_namelen(const void *fdt, int nodeoffset, const char *name, int namelen,
                                int *lenp);
static inline void *fdt_getprop_namelen_w(void *fdt, int nodeoffset, const char *name,
                                          int namelen, int *lenp)
{
    return (void *)(uintptr_t)fdt_getprop_namelen(fdt, nodeoffset, name, namelen, lenp);
}
const void *fdt_getprop(const void *fdt, int nodeoffset, const char *name, int *lenp);
static inline void *fdt_getprop_w(void *fdt, int nodeoffset, const char *name, int *lenp)
{
    return (void *)(uintptr_t)fdt_getprop(fdt, nodeoffset, name, lenp);
}

// The value of the property with that name in "/aliases", or null.
const char *fdt_get_alias_namelen(const void *fdt, const char *name, int namelen);

// Overwrite a value without changing its length: len + idx must not pass
// the property's end, and fdt_setprop_inplace needs len equal to it.
int fdt_setprop_inplace_namelen_partial(void *fdt, int nodeoffset, const char *name, int namelen,
                                        uint32_t idx, const void *val, int len);
int fdt_setprop_inplace(void *fdt, int nodeoffset, const char *name, const void *val, int len);
static inline int fdt_setprop_inplace_u32(void *fdt, int nodeoffset, const char *name,
                                          uint32_t val)
{
    fdt32_t tmp = cpu_to_fdt32(val);
    return fdt_setprop_inplace(fdt, nodeoffset, name, &tmp, sizeof(tmp));
}
static inline int fdt_setprop_inplace_u64(void *fdt, int nodeoffset, const char *name,
                                          uint64_t val)
{
    fdt64_t tmp = cpu_to_fdt64(val);
    return fdt_setprop_inplace(fdt, nodeoffset, name, &tmp, sizeof(tmp));
}
static inline int fdt_setprop_inplace_cell(void *fdt, int nodeoffset, const char *name,
                                           uint32_t val)
{
    return fdt_setprop_inplace_u32(fdt, nodeoffset, name, val);
}

// Read-write functions. The tree occupies its whole totalsize; edits grow
// into the free space between the strings block's end and totalsize.
int fdt_create_empty_tree(void *buf, int bufsize);
// Copies fdt into buf as a version-17 tree of bufsize bytes.
int fdt_open_into(const void *fdt, void *buf, int bufsize);
// Closes the gaps between blocks and shrinks totalsize to the content.
int fdt_pack(void *fdt);
int fdt_del_mem_rsv(void *fdt, int n);
int fdt_setprop_placeholder(void *fdt, int nodeoffset, const char *name, int len,
                            void **prop_data);
int fdt_setprop(void *fdt, int nodeoffset, const char *name, const void *val, int len);
static inline int fdt_setprop_u32(void *fdt, int nodeoffset, const char *name, uint32_t val)
{
    fdt32_t tmp = cpu_to_fdt32(val);
    return fdt_setprop(fdt, nodeoffset, name, &tmp, sizeof(tmp));
}
static inline int fdt_setprop_u64(void *fdt, int nodeoffset, const char *name, uint64_t val)
{
    fdt64_t tmp = cpu_to_fdt64(val);
    return fdt_setprop(fdt, nodeoffset, name, &tmp, sizeof(tmp));
}
static inline int fdt_setprop_cell(void *fdt, int nodeoffset, const char *name, uint32_t val)
{
    return fdt_setprop_u32(fdt, nodeoffset, name, val);
}
#define fdt_setprop_string(fdt, nodeoffset, name, str) \
    fdt_setprop((fdt), (nodeoffset), (name), (str), (int)strlen(str) + 1)
#define fdt_setprop_empty(fdt, nodeoffset, name) fdt_setprop((fdt), (nodeoffset), (name), NULL, 0)
int fdt_add_subnode_namelen(void *fdt, int parentoffset, const char *name, int namelen);
int fdt_add_subnode(void *fdt, int parentoffset, const char *name);

#ifdef __cplusplus
}
#endif
