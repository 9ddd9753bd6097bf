// Lookup in the firmware's configuration-table array.

#include <gtest/gtest.h>

#include "fake_firmware.h"
#include "uefi_loader.h"

namespace {

TEST(ConfigurationTables, FirstEntryWithTheGuid)
{
    fake::FakeFirmware fw;
    EXPECT_EQ(find_configuration_table(EFI_DTB_TABLE_GUID), nullptr);

    int a = 0, b = 0, c = 0;
    EFI_CONFIGURATION_TABLE *entries = fw.system_table()->ConfigurationTable;
    entries[0] = {EFI_RT_PROPERTIES_TABLE_GUID, &a};
    entries[1] = {EFI_DTB_TABLE_GUID, &b};
    entries[2] = {EFI_DTB_TABLE_GUID, &c};
    // A GUID that differs from the DTB one in its last byte only.
    EFI_GUID near = EFI_DTB_TABLE_GUID;
    near.Data4[7] ^= 1;
    entries[3] = {near, &a};
    fw.system_table()->NumberOfTableEntries = 4;

    EXPECT_EQ(find_configuration_table(EFI_RT_PROPERTIES_TABLE_GUID), &a);
    EXPECT_EQ(find_configuration_table(EFI_DTB_TABLE_GUID), &b);
    EXPECT_EQ(find_configuration_table(near), &a);
    EXPECT_EQ(find_configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID), nullptr);

    // Entries past the count are not looked at.
    fw.system_table()->NumberOfTableEntries = 1;
    EXPECT_EQ(find_configuration_table(EFI_DTB_TABLE_GUID), nullptr);
    fw.system_table()->NumberOfTableEntries = 0;
}

} // namespace
