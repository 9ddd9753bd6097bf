/*
 * Defines the system table pointer, which is null until something stores it.
 */
#include "firmware.h"

EFI_SYSTEM_TABLE *firmware_system_table = nullptr;
