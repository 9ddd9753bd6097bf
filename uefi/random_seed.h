// The random seed handed to the system image as a configuration table.
#pragma once

#include <stdint.h>

#include "efi.h"

// random_seed_table: one EfiACPIReclaimMemory pool block under
// seed_table_guid, little-endian: size (u32), then size bytes of seed. An
// earlier table under the same GUID is read with the same layout.
#define SEED_TABLE_HEADER 4u
// Bytes asked of the firmware's random number generator.
#define SEED_RNG_BYTES 32u
// Largest seed of an earlier table that is taken over.
#define SEED_EARLIER_MAX 512u

// Gathers the seed (RNG bytes, then the "RandomSeed" variable, which is
// deleted once read, then an earlier table's seed) and installs the table.
// EFI_SUCCESS when installed; LocateProtocol's status when there is neither
// a generator nor a variable; otherwise the status of the step that failed.
// Seed bytes that are not handed on are zeroed before their memory is freed.
EFI_STATUS publish_random_seed();

// Fills size bytes at buffer from the RNG protocol's default algorithm.
// LocateProtocol's status when there is no generator, else GetRNG's.
EFI_STATUS read_random_bytes(UINTN size, void *buffer);
