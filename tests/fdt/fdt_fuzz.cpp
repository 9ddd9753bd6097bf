// Arbitrary bytes as a device tree: every read-only walk, then edits of a
// copy opened into a larger buffer and of the bytes themselves. The address
// sanitizer checks that nothing is read or written outside the tree.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>

#include "fdt_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const FdtOps &f = project_fdt;
    size_t n = std::max<size_t>(size, 40);
    Buffer tree(n);
    if (size)
        memcpy(tree.data(), data, size);
    // The tree's buffer ends at totalsize at the latest.
    if (header_field(tree.data(), 1) > n)
        set_header_field(tree.data(), 1, static_cast<uint32_t>(n));

    trace_read_only(f, tree.data());

    // Edits chosen by the input's last bytes.
    uint8_t pick = size ? data[size - 1] : 0;
    const char *pname = property_names[pick % property_name_count];
    const char *nname = node_names[(pick >> 4) % node_name_count];
    uint8_t value[72] = {1, 2, 3, 4, 5, 6, 7, 8};
    int len = pick & 63;

    int bufsize = static_cast<int>(n) + 512;
    Buffer big(static_cast<size_t>(bufsize), 0xa5);
    if (f.open_into(tree.data(), big.data(), bufsize) == 0) {
        uint8_t *b = big.data();
        int node = 0;
        for (int i = 0; i < 8 && node >= 0; i++) {
            f.setprop(b, node, pname, value, len + i);
            f.add_subnode(b, node, nname);
            int next = f.next_node(b, node, nullptr);
            node = next >= 0 ? next : 0;
            if (next < 0)
                break;
        }
        f.setprop_u64(b, 0, "tavro,uefi-mmap-start", 0x1234);
        f.setprop_inplace_u64(b, 0, "tavro,uefi-mmap-start", 0x5678);
        for (int i = f.num_mem_rsv(b) - 1; i >= 0; i--)
            f.del_mem_rsv(b, i);
        f.pack(b);
        trace_read_only(f, b);
    }

    // The damaged bytes edited directly, within their own totalsize.
    uint8_t *t = tree.data();
    f.setprop(t, 0, pname, value, len);
    f.add_subnode(t, 0, nname);
    f.setprop_inplace(t, 0, pname, value, len);
    f.del_mem_rsv(t, 0);
    f.pack(t);
    f.open_into(t, t, static_cast<int>(n));
    f.create_empty_tree(t, static_cast<int>(n) - (pick & 7));
    return 0;
}
