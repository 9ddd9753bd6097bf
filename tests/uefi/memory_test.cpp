// The memory-map record, the page helpers, the first-fit walk and the
// placement of the system image.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fake_firmware.h"
#include "uefi_loader.h"

namespace {

// Checks the loader's memory code by comparing what it asks of the firmware, what it returns and
// what stays allocated. Fixtures swap entries in the boot services table: PageHelpers records page
// calls and passes them on, while FirstFit answers them from the global crafted map without
// touching memory. Those recordings and the map outlive a test, so each SetUp clears them. Many
// tests run all their cases on one firmware, so a case has to give back everything it took before
// the next begins. Out parameters start at marker values to show that a failed call leaves them
// alone.
constexpr uint64_t MiB = 1ull << 20;

// Same form as the loader's console output, lower case and without padding, because expected
// messages are built from it.
std::string hex(uint64_t v)
{
    char text[32];
    snprintf(text, sizeof text, "0x%llx", (unsigned long long)v);
    return text;
}

// ---- the memory-map record -------------------------------------------------------------

class MemoryMapRecord : public ::testing::Test {
protected:
    fake::FakeFirmware fw;
};

TEST_F(MemoryMapRecord, HoldsTheFirmwareMap)
{
    for (uint32_t install : {0u, 1u}) {
        SCOPED_TRACE(install ? "installed" : "not installed");
        // A zero size and a null map make the firmware report the bytes it needs, before the
        // record's own allocation changes the map.
        UINTN probe = 0, key, size;
        UINT32 version;
        fw.boot_services()->GetMemoryMap(&probe, nullptr, &key, &size, &version);

        memory_map_record *record = nullptr;
        ASSERT_EQ(fetch_memory_map_record(&record, install), EFI_SUCCESS);
        ASSERT_NE(record, nullptr);
        // Room for eight descriptors beyond the probe, since allocating the record can itself add
        // entries to the map.
        EXPECT_EQ(record->capacity_bytes, probe + 8 * 48);
        EXPECT_EQ(record->entry_size, 48u);
        EXPECT_EQ(record->entry_version, 1u);
        EXPECT_EQ(record->key, fw.map_key());
        // The record's own pool block is in the map it holds.
        ASSERT_EQ(record->filled_size, fw.memory_map().size() * 48);
        for (size_t i = 0; i < fw.memory_map().size(); i++) {
            EFI_MEMORY_DESCRIPTOR d;
            // Descriptors lie 48 bytes apart although the structure is shorter, so the firmware's
            // entry size has to be the stride, not sizeof.
            memcpy(&d, record->entries + i * 48, sizeof d);
            EXPECT_EQ(d.Type, fw.memory_map()[i].type);
            EXPECT_EQ(d.PhysicalStart, fw.memory_map()[i].start);
            EXPECT_EQ(d.NumberOfPages, fw.memory_map()[i].pages);
        }
        const fake::allocation *block = fw.pool_block(record);
        ASSERT_NE(block, nullptr);
        // An installed record is taken from ACPI reclaim memory, a private one from loader data.
        EXPECT_EQ(block->type, install ? (uint32_t)EfiACPIReclaimMemory : (uint32_t)EfiLoaderData);
        // The extra 24 bytes are the record's header in front of the entries.
        EXPECT_EQ(block->pool_size, record->capacity_bytes + 24u);
        EXPECT_EQ(fw.config_table(saved_memory_map_table_guid), install ? record : nullptr);

        // Reading again after the map changed: same block, fresh key and size.
        uint32_t address;
        // Any page allocation changes the map and with it the key, which makes the record stale.
        ASSERT_EQ(alloc_pages_below(0x1000, &address, 0xFFFFFFFF), EFI_SUCCESS);
        unsigned pools = fw.calls(fake::service::AllocatePool);
        // Zeroed so that the check below sees a value written by the refill and not the old one.
        record->filled_size = 0;
        ASSERT_EQ(refill_memory_map_record(record), EFI_SUCCESS);
        EXPECT_EQ(record->key, fw.map_key());
        EXPECT_EQ(record->filled_size, fw.memory_map().size() * 48);
        EXPECT_EQ(fw.calls(fake::service::AllocatePool), pools);

        release_page_range(0x1000, address);
        // Installing a null pointer removes the entry. It goes before the pool is freed, so the
        // table list does not point at released memory.
        if (install)
            fw.boot_services()->InstallConfigurationTable(&saved_memory_map_table_guid, nullptr);
        fw.boot_services()->FreePool(record);
        EXPECT_TRUE(fw.live_allocations().empty());
    }
}

TEST_F(MemoryMapRecord, Failures)
{
    // A probe with no room has to be refused as too small, so success and any other error alike
    // become EFI_LOAD_ERROR. Failures of the pool, the installation and the second map call keep
    // their own status.
    struct {
        const char *name;
        uint32_t install;
        fake::service fails;
        unsigned nth;
        EFI_STATUS injected;
        EFI_STATUS result;
    } cases[] = {
        {"probe succeeds", 0, fake::service::GetMemoryMap, 1, EFI_SUCCESS, EFI_LOAD_ERROR},
        {"probe fails", 1, fake::service::GetMemoryMap, 1, EFI_INVALID_PARAMETER, EFI_LOAD_ERROR},
        {"no pool", 1, fake::service::AllocatePool, 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
        {"installation fails", 1, fake::service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES,
         EFI_OUT_OF_RESOURCES},
        {"fill fails", 0, fake::service::GetMemoryMap, 2, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
        {"fill fails after installation", 1, fake::service::GetMemoryMap, 2, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The count starts when the fault is armed, so nth 2 for GetMemoryMap lets the probe pass
        // and hits the fill.
        fw.fail_call(c.fails, c.nth, c.injected);
        // A marker that is not a valid address: on failure the out pointer must be left as it was,
        // not set to null.
        memory_map_record *record = reinterpret_cast<memory_map_record *>(1);
        EXPECT_EQ(fetch_memory_map_record(&record, c.install), c.result);
        EXPECT_EQ(record, reinterpret_cast<memory_map_record *>(1));
        // Matters most when the fill fails after installation, where the entry must be withdrawn
        // before its block is freed.
        EXPECT_EQ(fw.config_table(saved_memory_map_table_guid), nullptr);
        EXPECT_TRUE(fw.live_allocations().empty());
    }
    EXPECT_EQ(fw.console_text(), "");
}

TEST_F(MemoryMapRecord, MapGrowingPastTheSpareRoom)
{
    std::vector<fake::region> grown = fw.memory_map();
    // Ten more descriptors against room for eight. They start at 8 GiB with a gap after each page,
    // so no two are adjacent.
    for (int i = 0; i < 10; i++)
        grown.push_back({EfiReservedMemoryType, 0x200000000ull + i * 0x2000ull, 1});
    // The number the next call will have, which is the size probe.
    unsigned first = fw.calls(fake::service::GetMemoryMap) + 1;
    // Swapping the map right after the probe means the block is sized for the old map and filled
    // from the larger one.
    fw.after_call(fake::service::GetMemoryMap, [&](unsigned n, EFI_STATUS) {
        if (n == first)
            fw.set_memory_map(grown);
    });
    memory_map_record *record = nullptr;
    EXPECT_EQ(fetch_memory_map_record(&record, 1), EFI_BUFFER_TOO_SMALL);
    // One probe and one fill: a map that outgrew the block is reported, not retried.
    EXPECT_EQ(fw.calls(fake::service::GetMemoryMap), first + 1);
    EXPECT_EQ(fw.config_table(saved_memory_map_table_guid), nullptr);
    EXPECT_TRUE(fw.live_allocations().empty());
}

// ---- pages below a maximum, and their release -----------------------------------------

struct page_request {
    EFI_ALLOCATE_TYPE type;
    EFI_MEMORY_TYPE memory_type;
    UINTN pages;
    // The value passed in: an upper limit for AllocateMaxAddress, an exact address for
    // AllocateAddress.
    EFI_PHYSICAL_ADDRESS address;
};

// Globals, because the replacement services are plain functions called through the firmware's
// table and have no object to keep state in.
std::vector<page_request> page_requests;
std::vector<std::pair<EFI_PHYSICAL_ADDRESS, UINTN>> page_releases;
EFI_ALLOCATE_PAGES firmware_allocate_pages;
EFI_FREE_PAGES firmware_free_pages;

EFI_STATUS EFIAPI recording_allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                           EFI_PHYSICAL_ADDRESS *memory)
{
    // Recorded before the call is passed on, since the firmware overwrites *memory with the
    // address it chose.
    page_requests.push_back({type, memory_type, pages, *memory});
    return firmware_allocate_pages(type, memory_type, pages, memory);
}

EFI_STATUS EFIAPI recording_free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages)
{
    page_releases.emplace_back(memory, pages);
    return firmware_free_pages(memory, pages);
}

// Records the page services' arguments and passes the calls on.
class PageHelpers : public ::testing::Test {
protected:
    void SetUp() override
    {
        page_requests.clear();
        page_releases.clear();
        // The originals must be saved before the slots are replaced, or the recorders would call
        // themselves.
        firmware_allocate_pages = fw.boot_services()->AllocatePages;
        firmware_free_pages = fw.boot_services()->FreePages;
        fw.boot_services()->AllocatePages = recording_allocate_pages;
        fw.boot_services()->FreePages = recording_free_pages;
    }
    // KernelPlacement inherits this and raises the threshold, a global that would otherwise stay
    // raised for later tests.
    void TearDown() override { log_threshold = 7; }

    fake::FakeFirmware fw;
};

TEST_F(PageHelpers, AllocPagesBelow)
{
    struct {
        uint32_t size;
        uint32_t maximum;
        EFI_STATUS result; // the firmware's status when a request is made
        bool requested;
        // The last byte of the last whole page at or below the maximum. A maximum of 0x80000000
        // covers just one byte of its page, so the limit drops to 0x7FFFFFFF, while 0x80000FFF
        // covers its page completely and stays. 0xFFE covers no whole page, so no request is made.
        uint64_t highest;
        // Rounded up, so 4097 bytes take 2. The largest size that works is 0xFFFFF000; one byte
        // more and adding 4095 no longer fits in 32 bits.
        uint64_t pages;
    } cases[] = {
        {1, 0xFFFFFFFF, EFI_SUCCESS, true, 0xFFFFFFFF, 1},
        {4096, 0x80000000, EFI_SUCCESS, true, 0x7FFFFFFF, 1},
        {4097, 0x7FFFFFFF, EFI_SUCCESS, true, 0x7FFFFFFF, 2},
        {0x2000, 0x80000FFF, EFI_SUCCESS, true, 0x80000FFF, 2},
        {0x1000, 0x1000, EFI_OUT_OF_RESOURCES, true, 0xFFF, 1},
        {0x1000, 0xFFF, EFI_OUT_OF_RESOURCES, true, 0xFFF, 1},
        {0xFFFFF000, 0xFFFFFFFF, EFI_OUT_OF_RESOURCES, true, 0xFFFFFFFF, 0xFFFFF},
        // No whole page at or below the maximum; a page count past 32 bits.
        {0x1000, 0xFFE, EFI_NOT_FOUND, false, 0, 0},
        {0x1000, 0, EFI_NOT_FOUND, false, 0, 0},
        {0xFFFFF001, 0xFFFFFFFF, EFI_INVALID_PARAMETER, false, 0, 0},
        {0xFFFFFFFF, 0xFFFFFFFF, EFI_INVALID_PARAMETER, false, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(hex(c.size) + " below " + hex(c.maximum));
        page_requests.clear();
        uint32_t address = 0x5a5a5a5a;
        EXPECT_EQ(alloc_pages_below(c.size, &address, c.maximum), c.result);
        if (c.requested) {
            ASSERT_EQ(page_requests.size(), 1u);
            EXPECT_EQ(page_requests[0].type, AllocateMaxAddress);
            EXPECT_EQ(page_requests[0].memory_type, EfiLoaderData);
            EXPECT_EQ(page_requests[0].address, c.highest);
            EXPECT_EQ(page_requests[0].pages, c.pages);
        } else {
            EXPECT_TRUE(page_requests.empty());
        }
        if (c.result == EFI_SUCCESS) {
            auto ranges = fw.live_page_ranges();
            ASSERT_EQ(ranges.size(), 1u);
            EXPECT_EQ(ranges[0].start, address);
            EXPECT_EQ(ranges[0].pages, c.pages);
            // Computed in 64 bits through c.pages, so a block ending at 4 GiB would not wrap.
            EXPECT_LE(address + c.pages * 4096 - 1, c.highest);
            // Takes the byte size, not pages, and has to round it the same way as the allocation
            // did.
            release_page_range(c.size, address);
        } else {
            EXPECT_EQ(address, 0x5a5a5a5au);
        }
        EXPECT_TRUE(fw.live_allocations().empty());
    }
}

TEST_F(PageHelpers, ReleasePageRange)
{
    // Replaces the recorder without passing the call on, as nothing is allocated at the address
    // used below. Its error shows that a failed release is silent.
    fw.boot_services()->FreePages = [](EFI_PHYSICAL_ADDRESS memory, UINTN pages) -> EFI_STATUS {
        page_releases.emplace_back(memory, pages);
        return EFI_NOT_FOUND;
    };
    struct {
        uint32_t size;
        // Sizes that cannot be rounded up within 32 bits make no call, matching alloc_pages_below,
        // which refuses to allocate them.
        UINTN pages; // 0: no call
    } cases[] = {{0, 0}, {1, 1}, {4096, 1}, {4097, 2}, {0xFFFFF000, 0xFFFFF}, {0xFFFFF001, 0}, {0xFFFFFFFF, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(hex(c.size));
        page_releases.clear();
        release_page_range(c.size, 0x40000000);
        if (c.pages == 0) {
            EXPECT_TRUE(page_releases.empty());
        } else {
            ASSERT_EQ(page_releases.size(), 1u);
            EXPECT_EQ(page_releases[0].first, 0x40000000u);
            EXPECT_EQ(page_releases[0].second, c.pages);
        }
    }
    EXPECT_EQ(fw.console_text(), "");
}

// ---- the first-fit walk over a crafted map ----------------------------------------------

struct descriptor {
    uint32_t type;
    uint64_t start;
    uint64_t pages;
};

// A map the arena cannot hold (addresses anywhere, 4 GiB and up), served
// by stand-ins for GetMemoryMap and AllocatePages; pool stays the fake's.
struct crafted_map {
    std::vector<descriptor> descriptors;
    // The distance between descriptors that the firmware reports, which may exceed the structure
    // or be 0.
    uint32_t entry_size = 48;
    int64_t filled = -1; // what the fill reports, -1: the descriptors' bytes
    // Start addresses at which AllocatePages says no, as if the map were out of date there.
    std::vector<uint64_t> refused;
};

crafted_map crafted;

EFI_STATUS EFIAPI crafted_get_memory_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *entry_size,
                                         UINT32 *version)
{
    // Slots are at least 40 bytes, the size of a descriptor, so a reported entry size of 0 still
    // gets a map laid out without overlap.
    UINTN needed = crafted.descriptors.size() * std::max<uint32_t>(crafted.entry_size, 40);
    *entry_size = crafted.entry_size;
    *version = 1;
    // An empty map needs 0 bytes, so the size test alone would let the probe succeed; the null map
    // check keeps it a refusal.
    if (*size < needed || !map) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    uint8_t *out = reinterpret_cast<uint8_t *>(map);
    // Fills the gaps between descriptors with junk, so a walk using the wrong stride reads
    // nonsense instead of zeros.
    memset(out, 0xee, needed);
    for (size_t i = 0; i < crafted.descriptors.size(); i++) {
        EFI_MEMORY_DESCRIPTOR d{};
        d.Type = crafted.descriptors[i].type;
        d.PhysicalStart = crafted.descriptors[i].start;
        d.NumberOfPages = crafted.descriptors[i].pages;
        memcpy(out + i * std::max<uint32_t>(crafted.entry_size, 40), &d, sizeof d);
    }
    *size = crafted.filled < 0 ? needed : UINTN(crafted.filled);
    *key = 7;
    return EFI_SUCCESS;
}

// Grants everything not refused without backing it by memory, which is why the addresses may lie
// anywhere and nothing has to be released.
EFI_STATUS EFIAPI crafted_allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                         EFI_PHYSICAL_ADDRESS *memory)
{
    page_requests.push_back({type, memory_type, pages, *memory});
    if (std::find(crafted.refused.begin(), crafted.refused.end(), *memory) != crafted.refused.end())
        return EFI_NOT_FOUND;
    return EFI_SUCCESS;
}

class FirstFit : public ::testing::Test {
protected:
    void SetUp() override
    {
        crafted = crafted_map();
        page_requests.clear();
        fw.boot_services()->GetMemoryMap = crafted_get_memory_map;
        fw.boot_services()->AllocatePages = crafted_allocate_pages;
    }

    fake::FakeFirmware fw;
};

// The first region in map order that fits wins, even if a later one has a lower address. Each
// region gets one attempt at its lowest suitable address; if that is refused the walk goes on to
// the next region rather than higher up in the same one.
TEST_F(FirstFit, Walk)
{
    const uint32_t C = EfiConventionalMemory;
    struct {
        const char *name;
        std::vector<descriptor> map;
        // The start is raised to the minimum and then rounded up to the alignment, which is at
        // least a page: 0x40001234 becomes 0x40002000. The room is measured after that. A 2 MiB
        // region at 0x40001000 aligned to 2 MiB starts at 0x40200000 and has a single page left,
        // too little for 1 MiB.
        uint32_t size, alignment, minimum;
        std::vector<uint64_t> refused;
        // The end of a block may touch 4 GiB but not pass it: from 0xFFF00000 there is 1 MiB, so
        // 0x100000 fits and 0x200000 does not. The huge page count in one case is 2^52 - 1; times
        // 4096 plus its start at 0x1000 it reaches 2^64, so an end computed in 64 bits would wrap
        // to 0.
        EFI_STATUS result;
        uint32_t address;
        // Every address asked for, in order, refused ones included; regions that do not fit must
        // cause no request.
        std::vector<uint64_t> attempts;
    } cases[] = {
        {"first region", {{C, 0x40000000, 0x4000}}, 0x2200000, 4096, 0, {}, EFI_SUCCESS, 0x40000000, {0x40000000}},
        {"map order, not address order", {{C, 0x80000000, 0x4000}, {C, 0x40000000, 0x4000}}, 0x2200000, 4096, 0,
         {}, EFI_SUCCESS, 0x80000000, {0x80000000}},
        {"other types passed over", {{EfiLoaderData, 0x10000000, 0x10000}, {C, 0x20000000, 0x2200}}, 0x2200000,
         4096, 0, {}, EFI_SUCCESS, 0x20000000, {0x20000000}},
        {"too few pages", {{C, 0x10000000, 0x21FF}, {C, 0x30000000, 0x2200}}, 0x2200000, 4096, 0, {}, EFI_SUCCESS,
         0x30000000, {0x30000000}},
        {"alignment 0 is a page", {{C, 0x40000000, 16}}, 0x1000, 0, 0x40000001, {}, EFI_SUCCESS, 0x40001000,
         {0x40001000}},
        {"alignment 512 is a page", {{C, 0x40000000, 16}}, 0x1000, 512, 0x40000001, {}, EFI_SUCCESS, 0x40001000,
         {0x40001000}},
        {"2 MiB alignment", {{C, 0x40001000, 0x1000}}, 0x100000, 0x200000, 0, {}, EFI_SUCCESS, 0x40200000,
         {0x40200000}},
        {"alignment leaves too little room", {{C, 0x40001000, 0x200}, {C, 0x50000000, 0x200}}, 0x100000,
         0x200000, 0, {}, EFI_SUCCESS, 0x50000000, {0x50000000}},
        {"minimum leaves too little room", {{C, 0x40000000, 0x100}, {C, 0x60000000, 0x100}}, 0x80000, 4096,
         0x400C0000, {}, EFI_SUCCESS, 0x60000000, {0x60000000}},
        {"minimum inside the region", {{C, 0x40000000, 0x100}}, 0x1000, 4096, 0x40001234, {}, EFI_SUCCESS,
         0x40002000, {0x40002000}},
        {"minimum beyond every region", {{C, 0x1000, 0x10}}, 0x1000, 4096, 0x100000, {}, EFI_NOT_FOUND, 0, {}},
        {"refused region passed over", {{C, 0x40000000, 0x100}, {C, 0x50000000, 0x100}}, 0x1000, 4096, 0,
         {0x40000000}, EFI_SUCCESS, 0x50000000, {0x40000000, 0x50000000}},
        {"every region refused", {{C, 0x40000000, 0x100}, {C, 0x50000000, 0x100}}, 0x1000, 4096, 0,
         {0x40000000, 0x50000000}, EFI_NOT_FOUND, 0, {0x40000000, 0x50000000}},
        {"nothing fits", {{C, 0x1000, 1}, {EfiBootServicesData, 0x100000, 0x1000}}, 0x2000, 4096, 0, {},
         EFI_NOT_FOUND, 0, {}},
        {"empty map", {}, 0x1000, 4096, 0, {}, EFI_NOT_FOUND, 0, {}},
        {"size rounds up to pages", {{C, 0x40000000, 2}}, 0x1001, 4096, 0, {}, EFI_SUCCESS, 0x40000000,
         {0x40000000}},
        {"region at address 0", {{C, 0, 0x10}}, 0x1000, 4096, 0, {}, EFI_SUCCESS, 0, {0}},
        {"page count past 64-bit bytes", {{C, 0x1000, 0xFFFFFFFFFFFFFull}}, 0x1000, 4096, 0, {}, EFI_SUCCESS,
         0x1000, {0x1000}},
        // Nothing at or above 4 GiB is handed out.
        {"region above 4 GiB", {{C, 0x100000000ull, 0x40000}, {C, 0x30000000, 0x100}}, 0x1000, 4096, 0, {},
         EFI_SUCCESS, 0x30000000, {0x30000000}},
        {"region crossing 4 GiB, too little below", {{C, 0xFFF00000, 0x1000}}, 0x200000, 4096, 0, {},
         EFI_NOT_FOUND, 0, {}},
        {"region crossing 4 GiB, enough below", {{C, 0xFFF00000, 0x1000}}, 0x100000, 4096, 0, {}, EFI_SUCCESS,
         0xFFF00000, {0xFFF00000}},
        {"minimum in the last page", {{C, 0, 0x100001}}, 0x1000, 4096, 0xFFFFF000, {}, EFI_SUCCESS, 0xFFFFF000,
         {0xFFFFF000}},
        {"alignment rounding up to 4 GiB", {{C, 0x80001000, 0x100000}}, 0x1000, 0x80000000, 0, {}, EFI_NOT_FOUND,
         0, {}},
    };
    // With 40 the descriptors are packed, with 48 and 64 there is junk between them. The results
    // must not depend on it.
    for (uint32_t entry_size : {40u, 48u, 64u}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", descriptors " + std::to_string(entry_size) + " bytes apart");
            crafted.descriptors = c.map;
            crafted.entry_size = entry_size;
            crafted.refused = c.refused;
            page_requests.clear();
            uint32_t address = 0x5a5a5a5a;
            EXPECT_EQ(allocate_lowest_usable(c.size, c.alignment, &address, c.minimum), c.result);
            // The marker must survive a failure; address 0 is a valid result, so it cannot stand
            // for "none".
            EXPECT_EQ(address, c.result == EFI_SUCCESS ? c.address : 0x5a5a5a5au);
            std::vector<uint64_t> attempts;
            for (const page_request &r : page_requests) {
                attempts.push_back(r.address);
                EXPECT_EQ(r.type, AllocateAddress);
                EXPECT_EQ(r.memory_type, EfiLoaderData);
                EXPECT_EQ(r.pages, (c.size + 4095) / 4096);
            }
            EXPECT_EQ(attempts, c.attempts);
            EXPECT_TRUE(fw.live_allocations().empty()) << "map record not freed";
        }
    }
    EXPECT_EQ(fw.console_text(), "");
}

TEST_F(FirstFit, UnusableRecords)
{
    const uint32_t C = EfiConventionalMemory;
    // The partial case fills 116 bytes, two whole descriptors and 20 bytes of the third, which
    // would have fitted. The oversized one asks for 32 pages while the only free region has 16, so
    // no match ends the walk early and it has to stop at the end of the block.
    struct {
        const char *name;
        uint32_t entry_size;
        int64_t filled;
        uint32_t size;
        EFI_STATUS result;
    } cases[] = {
        {"descriptor size 0", 0, -1, 0x1000, EFI_LOAD_ERROR},
        // The third descriptor, the only one that fits, is cut short.
        {"partial last descriptor", 48, 2 * 48 + 20, 0x1000, EFI_NOT_FOUND},
        // More than the block holds: the walk stays inside it.
        {"filled size past the block", 48, 1 << 20, 0x20000, EFI_NOT_FOUND},
        {"size past 32-bit pages", 48, -1, 0xFFFFF001, EFI_INVALID_PARAMETER},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        crafted.descriptors = {{EfiLoaderData, 0x1000, 1}, {EfiLoaderData, 0x2000, 1}, {C, 0x40000000, 0x10}};
        crafted.entry_size = c.entry_size;
        crafted.filled = c.filled;
        page_requests.clear();
        uint32_t address = 0x5a5a5a5a;
        EXPECT_EQ(allocate_lowest_usable(c.size, 4096, &address, 0), c.result);
        EXPECT_EQ(address, 0x5a5a5a5au);
        // All four cases end before any page is requested.
        EXPECT_TRUE(page_requests.empty());
        EXPECT_TRUE(fw.live_allocations().empty());
    }

    // Without memory for the map record there is nothing to walk, and the pool's own status comes
    // back.
    fw.fail_call(fake::service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
    uint32_t address = 0;
    EXPECT_EQ(allocate_lowest_usable(0x1000, 4096, &address, 0), EFI_OUT_OF_RESOURCES);
}

// ---- placement of the system image -------------------------------------------------------

class KernelPlacement : public PageHelpers {
protected:
    // A 2 MiB boundary in the arena with room behind it.
    uint64_t boundary() const
    {
        // Rounds the end of the firmware's region up to 2 MiB and adds 2 MiB more. An end of
        // 0x40010000 would give 0x40200000 and then 0x40400000.
        return ((fw.firmware_region_end() + 2 * MiB - 1) & ~(2 * MiB - 1)) + 2 * MiB;
    }

    // The firmware's own ranges and one free range at start.
    void free_memory_at(uint64_t start, uint64_t bytes)
    {
        // Dropping the other free ranges leaves a single candidate, so the test decides where the
        // reservation starts.
        std::vector<fake::region> map;
        for (const fake::region &r : fw.memory_map())
            if (r.type != EfiConventionalMemory)
                map.push_back(r);
        map.push_back({EfiConventionalMemory, start, bytes / 4096});
        fw.set_memory_map(map);
    }
};

TEST_F(KernelPlacement, ReservationNearA2MiBBoundary)
{
    struct {
        const char *name;
        // A is where free memory and so the reservation begins, B the 2 MiB boundary below it.
        uint64_t past_boundary; // A - B
        // The kept range begins 0x3000 above the base, so the base may lie up to 0x3000 below A
        // and still be rounded down. At 0x4000 past, the kept range would start before A, and the
        // base moves up to the next boundary.
        uint64_t kernel_base;   // - B
        // The reservation is 34 MiB and 32 MiB are kept, so front and tail add up to 2 MiB in each
        // case. One page past the boundary, the kept range starts at B + 0x3000, which is 0x2000
        // after A.
        uint64_t front, tail;   // bytes given back
    } cases[] = {
        {"on the boundary", 0, 0, 0x3000, 2 * MiB - 0x3000},
        {"one page past", 0x1000, 0, 0x2000, 2 * MiB - 0x2000},
        {"0x3000 past: rounded down", 0x3000, 0, 0, 2 * MiB},
        {"0x4000 past: rounded up", 0x4000, 2 * MiB, 2 * MiB - 0x1000, 0x1000},
        {"a page below the next boundary", 2 * MiB - 0x1000, 2 * MiB, 0x4000, 2 * MiB - 0x4000},
    };
    // The debug line is expected at 10 but not at 7; the placement itself must be the same.
    for (int threshold : {7, 10}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", threshold " + std::to_string(threshold));
            fake::FakeFirmware::current()->clear_console();
            log_threshold = threshold;
            uint64_t b = boundary();
            uint64_t a = b + c.past_boundary;
            free_memory_at(a, 40 * MiB);
            // Cleared here because the previous round's clean-up went through the same recorder.
            page_releases.clear();

            uint32_t image_addr = 1, image_size = 1, reserve_addr = 1, reserve_size = 1;
            ASSERT_EQ(place_kernel_image(&image_addr, &image_size, &reserve_addr, &reserve_size), EFI_SUCCESS);
            uint64_t kernel_base = b + c.kernel_base;
            EXPECT_EQ(image_addr, kernel_base + 0x8000);
            // The image lies inside the reserved range, so a size of 0 keeps it from being freed a
            // second time.
            EXPECT_EQ(image_size, 0u);
            EXPECT_EQ(reserve_addr, kernel_base + 0x3000);
            EXPECT_EQ(reserve_size, 32 * MiB);

            auto ranges = fw.live_page_ranges();
            ASSERT_EQ(ranges.size(), 1u);
            EXPECT_EQ(ranges[0].start, reserve_addr);
            EXPECT_EQ(ranges[0].pages, 32 * MiB / 4096);
            EXPECT_EQ(ranges[0].type, (uint32_t)EfiLoaderData);
            // The map record used for the search has to be gone by now.
            EXPECT_TRUE(fw.live_pool_blocks().empty());

            std::vector<std::pair<EFI_PHYSICAL_ADDRESS, UINTN>> releases;
            // With no front part there must be no call at all, not one for zero pages.
            if (c.front)
                releases.emplace_back(a, c.front / 4096);
            // The tail starts where the kept 32 MiB end, and its release comes after the front's.
            releases.emplace_back(reserve_addr + 32 * MiB, c.tail / 4096);
            EXPECT_EQ(page_releases, releases);

            std::string expected;
            // Printed only if the base was rounded up; a base rounded down to just below free
            // memory is not reported.
            if (c.kernel_base != 0)
                expected += "EFI stub: Free memory starts at " + hex(a) + ", setting kernel_base to " +
                            hex(kernel_base) + "\r\n";
            if (threshold > 7)
                expected += "EFI stub: DEBUG: image addr == " + hex(image_addr) + ", reserve_addr == " +
                            hex(reserve_addr) + "\r\n";
            EXPECT_EQ(fw.console_text(), expected);

            // What the entry gives back when the boot fails.
            release_page_range(image_size, image_addr);
            // Gives back the whole range, image included; the release before it has size 0 and
            // makes no call.
            release_page_range(reserve_size, reserve_addr);
            EXPECT_TRUE(fw.live_allocations().empty());
        }
    }
}

TEST_F(KernelPlacement, NoRoomForTheSystemImage)
{
    struct {
        const char *name;
        // 34 MiB is exactly the reservation's size, so the single page lost to the map record is
        // enough to make it fail.
        uint64_t free_bytes;
        bool no_pool;
        EFI_STATUS result;
    } cases[] = {
        // The map record takes the top page of the free range.
        {"largest range too small", 34 * MiB, false, EFI_NOT_FOUND},
        {"no pool for the map", 40 * MiB, true, EFI_OUT_OF_RESOURCES},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fw.clear_console();
        free_memory_at(boundary(), c.free_bytes);
        if (c.no_pool)
            fw.fail_call(fake::service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
        uint32_t image_addr = 1, image_size = 1, reserve_addr = 1, reserve_size = 1;
        EXPECT_EQ(place_kernel_image(&image_addr, &image_size, &reserve_addr, &reserve_size), c.result);
        // All four start at 1, so any other bit written to one of them shows up in the combined
        // value.
        EXPECT_EQ(image_addr | image_size | reserve_addr | reserve_size, 1u);
        EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\r\n");
        EXPECT_TRUE(fw.live_allocations().empty());
    }
}

// ---- moving an image, memory attributes ---------------------------------------------------

class ImageHelpers : public ::testing::Test {
protected:
    // An image of size bytes in pages of its own, filled with a pattern.
    uint32_t make_image(uint32_t size)
    {
        uint32_t address = 0;
        // An EXPECT, because ASSERT can only be used in functions that return void.
        EXPECT_EQ(alloc_pages_below(size, &address, 0xFFFFFFFF), EFI_SUCCESS);
        auto *p = reinterpret_cast<uint8_t *>(uintptr_t(address));
        // The pattern repeats every 256 bytes and is tied to the offset, so a copy shifted by a
        // few bytes is detected.
        for (uint32_t i = 0; i < size; i++)
            p[i] = uint8_t(i * 7 + 3);
        return address;
    }

    bool holds_image(uint32_t address, uint32_t size)
    {
        auto *p = reinterpret_cast<const uint8_t *>(uintptr_t(address));
        for (uint32_t i = 0; i < size; i++)
            if (p[i] != uint8_t(i * 7 + 3))
                return false;
        return true;
    }

    fake::FakeFirmware fw;
};

TEST_F(ImageHelpers, MoveImageLowRefusesBadArguments)
{
    uint32_t address = 0x40000000;
    struct {
        const char *name;
        uint32_t *image;
        // The allocation must cover the image and survive rounding up to pages in 32 bits, which
        // 0xFFFFF001 does not.
        uint32_t size, allocation;
    } cases[] = {
        {"no address", nullptr, 0x1000, 0x1000},
        {"empty image", &address, 0, 0x1000},
        {"allocation smaller than the image", &address, 0x2000, 0x1000},
        {"allocation of 0", &address, 0x1000, 0},
        {"allocation past 32-bit pages", &address, 0x1000, 0xFFFFF001},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(move_image_low(c.image, c.size, c.allocation, 0x50000000, 4096, 0), EFI_INVALID_PARAMETER);
    }
    EXPECT_EQ(address, 0x40000000u);
    // Bad arguments have to be caught before any memory is requested.
    EXPECT_EQ(fw.calls(fake::service::AllocatePages), 0u);
}

TEST_F(ImageHelpers, MoveImageLow)
{
    // Not a whole number of pages: the image needs 3, while the moves below allocate 0x4000 bytes,
    // 4 pages.
    const uint32_t size = 0x2345;
    uint64_t lowest = fw.firmware_region_end();

    // To the preferred address when it is free.
    uint32_t image = make_image(size);
    uint32_t old = image;
    // Well above the lowest free address, so a result there cannot come from the fallback.
    uint32_t preferred = uint32_t(lowest + 16 * MiB);
    ASSERT_EQ(move_image_low(&image, size, 0x4000, preferred, 4096, 0), EFI_SUCCESS);
    EXPECT_EQ(image, preferred);
    EXPECT_TRUE(holds_image(image, size));
    // The image is copied, not moved: the source stays intact and still belongs to the caller.
    EXPECT_TRUE(holds_image(old, size));

    // Else to the lowest usable address.
    uint32_t second = old;
    // The original still occupies the address given as preferred, so that request is refused and
    // the first-fit walk takes over.
    ASSERT_EQ(move_image_low(&second, size, 0x4000, old, 0x10000, 0), EFI_SUCCESS);
    // The fallback honours the alignment: the lowest free address, rounded up to 64 KiB.
    EXPECT_EQ(second, (lowest + 0xFFFF) & ~0xFFFFull);
    EXPECT_TRUE(holds_image(second, size));
    // Both new copies and the original stay allocated.
    EXPECT_EQ(fw.live_page_ranges().size(), 3u);
    EXPECT_EQ(fw.console_text(), "");

    // Neither allocation succeeds.
    fw.fail_calls_from(fake::service::AllocatePages, 1, EFI_OUT_OF_RESOURCES);
    uint32_t third = old;
    // The injected status is not passed on. Every region refuses, so the fallback ends with
    // EFI_NOT_FOUND.
    EXPECT_EQ(move_image_low(&third, size, 0x4000, preferred, 4096, 0), EFI_NOT_FOUND);
    EXPECT_EQ(third, old);
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to allocate usable memory for kernel.\r\n");
    EXPECT_EQ(fw.live_page_ranges().size(), 3u);
    // The map record of the failed walk has been freed as well.
    EXPECT_TRUE(fw.live_pool_blocks().empty());
}

TEST_F(ImageHelpers, ProtectImageRegion)
{
    using fake::service;
    // A local copy of the fake's record with an equality operator, so that whole call sequences
    // can be compared at once.
    struct call {
        service which;
        uint64_t base, length, attributes;
        bool operator==(const call &o) const
        {
            return which == o.which && base == o.base && length == o.length && attributes == o.attributes;
        }
    };
    const uint64_t S = 0x40000000, XP = EFI_MEMORY_XP, RO = EFI_MEMORY_RO;
    struct {
        const char *name;
        uint64_t attributes;
        // Code is clamped to the region: 0x9000 becomes 0x8000, which leaves no data part and so
        // no call for one. With 0x3000, the remaining 0x5000 bytes are data.
        uint32_t code;
        // service::count stands for "no fault" here.
        service fails;
        unsigned nth;
        // Code is made read-only first. If the region was executable, the data part then loses
        // execution; if it was not, the code part regains it and the data needs no change. A
        // refused step ends the sequence with a warning.
        std::vector<call> calls; // the calls that went through
        std::string message;
    } cases[] = {
        {"executable data", 0, 0x3000, service::count, 0,
         {{service::GetMemoryAttributes, S, 0x8000, 0},
          {service::SetMemoryAttributes, S, 0x3000, RO},
          {service::SetMemoryAttributes, S + 0x3000, 0x5000, XP}},
         ""},
        {"non-executable code", XP, 0x3000, service::count, 0,
         {{service::GetMemoryAttributes, S, 0x8000, 0},
          {service::SetMemoryAttributes, S, 0x3000, RO},
          {service::ClearMemoryAttributes, S, 0x3000, XP}},
         ""},
        {"code larger than the region", 0, 0x9000, service::count, 0,
         {{service::GetMemoryAttributes, S, 0x8000, 0},
          {service::SetMemoryAttributes, S, 0x8000, RO}},
         ""},
        {"attributes unreadable", 0, 0x3000, service::GetMemoryAttributes, 1, {},
         "EFI stub: WARNING: Failed to retrieve memory attributes for image region: 0x80000007\r\n"},
        {"read-only refused", 0, 0x3000, service::SetMemoryAttributes, 1,
         {{service::GetMemoryAttributes, S, 0x8000, 0}},
         "EFI stub: WARNING: Failed to remap code region read-only\r\n"},
        {"executable refused", XP, 0x3000, service::ClearMemoryAttributes, 1,
         {{service::GetMemoryAttributes, S, 0x8000, 0}, {service::SetMemoryAttributes, S, 0x3000, RO}},
         "EFI stub: WARNING: Failed to remap code region executable\r\n"},
        {"non-executable refused", 0, 0x3000, service::SetMemoryAttributes, 2,
         {{service::GetMemoryAttributes, S, 0x8000, 0}, {service::SetMemoryAttributes, S, 0x3000, RO}},
         "EFI stub: WARNING: Failed to remap data region non-executable\r\n"},
    };

    // Without the protocol nothing happens.
    protect_image_region(uint32_t(S), 0x8000, 0x3000);
    // Must run before the protocol is added below: one lookup, then a silent return.
    EXPECT_EQ(fw.calls(service::LocateProtocol), 1u);
    EXPECT_EQ(fw.console_text(), "");

    fake::fake_memory_attribute &memory = fw.add_memory_attribute();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fw.clear_console();
        memory.calls.clear();
        // What the fake reports for the region, which decides between the two second steps.
        memory.attributes = c.attributes;
        if (c.fails != service::count)
            fw.fail_call(c.fails, c.nth, EFI_DEVICE_ERROR);
        protect_image_region(uint32_t(S), 0x8000, c.code);
        std::vector<call> seen;
        for (const auto &k : memory.calls)
            seen.push_back({k.which, k.base, k.length, k.attributes});
        EXPECT_TRUE(seen == c.calls);
        EXPECT_EQ(fw.console_text(), c.message);
    }
}

} // namespace
