// The loader's one way to the firmware: every boot service, runtime service,
// console and configuration table is reached through this pointer, read
// afresh at each use. The entry point stores it before anything else runs.
#pragma once

#include "efi.h"

extern EFI_SYSTEM_TABLE *firmware_system_table;
