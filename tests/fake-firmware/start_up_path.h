// The start-up path as host test binaries link it: the loader's call of
// start_from_uefi lands here. A test that boots to the hand-over sets
// start_up_path to observe it; that function must not return (it throws or
// jumps back to the test). Unset, the hand-over traps.
#pragma once

#include <cstdint>

namespace fake {
extern void (*start_up_path)(uintptr_t destination, const void *tree, uint32_t tree_size);
} // namespace fake
