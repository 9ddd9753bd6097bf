// scratch_alloc and scratch_release over the globals named by offset_table.
#include "scratch_heap.h"

#include "boot_image.h"

namespace {

template <typename T>
T &global(int slot) {
    // The slot holds the variable's address, not its value, so the table must be fixed up first.
    return *reinterpret_cast<T *>(offset_table[slot]);
}

}  // namespace

extern "C" void *scratch_alloc(int32_t size) {
    if (size < 0)
        return nullptr;
    uintptr_t &cursor = global<uintptr_t>(SLOT_SCRATCH_CURSOR);
    // A cursor of 0 means nothing has been allocated yet.
    const uintptr_t start = cursor != 0 ? cursor : global<uintptr_t>(SLOT_SCRATCH_START);
    uintptr_t next = 0;
    uintptr_t block = 0;
    const bool fits = scratch::bump<uintptr_t>(start, size, global<uintptr_t>(SLOT_SCRATCH_END), next, block);
    // Stored even on failure: the cursor then lies at or past the end, so later requests fail too
    // until the live count returns to 0.
    cursor = next;
    if (!fits)
        return nullptr;
    global<int32_t>(SLOT_SCRATCH_LIVE) += 1;
    return reinterpret_cast<void *>(block);
}

extern "C" void scratch_release(void *) {
    int32_t &live = global<int32_t>(SLOT_SCRATCH_LIVE);
    live -= 1;
    if (live == 0)
        global<uintptr_t>(SLOT_SCRATCH_CURSOR) = global<uintptr_t>(SLOT_SCRATCH_START);
}
