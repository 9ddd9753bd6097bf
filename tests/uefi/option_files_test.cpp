// The option file loader: the search of the raw load options, the volume a
// name is opened on, the pages the files are read into and every failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fake_firmware.h"
#include "loader_options.h"
#include "option_files.h"
#include "test_support.h"

using fake::service;
using namespace std::string_literals;

namespace {

using bytes = std::vector<uint8_t>;
namespace dp = fake::device_path;

// Both the path installed on a second volume and the path a text converts to begin with a vendor
// node holding this GUID. That shared first node is what lets the loader match the text to the
// volume.
constexpr EFI_GUID volume_guid = TAVRO_GUID(0x1d2c3b4a, 0x5566, 0x7788, 1, 2, 3, 4, 5, 6, 7, 8);
// Starting value of both outputs. It differs from 0, so a test can tell an output that was left
// alone after a failure from one that was set to 0 because there was nothing to load.
constexpr uint32_t untouched = 0xA5A5A5A5u;

// Distinct contents for the nth file of a case.
bytes content(size_t n, size_t length)
{
    // Bytes step by 7 and wrap at 256, with a start that depends on n: file 0 begins 1, 8, 15 and
    // file 1 begins 38, 45, 52. Files joined in the wrong order or at a wrong offset therefore
    // compare unequal.
    bytes b(length);
    for (size_t i = 0; i < length; i++)
        b[i] = uint8_t(n * 37 + i * 7 + 1);
    return b;
}

using test_support::log_line;

// FileSize values that GetInfo reports instead of the real ones, and Reads
// that claim one byte more than they gave, by file name.
std::map<std::u16string, uint64_t> reported_sizes;
// The wrappers are plain firmware function pointers with no context argument, so their settings
// have to be globals. The rig constructor resets them for each case.
bool overclaiming_reads = false;
unsigned wrapped_reads = 0;
constexpr unsigned wrapped_read_limit = 64; // a loop that never ends is cut here
// The fake's own functions, saved by wrap_files before it replaces them. The wrappers call through
// these, so they must be set before a wrapped handle is used.
EFI_FILE_GET_INFO real_get_info = nullptr;
EFI_FILE_READ real_read = nullptr;

// Lets the fake fill in the file information first, then replaces the size if the file's name has
// an entry in reported_sizes. The contents stay as they are, so the loader sees a size that
// disagrees with what Read can deliver.
EFI_STATUS EFIAPI get_info_reporting(EFI_FILE_PROTOCOL *file, const EFI_GUID *type, UINTN *size, VOID *buffer)
{
    EFI_STATUS status = real_get_info(file, type, size, buffer);
    // The cast back from the protocol to the fake file relies on the protocol lying at the very
    // start of that object.
    auto found = reported_sizes.find(reinterpret_cast<fake::fake_file *>(file)->name);
    // FileSize is the second 64-bit field of EFI_FILE_INFO, behind Size, hence offset 8. A failed
    // call leaves no information to patch, so it is passed on as it is.
    if (status == EFI_SUCCESS && found != reported_sizes.end())
        memcpy(static_cast<uint8_t *>(buffer) + 8, &found->second, 8);
    return status;
}

// Forwards to the fake's Read and, when overclaiming_reads is set, raises the returned count by
// one without writing a further byte. A read of 3000 bytes then reports 3001.
EFI_STATUS EFIAPI read_overclaiming(EFI_FILE_PROTOCOL *file, UINTN *size, VOID *buffer)
{
    // Calls 1 to 64 go through and the 65th is refused. A loader that keeps reading without
    // progress ends in a wrong status that the test reports, instead of hanging the run.
    if (++wrapped_reads > wrapped_read_limit)
        return EFI_ABORTED;
    EFI_STATUS status = real_read(file, size, buffer);
    if (status == EFI_SUCCESS && overclaiming_reads)
        ++*size;
    return status;
}

// One machine: a boot volume on the image's device, a loaded image with the
// options given, and the loader's globals reset.
struct rig {
    // Tables build a new rig for each row within one process, so whatever the loader or the
    // wrappers keep in globals would carry over. A text protocol pointer kept from an earlier row
    // would refer to a fake firmware that is gone.
    rig()
    {
        path_from_text_protocol = nullptr;
        log_threshold = 7;
        reported_sizes.clear();
        overclaiming_reads = false;
        wrapped_reads = 0;
    }
    // The loader may have stored a pointer to a protocol of this rig's firmware. The destructor
    // body runs before the members are destroyed, so the pointer is dropped while its target still
    // exists.
    ~rig() { path_from_text_protocol = nullptr; }

    // Has to run before load(), which passes on the image set here. With nul_terminated false the
    // options end right after the last unit of the text, so the loader has only the size to stop
    // at.
    void options(const std::u16string &text, bool nul_terminated = true)
    {
        image_handle = fw.add_loaded_image(text, boot_device, nul_terminated);
        image = fw.loaded_image(image_handle);
    }

    // A second volume, found through the device-path text "Vol(...)".
    fake::fake_file_system &named_volume()
    {
        EFI_HANDLE handle;
        fake::fake_file_system &volume = fw.add_file_system(&handle);
        // The path is the vendor node and an end node. A converted text that starts with the same
        // vendor node leads here, and what follows that node is the remaining path that names the
        // file.
        fw.install_device_path(handle, dp::join({dp::hardware_vendor(volume_guid), dp::end()}));
        // Registered so that wrap_files and expect_closed cover this volume as well as the boot
        // volume.
        volumes.push_back(&volume);
        return volume;
    }

    // Sets what the firmware's text conversion returns for this text: the vendor node of the
    // second volume followed by the given bytes. No end node is added, so remaining has to bring
    // its own, which also lets a test hand over a malformed tail.
    void path_text(const std::u16string &text, const bytes &remaining)
    {
        bytes path = dp::hardware_vendor(volume_guid);
        path.insert(path.end(), remaining.begin(), remaining.end());
        fw.text_device_paths[text] = path;
    }

    // Files opened from now on go through the reporting wrappers.
    void wrap_files()
    {
        // Handles exist only once the loader has opened them, so the functions are swapped in a
        // hook that runs after each successful Open. The new handle is looked for at the back of
        // each volume's list. The hook captures this rig and must be set before load().
        fw.after_call(service::FileOpen, [this](unsigned, EFI_STATUS status) {
            if (status != EFI_SUCCESS)
                return;
            for (fake::fake_file_system *v : all_volumes()) {
                // A handle that is already wrapped must be skipped. Saving its functions again
                // would make real_read point at read_overclaiming itself, and the next read would
                // call itself without end.
                if (v->handles.empty() || v->handles.back()->protocol.Read == read_overclaiming)
                    continue;
                EFI_FILE_PROTOCOL &p = v->handles.back()->protocol;
                real_get_info = p.GetInfo;
                real_read = p.Read;
                p.GetInfo = get_info_reporting;
                p.Read = read_overclaiming;
            }
        });
    }

    // The boot volume is kept apart from volumes, so it is added here for checks that concern
    // both.
    std::vector<fake::fake_file_system *> all_volumes()
    {
        std::vector<fake::fake_file_system *> all = volumes;
        all.push_back(&boot);
        return all;
    }

    // Loads the files of the initrd option word into the rig's address and size. The default
    // limits are equal and cover the whole 32-bit range, so an allocation is tried once and not
    // repeated for a second limit.
    EFI_STATUS load(uint32_t soft = 0xFFFFFFFFu, uint32_t hard = 0xFFFFFFFFu)
    {
        return load_option_files(image, initrd_option_word, INITRD_OPTION_WORD_BYTES, soft, hard, &address, &size);
    }

    // Reads the range through its address as an ordinary pointer. It may be used only after a
    // successful load: before that, address holds the untouched pattern and points at nothing.
    bytes loaded() const
    {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(uintptr_t(address));
        return bytes(p, p + size);
    }

    unsigned all_calls() const { return test_support::total_calls(fw); }

    // Every file and root directory opened has been closed again.
    void expect_closed()
    {
        for (fake::fake_file_system *v : all_volumes())
            EXPECT_EQ(v->open_handles(), 0u);
    }

    // The loader holds exactly the range: EfiLoaderData pages covering it.
    void expect_only_the_range()
    {
        auto live = fw.live_allocations();
        // ASSERT leaves only this helper, not the calling test, but it keeps live[0] from being
        // read when the list is empty.
        ASSERT_EQ(live.size(), 1u);
        EXPECT_FALSE(live[0].pool);
        EXPECT_EQ(live[0].type, uint32_t(EfiLoaderData));
        EXPECT_EQ(live[0].start, address);
        // Rounds up to whole pages: 6000 bytes give 10095 / 4096 = 2 pages, and 4096 bytes give
        // exactly 1. The 64-bit cast keeps the addition from wrapping for sizes near 4 GiB.
        EXPECT_EQ(live[0].pages, (uint64_t(size) + 4095) / 4096);
    }

    // For loads that fail: no memory is left allocated and the outputs still hold their starting
    // pattern. It does not fit EFI_NOT_READY, where both outputs are set to 0.
    void expect_nothing_held()
    {
        EXPECT_TRUE(fw.live_allocations().empty());
        EXPECT_EQ(address, untouched);
        EXPECT_EQ(size, untouched);
    }

    // The order of these members matters. The initializer of boot calls fw and writes boot_device,
    // so both must be declared before it; a boot_device declared later would be reset to null
    // after the handle was stored.
    fake::FakeFirmware fw;
    EFI_HANDLE boot_device = nullptr;
    fake::fake_file_system &boot = fw.add_file_system(&boot_device);
    std::vector<fake::fake_file_system *> volumes;
    EFI_HANDLE image_handle = nullptr;
    EFI_LOADED_IMAGE_PROTOCOL *image = nullptr;
    uint32_t address = untouched, size = untouched;
};

// Only the names a row expects exist on the boot volume, so a name cut in the wrong place fails to
// open as well as showing up in opened_names. The lengths differ from file to file, which makes a
// mixed-up order visible in the joined contents.
TEST(OptionFileSearch, NamesAreFoundInTheRawOptions)
{
    // A name takes at most 255 units, and the search goes on at the unit after them. With 254 n's
    // followed by "initrd=b", the name swallows the "i", the search resumes at "nitrd=b", and no
    // second option is found.
    const std::u16string n255(255, u'n');
    struct row {
        const char *what;
        std::u16string options;
        bool nul_terminated;
        std::vector<std::u16string> names; // as opened, in order
    };
    // Texts with a NUL inside carry the s suffix, because a plain literal would be converted as a
    // C string and cut at the first NUL. An option word with no unit behind it opens nothing,
    // while one followed by a delimiter gives an empty name, which is opened.
    const std::vector<row> rows = {
        {"plain", u"initrd=a", true, {u"a"}},
        {"inside a longer word", u"xinitrd=a", true, {u"a"}},
        {"quotes mean nothing", u"\"initrd=a b\"", true, {u"a"}},
        {"case matters", u"INITRD=a Initrd=b", true, {}},
        {"tab and carriage return stay", u"initrd=a\tb initrd=c\rd", true, {u"a\tb", u"c\rd"}},
        {"slashes passed, then turned", u"initrd=/boot/initrd.img", true, {u"boot\\initrd.img"}},
        {"mixed leading slashes", u"initrd=\\/\\a/b\\c", true, {u"a\\b\\c"}},
        {"line feed and NUL end names", u"initrd=a\ninitrd=b\0initrd=c"s, true, {u"a", u"b", u"c"}},
        {"behind a NUL unit", u"quiet\0initrd=a"s, true, {u"a"}},
        {"order of the options", u"initrd=b initrd=a", true, {u"b", u"a"}},
        {"\"--\" ends nothing here", u"initrd=a -- initrd=b", true, {u"a", u"b"}},
        {"word at the very end", u"initrd=a initrd=", false, {u"a"}},
        {"word at the very end, behind others", u"initrd=a x initrd=", false, {u"a"}},
        {"only the word", u"initrd=", false, {}},
        {"end of options ends the name", u"initrd=ab", false, {u"ab"}},
        {"255 units, the rest searched", u"initrd=" + n255 + u"initrd=b", true, {n255, u"b"}},
        {"255 units, delimiter left for the search", u"initrd=" + n255 + u" initrd=b", true, {n255, u"b"}},
        {"word cut by the 255-unit end", u"initrd=" + n255.substr(1) + u"initrd=b", true,
         {n255.substr(1) + u"i"}},
        {"dtb= is another word", u"dtb=a", true, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        rig m;
        bytes expected;
        for (size_t i = 0; i < r.names.size(); i++) {
            m.boot.files[r.names[i]] = content(i, 100 + i);
            expected.insert(expected.end(), m.boot.files[r.names[i]].begin(), m.boot.files[r.names[i]].end());
        }
        m.options(r.options, r.nul_terminated);
        EFI_STATUS status = m.load();
        EXPECT_EQ(m.boot.opened_names, r.names);
        m.expect_closed();
        // When no name is found the loader sets both outputs to 0 and has not called the firmware
        // at all.
        if (r.names.empty()) {
            EXPECT_EQ(status, EFI_NOT_READY);
            EXPECT_EQ(m.address, 0u);
            EXPECT_EQ(m.size, 0u);
            EXPECT_EQ(m.all_calls(), 0u);
            EXPECT_TRUE(m.fw.live_allocations().empty());
        } else {
            // ASSERT, because loaded() would read from a meaningless address after a failure.
            ASSERT_EQ(status, EFI_SUCCESS);
            EXPECT_EQ(m.loaded(), expected);
            m.expect_only_the_range();
        }
        EXPECT_EQ(m.fw.console_text(), "");
        EXPECT_TRUE(m.fw.violations().empty());
    }
}

TEST(OptionFileSearch, OddSizedAndMissingOptions)
{
    {
        SCOPED_TRACE("an odd last byte is no unit");
        rig m;
        m.boot.files[u"ab"] = content(0, 9);
        // Gives the rig a loaded image first; its empty options are then replaced by the raw bytes
        // below.
        m.options(u"", false);
        std::u16string text = u"initrd=ab";
        bytes raw(reinterpret_cast<const uint8_t *>(text.data()),
                  reinterpret_cast<const uint8_t *>(text.data()) + 2 * text.size());
        // Nine units make 18 bytes, and this one makes 19. The loader has to round down to whole
        // units, so the name is "ab" and the lone space byte neither extends it nor causes a read
        // past the end.
        raw.push_back(' ');
        m.fw.set_raw_load_options(m.image_handle, raw);
        EXPECT_EQ(m.load(), EFI_SUCCESS);
        EXPECT_EQ(m.boot.opened_names, std::vector<std::u16string>{u"ab"});
        m.expect_only_the_range();
    }
    {
        SCOPED_TRACE("no load options");
        rig m;
        m.options(u"", false);
        // Confirms the precondition of the case: the pointer really is null, so the loader must
        // get by without reading options.
        EXPECT_EQ(m.image->LoadOptions, nullptr);
        EXPECT_EQ(m.load(), EFI_NOT_READY);
        EXPECT_EQ(m.all_calls(), 0u);
    }
}

// The caller chooses the word, so the same options serve both kinds of file. The initrd file
// exists too, and a search that ignored the word passed in would show up in opened_names.
TEST(OptionFileSearch, WorksForEveryOptionWord)
{
    rig m;
    m.boot.files[u"board.dtb"] = content(0, 300);
    m.boot.files[u"initrd.img"] = content(1, 200);
    m.options(u"dtb=board.dtb initrd=initrd.img");
    EXPECT_EQ(load_option_files(m.image, dtb_option_word, DTB_OPTION_WORD_BYTES, 0xFFFFFFFFu, 0xFFFFFFFFu,
                                &m.address, &m.size),
              EFI_SUCCESS);
    EXPECT_EQ(m.loaded(), content(0, 300));
    EXPECT_EQ(m.boot.opened_names, std::vector<std::u16string>{u"board.dtb"});
}

// Two fallbacks lead to the boot volume under different names. If no volume can be identified, the
// whole option text is the file name, "Vol/x" opened as "Vol\x". If the volume is identified but
// its OpenVolume reports not found or unsupported, the text of the file path node is used instead.
TEST(OptionFileVolumes, NameOpenedOnTheNamedOrTheBootVolume)
{
    struct row {
        const char *what;
        bool text_protocol;
        bool path_known;       // the text converts to a path
        bool volume_on_path;   // a file system holds the path's first node
        EFI_STATUS named_open; // what OpenVolume of the named volume returns
        bool on_named;         // the file is found on the named volume
        std::u16string opened; // the name the file was opened with
    };
    const std::vector<row> rows = {
        {"no text protocol", false, false, false, EFI_SUCCESS, false, u"Vol\\x"},
        {"text is no device path", true, false, false, EFI_SUCCESS, false, u"Vol\\x"},
        {"no file system on the path", true, true, false, EFI_SUCCESS, false, u"Vol\\x"},
        {"the named volume", true, true, true, EFI_SUCCESS, true, u"\\dir\\file"},
        {"named volume not found: node text on the boot volume", true, true, true, EFI_NOT_FOUND, false,
         u"\\dir\\file"},
        {"named volume unsupported: node text on the boot volume", true, true, true, EFI_UNSUPPORTED, false,
         u"\\dir\\file"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        rig m;
        if (r.text_protocol)
            m.fw.add_device_path_from_text();
        EFI_HANDLE handle;
        fake::fake_file_system &named = m.fw.add_file_system(&handle);
        // Added by hand because named_volume() would install the device path in every row, and
        // here some rows need a volume without one.
        m.volumes.push_back(&named);
        if (r.volume_on_path)
            m.fw.install_device_path(handle, dp::join({dp::hardware_vendor(volume_guid), dp::end()}));
        if (r.path_known)
            m.path_text(u"Vol/x", dp::join({dp::file_path(u"/dir/file"), dp::end()}));
        // The first OpenVolume call is the one on the named volume. The fault hits only that call,
        // so the boot volume opened afterwards works.
        if (r.named_open != EFI_SUCCESS)
            m.fw.fail_call(service::OpenVolume, 1, r.named_open);
        (r.on_named ? named : m.boot).files[r.opened] = content(0, 50);
        m.options(u"initrd=Vol/x");

        ASSERT_EQ(m.load(), EFI_SUCCESS);
        EXPECT_EQ(m.loaded(), content(0, 50));
        EXPECT_EQ((r.on_named ? named : m.boot).opened_names, std::vector<std::u16string>{r.opened});
        EXPECT_TRUE((r.on_named ? m.boot : named).opened_names.empty());
        // The failed open is logged even though the load then succeeds from the boot volume.
        EXPECT_EQ(m.fw.console_text(), r.named_open != EFI_SUCCESS ? log_line("ERROR: Failed to open volume\n") : "");
        m.expect_closed();
        m.expect_only_the_range(); // the converted device path is freed too
        EXPECT_TRUE(m.fw.violations().empty());
    }
}

TEST(OptionFileVolumes, TextProtocolIsLocatedOnceAndKeptAcrossCalls)
{
    rig m;
    m.fw.add_device_path_from_text();
    m.boot.files[u"a"] = content(0, 10);
    m.boot.files[u"b"] = content(1, 10);
    m.boot.files[u"board.dtb"] = content(2, 10);
    m.options(u"initrd=a dtb=board.dtb initrd=b");
    ASSERT_EQ(m.load(), EFI_SUCCESS);
    // The second load overwrites m.address, so the first range is given back here. Its two files
    // of 10 bytes fit in one page.
    m.fw.boot_services()->FreePages(m.address, 1);
    ASSERT_EQ(load_option_files(m.image, dtb_option_word, DTB_OPTION_WORD_BYTES, 0xFFFFFFFFu, 0xFFFFFFFFu,
                                &m.address, &m.size),
              EFI_SUCCESS);
    // Two loads with three names between them need one lookup, since the protocol found is kept in
    // a global, but one conversion per name.
    EXPECT_EQ(m.fw.calls(service::LocateProtocol), 1u);
    EXPECT_EQ(m.fw.calls(service::ConvertTextToDevicePath), 3u);
}

// A failed lookup is not remembered: the global stays null, so each of the two names asks the
// firmware again, and both are then opened on the boot volume.
TEST(OptionFileVolumes, MissingTextProtocolIsLookedForByEveryName)
{
    rig m;
    m.boot.files[u"a"] = content(0, 10);
    m.boot.files[u"b"] = content(1, 10);
    m.options(u"initrd=a initrd=b");
    ASSERT_EQ(m.load(), EFI_SUCCESS);
    EXPECT_EQ(m.fw.calls(service::LocateProtocol), 2u);
    EXPECT_EQ(path_from_text_protocol, nullptr);
}

TEST(OptionFileVolumes, RemainingNodeMustHoldATerminatedPath)
{
    // Builds a file path node whose length field is independent of the text that follows, so that
    // it can lie. The length is stored low byte first and counts the 4 header bytes: 4 + 10
    // describes five units.
    auto node = [](uint16_t length, const bytes &text) {
        bytes n = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, uint8_t(length), uint8_t(length >> 8)};
        n.insert(n.end(), text.begin(), text.end());
        return n;
    };
    // The raw bytes of the units without a terminator; a case that wants a NUL has to put it in
    // the text.
    auto units = [](const std::u16string &s) {
        return bytes(reinterpret_cast<const uint8_t *>(s.data()), reinterpret_cast<const uint8_t *>(s.data()) + 2 * s.size());
    };
    const std::u16string a255(255, u'a');
    const std::u16string a256(256, u'a');
    struct row {
        const char *what;
        bytes remaining;
        EFI_STATUS status;
        std::string console;
        std::u16string opened; // on success
    };
    // The limit for the text is 512 bytes including its NUL: 255 units and NUL take exactly 512
    // and pass, 256 units and NUL take 514 and fail. The NUL must also lie within the node's
    // stated length. Units behind the NUL are ignored, so "ab", NUL, "z" opens "ab".
    const std::vector<row> rows = {
        {"end node only", dp::end(), EFI_LOAD_ERROR,
         log_line("WARNING: Unexpected device path node type: (7f, ff)\n"), u""},
        {"another media node", dp::join({dp::vendor_media(volume_guid), dp::end()}), EFI_LOAD_ERROR,
         log_line("WARNING: Unexpected device path node type: (4, 3)\n"), u""},
        {"255 units and NUL", dp::join({dp::file_path(a255), dp::end()}), EFI_SUCCESS, "", a255},
        {"NUL past 512 bytes", dp::join({dp::file_path(a256), dp::end()}), EFI_LOAD_ERROR,
         log_line("ERROR: Malformed file path node\n"), u""},
        {"no NUL within the node", dp::join({node(4 + 10, units(u"abcde")), dp::end()}), EFI_LOAD_ERROR,
         log_line("ERROR: Malformed file path node\n"), u""},
        {"length below the header", node(2, units(u"ab"s + u'\0' + u"cd")), EFI_LOAD_ERROR,
         log_line("ERROR: Malformed file path node\n"), u""},
        {"text padded behind its NUL", dp::join({node(4 + 8, units(u"ab"s + u'\0' + u'z')), dp::end()}),
         EFI_SUCCESS, "", u"ab"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        rig m;
        m.fw.add_device_path_from_text();
        fake::fake_file_system &named = m.named_volume();
        m.path_text(u"Vol", r.remaining);
        named.files[r.opened] = content(0, 20);
        // Opened before the bad node is met, so 5000 bytes in two pages are already held when the
        // failure comes and have to be released.
        m.boot.files[u"first"] = content(1, 5000);
        m.options(u"initrd=first initrd=Vol");
        EFI_STATUS status = m.load();
        EXPECT_EQ(status, r.status);
        EXPECT_EQ(m.fw.console_text(), r.console);
        m.expect_closed();
        if (r.status == EFI_SUCCESS) {
            EXPECT_EQ(named.opened_names, std::vector<std::u16string>{r.opened});
            m.expect_only_the_range();
        } else {
            // A rejected node must stop the load before any file is opened on the named volume.
            EXPECT_TRUE(named.opened_names.empty());
            m.expect_nothing_held(); // the first file's pages too
        }
        EXPECT_TRUE(m.fw.violations().empty());
    }
}

TEST(OptionFileRange, FilesAreConcatenatedWithinAndAcrossPages)
{
    struct row {
        const char *what;
        std::vector<size_t> sizes;
        unsigned allocations; // AllocatePages calls
    };
    // A new range is allocated only when the total no longer fits the pages held. For 5000, 5000
    // and 100 bytes the totals are 5000 in 2 pages, 10000 in 3 and 10100 still in 3, so two
    // allocations are enough.
    const std::vector<row> rows = {
        {"one file", {100}, 1},
        {"second fits the rest of the page", {100, 200}, 1},
        {"exactly one page, then a byte", {4096, 1}, 2},
        {"fills the page exactly", {4000, 96}, 1},
        {"second crosses into a new page", {4000, 200}, 2},
        {"three, the third fitting", {5000, 5000, 100}, 2},
        {"empty files cost nothing", {0, 10, 0, 20}, 1},
        {"large, then small", {3 * 4096 + 5, 7}, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        rig m;
        std::u16string options;
        bytes expected;
        for (size_t i = 0; i < r.sizes.size(); i++) {
            std::u16string name = u"f" + fake::utf16(std::to_string(i));
            m.boot.files[name] = content(i, r.sizes[i]);
            expected.insert(expected.end(), m.boot.files[name].begin(), m.boot.files[name].end());
            options += u"initrd=" + name + u" ";
        }
        m.options(options);
        ASSERT_EQ(m.load(), EFI_SUCCESS);
        EXPECT_EQ(m.loaded(), expected);
        EXPECT_EQ(m.fw.calls(service::AllocatePages), r.allocations);
        // Growing means a new range that replaces the old one, so each allocation but the last is
        // matched by one free.
        EXPECT_EQ(m.fw.calls(service::FreePages), r.allocations - 1);
        // One Read for each file that has contents: the loader stops once the reported size has
        // arrived, with no further Read to look for the end, and an empty file is not read at all.
        EXPECT_EQ(m.fw.calls(service::FileRead),
                  size_t(std::count_if(r.sizes.begin(), r.sizes.end(), [](size_t s) { return s != 0; })));
        m.expect_only_the_range();
        m.expect_closed();
        EXPECT_TRUE(m.fw.violations().empty());
    }
}

// Differs from finding no name: each file is opened and closed, yet with a total of 0 bytes no
// page is allocated and the result is the same EFI_NOT_READY with both outputs 0.
TEST(OptionFileRange, OnlyEmptyFilesAreNotReady)
{
    for (size_t count : {1, 3}) {
        SCOPED_TRACE(count);
        rig m;
        std::u16string options;
        for (size_t i = 0; i < count; i++) {
            std::u16string name = u"e" + fake::utf16(std::to_string(i));
            m.boot.files[name] = {};
            options += u"initrd=" + name + u" ";
        }
        m.options(options);
        EXPECT_EQ(m.load(), EFI_NOT_READY);
        EXPECT_EQ(m.address, 0u);
        EXPECT_EQ(m.size, 0u);
        EXPECT_EQ(m.boot.opened_names.size(), count);
        EXPECT_EQ(m.fw.calls(service::AllocatePages), 0u);
        EXPECT_TRUE(m.fw.live_allocations().empty());
        m.expect_closed();
    }
}

TEST(OptionFileRange, ReadsInPiecesWhenTheFirmwareGivesLess)
{
    rig m;
    m.boot.read_chunk_limit = 1000;
    m.boot.files[u"a"] = content(0, 4500);
    m.options(u"initrd=a");
    ASSERT_EQ(m.load(), EFI_SUCCESS);
    EXPECT_EQ(m.loaded(), content(0, 4500));
    // A short Read is continued behind what has arrived: four pieces of 1000 bytes and one of 500
    // make up the 4500.
    EXPECT_EQ(m.fw.calls(service::FileRead), 5u);
}

// The file of 6000 bytes needs two pages. The soft limit is tried first if it is below the hard
// one, and running out of room there leads to a second attempt under the hard limit. The number of
// AllocatePages calls shows which attempts were made.
TEST(OptionFileRange, SoftAndHardLimits)
{
    // Limits by what lies below them in the fake's arena.
    enum limit { NOTHING_FREE, ONE_PAGE_FREE, MIDDLE, TOP, SUB_PAGE };
    // Limits are computed from the fake's own layout, since its addresses are not fixed.
    // ONE_PAGE_FREE leaves 0x1000 bytes, one page too few for the file, and SUB_PAGE ends at
    // 0x800, before even one page is complete.
    auto value = [](const rig &m, limit l) -> uint32_t {
        switch (l) {
        case NOTHING_FREE:
            return uint32_t(m.fw.firmware_region_end());
        case ONE_PAGE_FREE:
            return uint32_t(m.fw.firmware_region_end()) + 0x1000;
        case MIDDLE:
            return uint32_t((m.fw.arena_base() + m.fw.arena_end()) / 2);
        case TOP:
            return 0xFFFFFFFFu;
        case SUB_PAGE:
            return 0x800;
        }
        return 0;
    };
    struct row {
        const char *what;
        limit soft, hard;
        EFI_STATUS soft_fault; // injected into the first AllocatePages, 0: none
        EFI_STATUS status;
        unsigned allocations;
        limit below; // a range made ends at or below this
    };
    // EFI_DEVICE_ERROR under the soft limit is returned at once, although the hard limit would
    // have had room. A soft limit below one page fails before AllocatePages is called. Failing
    // rows make no range, so their last column is not looked at.
    const std::vector<row> rows = {
        {"room below the soft limit", MIDDLE, TOP, 0, EFI_SUCCESS, 1, MIDDLE},
        {"no room below the soft limit: hard limit", NOTHING_FREE, TOP, 0, EFI_SUCCESS, 2, TOP},
        {"other soft failure is not retried", MIDDLE, TOP, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, 1, TOP},
        {"soft limit without a whole page", SUB_PAGE, TOP, 0, EFI_NOT_FOUND, 0, TOP},
        {"equal limits: one attempt", MIDDLE, MIDDLE, 0, EFI_SUCCESS, 1, MIDDLE},
        {"soft above hard: only the hard limit", TOP, MIDDLE, 0, EFI_SUCCESS, 1, MIDDLE},
        {"no room below the hard limit", NOTHING_FREE, NOTHING_FREE, 0, EFI_OUT_OF_RESOURCES, 1, TOP},
        {"no room below either", NOTHING_FREE, ONE_PAGE_FREE, 0, EFI_OUT_OF_RESOURCES, 2, TOP},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        rig m;
        m.boot.files[u"a"] = content(0, 6000);
        m.options(u"initrd=a");
        if (r.soft_fault)
            m.fw.fail_call(service::AllocatePages, 1, r.soft_fault);
        EFI_STATUS status = m.load(value(m, r.soft), value(m, r.hard));
        EXPECT_EQ(status, r.status);
        EXPECT_EQ(m.fw.calls(service::AllocatePages), r.allocations);
        if (r.status == EFI_SUCCESS) {
            // A limit is the highest address that may be used, so the last byte of the two pages
            // is compared, not the end behind it. The sum is made in 64 bits so that it cannot
            // wrap near 4 GiB.
            EXPECT_LE(uint64_t(m.address) + 2 * 4096 - 1, value(m, r.below));
            EXPECT_EQ(m.loaded(), content(0, 6000));
            m.expect_only_the_range();
        } else {
            EXPECT_EQ(m.fw.console_text(), log_line("ERROR: Failed to allocate memory for files\n"));
            m.expect_nothing_held();
        }
        m.expect_closed();
    }
}

TEST(OptionFileFailures, EveryFailureGivesBackTheRange)
{
    struct row {
        const char *what;
        std::u16string options;
        // Sets up the fault on the finished rig just before the load. It is null where the options
        // alone cause the failure.
        std::function<void(rig &)> arrange;
        EFI_STATUS status;
        std::string console;
    };
    // Most faults hit the second call of a service, because by then file a is loaded and its page
    // is held. Joining b makes 11000 bytes, which needs three pages, so the second AllocatePages
    // call is the one that grows the range.
    const std::vector<row> rows = {
        {"file missing", u"initrd=a initrd=missing", nullptr, EFI_NOT_FOUND,
         log_line("ERROR: Failed to open file: missing\n")},
        {"empty name is opened", u"initrd=a initrd= x", nullptr, EFI_NOT_FOUND,
         log_line("ERROR: Failed to open file: \n")},
        {"Open fails", u"initrd=a initrd=b",
         [](rig &m) { m.fw.fail_call(service::FileOpen, 2, EFI_ACCESS_DENIED); }, EFI_ACCESS_DENIED,
         log_line("ERROR: Failed to open file: b\n")},
        {"GetInfo fails", u"initrd=a initrd=b",
         [](rig &m) { m.fw.fail_call(service::FileGetInfo, 2, EFI_BUFFER_TOO_SMALL); }, EFI_BUFFER_TOO_SMALL,
         log_line("ERROR: Failed to get file info\n")},
        {"no room for the second", u"initrd=a initrd=b",
         [](rig &m) { m.fw.fail_call(service::AllocatePages, 2, EFI_OUT_OF_RESOURCES); }, EFI_OUT_OF_RESOURCES,
         log_line("ERROR: Failed to allocate memory for files\n")},
        {"Read fails in the second", u"initrd=a initrd=b",
         [](rig &m) { m.fw.fail_call(service::FileRead, 2, EFI_DEVICE_ERROR); }, EFI_DEVICE_ERROR,
         log_line("ERROR: Failed to read file\n")},
        {"Read fails in the first", u"initrd=b initrd=a",
         [](rig &m) { m.fw.fail_call(service::FileRead, 1, EFI_DEVICE_ERROR); }, EFI_DEVICE_ERROR,
         log_line("ERROR: Failed to read file\n")},
        {"Read stops short of the size", u"initrd=a initrd=b",
         [](rig &m) {
             // The wrappers are put on as files are opened, so they have to be requested before
             // the load starts.
             m.wrap_files();
             reported_sizes[u"b"] = 9000; // 8000 bytes there
         },
         EFI_END_OF_FILE, log_line("ERROR: Failed to read file\n")},
        {"Read claims more than asked", u"initrd=a initrd=b",
         [](rig &m) {
             m.wrap_files();
             // The flag holds for all wrapped reads, so the first file already fails: 3000 bytes
             // are asked for and 3001 reported. Subtracting that count from the bytes still wanted
             // would wrap below zero, so it has to be refused.
             overclaiming_reads = true;
         },
         EFI_BAD_BUFFER_SIZE, log_line("ERROR: Failed to read file\n")},
        {"file size past 32 bits", u"initrd=a initrd=b",
         [](rig &m) {
             m.wrap_files();
             // Cut to 32 bits this would be 0x10, a size that fits the page already held. The
             // check therefore has to be made on the full 64-bit value.
             reported_sizes[u"b"] = 0x100000010ull;
         },
         EFI_OUT_OF_RESOURCES, log_line("ERROR: Failed to allocate memory for files\n")},
        {"total past 32 bits", u"initrd=a initrd=b",
         [](rig &m) {
             m.wrap_files();
             // The size itself fits 32 bits, but with the 3000 bytes of file a the total is
             // 0x100000AB8. Cut to 32 bits that is 0xAB8, less than a page, so the sum must be
             // checked as well as the size.
             reported_sizes[u"b"] = 0xFFFFFF00ull;
         },
         EFI_OUT_OF_RESOURCES, log_line("ERROR: Failed to allocate memory for files\n")},
        {"no file system on the boot device", u"initrd=a initrd=b",
         [](rig &m) { m.fw.fail_call(service::HandleProtocol, 2, EFI_UNSUPPORTED); }, EFI_UNSUPPORTED,
         log_line("ERROR: Failed to handle fs_proto\n")},
        {"boot volume does not open", u"initrd=a initrd=b",
         [](rig &m) { m.fw.fail_call(service::OpenVolume, 2, EFI_NOT_FOUND); }, EFI_NOT_FOUND,
         log_line("ERROR: Failed to open volume\n")},
        {"named volume fails otherwise", u"initrd=a initrd=Vol",
         [](rig &m) {
             m.fw.add_device_path_from_text();
             m.named_volume().files[u"\\b"] = content(9, 10);
             m.path_text(u"Vol", dp::join({dp::file_path(u"\\b"), dp::end()}));
             // Opening a takes the first OpenVolume call, on the boot volume; the second is the
             // one on the named volume. Unlike not found or unsupported, this status ends the load
             // with no second try on the boot volume.
             m.fw.fail_call(service::OpenVolume, 2, EFI_MEDIA_CHANGED);
         },
         EFI_MEDIA_CHANGED, log_line("ERROR: Failed to open volume\n")},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        rig m;
        m.boot.files[u"a"] = content(0, 3000);
        m.boot.files[u"b"] = content(1, 8000);
        m.options(r.options);
        if (r.arrange)
            r.arrange(m);
        EXPECT_EQ(m.load(), r.status);
        EXPECT_EQ(m.fw.console_text(), r.console);
        // Besides the memory, the outputs are checked: a failure leaves them as the caller set
        // them, even when the first file had already been read.
        m.expect_nothing_held();
        m.expect_closed();
        EXPECT_TRUE(m.fw.violations().empty());
    }
}

// The options and the file are valid, so the null pointer is the only reason to refuse. The word
// length 14 is the seven UTF-16 units of "initrd=" at two bytes each.
TEST(OptionFileFailures, NullOutputsAreRefusedBeforeAnything)
{
    rig m;
    m.boot.files[u"a"] = content(0, 10);
    m.options(u"initrd=a");
    uint32_t value = untouched;
    EXPECT_EQ(load_option_files(m.image, initrd_option_word, 14, ~0u, ~0u, nullptr, &value), EFI_INVALID_PARAMETER);
    EXPECT_EQ(load_option_files(m.image, initrd_option_word, 14, ~0u, ~0u, &value, nullptr), EFI_INVALID_PARAMETER);
    // The output that was given is not written either, not even with 0.
    EXPECT_EQ(value, untouched);
    EXPECT_EQ(m.all_calls(), 0u);
}

} // namespace
