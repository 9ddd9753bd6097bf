// The whole UEFI entry on a richly furnished fake machine: one clean boot to
// the hand-over, then one boot per firmware call of the clean boot with that
// call failing. Every boot ends at the hand-over or returns an error, and
// holds no more than it may.
#include <gtest/gtest.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "entry.h"
#include "exit_boot_services.h"
#include "fake_cpu.h"
#include "fake_firmware.h"
#include "firmware.h"
#include "graphics_request.h"
#include "kernel_placement.h"
#include "libfdt.h"
#include "loader_memory.h"
#include "loader_options.h"
#include "processor_checks.h"
#include "start_up_path.h"
#include "test_support.h"

using fake::FakeFirmware;
using fake::service;

namespace {

// The hand-over as the start-up path would receive it; reaching it ends the
// boot, which jumps back to the test waiting for it.
struct handover_record {
    bool reached;
    uintptr_t destination;
    const void *tree;
    uint32_t tree_size;
};
handover_record handover;
std::jmp_buf handover_return;

void observe_handover(uintptr_t destination, const void *tree, uint32_t tree_size)
{
    handover = {true, destination, tree, tree_size};
    std::longjmp(handover_return, 1);
}

} // namespace

namespace {

// One firmware call: the service and its number among that service's calls.
struct call {
    service which;
    unsigned nth;
};

struct outcome {
    bool booted;
    EFI_STATUS status; // when it returned
};

// Runs the entry to its return or to the hand-over.
outcome run_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table)
{
    handover = {};
    fake::start_up_path = observe_handover;
    static EFI_STATUS status;
    status = EFI_SUCCESS;
    if (setjmp(handover_return) == 0) {
        status = uefi_image_entry(image, system_table);
        fake::start_up_path = nullptr;
        return {false, status};
    }
    fake::start_up_path = nullptr;
    return {true, EFI_SUCCESS};
}

using test_support::reset_loader_globals;

// A small sound tree with one node beside the root's properties.
std::vector<uint8_t> board_tree()
{
    std::vector<uint8_t> tree(1024);
    EXPECT_EQ(fdt_create_empty_tree(tree.data(), (int)tree.size()), 0);
    EXPECT_EQ(fdt_setprop(tree.data(), 0, "model", "tavro,test-board", 17), 0);
    int memory = fdt_add_subnode(tree.data(), 0, "memory@40000000");
    EXPECT_GE(memory, 0);
    EXPECT_EQ(fdt_setprop(tree.data(), memory, "device_type", "memory", 7), 0);
    EXPECT_EQ(fdt_pack(tree.data()), 0);
    tree.resize(fdt_totalsize(tree.data()));
    return tree;
}

// Memory whose release the firmware refused stays allocated through no
// fault of the loader's.
std::vector<uint64_t> refused_releases;
EFI_FREE_POOL firmware_free_pool;
EFI_FREE_PAGES firmware_free_pages;

EFI_STATUS EFIAPI recording_free_pool(VOID *buffer)
{
    EFI_STATUS status = firmware_free_pool(buffer);
    if (EFI_ERROR(status))
        refused_releases.push_back(reinterpret_cast<uintptr_t>(buffer));
    return status;
}

EFI_STATUS EFIAPI recording_free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages)
{
    EFI_STATUS status = firmware_free_pages(memory, pages);
    if (EFI_ERROR(status))
        refused_releases.push_back(memory);
    return status;
}

// How the initrd and the device tree reach the loader, and further options;
// a bare machine has neither, no devices and no options at all.
enum class furnishing { providers, files, bare };
struct setup {
    furnishing how;
    std::u16string extra_options;
};

// The machine: TPM with a SHA-1 log, RNG and a seed variable, a graphics
// adapter with two modes, PCI bridge and device, runtime-properties table,
// and the initrd and tree from firmware providers or from files; or, bare,
// only the firmware's memory, tables and console.
class Machine {
public:
    explicit Machine(const setup &with) : fw(small_arena())
    {
        reset_loader_globals();
        refused_releases.clear();
        firmware_free_pool = fw.boot_services()->FreePool;
        firmware_free_pages = fw.boot_services()->FreePages;
        fw.boot_services()->FreePool = recording_free_pool;
        fw.boot_services()->FreePages = recording_free_pages;
        tree = board_tree();
        if (with.how == furnishing::bare) {
            image = fw.add_loaded_image(u"");
            return;
        }

        fake::fake_tcg2 &tpm = fw.add_tcg2();
        tpm.supported_formats = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
        tpm.capability.SupportedEventLogs = tpm.supported_formats;
        std::vector<uint8_t> log(36, 0);
        log[4] = 8;
        log[28] = 4;
        void *at = fw.firmware_alloc(log.size());
        memcpy(at, log.data(), log.size());
        tpm.log_location = tpm.log_last_entry = reinterpret_cast<uintptr_t>(at);

        fw.add_rng();
        fw.set_variable(u"RandomSeed", seed_table_guid,
                        EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, std::vector<uint8_t>(16, 0x3c));

        fake::fake_gop &gop = fw.add_gop();
        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION small{}, large{};
        small.HorizontalResolution = 640;
        small.VerticalResolution = 480;
        small.PixelsPerScanLine = 640;
        large.HorizontalResolution = 1280;
        large.VerticalResolution = 1024;
        large.PixelsPerScanLine = 1280;
        gop.set_modes({small, large}, 0);

        fake::fake_pci_io &bridge = fw.add_pci_io();
        bridge.config[PCI_COMMAND] = 0x07;
        bridge.config[PCI_CLASS] = 0x04;
        bridge.config[PCI_CLASS + 1] = 0x06;
        fake::fake_pci_io &nic = fw.add_pci_io();
        nic.bus = 1;
        nic.config[PCI_COMMAND] = 0x06;
        nic.config[PCI_CLASS + 1] = 0x02;

        static EFI_RT_PROPERTIES_TABLE properties = {EFI_RT_PROPERTIES_TABLE_VERSION, 8, EFI_RT_SUPPORTED_ALL};
        fw.add_config_table(EFI_RT_PROPERTIES_TABLE_GUID, &properties);

        std::u16string options = u"root=/dev/vda video=efifb:auto efi=disable_early_pci_dma";
        EFI_HANDLE device = nullptr;
        options += with.extra_options;
        if (with.how == furnishing::providers) {
            void *copy = fw.firmware_alloc(tree.size());
            memcpy(copy, tree.data(), tree.size());
            fw.add_config_table(EFI_DTB_TABLE_GUID, copy);
            fw.add_initrd_provider(std::vector<uint8_t>(2 * EFI_PAGE_SIZE + 5, 0x5a));
        } else {
            fake::fake_file_system &volume = fw.add_file_system(&device);
            volume.files[u"initrd.img"] = std::vector<uint8_t>(EFI_PAGE_SIZE + 9, 0x5a);
            volume.files[u"board.dtb"] = tree;
            fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, EFI_VARIABLE_BOOTSERVICE_ACCESS, {0});
            fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, EFI_VARIABLE_BOOTSERVICE_ACCESS, {0});
            options += u" initrd=initrd.img dtb=board.dtb";
        }
        image = fw.add_loaded_image(options, device);
        command_line = fake::utf8(options);
    }

    ~Machine() { reset_loader_globals(); }

    // Records every call from here on, in order.
    void trace(std::vector<call> *calls)
    {
        for (unsigned s = 0; s < static_cast<unsigned>(service::count); s++) {
            service which = static_cast<service>(s);
            unsigned base = fw.calls(which);
            fw.after_call(which, [calls, which, base](unsigned n, EFI_STATUS) { calls->push_back({which, n - base}); });
        }
    }

    outcome boot() { return run_entry(image, fw.system_table()); }

    // What is held apart from the installed tables, the pages an installed
    // initrd_table describes and the command line: these pass to the
    // system image (or, on a failed boot, stay as the firmware's business).
    std::vector<fake::allocation> unexplained()
    {
        std::vector<uint64_t> tables;
        for (UINTN i = 0; i < fw.config_table_count(); i++)
            tables.push_back(reinterpret_cast<uintptr_t>(fw.system_table()->ConfigurationTable[i].VendorTable));
        uint64_t initrd_base = ~0ull, initrd_end = 0;
        if (auto *initrd = static_cast<const uint32_t *>(fw.config_table(TAVRO_EFI_INITRD_MEDIA_GUID))) {
            initrd_base = initrd[0];
            initrd_end = uint64_t(initrd[0]) + initrd[1];
        }
        std::vector<fake::allocation> left;
        for (const fake::allocation &a : fw.live_allocations()) {
            bool table = std::find(tables.begin(), tables.end(), a.start) != tables.end();
            bool initrd = !a.pool && a.start == initrd_base && a.start + a.pages * EFI_PAGE_SIZE >= initrd_end;
            bool line = a.pool && a.type == EfiLoaderData && a.pool_size == command_line.size() + 1 &&
                        memcmp(reinterpret_cast<const void *>(a.start), command_line.c_str(), a.pool_size) == 0;
            bool refused = std::any_of(refused_releases.begin(), refused_releases.end(), [&](uint64_t at) {
                return at >= a.start && at < a.start + a.pages * EFI_PAGE_SIZE;
            });
            if (!table && !initrd && !line && !refused)
                left.push_back(a);
        }
        return left;
    }

    FakeFirmware fw;
    EFI_HANDLE image = nullptr;
    std::vector<uint8_t> tree;
    std::string command_line;

private:
    static constexpr uint32_t PCI_COMMAND = 0x04;
    static constexpr uint32_t PCI_CLASS = 0x0a;

    static fake::options small_arena()
    {
        fake::options o;
        o.arena_bytes = 64ull << 20;
        return o;
    }
};

std::string describe(const fake::allocation &a)
{
    std::ostringstream s;
    s << (a.pool ? "pool " : "pages ") << std::hex << "0x" << a.start << std::dec << " type " << a.type;
    if (a.pool)
        s << " size " << a.pool_size;
    else
        s << " pages " << a.pages;
    return s.str();
}

// A successful boot: the reservation and the tree are handed over; beside
// the tables, the initrd and the command line only the runtime map buffer
// (pool) and a "dtb=" file buffer (pages) are left behind.
void expect_sound_handover(Machine &m, furnishing how)
{
    const bool dtb_file = how == furnishing::files;
    FakeFirmware &fw = m.fw;
    ASSERT_TRUE(handover.reached);
    EXPECT_TRUE(fw.boot_services_exited());

    // Destination 0x8000 past kernel_base, the 32 MiB from kernel_base + 0x3000.
    uint64_t reserve = handover.destination - (KERNEL_IMAGE_OFFSET - KERNEL_RESERVE_OFFSET);
    EXPECT_EQ(handover.destination % KERNEL_BASE_ALIGN, KERNEL_IMAGE_OFFSET);
    ASSERT_EQ(fdt_check_header(handover.tree), 0);
    EXPECT_EQ(handover.tree_size, fdt_totalsize(handover.tree));
    int chosen = fdt_path_offset(handover.tree, "/chosen");
    ASSERT_GE(chosen, 0);
    const char *bootargs = static_cast<const char *>(fdt_getprop(handover.tree, chosen, "bootargs", nullptr));
    if (how == furnishing::bare) {
        EXPECT_EQ(bootargs, nullptr) << "an empty command line gives no bootargs";
        EXPECT_NE(fdt_getprop(handover.tree, 0, "#address-cells", nullptr), nullptr) << "not an empty tree";
    } else {
        ASSERT_NE(bootargs, nullptr);
        EXPECT_EQ(std::string(bootargs), m.command_line);
        EXPECT_NE(fdt_getprop(handover.tree, 0, "model", nullptr), nullptr) << "the board's tree was not used";
    }

    auto is_reservation = [&](const fake::allocation &a) {
        return !a.pool && a.start <= reserve && a.start + a.pages * EFI_PAGE_SIZE >= reserve + KERNEL_RESERVE_SIZE;
    };
    auto is_tree = [&](const fake::allocation &a) {
        return !a.pool && a.start == reinterpret_cast<uintptr_t>(handover.tree) && a.pages == 512;
    };
    std::vector<fake::allocation> live = fw.live_allocations();
    EXPECT_TRUE(std::any_of(live.begin(), live.end(), is_reservation)) << "kernel reservation not held";
    EXPECT_TRUE(std::any_of(live.begin(), live.end(), is_tree)) << "device tree pages not held";

    unsigned pool_left = 0, pages_left = 0;
    for (const fake::allocation &a : m.unexplained()) {
        if (is_reservation(a) || is_tree(a))
            continue;
        if (a.pool && a.type == EfiLoaderData)
            pool_left++;
        else if (!a.pool && a.type == EfiLoaderData && dtb_file)
            pages_left++;
        else
            ADD_FAILURE() << "left behind: " << describe(a);
    }
    EXPECT_LE(pool_left, no_virtual_map ? 0u : 1u) << "more than the runtime map buffer";
    EXPECT_LE(pages_left, 1u) << "more than the dtb= file";
}

// A failed boot: an error status, reported, under boot services, and
// nothing held beyond the tables, the initrd and the command line. A boot
// that failed after calling ExitBootServices returns EFI_LOAD_ERROR and
// writes and frees nothing from that call on (the firmware records any
// boot service but GetMemoryMap and ExitBootServices as a violation).
void expect_clean_failure(Machine &m, EFI_STATUS status, EFI_STATUS injected, size_t console_at_exit,
                          const std::string &where)
{
    FakeFirmware &fw = m.fw;
    SCOPED_TRACE(where);
    EXPECT_TRUE(EFI_ERROR(status));
    EXPECT_FALSE(fw.boot_services_exited());
    if (fw.calls(service::ExitBootServices) > 0) {
        EXPECT_EQ(status, EFI_LOAD_ERROR) << std::hex << status;
        EXPECT_EQ(fw.console_units().size(), console_at_exit) << "written after ExitBootServices";
        return;
    }
    // The injected status itself, or one that the loader produces for it.
    EXPECT_TRUE(status == injected || status == EFI_LOAD_ERROR || status == EFI_OUT_OF_RESOURCES ||
                status == EFI_NOT_FOUND)
        << std::hex << status;
    EXPECT_NE(fw.console_text().find("EFI stub: ERROR: "), std::string::npos);
    EXPECT_EQ(fw.config_table(display_info_table_guid), nullptr);
    for (const fake::allocation &a : m.unexplained())
        ADD_FAILURE() << "left behind: " << describe(a);
}

// Statuses a failing service answers with; GetMemoryMap also as if the map
// had grown, ExitBootServices also as if the key had gone stale.
std::vector<EFI_STATUS> plausible_failures(service s)
{
    switch (s) {
    case service::AllocatePages:
    case service::AllocatePool:
        return {EFI_OUT_OF_RESOURCES};
    case service::GetMemoryMap:
        return {EFI_DEVICE_ERROR, EFI_BUFFER_TOO_SMALL};
    case service::ExitBootServices:
        return {EFI_DEVICE_ERROR, EFI_INVALID_PARAMETER};
    case service::HandleProtocol:
    case service::LocateHandle:
    case service::LocateProtocol:
    case service::LocateDevicePath:
    case service::GetVariable:
        return {EFI_NOT_FOUND};
    default:
        return {EFI_DEVICE_ERROR};
    }
}

void sweep(const setup &with)
{
    std::vector<call> calls;
    {
        Machine m(with);
        m.trace(&calls);
        outcome clean = m.boot();
        ASSERT_TRUE(clean.booted) << "clean boot returned " << std::hex << clean.status << "\n"
                                  << m.fw.console_text();
        expect_sound_handover(m, with.how);
        EXPECT_TRUE(m.fw.violations().empty()) << m.fw.violations().front();
        std::string console = m.fw.console_text();
        EXPECT_NE(console.find("EFI stub: Booting Tavro Kernel...\r\n"), std::string::npos) << console;
        EXPECT_NE(console.find("EFI stub: Exiting boot services...\r\n"), std::string::npos) << console;
        EXPECT_EQ(console.find("ERROR"), std::string::npos) << console;
        std::vector<EFI_GUID> tables = {processor_state_table_guid, memreserve_config_table_guid,
                                        saved_memory_map_table_guid};
        if (with.how != furnishing::bare)
            tables.insert(tables.end(), {display_info_table_guid, tpm_log_table_guid, TAVRO_EFI_INITRD_MEDIA_GUID,
                                         seed_table_guid});
        for (const EFI_GUID &guid : tables)
            EXPECT_NE(m.fw.config_table(guid), nullptr);
        // The firmware's own: the runtime properties and, with providers, the tree.
        size_t firmware_tables = with.how == furnishing::bare ? 0 : with.how == furnishing::files ? 1 : 2;
        EXPECT_EQ(m.fw.config_table_count(), tables.size() + firmware_tables);
    }
    ASSERT_GT(calls.size(), 20u) << "the clean boot barely touched the firmware";

    std::map<std::string, unsigned> booted, failed;
    for (size_t i = 0; i < calls.size(); i++) {
        const call &c = calls[i];
        for (EFI_STATUS injected : plausible_failures(c.which)) {
            std::ostringstream where;
            where << "call " << i + 1 << ": " << fake::service_name(c.which) << " #" << c.nth << " fails with 0x"
                  << std::hex << injected;
            Machine m(with);
            m.fw.fail_call(c.which, c.nth, injected);
            size_t console_at_exit = 0;
            m.fw.after_call(service::ExitBootServices, [&](unsigned n, EFI_STATUS) {
                if (n == 1)
                    console_at_exit = m.fw.console_units().size();
            });
            outcome o = m.boot();
            EXPECT_GE(m.fw.calls(c.which), c.nth) << where.str() << ": the boot took another road before it";
            if (o.booted) {
                SCOPED_TRACE(where.str());
                expect_sound_handover(m, with.how);
                booted[fake::service_name(c.which)]++;
            } else {
                expect_clean_failure(m, o.status, injected, console_at_exit, where.str());
                failed[fake::service_name(c.which)]++;
            }
            EXPECT_TRUE(m.fw.violations().empty()) << where.str() << ": " << m.fw.violations().front();
            if (::testing::Test::HasFailure())
                return;
        }
    }
    // Fatal and optional steps both occur.
    EXPECT_FALSE(booted.empty());
    EXPECT_FALSE(failed.empty());
}

} // namespace

TEST(FaultSweep, EveryFirmwareCallFailingOnceWithProvidersOfInitrdAndTree)
{
    sweep({furnishing::providers, u""});
}

TEST(FaultSweep, EveryFirmwareCallFailingOnceWithInitrdAndTreeFiles)
{
    sweep({furnishing::files, u""});
}

TEST(FaultSweep, EveryFirmwareCallFailingOnceOnABareMachine)
{
    sweep({furnishing::bare, u""});
}

TEST(FaultSweep, EveryFirmwareCallFailingOnceWithoutVirtualMapAndWithDebugMessages)
{
    sweep({furnishing::providers, u" efi=novamap,debug"});
}
