// The PE entry point, the command line fetch and the boot sequence, run
// whole over the fake firmware.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "boot_sequence.h"
#include "entry.h"
#include "fake_cpu.h"
#include "fake_firmware.h"
#include "firmware.h"
#include "graphics_request.h"
#include "initrd.h"
#include "kernel_placement.h"
#include "loader_options.h"
#include "processor_checks.h"
#include "test_support.h"

using fake::FakeFirmware;
using fake::service;

namespace {

// What a failed device-tree hand-over returns once it has its buffers.
constexpr EFI_STATUS handover_failure = EFI_LOAD_ERROR;

// An id_mmfr0 value that the loader's processor check turns down. Tests use it to end a boot
// early, with EFI_UNSUPPORTED and before any hand-over.
constexpr uint32_t no_lpae_mmfr0 = 0x10201103;

// The GUIDs handed to InstallConfigurationTable, in call order, with a null
// table marked as a withdrawal.
struct table_call {
    // The GUID is stored by value, so the record does not depend on how long the caller's pointer
    // stays valid.
    EFI_GUID guid;
    bool withdrawn;
};
std::vector<table_call> table_calls;
EFI_INSTALL_CONFIGURATION_TABLE real_install = nullptr;
bool refuse_memory_map_table = false;

bool same_guid(const EFI_GUID &a, const EFI_GUID &b) { return memcmp(&a, &b, sizeof a) == 0; }

EFI_STATUS EFIAPI recording_install(const EFI_GUID *guid, VOID *table)
{
    table_calls.push_back({*guid, table == nullptr});
    if (refuse_memory_map_table && table != nullptr && same_guid(*guid, saved_memory_map_table_guid))
        return EFI_OUT_OF_RESOURCES;
    return real_install(guid, table);
}

// A one-event SHA-1 log, the only format the TPM offers.
std::vector<uint8_t> sha1_log()
{
    // The 36 bytes are PCR index (4), event type (4), SHA-1 digest (20), event size (4) and the
    // four bytes of "boot". Setting the low byte of a field is enough, as the fields are
    // little-endian.
    std::vector<uint8_t> log(36, 0);
    log[4] = 8;   // EventType
    log[28] = 4;  // EventSize
    memcpy(&log[32], "boot", 4);
    return log;
}

// One fake machine with the loader's globals at their initial values.
class BootMachine {
public:
    BootMachine()
    {
        test_support::reset_loader_globals();
        table_calls.clear();
        refuse_memory_map_table = false;
        real_install = fw.boot_services()->InstallConfigurationTable;
        fw.boot_services()->InstallConfigurationTable = recording_install;
    }

    ~BootMachine()
    {
        // The streamed text is evaluated only when the check fails, so front() is never called on
        // an empty list.
        EXPECT_TRUE(fw.violations().empty()) << fw.violations().front();
        processor_state_table = nullptr;
        log_threshold = 7;
        no_virtual_map = 0;
    }

    // Every optional step has something to do: a TPM with a log, an initrd
    // provider, a random number generator and a graphics adapter.
    void furnish()
    {
        fake::fake_tcg2 &tpm = fw.add_tcg2();
        // The offered format and the advertised capability must agree, as the loader may ask for
        // either.
        tpm.supported_formats = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
        tpm.capability.SupportedEventLogs = tpm.supported_formats;
        std::vector<uint8_t> log = sha1_log();
        void *at = fw.firmware_alloc(log.size());
        memcpy(at, log.data(), log.size());
        // With a single event the last entry starts where the log starts, so both addresses are
        // the same.
        tpm.log_location = tpm.log_last_entry = reinterpret_cast<uintptr_t>(at);

        // 12305 bytes, deliberately not a whole number of pages: the initrd needs a fourth page of
        // which only 17 bytes are used.
        fw.add_initrd_provider(std::vector<uint8_t>(3 * 4096 + 17, 0xa5));
        fw.add_rng();
        fake::fake_gop &gop = fw.add_gop();
        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION mode{};
        mode.HorizontalResolution = 1024;
        mode.VerticalResolution = 768;
        mode.PixelFormat = PixelBlueGreenRedReserved8BitPerColor;
        mode.PixelsPerScanLine = 1024;
        // Mode 0, the only one, is also the current mode, so there is a usable mode without a
        // switch.
        gop.set_modes({mode}, 0);
    }

    // The hand-over fails before ExitBootServices (the final memory map's
    // table is refused), so that the sequence returns under boot services.
    void fail_hand_over() { refuse_memory_map_table = true; }

    // Runs the real entry point with the given load options. It returns only if the boot fails
    // somewhere, which is why the callers arrange a failure first.
    EFI_STATUS boot(const std::u16string &options)
    {
        image = fw.add_loaded_image(options);
        return uefi_image_entry(image, fw.system_table());
    }

    // What the loader holds apart from the installed configuration tables
    // and the memory that a published initrd_table describes.
    std::vector<fake::allocation> held_beyond_tables()
    {
        // Collects the table addresses first, then filters the live allocations against them. A
        // block counts as a table only if the table starts exactly at its beginning.
        std::vector<uintptr_t> tables;
        for (UINTN i = 0; i < fw.config_table_count(); i++)
            tables.push_back(reinterpret_cast<uintptr_t>(fw.system_table()->ConfigurationTable[i].VendorTable));
        uint64_t initrd_start = 0, initrd_end = 0;
        // The record's two words are the initrd's address and size. The start is rounded down to a
        // page and the end is kept exact: 5000 bytes at 0x48000000 end at 0x48001388.
        if (auto *initrd = static_cast<const uint32_t *>(fw.config_table(TAVRO_EFI_INITRD_MEDIA_GUID))) {
            initrd_start = initrd[0] & ~uint64_t(EFI_PAGE_SIZE - 1);
            initrd_end = initrd[0] + uint64_t(initrd[1]);
        }
        std::vector<fake::allocation> held;
        for (const fake::allocation &a : fw.live_allocations()) {
            if (std::find(tables.begin(), tables.end(), a.start) != tables.end())
                continue;
            // A page range is excused only if it starts at the initrd's page and reaches its end.
            // In the example two pages suffice; a range elsewhere, or one too short, is reported
            // as held.
            if (!a.pool && a.start == initrd_start && a.start + a.pages * EFI_PAGE_SIZE >= initrd_end)
                continue;
            held.push_back(a);
        }
        return held;
    }

    // Only the command line, which a failed boot leaves allocated.
    void expect_only_command_line_held(const char *text)
    {
        // The assertion on the count protects the access to held[0]. It leaves this helper only;
        // the calling test goes on.
        std::vector<fake::allocation> held = held_beyond_tables();
        ASSERT_EQ(held.size(), 1u);
        EXPECT_TRUE(held[0].pool);
        EXPECT_EQ(held[0].type, (uint32_t)EfiLoaderData);
        EXPECT_STREQ(reinterpret_cast<const char *>(held[0].start), text);
    }

    bool installed_in_order(const std::vector<EFI_GUID> &expected) const
    {
        // Withdrawals are skipped, so a table that was installed and later removed still has its
        // place in the order.
        std::vector<EFI_GUID> seen;
        for (const table_call &c : table_calls)
            if (!c.withdrawn)
                seen.push_back(c.guid);
        // The sizes are compared first because std::equal() with a single end would read past a
        // shorter expected list. The match is exact: an additional or repeated table makes it
        // fail.
        return seen.size() == expected.size() &&
               std::equal(seen.begin(), seen.end(), expected.begin(), same_guid);
    }

    bool withdrawn(const EFI_GUID &guid) const
    {
        return std::any_of(table_calls.begin(), table_calls.end(),
                           [&](const table_call &c) { return c.withdrawn && same_guid(c.guid, guid); });
    }

    FakeFirmware fw;
    EFI_HANDLE image = nullptr;
};

// Gives a TEST_F one machine for the whole test. Tests that go through rows make a BootMachine per
// row instead, to start each from fresh globals.
class BootEntry : public ::testing::Test, public BootMachine {};

using test_support::total_calls;

} // namespace

// An accepted header lets the boot run on to the processor check, which ends it with
// EFI_UNSUPPORTED. A refused one must end with EFI_INVALID_PARAMETER before any firmware service
// is called. The first two rows differ widely in revision, size and CRC and are both accepted.
TEST_F(BootEntry, SystemTableSignatureIsTheOnlyHeaderCheck)
{
    struct {
        const char *name;
        uint64_t signature;
        uint32_t revision, header_size, crc;
        bool accepted;
    } cases[] = {
        {"right signature", EFI_SYSTEM_TABLE_SIGNATURE, 0x0002001e, sizeof(EFI_SYSTEM_TABLE), 0, true},
        {"any revision, size and CRC", EFI_SYSTEM_TABLE_SIGNATURE, 0, 0, 0xdeadbeef, true},
        {"boot services signature", EFI_BOOT_SERVICES_SIGNATURE, 0x0002001e, sizeof(EFI_SYSTEM_TABLE), 0, false},
        {"one bit off", EFI_SYSTEM_TABLE_SIGNATURE ^ (1ull << 63), 0x0002001e, sizeof(EFI_SYSTEM_TABLE), 0, false},
        {"zero", 0, 0x0002001e, sizeof(EFI_SYSTEM_TABLE), 0, false},
    };
    // The rows share one machine and overwrite its header, so the original is put back at the end.
    EFI_TABLE_HEADER original = fw.system_table()->Hdr;
    EFI_HANDLE handle = fw.add_loaded_image(u"");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fw.system_table()->Hdr = {c.signature, c.revision, c.header_size, c.crc, 0};
        fw.clear_console();
        // Without processor support the boot stops early, whatever it got.
        host_cpu_registers.id_mmfr0 = no_lpae_mmfr0;
        // Cleared in each row so that the check after the call shows this very call storing the
        // pointer. It is stored even when the signature is then refused.
        firmware_system_table = nullptr;
        // The services are counted relative to this point because the earlier rows have already
        // called some on the same machine.
        unsigned before = total_calls(fw);
        EFI_STATUS status = uefi_image_entry(handle, fw.system_table());
        EXPECT_EQ(firmware_system_table, fw.system_table());
        if (c.accepted) {
            EXPECT_EQ(status, EFI_UNSUPPORTED);
            EXPECT_NE(fw.console_text().find("Booting Tavro Kernel..."), std::string::npos);
        } else {
            EXPECT_EQ(status, EFI_INVALID_PARAMETER);
            EXPECT_EQ(fw.console_units(), u"");
            EXPECT_EQ(total_calls(fw), before);
        }
    }
    fw.system_table()->Hdr = original;
}

TEST_F(BootEntry, NullSystemTableIsRefused)
{
    EXPECT_EQ(uefi_image_entry(nullptr, nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(firmware_system_table, nullptr);
    // The refused call left this global null, so it is pointed at the machine again before the
    // teardown.
    firmware_system_table = fw.system_table();
    EXPECT_EQ(total_calls(fw), 0u);
}

// Failures up to the processor checks: the status, the messages and what
// is left allocated (the command line once it was fetched, nothing else).
TEST(BootEntryFailures, UpToTheProcessorChecks)
{
    const char *const booting = "EFI stub: Booting Tavro Kernel...\r\n";
    struct {
        const char *name;
        std::u16string options;
        std::function<void(FakeFirmware &)> arrange;
        EFI_STATUS status;
        std::vector<std::string> messages; // in order, each after the last
        bool booting_logged;
        const char *command_line; // left allocated, or null for nothing
    } cases[] = {
        {"loaded image protocol refused", u"root=/dev/vda",
         [](FakeFirmware &f) { f.fail_call(service::HandleProtocol, 1, EFI_UNSUPPORTED); }, EFI_UNSUPPORTED,
         {"EFI stub: ERROR: Failed to get loaded image protocol\r\n"}, false, nullptr},
        {"loaded image protocol without an interface", u"root=/dev/vda",
         [](FakeFirmware &f) {
             f.boot_services()->HandleProtocol = [](EFI_HANDLE, const EFI_GUID *, VOID **interface) -> EFI_STATUS {
                 *interface = nullptr;
                 return EFI_SUCCESS;
             };
         },
         EFI_LOAD_ERROR, {"EFI stub: ERROR: Failed to get loaded image protocol\r\n"}, false, nullptr},
        {"no pool for the command line", u"root=/dev/vda",
         [](FakeFirmware &f) { f.fail_call(service::AllocatePool, 1, EFI_OUT_OF_RESOURCES); }, EFI_OUT_OF_RESOURCES,
         {"EFI stub: ERROR: getting command line via LOADED_IMAGE_PROTOCOL\r\n"}, false, nullptr},
        {"command line pool refused with another status", u"",
         [](FakeFirmware &f) { f.fail_call(service::AllocatePool, 1, EFI_DEVICE_ERROR); }, EFI_OUT_OF_RESOURCES,
         {"EFI stub: ERROR: getting command line via LOADED_IMAGE_PROTOCOL\r\n"}, false, nullptr},
        {"parsing the given line fails", u"root=/dev/vda",
         [](FakeFirmware &f) { f.fail_call(service::AllocatePool, 2, EFI_DEVICE_ERROR); }, EFI_DEVICE_ERROR,
         {"EFI stub: ERROR: Failed to parse options\r\n"}, false, nullptr},
        {"parsing the built-in line fails", u"",
         [](FakeFirmware &f) { f.fail_call(service::AllocatePool, 2, EFI_OUT_OF_RESOURCES); }, EFI_OUT_OF_RESOURCES,
         {"EFI stub: ERROR: Failed to parse options\r\n"}, false, nullptr},
        {"parsing the empty line after the built-in one fails", u"",
         [](FakeFirmware &f) { f.fail_call(service::AllocatePool, 3, EFI_OUT_OF_RESOURCES); }, EFI_OUT_OF_RESOURCES,
         {"EFI stub: ERROR: Failed to parse options\r\n"}, false, nullptr},
        {"no room for the kernel", u"root=/dev/vda",
         [](FakeFirmware &f) {
             f.set_memory_map({{EfiConventionalMemory, f.firmware_region_end(), 0x2100},
                               {EfiBootServicesData, f.firmware_region_end() + 0x2100000,
                                (f.arena_end() - f.firmware_region_end() - 0x2100000) / EFI_PAGE_SIZE}});
         },
         EFI_NOT_FOUND,
         {booting, "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\r\n",
          "EFI stub: ERROR: Failed to relocate kernel\r\n"},
         true, "root=/dev/vda"},
        {"kernel pages refused", u"root=/dev/vda",
         [](FakeFirmware &f) { f.fail_call(service::AllocatePages, 1, EFI_OUT_OF_RESOURCES); }, EFI_NOT_FOUND,
         {booting, "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\r\n",
          "EFI stub: ERROR: Failed to relocate kernel\r\n"},
         true, "root=/dev/vda"},
        {"processor without LPAE", u"root=/dev/vda",
         [](FakeFirmware &) { host_cpu_registers.id_mmfr0 = no_lpae_mmfr0; }, EFI_UNSUPPORTED,
         {booting, "EFI stub: ERROR: This LPAE kernel is not supported by your CPU\r\n"}, true, "root=/dev/vda"},
        {"processor state table refused", u"",
         [](FakeFirmware &f) { f.fail_call(service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES); },
         EFI_OUT_OF_RESOURCES, {booting, "EFI stub: ERROR: install_configuration_table() failed\r\n"}, true, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        BootMachine m;
        FakeFirmware &fw = m.fw;
        c.arrange(fw);
        EXPECT_EQ(m.boot(c.options), c.status);

        std::string console = fw.console_text();
        size_t at = 0;
        for (const std::string &m : c.messages) {
            size_t found = console.find(m, at);
            EXPECT_NE(found, std::string::npos) << m << " in:\n" << console;
            at = found == std::string::npos ? at : found + m.size();
        }
        EXPECT_EQ(console.find("Booting Tavro Kernel") != std::string::npos, c.booting_logged) << console;
        if (c.command_line)
            m.expect_only_command_line_held(c.command_line);
        else
            EXPECT_TRUE(fw.live_allocations().empty());
        EXPECT_EQ(fw.live_page_ranges().size(), 0u) << "kernel reservation kept";
        EXPECT_EQ(fw.config_table_count(), 0u);
    }
}

TEST(BootSequence, EmptyLoadOptionsParseTheBuiltInLineFirst)
{
    // Pool taken before the kernel placement's first look at the memory
    // map: the command line and one copy per parse.
    struct {
        const char *name;
        std::vector<uint8_t> raw; // load options as stored
        bool no_options;
        bool size_zero; // the options are there, their size says 0
        unsigned pool_before_placement;
    } cases[] = {
        {"no load options", {}, true, false, 3},
        {"options of size 0", {'x', 0, 0, 0}, false, true, 3},
        {"a lone NUL", {0, 0}, false, false, 3},
        {"a line feed first", {'\n', 0, 'x', 0}, false, false, 3},
        {"one word", {'x', 0, 0, 0}, false, false, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        BootMachine m;
        m.image = m.fw.add_loaded_image(u"");
        EFI_LOADED_IMAGE_PROTOCOL *loaded = m.fw.loaded_image(m.image);
        if (c.no_options) {
            loaded->LoadOptions = nullptr;
            loaded->LoadOptionsSize = 0;
        } else {
            m.fw.set_raw_load_options(m.image, c.raw);
            if (c.size_zero)
                loaded->LoadOptionsSize = 0;
        }
        unsigned pool = 0;
        m.fw.after_call(service::GetMemoryMap, [&](unsigned n, EFI_STATUS) {
            if (n == 1)
                pool = m.fw.calls(service::AllocatePool);
        });
        m.fail_hand_over();
        EXPECT_EQ(uefi_image_entry(m.image, m.fw.system_table()), handover_failure);
        EXPECT_EQ(pool, c.pool_before_placement);
        EXPECT_EQ(log_threshold, 7);
        EXPECT_EQ(no_virtual_map, 0);
        EXPECT_EQ(no_initrd_loading, 0);
    }
}

TEST_F(BootEntry, StepsRunInOrderAndTheirTablesOutliveAFailedHandOver)
{
    furnish();
    fail_hand_over();
    EXPECT_EQ(boot(u"root=/dev/vda"), handover_failure);

    std::vector<EFI_GUID> order = {processor_state_table_guid};
    order.push_back(display_info_table_guid);
    order.push_back(tpm_log_table_guid);
    order.push_back(TAVRO_EFI_INITRD_MEDIA_GUID);
    order.push_back(seed_table_guid);
    order.push_back(memreserve_config_table_guid);
    order.push_back(saved_memory_map_table_guid);
    EXPECT_TRUE(installed_in_order(order));

    // The display table is withdrawn and the refused memory map is not
    // there; every other table stays.
    EXPECT_EQ(fw.config_table(display_info_table_guid), nullptr);
    EXPECT_EQ(fw.config_table(saved_memory_map_table_guid), nullptr);
    for (const EFI_GUID &guid : order)
        if (!same_guid(guid, display_info_table_guid) && !same_guid(guid, saved_memory_map_table_guid))
            EXPECT_NE(fw.config_table(guid), nullptr);

    // The kernel reservation is given back; the command line stays.
    expect_only_command_line_held("root=/dev/vda");
    std::string console = fw.console_text();
    EXPECT_NE(console.find("EFI stub: Booting Tavro Kernel...\r\n"), std::string::npos);
    EXPECT_EQ(console.find("EFI stub: ERROR: Failed to allocate memreserve"), std::string::npos);
}

TEST_F(BootEntry, MemreserveRecordIsSixteenZeroBytes)
{
    // Called directly, without a boot, so the record is the only thing this machine has allocated
    // for the loader.
    publish_memreserve_table();
    auto *record = static_cast<const uint8_t *>(fw.config_table(memreserve_config_table_guid));
    ASSERT_NE(record, nullptr);
    const fake::allocation *block = fw.pool_block(record);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->type, (uint32_t)EfiLoaderData);
    // The exact size matters as well as the content: the comparison below reads 16 bytes.
    EXPECT_EQ(block->pool_size, 16u);
    EXPECT_EQ(std::vector<uint8_t>(record, record + 16), std::vector<uint8_t>(16, 0));
    EXPECT_EQ(fw.console_units(), u"");
}

TEST(BootSequence, MemreserveFailuresLeaveNoTableAndGoOn)
{
    struct {
        const char *name;
        service failing;
        const char *message;
    } cases[] = {
        {"no pool", service::AllocatePool, "EFI stub: ERROR: Failed to allocate memreserve entry!\r\n"},
        {"installation refused", service::InstallConfigurationTable,
         "EFI stub: ERROR: Failed to install memreserve config table!\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        BootMachine m;
        m.fw.fail_call(c.failing, 1, EFI_OUT_OF_RESOURCES);
        publish_memreserve_table();
        EXPECT_EQ(m.fw.console_text(), c.message);
        EXPECT_EQ(m.fw.config_table(memreserve_config_table_guid), nullptr);
        EXPECT_TRUE(m.fw.live_allocations().empty());
    }

    // Within the whole boot: the hand-over is still attempted.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        BootMachine m;
        m.fail_hand_over();
        // Without optional devices, the memreserve record is the second
        // 16-byte pool block and the second table, after the processor
        // state record.
        static unsigned sixteen_byte_blocks;
        static EFI_ALLOCATE_POOL allocate_pool;
        sixteen_byte_blocks = 0;
        allocate_pool = m.fw.boot_services()->AllocatePool;
        if (c.failing == service::AllocatePool) {
            m.fw.boot_services()->AllocatePool = [](EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) -> EFI_STATUS {
                if (size == sizeof(memreserve_record) && ++sixteen_byte_blocks == 2)
                    return EFI_OUT_OF_RESOURCES;
                return allocate_pool(type, size, buffer);
            };
        } else {
            m.fw.fail_call(service::InstallConfigurationTable, 2, EFI_OUT_OF_RESOURCES);
        }
        EXPECT_EQ(m.boot(u"x"), handover_failure);
        EXPECT_NE(m.fw.console_text().find(c.message), std::string::npos);
        EXPECT_EQ(m.fw.config_table(memreserve_config_table_guid), nullptr);
        m.expect_only_command_line_held("x");
    }
}

TEST(BootSequence, RuntimePropertiesOnlyEverSetNoVirtualMap)
{
    struct {
        const char *name;
        bool table;
        uint32_t supported;
        uint8_t option, expected;
    } cases[] = {
        {"no table", false, 0, 0, 0},
        {"no table, novamap given", false, 0, 1, 1},
        {"SetVirtualAddressMap supported", true, EFI_RT_SUPPORTED_ALL, 0, 0},
        {"supported, novamap given", true, EFI_RT_SUPPORTED_ALL, 1, 1},
        {"only SetVirtualAddressMap", true, EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP, 0, 0},
        {"everything else", true, EFI_RT_SUPPORTED_ALL & ~EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP, 0, 1},
        {"nothing", true, 0, 0, 1},
        {"bits above the mask only", true, 0xffffc000u, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        BootMachine m;
        // Unaligned, as a packed table may lie.
        auto *bytes = static_cast<uint8_t *>(m.fw.firmware_alloc(16));
        EFI_RT_PROPERTIES_TABLE properties = {EFI_RT_PROPERTIES_TABLE_VERSION, 8, c.supported};
        memcpy(bytes + 1, &properties, sizeof properties);
        if (c.table)
            m.fw.add_config_table(EFI_RT_PROPERTIES_TABLE_GUID, bytes + 1);
        no_virtual_map = c.option;
        apply_runtime_properties();
        EXPECT_EQ(no_virtual_map, c.expected);
    }

    // Through the command line and the whole sequence.
    BootMachine m;
    EFI_RT_PROPERTIES_TABLE properties = {EFI_RT_PROPERTIES_TABLE_VERSION, 8, EFI_RT_SUPPORTED_ALL};
    m.fw.add_config_table(EFI_RT_PROPERTIES_TABLE_GUID, &properties);
    m.fail_hand_over();
    EXPECT_EQ(m.boot(u"efi=novamap"), handover_failure);
    EXPECT_EQ(no_virtual_map, 1);
}

TEST(BootSequence, InitrdHardLimitIs512MiBAboveTheKernelsBlock)
{
    struct {
        // The address is rounded down to 4 MiB and 0x20000000 is added: 0x40408000 becomes
        // 0x40400000 and gives 0x60400000, and 0x407fffff falls into the same block. For
        // 0xe0008000 the sum would be 0x100000000, which does not fit 32 bits, so the limit stays
        // at 0xffffffff.
        uint32_t image_addr, limit;
    } cases[] = {
        {0x40408000u, 0x60400000u},
        {0x407fffffu, 0x60400000u},
        {0x00008000u, 0x20000000u},
        {0xdfc08000u, 0xffc00000u},
        // Past the top of the 32-bit space the window ends at its top.
        {0xe0008000u, 0xffffffffu},
        {0xffc08000u, 0xffffffffu},
    };
    for (const auto &c : cases)
        EXPECT_EQ(initrd_hard_limit(c.image_addr), c.limit) << std::hex << c.image_addr;
}

TEST(BootSequence, DisplayInformationNeedsAnAdapterAndASelectedMode)
{
    // Positions in the table calls of a boot whose hand-over fails.
    enum when { never, before_memreserve, at_the_end };
    struct {
        const char *name;
        bool adapter;
        bool usable_mode;
        bool table_refused;
        bool install_asked;
        when withdrawn;
    } cases[] = {
        {"no adapter", false, false, false, false, never},
        {"no usable mode", true, false, false, true, before_memreserve},
        {"table refused", true, true, true, true, never},
        {"mode described", true, true, false, true, at_the_end},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        BootMachine m;
        if (c.adapter) {
            fake::fake_gop &gop = m.fw.add_gop();
            EFI_GRAPHICS_OUTPUT_MODE_INFORMATION mode{};
            mode.HorizontalResolution = 640;
            mode.VerticalResolution = 480;
            mode.PixelsPerScanLine = 640;
            mode.PixelFormat = c.usable_mode ? PixelRedGreenBlueReserved8BitPerColor : PixelBltOnly;
            gop.set_modes({mode}, 0);
        }
        if (c.table_refused) // the processor state table is the first
            m.fw.fail_call(service::InstallConfigurationTable, 2, EFI_OUT_OF_RESOURCES);
        unsigned probes_seen = 0;
        m.fw.after_call(service::LocateHandle, [&](unsigned, EFI_STATUS) { probes_seen++; });
        m.fail_hand_over();
        EXPECT_EQ(m.boot(u"x"), handover_failure);
        EXPECT_GE(probes_seen, 1u);

        size_t installed_at = table_calls.size(), withdrawn_at = table_calls.size();
        size_t memreserve_at = table_calls.size();
        for (size_t i = 0; i < table_calls.size(); i++) {
            const table_call &t = table_calls[i];
            if (same_guid(t.guid, display_info_table_guid) && !t.withdrawn && installed_at == table_calls.size())
                installed_at = i;
            if (same_guid(t.guid, display_info_table_guid) && t.withdrawn)
                withdrawn_at = i;
            if (same_guid(t.guid, memreserve_config_table_guid))
                memreserve_at = i;
        }
        EXPECT_EQ(installed_at < table_calls.size(), c.install_asked);
        switch (c.withdrawn) {
        case never:
            EXPECT_EQ(withdrawn_at, table_calls.size());
            break;
        case before_memreserve:
            EXPECT_LT(withdrawn_at, memreserve_at);
            break;
        case at_the_end:
            EXPECT_GT(withdrawn_at, memreserve_at);
            EXPECT_LT(withdrawn_at, table_calls.size());
            break;
        }
        EXPECT_EQ(m.fw.config_table(display_info_table_guid), nullptr);
        // The later steps ran all the same.
        EXPECT_NE(m.fw.config_table(memreserve_config_table_guid), nullptr);
        m.expect_only_command_line_held("x");
    }
}

// The caller's pointer may change only when the whole fetch succeeds. In the row that refuses the
// second block the line has already been converted, so it must be freed and the pointer left
// alone.
TEST(BootSequence, FetchedCommandLineIsWrittenOnlyOnSuccess)
{
    struct {
        const char *name;
        unsigned failing_pool; // 0: none
        EFI_STATUS status;
    } cases[] = {
        {"fetched", 0, EFI_SUCCESS},
        {"no pool for the line", 1, EFI_OUT_OF_RESOURCES},
        {"parse refused", 2, EFI_OUT_OF_RESOURCES},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        BootMachine m;
        // The last character lies outside ASCII: one UTF-16 unit, U+00E9, has to come out as the
        // two UTF-8 bytes c3 a9. A conversion that drops the high part or counts one byte per unit
        // fails here.
        EFI_HANDLE handle = m.fw.add_loaded_image(u"console=ttyAMA0 \u00e9");
        if (c.failing_pool)
            m.fw.fail_call(service::AllocatePool, c.failing_pool, EFI_OUT_OF_RESOURCES);
        // The address of a local variable is a value the loader cannot produce itself, so an
        // untouched pointer is recognised with certainty.
        char sentinel = 0;
        char *line = &sentinel;
        EXPECT_EQ(fetch_command_line(m.fw.loaded_image(handle), &line), c.status);
        if (c.status == EFI_SUCCESS) {
            ASSERT_NE(line, &sentinel);
            EXPECT_STREQ(line, "console=ttyAMA0 \xc3\xa9");
            m.expect_only_command_line_held("console=ttyAMA0 \xc3\xa9");
        } else {
            EXPECT_EQ(line, &sentinel);
            EXPECT_TRUE(m.fw.live_allocations().empty());
        }
    }
}

// The initrd's pages are asked for below 512 MiB past the kernel's 4 MiB
// block: the first AllocateMaxAddress of the boot is the initrd's.
TEST(BootSequence, InitrdIsLoadedBelowItsHardLimit)
{
    static std::vector<EFI_PHYSICAL_ADDRESS> ceilings;
    static EFI_ALLOCATE_PAGES allocate_pages;
    ceilings.clear();
    BootMachine m;
    m.fw.add_initrd_provider(std::vector<uint8_t>(5000, 1));
    allocate_pages = m.fw.boot_services()->AllocatePages;
    m.fw.boot_services()->AllocatePages = [](EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                             EFI_PHYSICAL_ADDRESS *memory) -> EFI_STATUS {
        if (type == AllocateMaxAddress)
            ceilings.push_back(*memory);
        return allocate_pages(type, memory_type, pages, memory);
    };
    m.fail_hand_over();
    EXPECT_EQ(m.boot(u"x"), handover_failure);

    // The kernel lands at the first free 2 MiB boundary of the arena.
    auto *initrd = static_cast<const initrd_record *>(m.fw.config_table(TAVRO_EFI_INITRD_MEDIA_GUID));
    ASSERT_NE(initrd, nullptr);
    ASSERT_FALSE(ceilings.empty());
    uint64_t image_addr = m.fw.firmware_region_end() + KERNEL_IMAGE_OFFSET;
    uint64_t limit = (image_addr & 0xffc00000u) + 0x20000000u;
    EXPECT_LT(ceilings[0], limit + EFI_PAGE_SIZE);
    EXPECT_GE(ceilings[0] + 1, limit - EFI_PAGE_SIZE);
}
