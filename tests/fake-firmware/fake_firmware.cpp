/*
 * Plays the part of UEFI firmware inside a test process: it builds a system table, service tables
 * and protocol objects whose function pointers lead back into one simulated machine. A service
 * call enters through a thin EFIAPI wrapper, which hands it to run(); enter() counts it and may
 * answer with a planned failure, otherwise the body acts on the current FakeFirmware, and leave()
 * then calls the hooks with the status. Memory is one mmap arena below 4 GiB, described by a
 * sorted list of page regions beside a list of live allocations. Time is a virtual clock in 100 ns
 * units that moves only in stall() and wait_for_event(), so no test really sleeps. Misuse by the
 * caller is reported through violation(), while the test side sets up state and reads back the
 * recorded calls directly.
 */
#include "fake_firmware.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "exit_boot_services.h"
#include "firmware.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang announces AddressSanitizer through __has_feature and GCC through __SANITIZE_ADDRESS__.
// Either one turns on poison() and unpoison(), which do nothing in other builds.
#define FAKE_FIRMWARE_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
// If both tests hold, this repeats an identical definition, which the preprocessor accepts.
#define FAKE_FIRMWARE_ASAN 1
#endif
#ifdef FAKE_FIRMWARE_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace fake {

// The service wrappers get no context argument from their caller, so this pointer is how they
// reach the object. The constructor sets it as one of its last steps and the destructor clears it.
FakeFirmware *FakeFirmware::current_ = nullptr;

namespace {

constexpr uint64_t page = EFI_PAGE_SIZE;
// Exclusive upper end for every address handed out, and also the bound that keeps page counts from
// overflowing in allocate_pages().
constexpr uint64_t four_gib = 1ull << 32;
constexpr uint8_t fresh_memory_byte = 0xaf; // what new allocations hold
// Fills the part of a descriptor slot past the structure. With 48-byte slots and a 40-byte
// structure, bytes 40 to 47 hold this value, so a caller that steps by sizeof instead of the
// reported size reads garbage at once.
constexpr uint8_t descriptor_padding_byte = 0xee;

bool same_guid(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Turns the raw 16 bytes into a string that can serve in a map key. The length is passed
// explicitly because a GUID may contain zero bytes, which would otherwise cut the string short.
std::string guid_key(const EFI_GUID &g) { return std::string(reinterpret_cast<const char *>(&g), sizeof g); }

// Rounds up: 1 byte gives 1 page, 4096 gives 1, 4097 gives 2. Zero bytes give 0 pages, which
// allocate_pool() raises to 1.
uint64_t pages_for(uint64_t bytes) { return (bytes + page - 1) / page; }

bool is_boot_time(service s)
{
    // Only the three runtime services escape the check in enter(). Console, file and other
    // protocol calls count as boot-time too, so using them after ExitBootServices is a violation.
    return s != service::GetVariable && s != service::SetVariable && s != service::SetVirtualAddressMap;
}

FakeFirmware *fw() { return FakeFirmware::current(); }

// Runs one service through the call count, fault injection and hooks.
template <typename Body> EFI_STATUS run(service s, Body body)
{
    // A live FakeFirmware must exist here. An injected failure skips the body, so it has no side
    // effects, yet it still passes through leave() so that hooks see the status the caller gets.
    FakeFirmware *f = fw();
    EFI_STATUS injected;
    if (f->enter(s, &injected))
        return f->leave(s, injected);
    return f->leave(s, body(f));
}

// Adds up node lengths. A node starts with type, subtype and a little-endian 16-bit length that
// includes this 4-byte header. For a 20-byte vendor node followed by the end node the result is 24
// with include_end and 20 without.
uint64_t path_length(const EFI_DEVICE_PATH_PROTOCOL *path, bool include_end)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(path);
    uint64_t total = 0;
    // The node limit ends the walk on a path that has no end node within 1024 steps.
    for (int nodes = 0; nodes < 1024; nodes++) {
        uint32_t length = p[total + 2] | (p[total + 3] << 8);
        // A length below 4 cannot cover its own header, and 0 would keep the walk on the same
        // node, so the bytes counted so far are returned.
        if (length < 4)
            return total;
        if (p[total] == END_DEVICE_PATH_TYPE && p[total + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE)
            return include_end ? total + length : total;
        total += length;
    }
    return total;
}

// ---- boot services ---------------------------------------------------------

EFI_STATUS EFIAPI bs_allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                    EFI_PHYSICAL_ADDRESS *memory)
{
    // The trailing arguments mark this as a page range, not a pool block, and as not owned by the
    // firmware, so it appears in live_page_ranges() until it is freed.
    return run(service::AllocatePages,
               [&](FakeFirmware *f) { return f->allocate_pages(type, memory_type, pages, memory, false, 0, false); });
}

EFI_STATUS EFIAPI bs_free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages)
{
    return run(service::FreePages, [&](FakeFirmware *f) { return f->free_pages(memory, pages); });
}

EFI_STATUS EFIAPI bs_get_memory_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *descriptor_size,
                                    UINT32 *version)
{
    return run(service::GetMemoryMap,
               [&](FakeFirmware *f) { return f->get_memory_map(size, map, key, descriptor_size, version); });
}

EFI_STATUS EFIAPI bs_allocate_pool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer)
{
    return run(service::AllocatePool, [&](FakeFirmware *f) { return f->allocate_pool(type, size, buffer, false); });
}

EFI_STATUS EFIAPI bs_free_pool(VOID *buffer)
{
    return run(service::FreePool, [&](FakeFirmware *f) { return f->free_pool(buffer); });
}

// The notify context is dropped: create_event() records only that a notify function was given and
// does not call it.
EFI_STATUS EFIAPI bs_create_event(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, VOID *, EFI_EVENT *event)
{
    return run(service::CreateEvent, [&](FakeFirmware *f) { return f->create_event(type, tpl, notify, event); });
}

EFI_STATUS EFIAPI bs_set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 time)
{
    return run(service::SetTimer, [&](FakeFirmware *f) { return f->set_timer(event, type, time); });
}

EFI_STATUS EFIAPI bs_wait_for_event(UINTN count, EFI_EVENT *events, UINTN *index)
{
    return run(service::WaitForEvent, [&](FakeFirmware *f) { return f->wait_for_event(count, events, index); });
}

EFI_STATUS EFIAPI bs_close_event(EFI_EVENT event)
{
    return run(service::CloseEvent, [&](FakeFirmware *f) { return f->close_event(event); });
}

EFI_STATUS EFIAPI bs_handle_protocol(EFI_HANDLE handle, const EFI_GUID *guid, VOID **interface)
{
    return run(service::HandleProtocol, [&](FakeFirmware *f) { return f->handle_protocol(handle, guid, interface); });
}

// The search key is ignored; it matters only for searches by registration, which locate_handle()
// answers with EFI_UNSUPPORTED.
EFI_STATUS EFIAPI bs_locate_handle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid, VOID *, UINTN *size,
                                   EFI_HANDLE *buffer)
{
    return run(service::LocateHandle, [&](FakeFirmware *f) { return f->locate_handle(type, guid, size, buffer); });
}

EFI_STATUS EFIAPI bs_locate_device_path(const EFI_GUID *guid, EFI_DEVICE_PATH_PROTOCOL **path, EFI_HANDLE *device)
{
    return run(service::LocateDevicePath,
               [&](FakeFirmware *f) { return f->locate_device_path(guid, path, device); });
}

EFI_STATUS EFIAPI bs_install_configuration_table(const EFI_GUID *guid, VOID *table)
{
    return run(service::InstallConfigurationTable,
               [&](FakeFirmware *f) { return f->install_configuration_table(guid, table); });
}

EFI_STATUS EFIAPI bs_exit_boot_services(EFI_HANDLE image, UINTN key)
{
    return run(service::ExitBootServices, [&](FakeFirmware *f) { return f->exit_boot_services(image, key); });
}

EFI_STATUS EFIAPI bs_stall(UINTN microseconds)
{
    return run(service::Stall, [&](FakeFirmware *f) { return f->stall(microseconds); });
}

// The driver and child handles are ignored, so a test sees just the controller in
// disconnected_controllers.
EFI_STATUS EFIAPI bs_disconnect_controller(EFI_HANDLE controller, EFI_HANDLE, EFI_HANDLE)
{
    return run(service::DisconnectController, [&](FakeFirmware *f) { return f->disconnect_controller(controller); });
}

EFI_STATUS EFIAPI bs_locate_protocol(const EFI_GUID *guid, VOID *, VOID **interface)
{
    return run(service::LocateProtocol, [&](FakeFirmware *f) { return f->locate_protocol(guid, interface); });
}

// Fills function slots that have no model. It bypasses run(), so calls to it are not counted,
// cannot be given a planned failure and trigger no hooks.
EFI_STATUS EFIAPI unmodelled_service() { return EFI_UNSUPPORTED; }

// ---- runtime services -------------------------------------------------------

EFI_STATUS EFIAPI rt_get_variable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *size,
                                  VOID *data)
{
    return run(service::GetVariable,
               [&](FakeFirmware *f) { return f->get_variable(name, guid, attributes, size, data); });
}

EFI_STATUS EFIAPI rt_set_variable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN size,
                                  VOID *data)
{
    return run(service::SetVariable,
               [&](FakeFirmware *f) { return f->set_variable_service(name, guid, attributes, size, data); });
}

EFI_STATUS EFIAPI rt_set_virtual_address_map(UINTN size, UINTN descriptor_size, UINT32 version,
                                             EFI_MEMORY_DESCRIPTOR *map)
{
    return run(service::SetVirtualAddressMap,
               [&](FakeFirmware *f) { return f->set_virtual_address_map(size, descriptor_size, version, map); });
}

// ---- console ----------------------------------------------------------------

EFI_STATUS EFIAPI con_reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI con_output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, CHAR16 *text)
{
    return run(service::OutputString, [&](FakeFirmware *f) { return f->output_string(text); });
}

// Succeeds without touching the key queue, so keys that a test queued before the reset are still
// delivered afterwards.
EFI_STATUS EFIAPI conin_reset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI conin_read_key(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *key)
{
    return run(service::ReadKeyStroke, [&](FakeFirmware *f) { return f->read_key_stroke(key); });
}

// Converting a single node is not modelled; the null result is what this protocol returns on
// failure.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI text_to_node(const CHAR16 *) { return nullptr; }

// Repeats the steps of run() by hand because this function returns a pointer rather than a status.
// The injected status reaches only the hooks; the caller sees nullptr.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI text_to_path(const CHAR16 *text)
{
    FakeFirmware *f = fw();
    EFI_STATUS injected;
    if (f->enter(service::ConvertTextToDevicePath, &injected)) {
        f->leave(service::ConvertTextToDevicePath, injected);
        return nullptr;
    }
    EFI_DEVICE_PATH_PROTOCOL *path = f->convert_text_to_device_path(text);
    f->leave(service::ConvertTextToDevicePath, path ? EFI_SUCCESS : EFI_NOT_FOUND);
    return path;
}

// ---- graphics output ----------------------------------------------------------

fake_gop *gop_of(EFI_GRAPHICS_OUTPUT_PROTOCOL *p) { return reinterpret_cast<fake_gop *>(p); }

EFI_STATUS EFIAPI gop_query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 number, UINTN *size,
                                 EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info)
{
    return run(service::GopQueryMode, [&](FakeFirmware *f) -> EFI_STATUS {
        // The caller holds the address of the protocol member, which add_gop() published, and the
        // cast turns it back into the whole fake. This needs protocol to stay the first member;
        // the other fakes follow the same rule.
        fake_gop *g = gop_of(This);
        if (size == nullptr || info == nullptr || number >= g->modes.size())
            return EFI_INVALID_PARAMETER;
        // Lets a test make single modes unreadable while the rest of the list still answers.
        if (std::find(g->failing_queries.begin(), g->failing_queries.end(), number) != g->failing_queries.end())
            return EFI_DEVICE_ERROR;
        void *block;
        // The information block is a real pool block that the caller must free, or it stays in
        // live_pool_blocks(). Calling the method directly means this does not count as an
        // AllocatePool call and meets no fault planned for that service.
        EFI_STATUS status = f->allocate_pool(EfiBootServicesData, sizeof **info, &block, false);
        if (EFI_ERROR(status))
            return status;
        std::memcpy(block, &g->modes[number], sizeof **info);
        *info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(block);
        *size = sizeof **info;
        return EFI_SUCCESS;
    });
}

EFI_STATUS EFIAPI gop_set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 number)
{
    return run(service::GopSetMode, [&](FakeFirmware *) -> EFI_STATUS {
        fake_gop *g = gop_of(This);
        // Recorded before the range check, so a test also sees mode numbers that were refused.
        g->set_mode_calls.push_back(number);
        if (number >= g->modes.size())
            return EFI_UNSUPPORTED;
        g->mode.Mode = number;
        // mode.Info points at current_info, so overwriting it in place updates what the caller
        // reads through the Mode pointer.
        g->current_info = g->modes[number];
        return EFI_SUCCESS;
    });
}

// ---- files ------------------------------------------------------------------

fake_file *file_of(EFI_FILE_PROTOCOL *p) { return reinterpret_cast<fake_file *>(p); }
// Declared ahead because new_file() stores these addresses while file_open() itself calls
// new_file().
EFI_STATUS EFIAPI file_open(EFI_FILE_PROTOCOL *, EFI_FILE_PROTOCOL **, const CHAR16 *, UINT64, UINT64);
EFI_STATUS EFIAPI file_close(EFI_FILE_PROTOCOL *);
EFI_STATUS EFIAPI file_read(EFI_FILE_PROTOCOL *, UINTN *, VOID *);
EFI_STATUS EFIAPI file_get_info(EFI_FILE_PROTOCOL *, const EFI_GUID *, UINTN *, VOID *);

// Creates an open handle owned by its volume. Handles are never removed from the list on close, so
// a later call through a closed one still finds a valid record and can be reported.
fake_file *new_file(fake_file_system *volume, bool root, const std::u16string &name)
{
    auto file = std::make_unique<fake_file>();
    // Any member not assigned below stays null instead of pointing at unmodelled_service().
    std::memset(&file->protocol, 0, sizeof file->protocol);
    file->protocol.Revision = EFI_FILE_PROTOCOL_REVISION;
    file->protocol.Open = file_open;
    file->protocol.Close = file_close;
    file->protocol.Read = file_read;
    file->protocol.GetInfo = file_get_info;
    file->volume = volume;
    file->root = root;
    file->name = name;
    // Taken before the move. The object stays at the same heap address, so the pointer remains
    // good once the list owns it.
    fake_file *raw = file.get();
    volume->handles.push_back(std::move(file));
    return raw;
}

// Every successful call makes a separate root handle with its own open flag, so each one has to be
// closed for open_handles() to reach zero.
EFI_STATUS EFIAPI fs_open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **root)
{
    return run(service::OpenVolume, [&](FakeFirmware *) -> EFI_STATUS {
        if (root == nullptr)
            return EFI_INVALID_PARAMETER;
        *root = &new_file(reinterpret_cast<fake_file_system *>(This), true, u"")->protocol;
        return EFI_SUCCESS;
    });
}

EFI_STATUS EFIAPI file_open(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **handle, const CHAR16 *name, UINT64 mode,
                            UINT64)
{
    return run(service::FileOpen, [&](FakeFirmware *f) -> EFI_STATUS {
        fake_file *dir = file_of(This);
        if (!dir->open) {
            f->violation("Open on a closed file handle");
            return EFI_INVALID_PARAMETER;
        }
        if (handle == nullptr || name == nullptr)
            return EFI_INVALID_PARAMETER;
        std::u16string text(name);
        // Logged before the lookup, so names that were tried and not found are visible as well.
        dir->volume->opened_names.push_back(text);
        // Only a root handle can open files. The name is matched as one exact string against the
        // whole path the test registered; separators, case and dot components are not normalised.
        if (!dir->root)
            return EFI_NOT_FOUND;
        auto found = dir->volume->files.find(text);
        if (found == dir->volume->files.end())
            return EFI_NOT_FOUND;
        // Existence is checked first, so asking to write a missing file gives EFI_NOT_FOUND, and
        // only an existing one gives EFI_WRITE_PROTECTED.
        if (mode != EFI_FILE_MODE_READ)
            return EFI_WRITE_PROTECTED;
        *handle = &new_file(dir->volume, false, text)->protocol;
        return EFI_SUCCESS;
    });
}

EFI_STATUS EFIAPI file_close(EFI_FILE_PROTOCOL *This)
{
    return run(service::FileClose, [&](FakeFirmware *f) -> EFI_STATUS {
        fake_file *file = file_of(This);
        if (!file->open) {
            f->violation("file closed twice");
            return EFI_INVALID_PARAMETER;
        }
        // Closing only clears the flag; the record stays in the volume so that a second close
        // lands in the branch above.
        file->open = false;
        return EFI_SUCCESS;
    });
}

EFI_STATUS EFIAPI file_read(EFI_FILE_PROTOCOL *This, UINTN *size, VOID *buffer)
{
    return run(service::FileRead, [&](FakeFirmware *f) -> EFI_STATUS {
        fake_file *file = file_of(This);
        if (!file->open) {
            f->violation("Read on a closed file handle");
            return EFI_INVALID_PARAMETER;
        }
        // Reading a directory is not modelled, so the root handle is refused.
        if (size == nullptr || file->root)
            return EFI_INVALID_PARAMETER;
        const std::vector<uint8_t> &data = file->volume->files[file->name];
        // The comparison keeps the unsigned subtraction from wrapping if the position lies past
        // the end. With 100 bytes of data and position 60, 40 are left; at the end 0 are left and
        // the read succeeds with size 0, which is how the caller learns of the end of file.
        uint64_t left = data.size() > file->position ? data.size() - file->position : 0;
        uint64_t n = std::min<uint64_t>(*size, left);
        // Forces short reads: with a limit of 16 a request for 64 bytes returns 16, so a caller
        // has to loop until it has everything. Zero means no limit.
        if (file->volume->read_chunk_limit != 0)
            n = std::min(n, file->volume->read_chunk_limit);
        // A null buffer matters only when there is something to copy.
        if (n != 0 && buffer == nullptr)
            return EFI_INVALID_PARAMETER;
        if (n != 0)
            std::memcpy(buffer, data.data() + file->position, n);
        file->position += n;
        *size = n;
        return EFI_SUCCESS;
    });
}

EFI_STATUS EFIAPI file_get_info(EFI_FILE_PROTOCOL *This, const EFI_GUID *type, UINTN *size, VOID *buffer)
{
    return run(service::FileGetInfo, [&](FakeFirmware *f) -> EFI_STATUS {
        fake_file *file = file_of(This);
        if (!file->open) {
            f->violation("GetInfo on a closed file handle");
            return EFI_INVALID_PARAMETER;
        }
        if (type == nullptr || size == nullptr)
            return EFI_INVALID_PARAMETER;
        if (!same_guid(*type, EFI_FILE_INFO_ID))
            return EFI_UNSUPPORTED;
        // Only the last path component is reported. For "\EFI\a.txt" this leaves "a.txt", and the
        // size needed is the fixed part plus 2 * 6 bytes, terminator included. The root has an
        // empty name and needs just the terminator.
        std::u16string base = file->name;
        size_t slash = base.find_last_of(u"\\/");
        if (slash != std::u16string::npos)
            base = base.substr(slash + 1);
        UINTN needed = SIZE_OF_EFI_FILE_INFO + 2 * (base.size() + 1);
        // Supports the usual two calls: the first, with too small a size or no buffer, learns the
        // size to allocate; the second gets the data.
        if (*size < needed || buffer == nullptr) {
            *size = needed;
            return EFI_BUFFER_TOO_SMALL;
        }
        std::memset(buffer, 0, needed);
        EFI_FILE_INFO *info = static_cast<EFI_FILE_INFO *>(buffer);
        uint64_t length = file->root ? 0 : file->volume->files[file->name].size();
        info->Size = needed;
        info->FileSize = length;
        // Rounds up to whole 512-byte blocks: 513 becomes 1024 and 0 stays 0.
        info->PhysicalSize = (length + 511) / 512 * 512;
        info->Attribute = file->root ? EFI_FILE_DIRECTORY : EFI_FILE_ARCHIVE;
        // The name starts right after the fixed part, at the same offset that was used to compute
        // the size.
        std::memcpy(reinterpret_cast<uint8_t *>(buffer) + SIZE_OF_EFI_FILE_INFO, base.c_str(),
                    2 * (base.size() + 1));
        *size = needed;
        return EFI_SUCCESS;
    });
}

// ---- LoadFile2 ----------------------------------------------------------------

EFI_STATUS EFIAPI load_file(EFI_LOAD_FILE2_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN boot_policy,
                            UINTN *size, VOID *buffer)
{
    return run(service::LoadFile, [&](FakeFirmware *) -> EFI_STATUS {
        fake_load_file2 *l = reinterpret_cast<fake_load_file2 *>(This);
        // Counts every call that reaches the body, rejected ones too; a size query followed by the
        // real load gives 2.
        l->calls++;
        if (size == nullptr)
            return EFI_INVALID_PARAMETER;
        // LoadFile2 is defined for requests that are not boot selections, so a true boot policy is
        // refused.
        if (boot_policy)
            return EFI_UNSUPPORTED;
        // A null buffer is always treated as a size query, even when the data is empty; in that
        // case the reported size is 0.
        if (buffer == nullptr || *size < l->data.size()) {
            *size = l->data.size();
            return EFI_BUFFER_TOO_SMALL;
        }
        std::memcpy(buffer, l->data.data(), l->data.size());
        *size = l->data.size();
        return EFI_SUCCESS;
    });
}

// ---- RNG ------------------------------------------------------------------------

EFI_STATUS EFIAPI rng_get_info(EFI_RNG_PROTOCOL *This, UINTN *size, EFI_RNG_ALGORITHM *list)
{
    return run(service::RngGetInfo, [&](FakeFirmware *) -> EFI_STATUS {
        fake_rng *r = reinterpret_cast<fake_rng *>(This);
        if (size == nullptr)
            return EFI_INVALID_PARAMETER;
        UINTN needed = r->algorithms.size() * sizeof(EFI_GUID);
        // As with the other size queries, the needed byte count is reported here: two algorithms
        // need 32 bytes.
        if (*size < needed || list == nullptr) {
            *size = needed;
            return EFI_BUFFER_TOO_SMALL;
        }
        std::memcpy(list, r->algorithms.data(), needed);
        *size = needed;
        return EFI_SUCCESS;
    });
}

EFI_STATUS EFIAPI rng_get_rng(EFI_RNG_PROTOCOL *This, const EFI_RNG_ALGORITHM *algorithm, UINTN length,
                              UINT8 *value)
{
    return run(service::RngGetRng, [&](FakeFirmware *) -> EFI_STATUS {
        fake_rng *r = reinterpret_cast<fake_rng *>(This);
        if (value == nullptr || length == 0)
            return EFI_INVALID_PARAMETER;
        if (r->algorithms.empty())
            return EFI_UNSUPPORTED;
        // A null algorithm means the default, which is the first entry of the list.
        EFI_GUID chosen = algorithm ? *algorithm : r->algorithms[0];
        // Stores the resolved GUID before the support check, so a test can see both default
        // requests and requests for an algorithm that is then refused.
        r->requests.emplace_back(chosen, length);
        bool known = std::any_of(r->algorithms.begin(), r->algorithms.end(),
                                 [&](const EFI_GUID &g) { return same_guid(g, chosen); });
        if (!known)
            return EFI_UNSUPPORTED;
        // The bytes count upwards and carry on from call to call, which makes them predictable: if
        // next_byte is 0, a request for 4 gives 0, 1, 2, 3 and the next request starts with 4.
        for (UINTN i = 0; i < length; i++)
            value[i] = r->next_byte++;
        return EFI_SUCCESS;
    });
}

// ---- TCG2 ------------------------------------------------------------------------

EFI_STATUS EFIAPI tcg2_get_capability(EFI_TCG2_PROTOCOL *This, EFI_TCG2_BOOT_SERVICE_CAPABILITY *capability)
{
    return run(service::Tcg2GetCapability, [&](FakeFirmware *) -> EFI_STATUS {
        if (capability == nullptr)
            return EFI_INVALID_PARAMETER;
        *capability = reinterpret_cast<fake_tcg2 *>(This)->capability;
        // Overrides whatever size the test left in the copied record.
        capability->Size = sizeof *capability;
        return EFI_SUCCESS;
    });
}

EFI_STATUS EFIAPI tcg2_get_event_log(EFI_TCG2_PROTOCOL *This, UINT32 format, EFI_PHYSICAL_ADDRESS *location,
                                     EFI_PHYSICAL_ADDRESS *last, BOOLEAN *truncated)
{
    return run(service::Tcg2GetEventLog, [&](FakeFirmware *) -> EFI_STATUS {
        fake_tcg2 *t = reinterpret_cast<fake_tcg2 *>(This);
        // Every format asked for is kept, so a test can check the order in which a caller tries
        // them.
        t->formats_asked.push_back(format);
        // Formats are single bits of a mask. With a supported mask of 3, formats 1 and 2 pass
        // while 4 is refused, and a format of 0 matches nothing.
        if ((t->supported_formats & format) == 0 || location == nullptr || last == nullptr || truncated == nullptr)
            return EFI_INVALID_PARAMETER;
        *location = t->log_location;
        *last = t->log_last_entry;
        *truncated = t->log_truncated;
        return EFI_SUCCESS;
    });
}

EFI_STATUS EFIAPI tcg2_hash_log_extend_event(EFI_TCG2_PROTOCOL *This, UINT64 flags, EFI_PHYSICAL_ADDRESS data,
                                             UINT64 length, EFI_TCG2_EVENT *event)
{
    return run(service::Tcg2HashLogExtendEvent, [&](FakeFirmware *) -> EFI_STATUS {
        // A zero address is accepted when the length is zero, since then no byte is read.
        if (event == nullptr || (data == 0 && length != 0))
            return EFI_INVALID_PARAMETER;
        fake_tcg2::extend e;
        e.flags = flags;
        // The physical address is used directly as a pointer, because the fake's memory is mapped
        // into the test process at the addresses it reports.
        const uint8_t *bytes = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(data));
        // Data and event are copied, so the record stays valid after the caller frees or reuses
        // its buffers.
        e.data.assign(bytes, bytes + length);
        const uint8_t *ev = reinterpret_cast<const uint8_t *>(event);
        uint32_t event_size;
        // The event begins with its own total size in 4 bytes. It is read with memcpy so that the
        // address needs no particular alignment, and that many bytes are then recorded, size field
        // included.
        std::memcpy(&event_size, ev, 4);
        e.event.assign(ev, ev + event_size);
        reinterpret_cast<fake_tcg2 *>(This)->extends.push_back(std::move(e));
        return EFI_SUCCESS;
    });
}

// ---- PCI I/O --------------------------------------------------------------------

EFI_STATUS pci_access(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count,
                      VOID *buffer, bool write)
{
    fake_pci_io *p = reinterpret_cast<fake_pci_io *>(This);
    // Widths 0, 1 and 2 mean 8, 16 and 32 bits. The 64-bit, FIFO and fill variants have higher
    // values and are refused.
    if (width > EfiPciIoWidthUint32 || buffer == nullptr)
        return EFI_INVALID_PARAMETER;
    // Width is an exponent and count is in elements: width 2 with count 4 is 16 bytes.
    uint64_t bytes = (1ull << width) * count;
    // The access must end inside the configuration space and start on a multiple of its width. For
    // a 32-bit access at offset 6 the mask is 3 and 6 & 3 is 2, so it is refused.
    if (offset + bytes > sizeof p->config || (offset & ((1u << width) - 1)) != 0)
        return EFI_UNSUPPORTED;
    if (write) {
        std::memcpy(p->config + offset, buffer, bytes);
        const uint8_t *b = static_cast<const uint8_t *>(buffer);
        // Writes are logged with their width and offset as well as applied; reads leave no record.
        p->writes.push_back({static_cast<uint32_t>(width), offset, std::vector<uint8_t>(b, b + bytes)});
    } else {
        std::memcpy(buffer, p->config + offset, bytes);
    }
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI pci_read(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count,
                           VOID *buffer)
{
    return run(service::PciRead, [&](FakeFirmware *) { return pci_access(This, width, offset, count, buffer, false); });
}

EFI_STATUS EFIAPI pci_write(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count,
                            VOID *buffer)
{
    return run(service::PciWrite, [&](FakeFirmware *) { return pci_access(This, width, offset, count, buffer, true); });
}

EFI_STATUS EFIAPI pci_get_location(EFI_PCI_IO_PROTOCOL *This, UINTN *segment, UINTN *bus, UINTN *device,
                                   UINTN *function)
{
    return run(service::PciGetLocation, [&](FakeFirmware *) -> EFI_STATUS {
        fake_pci_io *p = reinterpret_cast<fake_pci_io *>(This);
        if (!segment || !bus || !device || !function)
            return EFI_INVALID_PARAMETER;
        *segment = p->segment;
        *bus = p->bus;
        *device = p->device;
        *function = p->function;
        return EFI_SUCCESS;
    });
}

// ---- memory attributes -------------------------------------------------------------

EFI_STATUS EFIAPI mem_get_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                     UINT64 *attributes)
{
    return run(service::GetMemoryAttributes, [&](FakeFirmware *) -> EFI_STATUS {
        fake_memory_attribute *m = reinterpret_cast<fake_memory_attribute *>(This);
        // Logged before validation, so refused calls appear too. A query has no attribute argument
        // and stores 0 in that place.
        m->calls.push_back({service::GetMemoryAttributes, base, length, 0});
        if (length == 0 || attributes == nullptr)
            return EFI_INVALID_PARAMETER;
        *attributes = m->attributes;
        return EFI_SUCCESS;
    });
}

EFI_STATUS EFIAPI mem_set_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                     UINT64 attributes)
{
    return run(service::SetMemoryAttributes, [&](FakeFirmware *) -> EFI_STATUS {
        fake_memory_attribute *m = reinterpret_cast<fake_memory_attribute *>(This);
        m->calls.push_back({service::SetMemoryAttributes, base, length, attributes});
        if (length == 0)
            return EFI_INVALID_PARAMETER;
        // One attribute word stands for all memory: base and length go into the log but do not
        // select a range. Setting only adds bits.
        m->attributes |= attributes;
        return EFI_SUCCESS;
    });
}

EFI_STATUS EFIAPI mem_clear_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This, EFI_PHYSICAL_ADDRESS base,
                                       UINT64 length, UINT64 attributes)
{
    return run(service::ClearMemoryAttributes, [&](FakeFirmware *) -> EFI_STATUS {
        fake_memory_attribute *m = reinterpret_cast<fake_memory_attribute *>(This);
        m->calls.push_back({service::ClearMemoryAttributes, base, length, attributes});
        if (length == 0)
            return EFI_INVALID_PARAMETER;
        // Removes just the bits named: with 5 held, clearing 4 leaves 1.
        m->attributes &= ~attributes;
        return EFI_SUCCESS;
    });
}

} // namespace

// ---- helpers ------------------------------------------------------------------------

const char *service_name(service s)
{
    // Indexed by the enum value, so the order must follow the declaration of service. The
    // assertion below catches a missing or extra name but not two swapped ones.
    static const char *const names[] = {
        "AllocatePages", "FreePages", "GetMemoryMap", "AllocatePool", "FreePool", "CreateEvent", "SetTimer",
        "WaitForEvent", "CloseEvent", "HandleProtocol", "LocateHandle", "LocateDevicePath",
        "InstallConfigurationTable", "ExitBootServices", "Stall", "DisconnectController", "LocateProtocol",
        "GetVariable", "SetVariable", "SetVirtualAddressMap", "OutputString", "ReadKeyStroke",
        "ConvertTextToDevicePath", "GopQueryMode", "GopSetMode", "OpenVolume", "FileOpen", "FileClose",
        "FileRead", "FileGetInfo", "LoadFile", "RngGetInfo", "RngGetRng", "Tcg2GetCapability", "Tcg2GetEventLog",
        "Tcg2HashLogExtendEvent", "PciRead", "PciWrite", "PciGetLocation", "GetMemoryAttributes",
        "SetMemoryAttributes", "ClearMemoryAttributes",
    };
    static_assert(sizeof names / sizeof names[0] == static_cast<unsigned>(service::count), "one name per service");
    return names[static_cast<unsigned>(s)];
}

// Decodes UTF-8 by the lead byte, which gives the sequence length and the top bits. For C3 A9 the
// code starts as 3 and becomes (3 << 6) | 0x29 = 0xE9. Continuation bytes are masked but not
// checked, so the input should be well-formed.
std::u16string utf16(const std::string &text)
{
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        uint8_t b = static_cast<uint8_t>(text[i]);
        uint32_t code;
        size_t n;
        if (b < 0x80) {
            code = b;
            n = 1;
        } else if ((b & 0xe0) == 0xc0) {
            code = b & 0x1f;
            n = 2;
        } else if ((b & 0xf0) == 0xe0) {
            code = b & 0x0f;
            n = 3;
        } else {
            code = b & 0x07;
            n = 4;
        }
        // The bound on the text size keeps a sequence cut off at the end from reading past it.
        for (size_t k = 1; k < n && i + k < text.size(); k++)
            code = (code << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3f);
        i += n;
        // Codes above 0xFFFF need a surrogate pair. For U+1F600 the offset is 0xF600, its upper
        // ten bits are 0x3D and its lower ten are 0x200, which gives D83D DE00.
        if (code >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xd800 + ((code - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xdc00 + ((code - 0x10000) & 0x3ff)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
    }
    return out;
}

// The reverse of utf16(). Unpaired surrogates come out as U+FFFD, so the result is valid UTF-8
// even if the caller printed broken text.
std::string utf8(const std::u16string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        uint32_t code = text[i];
        if (code >= 0xd800 && code <= 0xdbff && i + 1 < text.size() && text[i + 1] >= 0xdc00 &&
            text[i + 1] <= 0xdfff) {
            // For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The index moves one
            // extra step because two units were used.
            code = 0x10000 + ((code - 0xd800) << 10) + (text[i + 1] - 0xdc00);
            i++;
        } else if (code >= 0xd800 && code <= 0xdfff) {
            code = 0xfffd;
        }
        // The four ranges need 1, 2, 3 and 4 bytes. U+00E9 takes the second: 0xC0 | 3 and 0x80 |
        // 0x29 give C3 A9.
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xc0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
        } else if (code < 0x10000) {
            out.push_back(static_cast<char>(0xe0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
        } else {
            out.push_back(static_cast<char>(0xf0 | (code >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
        }
    }
    return out;
}

namespace device_path {

// Builds one node: a 4-byte header and then the payload. The stored length covers both and is
// little-endian, so a 16-byte GUID gives 0x14 0x00. It must fit in 16 bits, which limits the
// payload to 65531 bytes.
static std::vector<uint8_t> node(uint8_t type, uint8_t subtype, const void *data, size_t size)
{
    size_t length = 4 + size;
    std::vector<uint8_t> out = {type, subtype, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
    const uint8_t *b = static_cast<const uint8_t *>(data);
    out.insert(out.end(), b, b + size);
    return out;
}

std::vector<uint8_t> vendor_media(const EFI_GUID &guid) { return node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, &guid, 16); }
std::vector<uint8_t> hardware_vendor(const EFI_GUID &guid) { return node(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, &guid, 16); }
// The name is stored with its terminator: "a.efi" takes 12 bytes of payload and 16 with the
// header.
std::vector<uint8_t> file_path(const std::u16string &name)
{
    return node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, name.c_str(), 2 * (name.size() + 1));
}
std::vector<uint8_t> end() { return node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, nullptr, 0); }
// Plain concatenation. No end node is added, so a complete path needs end() as its last element;
// without it path_length() would walk past the data.
std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> nodes)
{
    std::vector<uint8_t> out;
    for (const auto &n : nodes)
        out.insert(out.end(), n.begin(), n.end());
    return out;
}

} // namespace device_path

void fake_gop::set_modes(const std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> &list, uint32_t current,
                         EFI_PHYSICAL_ADDRESS frame_buffer)
{
    modes = list;
    mode.MaxMode = static_cast<uint32_t>(list.size());
    mode.Mode = current;
    // A current number outside the list leaves current_info as it was, while Mode still reports
    // that number.
    if (current < list.size())
        current_info = list[current];
    mode.Info = &current_info;
    mode.SizeOfInfo = sizeof current_info;
    mode.FrameBufferBase = frame_buffer;
    // Taken from current_info, so it must come after the selection above. It counts 4 bytes per
    // pixel: 1024 pixels per line and 768 lines give 3145728 bytes.
    mode.FrameBufferSize = current_info.PixelsPerScanLine * current_info.VerticalResolution * 4;
}

size_t fake_file_system::open_handles() const
{
    // Closed handles stay in the list, so its length alone would not show a leak.
    return std::count_if(handles.begin(), handles.end(), [](const auto &h) { return h->open; });
}

// ---- the firmware ------------------------------------------------------------------

FakeFirmware::FakeFirmware(const options &opts) : descriptor_size_(opts.descriptor_size), from_top_(opts.allocate_from_top)
{
    // A throw here leaves the existing object in charge: the destructor does not run for an object
    // whose constructor threw, so current_ is not cleared.
    if (current_ != nullptr)
        throw std::logic_error("one FakeFirmware at a time");
    // The arena must be whole pages with some left over after the firmware's own region. 40 bytes
    // is the size of EFI_MEMORY_DESCRIPTOR; a smaller slot could not hold what get_memory_map()
    // copies into it.
    if (opts.arena_bytes % page != 0 || opts.arena_bytes <= firmware_region_bytes || descriptor_size_ < 40)
        throw std::invalid_argument("bad fake firmware options");

    arena_bytes_ = opts.arena_bytes;
    // MAP_NORESERVE lets a large arena be mapped without reserving swap for pages that a test
    // never touches.
    int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
    // A fixed address is tried first, which keeps addresses the same from run to run.
    // MAP_FIXED_NOREPLACE makes the call fail if something is already mapped there instead of
    // replacing it; the fallback lets the kernel pick a low address.
    void *p = mmap(reinterpret_cast<void *>(0x40000000), arena_bytes_, PROT_READ | PROT_WRITE,
                   flags | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED)
        p = mmap(nullptr, arena_bytes_, PROT_READ | PROT_WRITE, flags | MAP_32BIT, -1, 0);
    if (p == MAP_FAILED)
        throw std::runtime_error("fake firmware: no arena below 4 GiB");
    arena_base_ = reinterpret_cast<uintptr_t>(p);
    // Checked even after success, because a kernel that does not know MAP_FIXED_NOREPLACE treats
    // the address as a hint and may map elsewhere. The mapping is released by hand since no
    // destructor will run.
    if (arena_base_ + arena_bytes_ > four_gib) {
        munmap(p, arena_bytes_);
        throw std::runtime_error("fake firmware: arena above 4 GiB");
    }

    // The first 16 pages are runtime data, the rest of the firmware region is boot services data,
    // and everything after it is free. The tables taken below must fit in those 16 pages (64 KiB)
    // to lie in memory marked as runtime.
    map_ = {
        {EfiRuntimeServicesData, arena_base_, 16, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME},
        {EfiBootServicesData, arena_base_ + 16 * page, firmware_region_bytes / page - 16},
        {EfiConventionalMemory, firmware_region_end(), (arena_bytes_ - firmware_region_bytes) / page},
    };
    // Free memory starts out poisoned; allocate_pages() lifts this for just the pages it hands
    // out.
    poison(firmware_region_end(), arena_bytes_ - firmware_region_bytes);

    // Tables in the first pages, below 4 GiB like everything else.
    firmware_cursor_ = arena_base_;
    // Hands out zeroed pieces one after another, each rounded up to 16 bytes, so 120 bytes move
    // the cursor by 128. Nothing is given back singly; the pieces go away with the arena.
    auto take = [&](size_t bytes) {
        void *at = reinterpret_cast<void *>(firmware_cursor_);
        firmware_cursor_ += (bytes + 15) & ~size_t(15);
        std::memset(at, 0, bytes);
        return at;
    };
    system_table_ = static_cast<EFI_SYSTEM_TABLE *>(take(sizeof(EFI_SYSTEM_TABLE)));
    boot_services_ = static_cast<EFI_BOOT_SERVICES *>(take(sizeof(EFI_BOOT_SERVICES)));
    runtime_services_ = static_cast<EFI_RUNTIME_SERVICES *>(take(sizeof(EFI_RUNTIME_SERVICES)));
    console_out_ = static_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *>(take(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL)));
    auto *console_mode = static_cast<SIMPLE_TEXT_OUTPUT_MODE *>(take(sizeof(SIMPLE_TEXT_OUTPUT_MODE)));
    config_tables_ = static_cast<EFI_CONFIGURATION_TABLE *>(take(sizeof(EFI_CONFIGURATION_TABLE) * config_table_capacity));
    static const char16_t vendor[] = u"Tavro test firmware";
    // Copied into the arena so that the address the loader sees is below 4 GiB, unlike that of the
    // static array.
    CHAR16 *vendor_copy = static_cast<CHAR16 *>(take(sizeof vendor));
    std::memcpy(vendor_copy, vendor, sizeof vendor);

    void *unmodelled = reinterpret_cast<void *>(&unmodelled_service);
    // Treats everything after the header as an array of pointers and fills it with the default.
    // This must come before the assignments below, which replace the modelled slots, and it needs
    // the structure to hold nothing but pointers after its header.
    EFI_UNUSED_MEMBER *slots = reinterpret_cast<EFI_UNUSED_MEMBER *>(&boot_services_->RaiseTPL);
    for (size_t i = 0; i < (sizeof(EFI_BOOT_SERVICES) - sizeof(EFI_TABLE_HEADER)) / sizeof(void *); i++)
        slots[i] = unmodelled;
    slots = reinterpret_cast<EFI_UNUSED_MEMBER *>(&runtime_services_->GetTime);
    for (size_t i = 0; i < (sizeof(EFI_RUNTIME_SERVICES) - sizeof(EFI_TABLE_HEADER)) / sizeof(void *); i++)
        slots[i] = unmodelled;

    EFI_BOOT_SERVICES *bs = boot_services_;
    bs->Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
    bs->Hdr.Revision = 0x0002001e;
    bs->Hdr.HeaderSize = sizeof *bs;
    bs->AllocatePages = bs_allocate_pages;
    bs->FreePages = bs_free_pages;
    bs->GetMemoryMap = bs_get_memory_map;
    bs->AllocatePool = bs_allocate_pool;
    bs->FreePool = bs_free_pool;
    bs->CreateEvent = bs_create_event;
    bs->SetTimer = bs_set_timer;
    bs->WaitForEvent = bs_wait_for_event;
    bs->CloseEvent = bs_close_event;
    bs->HandleProtocol = bs_handle_protocol;
    bs->LocateHandle = bs_locate_handle;
    bs->LocateDevicePath = bs_locate_device_path;
    bs->InstallConfigurationTable = bs_install_configuration_table;
    bs->ExitBootServices = bs_exit_boot_services;
    bs->Stall = bs_stall;
    bs->DisconnectController = bs_disconnect_controller;
    bs->LocateProtocol = bs_locate_protocol;

    EFI_RUNTIME_SERVICES *rs = runtime_services_;
    rs->Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
    rs->Hdr.Revision = 0x0002001e;
    rs->Hdr.HeaderSize = sizeof *rs;
    rs->GetVariable = rt_get_variable;
    rs->SetVariable = rt_set_variable;
    rs->SetVirtualAddressMap = rt_set_virtual_address_map;

    console_out_->Reset = con_reset;
    console_out_->OutputString = con_output_string;
    // Fills the run of function pointers from TestString to EnableCursor, both included. It relies
    // on these members being adjacent.
    slots = &console_out_->TestString;
    for (EFI_UNUSED_MEMBER *s = slots; s <= &console_out_->EnableCursor; s++)
        *s = unmodelled;
    console_out_->Mode = console_mode;
    console_mode->MaxMode = 1;

    console_in_.protocol.Reset = conin_reset;
    console_in_.protocol.ReadKeyStroke = conin_read_key;
    // The event behind WaitForKey. The key_event flag makes wait_for_event() look at the key queue
    // instead of a timer, keeps the event out of open_events() and stops close_event() from
    // closing it.
    auto key_event = std::make_unique<event_record>();
    key_event->type = EVT_NOTIFY_WAIT;
    key_event->tpl = TPL_NOTIFY;
    key_event->has_notify = true;
    key_event->key_event = true;
    // The raw address serves as the event handle and is taken before ownership moves to events_;
    // the record itself does not move.
    console_in_.protocol.WaitForKey = key_event.get();
    events_.push_back(std::move(key_event));

    path_from_text_.ConvertTextToDeviceNode = text_to_node;
    path_from_text_.ConvertTextToDevicePath = text_to_path;

    EFI_SYSTEM_TABLE *st = system_table_;
    st->Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
    st->Hdr.Revision = 0x0002001e;
    st->Hdr.HeaderSize = sizeof *st;
    st->FirmwareVendor = vendor_copy;
    st->FirmwareRevision = 0x10000;
    st->ConsoleInHandle = new_handle();
    st->ConIn = &console_in_.protocol;
    st->ConsoleOutHandle = new_handle();
    st->ConOut = console_out_;
    // Standard error shares the output console, so text written to either ends up in the same
    // captured stream, in call order.
    st->StandardErrorHandle = st->ConsoleOutHandle;
    st->StdErr = console_out_;
    st->RuntimeServices = rs;
    st->BootServices = bs;
    st->NumberOfTableEntries = 0;
    st->ConfigurationTable = config_tables_;
    // The console protocols are also attached to their handles, so that searches by protocol find
    // them as well as the pointers in the system table.
    install_protocol(st->ConsoleInHandle, EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, &console_in_.protocol);
    install_protocol(st->ConsoleOutHandle, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, console_out_);

    // Published last: if anything above throws, the shared pointers still hold their former
    // values. The globals used by the code under test are set afresh here, so an earlier test's
    // exit does not carry over.
    current_ = this;
    firmware_system_table = system_table_;
    exit_boot_services_called = false;
}

FakeFirmware::~FakeFirmware()
{
    // The sanitizer's marks belong to addresses, not to the mapping. If they stayed, whatever is
    // mapped here next would be reported as poisoned.
    unpoison(arena_base_, arena_bytes_);
    munmap(reinterpret_cast<void *>(arena_base_), arena_bytes_);
    // Cleared only if it still points at this object's table, so a value that a test put there is
    // kept.
    if (firmware_system_table == system_table_)
        firmware_system_table = nullptr;
    current_ = nullptr;
}

// Makes any touch of the range an AddressSanitizer report. Free pages and the tail of pool blocks
// are marked this way, which exposes use after free and overruns.
void FakeFirmware::poison(uint64_t start, uint64_t bytes)
{
#ifdef FAKE_FIRMWARE_ASAN
    ASAN_POISON_MEMORY_REGION(reinterpret_cast<void *>(start), bytes);
#else
    (void)start;
    (void)bytes;
#endif
}

void FakeFirmware::unpoison(uint64_t start, uint64_t bytes)
{
#ifdef FAKE_FIRMWARE_ASAN
    ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void *>(start), bytes);
#else
    (void)start;
    (void)bytes;
#endif
}

// Decides whether a call may reach its body. A true result means the body must be skipped and
// *injected returned instead.
bool FakeFirmware::enter(service s, EFI_STATUS *injected)
{
    unsigned index = static_cast<unsigned>(s);
    // Refused and failed calls are counted as well, and the first call has number 1.
    unsigned number = ++calls_[index];
    // Once ExitBootServices was called, failed or not, only GetMemoryMap and
    // ExitBootServices may follow, until one succeeds; then nothing.
    bool exit_called = calls_[static_cast<unsigned>(service::ExitBootServices)] > 0;
    // By the time ExitBootServices itself gets here its own count is already 1, so this exception
    // is also what lets the first call through.
    bool allowed = !exited_ && (s == service::GetMemoryMap || s == service::ExitBootServices);
    if (exit_called && is_boot_time(s) && !allowed) {
        violation(std::string(service_name(s)) + " called after ExitBootServices");
        *injected = EFI_UNSUPPORTED;
        return true;
    }
    // Bounds are inclusive and the first matching entry wins. The check above comes first, so a
    // planned status cannot hide a call made too late.
    for (const fault &f : faults_[index]) {
        if (number >= f.first && number <= f.last) {
            *injected = f.status;
            return true;
        }
    }
    return false;
}

EFI_STATUS FakeFirmware::leave(service s, EFI_STATUS status)
{
    unsigned index = static_cast<unsigned>(s);
    // Hooks run after the body, in the order they were added, so they see its effects and can
    // change state before the caller continues. A hook must not add another for the same service,
    // as that may move the list being walked.
    for (auto &hook : hooks_[index])
        hook(calls_[index], status);
    return status;
}

void FakeFirmware::fail_call(service s, unsigned nth, EFI_STATUS status)
{
    // Counted from now, not from the start: after 3 calls, an nth of 1 fails call 4. The body is
    // not run for that call.
    unsigned at = calls_[static_cast<unsigned>(s)] + nth;
    faults_[static_cast<unsigned>(s)].push_back({at, at, status});
}

void FakeFirmware::fail_calls_from(service s, unsigned nth, EFI_STATUS status)
{
    unsigned at = calls_[static_cast<unsigned>(s)] + nth;
    // The upper bound is the largest unsigned value, so all later calls fail too.
    faults_[static_cast<unsigned>(s)].push_back({at, ~0u, status});
}

void FakeFirmware::after_call(service s, std::function<void(unsigned, EFI_STATUS)> hook)
{
    hooks_[static_cast<unsigned>(s)].push_back(std::move(hook));
}

// ---- memory ---------------------------------------------------------------------------

void FakeFirmware::set_memory_map(const std::vector<region> &map)
{
    // Together with the next test this refuses the change while any allocation is live, because
    // allocations_ would then describe pages that the new map does not know.
    bool loader_holds = std::any_of(allocations_.begin(), allocations_.end(), [&](const allocation &a) {
        return std::find(firmware_owned_.begin(), firmware_owned_.end(), a.start) == firmware_owned_.end();
    });
    if (loader_holds || !firmware_owned_.empty())
        throw std::logic_error("set_memory_map after allocations");
    std::vector<region> sorted = map;
    // carve(), merge_free_regions() and the top-down search need the regions in address order, so
    // a test may list them in any order.
    std::sort(sorted.begin(), sorted.end(), [](const region &a, const region &b) { return a.start < b.start; });
    for (size_t i = 0; i < sorted.size(); i++) {
        const region &r = sorted[i];
        if (r.start % page != 0 || r.pages == 0)
            throw std::invalid_argument("memory map: unaligned or empty range");
        // Ranges may touch but not overlap. Two pages at 0x1000 end at 0x3000, so a range may
        // start there but not at 0x2000.
        if (i > 0 && sorted[i - 1].start + sorted[i - 1].pages * page > r.start)
            throw std::invalid_argument("memory map: overlapping ranges");
        // Free memory can be handed out and written, so it must be backed by the arena and lie
        // clear of the firmware's region. Other types may name any address, because the fake only
        // lists them.
        if (r.type == EfiConventionalMemory &&
            (r.start < firmware_region_end() || r.start + r.pages * page > arena_end()))
            throw std::invalid_argument("memory map: conventional range outside the arena");
    }
    map_ = sorted;
    // Each change to the map or the allocations is followed by this call, since
    // exit_boot_services() compares the caller's key with map_key_.
    bump_key();
}

// Takes a range out of one free region, splitting it into up to three parts. Taking 4 pages at
// 0x41002000 from 16 free pages at 0x41000000 leaves 2 free, 4 of the new type and 10 free. A
// range that is not wholly inside a single free region changes nothing and returns false.
bool FakeFirmware::carve(uint64_t start, uint64_t pages, uint32_t type)
{
    uint64_t end = start + pages * page;
    for (size_t i = 0; i < map_.size(); i++) {
        // A copy, because the erase below would leave a reference pointing at a different region.
        region r = map_[i];
        uint64_t r_end = r.start + r.pages * page;
        if (r.type != EfiConventionalMemory || start < r.start || end > r_end)
            continue;
        std::vector<region> parts;
        if (start > r.start)
            parts.push_back({EfiConventionalMemory, r.start, (start - r.start) / page, r.attribute});
        parts.push_back({type, start, pages, r.attribute});
        if (end < r_end)
            parts.push_back({EfiConventionalMemory, end, (r_end - end) / page, r.attribute});
        map_.erase(map_.begin() + i);
        map_.insert(map_.begin() + i, parts.begin(), parts.end());
        return true;
    }
    return false;
}

// The reverse of carve(): it finds the region that holds the range, whatever its type, and frees
// that part while the rest keeps its type. Free neighbours are then joined so that later large
// requests can fit again.
void FakeFirmware::give_back(uint64_t start, uint64_t pages)
{
    uint64_t end = start + pages * page;
    for (size_t i = 0; i < map_.size(); i++) {
        region r = map_[i];
        uint64_t r_end = r.start + r.pages * page;
        if (start < r.start || end > r_end)
            continue;
        std::vector<region> parts;
        if (start > r.start)
            parts.push_back({r.type, r.start, (start - r.start) / page, r.attribute});
        parts.push_back({EfiConventionalMemory, start, pages, r.attribute});
        if (end < r_end)
            parts.push_back({r.type, end, (r_end - end) / page, r.attribute});
        map_.erase(map_.begin() + i);
        map_.insert(map_.begin() + i, parts.begin(), parts.end());
        break;
    }
    merge_free_regions();
}

void FakeFirmware::merge_free_regions()
{
    // The index does not move after a merge, so the grown region is compared with its next
    // neighbour too: free runs of 2, 4 and 10 pages become one of 16. Regions with different
    // attributes stay apart.
    for (size_t i = 1; i < map_.size();) {
        region &a = map_[i - 1];
        const region &b = map_[i];
        if (a.type == EfiConventionalMemory && b.type == EfiConventionalMemory && a.attribute == b.attribute &&
            a.start + a.pages * page == b.start) {
            a.pages += b.pages;
            map_.erase(map_.begin() + i);
        } else {
            i++;
        }
    }
}

// Chooses a start for a request but changes nothing. max_end is exclusive, and the first region
// that fits in the direction of the search wins.
bool FakeFirmware::find_fit(uint64_t pages, uint64_t max_end, uint64_t *start) const
{
    uint64_t bytes = pages * page;
    auto fits = [&](const region &r, uint64_t *at) {
        if (r.type != EfiConventionalMemory)
            return false;
        // The region is clipped to the limit first. One that lies wholly above it then ends before
        // its own start and fails the next test.
        uint64_t r_end = std::min(r.start + r.pages * page, max_end);
        if (r_end < r.start + bytes)
            return false;
        *at = from_top_ ? (r_end - bytes) & ~(page - 1) : r.start;
        return *at >= r.start;
    };
    // The map is sorted, so walking it backwards gives the highest fitting address. From 16 free
    // pages at 0x41000000, a request for 4 gets 0x4100c000 from the top and 0x41000000 from the
    // bottom.
    if (from_top_) {
        for (auto r = map_.rbegin(); r != map_.rend(); ++r)
            if (fits(*r, start))
                return true;
    } else {
        for (const region &r : map_)
            if (fits(r, start))
                return true;
    }
    return false;
}

EFI_STATUS FakeFirmware::allocate_pages(EFI_ALLOCATE_TYPE type, uint32_t memory_type, UINTN pages,
                                        EFI_PHYSICAL_ADDRESS *memory, bool pool, uint64_t pool_size,
                                        bool firmware_owned)
{
    if (memory == nullptr || pages == 0 || type > AllocateAddress)
        return EFI_INVALID_PARAMETER;
    // Free and persistent memory cannot be requested as a type. Values from EfiMaxMemoryType up to
    // 0x6fffffff are reserved; those from 0x70000000 are left to vendors and operating systems and
    // are accepted.
    if (memory_type == EfiConventionalMemory || memory_type == EfiPersistentMemory ||
        (memory_type >= EfiMaxMemoryType && memory_type < 0x70000000u))
        return EFI_INVALID_PARAMETER;
    // At most 1048576 pages pass, so the multiplications by the page size below cannot overflow.
    if (pages > (four_gib / page))
        return EFI_OUT_OF_RESOURCES;
    uint64_t start;
    if (type == AllocateAddress) {
        start = *memory;
        // An exact address succeeds only if the whole range is free at this moment; carve() makes
        // that check and the change in one step.
        if (start % page != 0 || !carve(start, pages, memory_type))
            return EFI_NOT_FOUND;
    } else {
        uint64_t max_end = four_gib;
        // *memory is the highest address the range may use, inclusive, hence the + 1. 0x41ffffff
        // gives a limit of 0x42000000, while 0x41fffffe rounds down to 0x41fff000. Larger values
        // keep the 4 GiB limit, which also avoids overflow for an all-ones address.
        if (type == AllocateMaxAddress && *memory < four_gib - 1)
            max_end = ((*memory + 1) / page) * page;
        if (!find_fit(pages, max_end, &start))
            return EFI_OUT_OF_RESOURCES;
        // The result needs no check: find_fit() has just returned a range inside one free region.
        carve(start, pages, memory_type);
    }
    // Must come before the fill, which would otherwise be reported as a write to poisoned memory.
    unpoison(start, pages * page);
    std::memset(reinterpret_cast<void *>(start), fresh_memory_byte, pages * page);
    allocations_.push_back({start, pages, memory_type, pool, pool_size});
    // Marked by start address, so that the live_* queries leave out blocks a test allocated for
    // the firmware side.
    if (firmware_owned)
        firmware_owned_.push_back(start);
    bump_key();
    *memory = start;
    return EFI_SUCCESS;
}

// Frees all or part of one page allocation. Freeing 2 pages from the third page on of an 8-page
// range leaves two allocations, of 2 and 4 pages.
EFI_STATUS FakeFirmware::free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages)
{
    uint64_t end = memory + pages * page;
    for (size_t i = 0; i < allocations_.size(); i++) {
        allocation a = allocations_[i];
        uint64_t a_end = a.start + a.pages * page;
        // Pool blocks never match, so passing one here is a violation, as is a page count of zero
        // or a range that spans two allocations.
        if (a.pool || memory < a.start || end > a_end || pages == 0)
            continue;
        if (memory % page != 0)
            return EFI_INVALID_PARAMETER;
        allocations_.erase(allocations_.begin() + i);
        if (memory > a.start)
            allocations_.push_back({a.start, (memory - a.start) / page, a.type, false, 0});
        if (end < a_end)
            allocations_.push_back({end, (a_end - end) / page, a.type, false, 0});
        give_back(memory, pages);
        poison(memory, pages * page);
        bump_key();
        return EFI_SUCCESS;
    }
    violation("FreePages of pages not allocated with AllocatePages");
    return EFI_NOT_FOUND;
}

EFI_STATUS FakeFirmware::get_memory_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *descriptor_size,
                                        uint32_t *version)
{
    if (size == nullptr)
        return EFI_INVALID_PARAMETER;
    UINTN needed = map_.size() * descriptor_size_;
    // Descriptor size and version are reported even if the buffer turns out too small, so the
    // caller can size its next attempt.
    if (descriptor_size)
        *descriptor_size = descriptor_size_;
    if (version)
        *version = EFI_MEMORY_DESCRIPTOR_VERSION;
    // This comes before the null checks, which is why probing with size 0 and a null map works.
    // With 5 regions and 48-byte slots it reports 240. The key is written only on success.
    if (*size < needed) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (map == nullptr || key == nullptr || descriptor_size == nullptr || version == nullptr)
        return EFI_INVALID_PARAMETER;
    uint8_t *out = reinterpret_cast<uint8_t *>(map);
    for (const region &r : map_) {
        std::memset(out, descriptor_padding_byte, descriptor_size_);
        EFI_MEMORY_DESCRIPTOR d{};
        d.Type = r.type;
        d.PhysicalStart = r.start;
        d.VirtualStart = 0;
        d.NumberOfPages = r.pages;
        d.Attribute = r.attribute;
        // Copied rather than written through a pointer, because slots follow the configured size
        // and need not be aligned for the structure.
        std::memcpy(out, &d, sizeof d);
        out += descriptor_size_;
    }
    *size = needed;
    *key = map_key_;
    return EFI_SUCCESS;
}

// Each block gets pages of its own, at least one, and starts on a page boundary. For 100 bytes,
// the other 3996 of the page are poisoned, so even a one-byte overrun is caught under
// AddressSanitizer.
EFI_STATUS FakeFirmware::allocate_pool(uint32_t type, UINTN size, void **buffer, bool firmware_owned)
{
    if (buffer == nullptr)
        return EFI_INVALID_PARAMETER;
    uint64_t pages = std::max<uint64_t>(1, pages_for(size));
    EFI_PHYSICAL_ADDRESS at = 0;
    EFI_STATUS status = allocate_pages(AllocateAnyPages, type, pages, &at, true, size, firmware_owned);
    if (EFI_ERROR(status))
        return status;
    // Only the block itself may be touched.
    poison(at + size, pages * page - size);
    *buffer = reinterpret_cast<void *>(static_cast<uintptr_t>(at));
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::free_pool(void *buffer)
{
    uint64_t at = reinterpret_cast<uintptr_t>(buffer);
    for (size_t i = 0; i < allocations_.size(); i++) {
        allocation a = allocations_[i];
        // Only the exact start of a live pool block matches. A second free, a pointer into the
        // middle or a page allocation falls through to the violation.
        if (!a.pool || a.start != at)
            continue;
        allocations_.erase(allocations_.begin() + i);
        // The ownership mark goes with the block; if it stayed, a later loader allocation at the
        // same address would be hidden from live_allocations().
        auto owned = std::find(firmware_owned_.begin(), firmware_owned_.end(), a.start);
        if (owned != firmware_owned_.end())
            firmware_owned_.erase(owned);
        give_back(a.start, a.pages);
        poison(a.start, a.pages * page);
        bump_key();
        return EFI_SUCCESS;
    }
    char text[96];
    std::snprintf(text, sizeof text, "FreePool of %p, which is no pool block", buffer);
    violation(text);
    return EFI_INVALID_PARAMETER;
}

// For setting up firmware-side data in a test. The block does not count as the loader's and the
// call does not pass through run(), so call counts and planned faults are unaffected. It throws
// when memory runs out.
void *FakeFirmware::firmware_alloc(uint64_t bytes, uint32_t type)
{
    void *p = nullptr;
    if (EFI_ERROR(allocate_pool(type, bytes, &p, true)))
        throw std::runtime_error("fake firmware: arena full");
    return p;
}

// Leaves out firmware-owned blocks, so after a correct cleanup the result shows only what the
// loader meant to keep. Entries are copies in address order.
std::vector<allocation> FakeFirmware::live_allocations() const
{
    std::vector<allocation> out;
    for (const allocation &a : allocations_)
        if (std::find(firmware_owned_.begin(), firmware_owned_.end(), a.start) == firmware_owned_.end())
            out.push_back(a);
    std::sort(out.begin(), out.end(), [](const allocation &a, const allocation &b) { return a.start < b.start; });
    return out;
}

std::vector<allocation> FakeFirmware::live_pool_blocks() const
{
    std::vector<allocation> out;
    for (const allocation &a : live_allocations())
        if (a.pool)
            out.push_back(a);
    return out;
}

std::vector<allocation> FakeFirmware::live_page_ranges() const
{
    std::vector<allocation> out;
    for (const allocation &a : live_allocations())
        if (!a.pool)
            out.push_back(a);
    return out;
}

size_t FakeFirmware::live_pool_count(uint32_t type) const
{
    size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const allocation &a : live_pool_blocks())
        n += a.type == type;
    return n;
}

uint64_t FakeFirmware::live_pages(uint32_t type) const
{
    uint64_t n = 0;
    for (const allocation &a : live_page_ranges())
        if (a.type == type)
            n += a.pages;
    return n;
}

// Also finds firmware-owned blocks. The pointer refers to the internal list, so use it before the
// next allocation or free.
const allocation *FakeFirmware::pool_block(const void *address) const
{
    uint64_t at = reinterpret_cast<uintptr_t>(address);
    for (const allocation &a : allocations_)
        if (a.pool && a.start == at)
            return &a;
    return nullptr;
}

// ---- configuration tables ----------------------------------------------------------------

EFI_STATUS FakeFirmware::install_configuration_table(const EFI_GUID *guid, void *table)
{
    if (guid == nullptr)
        return EFI_INVALID_PARAMETER;
    // A reference to the count inside the system table, so changes show at once to a loader that
    // reads the table.
    UINTN &n = system_table_->NumberOfTableEntries;
    for (UINTN i = 0; i < n; i++) {
        if (!same_guid(config_tables_[i].VendorGuid, *guid))
            continue;
        if (table != nullptr) {
            config_tables_[i].VendorTable = table;
        } else {
            // Closes the gap so that entries stay contiguous. Removing index 1 of 4 moves 2
            // entries; removing the last moves none.
            std::memmove(&config_tables_[i], &config_tables_[i + 1], (n - i - 1) * sizeof config_tables_[0]);
            n--;
        }
        return EFI_SUCCESS;
    }
    if (table == nullptr)
        return EFI_NOT_FOUND;
    // Reached only for a new GUID, so replacing or removing an entry still works when the table is
    // full.
    if (n == config_table_capacity)
        return EFI_OUT_OF_RESOURCES;
    config_tables_[n].VendorGuid = *guid;
    config_tables_[n].VendorTable = table;
    n++;
    return EFI_SUCCESS;
}

void *FakeFirmware::config_table(const EFI_GUID &guid) const
{
    for (UINTN i = 0; i < system_table_->NumberOfTableEntries; i++)
        if (same_guid(config_tables_[i].VendorGuid, guid))
            return config_tables_[i].VendorTable;
    return nullptr;
}

void FakeFirmware::add_config_table(const EFI_GUID &guid, void *table)
{
    // A null table is a removal, so this throws if the GUID is not present.
    if (EFI_ERROR(install_configuration_table(&guid, table)))
        throw std::logic_error("add_config_table failed");
}

// ---- variables ------------------------------------------------------------------------------

void FakeFirmware::set_variable(const std::u16string &name, const EFI_GUID &guid, uint32_t attributes,
                                const std::vector<uint8_t> &data)
{
    // The direct way in for tests: it overwrites any earlier value, skips the argument checks and
    // is not listed in set_variable_calls_.
    variables_[{name, guid_key(guid)}] = {attributes, data};
}

const variable *FakeFirmware::get_variable(const std::u16string &name, const EFI_GUID &guid) const
{
    auto found = variables_.find({name, guid_key(guid)});
    return found == variables_.end() ? nullptr : &found->second;
}

EFI_STATUS FakeFirmware::get_variable(const CHAR16 *name, const EFI_GUID *guid, uint32_t *attributes, UINTN *size,
                                      void *data)
{
    if (name == nullptr || guid == nullptr || size == nullptr)
        return EFI_INVALID_PARAMETER;
    auto found = variables_.find({std::u16string(name), guid_key(*guid)});
    if (found == variables_.end())
        return EFI_NOT_FOUND;
    const variable &v = found->second;
    // Size and contents are checked before anything is copied, so on a short buffer the caller
    // learns only the size; the attributes are not written.
    if (*size < v.data.size()) {
        *size = v.data.size();
        return EFI_BUFFER_TOO_SMALL;
    }
    if (data == nullptr && !v.data.empty())
        return EFI_INVALID_PARAMETER;
    if (!v.data.empty())
        std::memcpy(data, v.data.data(), v.data.size());
    *size = v.data.size();
    if (attributes)
        *attributes = v.attributes;
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::set_variable_service(const CHAR16 *name, const EFI_GUID *guid, uint32_t attributes,
                                              UINTN size, const void *data)
{
    if (name == nullptr || guid == nullptr || name[0] == 0 || (size != 0 && data == nullptr))
        return EFI_INVALID_PARAMETER;
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    std::vector<uint8_t> copy(bytes, bytes + (data ? size : 0));
    // Logged once the arguments are valid and before the outcome is known, so attempts to delete a
    // missing variable are included.
    set_variable_calls_.push_back({std::u16string(name), *guid, attributes, copy});
    auto key = std::make_pair(std::u16string(name), guid_key(*guid));
    // Following UEFI, an empty value or zero attributes deletes the variable instead of storing
    // it.
    if (size == 0 || attributes == 0) {
        if (variables_.erase(key) == 0)
            return EFI_NOT_FOUND;
        return EFI_SUCCESS;
    }
    variables_[key] = {attributes, copy};
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::set_virtual_address_map(UINTN size, UINTN descriptor_size, uint32_t version,
                                                 EFI_MEMORY_DESCRIPTOR *map)
{
    // Every call is recorded with the raw bytes of the map, whatever status follows, so a test can
    // examine the descriptors with the caller's own step size.
    virtual_map_call call{size, descriptor_size, version, {}};
    if (map != nullptr) {
        const uint8_t *b = reinterpret_cast<const uint8_t *>(map);
        call.descriptors.assign(b, b + size);
    }
    // Must be read before the push below, or it would always be true. Earlier calls count even if
    // they failed, so only the first one can succeed.
    bool again = !virtual_map_calls_.empty();
    virtual_map_calls_.push_back(std::move(call));
    if (!exited_) {
        violation("SetVirtualAddressMap before ExitBootServices");
        return EFI_UNSUPPORTED;
    }
    if (again)
        return EFI_UNSUPPORTED;
    if (map == nullptr || descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR) || version != EFI_MEMORY_DESCRIPTOR_VERSION)
        return EFI_INVALID_PARAMETER;
    return EFI_SUCCESS;
}

// ---- console ------------------------------------------------------------------------------------

EFI_STATUS FakeFirmware::output_string(const CHAR16 *text)
{
    if (text == nullptr)
        return EFI_INVALID_PARAMETER;
    std::u16string piece(text);
    // The text is kept both joined and call by call, so a test can check the whole output as well
    // as how it was split.
    console_units_ += piece;
    console_pieces_.push_back(std::move(piece));
    return EFI_SUCCESS;
}

void FakeFirmware::clear_console()
{
    console_units_.clear();
    console_pieces_.clear();
}

void FakeFirmware::queue_key(CHAR16 unicode, uint16_t scan, uint64_t delay_100ns)
{
    // The arrival time is absolute on the virtual clock. Only the front of the queue is ever
    // examined, so a key queued behind a slower one waits for it.
    console_in_.keys.push_back({{scan, unicode}, now_ + delay_100ns});
}

bool FakeFirmware::key_ready() const { return !console_in_.keys.empty() && console_in_.keys.front().arrival <= now_; }

EFI_STATUS FakeFirmware::read_key_stroke(EFI_INPUT_KEY *key)
{
    if (key == nullptr)
        return EFI_INVALID_PARAMETER;
    if (!key_ready())
        return EFI_NOT_READY;
    *key = console_in_.keys.front().key;
    console_in_.keys.pop_front();
    return EFI_SUCCESS;
}

// ---- events and time -------------------------------------------------------------------------------

const FakeFirmware::event_record *FakeFirmware::event(EFI_EVENT e) const
{
    // Compares addresses without following the caller's pointer. Closed records stay in events_,
    // so their addresses are not reused and a stale event cannot be mistaken for a new one.
    for (const auto &r : events_)
        if (r.get() == e && !r->closed)
            return r.get();
    return nullptr;
}

size_t FakeFirmware::open_events() const
{
    return std::count_if(events_.begin(), events_.end(), [](const auto &e) { return !e->closed && !e->key_event; });
}

EFI_STATUS FakeFirmware::create_event(uint32_t type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, EFI_EVENT *event_out)
{
    if (event_out == nullptr)
        return EFI_INVALID_PARAMETER;
    if ((type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != 0 && notify == nullptr)
        return EFI_INVALID_PARAMETER;
    auto e = std::make_unique<event_record>();
    e->type = type;
    e->tpl = tpl;
    e->has_notify = notify != nullptr;
    *event_out = e.get();
    events_.push_back(std::move(e));
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::set_timer(EFI_EVENT e, EFI_TIMER_DELAY type, uint64_t time)
{
    // event() is const and returns a const record; the records themselves are not const, so the
    // cast may be used to change them.
    event_record *r = const_cast<event_record *>(event(e));
    if (r == nullptr || (r->type & EVT_TIMER) == 0 || type > TimerRelative)
        return EFI_INVALID_PARAMETER;
    // Logged only for valid requests, cancellations included.
    set_timer_requests.push_back(time);
    r->signalled = false;
    if (type == TimerCancel) {
        r->timer_set = false;
        return EFI_SUCCESS;
    }
    r->timer_set = true;
    // Stored as an absolute time. A period of 0 marks a timer that fires once.
    r->trigger = now_ + time;
    r->period = type == TimerPeriodic ? time : 0;
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::wait_for_event(UINTN count, EFI_EVENT *events, UINTN *index)
{
    if (count == 0 || events == nullptr || index == nullptr)
        return EFI_INVALID_PARAMETER;
    for (;;) {
        // Collects the earliest time at which one of the events can become ready; the all-ones
        // value means there is none so far.
        uint64_t next = ~0ull;
        for (UINTN i = 0; i < count; i++) {
            event_record *r = const_cast<event_record *>(event(events[i]));
            if (r == nullptr)
                return EFI_INVALID_PARAMETER;
            if (r->key_event) {
                // Waiting does not consume the key. The event stays ready until read_key_stroke()
                // takes the key from the queue.
                if (key_ready()) {
                    *index = i;
                    return EFI_SUCCESS;
                }
                if (!console_in_.keys.empty())
                    next = std::min(next, console_in_.keys.front().arrival);
                continue;
            }
            // Events are examined in array order, so when several are ready the lowest index wins.
            if (r->signalled || (r->timer_set && r->trigger <= now_)) {
                r->signalled = false;
                // A periodic timer restarts from the current time, not from its old trigger, so
                // ticks missed during a long stall do not pile up. One that fires once is
                // disarmed.
                if (r->timer_set && r->period != 0)
                    r->trigger = now_ + r->period;
                else
                    r->timer_set = false;
                *index = i;
                return EFI_SUCCESS;
            }
            if (r->timer_set)
                next = std::min(next, r->trigger);
        }
        // Nothing here can ever become ready, so the wait is ended with an error rather than
        // hanging the test.
        if (next == ~0ull) {
            violation("WaitForEvent would wait forever");
            return EFI_UNSUPPORTED;
        }
        // Jumps straight to the next moment of interest. With the clock at 0, a timer at 50000 and
        // a key at 20000, the first pass moves it to 20000 and the second returns the key's index.
        // Whatever was not ready lies in the future, so the clock moves forward each time.
        now_ = next;
    }
}

EFI_STATUS FakeFirmware::close_event(EFI_EVENT e)
{
    event_record *r = const_cast<event_record *>(event(e));
    if (r == nullptr || r->key_event) {
        violation("CloseEvent of an event that is not open");
        return EFI_INVALID_PARAMETER;
    }
    // The record is kept, so later use of the same handle is recognised as invalid.
    r->closed = true;
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::stall(UINTN microseconds)
{
    stalled_us_ += microseconds;
    // Microseconds become 100 ns units: 1000 give 10000. Timers and queued keys therefore come due
    // during a stall as well.
    now_ += static_cast<uint64_t>(microseconds) * 10;
    return EFI_SUCCESS;
}

// ---- handles and protocols -----------------------------------------------------------------------

EFI_HANDLE FakeFirmware::new_handle()
{
    // The record's address is the handle. Each record is allocated on its own, so handles stay
    // valid as the list grows.
    handles_.push_back(std::make_unique<handle_record>());
    return handles_.back().get();
}

// Only compares addresses, so an invalid handle value from the caller is never dereferenced.
FakeFirmware::handle_record *FakeFirmware::find_handle(EFI_HANDLE handle) const
{
    for (const auto &h : handles_)
        if (h.get() == handle)
            return h.get();
    return nullptr;
}

void FakeFirmware::install_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface)
{
    handle_record *h = find_handle(handle);
    if (h == nullptr)
        throw std::invalid_argument("install_protocol: unknown handle");
    // A handle has at most one interface for each GUID; installing again replaces the pointer in
    // place.
    for (auto &p : h->protocols) {
        if (same_guid(p.first, guid)) {
            p.second = interface;
            return;
        }
    }
    h->protocols.emplace_back(guid, interface);
}

void FakeFirmware::uninstall_protocol(EFI_HANDLE handle, const EFI_GUID &guid)
{
    handle_record *h = find_handle(handle);
    // Unlike installing, removing from an unknown handle is quietly ignored, as is removing a
    // protocol that is not there.
    if (h == nullptr)
        return;
    h->protocols.erase(std::remove_if(h->protocols.begin(), h->protocols.end(),
                                      [&](const auto &p) { return same_guid(p.first, guid); }),
                       h->protocols.end());
}

void FakeFirmware::install_device_path(EFI_HANDLE handle, const std::vector<uint8_t> &path)
{
    handle_record *h = find_handle(handle);
    if (h == nullptr)
        throw std::invalid_argument("install_device_path: unknown handle");
    // The handle keeps its own copy and the protocol points into it. Replacing a path may move the
    // bytes, so the protocol has to be installed again right after. The path must finish with an
    // end node, since path_length() walks it.
    h->device_path = path;
    install_protocol(handle, EFI_DEVICE_PATH_PROTOCOL_GUID, h->device_path.data());
}

EFI_STATUS FakeFirmware::handle_protocol(EFI_HANDLE handle, const EFI_GUID *guid, void **interface)
{
    handle_record *h = find_handle(handle);
    if (h == nullptr || guid == nullptr || interface == nullptr)
        return EFI_INVALID_PARAMETER;
    for (auto &p : h->protocols) {
        if (same_guid(p.first, *guid)) {
            *interface = p.second;
            return EFI_SUCCESS;
        }
    }
    *interface = nullptr;
    return EFI_UNSUPPORTED;
}

EFI_STATUS FakeFirmware::locate_handle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid, UINTN *size,
                                       EFI_HANDLE *buffer)
{
    if (size == nullptr || (type == ByProtocol && guid == nullptr))
        return EFI_INVALID_PARAMETER;
    // That leaves searches by registration, which have no model here.
    if (type != ByProtocol && type != AllHandles)
        return EFI_UNSUPPORTED;
    std::vector<EFI_HANDLE> found;
    for (const auto &h : handles_) {
        bool match = type == AllHandles || std::any_of(h->protocols.begin(), h->protocols.end(),
                                                       [&](const auto &p) { return same_guid(p.first, *guid); });
        if (match)
            found.push_back(h.get());
    }
    // Checked before the size, so a search with no result gives EFI_NOT_FOUND rather than asking
    // for a buffer.
    if (found.empty())
        return EFI_NOT_FOUND;
    UINTN needed = found.size() * sizeof(EFI_HANDLE);
    if (*size < needed) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (buffer == nullptr)
        return EFI_INVALID_PARAMETER;
    // Handles are returned in the order they were created, which a test can rely on when it checks
    // which device is picked.
    std::memcpy(buffer, found.data(), needed);
    *size = needed;
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::locate_protocol(const EFI_GUID *guid, void **interface)
{
    if (guid == nullptr || interface == nullptr)
        return EFI_INVALID_PARAMETER;
    // With several providers, the handle created first wins.
    for (const auto &h : handles_) {
        for (const auto &p : h->protocols) {
            if (same_guid(p.first, *guid)) {
                *interface = p.second;
                return EFI_SUCCESS;
            }
        }
    }
    *interface = nullptr;
    return EFI_NOT_FOUND;
}

// Finds the handle that has the protocol and whose device path is the longest prefix of the wanted
// one. On success *path moves past the matched part, inside the caller's buffer: for a 20-byte
// vendor node followed by a file node, a handle holding just the vendor node leaves *path at
// offset 20. An exact match leaves it at the end node.
EFI_STATUS FakeFirmware::locate_device_path(const EFI_GUID *guid, EFI_DEVICE_PATH_PROTOCOL **path,
                                            EFI_HANDLE *device)
{
    if (guid == nullptr || path == nullptr || *path == nullptr || device == nullptr)
        return EFI_INVALID_PARAMETER;
    const uint8_t *wanted = reinterpret_cast<const uint8_t *>(*path);
    uint64_t wanted_length = path_length(*path, false);
    handle_record *best = nullptr;
    uint64_t best_length = 0;
    for (const auto &h : handles_) {
        if (h->device_path.empty())
            continue;
        bool has = std::any_of(h->protocols.begin(), h->protocols.end(),
                               [&](const auto &p) { return same_guid(p.first, *guid); });
        if (!has)
            continue;
        uint64_t length =
            path_length(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(h->device_path.data()), false);
        // The length test comes first so that the comparison stays within the wanted path. End
        // nodes are left out of both lengths, as they would never match in a prefix.
        if (length > wanted_length || std::memcmp(h->device_path.data(), wanted, length) != 0)
            continue;
        // The match must end on a node boundary of the wanted path.
        uint64_t at = 0;
        while (at < length)
            at += wanted[at + 2] | (wanted[at + 3] << 8);
        if (at != length)
            continue;
        // A strict comparison, so among equal lengths the handle created first is kept. The null
        // test lets a path of length 0 match when nothing better exists.
        if (best == nullptr || length > best_length) {
            best = h.get();
            best_length = length;
        }
    }
    if (best == nullptr)
        return EFI_NOT_FOUND;
    *device = best;
    *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(wanted + best_length));
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::disconnect_controller(EFI_HANDLE controller)
{
    if (find_handle(controller) == nullptr)
        return EFI_INVALID_PARAMETER;
    // Only recorded; the handle keeps its protocols.
    disconnected_controllers.push_back(controller);
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::exit_boot_services(EFI_HANDLE image, UINTN key)
{
    // The key must be the one from the current map: an allocation after GetMemoryMap makes it
    // stale, and the caller has to fetch the map again and retry.
    EFI_STATUS status = key == map_key_ ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
    exit_calls_.push_back({image, key, status});
    if (status == EFI_SUCCESS)
        exited_ = true;
    return status;
}

EFI_DEVICE_PATH_PROTOCOL *FakeFirmware::convert_text_to_device_path(const CHAR16 *text)
{
    if (text == nullptr)
        return nullptr;
    // No text is parsed: a test registers each string with the bytes it should produce, and
    // anything else counts as a failed conversion.
    auto found = text_device_paths.find(std::u16string(text));
    if (found == text_device_paths.end())
        return nullptr;
    void *copy;
    // The caller owns the copy and must free it with FreePool. A full arena looks the same as an
    // unknown text.
    if (EFI_ERROR(allocate_pool(EfiBootServicesData, found->second.size(), &copy, false)))
        return nullptr;
    std::memcpy(copy, found->second.data(), found->second.size());
    return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(copy);
}

EFI_HANDLE FakeFirmware::add_loaded_image(const std::u16string &load_options, EFI_HANDLE device, bool nul_terminated)
{
    auto record = std::make_unique<loaded_image_record>();
    std::memset(&record->protocol, 0, sizeof record->protocol);
    const uint8_t *b = reinterpret_cast<const uint8_t *>(load_options.c_str());
    // Sizes are in bytes: "ab" gives 6 with the terminator and 4 without, so a test can present
    // options of either form.
    record->options.assign(b, b + 2 * (load_options.size() + (nul_terminated ? 1 : 0)));
    record->protocol.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
    record->protocol.SystemTable = system_table_;
    record->protocol.DeviceHandle = device;
    record->protocol.LoadOptionsSize = static_cast<UINT32>(record->options.size());
    // Points into the record's own buffer. The record stays on the heap when its owner moves into
    // loaded_images_, so the pointer holds. Only an empty, unterminated text gives null.
    record->protocol.LoadOptions = record->options.empty() ? nullptr : record->options.data();
    record->protocol.ImageCodeType = EfiLoaderCode;
    record->protocol.ImageDataType = EfiLoaderData;
    EFI_HANDLE handle = new_handle();
    install_protocol(handle, EFI_LOADED_IMAGE_PROTOCOL_GUID, &record->protocol);
    loaded_images_.push_back(std::move(record));
    return handle;
}

EFI_LOADED_IMAGE_PROTOCOL *FakeFirmware::loaded_image(EFI_HANDLE image)
{
    // handle_protocol() leaves the pointer untouched for an unknown handle, so starting from null
    // makes that case return null.
    void *interface = nullptr;
    handle_protocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface);
    return static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(interface);
}

// Replaces the options with arbitrary bytes, for instance an odd count that is no whole number of
// 16-bit characters. If the image is unknown, nothing matches and nothing changes.
void FakeFirmware::set_raw_load_options(EFI_HANDLE image, const std::vector<uint8_t> &bytes)
{
    EFI_LOADED_IMAGE_PROTOCOL *li = loaded_image(image);
    for (auto &r : loaded_images_) {
        if (&r->protocol == li) {
            // The assignment may move the buffer, so size and pointer are refreshed after it. A
            // LoadOptions pointer read earlier is no longer valid.
            r->options = bytes;
            li->LoadOptionsSize = static_cast<UINT32>(bytes.size());
            li->LoadOptions = bytes.empty() ? nullptr : r->options.data();
        }
    }
}

// A new handle for a protocol fake, reported to the caller when asked.
static EFI_HANDLE place(FakeFirmware *f, EFI_HANDLE *out)
{
    EFI_HANDLE h = f->new_handle();
    if (out)
        *out = h;
    return h;
}

// Creates a display without any modes; set_modes() must be called before a mode can be queried or
// set. The reference stays valid as long as the firmware object, because each fake has its own
// heap allocation.
fake_gop &FakeFirmware::add_gop(EFI_HANDLE *handle)
{
    auto g = std::make_unique<fake_gop>();
    std::memset(&g->protocol, 0, sizeof g->protocol);
    g->protocol.QueryMode = gop_query_mode;
    g->protocol.SetMode = gop_set_mode;
    g->protocol.Blt = reinterpret_cast<void *>(&unmodelled_service);
    // The protocol points into the same heap object, which does not move when gops_ takes
    // ownership.
    g->protocol.Mode = &g->mode;
    g->mode.Info = &g->current_info;
    g->mode.SizeOfInfo = sizeof g->current_info;
    install_protocol(place(this, handle), EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &g->protocol);
    gops_.push_back(std::move(g));
    return *gops_.back();
}

fake_file_system &FakeFirmware::add_file_system(EFI_HANDLE *handle)
{
    auto v = std::make_unique<fake_file_system>();
    v->protocol.Revision = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION;
    v->protocol.OpenVolume = fs_open_volume;
    install_protocol(place(this, handle), EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &v->protocol);
    file_systems_.push_back(std::move(v));
    return *file_systems_.back();
}

fake_load_file2 &FakeFirmware::add_initrd_provider(const std::vector<uint8_t> &data, EFI_HANDLE *handle)
{
    auto l = std::make_unique<fake_load_file2>();
    l->protocol.LoadFile = load_file;
    l->data = data;
    EFI_HANDLE h = place(this, handle);
    install_protocol(h, EFI_LOAD_FILE2_PROTOCOL_GUID, &l->protocol);
    // The vendor media path is what a loader searches for with LocateDevicePath to find the
    // provider, so the handle needs both this path and the LoadFile2 protocol.
    install_device_path(h, device_path::join({device_path::vendor_media(TAVRO_EFI_INITRD_MEDIA_GUID), device_path::end()}));
    load_files_.push_back(std::move(l));
    return *load_files_.back();
}

fake_rng &FakeFirmware::add_rng(EFI_HANDLE *handle)
{
    auto r = std::make_unique<fake_rng>();
    r->protocol.GetInfo = rng_get_info;
    r->protocol.GetRNG = rng_get_rng;
    // The order matters: the first entry is used when a caller names no algorithm.
    r->algorithms = {EFI_RNG_ALGORITHM_SP800_90_CTR_256_GUID, EFI_RNG_ALGORITHM_RAW};
    install_protocol(place(this, handle), EFI_RNG_PROTOCOL_GUID, &r->protocol);
    rngs_.push_back(std::move(r));
    return *rngs_.back();
}

fake_tcg2 &FakeFirmware::add_tcg2(EFI_HANDLE *handle)
{
    auto t = std::make_unique<fake_tcg2>();
    std::memset(&t->protocol, 0, sizeof t->protocol);
    t->protocol.GetCapability = tcg2_get_capability;
    t->protocol.GetEventLog = tcg2_get_event_log;
    t->protocol.HashLogExtendEvent = tcg2_hash_log_extend_event;
    void *unmodelled = reinterpret_cast<void *>(&unmodelled_service);
    // Functions without a model return EFI_UNSUPPORTED through the shared stub.
    t->protocol.SubmitCommand = t->protocol.GetActivePcrBanks = t->protocol.SetActivePcrBanks =
        t->protocol.GetResultOfSetActivePcrBanks = unmodelled;
    t->capability.Size = sizeof t->capability;
    t->capability.StructureVersion = {1, 1};
    t->capability.ProtocolVersion = {1, 1};
    t->capability.TPMPresentFlag = 1;
    // Copied once, here. A test that changes supported_formats later has to update the capability
    // too if the two are to agree.
    t->capability.SupportedEventLogs = t->supported_formats;
    install_protocol(place(this, handle), EFI_TCG2_PROTOCOL_GUID, &t->protocol);
    tcg2s_.push_back(std::move(t));
    return *tcg2s_.back();
}

fake_pci_io &FakeFirmware::add_pci_io(EFI_HANDLE *handle)
{
    auto p = std::make_unique<fake_pci_io>();
    void *unmodelled = reinterpret_cast<void *>(&unmodelled_service);
    EFI_UNUSED_MEMBER *slots = reinterpret_cast<EFI_UNUSED_MEMBER *>(&p->protocol);
    // Everything in front of RomSize is a function pointer, nested read and write pairs included,
    // so the default fill stops there. The modelled functions must be assigned afterwards.
    for (size_t i = 0; i < offsetof(EFI_PCI_IO_PROTOCOL, RomSize) / sizeof(void *); i++)
        slots[i] = unmodelled;
    p->protocol.Pci.Read = pci_read;
    p->protocol.Pci.Write = pci_write;
    p->protocol.GetLocation = pci_get_location;
    p->protocol.RomSize = 0;
    p->protocol.RomImage = nullptr;
    install_protocol(place(this, handle), EFI_PCI_IO_PROTOCOL_GUID, &p->protocol);
    pci_ios_.push_back(std::move(p));
    return *pci_ios_.back();
}

fake_memory_attribute &FakeFirmware::add_memory_attribute(EFI_HANDLE *handle)
{
    auto m = std::make_unique<fake_memory_attribute>();
    m->protocol.GetMemoryAttributes = mem_get_attributes;
    m->protocol.SetMemoryAttributes = mem_set_attributes;
    m->protocol.ClearMemoryAttributes = mem_clear_attributes;
    install_protocol(place(this, handle), EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &m->protocol);
    memory_attributes_.push_back(std::move(m));
    return *memory_attributes_.back();
}

void FakeFirmware::add_device_path_from_text(EFI_HANDLE *handle)
{
    // All handles share the one converter object. Its results come from text_device_paths, so
    // there is no separate fake to return.
    install_protocol(place(this, handle), EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, &path_from_text_);
}

} // namespace fake
