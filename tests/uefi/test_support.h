// Helpers the UEFI loader's host tests share: console text as the loader
// writes it, words and device-tree property reads, the firmware's call count,
// a recorded hand-over, a LocateHandle that misreports its size, and the
// loader's globals as a boot starts.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fake_cpu.h"
#include "fake_firmware.h"
#include "graphics_request.h"
#include "libfdt.h"
#include "loader_options.h"
#include "processor_checks.h"

namespace test_support {

// A message as the loader logs it: with the "EFI stub: " prefix and every
// line ended by "\r\n".
inline std::string log_line(const std::string &text)
{
    std::string out = "EFI stub: ";
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// Console text with the carriage returns taken out.
inline std::string without_cr(const std::string &text)
{
    std::string out;
    for (char c : text)
        if (c != '\r')
            out += c;
    return out;
}

// A 32-bit word in the host's order, at any alignment.
inline uint32_t get32(const void *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// `value` as `bytes` big-endian bytes, the way a tree stores it.
inline std::vector<uint8_t> be(uint64_t value, int bytes)
{
    std::vector<uint8_t> out;
    for (int i = bytes - 1; i >= 0; i--)
        out.push_back((uint8_t)(value >> (8 * i)));
    return out;
}

// The bytes of a property; empty when the node or the property is missing.
inline std::vector<uint8_t> prop_bytes(const void *tree, const char *path, const char *name)
{
    int node = fdt_path_offset(tree, path);
    int length = 0;
    const uint8_t *value =
        node < 0 ? nullptr : static_cast<const uint8_t *>(fdt_getprop(tree, node, name, &length));
    if (value == nullptr)
        return {};
    return std::vector<uint8_t>(value, value + length);
}

// Every firmware call so far, of all services together.
inline unsigned total_calls(const fake::FakeFirmware &fw)
{
    unsigned n = 0;
    for (unsigned s = 0; s < static_cast<unsigned>(fake::service::count); s++)
        n += fw.calls(static_cast<fake::service>(s));
    return n;
}

// The hand-over to the start-up path, thrown back to the test that booted.
struct handover {
    uintptr_t destination;
    const void *tree;
    uint32_t size;
};

[[noreturn]] inline void observe_handover(uintptr_t destination, const void *tree, uint32_t size)
{
    throw handover{destination, tree, size};
}

// LocateHandle whose filling call reports another size than it wrote.
struct misreported_locate {
    static inline EFI_LOCATE_HANDLE real = nullptr;
    static inline UINTN reported_handles = 0;
    // Replaces the firmware's LocateHandle: filling calls report `reported`
    // handles.
    static void install(fake::FakeFirmware &fw, UINTN reported)
    {
        real = fw.boot_services()->LocateHandle;
        reported_handles = reported;
        fw.boot_services()->LocateHandle = call;
    }
    static EFI_STATUS EFIAPI call(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid, VOID *key, UINTN *size,
                                  EFI_HANDLE *buffer)
    {
        EFI_STATUS status = real(type, guid, key, size, buffer);
        if (status == EFI_SUCCESS && buffer)
            *size = reported_handles * sizeof(EFI_HANDLE);
        return status;
    }
};

// A processor entered in SVC mode with the MMU on, and LPAE present.
constexpr uint32_t svc_mmu_on_cpsr = 0x600001d3;
constexpr uint32_t sctlr_mmu_on = 0x00c5187d;
constexpr uint32_t lpae_mmfr0 = 0x10201105;

// The loader's globals at their initial values, the log at its most verbose.
inline void reset_loader_globals()
{
    log_threshold = 7;
    no_initrd_loading = 0;
    no_virtual_map = 0;
    stop_early_pci_dma = 0;
    mode_request = {};
    processor_state_table = nullptr;
    host_cpu_registers = {svc_mmu_on_cpsr, sctlr_mmu_on, 0, lpae_mmfr0, 0};
}

} // namespace test_support
