/*
 * Linear search of the system table's array, read afresh on each call, so tables installed
 * meanwhile are found; GUIDs are compared bytewise.
 */
#include "config_tables.h"

#include "firmware.h"
#include "string_routines.h"

VOID *find_configuration_table(EFI_GUID guid)
{
    const EFI_SYSTEM_TABLE *system = firmware_system_table;
    for (UINTN i = 0; i < system->NumberOfTableEntries; i++) {
        const EFI_CONFIGURATION_TABLE &entry = system->ConfigurationTable[i];
        if (memcmp(&entry.VendorGuid, &guid, sizeof(guid)) == 0)
            return entry.VendorTable;
    }
    return nullptr;
}
