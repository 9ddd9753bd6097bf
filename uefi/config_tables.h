// Lookup in the firmware's configuration-table array.
#pragma once

#include "efi.h"

// The VendorTable of the first configuration-table entry with the GUID, or
// null when there is none.
VOID *find_configuration_table(EFI_GUID guid);
