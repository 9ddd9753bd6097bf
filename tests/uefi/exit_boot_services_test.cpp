// Leaving boot services: the runtime layout, the exit callback, the stale
// key retry, and the steps after the exit up to the hand-over.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <functional>
#include <string>
#include <vector>

#include "fake_firmware.h"
#include "libfdt.h"
#include "start_up_path.h"
#include "test_support.h"
#include "uefi_loader.h"

namespace {

// The sizes are 64-bit so that sums with the 64-bit addresses below are not cut to 32 bits.
constexpr uint64_t KiB = 1ull << 10, MiB = 1ull << 20;
// Expected virtual addresses are written as offsets from the origin, so the tables below check the
// layout whatever value the loader gives it.
constexpr uint64_t O = RUNTIME_MAP_ORIGIN;
// EFI_MEMORY_DESCRIPTOR takes 40 bytes, so each entry ends in 8 bytes of padding. Code that steps
// by sizeof instead of the reported size would read the second entry 8 bytes too early.
constexpr uint32_t stride = 48; // descriptor size with padding, as firmware may report
constexpr uint32_t destination = 0x48008000u;

// One entry of a test map. Pages count 4 KiB units, so the tables write a length of 4 MiB as 4 *
// MiB / 4096.
struct descriptor_spec {
    uint32_t type;
    uint64_t start;
    uint64_t pages;
    bool runtime;
};

// Lays descriptors out the way firmware does, one every size bytes. The 0xA5 fill stays in the
// padding, which lets a test see whether a copy took the padding along. VirtualStart gets the
// marker 0x1234, so an entry that must be left alone can be told from one that was written.
std::vector<uint8_t> make_map(const std::vector<descriptor_spec> &specs, uint32_t size = stride)
{
    std::vector<uint8_t> map(specs.size() * size, 0xA5);
    for (size_t i = 0; i < specs.size(); i++) {
        EFI_MEMORY_DESCRIPTOR d{};
        d.Type = specs[i].type;
        d.PhysicalStart = specs[i].start;
        d.VirtualStart = 0x1234;
        d.NumberOfPages = specs[i].pages;
        d.Attribute = EFI_MEMORY_WB | (specs[i].runtime ? EFI_MEMORY_RUNTIME : 0);
        // Only the 40 descriptor bytes are written over the fill. A size below sizeof d would make
        // the last entry run past the vector.
        memcpy(&map[i * size], &d, sizeof d);
    }
    return map;
}

// Copies the entry out instead of casting the byte pointer, which avoids alignment and aliasing
// trouble. There is no bounds check: index * size plus 40 bytes must lie inside the buffer.
EFI_MEMORY_DESCRIPTOR descriptor_at(const uint8_t *map, size_t index, uint32_t size = stride)
{
    EFI_MEMORY_DESCRIPTOR d;
    memcpy(&d, map + index * size, sizeof d);
    return d;
}

using test_support::be;

// A property of "/chosen".
std::vector<uint8_t> prop_bytes(const void *tree, const char *name)
{
    return test_support::prop_bytes(tree, "/chosen", name);
}

// no_virtual_map is a global of the loader that changes how addresses are assigned. It is cleared
// on both sides of a test so that neither an earlier suite nor a test that sets it affects the
// next one.
class RuntimeLayout : public ::testing::Test {
protected:
    void SetUp() override { no_virtual_map = 0; }
    void TearDown() override { no_virtual_map = 0; }
};

// ---- virtual addresses of the runtime regions ------------------------------------------

TEST_F(RuntimeLayout, Placement)
{
    constexpr uint32_t code = EfiRuntimeServicesCode, data = EfiRuntimeServicesData, free = EfiConventionalMemory;
    struct test_case {
        const char *what;
        std::vector<descriptor_spec> map;
        std::vector<uint64_t> virtual_starts; // of the runtime descriptors, in map order
    };
    const test_case cases[] = {
        {"mixed alignments",
         {{code, 0x10001000, 1, true},
          {free, 0x10010000, 16, false},
          {data, 0x10200000, 4 * MiB / 4096, true},
          {code, 0x10610000, 64 * KiB / 4096, true},
          {data, 0x10630000, 3 * MiB / 4096, true},
          {data, 0x20000000, 1, true}},
         {O + 0x1000, O + 2 * MiB, O + 6 * MiB, O + 6 * MiB + 64 * KiB, O + 9 * MiB + 64 * KiB}},
        {"2 MiB-aligned but short: 64 KiB alignment",
         {{code, 0x10001000, 1, true}, {data, 0x10200000, 1 * MiB / 4096, true}},
         {O + 0x1000, O + 64 * KiB}},
        {"exactly 2 MiB, 2 MiB-aligned: 2 MiB alignment",
         {{code, 0x10001000, 1, true}, {data, 0x10200000, 2 * MiB / 4096, true}, {code, 0x10400000, 1, true}},
         {O + 0x1000, O + 2 * MiB, O + 4 * MiB}},
        {"2 MiB long but not 2 MiB-aligned",
         {{code, 0x10001000, 1, true}, {data, 0x10210000, 2 * MiB / 4096, true}},
         {O + 0x1000, O + 64 * KiB}},
        {"offset in the 64 KiB block widens the span",
         {{code, 0x1000f000, 2, true}, {data, 0x10800000, 1, true}},
         {O + 0xf000, O + 128 * KiB}},
        {"region above 4 GiB", {{data, 0x100001000ull, 1, true}}, {O + 0x1000}},
        {"no runtime regions", {{free, 0x10000000, 16, false}}, {}},
    };
    for (const test_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> map = make_map(c.map);
        std::vector<uint8_t> runtime(map.size() + 1);
        uint32_t count = 99;
        ASSERT_EQ(assign_runtime_virtual_addresses(map.data(), (uint32_t)map.size(), stride, runtime.data(),
                                                   (uint32_t)runtime.size(), stride, &count),
                  0);
        ASSERT_EQ(count, c.virtual_starts.size());
        size_t k = 0;
        for (size_t i = 0; i < c.map.size(); i++) {
            EFI_MEMORY_DESCRIPTOR d = descriptor_at(map.data(), i);
            if (!c.map[i].runtime) {
                EXPECT_EQ(d.VirtualStart, 0x1234u) << "non-runtime descriptor " << i;
                continue;
            }
            EXPECT_EQ(d.VirtualStart, c.virtual_starts[k]) << "descriptor " << i;
            // The copy carries the whole descriptor, padding included.
            EXPECT_EQ(memcmp(&runtime[k * stride], &map[i * stride], stride), 0) << "copy " << k;
            k++;
        }
    }
}

TEST_F(RuntimeLayout, NoVirtualMapKeepsPhysicalAddresses)
{
    // With the flag set nothing is copied, so a null buffer with zero capacity and zero entry size
    // is valid input and the count is 0. The runtime descriptor still changes: its VirtualStart
    // becomes its physical address.
    no_virtual_map = 1;
    std::vector<uint8_t> map =
        make_map({{EfiRuntimeServicesCode, 0x10001000, 1, true}, {EfiConventionalMemory, 0x10010000, 1, false}});
    uint32_t count = 99;
    ASSERT_EQ(assign_runtime_virtual_addresses(map.data(), (uint32_t)map.size(), stride, nullptr, 0, 0, &count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(descriptor_at(map.data(), 0).VirtualStart, 0x10001000u);
    EXPECT_EQ(descriptor_at(map.data(), 1).VirtualStart, 0x1234u);
}

// The buffer is sized by an earlier probe of the map: copies that would not
// fit are refused, never written past it.
TEST_F(RuntimeLayout, CopiesBoundedByTheBuffer)
{
    struct test_case {
        const char *what;
        uint32_t capacity;
        uint32_t probed_size; // descriptor size of the probe that sized the buffer
        uint32_t map_size;    // descriptor size of the map, the stride of the copies
        int result;
        uint32_t count;
    };
    const test_case cases[] = {
        {"exactly three", 3 * stride, stride, stride, 0, 3},
        {"one byte short of three", 3 * stride - 1, stride, stride, -1, 2},
        {"room for one", stride, stride, stride, -1, 1},
        {"none", 0, stride, stride, -1, 0},
        {"wider probed descriptors", 3 * stride, stride + 16, stride, -1, 2},
        {"wider map descriptors", 3 * stride + 32, stride, stride + 16, -1, 2},
    };
    for (const test_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> map = make_map({{EfiRuntimeServicesCode, 0x10000000, 1, true},
                                             {EfiRuntimeServicesData, 0x10100000, 1, true},
                                             {EfiRuntimeServicesData, 0x10200000, 1, true}},
                                            c.map_size);
        // Heap block of exactly the capacity: a write past it fails the test.
        std::unique_ptr<uint8_t[]> runtime(new uint8_t[c.capacity ? c.capacity : 1]);
        uint32_t count = 99;
        EXPECT_EQ(assign_runtime_virtual_addresses(map.data(), (uint32_t)map.size(), c.map_size, runtime.get(),
                                                   c.capacity, c.probed_size, &count),
                  c.result);
        EXPECT_EQ(count, c.count);
        EXPECT_LE(count * std::max(c.probed_size, c.map_size), c.capacity);
    }
}

TEST_F(RuntimeLayout, UnusableDescriptorSize)
{
    std::vector<uint8_t> map = make_map({{EfiRuntimeServicesCode, 0x10000000, 1, true}});
    uint32_t count = 99;
    // All three sizes are below the 40 bytes of a descriptor, 39 by a single byte. A stride of 0
    // would also keep a walk over the map from ever advancing.
    for (uint32_t size : {0u, 8u, 39u}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(assign_runtime_virtual_addresses(map.data(), (uint32_t)map.size(), size, nullptr, 0, size, &count),
                  -1);
        // The count starts at 99, so the first refused size has to clear it; a caller never finds
        // a stale count after an error.
        EXPECT_EQ(count, 0u);
    }
    // A map whose last descriptor is cut short ends before it.
    EXPECT_EQ(assign_runtime_virtual_addresses(map.data(), 39, stride, nullptr, 0, stride, &count), 0);
    EXPECT_EQ(count, 0u);
    // The cut-short entry was neither assigned an address nor treated as an error.
    EXPECT_EQ(descriptor_at(map.data(), 0).VirtualStart, 0x1234u);
}

// ---- the exit callback and leave_boot_services over the fake firmware ------------------

// A tree with the four placeholders in "/chosen".
std::vector<uint8_t> placeholder_tree(bool with_chosen = true)
{
    // The tree is created at the full buffer size, which leaves free space for adding the node and
    // its properties.
    std::vector<uint8_t> tree(4096);
    fdt_create_empty_tree(tree.data(), (int)tree.size());
    if (with_chosen) {
        int chosen = fdt_add_subnode(tree.data(), 0, "chosen");
        // One 8-byte pattern serves all four properties: the start address takes 8 bytes and the
        // others the first 4. The lengths matter more than the values, because the callback
        // refuses a placeholder of another length.
        uint8_t ff[8];
        memset(ff, 0xFF, sizeof ff);
        fdt_setprop(tree.data(), chosen, "tavro,uefi-mmap-start", ff, 8);
        fdt_setprop(tree.data(), chosen, "tavro,uefi-mmap-size", ff, 4);
        fdt_setprop(tree.data(), chosen, "tavro,uefi-mmap-desc-size", ff, 4);
        fdt_setprop(tree.data(), chosen, "tavro,uefi-mmap-desc-ver", ff, 4);
    }
    return tree;
}

// Both globals steer what happens on the way out of boot services, so they are reset before and
// after each test.
class LeaveBootServices : public ::testing::Test {
protected:
    void SetUp() override
    {
        no_virtual_map = 0;
        stop_early_pci_dma = 0;
    }
    void TearDown() override
    {
        no_virtual_map = 0;
        stop_early_pci_dma = 0;
    }
};

TEST_F(LeaveBootServices, CallbackWritesTheMapIntoTheTree)
{
    fake::FakeFirmware fw;
    std::vector<uint8_t> tree = placeholder_tree();
    std::vector<uint8_t> runtime(4096);
    // The context carries everything the callback needs besides the record: the tree to fill in,
    // and the buffer, capacity and stride for the runtime descriptors. The stride of 48 matches
    // the descriptor size that the tree property is checked for below.
    exit_context context{};
    context.tree = tree.data();
    context.runtime_map = runtime.data();
    context.runtime_capacity = (uint32_t)runtime.size();
    context.runtime_entry_size = 48;

    memory_map_record *record = nullptr;
    // The callback is run directly here, without leaving boot services, so the record remains the
    // test's to free at the end.
    ASSERT_EQ(fetch_memory_map_record(&record, 0), EFI_SUCCESS);
    ASSERT_EQ(publish_memory_map_in_tree(record, &context), EFI_SUCCESS);
    EXPECT_EQ(context.map_record, record);
    EXPECT_EQ(context.runtime_count, 1u) << "the fake's one runtime region";
    // The descriptors begin 24 bytes into the record, behind its header, and the tree must point
    // at them and not at the record. Devicetree values are big-endian, hence be().
    EXPECT_EQ(prop_bytes(tree.data(), "tavro,uefi-mmap-start"), be((uintptr_t)record + 24, 8));
    EXPECT_EQ(prop_bytes(tree.data(), "tavro,uefi-mmap-size"), be(record->filled_size, 4));
    EXPECT_EQ(prop_bytes(tree.data(), "tavro,uefi-mmap-desc-size"), be(48, 4));
    EXPECT_EQ(prop_bytes(tree.data(), "tavro,uefi-mmap-desc-ver"), be(1, 4));
    EXPECT_EQ(fdt_totalsize(tree.data()), 4096u) << "written in place";

    // A second run starts the layout and the count afresh.
    ASSERT_EQ(publish_memory_map_in_tree(record, &context), EFI_SUCCESS);
    // Adding to the old count would give 2 here, and going on from the old address would place the
    // region above O. The retry after a stale key depends on this fresh start.
    EXPECT_EQ(context.runtime_count, 1u);
    EXPECT_EQ(descriptor_at(runtime.data(), 0, 48).VirtualStart, O);

    struct failing {
        const char *what;
        std::vector<uint8_t> tree;
        uint32_t capacity;
    };
    std::vector<uint8_t> short_start = placeholder_tree();
    {
        int chosen = fdt_path_offset(short_start.data(), "/chosen");
        uint8_t four[4] = {};
        fdt_setprop(short_start.data(), chosen, "tavro,uefi-mmap-start", four, 4);
    }
    // A capacity of 47 is one byte short of the single 48-byte runtime descriptor. The real buffer
    // is still 4096 bytes; only the claimed capacity shrinks.
    const failing cases[] = {
        {"no /chosen", placeholder_tree(false), 4096},
        {"placeholder of the wrong length", short_start, 4096},
        {"runtime map too small", placeholder_tree(), 47},
    };
    for (const failing &c : cases) {
        SCOPED_TRACE(c.what);
        // The callback writes into the tree in place, so it works on a copy and the const table
        // stays untouched.
        std::vector<uint8_t> t = c.tree;
        context.tree = t.data();
        context.runtime_capacity = c.capacity;
        EXPECT_EQ(publish_memory_map_in_tree(record, &context), EFI_LOAD_ERROR);
    }
    fw.boot_services()->FreePool(record);
}

TEST_F(LeaveBootServices, ExitAndRetry)
{
    using fake::service;
    // A scenario prepares the fake firmware and scripts the callback's results, then states the
    // final status, how often the callback and ExitBootServices ran, and whether the record is
    // still installed.
    struct test_case {
        const char *what;
        std::function<void(fake::FakeFirmware &)> arrange;
        std::vector<EFI_STATUS> callback_results; // of successive runs
        EFI_STATUS status;
        unsigned callbacks, exits;
        bool record_installed; // after the call
    };
    auto stale_once = [](fake::FakeFirmware &fw) { fw.fail_call(service::ExitBootServices, 1, EFI_INVALID_PARAMETER); };
    // At most one retry is made, and only for EFI_INVALID_PARAMETER, the status for a stale map
    // key. The record is withdrawn when the failure comes before the first ExitBootServices call
    // and stays installed once that call was made. GetMemoryMap call 1 asks for the size, call 2
    // fills the record and call 3 is the re-read after a stale key.
    const test_case cases[] = {
        {"first try", [](fake::FakeFirmware &) {}, {EFI_SUCCESS}, EFI_SUCCESS, 1, 1, true},
        {"stale key once", stale_once, {EFI_SUCCESS, EFI_SUCCESS}, EFI_SUCCESS, 2, 2, true},
        {"stale key twice",
         [](fake::FakeFirmware &fw) { fw.fail_calls_from(service::ExitBootServices, 1, EFI_INVALID_PARAMETER); },
         {EFI_SUCCESS, EFI_SUCCESS}, EFI_INVALID_PARAMETER, 2, 2, true},
        {"other exit failure: no retry",
         [](fake::FakeFirmware &fw) { fw.fail_call(service::ExitBootServices, 1, EFI_DEVICE_ERROR); },
         {EFI_SUCCESS}, EFI_DEVICE_ERROR, 1, 1, true},
        {"re-read fails",
         [&](fake::FakeFirmware &fw) {
             stale_once(fw);
             fw.fail_call(service::GetMemoryMap, 3, EFI_DEVICE_ERROR);
         },
         {EFI_SUCCESS}, EFI_DEVICE_ERROR, 1, 1, true},
        {"map outgrew the record",
         [](fake::FakeFirmware &fw) {
             // Once the record is filled, the descriptors grow and the key goes stale.
             fw.after_call(service::GetMemoryMap, [&fw](unsigned n, EFI_STATUS) {
                 // Acting after the filling call lets the first callback run normally. The re-read
                 // then meets 200-byte descriptors that no longer fit the record's capacity, which
                 // gives EFI_BUFFER_TOO_SMALL instead of a second callback run.
                 if (n == 2) {
                     fw.set_descriptor_size(200);
                     fw.make_map_key_stale();
                 }
             });
         },
         {EFI_SUCCESS}, EFI_BUFFER_TOO_SMALL, 1, 1, true},
        {"first callback fails", [](fake::FakeFirmware &) {}, {EFI_LOAD_ERROR}, EFI_LOAD_ERROR, 1, 0, false},
        {"second callback fails", stale_once, {EFI_SUCCESS, EFI_LOAD_ERROR}, EFI_LOAD_ERROR, 2, 1, true},
        {"no memory map", [](fake::FakeFirmware &fw) { fw.fail_call(service::GetMemoryMap, 1, EFI_DEVICE_ERROR); },
         {}, EFI_LOAD_ERROR, 0, 0, false},
    };
    for (const test_case &c : cases) {
        SCOPED_TRACE(c.what);
        fake::FakeFirmware fw;
        c.arrange(fw);
        // The callback is a plain function pointer and cannot capture, so this log travels through
        // the context's tree pointer. That works because leave_boot_services runs with a test
        // callback that never treats the pointer as a tree.
        struct calls {
            std::vector<EFI_STATUS> results;
            std::vector<memory_map_record *> records;
            std::vector<uint32_t> keys;
        } seen{c.callback_results, {}, {}};
        exit_context context{};
        context.tree = &seen;
        auto callback = [](memory_map_record *record, exit_context *ctx) -> EFI_STATUS {
            auto *s = static_cast<calls *>(ctx->tree);
            s->records.push_back(record);
            // The key is copied at once, because a re-read overwrites the same record with the new
            // key.
            s->keys.push_back(record->key);
            // A run beyond the scripted results succeeds, so an unexpected extra run shows up as a
            // wrong callback count and not as an access to an empty vector.
            EFI_STATUS result = s->results.empty() ? EFI_SUCCESS : s->results.front();
            if (!s->results.empty())
                s->results.erase(s->results.begin());
            return result;
        };
        EFI_HANDLE image = fw.add_loaded_image(u"");
        EXPECT_EQ(leave_boot_services(image, &context, callback), c.status);
        EXPECT_EQ(seen.records.size(), c.callbacks);
        EXPECT_EQ(fw.calls(service::ExitBootServices), c.exits);
        EXPECT_EQ(fw.boot_services_exited(), c.status == EFI_SUCCESS);
        for (size_t i = 0; i < seen.records.size(); i++)
            EXPECT_EQ(seen.records[i], seen.records[0]) << "the same record on every run";
        // Each exit the fake served got the key of the record as it then stood.
        for (const fake::exit_boot_services_call &call : fw.exit_boot_services_calls()) {
            EXPECT_EQ(call.image, image);
            // An exit with a key that no callback run saw would mean the tree describes another
            // map than the one the firmware accepted.
            EXPECT_NE(std::find(seen.keys.begin(), seen.keys.end(), call.key), seen.keys.end());
        }
        void *table = fw.config_table(saved_memory_map_table_guid);
        if (c.record_installed) {
            ASSERT_FALSE(seen.records.empty());
            EXPECT_EQ(table, seen.records[0]);
            ASSERT_NE(fw.pool_block(table), nullptr);
            // Loader data counts as free memory once boot services are gone. ACPI reclaim memory
            // does not, so the record outlives the hand-over.
            EXPECT_EQ(fw.pool_block(table)->type, (uint32_t)EfiACPIReclaimMemory);
            // Nothing but the record may be left allocated, also after a failed retry.
            EXPECT_EQ(fw.live_allocations().size(), 1u);
            auto *record = static_cast<memory_map_record *>(table);
            // This matters most when the re-read failed for lack of room: the size the larger map
            // would need must not end up as the filled size, or a reader would run past the block.
            EXPECT_LE(record->filled_size, record->capacity_bytes) << "the record claims no more than it holds";
        } else {
            EXPECT_EQ(table, nullptr);
            EXPECT_TRUE(fw.live_allocations().empty());
        }
        EXPECT_TRUE(fw.violations().empty()) << fw.violations().front();
    }
}

// The search for PCI devices is observed through its LocateHandle calls. With the flag clear there
// are none; with it set they must come before the first GetMemoryMap call, since firmware work
// after the map was read could change it and make the key stale.
TEST_F(LeaveBootServices, BusMasteringStoppedBeforeTheMapWhenAsked)
{
    for (uint8_t flag : {0, 1}) {
        SCOPED_TRACE(flag);
        fake::FakeFirmware fw;
        stop_early_pci_dma = flag;
        unsigned locates_before_map = 0;
        bool map_read = false;
        fw.after_call(fake::service::GetMemoryMap, [&](unsigned, EFI_STATUS) { map_read = true; });
        fw.after_call(fake::service::LocateHandle, [&](unsigned, EFI_STATUS) {
            if (!map_read)
                locates_before_map++;
        });
        exit_context context{};
        auto callback = [](memory_map_record *, exit_context *) -> EFI_STATUS { return EFI_SUCCESS; };
        EXPECT_EQ(leave_boot_services(fw.add_loaded_image(u""), &context, callback), EFI_SUCCESS);
        EXPECT_EQ(locates_before_map > 0, flag == 1);
        // The total equals the number seen before the map, so no search happens after it either.
        EXPECT_EQ(fw.calls(fake::service::LocateHandle), locates_before_map);
    }
}

// ---- after the exit: the runtime map, the processor state and the hand-over --------------

using test_support::handover;
using test_support::observe_handover;

class HandOver : public ::testing::Test {
protected:
    void SetUp() override
    {
        no_virtual_map = 0;
        stop_early_pci_dma = 0;
        path_from_text_protocol = nullptr;
        fake::start_up_path = observe_handover;
        processor_state_table = &state;
        log_threshold = 7;
    }
    void TearDown() override
    {
        no_virtual_map = 0;
        path_from_text_protocol = nullptr;
        fake::start_up_path = nullptr;
        processor_state_table = nullptr;
        log_threshold = saved_threshold;
    }

    // The fake's map with the runtime regions of the placement example in
    // front of it (below the arena).
    static void add_runtime_regions(fake::FakeFirmware &fw)
    {
        std::vector<fake::region> map = fw.memory_map();
        const uint64_t rt = EFI_MEMORY_WB | EFI_MEMORY_RUNTIME;
        map.push_back({EfiRuntimeServicesCode, 0x10001000, 1, rt});
        map.push_back({EfiRuntimeServicesData, 0x10200000, 4 * MiB / 4096, rt});
        // This entry fills the physical gap between two runtime regions but lacks the runtime
        // attribute. It must take no virtual space: the region at 0x10610000 still follows the 4
        // MiB one directly, at O + 6 MiB.
        map.push_back({EfiMemoryMappedIO, 0x10600000, 16, EFI_MEMORY_UC});
        map.push_back({EfiRuntimeServicesCode, 0x10610000, 16, rt});
        map.push_back({EfiRuntimeServicesData, 0x10630000, 3 * MiB / 4096, rt});
        fw.set_memory_map(map);
    }

    // The probe that sizes the runtime map buffer sees descriptors `probed`
    // bytes apart; every later read of the map sees them `final_size` apart.
    static void change_stride_after_probe(fake::FakeFirmware &fw, uint32_t probed, uint32_t final_size)
    {
        fw.set_descriptor_size(probed);
        fw.after_call(fake::service::GetMemoryMap, [&fw, final_size](unsigned n, EFI_STATUS) {
            if (n == 1)
                fw.set_descriptor_size(final_size);
        });
    }

    // The status keeps its default of success when the hand-over happens, because the exception
    // skips the assignment. Check handed_over first; the status means something only when it is
    // false.
    struct outcome {
        bool handed_over = false;
        EFI_STATUS status = EFI_SUCCESS;
        handover to{};
    };

    static outcome boot(fake::FakeFirmware &fw)
    {
        EFI_HANDLE image = fw.add_loaded_image(u"");
        outcome result;
        try {
            // Returns only when the boot fails. Success leaves through the handover exception,
            // which carries the tree, its size and the destination.
            result.status = build_tree_and_leave_boot_services(image, fw.loaded_image(image), destination, "x");
        } catch (const handover &h) {
            result.handed_over = true;
            result.to = h;
        }
        return result;
    }

    // The runtime descriptors of the installed record, in map order.
    static std::vector<EFI_MEMORY_DESCRIPTOR> record_descriptors(fake::FakeFirmware &fw, bool runtime_only)
    {
        // The record is found through the configuration table, the way a later reader finds it,
        // and not through a pointer kept from the boot. Without an installed record the result is
        // empty.
        auto *record = static_cast<memory_map_record *>(fw.config_table(saved_memory_map_table_guid));
        std::vector<EFI_MEMORY_DESCRIPTOR> out;
        if (record == nullptr)
            return out;
        // Steps by the entry size stored in the record, which includes the padding.
        for (uint32_t offset = 0; offset < record->filled_size; offset += record->entry_size) {
            EFI_MEMORY_DESCRIPTOR d;
            memcpy(&d, record->entries + offset, sizeof d);
            if (!runtime_only || (d.Attribute & EFI_MEMORY_RUNTIME))
                out.push_back(d);
        }
        return out;
    }

    processor_state_record state{};
    // Initialised when the fixture is constructed, before SetUp raises the threshold to 7, so
    // TearDown can put the old value back.
    int32_t saved_threshold = log_threshold;
};

// The copies lie at the final map's stride, which SetVirtualAddressMap must
// be given, whatever stride the probe that sized their buffer saw.
TEST_F(HandOver, RuntimeServicesGetTheirVirtualMap)
{
    struct test_case {
        const char *what;
        uint32_t probed, final_size; // descriptor sizes of the probe and of the final map
    };
    const test_case cases[] = {
        {"one stride", 48, 48},
        {"final map wider than the probe", 48, 64},
        {"final map narrower than the probe", 64, 48},
    };
    const std::vector<uint64_t> expected = {O + 0x1000, O + 2 * MiB, O + 6 * MiB, O + 6 * MiB + 64 * KiB,
                                            O + 9 * MiB + 64 * KiB};
    for (const test_case &c : cases) {
        SCOPED_TRACE(c.what);
        fake::FakeFirmware fw;
        add_runtime_regions(fw);
        change_stride_after_probe(fw, c.probed, c.final_size);
        state = {};
        outcome result = boot(fw);
        ASSERT_TRUE(result.handed_over);

        auto *record = static_cast<memory_map_record *>(fw.config_table(saved_memory_map_table_guid));
        ASSERT_NE(record, nullptr);
        ASSERT_EQ(record->entry_size, c.final_size);
        std::vector<EFI_MEMORY_DESCRIPTOR> runtime = record_descriptors(fw, true);
        ASSERT_EQ(runtime.size(), expected.size());
        ASSERT_EQ(fw.virtual_map_calls().size(), 1u);
        const fake::virtual_map_call &call = fw.virtual_map_calls()[0];
        EXPECT_EQ(call.descriptor_size, c.final_size);
        EXPECT_EQ(call.version, record->entry_version);
        ASSERT_EQ(call.map_size, expected.size() * c.final_size);
        for (size_t i = 0; i < expected.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(runtime[i].VirtualStart, expected[i]);
            EFI_MEMORY_DESCRIPTOR passed = descriptor_at(call.descriptors.data(), i, c.final_size);
            EXPECT_EQ(passed.Type, runtime[i].Type);
            EXPECT_EQ(passed.PhysicalStart, runtime[i].PhysicalStart);
            EXPECT_EQ(passed.VirtualStart, expected[i]);
        }
        for (const EFI_MEMORY_DESCRIPTOR &d : record_descriptors(fw, false))
            if (!(d.Attribute & EFI_MEMORY_RUNTIME))
                EXPECT_EQ(d.VirtualStart, 0u);

        // The processor state at exit is recorded before the hand-over.
        EXPECT_EQ(state.handover_cpsr, host_cpu_registers.cpsr);
        EXPECT_EQ(result.to.destination, destination);
        EXPECT_EQ(result.to.size, (uint32_t)fdt_totalsize(result.to.tree));
        EXPECT_TRUE(fw.violations().empty()) << fw.violations().front();
    }
}

TEST_F(HandOver, VirtualMapOutcomes)
{
    struct test_case {
        const char *what;
        bool no_virtual_map;
        bool fail_set_virtual_address_map;
        bool runtime_regions;
        uint32_t final_size; // descriptor size of the final map (the probe's is 48)
        unsigned virtual_map_calls;
        size_t pool_blocks; // left behind: the record, and the runtime map buffer
    };
    const test_case cases[] = {
        {"accepted", false, false, true, 48, 1, 2},
        {"refused: runtime regions marked unmapped", false, true, true, 48, 1, 2},
        {"refused, final map wider than the probe", false, true, true, 64, 1, 2},
        {"no runtime regions: an empty map", false, false, false, 48, 1, 2},
        {"novamap", true, false, true, 48, 0, 1},
    };
    for (const test_case &c : cases) {
        SCOPED_TRACE(c.what);
        fake::FakeFirmware fw;
        if (c.runtime_regions) {
            add_runtime_regions(fw);
        } else {
            std::vector<fake::region> map;
            for (const fake::region &r : fw.memory_map())
                if (!(r.attribute & EFI_MEMORY_RUNTIME))
                    map.push_back(r);
            fw.set_memory_map(map);
        }
        change_stride_after_probe(fw, 48, c.final_size);
        no_virtual_map = c.no_virtual_map;
        if (c.fail_set_virtual_address_map)
            fw.fail_call(fake::service::SetVirtualAddressMap, 1, EFI_UNSUPPORTED);
        state = {};
        outcome result = boot(fw);
        ASSERT_TRUE(result.handed_over);
        ASSERT_EQ(fw.calls(fake::service::SetVirtualAddressMap), c.virtual_map_calls);
        if (!fw.virtual_map_calls().empty())
            EXPECT_EQ(fw.virtual_map_calls()[0].map_size, c.runtime_regions ? 5u * c.final_size : 0u);
        for (const EFI_MEMORY_DESCRIPTOR &d : record_descriptors(fw, true)) {
            if (c.no_virtual_map)
                EXPECT_EQ(d.VirtualStart, d.PhysicalStart);
            else if (c.fail_set_virtual_address_map)
                EXPECT_EQ(d.VirtualStart, ~0ull);
            else
                EXPECT_GE(d.VirtualStart, O);
        }
        for (const EFI_MEMORY_DESCRIPTOR &d : record_descriptors(fw, false))
            if (!(d.Attribute & EFI_MEMORY_RUNTIME))
                EXPECT_EQ(d.VirtualStart, 0u) << "the firmware's value";
        EXPECT_EQ(fw.live_pool_blocks().size(), c.pool_blocks);
        EXPECT_EQ(fw.live_page_ranges().size(), 1u) << "the tree";
        EXPECT_NE(state.handover_cpsr, 0u);
        EXPECT_TRUE(fw.violations().empty()) << fw.violations().front();
    }
}

TEST_F(HandOver, StaleKeyRetryPublishesTheSecondMap)
{
    fake::FakeFirmware fw;
    add_runtime_regions(fw);
    // The first exit finds the map changed: the firmware took a page for itself.
    fw.after_call(fake::service::GetMemoryMap, [&fw](unsigned n, EFI_STATUS) {
        // In a full boot the first call probes for the runtime map buffer, the second asks for the
        // record's size and the third fills it. An allocation right after the third makes the key
        // just read stale.
        if (n == 3)
            fw.firmware_alloc(4096);
    });
    outcome result = boot(fw);
    ASSERT_TRUE(result.handed_over);
    ASSERT_EQ(fw.exit_boot_services_calls().size(), 2u);
    EXPECT_EQ(fw.exit_boot_services_calls()[0].status, EFI_INVALID_PARAMETER);
    // The second attempt has to use the key of the re-read map, which is the fake's current one.
    EXPECT_EQ(fw.exit_boot_services_calls()[1].key, fw.map_key());

    auto *record = static_cast<memory_map_record *>(fw.config_table(saved_memory_map_table_guid));
    ASSERT_NE(record, nullptr);
    // The record describes the map as it stands after the firmware's allocation, not the one from
    // the first read.
    EXPECT_EQ(record->filled_size, fw.memory_map().size() * 48);
    EXPECT_EQ(fw.live_pool_count(EfiACPIReclaimMemory), 1u) << "the same record, read again";
    const void *tree = result.to.tree;
    // The first callback run had already filled in the placeholders. The second must overwrite the
    // size, since the tree handed over has to match the map that was accepted.
    EXPECT_EQ(prop_bytes(tree, "tavro,uefi-mmap-size"), be(record->filled_size, 4));
    EXPECT_EQ(prop_bytes(tree, "tavro,uefi-mmap-start"), be((uintptr_t)record + 24, 8));
    // The callback ran twice, but the virtual map is set only after an exit succeeds, so there is
    // a single call.
    ASSERT_EQ(fw.virtual_map_calls().size(), 1u);
    EXPECT_EQ(fw.virtual_map_calls()[0].map_size, 5u * 48) << "the count restarts on the second run";
    // Had the second run gone on from where the first placement ended, the first region would sit
    // above O + 0x1000.
    EXPECT_EQ(descriptor_at(fw.virtual_map_calls()[0].descriptors.data(), 0).VirtualStart, O + 0x1000);
    EXPECT_TRUE(fw.violations().empty()) << fw.violations().front();
}

// More runtime regions in the final map than the probe's buffer holds: the
// boot fails before ExitBootServices, and the first callback's failure
// withdraws the record as well, so nothing is left.
TEST_F(HandOver, RuntimeMapBufferTooSmallFailsTheBoot)
{
    fake::FakeFirmware fw;
    add_runtime_regions(fw);
    // The probe of the runtime map buffer reports room for two descriptors.
    static EFI_GET_MEMORY_MAP real;
    static bool probed;
    real = fw.boot_services()->GetMemoryMap;
    probed = false;
    fw.boot_services()->GetMemoryMap = [](UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *desc_size,
                                          UINT32 *version) -> EFI_STATUS {
        EFI_STATUS status = real(size, map, key, desc_size, version);
        if (!probed && status == EFI_BUFFER_TOO_SMALL) {
            probed = true;
            *size = 2 * *desc_size;
        }
        return status;
    };
    outcome result = boot(fw);
    fw.boot_services()->GetMemoryMap = real;
    ASSERT_FALSE(result.handed_over);
    EXPECT_EQ(result.status, EFI_LOAD_ERROR);
    EXPECT_NE(fw.console_text().find("ERROR: Exit boot services failed."), std::string::npos);
    EXPECT_TRUE(fw.exit_boot_services_calls().empty());
    EXPECT_TRUE(fw.live_allocations().empty());
    EXPECT_EQ(fw.config_table(saved_memory_map_table_guid), nullptr);
    EXPECT_TRUE(fw.violations().empty()) << fw.violations().front();
}

} // namespace
