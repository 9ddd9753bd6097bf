// Initrd loading: the provider road, the "initrd=" file road, the
// measurement, "noinitrd", and what every failure gives back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fake_firmware.h"
#include "initrd.h"
#include "loader_options.h"
#include "option_files.h"
#include "test_support.h"

using fake::service;

namespace {

using bytes = std::vector<uint8_t>;

// Runs obtain_initrd against a simulated firmware and checks its status, the console text, the
// published table and the memory still allocated. The table-driven tests build a fresh rig for
// each row, arrange a provider, files, options or a fault on it, then call obtain. The rig's
// helpers read the outcome back from the firmware's own records, so a leak shows up as well as a
// wrong status. The scripted provider and the loader keep their state in globals that the rig's
// constructor resets, so a row has to set them after its rig exists.
constexpr uint32_t no_limit = 0xFFFFFFFFu;

// Bytes climb by 13 and wrap at 256, so seed 1 gives 1, 14, 27. Two different seeds differ at
// every index, which lets a comparison tell which source the data came from.
bytes content(uint8_t seed, size_t length)
{
    bytes b(length);
    for (size_t i = 0; i < length; i++)
        b[i] = uint8_t(seed + i * 13);
    return b;
}

// The file road is expected to join files in option order with no padding between them: 3000 and
// 5000 bytes give 8000.
bytes cat(const bytes &a, const bytes &b)
{
    bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

using test_support::log_line;

// Expected lines are joined with + and compared with the whole console, so an extra line or a
// different order fails a test too.
const std::string from_provider = log_line("Loaded initrd from TAVRO_EFI_INITRD_MEDIA_GUID device path\n");
const std::string measured = log_line("Measured initrd data into PCR 9\n");
const std::string from_files = log_line("Loaded initrd from command line option\n");

// The argument is the status as a 32-bit UINTN prints it: the top bit marks an error and the rest
// is the code, so EFI_NOT_FOUND, code 14, reads 0x8000000e.
std::string failed(const char *status_hex)
{
    return log_line(std::string("ERROR: Failed to load initrd: ") + status_hex + "\n");
}

// A provider whose two LoadFile answers a test chooses; the load fills the
// buffer it is given with 0x5c up to the size it was offered.
struct provider_script {
    // Answer to the first call, the one without a buffer. Refusing it as too small is the normal
    // way to report a size; any other answer, success included, must end in EFI_LOAD_ERROR.
    EFI_STATUS probe_status = EFI_BUFFER_TOO_SMALL;
    UINTN probe_size = 0;
    EFI_STATUS load_status = EFI_SUCCESS;
    // Independent of probe_size, so that a load can claim less than it was offered, nothing at
    // all, or more than the pages hold.
    UINTN load_size = 0;
    // Only ever narrowed with &=, so a single call with a wrong path keeps it false until the
    // script is replaced.
    bool remaining_path_was_end = true;
    bool boot_policy_seen = false;
} script;

// The protocol's LoadFile slot takes a bare function pointer, so the answers come from the global
// script. A good run calls it twice: with a null buffer for the size, then with a buffer for the
// data.
EFI_STATUS EFIAPI scripted_load_file(EFI_LOAD_FILE2_PROTOCOL *, EFI_DEVICE_PATH_PROTOCOL *path, BOOLEAN boot_policy,
                                     UINTN *size, VOID *buffer)
{
    // LocateDevicePath moves the path past what it matched. When the provider's whole path
    // matches, only the end node is left to pass on.
    script.remaining_path_was_end &= path != nullptr && path->Type == END_DEVICE_PATH_TYPE &&
                                     path->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
    script.boot_policy_seen |= boot_policy != 0;
    if (buffer == nullptr) {
        *size = script.probe_size;
        return script.probe_status;
    }
    // Writes every byte offered before reporting load_size, so even a load that claims 0 bytes has
    // used the whole buffer.
    memset(buffer, 0x5c, *size);
    *size = script.load_size;
    return script.load_status;
}

// One machine: a boot volume with two files, a loaded image on its device,
// optionally a provider and a TPM, the loader's globals reset.
struct rig {
    // Loops build one rig per row, so anything a previous row left in these globals would
    // otherwise leak into the next. The files differ in seed and length, which makes their
    // contents distinguishable.
    rig()
    {
        path_from_text_protocol = nullptr;
        no_initrd_loading = 0;
        // The expected console texts in these tests assume this threshold.
        log_threshold = 7;
        script = provider_script();
        boot.files[u"a"] = content(1, 3000);
        boot.files[u"b"] = content(2, 5000);
    }
    ~rig()
    {
        path_from_text_protocol = nullptr;
        no_initrd_loading = 0;
    }

    // A test that doesn't call this leaves image null, which is how the row without a loaded image
    // is made.
    void options(const std::u16string &text) { image = fw.loaded_image(fw.add_loaded_image(text, boot_device)); }

    fake::fake_load_file2 &add_provider(const bytes &data) { return fw.add_initrd_provider(data); }

    void add_scripted_provider()
    {
        // Registered like any other provider so that the handle and protocol lookups work
        // unchanged; only the load function is swapped afterwards.
        fake::fake_load_file2 &provider = fw.add_initrd_provider({});
        provider.protocol.LoadFile = scripted_load_file;
    }

    EFI_STATUS obtain(uint32_t hard = no_limit)
    {
        // Cleared before each call, so that expect_nothing_held can see whether a failed call
        // stored a pointer.
        table = nullptr;
        return obtain_initrd(image, no_limit, hard, &table);
    }

    const initrd_record *installed() const
    {
        // Asks the firmware's configuration tables, not the out parameter, and gives null when
        // nothing was published.
        return static_cast<const initrd_record *>(fw.config_table(TAVRO_EFI_INITRD_MEDIA_GUID));
    }

    bytes initrd_bytes() const
    {
        // Needs a published table, since the record is read without a check. Its base is used
        // directly as a pointer: the fake's memory sits at the addresses it hands out.
        const initrd_record *record = installed();
        const uint8_t *p = reinterpret_cast<const uint8_t *>(uintptr_t(record->base));
        return bytes(p, p + record->size);
    }

    // What remains is exactly the initrd's pages (for the size they were
    // taken for) and its 8-byte EfiLoaderData table.
    void expect_initrd_held(uint64_t pages)
    {
        const initrd_record *record = installed();
        // A failed ASSERT leaves only this helper; the calling test carries on.
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(table, record);
        auto ranges = fw.live_page_ranges();
        ASSERT_EQ(ranges.size(), 1u);
        EXPECT_EQ(ranges[0].start, record->base);
        EXPECT_EQ(ranges[0].pages, pages);
        EXPECT_EQ(ranges[0].type, uint32_t(EfiLoaderData));
        auto pool = fw.live_pool_blocks();
        // Just one pool block may remain, so scratch memory left behind by the loader shows up as
        // a second one.
        ASSERT_EQ(pool.size(), 1u);
        ASSERT_NE(fw.pool_block(record), nullptr);
        EXPECT_EQ(fw.pool_block(record)->pool_size, 8u);
        EXPECT_EQ(fw.pool_block(record)->type, uint32_t(EfiLoaderData));
    }

    void expect_nothing_held()
    {
        EXPECT_EQ(installed(), nullptr);
        EXPECT_EQ(table, nullptr);
        EXPECT_TRUE(fw.live_allocations().empty());
    }

    fake::FakeFirmware fw;
    // Has to be declared before boot. Members initialise in declaration order, and boot's
    // initialiser writes the handle here; the other way round, this nullptr would overwrite it.
    EFI_HANDLE boot_device = nullptr;
    fake::fake_file_system &boot = fw.add_file_system(&boot_device);
    EFI_LOADED_IMAGE_PROTOCOL *image = nullptr;
    initrd_record *table = nullptr;
};

// Rounds up to whole pages: 10000 bytes take 3, 8000 take 2.
uint64_t pages_for(size_t size) { return (size + 4095) / 4096; }

TEST(Initrd, ProviderRoadAndFileRoad)
{
    const bytes provided = content(9, 10000);
    struct row {
        const char *what;
        bool provider;
        bool tpm;
        std::u16string options;
        bytes initrd;
        std::string console;
        size_t measurements;
    };
    // The TPM rows pin down that only provider data is measured: one event for the provider, none
    // for the files, with the measurement line printed after the load line.
    const std::vector<row> rows = {
        {"provider", true, false, u"", provided, from_provider, 0},
        {"provider, measured", true, true, u"", provided, from_provider + measured, 1},
        {"provider wins over the option", true, false, u"initrd=a", provided, from_provider, 0},
        {"files, never measured", false, true, u"initrd=a initrd=b", cat(content(1, 3000), content(2, 5000)),
         from_files, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        rig m;
        fake::fake_tcg2 *tpm = r.tpm ? &m.fw.add_tcg2() : nullptr;
        if (r.provider)
            m.add_provider(provided);
        m.options(r.options);
        ASSERT_EQ(m.obtain(), EFI_SUCCESS);
        EXPECT_EQ(m.fw.console_text(), r.console);
        ASSERT_NE(m.installed(), nullptr);
        EXPECT_EQ(m.initrd_bytes(), r.initrd);
        // In the row that also names a file, this is the proof that the option was not even tried.
        if (r.provider)
            EXPECT_TRUE(m.boot.opened_names.empty());
        if (tpm) {
            ASSERT_EQ(tpm->extends.size(), r.measurements);
            // Guards the index, as extends is empty for the file row.
            if (r.measurements)
                EXPECT_EQ(tpm->extends[0].data, r.initrd);
        }
        m.expect_initrd_held(pages_for(r.initrd.size()));
        EXPECT_TRUE(m.fw.violations().empty());
    }
}

TEST(Initrd, NothingToLoadIsSilentSuccess)
{
    struct row {
        const char *what;
        bool noinitrd;
        bool provider;
        bool image;
        std::u16string options;
    };
    const std::vector<row> rows = {
        {"noinitrd, even with a provider and an option", true, true, true, u"initrd=a"},
        {"no provider, no option", false, false, true, u"quiet"},
        {"no provider, only empty files", false, false, true, u"initrd=empty"},
        {"no provider, no loaded image", false, false, false, u""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        rig m;
        m.boot.files[u"empty"] = {};
        if (r.provider)
            m.add_provider(content(3, 100));
        if (r.image)
            m.options(r.options);
        // Set after the rig is built, because its constructor clears the flag.
        no_initrd_loading = r.noinitrd;
        EXPECT_EQ(m.obtain(), EFI_SUCCESS);
        EXPECT_EQ(m.fw.console_text(), "");
        m.expect_nothing_held();
        // Checked for this row alone: the others do look for a provider and may open files before
        // finding nothing.
        if (r.noinitrd) {
            EXPECT_EQ(m.fw.calls(service::LocateDevicePath), 0u);
            EXPECT_TRUE(m.boot.opened_names.empty());
        }
    }
}

TEST(Initrd, ProviderLoadAnswers)
{
    struct row {
        const char *what;
        provider_script answers;
        bool tpm;
        EFI_STATUS status;
        std::string console;
        uint32_t recorded_size; // on success
        uint64_t pages;         // on success
    };
    // Sizes come first and the statuses default to a well-behaved provider, so a row spells out
    // only what deviates. The two observation flags keep their initial values.
    auto answers = [](UINTN probe_size, UINTN load_size, EFI_STATUS probe = EFI_BUFFER_TOO_SMALL,
                      EFI_STATUS load = EFI_SUCCESS) {
        provider_script s;
        s.probe_status = probe;
        s.probe_size = probe_size;
        s.load_status = load;
        s.load_size = load_size;
        return s;
    };
    // Pages follow the probed size, not the loaded one: 9000 bytes take 3 pages even if only 100
    // are recorded. A probe of 100 takes one page, so a claim of 8193 cannot be true. Rounding
    // 0xFFFFF001 up by 4095 gives 2^32 and leaves 32 bits, while 0xFFFFF000 still fits as 0xFFFFF
    // pages and fails only for lack of memory.
    const std::vector<row> rows = {
        {"size 0 after the load: recorded, not measured", answers(9000, 0), true, EFI_SUCCESS, from_provider, 0, 3},
        {"less after the load", answers(9000, 100), false, EFI_SUCCESS, from_provider, 100, 3},
        {"probe succeeds", answers(100, 100, EFI_SUCCESS), false, EFI_LOAD_ERROR, failed("0x80000001"), 0, 0},
        {"probe fails otherwise", answers(100, 100, EFI_DEVICE_ERROR), false, EFI_LOAD_ERROR, failed("0x80000001"),
         0, 0},
        {"load fails", answers(100, 100, EFI_BUFFER_TOO_SMALL, EFI_DEVICE_ERROR), false, EFI_LOAD_ERROR,
         failed("0x80000001"), 0, 0},
        {"load claims more than the pages", answers(100, 8193), false, EFI_LOAD_ERROR, failed("0x80000001"), 0, 0},
        {"size past the page arithmetic", answers(0xFFFFF001u, 0), false, EFI_BAD_BUFFER_SIZE,
         failed("0x80000004"), 0, 0},
        {"largest size allowed, no room", answers(0xFFFFF000u, 0), false, EFI_OUT_OF_RESOURCES,
         failed("0x80000009"), 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        rig m;
        fake::fake_tcg2 *tpm = r.tpm ? &m.fw.add_tcg2() : nullptr;
        m.add_scripted_provider();
        script = r.answers;
        // A loadable file is on offer in every row, so a wrong fallback after a provider error
        // would be noticed.
        m.options(u"initrd=a");
        EXPECT_EQ(m.obtain(), r.status);
        EXPECT_EQ(m.fw.console_text(), r.console);
        EXPECT_TRUE(script.remaining_path_was_end);
        EXPECT_FALSE(script.boot_policy_seen);
        EXPECT_TRUE(m.boot.opened_names.empty()); // never the files
        if (tpm)
            EXPECT_TRUE(tpm->extends.empty());
        if (r.status == EFI_SUCCESS) {
            EXPECT_EQ(m.installed()->size, r.recorded_size);
            m.expect_initrd_held(r.pages);
        } else {
            m.expect_nothing_held();
        }
        EXPECT_TRUE(m.fw.violations().empty());
    }
}

TEST(Initrd, FailedMeasurementStillPublishes)
{
    rig m;
    m.fw.add_tcg2();
    m.add_provider(content(4, 700));
    // The data is already loaded when this fails, so the call is expected to warn, skip the
    // "Measured" line and publish the initrd anyway.
    m.fw.fail_call(service::Tcg2HashLogExtendEvent, 1, EFI_DEVICE_ERROR);
    m.options(u"");
    EXPECT_EQ(m.obtain(), EFI_SUCCESS);
    EXPECT_EQ(m.fw.console_text(),
              from_provider + log_line("WARNING: Failed to measure data for event 0: 0x80000007\n"));
    EXPECT_EQ(m.initrd_bytes(), content(4, 700));
    m.expect_initrd_held(1);
}

TEST(Initrd, LookupFailuresChooseTheRoad)
{
    struct row {
        const char *what;
        service call;
        EFI_STATUS fault;
        EFI_STATUS status;
        std::string console;
        bool from_files;
    };
    // EFI_NOT_FOUND at any of the three stages means "no provider" and moves on to the files, even
    // when it comes from the page allocation. Any other status ends the call and is returned
    // unchanged.
    const std::vector<row> rows = {
        {"no provider path", service::LocateDevicePath, EFI_NOT_FOUND, EFI_SUCCESS, from_files, true},
        {"path lookup fails otherwise", service::LocateDevicePath, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR,
         failed("0x80000007"), false},
        {"no LoadFile2 on the handle", service::HandleProtocol, EFI_NOT_FOUND, EFI_SUCCESS, from_files, true},
        {"protocol fails otherwise", service::HandleProtocol, EFI_UNSUPPORTED, EFI_UNSUPPORTED, failed("0x80000003"),
         false},
        {"no pages for the provider: not found", service::AllocatePages, EFI_NOT_FOUND, EFI_SUCCESS, from_files, true},
        {"no pages for the provider", service::AllocatePages, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES,
         failed("0x80000009"), false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        rig m;
        fake::fake_load_file2 &provider = m.add_provider(content(5, 2000));
        m.options(u"initrd=b");
        // Only the first call fails. The file road uses the same services later and needs them to
        // work.
        m.fw.fail_call(r.call, 1, r.fault);
        EXPECT_EQ(m.obtain(), r.status);
        EXPECT_EQ(m.fw.console_text(), r.console);
        if (r.from_files) {
            // Seed and length differ from the provider's 2000 bytes, so this cannot pass with the
            // provider's data.
            EXPECT_EQ(m.initrd_bytes(), content(2, 5000));
            EXPECT_EQ(m.boot.opened_names, std::vector<std::u16string>{u"b"});
            m.expect_initrd_held(2);
        } else {
            EXPECT_TRUE(m.boot.opened_names.empty());
            m.expect_nothing_held();
        }
        // A lookup fault stops before the provider is called, and a page fault comes after the
        // size probe but before the load.
        EXPECT_LE(provider.calls, 1u); // at most the probe
        EXPECT_TRUE(m.fw.violations().empty());
    }
}

TEST(Initrd, FileRoadFailures)
{
    struct row {
        const char *what;
        std::u16string options;
        // Takes the rig because each row's firmware exists only inside the loop; null means
        // nothing to arrange.
        std::function<void(rig &)> arrange;
        EFI_STATUS status;
        std::string console;
    };
    // In the first two rows the first file is fine and the failure comes later, so there is
    // something to give back. In the last, with no provider registered, the first HandleProtocol
    // is the one for the file system, and its EFI_UNSUPPORTED becomes success without a "Failed to
    // load initrd" line.
    const std::vector<row> rows = {
        {"a file missing", u"initrd=a initrd=missing", nullptr, EFI_NOT_FOUND,
         log_line("ERROR: Failed to open file: missing\n") + failed("0x8000000e")},
        {"read fails", u"initrd=a initrd=b", [](rig &m) { m.fw.fail_call(service::FileRead, 2, EFI_DEVICE_ERROR); },
         EFI_DEVICE_ERROR, log_line("ERROR: Failed to read file\n") + failed("0x80000007")},
        {"no file system: unsupported is quiet", u"initrd=a",
         [](rig &m) { m.fw.fail_call(service::HandleProtocol, 1, EFI_UNSUPPORTED); }, EFI_SUCCESS,
         log_line("ERROR: Failed to handle fs_proto\n")},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        rig m;
        m.options(r.options);
        if (r.arrange)
            r.arrange(m);
        EXPECT_EQ(m.obtain(), r.status);
        EXPECT_EQ(m.fw.console_text(), r.console);
        m.expect_nothing_held();
        // Files opened before the failure must be closed too, not just their memory returned.
        EXPECT_EQ(m.boot.open_handles(), 0u);
        EXPECT_TRUE(m.fw.violations().empty());
    }
}

TEST(Initrd, PublishFailuresGiveBackTableAndPages)
{
    struct row {
        const char *what;
        bool provider;
        size_t loaded_size; // reported by the provider's load
        service call;
        EFI_STATUS fault;
        std::string console;
    };
    // Each console text starts with the load line, because publishing fails only after the data is
    // in memory. With 0 bytes reported, the two pages taken for 6000 must still go back: freeing
    // by the recorded size would free nothing.
    const std::vector<row> rows = {
        {"provider: no pool for the table", true, 6000, service::AllocatePool, EFI_OUT_OF_RESOURCES,
         from_provider + failed("0x80000009")},
        {"provider: table not installed", true, 6000, service::InstallConfigurationTable, EFI_OUT_OF_RESOURCES,
         from_provider + failed("0x80000009")},
        {"provider reported 0 bytes: table not installed", true, 0, service::InstallConfigurationTable,
         EFI_INVALID_PARAMETER, from_provider + failed("0x80000002")},
        {"files: no pool for the table", false, 0, service::AllocatePool, EFI_OUT_OF_RESOURCES,
         from_files + failed("0x80000009")},
        {"files: table not installed", false, 0, service::InstallConfigurationTable, EFI_OUT_OF_RESOURCES,
         from_files + failed("0x80000009")},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        rig m;
        if (r.provider) {
            m.add_scripted_provider();
            script.probe_size = 6000;
            script.load_size = r.loaded_size;
        }
        m.options(u"initrd=a initrd=b");
        m.fw.fail_call(r.call, 1, r.fault);
        EXPECT_EQ(m.obtain(), r.fault);
        EXPECT_EQ(m.fw.console_text(), r.console);
        m.expect_nothing_held();
        EXPECT_TRUE(m.fw.violations().empty());
    }
}

TEST(Initrd, OutTableIsOptional)
{
    rig m;
    m.add_provider(content(6, 64));
    m.options(u"");
    // A null out pointer is allowed; the result can still be found through the configuration
    // table.
    EXPECT_EQ(obtain_initrd(m.image, no_limit, no_limit, nullptr), EFI_SUCCESS);
    ASSERT_NE(m.installed(), nullptr);
    EXPECT_EQ(m.installed()->size, 64u);
}

TEST(Initrd, ProviderPagesStayBelowTheHardLimit)
{
    rig m;
    m.add_provider(content(7, 3 * 4096));
    m.options(u"");
    // The middle of the arena, so that the limit excludes memory that exists yet leaves room below
    // it.
    const uint32_t hard = uint32_t((m.fw.arena_base() + m.fw.arena_end()) / 2);
    ASSERT_EQ(m.obtain(hard), EFI_SUCCESS);
    // The limit is inclusive, hence the comparison with the last byte; the sum is made in 64 bits
    // so it cannot wrap.
    EXPECT_LE(uint64_t(m.installed()->base) + 3 * 4096 - 1, hard);
}

} // namespace
