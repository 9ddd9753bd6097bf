// The copy of the firmware's TPM event log and the tagged measurements.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fake_firmware.h"
#include "test_support.h"
#include "uefi_loader.h"

namespace {

using bytes = std::vector<uint8_t>;

// Low byte first whatever the host, as event logs are stored: 0x0102 becomes 02 01 00 00.
void put32(bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back(uint8_t(v >> (8 * i)));
}

void put16(bytes &b, uint16_t v)
{
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}

void put64(bytes &b, uint64_t v)
{
    // The low word goes first, so a count of 0x100000000 starts with four zero bytes;
    // FinalEventsWalk relies on this.
    put32(b, uint32_t(v));
    put32(b, uint32_t(v >> 32));
}

using test_support::get32;

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The size goes into the spec ID event's list, while a format-2 event stores only the id before
// each digest. A reader therefore needs that list to find where such an event ends.
struct algorithm {
    uint16_t id;
    uint16_t digest_size;
};

const std::vector<algorithm> sha1_sha256 = {{TPM_ALG_SHA1, 20}, {TPM_ALG_SHA256, 32}};

// The first event of a format-2 log, in the format-1 layout.
struct spec_id_options {
    // The defaults describe a valid event, so a test spoils one field and leaves the rest right.
    uint32_t pcr = 0;
    uint32_t type = EV_NO_ACTION;
    uint8_t digest_byte = 0;
    // The explicit length of 16 keeps the terminating zero, which belongs to the signature field:
    // 15 characters and one NUL.
    std::string signature = std::string("Spec ID Event03", 16);
    int32_t algorithm_count = -1; // -1: the list's length
    // The stated count and size are independent of the bytes really written, which lets an event
    // claim more than it holds.
    int32_t event_size = -1;      // -1: what the data takes
};

// Lets a table row change one field inline; a lambda without captures converts to this function
// pointer.
spec_id_options spec_id_with(void (*change)(spec_id_options &))
{
    spec_id_options o;
    change(o);
    return o;
}

bytes spec_id_event(const std::vector<algorithm> &list, const spec_id_options &o = {})
{
    // The data is built first because the header in front of it carries its size. With two
    // algorithms it takes 16 + 4 + 4 + 4 + 8 + 1 = 37 bytes, and the 32-byte header makes the
    // event 69.
    bytes data;
    data.insert(data.end(), o.signature.begin(), o.signature.end());
    put32(data, 0);           // platformClass
    data.push_back(0);        // specVersionMinor
    data.push_back(2);        // specVersionMajor
    data.push_back(0);        // specErrata
    data.push_back(2);        // uintnSize
    put32(data, o.algorithm_count < 0 ? uint32_t(list.size()) : uint32_t(o.algorithm_count));
    for (const algorithm &a : list) {
        put16(data, a.id);
        put16(data, a.digest_size);
    }
    data.push_back(0); // vendorInfoSize

    bytes e;
    put32(e, o.pcr);
    put32(e, o.type);
    // The byte that can be set lies inside the digest, at index 7, so a check of the first byte
    // alone would miss it.
    for (int i = 0; i < 20; i++)
        e.push_back(i == 7 ? o.digest_byte : 0);
    put32(e, o.event_size < 0 ? uint32_t(data.size()) : uint32_t(o.event_size));
    return cat({e, data});
}

// A format-2 event with one digest per algorithm given (all bytes 0xd1).
bytes event2(uint32_t type, const std::vector<algorithm> &digests, const bytes &data, int64_t event_size = -1)
{
    // The fixed part for SHA-1 and SHA-256 is 12 + (2 + 20) + (2 + 32) + 4 = 72 bytes, so an event
    // with three data bytes takes 75. The digest count is that of the list passed in, right or
    // wrong for the log.
    bytes e;
    put32(e, 9);
    put32(e, type);
    put32(e, uint32_t(digests.size()));
    for (const algorithm &a : digests) {
        put16(e, a.id);
        e.insert(e.end(), a.digest_size, 0xd1);
    }
    // event_size is 64 bits wide so that -1 stays apart from large 32-bit sizes such as
    // 0xfffffff0.
    put32(e, event_size < 0 ? uint32_t(data.size()) : uint32_t(event_size));
    return cat({e, data});
}

// A format-1 event.
bytes event1(uint32_t type, const bytes &data, int64_t event_size = -1)
{
    // The header is 4 + 4 + 20 + 4 = 32 bytes, with a single digest of fixed length and no
    // algorithm id, so the event's length follows without a spec ID event.
    bytes e;
    put32(e, 0);
    put32(e, type);
    e.insert(e.end(), 20, 0x5a);
    put32(e, event_size < 0 ? uint32_t(data.size()) : uint32_t(event_size));
    return cat({e, data});
}

// Bytes in a heap block of exactly their size, so reading past them trips
// AddressSanitizer.
struct exact_block {
    explicit exact_block(const bytes &b) : size(b.size()), data(new uint8_t[b.size()])
    {
        memcpy(data.get(), b.data(), b.size());
    }
    // The protocol reports log positions as numbers, not pointers, so the address is given in that
    // form.
    EFI_PHYSICAL_ADDRESS at(size_t offset = 0) const { return reinterpret_cast<uintptr_t>(data.get()) + offset; }
    size_t size;
    std::unique_ptr<uint8_t[]> data;
};

// The count is passed apart from the events so that the two can disagree. The header is two 64-bit
// words, 16 bytes, which final_events_bytes does not include.
bytes final_events_table(uint64_t count, std::initializer_list<bytes> events)
{
    bytes t;
    put64(t, 1);
    put64(t, count);
    for (const bytes &e : events)
        t.insert(t.end(), e.begin(), e.end());
    return t;
}

// The fixture owns the log and the final events in exact blocks, to which the fake firmware holds
// addresses, so they must stay alive through publish_tpm_event_log. A test starts with a new
// fixture, but the rows inside one test share it, which is why they remove their tables at the end
// of a pass.
class TpmLog : public ::testing::Test {
protected:
    // A log of three events at an exact block; last points at the third.
    void offer_log(const bytes &first, const bytes &second, const bytes &third)
    {
        log_ = std::make_unique<exact_block>(cat({first, second, third}));
        tcg2.log_location = log_->at();
        // The last entry is the start of the third event, not its end, so the loader has to work
        // out that event's length itself to know how much to copy.
        tcg2.log_last_entry = log_->at(first.size() + second.size());
    }

    void offer_final_events(const bytes &table)
    {
        final_ = std::make_unique<exact_block>(table);
        fw.add_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, final_->data.get());
    }

    // A copy of the table's fields, so the checks do not depend on the table staying installed.
    struct record {
        uint32_t size;
        uint32_t final_events_bytes;
        uint8_t version;
        bytes log;
    };

    // The installed table, checked for its pool type, length and zero tail.
    bool installed(record *out)
    {
        auto *table = static_cast<const uint8_t *>(fw.config_table(tpm_log_table_guid));
        if (!table)
            return false;
        // The fields are packed: size at 0, final events bytes at 4, version at 8, and the log
        // from 9 on.
        out->size = get32(table);
        out->final_events_bytes = get32(table + 4);
        out->version = table[8];
        out->log.assign(table + 9, table + 9 + out->size);
        const fake::allocation *block = fw.pool_block(table);
        EXPECT_NE(block, nullptr);
        if (block) {
            EXPECT_EQ(block->type, (uint32_t)EfiACPIReclaimMemory);
            // 9 bytes of header, the log and 3 zero bytes at the end: an empty log still takes a
            // block of 12.
            EXPECT_EQ(block->pool_size, out->size + 12u);
        }
        EXPECT_EQ(table[9 + out->size] | table[10 + out->size] | table[11 + out->size], 0);
        return true;
    }

    // Reads from the log offered last and checks no bounds; a later offer_log replaces the bytes.
    bytes logged(size_t from, size_t length) const
    {
        return bytes(log_->data.get() + from, log_->data.get() + from + length);
    }

    fake::FakeFirmware fw;
    // Must stay below fw, because members are initialised in the order of declaration and this one
    // calls into fw.
    fake::fake_tcg2 &tcg2 = fw.add_tcg2();
    std::unique_ptr<exact_block> log_, final_;
};

TEST_F(TpmLog, Format2IsCopiedWithTheFinalEvents)
{
    bytes s = spec_id_event(sha1_sha256);
    bytes e1 = event2(1, sha1_sha256, {1, 2, 3});
    bytes e2 = event2(5, sha1_sha256, bytes(40, 7));
    offer_log(s, e1, e2);
    bytes f1 = event2(1, sha1_sha256, {9});
    bytes f2 = event2(2, sha1_sha256, {});
    offer_final_events(final_events_table(2, {f1, f2}));

    publish_tpm_event_log();
    // Format 2 is asked for first, and since it delivers a log, format 1 is not asked for.
    EXPECT_EQ(tcg2.formats_asked, (std::vector<uint32_t>{EFI_TCG2_EVENT_LOG_FORMAT_TCG_2}));
    record r;
    ASSERT_TRUE(installed(&r));
    EXPECT_EQ(r.version, 2);
    EXPECT_EQ(r.size, log_->size);
    EXPECT_EQ(r.log, logged(0, log_->size));
    // The events alone count, without the table's 16-byte header: 73 + 72 = 145.
    EXPECT_EQ(r.final_events_bytes, f1.size() + f2.size());
    EXPECT_EQ(fw.console_text(), "");
    EXPECT_EQ(fw.live_allocations().size(), 1u);
}

TEST_F(TpmLog, Format1WhenFormat2IsMissing)
{
    bytes a = event1(8, {1, 2, 3, 4});
    bytes b = event1(1, {5});
    bytes c = event1(13, bytes(300, 3));
    struct {
        const char *name;
        uint32_t formats;
        bool format2_location_zero;
    } cases[] = {
        {"format 2 not offered", EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, false},
        {"format 2 at location 0", EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 | EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, true},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        fake::FakeFirmware *f = &fw;
        offer_log(a, b, c);
        tcg2.supported_formats = k.formats;
        tcg2.formats_asked.clear();
        EFI_PHYSICAL_ADDRESS real = tcg2.log_location;
        if (k.format2_location_zero) {
            tcg2.log_location = 0;
            // The hook's n runs on over the whole fixture, so the row works out the number of its
            // own first call: 3 here, after the two calls of the row before. That call still
            // reports location 0, and the hook then restores the address for the format-1 request.
            unsigned first = f->calls(fake::service::Tcg2GetEventLog) + 1;
            f->after_call(fake::service::Tcg2GetEventLog, [this, first, real](unsigned n, EFI_STATUS) {
                if (n == first)
                    tcg2.log_location = real;
            });
        }
        // A final-events table is not looked at for format 1.
        offer_final_events(final_events_table(1, {event2(1, sha1_sha256, {})}));
        publish_tpm_event_log();
        EXPECT_EQ(tcg2.formats_asked, (std::vector<uint32_t>{EFI_TCG2_EVENT_LOG_FORMAT_TCG_2,
                                                             EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2}));
        record r;
        ASSERT_TRUE(installed(&r));
        EXPECT_EQ(r.version, 1);
        EXPECT_EQ(r.size, log_->size);
        EXPECT_EQ(r.log, logged(0, log_->size));
        EXPECT_EQ(r.final_events_bytes, 0u);
        // Installing a null pointer removes the entry under the GUID. Without it the next row
        // could pass on this row's table.
        fw.boot_services()->InstallConfigurationTable(&tpm_log_table_guid, nullptr);
    }
}

TEST_F(TpmLog, NoLogNoTable)
{
    struct {
        const char *name;
        uint32_t formats;
        bool location_zero;
        bool no_protocol;
    } cases[] = {
        {"no format offered", 0, false, false},
        {"location 0 in both formats", EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 | EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, true,
         false},
        {"no TCG2 protocol", 0, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        offer_log(spec_id_event(sha1_sha256), event2(1, sha1_sha256, {}), event2(1, sha1_sha256, {}));
        tcg2.supported_formats = c.formats;
        if (c.location_zero)
            tcg2.log_location = 0;
        if (c.no_protocol)
            fw.fail_call(fake::service::LocateProtocol, 1, EFI_NOT_FOUND);
        publish_tpm_event_log();
        EXPECT_EQ(fw.config_table(tpm_log_table_guid), nullptr);
        // The count covers the rows so far too, so no row may allocate before a log has been
        // found.
        EXPECT_EQ(fw.calls(fake::service::AllocatePool), 0u);
        EXPECT_EQ(fw.console_text(), "");
    }
}

TEST_F(TpmLog, LastEntryZeroGivesAnEmptyRecord)
{
    const uint32_t both = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 | EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
    struct {
        const char *name;
        uint32_t formats;
        uint8_t version;
        uint32_t final_bytes;
    } cases[] = {
        {"format 2", both, 2, 0},
        {"format 1", EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, 1, 0},
    };
    bytes f1 = event2(1, sha1_sha256, {4, 4});
    offer_final_events(final_events_table(1, {f1}));
    // Filled in here because it depends on the event built above: 72 + 2 = 74. The format-1 row
    // keeps 0 although the same final events table is present.
    cases[0].final_bytes = uint32_t(f1.size());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        offer_log(spec_id_event(sha1_sha256), event2(1, sha1_sha256, {}), event2(1, sha1_sha256, {}));
        // A zero last entry stands for a log without events. A table is still expected, with size
        // 0 and the version of the format that answered.
        tcg2.log_last_entry = 0;
        tcg2.supported_formats = c.formats;
        publish_tpm_event_log();
        record r;
        ASSERT_TRUE(installed(&r));
        EXPECT_EQ(r.size, 0u);
        EXPECT_EQ(r.version, c.version);
        EXPECT_EQ(r.final_events_bytes, c.final_bytes);
        fw.boot_services()->InstallConfigurationTable(&tpm_log_table_guid, nullptr);
    }
}

// Only the spec ID event tells how long a format-2 event is. When it is invalid, the last event is
// dropped and the final events are not counted either. When only the last event fails the rule,
// the spec ID still serves and the final events are counted.
TEST_F(TpmLog, Format2LastEventLengthRule)
{
    // One list has too few digests; the other has the right number, two, but names an algorithm
    // that the spec ID event does not list.
    const std::vector<algorithm> sha256_only = {{TPM_ALG_SHA256, 32}};
    const std::vector<algorithm> unknown = {{TPM_ALG_SHA1, 20}, {TPM_ALG_SHA384, 48}};
    bytes valid_final = event2(1, sha1_sha256, {1});
    struct {
        const char *name;
        bytes spec_id;
        bytes last;
        bool last_kept;
        bool finals_counted;
    } cases[] = {
        {"valid", spec_id_event(sha1_sha256), event2(1, sha1_sha256, {1, 2}), true, true},
        {"spec ID on PCR 1", spec_id_event(sha1_sha256, spec_id_with([](spec_id_options &o) { o.pcr = 1; })), event2(1, sha1_sha256, {}), false, false},
        {"spec ID of another type", spec_id_event(sha1_sha256, spec_id_with([](spec_id_options &o) { o.type = 4; })), event2(1, sha1_sha256, {}), false,
         false},
        {"spec ID with a digest", spec_id_event(sha1_sha256, spec_id_with([](spec_id_options &o) { o.digest_byte = 1; })), event2(1, sha1_sha256, {}),
         false, false},
        {"spec ID with another signature",
         spec_id_event(sha1_sha256, spec_id_with([](spec_id_options &o) { o.signature = std::string("Spec ID Event02", 16); })),
         event2(1, sha1_sha256, {}), false, false},
        {"spec ID without algorithms", spec_id_event({}, {}), event2(1, {}, {}), false, false},
        {"last event with another digest count", spec_id_event(sha1_sha256), event2(1, sha256_only, {}), false,
         true},
        {"last event with an unlisted algorithm", spec_id_event(sha1_sha256), event2(1, unknown, {}), false, true},
        {"last event of type 0 and size 0", spec_id_event(sha1_sha256), event2(0, sha1_sha256, {}), false, true},
        {"last event of type 0 with data", spec_id_event(sha1_sha256), event2(0, sha1_sha256, {1}), true, true},
        // A list longer than the event that holds it is not read.
        {"spec ID list beyond its event", spec_id_event(sha1_sha256, spec_id_with([](spec_id_options &o) { o.algorithm_count = 5000; })),
         event2(1, std::vector<algorithm>(5000, {TPM_ALG_SM3_256, 0}), {}), false, false},
        {"spec ID reaching past the next event", spec_id_event(sha1_sha256, spec_id_with([](spec_id_options &o) { o.event_size = 0x10000; })),
         event2(1, sha1_sha256, {}), false, false},
    };
    // In the row with 5000 algorithms the last event carries 5000 digests as well, so the two
    // counts agree and only the bound of the spec ID event can refuse the list. An event of type 0
    // and size 0 marks the end of the events, while type 0 with data is kept.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes middle = event2(3, sha1_sha256, {5, 5, 5});
        offer_log(c.spec_id, middle, c.last);
        offer_final_events(final_events_table(1, {valid_final}));
        publish_tpm_event_log();
        record r;
        ASSERT_TRUE(installed(&r));
        size_t before_last = c.spec_id.size() + middle.size();
        // In the valid row the spec ID event is 69 bytes, the middle event 75 and the last 74, so
        // the size is 218; without the last event it is 144.
        EXPECT_EQ(r.size, c.last_kept ? log_->size : before_last);
        EXPECT_EQ(r.log, logged(0, r.size));
        EXPECT_EQ(r.final_events_bytes, c.finals_counted ? valid_final.size() : 0u);
        fw.boot_services()->InstallConfigurationTable(&tpm_log_table_guid, nullptr);
        // The final events go as well, so the next row sees only the table it offers itself.
        fw.boot_services()->InstallConfigurationTable(&EFI_TCG2_FINAL_EVENTS_TABLE_GUID, nullptr);
    }
}

TEST_F(TpmLog, OnlyTheSpecIdEvent)
{
    log_ = std::make_unique<exact_block>(spec_id_event(sha1_sha256));
    tcg2.log_location = log_->at();
    // Location and last entry are the same, so nothing lies before the last event, and the spec ID
    // event, being in the format-1 layout, is not counted as a format-2 event. The record is empty
    // but still has version 2.
    tcg2.log_last_entry = log_->at();
    publish_tpm_event_log();
    record r;
    ASSERT_TRUE(installed(&r));
    EXPECT_EQ(r.size, 0u);
    EXPECT_EQ(r.version, 2);
}

TEST_F(TpmLog, FinalEventsWalk)
{
    const std::vector<algorithm> sha1_only = {{TPM_ALG_SHA1, 20}};
    bytes f1 = event2(1, sha1_sha256, {1});
    bytes f2 = event2(2, sha1_sha256, bytes(17, 2));
    // One digest where the spec ID event lists two, so the length rule refuses it.
    bytes bad = event2(3, sha1_only, {3});
    bytes end = event2(0, sha1_sha256, {});
    struct {
        const char *name;
        // The table stores 64 bits, but the expected results are those of a signed 32-bit count:
        // 0x100000000 counts as 0 and 0x80000000 as negative, and both give no events.
        uint64_t count;
        bytes events;
        // The bytes up to the first event that fails. With f1 at 73 and f2 at 89 bytes, two good
        // events give 162, and a bad one after f1 leaves 73 even though good events follow.
        uint32_t expected;
    } cases[] = {
        {"two events", 2, cat({f1, f2}), uint32_t(f1.size() + f2.size())},
        {"count below the events", 1, cat({f1, f2}), uint32_t(f1.size())},
        {"no events", 0, {}, 0},
        {"low 32 bits zero", 0x100000000ull, cat({f1}), 0},
        {"negative count", 0x80000000ull, cat({f1}), 0},
        {"third event fails the rule", 3, cat({f1, f2, bad}), uint32_t(f1.size() + f2.size())},
        {"walk stops at the first failure", 4, cat({f1, bad, f2, f2}), uint32_t(f1.size())},
        // A count far beyond the events ends at the terminating empty event.
        {"count beyond the events", 0x7fffffff, cat({f1, f2, end}), uint32_t(f1.size() + f2.size())},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        offer_log(spec_id_event(sha1_sha256), event2(1, sha1_sha256, {}), event2(1, sha1_sha256, {}));
        bytes table;
        put64(table, 1);
        put64(table, c.count);
        table.insert(table.end(), c.events.begin(), c.events.end());
        offer_final_events(table);
        publish_tpm_event_log();
        record r;
        ASSERT_TRUE(installed(&r));
        EXPECT_EQ(r.final_events_bytes, c.expected);
        fw.boot_services()->InstallConfigurationTable(&tpm_log_table_guid, nullptr);
        fw.boot_services()->InstallConfigurationTable(&EFI_TCG2_FINAL_EVENTS_TABLE_GUID, nullptr);
    }
}

// Unlike an event that fails the length rule, which is dropped without a message, these logs give
// no table at all and one warning. Header and event size add up past 32 bits: 32 + 0xfffffff0
// would wrap to 16, and 72 + 0xfffffff0 to 56.
TEST_F(TpmLog, MalformedLogIsRefused)
{
    struct {
        const char *name;
        uint32_t formats;
        bytes first, last;
        bool last_before_location;
    } cases[] = {
        {"last entry below the location", EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, spec_id_event(sha1_sha256),
         event2(1, sha1_sha256, {}), true},
        {"format-1 event size wrapping the record", EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, event1(1, {}),
         event1(1, {}, 0xfffffff0), false},
        {"format-2 event size wrapping the record", EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, spec_id_event(sha1_sha256),
         event2(1, sha1_sha256, {}, 0xfffffff0), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Console text piles up over the rows, and the comparison below wants exactly one warning.
        fw.clear_console();
        offer_log(c.first, event2(1, sha1_sha256, {}), c.last);
        tcg2.supported_formats = c.formats;
        if (c.last_before_location)
            std::swap(tcg2.log_location, tcg2.log_last_entry);
        // The count runs on over the rows, so it is taken just before the call and must not have
        // moved after it.
        unsigned pools = fw.calls(fake::service::AllocatePool);
        publish_tpm_event_log();
        EXPECT_EQ(fw.config_table(tpm_log_table_guid), nullptr);
        EXPECT_EQ(fw.calls(fake::service::AllocatePool), pools);
        EXPECT_EQ(fw.console_text(), "EFI stub: WARNING: TPM event log is malformed, not copied\r\n");
    }
}

TEST_F(TpmLog, ResourcesOnFailure)
{
    offer_log(spec_id_event(sha1_sha256), event2(1, sha1_sha256, {}), event2(1, sha1_sha256, {}));

    // This failure hits one call only, so the second run below gets its block and reaches the
    // installation.
    fw.fail_call(fake::service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
    publish_tpm_event_log();
    EXPECT_EQ(fw.config_table(tpm_log_table_guid), nullptr);
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Unable to allocate memory for event log\r\n");

    fw.clear_console();
    fw.fail_call(fake::service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES);
    publish_tpm_event_log();
    EXPECT_EQ(fw.config_table(tpm_log_table_guid), nullptr);
    EXPECT_EQ(fw.console_text(), "");
    // The one FreePool call is the block of the failed installation; the first run had nothing to
    // free.
    EXPECT_EQ(fw.calls(fake::service::FreePool), 1u);
    EXPECT_TRUE(fw.live_allocations().empty());
}

// ---- measurements ----------------------------------------------------------------------

bytes expected_record(uint32_t pcr, uint32_t tag, const std::string &description)
{
    // The length includes the terminating NUL, which is appended after the characters.
    uint32_t length = uint32_t(description.size() + 1);
    bytes r;
    // The first word counts the whole record: the fixed fields take 4 + 4 + 2 + 4 + 4 + 4 + 4 = 26
    // bytes and the description follows.
    put32(r, 26 + length);
    put32(r, 14);
    put16(r, 1);
    put32(r, pcr);
    put32(r, 6);
    put32(r, tag);
    put32(r, length);
    r.insert(r.end(), description.begin(), description.end());
    r.push_back(0);
    return r;
}

class Measurement : public ::testing::Test {
protected:
    fake::FakeFirmware fw;
    // The bytes to be measured belong to the fixture, so address() stays valid for the whole test.
    const bytes data = {'h', 'e', 'l', 'l', 'o'};
    uintptr_t address() const { return reinterpret_cast<uintptr_t>(data.data()); }
};

TEST_F(Measurement, RecordsOfBothKinds)
{
    fake::fake_tcg2 &tcg2 = fw.add_tcg2();
    struct {
        uint32_t kind;
        bytes record;
    } cases[] = {
        {MEASURED_LOAD_OPTIONS, expected_record(9, 0x8F3B22ED, "LOADED_IMAGE::LoadOptions")},
        {MEASURED_INITRD, expected_record(9, 0x8F3B22EC, "Tavro initrd")},
    };
    // Fixed numbers check the helper itself: 26 + 26 for the 25 characters of the first
    // description, 26 + 13 for the 12 of the second.
    EXPECT_EQ(cases[0].record.size(), 52u);
    EXPECT_EQ(cases[1].record.size(), 39u);
    std::vector<fake::allocation> pool;
    // The record's block is freed before log_tagged_measurement returns, so its type can only be
    // seen from a hook that copies the live blocks right after the allocation.
    fw.after_call(fake::service::AllocatePool, [&](unsigned, EFI_STATUS) { pool = fw.live_pool_blocks(); });
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        tcg2.extends.clear();
        EXPECT_EQ(log_tagged_measurement(address(), uint32_t(data.size()), c.kind), EFI_SUCCESS);
        ASSERT_EQ(tcg2.extends.size(), 1u);
        EXPECT_EQ(tcg2.extends[0].flags, 0u);
        EXPECT_EQ(tcg2.extends[0].data, data);
        EXPECT_EQ(tcg2.extends[0].event, c.record);
        ASSERT_EQ(pool.size(), 1u);
        EXPECT_EQ(pool[0].type, (uint32_t)EfiLoaderData);
        EXPECT_TRUE(fw.live_allocations().empty());
    }
    EXPECT_EQ(fw.console_text(), "");
}

TEST_F(Measurement, Failures)
{
    struct {
        const char *name;
        bool tcg2;
        // The value count is no service and means that no failure is armed, as in the rows where
        // the loader itself turns the request down.
        fake::service fails;
        EFI_STATUS status;
        uint32_t kind;
        EFI_STATUS result;
        // A missing TCG2 protocol stays silent; the other failures log the kind and the status.
        // The status prints as a 32-bit value with the error bit on top: EFI_OUT_OF_RESOURCES is
        // 0x80000009.
        std::string message;
    } cases[] = {
        {"no TCG2", false, fake::service::count, 0, 1, EFI_UNSUPPORTED, ""},
        {"no pool", true, fake::service::AllocatePool, EFI_OUT_OF_RESOURCES, 1, EFI_OUT_OF_RESOURCES,
         "EFI stub: WARNING: Failed to measure data for event 1: 0x80000009\r\n"},
        {"extend fails", true, fake::service::Tcg2HashLogExtendEvent, EFI_DEVICE_ERROR, 0, EFI_DEVICE_ERROR,
         "EFI stub: WARNING: Failed to measure data for event 0: 0x80000007\r\n"},
        {"unknown kind", true, fake::service::count, 0, 2, EFI_INVALID_PARAMETER,
         "EFI stub: WARNING: Failed to measure data for event 2: 0x80000002\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeFirmware *f = &fw;
        f->clear_console();
        fake::fake_tcg2 *tcg2 = nullptr;
        EFI_HANDLE handle = nullptr;
        if (c.tcg2)
            tcg2 = &f->add_tcg2(&handle);
        if (c.fails != fake::service::count)
            f->fail_call(c.fails, 1, c.status);
        EXPECT_EQ(log_tagged_measurement(address(), uint32_t(data.size()), c.kind), c.result);
        EXPECT_EQ(f->console_text(), c.message);
        EXPECT_TRUE(f->live_allocations().empty());
        if (tcg2) {
            // Only when the extend call itself fails may the fake have recorded one; the other
            // failures must come before it.
            EXPECT_TRUE(tcg2->extends.empty() || c.fails == fake::service::Tcg2HashLogExtendEvent);
            // The next row adds a protocol of its own, and its fake has to be the one that gets
            // located.
            f->uninstall_protocol(handle, EFI_TCG2_PROTOCOL_GUID);
        }
    }
}

} // namespace
