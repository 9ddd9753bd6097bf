// One libfdt behind the common table. Built twice: with FDT_OPS_PROJECT
// against the project's library (lib/fdt's header comes first on the include
// path and renames its functions), and without it against Debian's libfdt,
// in a target that sees nothing of lib/fdt.
#include "fdt_ops.h"
#include <libfdt.h>

#ifdef FDT_OPS_PROJECT
#define OPS_TABLE project_fdt
#define OPS_NAME "project"
#else
#define OPS_TABLE system_fdt
#define OPS_NAME "system"
#endif

namespace {
const void *get_property(const void *fdt, int node, const char *name, int *lenp)
{
    return fdt_get_property(fdt, node, name, lenp);
}
const void *get_property_by_offset(const void *fdt, int offset, int *lenp)
{
    return fdt_get_property_by_offset(fdt, offset, lenp);
}
int setprop_u64(void *fdt, int node, const char *name, uint64_t val)
{
    return fdt_setprop_u64(fdt, node, name, val);
}
int setprop_inplace_u64(void *fdt, int node, const char *name, uint64_t val)
{
    return fdt_setprop_inplace_u64(fdt, node, name, val);
}
} // namespace

const FdtOps OPS_TABLE = {
    OPS_NAME,
    fdt_check_header,
    fdt_offset_ptr,
    fdt_next_tag,
    fdt_next_node,
    fdt_move,
    fdt_get_string,
    fdt_string,
    fdt_num_mem_rsv,
    fdt_get_mem_rsv,
    fdt_subnode_offset,
    fdt_subnode_offset_namelen,
    fdt_path_offset,
    fdt_path_offset_namelen,
    fdt_get_name,
    fdt_first_property_offset,
    fdt_next_property_offset,
    get_property_by_offset,
    get_property,
    fdt_getprop_by_offset,
    fdt_getprop,
    fdt_getprop_namelen,
    fdt_setprop_inplace,
    fdt_setprop_inplace_namelen_partial,
    fdt_create_empty_tree,
    fdt_open_into,
    fdt_pack,
    fdt_del_mem_rsv,
    fdt_setprop,
    setprop_u64,
    setprop_inplace_u64,
    fdt_add_subnode,
    fdt_add_subnode_namelen,
};
