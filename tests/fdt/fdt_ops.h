// One table of the tree functions per implementation, so that the tests
// drive the project's library and the system's libfdt through the same
// calls. Each table is filled in a translation unit that sees only its
// own libfdt.h.
#pragma once

#include <stdint.h>

// Holds one function pointer per tree call, so a test written against a table runs unchanged on
// either implementation. The table keeps no state: the tree is passed to each call that works on
// one, and offsets returned by next_node or subnode_offset are what the node parameters expect.
// move and open_into take a const tree and write their result to buf. library_ops.cpp fills the
// table by position, and neighbours such as get_property and getprop share a type, so a swapped
// pair would still compile; keep both orders equal.
struct FdtOps {
    const char *name;
    int (*check_header)(const void *fdt);
    const void *(*offset_ptr)(const void *fdt, int offset, unsigned int len);
    uint32_t (*next_tag)(const void *fdt, int offset, int *nextoffset);
    int (*next_node)(const void *fdt, int offset, int *depth);
    int (*move)(const void *fdt, void *buf, int bufsize);
    const char *(*get_string)(const void *fdt, int stroffset, int *lenp);
    const char *(*string)(const void *fdt, int stroffset);
    int (*num_mem_rsv)(const void *fdt);
    int (*get_mem_rsv)(const void *fdt, int n, uint64_t *address, uint64_t *size);
    int (*subnode_offset)(const void *fdt, int parent, const char *name);
    int (*subnode_offset_namelen)(const void *fdt, int parent, const char *name, int namelen);
    int (*path_offset)(const void *fdt, const char *path);
    int (*path_offset_namelen)(const void *fdt, const char *path, int namelen);
    const char *(*get_name)(const void *fdt, int node, int *lenp);
    int (*first_property_offset)(const void *fdt, int node);
    int (*next_property_offset)(const void *fdt, int offset);
    // Leads to the property's record in the tree, not to its value as getprop_by_offset does. The
    // record type belongs to each libfdt.h, hence void here.
    const void *(*get_property_by_offset)(const void *fdt, int offset, int *lenp);
    const void *(*get_property)(const void *fdt, int node, const char *name, int *lenp);
    const void *(*getprop_by_offset)(const void *fdt, int offset, const char **namep, int *lenp);
    const void *(*getprop)(const void *fdt, int node, const char *name, int *lenp);
    const void *(*getprop_namelen)(const void *fdt, int node, const char *name, int namelen,
                                   int *lenp);
    int (*setprop_inplace)(void *fdt, int node, const char *name, const void *val, int len);
    int (*setprop_inplace_partial)(void *fdt, int node, const char *name, int namelen,
                                   uint32_t idx, const void *val, int len);
    int (*create_empty_tree)(void *buf, int bufsize);
    int (*open_into)(const void *fdt, void *buf, int bufsize);
    int (*pack)(void *fdt);
    int (*del_mem_rsv)(void *fdt, int n);
    int (*setprop)(void *fdt, int node, const char *name, const void *val, int len);
    int (*setprop_u64)(void *fdt, int node, const char *name, uint64_t val);
    int (*setprop_inplace_u64)(void *fdt, int node, const char *name, uint64_t val);
    int (*add_subnode)(void *fdt, int parent, const char *name);
    int (*add_subnode_namelen)(void *fdt, int parent, const char *name, int namelen);
};

// These declarations also give the const tables external linkage; without them the definitions in
// library_ops.cpp would be local to that file.
extern const FdtOps project_fdt; // lib/fdt, under its host names
extern const FdtOps system_fdt;  // Debian's libfdt
