/*
 * Hands the loader's start_from_uefi call to the hook a test stored, and traps if that hook
 * returns.
 */
#include "start_up_path.h"

#include "uefi_handover.h"

namespace fake {
void (*start_up_path)(uintptr_t destination, const void *tree, uint32_t tree_size) = nullptr;
} // namespace fake

extern "C" void start_from_uefi(uintptr_t destination, const void *tree, uint32_t tree_size)
{
    if (fake::start_up_path != nullptr)
        fake::start_up_path(destination, tree, tree_size);
    __builtin_trap();
}
