#include "random_seed.h"

#include "config_tables.h"
#include "firmware.h"
#include "log.h"
#include "string_routines.h"

namespace {

const CHAR16 seed_variable_name[] = u"RandomSeed";

// Zeroes seed bytes through a volatile pointer, so the stores are kept even
// though the memory is handed back right after.
void wipe(void *memory, uint64_t size)
{
    volatile uint8_t *p = static_cast<volatile uint8_t *>(memory);
    for (uint64_t i = 0; i < size; i++)
        p[i] = 0;
}

uint32_t read32(const void *p)
{
    uint32_t value;
    memcpy(&value, p, sizeof(value));
    return value;
}

void warn_retaining(const void *earlier)
{
    if (earlier)
        log_message(LOG_WARNING "WARNING: Retaining bootloader-supplied seed only");
}

// Wipes and frees a block that will not be installed.
void discard_block(uint8_t *block, uint64_t size, const void *earlier)
{
    wipe(block, size);
    firmware_system_table->BootServices->FreePool(block);
    log_message(LOG_WARNING "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
    warn_retaining(earlier);
}

// GetRNG with the raw algorithm, or the default one when the raw one is
// not offered.
EFI_STATUS fill_from_rng(EFI_RNG_PROTOCOL *rng, uint8_t *out)
{
    EFI_STATUS status = rng->GetRNG(rng, &EFI_RNG_ALGORITHM_RAW, SEED_RNG_BYTES, out);
    if (status == EFI_UNSUPPORTED)
        status = rng->GetRNG(rng, nullptr, SEED_RNG_BYTES, out);
    return status;
}

} // namespace

EFI_STATUS publish_random_seed()
{
    EFI_BOOT_SERVICES *boot = firmware_system_table->BootServices;
    EFI_RUNTIME_SERVICES *runtime = firmware_system_table->RuntimeServices;

    EFI_RNG_PROTOCOL *rng = nullptr;
    EFI_STATUS located = boot->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID **>(&rng));
    bool rng_present = located == EFI_SUCCESS;
    if (!rng_present)
        rng = nullptr; // whatever a failed call left there

    // Only the size that the probe reports matters.
    UINTN variable_size = 0;
    runtime->GetVariable(seed_variable_name, &seed_table_guid, nullptr, &variable_size, nullptr);
    if (!rng_present && variable_size == 0)
        return located;

    const uint8_t *earlier = static_cast<const uint8_t *>(find_configuration_table(seed_table_guid));
    uint32_t earlier_size = 0;
    if (earlier) {
        uint32_t size = read32(earlier);
        if (size <= SEED_EARLIER_MAX)
            earlier_size = size;
    }

    uint64_t rng_room = rng_present ? SEED_RNG_BYTES : 0;
    uint64_t block_size = (uint64_t)variable_size + rng_room + earlier_size + SEED_TABLE_HEADER;
    // A block the 32-bit size field cannot describe is never asked for: the
    // pieces would not fit what the firmware could grant.
    uint8_t *block = nullptr;
    EFI_STATUS status = EFI_OUT_OF_RESOURCES;
    if (block_size <= 0xFFFFFFFFull)
        status = boot->AllocatePool(EfiACPIReclaimMemory, (UINTN)block_size, reinterpret_cast<VOID **>(&block));
    if (status != EFI_SUCCESS) {
        log_message(LOG_WARNING "WARNING: Failed to allocate memory for RNG seed.\n");
        warn_retaining(earlier);
        return status;
    }
    // Room that no source fills stays zero rather than holding old pool bytes.
    memset(block, 0, (size_t)block_size);

    uint8_t *seed = block + SEED_TABLE_HEADER;
    uint64_t gathered = 0;
    EFI_STATUS last_failure = EFI_SUCCESS;

    if (rng) {
        status = fill_from_rng(rng, seed);
        if (status == EFI_SUCCESS) {
            gathered = SEED_RNG_BYTES;
        } else {
            wipe(seed, SEED_RNG_BYTES); // a failed call may have written part of it
            last_failure = status;
        }
    }

    if (variable_size != 0) {
        uint8_t *place = seed + gathered;
        UINTN size = variable_size;
        status = runtime->GetVariable(seed_variable_name, &seed_table_guid, nullptr, &size, place);
        if (status == EFI_SUCCESS)
            status = runtime->SetVariable(seed_variable_name, &seed_table_guid, 0, 0, nullptr);
        if (status == EFI_SUCCESS) {
            // Never count more than was reserved for the variable.
            gathered += size < variable_size ? size : variable_size;
        } else {
            wipe(place, variable_size);
            last_failure = status;
        }
    }

    if (gathered == 0) {
        discard_block(block, block_size, earlier);
        // Nothing failed, yet nothing came: no seed is no success.
        return last_failure != EFI_SUCCESS ? last_failure : EFI_NOT_FOUND;
    }

    if (earlier_size != 0) {
        memcpy(seed + gathered, earlier + SEED_TABLE_HEADER, earlier_size);
        gathered += earlier_size;
    }

    uint32_t size_field = (uint32_t)gathered;
    memcpy(block, &size_field, sizeof(size_field));
    status = boot->InstallConfigurationTable(&seed_table_guid, block);
    if (status != EFI_SUCCESS) {
        discard_block(block, block_size, earlier);
        return status;
    }

    if (earlier_size != 0) {
        uint8_t *old = const_cast<uint8_t *>(earlier);
        wipe(old + SEED_TABLE_HEADER, earlier_size);
        boot->FreePool(old);
    }
    return EFI_SUCCESS;
}

EFI_STATUS read_random_bytes(UINTN size, void *buffer)
{
    EFI_RNG_PROTOCOL *rng = nullptr;
    EFI_STATUS status = firmware_system_table->BootServices->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr,
                                                                            reinterpret_cast<VOID **>(&rng));
    if (status != EFI_SUCCESS)
        return status;
    if (!rng)
        return EFI_NOT_FOUND;
    return rng->GetRNG(rng, nullptr, size, static_cast<UINT8 *>(buffer));
}
