// Edits in place: values overwritten without changing any length.
#include "libfdt.h"

#include "libfdt_internal.h"

// Looks the property up by name and copies into its bytes in the tree; the whole-value form checks
// the length, then calls the partial form with index 0.
int fdt_setprop_inplace_namelen_partial(void *fdt, int nodeoffset, const char *name, int namelen,
                                        uint32_t idx, const void *val, int len)
{
    int proplen;
    void *propval = fdt_getprop_namelen_w(fdt, nodeoffset, name, namelen, &proplen);
    if (!propval)
        return proplen;
    if (len < 0)
        return -FDT_ERR_BADVALUE;
    // Summed in 64 bits so a large idx cannot wrap: 0xfffffffc plus 8 gives 0x100000004, not 4.
    if (static_cast<uint64_t>(static_cast<uint32_t>(proplen)) < static_cast<uint64_t>(idx) + static_cast<uint32_t>(len))
        return -FDT_ERR_NOSPACE;

    memcpy(static_cast<char *>(propval) + idx, val, static_cast<size_t>(len));
    return 0;
}

int fdt_setprop_inplace(void *fdt, int nodeoffset, const char *name, const void *val, int len)
{
    int proplen;
    const void *propval = fdt_getprop(fdt, nodeoffset, name, &proplen);
    if (!propval)
        return proplen;
    // Shorter values fail too, as the partial write would accept them and leave old bytes at the
    // end.
    if (proplen != len)
        return -FDT_ERR_NOSPACE;
    return fdt_setprop_inplace_namelen_partial(fdt, nodeoffset, name, static_cast<int>(strlen(name)), 0,
                                               val, len);
}
