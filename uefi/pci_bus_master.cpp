/*
 * Quiets PCI hardware through the firmware's PCI I/O protocol. The entry point asks for the size
 * of the handle list, fetches the list into pool memory and walks it twice: first drivers are
 * disconnected from devices behind bridges, then the bridges themselves lose bus mastering. That
 * order lets a driver stop its device while the bridges above it still forward its memory
 * accesses. A handle that fails a query is skipped, and failures reach the log at most, since the
 * caller gets no status.
 */
#include "pci_bus_master.h"

#include "efi.h"
#include "firmware.h"
#include "log.h"

namespace {

// On false the value must not be used; callers test the result before the word in the same ||
// expression.
bool read_config_word(EFI_PCI_IO_PROTOCOL *pci, uint32_t offset, uint16_t *value)
{
    return pci->Pci.Read(pci, EfiPciIoWidthUint16, offset, 1, value) == EFI_SUCCESS;
}

EFI_PCI_IO_PROTOCOL *pci_io_of(EFI_HANDLE handle)
{
    EFI_PCI_IO_PROTOCOL *pci = nullptr;
    if (firmware_system_table->BootServices->HandleProtocol(handle, &EFI_PCI_IO_PROTOCOL_GUID,
                                                            reinterpret_cast<VOID **>(&pci)) != EFI_SUCCESS)
        return nullptr;
    return pci;
}

// Devices behind a bridge lose their drivers, VGA display controllers apart.
void disconnect_devices_behind_bridges(const EFI_HANDLE *handles, UINTN count)
{
    for (UINTN i = 0; i < count; i++) {
        EFI_PCI_IO_PROTOCOL *pci = pci_io_of(handles[i]);
        if (!pci)
            continue;
        UINTN segment, bus, device, function;
        // Only the bus number decides, so bus 0 of any segment counts as not behind a bridge.
        if (pci->GetLocation(pci, &segment, &bus, &device, &function) != EFI_SUCCESS || bus == 0)
            continue;
        uint16_t class_code;
        // The word holds the base class in its high byte and the subclass in its low byte, so
        // 0x0300 is class 3, subclass 0.
        if (!read_config_word(pci, PCI_CLASS_OFFSET, &class_code) || class_code == PCI_CLASS_DISPLAY_VGA)
            continue;
        firmware_system_table->BootServices->DisconnectController(handles[i], nullptr, nullptr);
    }
}

void clear_bridge_bus_mastering(const EFI_HANDLE *handles, UINTN count)
{
    for (UINTN i = 0; i < count; i++) {
        EFI_PCI_IO_PROTOCOL *pci = pci_io_of(handles[i]);
        if (!pci)
            continue;
        uint16_t class_code, command;
        if (!read_config_word(pci, PCI_CLASS_OFFSET, &class_code) || class_code != PCI_CLASS_BRIDGE_PCI)
            continue;
        if (!read_config_word(pci, PCI_COMMAND_OFFSET, &command) || (command & PCI_COMMAND_BUS_MASTER) == 0)
            continue;
        // Only this bit changes: a command of 0x0007 is written back as 0x0003.
        command &= (uint16_t)~PCI_COMMAND_BUS_MASTER;
        if (pci->Pci.Write(pci, EfiPciIoWidthUint16, PCI_COMMAND_OFFSET, 1, &command) != EFI_SUCCESS)
            log_message(LOG_ERROR "ERROR: Failed to disable PCI busmastering\n");
    }
}

} // namespace

void stop_pci_bus_mastering()
{
    EFI_BOOT_SERVICES *boot = firmware_system_table->BootServices;
    UINTN size = 0;
    // With no buffer, a list that has entries must answer EFI_BUFFER_TOO_SMALL and set size in
    // bytes; success or not found means there is nothing to stop.
    EFI_STATUS status = boot->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, nullptr);
    if (status == EFI_SUCCESS || status == EFI_NOT_FOUND)
        return;
    if (status != EFI_BUFFER_TOO_SMALL) {
        log_message(LOG_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
        return;
    }

    EFI_HANDLE *pci_handle = nullptr;
    if (boot->AllocatePool(EfiLoaderData, size, reinterpret_cast<VOID **>(&pci_handle)) != EFI_SUCCESS) {
        log_message(LOG_ERROR "ERROR: Failed to allocate memory for 'pci_handle'\n");
        return;
    }
    // Walk only the handles the firmware says it wrote, within the buffer.
    UINTN filled = size;
    if (boot->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &filled, pci_handle) != EFI_SUCCESS) {
        log_message(LOG_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
        boot->FreePool(pci_handle);
        return;
    }
    if (filled > size)
        filled = size;

    UINTN count = filled / sizeof(EFI_HANDLE);
    disconnect_devices_behind_bridges(pci_handle, count);
    clear_bridge_bus_mastering(pci_handle, count);
    boot->FreePool(pci_handle);
}
