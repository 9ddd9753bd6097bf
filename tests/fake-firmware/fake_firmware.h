// A fake UEFI firmware for host tests: real EFI_SYSTEM_TABLE,
// EFI_BOOT_SERVICES and EFI_RUNTIME_SERVICES tables whose services model
// memory, configuration tables, variables, a console, events and a protocol
// database, plus small configurable protocol fakes.
//
// Memory (pages and pool) comes from an arena mapped below 4 GiB, so
// addresses fit the loader's 32-bit fields. Free arena memory is poisoned
// for AddressSanitizer, so the loader touching memory it does not own fails
// the test. Every allocation the loader makes is kept in an account.
//
// Services without a model return EFI_UNSUPPORTED; any service can be made to
// fail on its Nth call, and a test that needs other behaviour stores its own
// function in the table (fw.boot_services()->Stall = ...). Only one
// FakeFirmware exists at a time; while it lives, firmware_system_table points
// at its system table (and the loader's exit_boot_services_called starts
// clear, as at a fresh boot).
//
// Misuse that real firmware would punish (a bad FreePool, any boot service
// but GetMemoryMap and ExitBootServices after an ExitBootServices call that
// failed, any at all after one that succeeded, a wait that would never end)
// is recorded in violations(); tests assert that it stays empty.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "efi.h"

namespace fake {

enum class service : unsigned {
    // boot services
    AllocatePages,
    FreePages,
    GetMemoryMap,
    AllocatePool,
    FreePool,
    CreateEvent,
    SetTimer,
    WaitForEvent,
    CloseEvent,
    HandleProtocol,
    LocateHandle,
    LocateDevicePath,
    InstallConfigurationTable,
    ExitBootServices,
    Stall,
    DisconnectController,
    LocateProtocol,
    // runtime services
    GetVariable,
    SetVariable,
    SetVirtualAddressMap,
    // protocols
    OutputString,
    ReadKeyStroke,
    ConvertTextToDevicePath,
    GopQueryMode,
    GopSetMode,
    OpenVolume,
    FileOpen,
    FileClose,
    FileRead,
    FileGetInfo,
    LoadFile,
    RngGetInfo,
    RngGetRng,
    Tcg2GetCapability,
    Tcg2GetEventLog,
    Tcg2HashLogExtendEvent,
    PciRead,
    PciWrite,
    PciGetLocation,
    GetMemoryAttributes,
    SetMemoryAttributes,
    ClearMemoryAttributes,
    count
};

const char *service_name(service s);

// UTF-8 <-> UTF-16 for test text (ill-formed units become U+FFFD).
std::u16string utf16(const std::string &text);
std::string utf8(const std::u16string &text);

// One range of the memory map.
struct region {
    uint32_t type;
    uint64_t start;
    uint64_t pages;
    uint64_t attribute = EFI_MEMORY_WB | EFI_MEMORY_WT | EFI_MEMORY_WC | EFI_MEMORY_UC;
};

// Pages or pool the loader holds.
struct allocation {
    uint64_t start;
    uint64_t pages;
    uint32_t type;
    bool pool;
    uint64_t pool_size; // pool only
};

// Device-path building: nodes are byte vectors, a path ends with end().
namespace device_path {
std::vector<uint8_t> vendor_media(const EFI_GUID &guid);
std::vector<uint8_t> file_path(const std::u16string &name);
std::vector<uint8_t> hardware_vendor(const EFI_GUID &guid);
std::vector<uint8_t> end();
std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> nodes);
} // namespace device_path

class FakeFirmware;

// EFI_SIMPLE_TEXT_INPUT_PROTOCOL with queued keys; a key may arrive later
// in the firmware's clock (100 ns units).
struct fake_console_in {
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL protocol;
    struct queued_key {
        EFI_INPUT_KEY key;
        uint64_t arrival;
    };
    std::deque<queued_key> keys;
};

struct fake_gop {
    EFI_GRAPHICS_OUTPUT_PROTOCOL protocol;
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{};
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION current_info{};
    std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> modes;
    std::vector<uint32_t> failing_queries; // QueryMode fails for these
    std::vector<uint32_t> set_mode_calls;
    // Makes the mode list, with mode `current` in force.
    void set_modes(const std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> &list, uint32_t current,
                   EFI_PHYSICAL_ADDRESS frame_buffer = 0x80000000u);
};

struct fake_file_system;

struct fake_file {
    EFI_FILE_PROTOCOL protocol;
    fake_file_system *volume;
    bool root;
    std::u16string name;
    uint64_t position = 0;
    bool open = true;
};

struct fake_file_system {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol;
    std::map<std::u16string, std::vector<uint8_t>> files;
    uint64_t read_chunk_limit = 0; // nonzero: Read returns at most this much
    std::vector<std::unique_ptr<fake_file>> handles;
    std::vector<std::u16string> opened_names;
    size_t open_handles() const;
};

struct fake_load_file2 {
    EFI_LOAD_FILE2_PROTOCOL protocol;
    std::vector<uint8_t> data;
    unsigned calls = 0;
};

struct fake_rng {
    EFI_RNG_PROTOCOL protocol;
    std::vector<EFI_GUID> algorithms; // first is the default
    uint8_t next_byte = 1;            // bytes handed out count up from here
    std::vector<std::pair<EFI_GUID, uint64_t>> requests;
};

struct fake_tcg2 {
    EFI_TCG2_PROTOCOL protocol;
    EFI_TCG2_BOOT_SERVICE_CAPABILITY capability{};
    uint32_t supported_formats = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 | EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
    EFI_PHYSICAL_ADDRESS log_location = 0;
    EFI_PHYSICAL_ADDRESS log_last_entry = 0;
    BOOLEAN log_truncated = 0;
    std::vector<uint32_t> formats_asked;
    struct extend {
        uint64_t flags;
        std::vector<uint8_t> data;
        std::vector<uint8_t> event;
    };
    std::vector<extend> extends;
};

struct fake_pci_io {
    EFI_PCI_IO_PROTOCOL protocol;
    uint8_t config[256] = {};
    UINTN segment = 0, bus = 0, device = 0, function = 0;
    struct write {
        uint32_t width, offset;
        std::vector<uint8_t> bytes;
    };
    std::vector<write> writes;
};

struct fake_memory_attribute {
    EFI_MEMORY_ATTRIBUTE_PROTOCOL protocol;
    uint64_t attributes = 0; // what GetMemoryAttributes reports
    struct call {
        service which;
        uint64_t base, length, attributes;
    };
    std::vector<call> calls;
};

struct exit_boot_services_call {
    EFI_HANDLE image;
    UINTN key;
    EFI_STATUS status;
};

struct virtual_map_call {
    UINTN map_size, descriptor_size;
    uint32_t version;
    std::vector<uint8_t> descriptors;
};

struct variable {
    uint32_t attributes;
    std::vector<uint8_t> data;
};

struct set_variable_call {
    std::u16string name;
    EFI_GUID guid;
    uint32_t attributes;
    std::vector<uint8_t> data;
};

struct options {
    uint64_t arena_bytes = 256ull << 20;
    uint32_t descriptor_size = 48; // bytes between descriptors of GetMemoryMap
    bool allocate_from_top = true; // AllocateAnyPages and pool: highest fit
};

class FakeFirmware {
public:
    explicit FakeFirmware(const options &opts = options());
    ~FakeFirmware();
    FakeFirmware(const FakeFirmware &) = delete;
    FakeFirmware &operator=(const FakeFirmware &) = delete;

    static FakeFirmware *current() { return current_; }

    EFI_SYSTEM_TABLE *system_table() { return system_table_; }
    EFI_BOOT_SERVICES *boot_services() { return boot_services_; }
    EFI_RUNTIME_SERVICES *runtime_services() { return runtime_services_; }

    // --- memory -----------------------------------------------------------
    uint64_t arena_base() const { return arena_base_; }
    uint64_t arena_end() const { return arena_base_ + arena_bytes_; }
    // The firmware's own pages at the arena start (tables, protocol data).
    uint64_t firmware_region_end() const { return arena_base_ + firmware_region_bytes; }
    // Replaces the memory map. Conventional ranges must lie in the arena
    // behind the firmware region; other types may lie anywhere. Fails the
    // test when the map is not sound.
    void set_memory_map(const std::vector<region> &map);
    const std::vector<region> &memory_map() const { return map_; }
    UINTN map_key() const { return map_key_; }
    void make_map_key_stale() { map_key_++; }
    void set_descriptor_size(uint32_t size) { descriptor_size_ = size; }

    // The account: what the loader holds (firmware-owned memory excluded).
    std::vector<allocation> live_allocations() const;
    std::vector<allocation> live_pool_blocks() const;
    std::vector<allocation> live_page_ranges() const;
    size_t live_pool_count(uint32_t type) const;
    uint64_t live_pages(uint32_t type) const;
    // The pool block at the address, or null.
    const allocation *pool_block(const void *address) const;

    // Firmware-owned memory below 4 GiB (not in the account).
    void *firmware_alloc(uint64_t bytes, uint32_t type = EfiBootServicesData);

    // --- configuration tables ---------------------------------------------
    void *config_table(const EFI_GUID &guid) const;
    size_t config_table_count() const { return system_table_->NumberOfTableEntries; }
    void add_config_table(const EFI_GUID &guid, void *table); // without counting a call

    // --- variables ---------------------------------------------------------
    void set_variable(const std::u16string &name, const EFI_GUID &guid, uint32_t attributes,
                      const std::vector<uint8_t> &data);
    const variable *get_variable(const std::u16string &name, const EFI_GUID &guid) const;
    const std::vector<set_variable_call> &set_variable_calls() const { return set_variable_calls_; }

    // --- console -----------------------------------------------------------
    const std::u16string &console_units() const { return console_units_; }
    std::string console_text() const { return utf8(console_units_); }
    // The text of each OutputString call, as received.
    const std::vector<std::u16string> &console_pieces() const { return console_pieces_; }
    void clear_console();
    fake_console_in &console_in() { return console_in_; }
    void queue_key(CHAR16 unicode, uint16_t scan = 0, uint64_t delay_100ns = 0);

    // --- time and events ---------------------------------------------------
    uint64_t now_100ns() const { return now_; }
    uint64_t stalled_microseconds() const { return stalled_us_; }
    size_t open_events() const; // created and not closed
    struct event_record {
        uint32_t type;
        EFI_TPL tpl;
        bool has_notify;
        bool timer_set = false;
        uint64_t trigger = 0;
        uint64_t period = 0;
        bool signalled = false;
        bool key_event = false;
        bool closed = false;
    };
    const event_record *event(EFI_EVENT e) const;
    std::vector<uint64_t> set_timer_requests; // trigger times asked (100 ns)

    // --- handles and protocols ---------------------------------------------
    EFI_HANDLE new_handle();
    void install_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface);
    void uninstall_protocol(EFI_HANDLE handle, const EFI_GUID &guid);
    // Installs a copy of the path bytes as the handle's device path.
    void install_device_path(EFI_HANDLE handle, const std::vector<uint8_t> &path);
    std::vector<EFI_HANDLE> disconnected_controllers;

    // A loaded image on a new handle; the options are stored as given.
    EFI_HANDLE add_loaded_image(const std::u16string &load_options, EFI_HANDLE device = nullptr,
                                bool nul_terminated = true);
    EFI_LOADED_IMAGE_PROTOCOL *loaded_image(EFI_HANDLE image);
    void set_raw_load_options(EFI_HANDLE image, const std::vector<uint8_t> &bytes);

    // Protocol fakes, each installed on a new handle when made.
    fake_gop &add_gop(EFI_HANDLE *handle = nullptr);
    fake_file_system &add_file_system(EFI_HANDLE *handle = nullptr);
    fake_load_file2 &add_initrd_provider(const std::vector<uint8_t> &data, EFI_HANDLE *handle = nullptr);
    fake_rng &add_rng(EFI_HANDLE *handle = nullptr);
    fake_tcg2 &add_tcg2(EFI_HANDLE *handle = nullptr);
    fake_pci_io &add_pci_io(EFI_HANDLE *handle = nullptr);
    fake_memory_attribute &add_memory_attribute(EFI_HANDLE *handle = nullptr);
    // Device-path-from-text: text -> path (the result is pool the caller frees).
    void add_device_path_from_text(EFI_HANDLE *handle = nullptr);
    std::map<std::u16string, std::vector<uint8_t>> text_device_paths;

    // --- leaving boot services -----------------------------------------------
    bool boot_services_exited() const { return exited_; }
    const std::vector<exit_boot_services_call> &exit_boot_services_calls() const { return exit_calls_; }
    const std::vector<virtual_map_call> &virtual_map_calls() const { return virtual_map_calls_; }

    // --- calls and faults ----------------------------------------------------
    unsigned calls(service s) const { return calls_[static_cast<unsigned>(s)]; }
    // The nth call of the service from now (1 = the next) returns status.
    void fail_call(service s, unsigned nth, EFI_STATUS status);
    // Every call from the nth on returns status.
    void fail_calls_from(service s, unsigned nth, EFI_STATUS status);
    // Runs after every call of the service (with its call number and status).
    void after_call(service s, std::function<void(unsigned, EFI_STATUS)> hook);
    // Misuse seen: bad frees, boot services after ExitBootServices, ...
    const std::vector<std::string> &violations() const { return violations_; }
    void violation(const std::string &what) { violations_.push_back(what); }

    // Service plumbing, used by the static entry points.
    bool enter(service s, EFI_STATUS *injected);
    EFI_STATUS leave(service s, EFI_STATUS status);

    static constexpr uint64_t firmware_region_bytes = 4ull << 20;

    // Internal service bodies.
    EFI_STATUS allocate_pages(EFI_ALLOCATE_TYPE type, uint32_t memory_type, UINTN pages, EFI_PHYSICAL_ADDRESS *memory,
                              bool pool, uint64_t pool_size, bool firmware_owned);
    EFI_STATUS free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
    EFI_STATUS get_memory_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *descriptor_size,
                              uint32_t *version);
    EFI_STATUS allocate_pool(uint32_t type, UINTN size, void **buffer, bool firmware_owned);
    EFI_STATUS free_pool(void *buffer);
    EFI_STATUS create_event(uint32_t type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, EFI_EVENT *event);
    EFI_STATUS set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, uint64_t time);
    EFI_STATUS wait_for_event(UINTN count, EFI_EVENT *events, UINTN *index);
    EFI_STATUS close_event(EFI_EVENT event);
    EFI_STATUS handle_protocol(EFI_HANDLE handle, const EFI_GUID *guid, void **interface);
    EFI_STATUS locate_handle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid, UINTN *size, EFI_HANDLE *buffer);
    EFI_STATUS locate_device_path(const EFI_GUID *guid, EFI_DEVICE_PATH_PROTOCOL **path, EFI_HANDLE *device);
    EFI_STATUS install_configuration_table(const EFI_GUID *guid, void *table);
    EFI_STATUS exit_boot_services(EFI_HANDLE image, UINTN key);
    EFI_STATUS disconnect_controller(EFI_HANDLE controller);
    EFI_STATUS locate_protocol(const EFI_GUID *guid, void **interface);
    EFI_STATUS get_variable(const CHAR16 *name, const EFI_GUID *guid, uint32_t *attributes, UINTN *size, void *data);
    EFI_STATUS set_variable_service(const CHAR16 *name, const EFI_GUID *guid, uint32_t attributes, UINTN size,
                                    const void *data);
    EFI_STATUS set_virtual_address_map(UINTN size, UINTN descriptor_size, uint32_t version,
                                       EFI_MEMORY_DESCRIPTOR *map);
    EFI_STATUS output_string(const CHAR16 *text);
    EFI_STATUS read_key_stroke(EFI_INPUT_KEY *key);
    EFI_STATUS stall(UINTN microseconds);
    EFI_DEVICE_PATH_PROTOCOL *convert_text_to_device_path(const CHAR16 *text);
    bool key_ready() const;

private:
    struct handle_record {
        std::vector<std::pair<EFI_GUID, void *>> protocols;
        std::vector<uint8_t> device_path;
    };
    struct loaded_image_record {
        EFI_LOADED_IMAGE_PROTOCOL protocol;
        std::vector<uint8_t> options;
    };

    handle_record *find_handle(EFI_HANDLE handle) const;
    bool carve(uint64_t start, uint64_t pages, uint32_t type);
    void give_back(uint64_t start, uint64_t pages);
    void merge_free_regions();
    bool find_fit(uint64_t pages, uint64_t max_end, uint64_t *start) const;
    void poison(uint64_t start, uint64_t bytes);
    void unpoison(uint64_t start, uint64_t bytes);
    void bump_key() { map_key_++; }

    static FakeFirmware *current_;

    uint64_t arena_base_ = 0;
    uint64_t arena_bytes_ = 0;
    uint32_t descriptor_size_;
    bool from_top_;
    std::vector<region> map_;
    std::vector<allocation> allocations_; // page ranges and pool blocks
    std::vector<uint64_t> firmware_owned_; // starts of firmware-owned allocations
    UINTN map_key_ = 1;

    EFI_SYSTEM_TABLE *system_table_ = nullptr;
    EFI_BOOT_SERVICES *boot_services_ = nullptr;
    EFI_RUNTIME_SERVICES *runtime_services_ = nullptr;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *console_out_ = nullptr;
    EFI_CONFIGURATION_TABLE *config_tables_ = nullptr;
    uint64_t firmware_cursor_ = 0;
    static constexpr size_t config_table_capacity = 64;

    std::u16string console_units_;
    std::vector<std::u16string> console_pieces_;
    fake_console_in console_in_{};

    uint64_t now_ = 0;
    uint64_t stalled_us_ = 0;
    std::vector<std::unique_ptr<event_record>> events_;

    std::vector<std::unique_ptr<handle_record>> handles_;
    std::vector<std::unique_ptr<loaded_image_record>> loaded_images_;
    std::vector<std::unique_ptr<fake_gop>> gops_;
    std::vector<std::unique_ptr<fake_file_system>> file_systems_;
    std::vector<std::unique_ptr<fake_load_file2>> load_files_;
    std::vector<std::unique_ptr<fake_rng>> rngs_;
    std::vector<std::unique_ptr<fake_tcg2>> tcg2s_;
    std::vector<std::unique_ptr<fake_pci_io>> pci_ios_;
    std::vector<std::unique_ptr<fake_memory_attribute>> memory_attributes_;
    EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL path_from_text_{};

    std::map<std::pair<std::u16string, std::string>, variable> variables_;
    std::vector<set_variable_call> set_variable_calls_;

    bool exited_ = false;
    std::vector<exit_boot_services_call> exit_calls_;
    std::vector<virtual_map_call> virtual_map_calls_;

    struct fault {
        unsigned first, last; // call numbers, inclusive
        EFI_STATUS status;
    };
    unsigned calls_[static_cast<unsigned>(service::count)] = {};
    std::vector<fault> faults_[static_cast<unsigned>(service::count)];
    std::vector<std::function<void(unsigned, EFI_STATUS)>> hooks_[static_cast<unsigned>(service::count)];
    std::vector<std::string> violations_;
};

} // namespace fake
