// The device tree handed over on the UEFI road: the Secure Boot state, where
// the tree comes from, what "/chosen" holds, and what every failure gives
// back.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fake_firmware.h"
#include "libfdt.h"
#include "start_up_path.h"
#include "test_support.h"
#include "uefi_loader.h"

namespace {

// An arbitrary load address that boot passes to the loader; ChosenNode checks that it reaches the
// hand-over unchanged.
constexpr uint32_t destination = 0x48008000u;
// Both attribute sets carry the same access bits and differ in the non-volatile bit alone.
// SecureBootState relies on that: the same MokSBStateRT byte switches Secure Boot off with the
// first set and is disregarded with the second.
constexpr uint32_t attrs_volatile = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t attrs_non_volatile = attrs_volatile | EFI_VARIABLE_NON_VOLATILE;

using test_support::handover;
using test_support::observe_handover;

// A tree for the fixtures: the root's "model", an optional "/chosen" with
// "bootargs", and memory reservations in front of the structure block.
std::vector<uint8_t> make_tree(const char *model, const char *bootargs = nullptr,
                               std::vector<std::pair<uint64_t, uint64_t>> reservations = {})
{
    // Work space larger than the finished tree, because libfdt edits in place and needs free room
    // behind the blocks. fdt_pack below cuts the total size down to what is used.
    std::vector<uint8_t> work(4096);
    EXPECT_EQ(fdt_create_empty_tree(work.data(), (int)work.size()), 0);
    // The length counts the terminating NUL, as device-tree strings are stored with it; prop_text
    // takes it off again.
    EXPECT_EQ(fdt_setprop(work.data(), 0, "model", model, (int)strlen(model) + 1), 0);
    if (bootargs) {
        // The result is the new node's offset, or a negative libfdt error, so zero or more means
        // success.
        int chosen = fdt_add_subnode(work.data(), 0, "chosen");
        EXPECT_GE(chosen, 0);
        EXPECT_EQ(fdt_setprop(work.data(), chosen, "bootargs", bootargs, (int)strlen(bootargs) + 1), 0);
    }
    EXPECT_EQ(fdt_pack(work.data()), 0);

    // Rebuild with the reservations: header, entries, then the rest.
    auto be32 = [](const uint8_t *p) { return load_be32_word(p); };
    auto put32 = [](uint8_t *p, uint32_t v) {
        for (int i = 0; i < 4; i++)
            p[i] = (uint8_t)(v >> (24 - 8 * i));
    };
    // Header words, big-endian: byte 4 holds the total size, 8 the structure block's offset, 12
    // the strings block's offset and 16 the reservation map's offset.
    uint32_t total = be32(&work[4]), off_struct = be32(&work[8]), off_strings = be32(&work[12]);
    uint32_t off_rsv = be32(&work[16]);
    // A reservation entry is two 64-bit big-endian numbers, address and size, so 16 bytes. One
    // reservation therefore moves everything behind the map by 16.
    uint32_t extra = 16 * (uint32_t)reservations.size();
    std::vector<uint8_t> out(total + extra);
    memcpy(out.data(), work.data(), off_rsv);
    uint8_t *entry = &out[off_rsv];
    for (auto [address, size] : reservations) {
        put32(entry, (uint32_t)(address >> 32));
        put32(entry + 4, (uint32_t)address);
        put32(entry + 8, (uint32_t)(size >> 32));
        put32(entry + 12, (uint32_t)size);
        entry += 16;
    }
    // The packed tree's reservation list is empty, so what is copied here starts with its all-zero
    // end entry. That entry lands right behind the new ones and terminates the list.
    memcpy(entry, &work[off_rsv], total - off_rsv);
    // The total size and the two offsets behind the map grow by the inserted bytes. The map's own
    // offset stays, since the entries went in at its start. Without these three updates the header
    // would point into the reservations.
    put32(&out[4], total + extra);
    put32(&out[8], off_struct + extra);
    put32(&out[12], off_strings + extra);
    // Checks the hand-made layout with libfdt itself, so a mistake here shows up as a broken
    // fixture and not as a loader failure.
    EXPECT_EQ(fdt_check_header(out.data()), 0);
    EXPECT_EQ(fdt_num_mem_rsv(out.data()), (int)reservations.size());
    return out;
}

std::string prop_text(const void *tree, const char *path, const char *name)
{
    int node = fdt_path_offset(tree, path);
    int length = 0;
    const void *value = node < 0 ? nullptr : fdt_getprop(tree, node, name, &length);
    if (value == nullptr)
        return "<none>";
    return std::string(static_cast<const char *>(value), length > 0 ? length - 1 : 0);
}

using test_support::prop_bytes;

using test_support::be;

// The messages of the console, without prefix and line ends.
std::vector<std::string> messages(const std::string &console)
{
    std::vector<std::string> out;
    // Walks from line end to line end. Text behind the last CR LF still counts as a message, and
    // an empty console gives an empty list, not one empty message.
    size_t at = 0;
    while (at < console.size()) {
        size_t end = console.find("\r\n", at);
        if (end == std::string::npos)
            end = console.size();
        std::string line = console.substr(at, end - at);
        // rfind with position 0 matches at the start of the line only, so the words inside a
        // message stay. The prefix is 10 characters long, and a line without it is kept whole.
        if (line.rfind("EFI stub: ", 0) == 0)
            line = line.substr(10);
        out.push_back(line);
        // Skips the two characters of CR LF. After an unterminated last line this lands past the
        // end, which the loop condition takes as finished.
        at = end + 2;
    }
    return out;
}

// The two ways a boot can end. With handed_over set, `to` is filled in and `status` keeps its
// initial EFI_SUCCESS; otherwise `status` is what the loader returned and `to` is empty.
struct outcome {
    bool handed_over = false;
    EFI_STATUS status = EFI_SUCCESS;
    handover to{};
};

// Runs the loader up to its end. A successful boot has no return value to look at: it arrives as a
// thrown handover, which is caught here, while a failed one returns its status normally. The hook
// that DeviceTree::SetUp installs must be in place before the call.
outcome boot(fake::FakeFirmware &fw, EFI_HANDLE handle, const char *command_line)
{
    outcome result;
    try {
        result.status =
            build_tree_and_leave_boot_services(handle, fw.loaded_image(handle), destination, command_line);
    } catch (const handover &h) {
        result.handed_over = true;
        result.to = h;
    }
    return result;
}

// A loaded image with the load options, on a volume holding the files.
EFI_HANDLE add_image(fake::FakeFirmware &fw, const std::u16string &options,
                     const std::map<std::u16string, std::vector<uint8_t>> &files = {})
{
    // The volume is made first, because the image is tied to its handle and the loader looks for a
    // dtb= file there.
    EFI_HANDLE volume = nullptr;
    fw.add_file_system(&volume).files = files;
    return fw.add_loaded_image(options, volume);
}

// Puts a copy of the tree in firmware memory as the DTB table.
void *add_firmware_tree(fake::FakeFirmware &fw, const std::vector<uint8_t> &tree)
{
    // The copy does not count as a loader allocation: the Failures cases expect no live
    // allocations while it is still in place. The tests keep the pointer to damage the tree on
    // purpose or to compare it afterwards.
    void *copy = fw.firmware_alloc(tree.size());
    memcpy(copy, tree.data(), tree.size());
    fw.add_config_table(EFI_DTB_TABLE_GUID, copy);
    return copy;
}

// The loader's globals as a boot starts; each case makes its own firmware.
class DeviceTree : public ::testing::Test {
protected:
    // Globals outlive a test, so they are put to known values here, before the test makes its
    // firmware. The tests that boot in a loop also clear path_from_text_protocol per case, so that
    // no pointer from the previous firmware is carried over.
    void SetUp() override
    {
        log_threshold = 7;
        no_virtual_map = 0;
        stop_early_pci_dma = 0;
        path_from_text_protocol = nullptr;
        fake::start_up_path = observe_handover;
    }
    void TearDown() override
    {
        log_threshold = saved_threshold;
        no_virtual_map = 0;
        path_from_text_protocol = nullptr;
        fake::start_up_path = nullptr;
    }
    // Initialised when the fixture object is built, which is before SetUp overwrites the global.
    // GoogleTest builds a new object per test, so TearDown puts back the value found at that
    // test's start.
    int32_t saved_threshold = log_threshold;
};

// ---- Secure Boot state ---------------------------------------------------------------

TEST_F(DeviceTree, SecureBootState)
{
    // A firmware variable to set before the query. `mok` chooses the vendor GUID: true for the
    // shim's own, false for the global one.
    struct variable {
        const char16_t *name;
        bool mok;
        uint32_t attributes;
        std::vector<uint8_t> data;
    };
    struct test_case {
        const char *what;
        std::vector<variable> variables;
        uint32_t state;
        const char *message; // "" for none
    };
    const char *enabled = "UEFI Secure Boot is enabled.";
    const char *unknown = "ERROR: Could not determine UEFI Secure Boot status.";
    // An absent or zero SecureBoot, or a SetupMode of 1, means disabled. The shim state overrules
    // an enabled SecureBoot when it is a single byte 1, volatile and under the shim's GUID; the
    // rows around it break one of these conditions and expect enabled again. An unusable size
    // makes the result undetermined for SecureBoot, but not for SetupMode or the shim state.
    const test_case cases[] = {
        {"no variables", {}, SECURE_BOOT_DISABLED, ""},
        {"SecureBoot 0", {{u"SecureBoot", false, attrs_volatile, {0}}}, SECURE_BOOT_DISABLED, ""},
        {"setup mode",
         {{u"SecureBoot", false, attrs_volatile, {1}}, {u"SetupMode", false, attrs_volatile, {1}}},
         SECURE_BOOT_DISABLED, ""},
        {"volatile shim state 1",
         {{u"SecureBoot", false, attrs_volatile, {1}},
          {u"SetupMode", false, attrs_volatile, {0}},
          {u"MokSBStateRT", true, attrs_volatile, {1}}},
         SECURE_BOOT_DISABLED, ""},
        {"non-volatile shim state 1",
         {{u"SecureBoot", false, attrs_volatile, {1}},
          {u"SetupMode", false, attrs_volatile, {0}},
          {u"MokSBStateRT", true, attrs_non_volatile, {1}}},
         SECURE_BOOT_ENABLED, enabled},
        {"volatile shim state 0",
         {{u"SecureBoot", false, attrs_volatile, {1}},
          {u"SetupMode", false, attrs_volatile, {0}},
          {u"MokSBStateRT", true, attrs_volatile, {0}}},
         SECURE_BOOT_ENABLED, enabled},
        {"shim state of two bytes",
         {{u"SecureBoot", false, attrs_volatile, {1}},
          {u"SetupMode", false, attrs_volatile, {0}},
          {u"MokSBStateRT", true, attrs_volatile, {1, 0}}},
         SECURE_BOOT_ENABLED, enabled},
        {"shim state under the global GUID",
         {{u"SecureBoot", false, attrs_volatile, {1}}, {u"MokSBStateRT", false, attrs_volatile, {1}}},
         SECURE_BOOT_ENABLED, enabled},
        {"no shim state, no SetupMode", {{u"SecureBoot", false, attrs_volatile, {1}}}, SECURE_BOOT_ENABLED, enabled},
        {"SetupMode of two bytes counts as 0",
         {{u"SecureBoot", false, attrs_volatile, {1}}, {u"SetupMode", false, attrs_volatile, {1, 1}}},
         SECURE_BOOT_ENABLED, enabled},
        {"SecureBoot of two bytes",
         {{u"SecureBoot", false, attrs_volatile, {0, 0}}},
         SECURE_BOOT_UNDETERMINED, unknown},
        {"empty SecureBoot is not off",
         {{u"SecureBoot", false, attrs_volatile, {}}, {u"SetupMode", false, attrs_volatile, {0}}},
         SECURE_BOOT_ENABLED, enabled},
    };
    for (const test_case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new firmware per case, so that variables and console text do not leak into the next
        // row.
        fake::FakeFirmware local;
        for (const variable &v : c.variables)
            local.set_variable(v.name, v.mok ? mok_state_vendor_guid : EFI_GLOBAL_VARIABLE, v.attributes, v.data);
        EXPECT_EQ(query_secure_boot_state(), c.state);
        // An empty message means that the console must stay silent; otherwise the complete line is
        // compared, with prefix and line end.
        std::string expected = *c.message ? std::string("EFI stub: ") + c.message + "\r\n" : "";
        EXPECT_EQ(local.console_text(), expected);
        EXPECT_TRUE(local.live_allocations().empty());
    }
}

TEST_F(DeviceTree, SecureBootReadFailureIsUndetermined)
{
    fake::FakeFirmware fw;
    // The stored value 0 would read as disabled, so an undetermined result can come from the
    // failed call alone. The call count of 1 shows that SetupMode and the shim state are not read
    // after that.
    fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, attrs_volatile, {0});
    fw.fail_call(fake::service::GetVariable, 1, EFI_DEVICE_ERROR);
    EXPECT_EQ(query_secure_boot_state(), SECURE_BOOT_UNDETERMINED);
    EXPECT_EQ(fw.calls(fake::service::GetVariable), 1u);
}

TEST_F(DeviceTree, ConfigTableTree)
{
    fake::FakeFirmware fw;
    // A marker value: when no tree is found the size must be left untouched, not zeroed.
    uint32_t size = 0xDEADu;
    EXPECT_EQ(tree_from_config_table(&size), nullptr);
    EXPECT_EQ(size, 0xDEADu);

    std::vector<uint8_t> good = make_tree("firmware");
    void *table = add_firmware_tree(fw, good);
    // The pointer is the table's own address, so the caller gets the firmware's tree itself and
    // not a copy.
    EXPECT_EQ(tree_from_config_table(&size), table);
    EXPECT_EQ(size, good.size());
    EXPECT_EQ(fw.console_text(), "");

    // Breaks the first byte of the header's magic number, 0xd0 becoming 0x2f. The table is still
    // present, so this takes the bad-header path with its message, unlike the silent missing table
    // above.
    static_cast<uint8_t *>(table)[0] ^= 0xFF;
    size = 0xDEADu;
    EXPECT_EQ(tree_from_config_table(&size), nullptr);
    EXPECT_EQ(size, 0xDEADu);
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\r\n");
}

TEST_F(DeviceTree, BigEndianWordAtAnyAlignment)
{
    // The two reads start at neighbouring addresses, so at least one is not 4-byte aligned. From
    // offset 1 the bytes d0 0d fe ed give 0xd00dfeed, and from offset 2 the bytes 0d fe ed 01 give
    // 0x0dfeed01.
    const uint8_t bytes[] = {0x00, 0xd0, 0x0d, 0xfe, 0xed, 0x01};
    EXPECT_EQ(load_be32_word(bytes + 1), 0xd00dfeedu);
    EXPECT_EQ(load_be32_word(bytes + 2), 0x0dfeed01u);
}

// ---- where the tree comes from ---------------------------------------------------------

TEST_F(DeviceTree, TreeSources)
{
    enum class sb { off, on, unreadable };
    enum class table { none, good, bad };
    // `options` are the image's load options, from which the file name is taken, and
    // `command_line` is the text handed to the loader, in which the refusal looks for "dtb=". They
    // are separate inputs: the "mydtb=x" row has empty options and still gets the refusal message,
    // as the search is a plain substring match.
    struct test_case {
        const char *what;
        sb secure_boot;
        const char16_t *options;
        const char *command_line;
        table firmware;
        const char *model; // of the tree handed over; "<none>" for an empty tree
        std::vector<std::string> messages;
    };
    const std::string empty = "Generating empty DTB", exiting = "Exiting boot services...";
    const std::string ignoring = "ERROR: Ignoring DTB from command line.";
    // The order of preference is file, firmware table, empty tree. The file is considered when
    // Secure Boot is known to be off; in the other two states it is skipped with a message and the
    // boot goes on with the next source.
    const test_case cases[] = {
        {"file wins over the firmware's tree", sb::off, u"dtb=\\file.dtb", "dtb=\\file.dtb", table::good, "file",
         {"Using DTB from command line", exiting}},
        {"no dtb= option: firmware's tree", sb::off, u"quiet", "quiet", table::good, "firmware",
         {"Using DTB from configuration table", exiting}},
        {"no dtb= option, no table: empty tree", sb::off, u"", "", table::none, "<none>", {empty, exiting}},
        {"Secure Boot on refuses the file", sb::on, u"dtb=file.dtb", "dtb=file.dtb", table::good, "firmware",
         {"UEFI Secure Boot is enabled.", ignoring, "Using DTB from configuration table", exiting}},
        {"unknown state refuses the file", sb::unreadable, u"dtb=file.dtb", "dtb=file.dtb", table::none, "<none>",
         {"ERROR: Could not determine UEFI Secure Boot status.", ignoring, empty, exiting}},
        {"dtb= inside a longer word", sb::on, u"", "mydtb=x", table::none, "<none>",
         {"UEFI Secure Boot is enabled.", ignoring, empty, exiting}},
        {"Secure Boot on, no dtb=", sb::on, u"quiet", "quiet", table::none, "<none>",
         {"UEFI Secure Boot is enabled.", empty, exiting}},
        {"firmware tree with a bad header", sb::off, u"", "", table::bad, "<none>",
         {"ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...", empty, exiting}},
    };
    for (const test_case &c : cases) {
        SCOPED_TRACE(c.what);
        fake::FakeFirmware local;
        path_from_text_protocol = nullptr;
        // sb::off sets no variable, since a missing SecureBoot counts as disabled. The unreadable
        // state is made with a value of two bytes.
        if (c.secure_boot == sb::on) {
            local.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, attrs_volatile, {1});
            local.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, attrs_volatile, {0});
        } else if (c.secure_boot == sb::unreadable) {
            local.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, attrs_volatile, {1, 1});
        }
        std::vector<uint8_t> firmware = make_tree("firmware");
        void *table_copy = nullptr;
        if (c.firmware != table::none) {
            table_copy = add_firmware_tree(local, firmware);
            if (c.firmware == table::bad)
                static_cast<uint8_t *>(table_copy)[3] ^= 1;
        }
        // The file is on the volume in each case, so a row that does not use it shows a decision
        // of the loader and not a missing file.
        EFI_HANDLE handle = add_image(local, c.options, {{u"file.dtb", make_tree("file")}});
        outcome result = boot(local, handle, c.command_line);
        // Stops the test here, because the checks below read the tree, which is null without a
        // hand-over.
        ASSERT_TRUE(result.handed_over);
        EXPECT_EQ(prop_text(result.to.tree, "/", "model"), c.model);
        EXPECT_EQ(messages(local.console_text()), c.messages);
        if (c.firmware == table::good)
            EXPECT_EQ(memcmp(table_copy, firmware.data(), firmware.size()), 0) << "the firmware's tree changed";
        // A loaded file is left behind with the tree, the record and the
        // runtime map buffer.
        bool file = std::string(c.model) == "file";
        EXPECT_EQ(local.live_page_ranges().size(), file ? 2u : 1u);
        EXPECT_EQ(local.live_pool_count(EfiACPIReclaimMemory), 1u);
        EXPECT_EQ(local.live_pool_count(EfiLoaderData), 1u);
        EXPECT_TRUE(local.violations().empty());
    }
}

// ---- what the tree handed over holds ----------------------------------------------------

TEST_F(DeviceTree, ChosenNode)
{
    struct test_case {
        const char *what;
        const char *source_bootargs; // null: source without "/chosen"; "-": no source
        const char *command_line;
        const char *bootargs;
    };
    // A non-empty command line replaces the source's bootargs, while an empty one leaves them
    // alone and adds no property where there was none.
    const test_case cases[] = {
        {"empty tree, command line", "-", "console=ttyAMA0 quiet", "console=ttyAMA0 quiet"},
        {"empty tree, empty command line", "-", "", "<none>"},
        {"source without chosen", nullptr, "root=/dev/vda", "root=/dev/vda"},
        {"source bootargs replaced", "old args", "new args", "new args"},
        {"source bootargs kept", "old args", "", "old args"},
    };
    for (const test_case &c : cases) {
        SCOPED_TRACE(c.what);
        fake::FakeFirmware local;
        // The null test has to come first, since a std::string must not be built from a null
        // pointer. Null here still means that there is a source, just one without "/chosen".
        bool has_source = !(c.source_bootargs && std::string(c.source_bootargs) == "-");
        if (has_source)
            add_firmware_tree(local, make_tree("firmware", c.source_bootargs, {{0x80000000u, 0x1000}}));
        EFI_HANDLE handle = add_image(local, u"");
        outcome result = boot(local, handle, c.command_line);
        ASSERT_TRUE(result.handed_over);
        const void *tree = result.to.tree;
        EXPECT_EQ(result.to.destination, destination);
        ASSERT_EQ(fdt_check_header(tree), 0);
        EXPECT_EQ(result.to.size, (uint32_t)fdt_totalsize(tree));
        EXPECT_LT(result.to.size, DEVICE_TREE_BUFFER_SIZE) << "the packed size, not the buffer's";
        // The source trees carry one reservation, at 0x80000000, which must be gone from the tree
        // handed over.
        EXPECT_EQ(fdt_num_mem_rsv(tree), 0);

        EXPECT_EQ(prop_text(tree, "/chosen", "bootargs"), c.bootargs);
        EXPECT_EQ(prop_bytes(tree, "/chosen", "tavro,uefi-system-table"),
                  be((uintptr_t)local.system_table(), 8));
        // The memory-map values are those of the installed record.
        auto *record = static_cast<memory_map_record *>(local.config_table(saved_memory_map_table_guid));
        ASSERT_NE(record, nullptr);
        // The map entries start 24 bytes into the record. The cast comes before the addition, so
        // 24 counts bytes and not records. Addresses are stored as 8-byte big-endian values, the
        // sizes and the version as 4-byte ones.
        EXPECT_EQ(prop_bytes(tree, "/chosen", "tavro,uefi-mmap-start"), be((uintptr_t)record + 24, 8));
        EXPECT_EQ(prop_bytes(tree, "/chosen", "tavro,uefi-mmap-size"), be(record->filled_size, 4));
        EXPECT_EQ(prop_bytes(tree, "/chosen", "tavro,uefi-mmap-desc-size"), be(record->entry_size, 4));
        EXPECT_EQ(prop_bytes(tree, "/chosen", "tavro,uefi-mmap-desc-ver"), be(record->entry_version, 4));
        // The filled size covers whole entries: with 10 entries of 48 bytes it would have to be
        // 480.
        EXPECT_EQ(record->filled_size, local.memory_map().size() * record->entry_size);

        // A tree made from nothing gets both cell counts set to 2. A source tree lacking them is
        // passed on without them, which prop_bytes shows as an empty value.
        if (!has_source) {
            EXPECT_EQ(prop_bytes(tree, "/", "#address-cells"), be(2, 4));
            EXPECT_EQ(prop_bytes(tree, "/", "#size-cells"), be(2, 4));
        } else {
            EXPECT_EQ(prop_bytes(tree, "/", "#address-cells"), std::vector<uint8_t>{});
        }

        // Handed over: the tree's 2 MiB, the record, the runtime map buffer.
        auto pages = local.live_page_ranges();
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_EQ(pages[0].start, (uintptr_t)tree);
        EXPECT_EQ(pages[0].pages, DEVICE_TREE_BUFFER_SIZE / EFI_PAGE_SIZE);
        EXPECT_EQ(pages[0].type, (uint32_t)EfiLoaderData);
        EXPECT_EQ(local.live_pool_blocks().size(), 2u);
        EXPECT_TRUE(local.boot_services_exited());
        EXPECT_TRUE(local.violations().empty());
    }
}

// ---- failures ---------------------------------------------------------------------------------

TEST_F(DeviceTree, Failures)
{
    enum class source { none, file, firmware };
    // One way for a boot to fail. `tree` is the content of the file or of the firmware's table,
    // depending on `from`, and `fault` arms the fake firmware right before the boot.
    struct test_case {
        const char *what;
        source from;
        std::vector<uint8_t> tree;
        std::function<void(fake::FakeFirmware &)> fault;
        EFI_STATUS status;
        std::vector<std::string> messages; // behind "Exiting boot services..." where it comes
        // ExitBootServices was called and failed: nothing is logged or given
        // back from there on, and every buffer stays held.
        bool exit_called = false;
    };
    const std::string construct = "ERROR: Unable to construct new device tree.";
    const std::string failed = "ERROR: Failed to update FDT and exit boot services";
    std::vector<uint8_t> good = make_tree("good", "args", {{0x1000, 0x1000}});
    std::vector<uint8_t> bad_magic = good;
    bad_magic[0] = 0;
    // Cuts 8 bytes off the end while the header still states the old total size, so the header is
    // valid but claims more than the file holds.
    std::vector<uint8_t> truncated(good.begin(), good.end() - 8);
    // Fits the buffer when copied, but leaves no room for the properties.
    std::vector<uint8_t> nearly_full;
    {
        // The filler leaves 200 bytes of the buffer, and the tree's own header, tags and names
        // take part of those. Copying succeeds, and adding "/chosen" and its properties then runs
        // out of room.
        std::vector<uint8_t> work(DEVICE_TREE_BUFFER_SIZE);
        fdt_create_empty_tree(work.data(), (int)work.size());
        std::vector<uint8_t> filler(DEVICE_TREE_BUFFER_SIZE - 200, 0x5A);
        EXPECT_EQ(fdt_setprop(work.data(), 0, "filler", filler.data(), (int)filler.size()), 0);
        fdt_pack(work.data());
        nearly_full.assign(work.begin(), work.begin() + fdt_totalsize(work.data()));
    }
    std::vector<uint8_t> too_big;
    {
        // The filler alone is as large as the loader's buffer, so the finished tree cannot fit.
        // The extra 8192 bytes are needed to build it here at all.
        std::vector<uint8_t> work(DEVICE_TREE_BUFFER_SIZE + 8192);
        fdt_create_empty_tree(work.data(), (int)work.size());
        std::vector<uint8_t> filler(DEVICE_TREE_BUFFER_SIZE, 0x5A);
        EXPECT_EQ(fdt_setprop(work.data(), 0, "filler", filler.data(), (int)filler.size()), 0);
        fdt_pack(work.data());
        too_big.assign(work.begin(), work.begin() + fdt_totalsize(work.data()));
    }
    // Builds a fault that makes the nth call of a service fail. The captures are copies because
    // the returned function runs long after the arguments are gone.
    auto fail = [](fake::service s, unsigned nth, EFI_STATUS st) {
        return [=](fake::FakeFirmware &f) { f.fail_call(s, nth, st); };
    };
    // Rows without a fault still need something callable, as calling an empty std::function
    // throws.
    auto no_fault = [](fake::FakeFirmware &) {};

    // Rows follow the loader's progress, and the call numbers depend on the source. With a
    // firmware tree the first AllocatePages is for the new tree; with a file the first holds the
    // file and the second the tree. The third GetMemoryMap is the final one before leaving.
    // "Exiting boot services..." is logged before the new tree is allocated, so it precedes the
    // errors of building it.
    const test_case cases[] = {
        {"memory-map probe", source::none, {}, fail(fake::service::GetMemoryMap, 1, EFI_DEVICE_ERROR), EFI_LOAD_ERROR,
         {"ERROR: Unable to retrieve UEFI memory map.", failed}},
        {"runtime map pool", source::none, {}, fail(fake::service::AllocatePool, 1, EFI_OUT_OF_RESOURCES),
         EFI_OUT_OF_RESOURCES, {"ERROR: Unable to retrieve UEFI memory map.", failed}},
        {"file not read", source::file, good, fail(fake::service::FileRead, 1, EFI_DEVICE_ERROR), EFI_LOAD_ERROR,
         {"ERROR: Failed to read file", "ERROR: Failed to load device tree!", failed}},
        {"no pages for the tree", source::firmware, good, fail(fake::service::AllocatePages, 1, EFI_OUT_OF_RESOURCES),
         EFI_LOAD_ERROR,
         {"Using DTB from configuration table", "Exiting boot services...",
          "ERROR: Unable to allocate memory for new device tree.", failed}},
        {"no pages for the tree, file loaded", source::file, good,
         fail(fake::service::AllocatePages, 2, EFI_OUT_OF_RESOURCES), EFI_LOAD_ERROR,
         {"Using DTB from command line", "Exiting boot services...",
          "ERROR: Unable to allocate memory for new device tree.", failed}},
        {"file with a bad header", source::file, bad_magic, no_fault, EFI_LOAD_ERROR,
         {"Using DTB from command line", "Exiting boot services...", "ERROR: Device Tree header not valid!",
          construct, failed}},
        {"file shorter than its tree", source::file, truncated, no_fault, EFI_LOAD_ERROR,
         {"Using DTB from command line", "Exiting boot services...", "ERROR: Truncated device tree! foo!",
          construct, failed}},
        {"firmware tree larger than the buffer", source::firmware, too_big, no_fault, EFI_LOAD_ERROR,
         {"Using DTB from configuration table", "Exiting boot services...", construct, failed}},
        {"no room for the properties", source::firmware, nearly_full, no_fault, EFI_LOAD_ERROR,
         {"Using DTB from configuration table", "Exiting boot services...", construct, failed}},
        {"ExitBootServices refused", source::file, good, fail(fake::service::ExitBootServices, 1, EFI_DEVICE_ERROR),
         EFI_LOAD_ERROR, {"Using DTB from command line", "Exiting boot services..."}, true},
        {"ExitBootServices refused after a stale key", source::file, good,
         [](fake::FakeFirmware &f) {
             // EFI_INVALID_PARAMETER is how firmware reports an outdated map key, which the loader
             // answers with a second attempt. The second fault makes that attempt fail for good.
             f.fail_call(fake::service::ExitBootServices, 1, EFI_INVALID_PARAMETER);
             f.fail_call(fake::service::ExitBootServices, 2, EFI_DEVICE_ERROR);
         },
         EFI_LOAD_ERROR, {"Using DTB from command line", "Exiting boot services..."}, true},
        {"final memory map not read", source::firmware, good, fail(fake::service::GetMemoryMap, 3, EFI_DEVICE_ERROR),
         EFI_LOAD_ERROR,
         {"Using DTB from configuration table", "Exiting boot services...", "ERROR: Exit boot services failed.",
          failed}},
    };
    for (const test_case &c : cases) {
        SCOPED_TRACE(c.what);
        fake::FakeFirmware local;
        path_from_text_protocol = nullptr;
        void *firmware_copy = c.from == source::firmware ? add_firmware_tree(local, c.tree) : nullptr;
        // The volume holds t.dtb in each row, but it is loaded only when the options name it. The
        // command line given to boot is "quiet" throughout, so the name can come from the options
        // alone.
        EFI_HANDLE handle = add_image(local, c.from == source::file ? u"dtb=t.dtb" : u"", {{u"t.dtb", c.tree}});
        c.fault(local);

        outcome result = boot(local, handle, "quiet");
        ASSERT_FALSE(result.handed_over);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(messages(local.console_text()), c.messages);
        // Holds for the refused exits too: the service was called there, but boot services were
        // not left.
        EXPECT_FALSE(local.boot_services_exited());
        if (c.exit_called) {
            // The installed map, the runtime map buffer, the tree and the
            // file all stay.
            auto pools = local.live_pool_blocks();
            ASSERT_EQ(pools.size(), 2u);
            EXPECT_EQ(local.live_pool_count(EfiACPIReclaimMemory), 1u);
            EXPECT_EQ(local.live_pool_count(EfiLoaderData), 1u);
            EXPECT_NE(local.config_table(saved_memory_map_table_guid), nullptr);
            // The new tree and the loaded file; both rows that get this far use a file as their
            // source.
            EXPECT_EQ(local.live_page_ranges().size(), 2u);
        } else {
            // A failure before the exit call must give back what the loader took and leave no
            // memory-map table installed.
            EXPECT_TRUE(local.live_allocations().empty());
            EXPECT_EQ(local.config_table(saved_memory_map_table_guid), nullptr);
        }
        if (firmware_copy)
            EXPECT_EQ(memcmp(firmware_copy, c.tree.data(), c.tree.size()), 0) << "the firmware's tree changed";
        EXPECT_TRUE(local.violations().empty());
    }
}

// With no_virtual_map set no runtime map buffer is allocated, so the clean-up after a later
// failure must not free one. The zero AllocatePool count also shows that the memory-map record is
// allocated after the tree's pages, whose allocation fails here.
TEST_F(DeviceTree, NoVirtualMapFailureFreesNoRuntimeBuffer)
{
    fake::FakeFirmware fw;
    no_virtual_map = 1;
    fw.fail_call(fake::service::AllocatePages, 1, EFI_OUT_OF_RESOURCES);
    EFI_HANDLE handle = add_image(fw, u"");
    outcome result = boot(fw, handle, "");
    ASSERT_FALSE(result.handed_over);
    EXPECT_EQ(result.status, EFI_LOAD_ERROR);
    EXPECT_EQ(fw.calls(fake::service::AllocatePool), 0u);
    EXPECT_EQ(fw.calls(fake::service::FreePool), 0u);
    EXPECT_TRUE(fw.live_allocations().empty());
    EXPECT_TRUE(fw.violations().empty());
}

} // namespace
