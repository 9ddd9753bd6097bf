#include "tpm.h"

#include "config_tables.h"
#include "firmware.h"
#include "log.h"
#include "string_routines.h"

const measured_event_kind measured_event_kinds[MEASURED_EVENT_KIND_COUNT] = {
    {9, 0x8F3B22EC, 13, "Tavro initrd"},
    {9, 0x8F3B22ED, 26, "LOADED_IMAGE::LoadOptions"},
};

namespace {

// Words in the firmware's log carry no alignment.
uint16_t read16(uintptr_t address)
{
    uint16_t value;
    memcpy(&value, reinterpret_cast<const void *>(address), sizeof(value));
    return value;
}

uint32_t read32(uintptr_t address)
{
    uint32_t value;
    memcpy(&value, reinterpret_cast<const void *>(address), sizeof(value));
    return value;
}

void write32(uint8_t *p, uint32_t value)
{
    memcpy(p, &value, sizeof(value));
}

void write16(uint8_t *p, uint16_t value)
{
    memcpy(p, &value, sizeof(value));
}

// Offsets in a format-1 event (TCG_PCR_EVENT).
constexpr uint32_t EVENT1_SIZE = 28;
constexpr uint32_t EVENT1_DATA = 32;
// Offsets in the Spec ID event that opens a format-2 log.
constexpr uint32_t SPEC_ID_DIGEST = 8;
constexpr uint32_t SPEC_ID_SIGNATURE = 32;
constexpr uint32_t SPEC_ID_ALGORITHM_COUNT = 56;
constexpr uint32_t SPEC_ID_ALGORITHMS = 60;
// Bytes of the Spec ID event data before its algorithm list.
constexpr uint32_t SPEC_ID_FIXED = SPEC_ID_ALGORITHMS - EVENT1_DATA;
// Offsets in a format-2 event (TCG_PCR_EVENT2).
constexpr uint32_t EVENT2_TYPE = 4;
constexpr uint32_t EVENT2_DIGEST_COUNT = 8;
constexpr uint32_t EVENT2_DIGESTS = 12;
// Offsets in the final-events table.
constexpr uint32_t FINAL_EVENTS_COUNT = 8;
constexpr uint32_t FINAL_EVENTS_FIRST = 16;

// An event length that runs past what may be copied or addressed.
constexpr uint64_t EVENT_TOO_LONG = ~0ull;

const char spec_id_signature[16] = "Spec ID Event03";

// The algorithm list of the Spec ID event at spec_id when that event is
// valid and lists digest_count algorithms, else 0. extent is how far the
// event may reach (0: not known beyond its own size).
uintptr_t spec_id_algorithms(uintptr_t spec_id, uint32_t digest_count, uint64_t extent)
{
    uint32_t event_size = read32(spec_id + EVENT1_SIZE);
    if (event_size < SPEC_ID_FIXED)
        return 0;
    if (extent != 0 && (uint64_t)EVENT1_DATA + event_size > extent)
        return 0;
    if (read32(spec_id) != 0 || read32(spec_id + EVENT2_TYPE) != EV_NO_ACTION)
        return 0;
    for (uint32_t i = 0; i < 20; i++)
        if (reinterpret_cast<const uint8_t *>(spec_id + SPEC_ID_DIGEST)[i] != 0)
            return 0;
    if (memcmp(reinterpret_cast<const void *>(spec_id + SPEC_ID_SIGNATURE), spec_id_signature,
               sizeof(spec_id_signature)) != 0)
        return 0;
    uint32_t algorithms = read32(spec_id + SPEC_ID_ALGORITHM_COUNT);
    if (algorithms == 0 || algorithms != digest_count)
        return 0;
    // The list must lie inside the event's own data.
    if ((uint64_t)SPEC_ID_FIXED + 4ull * algorithms > event_size)
        return 0;
    return spec_id + SPEC_ID_ALGORITHMS;
}

struct spec_id_ref {
    uintptr_t address;
    uint64_t extent; // bytes of the log from the Spec ID event, 0 if unknown
};

// Length of the format-2 event at event, or 0 when it fails the checks
// against the Spec ID event, or EVENT_TOO_LONG when it would reach beyond
// limit bytes.
uint64_t format2_event_length(uintptr_t event, const spec_id_ref &spec_id, uint64_t limit)
{
    uint32_t digest_count = read32(event + EVENT2_DIGEST_COUNT);
    uintptr_t list = spec_id_algorithms(spec_id.address, digest_count, spec_id.extent);
    if (list == 0)
        return 0;

    uint64_t offset = EVENT2_DIGESTS;
    for (uint32_t d = 0; d < digest_count; d++) {
        if (offset + 2 > limit)
            return EVENT_TOO_LONG;
        uint16_t algorithm = read16(event + (uintptr_t)offset);
        uint32_t a = 0;
        while (a < digest_count && read16(list + 4 * a) != algorithm)
            a++;
        if (a == digest_count)
            return 0;
        offset += 2 + read16(list + 4 * a + 2);
    }
    if (offset + 4 > limit)
        return EVENT_TOO_LONG;
    uint32_t event_size = read32(event + (uintptr_t)offset);
    if (read32(event + EVENT2_TYPE) == 0 && event_size == 0)
        return 0;
    uint64_t length = offset + 4 + event_size;
    return length > limit ? EVENT_TOO_LONG : length;
}

// Bytes that an object at address may span without wrapping the address
// space, capped at the largest size a record can hold.
uint64_t addressable_from(uintptr_t address, uint64_t cap)
{
    uint64_t room = (uint64_t)(UINTPTR_MAX - address) + 1;
    return room < cap ? room : cap;
}

constexpr uint64_t LOG_SIZE_MAX = 0xFFFFFFFFull - TPM_LOG_RECORD_EXTRA;

// Bytes the events of the final-events table occupy, up to the first one
// that fails the length rule.
uint32_t final_events_bytes(const spec_id_ref &spec_id)
{
    uintptr_t table = reinterpret_cast<uintptr_t>(find_configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
    if (table == 0)
        return 0;
    uint64_t number;
    memcpy(&number, reinterpret_cast<const void *>(table + FINAL_EVENTS_COUNT), sizeof(number));
    int32_t count = (int32_t)(uint32_t)number;

    uint64_t total = 0;
    uintptr_t event = table + FINAL_EVENTS_FIRST;
    for (int32_t i = 0; i < count; i++) {
        uint64_t limit = addressable_from(event, 0xFFFFFFFFull - total);
        uint64_t length = format2_event_length(event, spec_id, limit);
        // Every later event would start at the same place and fail the same way.
        if (length == 0 || length == EVENT_TOO_LONG)
            break;
        total += length;
        event += (uintptr_t)length;
    }
    return (uint32_t)total;
}

EFI_TCG2_PROTOCOL *locate_tcg2()
{
    EFI_TCG2_PROTOCOL *tcg2 = nullptr;
    EFI_STATUS status = firmware_system_table->BootServices->LocateProtocol(
        &EFI_TCG2_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID **>(&tcg2));
    if (status != EFI_SUCCESS)
        return nullptr;
    return tcg2;
}

} // namespace

void publish_tpm_event_log()
{
    EFI_TCG2_PROTOCOL *tcg2 = locate_tcg2();
    if (!tcg2)
        return;

    EFI_PHYSICAL_ADDRESS location = 0;
    EFI_PHYSICAL_ADDRESS last_entry = 0;
    BOOLEAN truncated = 0;
    uint8_t version = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
    EFI_STATUS status =
        tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last_entry, &truncated);
    if (status != EFI_SUCCESS || location == 0) {
        status = tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &location, &last_entry, &truncated);
        if (status != EFI_SUCCESS || location == 0)
            return;
        version = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
    }

    // The loader addresses the log through the low bits of the firmware's
    // 64-bit addresses.
    uintptr_t log = (uintptr_t)location;
    uintptr_t last = (uintptr_t)last_entry;
    uint64_t size = 0;
    spec_id_ref spec_id = {log, 0};
    if (last_entry != 0) {
        uint64_t last_length = EVENT_TOO_LONG;
        uint64_t before_last = last - log;
        if (last >= log && before_last <= LOG_SIZE_MAX) {
            uint64_t limit = addressable_from(last, LOG_SIZE_MAX - before_last);
            if (version == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2) {
                last_length = (uint64_t)EVENT1_DATA + read32(last + EVENT1_SIZE);
                if (last_length > limit)
                    last_length = EVENT_TOO_LONG;
            } else {
                // The Spec ID event must end where a later last event begins.
                spec_id.extent = before_last;
                last_length = format2_event_length(last, spec_id, limit);
            }
        }
        if (last_length == EVENT_TOO_LONG) {
            log_message(LOG_WARNING "WARNING: TPM event log is malformed, not copied\n");
            return;
        }
        size = before_last + last_length;
    }
    if (version == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2)
        spec_id.extent = size;

    uint8_t *record = nullptr;
    status = firmware_system_table->BootServices->AllocatePool(
        EfiACPIReclaimMemory, (UINTN)size + TPM_LOG_RECORD_EXTRA, reinterpret_cast<VOID **>(&record));
    if (status != EFI_SUCCESS) {
        log_message(LOG_ERROR "ERROR: Unable to allocate memory for event log\n");
        return;
    }

    uint32_t final_bytes = 0;
    if (version == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2)
        final_bytes = final_events_bytes(spec_id);

    memset(record, 0, (size_t)size + TPM_LOG_RECORD_EXTRA);
    write32(record + TPM_LOG_SIZE_OFFSET, (uint32_t)size);
    write32(record + TPM_LOG_FINAL_EVENTS_OFFSET, final_bytes);
    record[TPM_LOG_VERSION_OFFSET] = version;
    memcpy(record + TPM_LOG_DATA_OFFSET, reinterpret_cast<const void *>(log), (size_t)size);

    status = firmware_system_table->BootServices->InstallConfigurationTable(&tpm_log_table_guid, record);
    if (status != EFI_SUCCESS)
        firmware_system_table->BootServices->FreePool(record);
}

EFI_STATUS log_tagged_measurement(uintptr_t address, uint32_t size, uint32_t kind)
{
    EFI_TCG2_PROTOCOL *tcg2 = nullptr;
    firmware_system_table->BootServices->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr,
                                                        reinterpret_cast<VOID **>(&tcg2));
    if (!tcg2)
        return EFI_UNSUPPORTED;

    EFI_STATUS status;
    if (kind >= MEASURED_EVENT_KIND_COUNT) {
        status = EFI_INVALID_PARAMETER;
    } else {
        const measured_event_kind &entry = measured_event_kinds[kind];
        uint32_t record_size = MEASUREMENT_RECORD_HEADER + entry.description_length;
        uint8_t *record = nullptr;
        status = firmware_system_table->BootServices->AllocatePool(EfiLoaderData, record_size,
                                                                   reinterpret_cast<VOID **>(&record));
        if (status == EFI_SUCCESS) {
            write32(record + 0, record_size);
            write32(record + 4, sizeof(EFI_TCG2_EVENT_HEADER));
            write16(record + 8, EFI_TCG2_EVENT_HEADER_VERSION);
            write32(record + 10, entry.pcr);
            write32(record + 14, EV_EVENT_TAG);
            write32(record + 18, entry.tag_id);
            write32(record + 22, entry.description_length);
            memcpy(record + MEASUREMENT_RECORD_HEADER, entry.description, entry.description_length);

            status = tcg2->HashLogExtendEvent(tcg2, 0, (EFI_PHYSICAL_ADDRESS)address, size,
                                              reinterpret_cast<EFI_TCG2_EVENT *>(record));
            firmware_system_table->BootServices->FreePool(record);
        }
    }

    if (status != EFI_SUCCESS)
        log_message(LOG_WARNING "WARNING: Failed to measure data for event %d: 0x%lx\n", (int32_t)kind, status);
    return status;
}
