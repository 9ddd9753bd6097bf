// The TPM event log handed to the system image, and tagged measurements.
#pragma once

#include <stdint.h>

#include "efi.h"

// Tagged events the loader measures, indexes into measured_event_kinds.
enum : uint32_t {
    MEASURED_INITRD = 0,
    MEASURED_LOAD_OPTIONS = 1,
    MEASURED_EVENT_KIND_COUNT = 2,
};

#define MEASURED_DESCRIPTION_SIZE 52

struct measured_event_kind {
    uint32_t pcr;
    uint32_t tag_id;
    uint32_t description_length; // bytes of description logged, NUL included
    char description[MEASURED_DESCRIPTION_SIZE];
};
static_assert(sizeof(measured_event_kind) == 64, "measured_event_kind is 64 bytes");

extern const measured_event_kind measured_event_kinds[MEASURED_EVENT_KIND_COUNT];

// tpm_event_log_table: the record installed under tpm_log_table_guid, packed
// and little-endian: size (u32), final_events_bytes (u32), version (u8), then
// size bytes of the firmware's log and three zero bytes.
#define TPM_LOG_SIZE_OFFSET 0
#define TPM_LOG_FINAL_EVENTS_OFFSET 4
#define TPM_LOG_VERSION_OFFSET 8
#define TPM_LOG_DATA_OFFSET 9
#define TPM_LOG_RECORD_EXTRA 12

// The measurement record handed to HashLogExtendEvent: an EFI_TCG2_EVENT
// whose event data is a tagged event.
#define MEASUREMENT_RECORD_HEADER 26

// Copies the firmware's TPM event log (format 2 when offered, else format 1)
// into tpm_event_log_table. Reports failures and never stops the boot.
void publish_tpm_event_log();

// Measures size bytes at address into the PCR of measured_event_kinds[kind]
// and logs them as its tagged event. EFI_UNSUPPORTED without a TCG2
// protocol; otherwise AllocatePool's or HashLogExtendEvent's status.
EFI_STATUS log_tagged_measurement(uintptr_t address, uint32_t size, uint32_t kind);
