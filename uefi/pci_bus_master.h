// Stopping PCI bus mastering before boot services end.
#pragma once

#include <stdint.h>

// Configuration-space words read and written, 16 bits each.
#define PCI_COMMAND_OFFSET 0x04u
#define PCI_COMMAND_BUS_MASTER 0x0004u
#define PCI_CLASS_OFFSET 0x0Au
#define PCI_CLASS_DISPLAY_VGA 0x0300u
#define PCI_CLASS_BRIDGE_PCI 0x0604u

// Disconnects every driver from PCI devices behind a bridge (bus other than
// 0) except VGA display controllers, then clears Bus Master Enable in every
// PCI-to-PCI bridge. Reports problems and always returns.
void stop_pci_bus_mastering();
