// scratch_heap: the bump allocator from which the XZ decoder takes its state.
//
// Blocks are handed out in address order, 8-byte aligned, without per-block
// bookkeeping; the heap is free again once every block handed out has been
// released (scratch_live back to 0). The globals live in the start-up path's
// zero-initialised data and are reached through offset_table.
#pragma once

#include <stdint.h>

extern "C" {
// Allocation hook of the XZ decoder: a block of `size` bytes, or null when
// size is negative or the block would reach the end of the heap.
void *scratch_alloc(int32_t size);
// Release hook of the XZ decoder; the block itself is not looked at.
void scratch_release(void *block);
}

namespace scratch {

// One bump of the cursor: `cursor` is the current cursor (already defaulted to
// the heap start), `end` the heap end (0: no bound). Sets `next` to the
// cursor's new value and `block` to the block; false when the block does not fit.
// Address arithmetic that would wrap saturates, so a failed allocation always
// leaves the cursor at or past the end.
template <typename Address>
constexpr bool bump(Address cursor, int32_t size, Address end, Address &next, Address &block) {
    const Address max = ~Address(0);
    if (size < 0 || cursor > max - 7) {
        next = max;
        return false;
    }
    block = (cursor + 7) & ~Address(7);
    const Address length = static_cast<Address>(static_cast<uint32_t>(size));
    if (block > max - length) {
        next = max;
        return false;
    }
    next = block + length;
    return end == 0 || next < end;
}

}  // namespace scratch
