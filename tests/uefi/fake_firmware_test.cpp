// Self-tests of the fake firmware, where the loader's tests rely on it:
// the account of allocations, the memory map and its key, fault injection.
#include <gtest/gtest.h>

#include <vector>

#include "fake_firmware.h"
#include "firmware.h"

using fake::FakeFirmware;
using fake::service;

namespace {

// One answer of GetMemoryMap. The call reads size as the room offered and overwrites it, so after
// a failed probe it holds the bytes needed.
struct map_read {
    EFI_STATUS status;
    UINTN size, key, descriptor_size;
    UINT32 version;
    std::vector<uint8_t> bytes;
};

// A room of 0 passes a null buffer, which makes the call a pure size probe. The buffer is a vector
// and not a pool block, so reading the map makes no AllocatePool call that would change the key
// under test.
map_read read_map(UINTN room)
{
    map_read r{};
    r.size = room;
    r.bytes.assign(room, 0);
    r.status = firmware_system_table->BootServices->GetMemoryMap(
        &r.size, room ? reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(r.bytes.data()) : nullptr, &r.key,
        &r.descriptor_size, &r.version);
    return r;
}

} // namespace

TEST(FakeFirmware, TablesAreRealAndBelow4GiB)
{
    // Constructing the fake points the global firmware_system_table at its own tables, so it has
    // to come before any use of that global.
    FakeFirmware fw;
    EFI_SYSTEM_TABLE *st = firmware_system_table;
    ASSERT_EQ(st, fw.system_table());
    EXPECT_EQ(st->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
    EXPECT_LT(reinterpret_cast<uintptr_t>(st), 1ull << 32);
    EXPECT_EQ(st->BootServices->Hdr.Signature, EFI_BOOT_SERVICES_SIGNATURE);
    EXPECT_EQ(st->RuntimeServices->Hdr.Signature, EFI_RUNTIME_SERVICES_SIGNATURE);

    // A service without a model answers EFI_UNSUPPORTED.
    auto unmodelled = reinterpret_cast<EFI_STATUS (*)()>(st->BootServices->ConnectController);
    EXPECT_EQ(unmodelled(), EFI_UNSUPPORTED);
}

TEST(FakeFirmware, AccountFollowsPagesAndPool)
{
    FakeFirmware fw;
    EFI_BOOT_SERVICES *bs = firmware_system_table->BootServices;

    EFI_PHYSICAL_ADDRESS pages = 0;
    ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 8, &pages), EFI_SUCCESS);
    void *pool = nullptr;
    ASSERT_EQ(bs->AllocatePool(EfiACPIReclaimMemory, 100, &pool), EFI_SUCCESS);
    EXPECT_LT(pages + 8 * EFI_PAGE_SIZE, 1ull << 32);
    EXPECT_EQ(fw.live_pages(EfiLoaderData), 8u);
    EXPECT_EQ(fw.live_pool_count(EfiACPIReclaimMemory), 1u);

    // Giving back the middle of a range leaves its two ends.
    ASSERT_EQ(bs->FreePages(pages + 2 * EFI_PAGE_SIZE, 3), EFI_SUCCESS);
    // Of pages 0 to 7, pages 2 to 4 are gone: pages 0 and 1 remain as one range, pages 5 to 7 as
    // the other, listed by rising address.
    auto ranges = fw.live_page_ranges();
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[0].start, pages);
    EXPECT_EQ(ranges[0].pages, 2u);
    EXPECT_EQ(ranges[1].start, pages + 5 * EFI_PAGE_SIZE);
    EXPECT_EQ(ranges[1].pages, 3u);

    EXPECT_EQ(bs->FreePool(pool), EFI_SUCCESS);
    // A deliberate double free: the fake refuses it and also records it. It is the single
    // violation expected below, so the partial FreePages above counts as legitimate.
    EXPECT_EQ(bs->FreePool(pool), EFI_INVALID_PARAMETER);
    EXPECT_EQ(fw.violations().size(), 1u);
    EXPECT_EQ(fw.live_pool_blocks().size(), 0u);
}

TEST(FakeFirmware, AllocatePagesHonoursItsType)
{
    FakeFirmware fw;
    EFI_BOOT_SERVICES *bs = firmware_system_table->BootServices;
    uint64_t low = fw.firmware_region_end();
    // Two free ranges of 16 pages (64 KiB) whose starts lie 1 MiB apart. The gap between them
    // keeps an allocation from running from one into the other.
    fw.set_memory_map({{EfiConventionalMemory, low, 16}, {EfiConventionalMemory, low + 0x100000, 16}});

    // The cases share one firmware and run in order, so each success stays allocated for those
    // after it. Allocation is top down: 4 pages from the upper range start at its page 12 (16 -
    // 4), and a limit just below that range gives page 12 of the lower one. A limit two pages
    // above low leaves too little room for 4 pages, and 17 pages exceed either range.
    struct {
        EFI_ALLOCATE_TYPE type;
        uint64_t in;
        UINTN pages;
        EFI_STATUS status;
        uint64_t out;
    } cases[] = {
        {AllocateAnyPages, 0, 4, EFI_SUCCESS, low + 0x100000 + 12 * EFI_PAGE_SIZE},
        {AllocateMaxAddress, low + 0x100000 - 1, 4, EFI_SUCCESS, low + 12 * EFI_PAGE_SIZE},
        {AllocateMaxAddress, low + 2 * EFI_PAGE_SIZE, 4, EFI_OUT_OF_RESOURCES, 0},
        {AllocateAddress, low + 4 * EFI_PAGE_SIZE, 2, EFI_SUCCESS, low + 4 * EFI_PAGE_SIZE},
        {AllocateAddress, low + 5 * EFI_PAGE_SIZE, 2, EFI_NOT_FOUND, 0},  // overlaps the last one
        {AllocateAddress, low + 15 * EFI_PAGE_SIZE, 2, EFI_NOT_FOUND, 0}, // runs past the range
        {AllocateAnyPages, 0, 17, EFI_OUT_OF_RESOURCES, 0},
    };
    for (const auto &c : cases) {
        EFI_PHYSICAL_ADDRESS address = c.in;
        EXPECT_EQ(bs->AllocatePages(c.type, EfiLoaderData, c.pages, &address), c.status)
            << "type " << c.type << " at " << std::hex << c.in;
        // A failed case has no address to check; its out field is only a filler.
        if (c.status == EFI_SUCCESS)
            EXPECT_EQ(address, c.out);
    }
}

TEST(FakeFirmware, MemoryMapProbeAndStaleKey)
{
    fake::options opts;
    // Larger than the 40 bytes of EFI_MEMORY_DESCRIPTOR, so code that steps through the map by
    // sizeof instead of the reported size reads the wrong entries.
    opts.descriptor_size = 56;
    FakeFirmware fw(opts);

    map_read probe = read_map(0);
    EXPECT_EQ(probe.status, EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(probe.descriptor_size, 56u);
    EXPECT_EQ(probe.size, fw.memory_map().size() * 56);

    map_read full = read_map(probe.size);
    ASSERT_EQ(full.status, EFI_SUCCESS);
    EXPECT_EQ(full.version, 1u);
    // The second entry lies 56 bytes in; adding 1 to a descriptor pointer would land at byte 40,
    // inside the first.
    auto *second = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(full.bytes.data() + 56);
    EXPECT_EQ(second->PhysicalStart, fw.memory_map()[1].start);

    // Every allocation and free makes the key stale.
    void *pool;
    ASSERT_EQ(firmware_system_table->BootServices->AllocatePool(EfiLoaderData, 8, &pool), EFI_SUCCESS);
    // The allocation may have split a range and lengthened the map, so there is room for four more
    // descriptors than before.
    map_read after = read_map(full.size + 4 * 56);
    EXPECT_NE(after.key, full.key);
    // The stale key has to be tried first, because the call with the current key ends boot
    // services.
    EXPECT_EQ(firmware_system_table->BootServices->ExitBootServices(nullptr, full.key), EFI_INVALID_PARAMETER);
    EXPECT_EQ(firmware_system_table->BootServices->ExitBootServices(nullptr, after.key), EFI_SUCCESS);
    EXPECT_TRUE(fw.boot_services_exited());
}

// From the first ExitBootServices call on, failed or injected, only
// GetMemoryMap and ExitBootServices go without a violation; after a
// successful one nothing does.
TEST(FakeFirmware, BootServicesAfterAnExitCallAreViolations)
{
    {
        FakeFirmware fw;
        EFI_BOOT_SERVICES *bs = firmware_system_table->BootServices;
        fw.fail_call(service::ExitBootServices, 1, EFI_DEVICE_ERROR);
        EXPECT_EQ(bs->ExitBootServices(nullptr, fw.map_key()), EFI_DEVICE_ERROR);
        EXPECT_EQ(read_map(0).status, EFI_BUFFER_TOO_SMALL);
        EXPECT_TRUE(fw.violations().empty());
        void *pool;
        EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 8, &pool), EFI_UNSUPPORTED);
        ASSERT_EQ(fw.violations().size(), 1u);
        EXPECT_EQ(fw.violations()[0], "AllocatePool called after ExitBootServices");
        EXPECT_EQ(bs->ExitBootServices(nullptr, fw.map_key()), EFI_SUCCESS);
        EXPECT_EQ(read_map(0).status, EFI_UNSUPPORTED);
        EXPECT_EQ(fw.violations().size(), 2u);
    }
    FakeFirmware next;
    EXPECT_EQ(read_map(0).status, EFI_BUFFER_TOO_SMALL);
    EXPECT_TRUE(next.violations().empty());
}

TEST(FakeFirmware, FaultInjectionHitsTheNthCall)
{
    FakeFirmware fw;
    EFI_BOOT_SERVICES *bs = firmware_system_table->BootServices;
    fw.fail_call(service::AllocatePool, 2, EFI_OUT_OF_RESOURCES);
    void *a, *b, *c;
    EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 8, &a), EFI_SUCCESS);
    EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 8, &b), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 8, &c), EFI_SUCCESS);
    // The injected failure counts as a call but leaves no block: three calls, two live blocks. The
    // third call succeeds, so the fault strikes once and does not persist.
    EXPECT_EQ(fw.calls(service::AllocatePool), 3u);
    EXPECT_EQ(fw.live_pool_count(EfiLoaderData), 2u);
}

TEST(FakeFirmware, ConfigurationTablesAddReplaceRemove)
{
    FakeFirmware fw;
    EFI_BOOT_SERVICES *bs = firmware_system_table->BootServices;
    // Only the addresses of these serve, as two distinct table pointers; their values are never
    // read.
    int one, two;
    EXPECT_EQ(bs->InstallConfigurationTable(&processor_state_table_guid, &one), EFI_SUCCESS);
    EXPECT_EQ(bs->InstallConfigurationTable(&processor_state_table_guid, &two), EFI_SUCCESS);
    EXPECT_EQ(fw.config_table_count(), 1u);
    EXPECT_EQ(fw.config_table(processor_state_table_guid), &two);
    // A null table removes the entry for the GUID, so repeating the removal finds nothing.
    EXPECT_EQ(bs->InstallConfigurationTable(&processor_state_table_guid, nullptr), EFI_SUCCESS);
    EXPECT_EQ(fw.config_table_count(), 0u);
    EXPECT_EQ(bs->InstallConfigurationTable(&processor_state_table_guid, nullptr), EFI_NOT_FOUND);
}

TEST(FakeFirmware, WaitForEventAdvancesTheClockToTheFirstEvent)
{
    FakeFirmware fw;
    EFI_BOOT_SERVICES *bs = firmware_system_table->BootServices;
    EFI_EVENT timer;
    ASSERT_EQ(bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
    // Times are in units of 100 ns. The timer is due at 1000 and the key below at 500, so the key
    // has to win the first wait.
    ASSERT_EQ(bs->SetTimer(timer, TimerRelative, 1000), EFI_SUCCESS);
    fw.queue_key(u'x', 0, 500);
    EFI_EVENT events[2] = {firmware_system_table->ConIn->WaitForKey, timer};
    // Not a valid index for two events, so a wait that fails to write the index is noticed.
    UINTN index = 9;
    ASSERT_EQ(bs->WaitForEvent(2, events, &index), EFI_SUCCESS);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(fw.now_100ns(), 500u);
    EFI_INPUT_KEY key;
    // Reading takes the key out of the queue; otherwise the key event would still be ready and the
    // second wait would return index 0 again.
    ASSERT_EQ(firmware_system_table->ConIn->ReadKeyStroke(firmware_system_table->ConIn, &key), EFI_SUCCESS);
    EXPECT_EQ(key.UnicodeChar, u'x');
    ASSERT_EQ(bs->WaitForEvent(2, events, &index), EFI_SUCCESS);
    EXPECT_EQ(index, 1u);
    // The timer runs from when it was set, at 0, and not from the second wait, which would give
    // 1500.
    EXPECT_EQ(fw.now_100ns(), 1000u);
    // Only the timer counts as open; the console's own WaitForKey event is not in the account.
    EXPECT_EQ(fw.open_events(), 1u);
    EXPECT_EQ(bs->CloseEvent(timer), EFI_SUCCESS);
    EXPECT_EQ(fw.open_events(), 0u);
}

TEST(FakeFirmwareDeathTest, TouchingMemoryPastAPoolBlockFails)
{
    // The threadsafe style runs the test binary anew for the death check, so the child repeats
    // this test from its start up to the fatal statement.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    FakeFirmware fw;
    void *pool = nullptr;
    ASSERT_EQ(firmware_system_table->BootServices->AllocatePool(EfiLoaderData, 100, &pool), EFI_SUCCESS);
    // Byte 99 is the last of the 100 and has to stay writable; byte 100 is the first beyond. The
    // volatile access keeps the compiler from dropping the stores. The expected text is
    // AddressSanitizer's report for poisoned memory.
    static_cast<volatile uint8_t *>(pool)[99] = 1;
    EXPECT_DEATH(static_cast<volatile uint8_t *>(pool)[100] = 1, "use-after-poison");
}

TEST(FakeFirmware, LocateDevicePathMatchesWholeNodesAndMovesThePath)
{
    FakeFirmware fw;
    EFI_BOOT_SERVICES *bs = firmware_system_table->BootServices;
    namespace dp = fake::device_path;
    EFI_HANDLE provider;
    fw.add_initrd_provider({1, 2, 3}, &provider);
    EFI_HANDLE disk = fw.new_handle();
    fw.install_device_path(disk, dp::join({dp::hardware_vendor(seed_table_guid), dp::end()}));
    // The lookup needs only the protocol's presence on the handle, so any non-null interface
    // pointer will do.
    fw.install_protocol(disk, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &fw);

    // A vendor node takes 20 bytes, a 4-byte header and a 16-byte GUID, so a match on one leaves
    // the path at offset 20. In the third case that is the file node, which the disk's path lacks.
    // The last case names the disk exactly but asks for a protocol it does not carry. On failure
    // both path and handle stay as they were.
    struct {
        std::vector<uint8_t> path;
        const EFI_GUID *protocol;
        EFI_STATUS status;
        EFI_HANDLE handle;
        size_t remaining_offset;
    } cases[] = {
        {dp::join({dp::vendor_media(TAVRO_EFI_INITRD_MEDIA_GUID), dp::end()}), &EFI_LOAD_FILE2_PROTOCOL_GUID,
         EFI_SUCCESS, provider, 20},
        {dp::join({dp::vendor_media(seed_table_guid), dp::end()}), &EFI_LOAD_FILE2_PROTOCOL_GUID, EFI_NOT_FOUND,
         nullptr, 0},
        {dp::join({dp::hardware_vendor(seed_table_guid), dp::file_path(u"\\a"), dp::end()}),
         &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, EFI_SUCCESS, disk, 20},
        {dp::join({dp::hardware_vendor(seed_table_guid), dp::end()}), &EFI_LOAD_FILE2_PROTOCOL_GUID, EFI_NOT_FOUND,
         nullptr, 0},
    };
    for (auto &c : cases) {
        auto *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(c.path.data());
        EFI_HANDLE handle = nullptr;
        EXPECT_EQ(bs->LocateDevicePath(c.protocol, &path, &handle), c.status);
        EXPECT_EQ(handle, c.handle);
        EXPECT_EQ(reinterpret_cast<uint8_t *>(path) - c.path.data(), static_cast<ptrdiff_t>(c.remaining_offset));
    }
}

TEST(FakeFirmware, FilesReadToTheEndAndReportTheirSize)
{
    FakeFirmware fw;
    fake::fake_file_system &volume = fw.add_file_system();
    volume.files[u"\\dir\\initrd.img"] = std::vector<uint8_t>(5000, 7);
    // Caps each read below the file's size, so 5000 bytes arrive as 4096, then 904, then 0. A
    // short read is therefore no sign of the end; only a successful read of 0 bytes is.
    volume.read_chunk_limit = 4096;

    EFI_FILE_PROTOCOL *root = nullptr, *file = nullptr;
    ASSERT_EQ(volume.protocol.OpenVolume(&volume.protocol, &root), EFI_SUCCESS);
    EXPECT_EQ(root->Open(root, &file, u"missing", EFI_FILE_MODE_READ, 0), EFI_NOT_FOUND);
    ASSERT_EQ(root->Open(root, &file, u"\\dir\\initrd.img", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);

    UINTN size = 0;
    ASSERT_EQ(file->GetInfo(file, &EFI_FILE_INFO_ID, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    // The name counts without its directory: ten characters and the terminator at two bytes each,
    // 22 bytes in all.
    EXPECT_EQ(size, SIZE_OF_EFI_FILE_INFO + 2 * sizeof(u"initrd.img") / sizeof(char16_t));
    std::vector<uint8_t> info(size);
    ASSERT_EQ(file->GetInfo(file, &EFI_FILE_INFO_ID, &size, info.data()), EFI_SUCCESS);
    EXPECT_EQ(reinterpret_cast<EFI_FILE_INFO *>(info.data())->FileSize, 5000u);

    std::vector<uint8_t> data(6000);
    UINTN n = data.size();
    ASSERT_EQ(file->Read(file, &n, data.data()), EFI_SUCCESS);
    EXPECT_EQ(n, 4096u);
    n = data.size();
    ASSERT_EQ(file->Read(file, &n, data.data()), EFI_SUCCESS);
    EXPECT_EQ(n, 904u);
    n = data.size();
    ASSERT_EQ(file->Read(file, &n, data.data()), EFI_SUCCESS);
    EXPECT_EQ(n, 0u);

    // The root and the file; the failed open of the missing name left no handle behind.
    EXPECT_EQ(volume.open_handles(), 2u);
    file->Close(file);
    root->Close(root);
    EXPECT_EQ(volume.open_handles(), 0u);
    EXPECT_TRUE(fw.violations().empty());
}
