// scratch_alloc / scratch_release over host stand-ins for the start-up
// path's globals, and the CRC-32 table the XZ front end fills.
#include <gtest/gtest.h>
#include <lzma.h>

#include <cstring>

#include "boot_image.h"
#include "crc32_table.h"
#include "scratch_heap.h"

// Host stand-ins for the zero-initialised data and offset_table.
namespace {
uintptr_t host_scratch_end, host_scratch_start, host_scratch_cursor;
int32_t host_scratch_live;
}  // namespace
extern "C" uintptr_t offset_table[OFFSET_TABLE_SLOTS];
uintptr_t offset_table[OFFSET_TABLE_SLOTS];

namespace {

class ScratchHeap : public ::testing::Test {
protected:
    // A heap of `size` bytes starting 8-byte aligned inside `arena_`.
    void SetUp() override {
        offset_table[SLOT_SCRATCH_END] = reinterpret_cast<uintptr_t>(&host_scratch_end);
        offset_table[SLOT_SCRATCH_START] = reinterpret_cast<uintptr_t>(&host_scratch_start);
        offset_table[SLOT_SCRATCH_CURSOR] = reinterpret_cast<uintptr_t>(&host_scratch_cursor);
        offset_table[SLOT_SCRATCH_LIVE] = reinterpret_cast<uintptr_t>(&host_scratch_live);
        heap(256);
    }
    void heap(size_t size, size_t misalign = 0) {
        start_ = reinterpret_cast<uintptr_t>(arena_) + misalign;
        host_scratch_start = start_;
        host_scratch_end = start_ + size;
        host_scratch_cursor = 0;
        host_scratch_live = 0;
    }
    alignas(8) uint8_t arena_[1024] = {};
    uintptr_t start_ = 0;
};

TEST_F(ScratchHeap, ZeroSizeReturnsTheAlignedCursorAndCountsABlock) {
    heap(256, 3);
    void *p = scratch_alloc(0);
    const uintptr_t aligned = (start_ + 7) & ~uintptr_t(7);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p), aligned);
    EXPECT_EQ(host_scratch_cursor, aligned);
    EXPECT_EQ(host_scratch_live, 1);
}

TEST_F(ScratchHeap, NegativeSizeFailsAndChangesNothing) {
    ASSERT_NE(scratch_alloc(16), nullptr);
    const uintptr_t cursor = host_scratch_cursor;
    for (int32_t size : {-1, INT32_MIN}) {
        EXPECT_EQ(scratch_alloc(size), nullptr);
        EXPECT_EQ(host_scratch_cursor, cursor);
        EXPECT_EQ(host_scratch_live, 1);
    }
}

TEST_F(ScratchHeap, LastByteOfTheHeapIsNeverHandedOut) {
    struct Case {
        int32_t size;
        bool fits;
    } cases[] = {{63, true}, {64, false}, {65, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        heap(64);
        void *p = scratch_alloc(c.size);
        EXPECT_EQ(p != nullptr, c.fits);
        // The cursor moves whether or not the block fits.
        EXPECT_EQ(host_scratch_cursor, start_ + c.size);
        EXPECT_EQ(host_scratch_live, c.fits ? 1 : 0);
    }
}

TEST_F(ScratchHeap, BlocksAreAlignedAndInAddressOrder) {
    heap(512, 4);
    uintptr_t last = 0;
    for (int32_t size : {1, 7, 8, 13, 56}) {
        const auto p = reinterpret_cast<uintptr_t>(scratch_alloc(size));
        ASSERT_NE(p, 0u);
        EXPECT_EQ(p % 8, 0u);
        EXPECT_GE(p, last);
        EXPECT_GE(p, start_);
        EXPECT_LT(p + size, host_scratch_end);
        last = p + size;
    }
    EXPECT_EQ(host_scratch_live, 5);
}

TEST_F(ScratchHeap, FailedAllocationKeepsFailingUntilEverythingIsReleased) {
    heap(64);
    void *a = scratch_alloc(16);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(scratch_alloc(100), nullptr);
    EXPECT_EQ(scratch_alloc(1), nullptr) << "the cursor stays past the end";
    scratch_release(a);
    EXPECT_EQ(host_scratch_cursor, start_);
    EXPECT_NE(scratch_alloc(1), nullptr);
}

TEST_F(ScratchHeap, HeapIsFreeOnlyWhenTheLastBlockIsReleased) {
    void *a = scratch_alloc(24);
    void *b = scratch_alloc(40);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const uintptr_t cursor = host_scratch_cursor;
    scratch_release(b);  // the block is not looked at: any order
    EXPECT_EQ(host_scratch_cursor, cursor);
    EXPECT_EQ(host_scratch_live, 1);
    scratch_release(a);
    EXPECT_EQ(host_scratch_cursor, start_);
    EXPECT_EQ(host_scratch_live, 0);
    EXPECT_EQ(scratch_alloc(8), a) << "the heap starts over";
}

TEST_F(ScratchHeap, NoBoundWhenTheEndIsZero) {
    host_scratch_end = 0;
    for (int32_t size : {0, 1, 1000, INT32_MAX}) {
        host_scratch_cursor = 0;
        EXPECT_NE(scratch_alloc(size), nullptr) << size;
    }
}

// The bump in 32-bit addresses, as on the target: arithmetic that would wrap
// past 4 GiB must fail and leave the cursor past any end, not wrap to a low
// address that passes the bound test.
TEST(ScratchBump, WrappingAddressesFailAndSaturate) {
    struct Case {
        uint32_t cursor;
        int32_t size;
        uint32_t end;
        bool fits;
        uint32_t next;
    } cases[] = {
        {0x1000, 16, 0x2000, true, 0x1010},
        {0x1001, 16, 0x2000, true, 0x1018},
        {0xfffffff0, 8, 0, true, 0xfffffff8},
        {0xfffffff9, 0, 0, false, 0xffffffff},   // rounding up would wrap
        {0xfffffff0, 0x20, 0, false, 0xffffffff},  // unbounded heap, end of the address space
        {0xfffff000, INT32_MAX, 0xfffff800, false, 0xffffffff},
        {0x80000000, INT32_MAX, 0, true, 0xffffffff},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.cursor << " + " << c.size);
        uint32_t next = 0, block = 0;
        EXPECT_EQ(scratch::bump<uint32_t>(c.cursor, c.size, c.end, next, block), c.fits);
        EXPECT_EQ(next, c.next);
        if (c.fits)
            EXPECT_EQ(block % 8, 0u);
    }
}

TEST(Crc32Table, MatchesThePublishedTable) {
    uint32_t table[256];
    crc32::fill_table(table);
    EXPECT_EQ(table[0], 0u);
    EXPECT_EQ(table[1], 0x77073096u);
    EXPECT_EQ(table[128], 0xedb88320u);
    EXPECT_EQ(table[255], 0x2d02ef8du);
    // Used the way the decoder uses it, it gives liblzma's CRC-32.
    const char text[] = "123456789 Uncompressing Tavro...";
    uint32_t crc = 0xffffffff;
    for (size_t i = 0; i < sizeof text - 1; ++i)
        crc = table[(crc ^ uint8_t(text[i])) & 0xff] ^ (crc >> 8);
    EXPECT_EQ(~crc, lzma_crc32(reinterpret_cast<const uint8_t *>(text), sizeof text - 1, 0));
}

}  // namespace
