// The PCI bus-master stop: drivers disconnected behind bridges (VGA kept),
// Bus Master Enable cleared in every bridge, failures reported or skipped.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fake_firmware.h"
#include "test_support.h"
#include "uefi_loader.h"

namespace {

// The high byte is the PCI base class and the low byte the subclass: 0x0604 is stored below as
// 0x06 at offset 0x0b and 0x04 at offset 0x0a.
constexpr uint16_t BRIDGE = 0x0604, VGA = 0x0300, NIC = 0x0200, STORAGE = 0x0106;

// The first three faults replace one function of a working fake device. null_interface installs no
// fake device, so such a row has no registers to check afterwards.
enum class device_fault { none, read_fails, write_fails, location_fails, null_interface };

// Serves as both Pci.Read and Pci.Write, which share a signature. As a write it drops the data, so
// neither the config bytes nor the list of writes changes.
EFI_STATUS EFIAPI config_fails(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT32, UINTN, VOID *)
{
    return EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI location_fails(EFI_PCI_IO_PROTOCOL *, UINTN *, UINTN *, UINTN *, UINTN *)
{
    return EFI_DEVICE_ERROR;
}

// A non-zero bus puts the device behind a bridge. The command value is what the register holds
// before the call, and bit 0x0004 in it is Bus Master Enable.
struct device {
    UINTN bus;
    uint16_t class_code;
    uint16_t command;
    device_fault fault = device_fault::none;
};

// An empty initializer injects nothing. The status may also be EFI_SUCCESS, which makes the size
// probe succeed where a too-small buffer would normally be reported.
struct injection {
    fake::service which = fake::service::count; // count: none
    unsigned nth = 0;
    EFI_STATUS status = EFI_SUCCESS;
    bool from_then_on = false;
};

// The disconnected list is compared as a sequence, so its order matters. The cleared list is
// merely searched, so its order does not.
struct pci_case {
    const char *name;
    std::vector<device> devices;
    injection inject;
    std::vector<size_t> disconnected; // indexes into devices
    std::vector<size_t> cleared;      // bridges whose Bus Master Enable goes
    std::string console;
};

// The two messages below are built from this string at start-up, so it has to stay defined before
// them.
const std::string E = "EFI stub: ERROR: ";
const std::string locate_failed = E + "Failed to locate PCI I/O handles'\n";
const std::string write_failed = E + "Failed to disable PCI busmastering\n";

using test_support::without_cr;

TEST(PciBusMaster, PassesOverDevicesAndBridges)
{
    using S = fake::service;
    // In the nested bridge row, device 1 sits on bus 1 and is itself a bridge, so it appears in
    // both lists: its driver is disconnected and its command goes from 0x0004 to 0. Device 0 on
    // bus 0 keeps its driver but goes from 0x0106 to 0x0102. A command of 0x0003 lacks the bit
    // already and must cause no write.
    const std::vector<pci_case> cases = {
        {"no PCI I/O handles", {}, {}, {}, {}, ""},
        {"bus 0 keeps its drivers; its bridge loses bus mastering",
         {{0, NIC, 0x0007}, {0, VGA, 0x0007}, {0, BRIDGE, 0x0007}}, {}, {}, {2}, ""},
        {"behind a bridge: VGA kept, others disconnected",
         {{0, BRIDGE, 0x0006}, {1, NIC, 0x0006}, {1, VGA, 0x0007}, {2, STORAGE, 0x0004}}, {}, {1, 3}, {0}, ""},
        {"bridge behind a bridge: disconnected and cleared",
         {{0, BRIDGE, 0x0106}, {1, BRIDGE, 0x0004}, {2, NIC, 0x0004}}, {}, {1, 2}, {0, 1}, ""},
        {"bus mastering already off: no write", {{0, BRIDGE, 0x0003}, {1, NIC, 0x0007}}, {}, {1}, {}, ""},
        {"two failed bridge writes: both reported, both passes finish",
         {{0, BRIDGE, 0x0004, device_fault::write_fails}, {1, BRIDGE, 0x0004, device_fault::write_fails},
          {1, NIC, 0x0004}},
         {}, {1, 2}, {}, write_failed + write_failed},
        {"one failed write does not stop the next bridge",
         {{0, BRIDGE, 0x0004, device_fault::write_fails}, {0, BRIDGE, 0x0004}}, {}, {}, {1}, write_failed},
        {"location unknown: driver kept, bridge still cleared",
         {{1, BRIDGE, 0x0004, device_fault::location_fails}, {1, NIC, 0x0004}}, {}, {1}, {0}, ""},
        {"configuration reads fail: skipped in both passes",
         {{1, BRIDGE, 0x0004, device_fault::read_fails}, {0, BRIDGE, 0x0004}}, {}, {}, {1}, ""},
        {"interface missing: skipped in both passes",
         {{1, NIC, 0, device_fault::null_interface}, {1, BRIDGE, 0x0004}}, {}, {1}, {1}, ""},
        {"first HandleProtocol fails: only the first pass skips it",
         {{1, BRIDGE, 0x0004}, {1, NIC, 0x0004}}, {S::HandleProtocol, 1, EFI_UNSUPPORTED}, {1}, {0}, ""},
        {"failed disconnections are not noticed", {{0, BRIDGE, 0x0004}, {1, NIC, 0x0004}, {1, NIC, 0x0004}},
         {S::DisconnectController, 1, EFI_DEVICE_ERROR, true}, {}, {0}, ""},
        {"size probe fails", {{0, BRIDGE, 0x0004}, {1, NIC, 0x0004}}, {S::LocateHandle, 1, EFI_DEVICE_ERROR}, {}, {},
         locate_failed},
        {"size probe reports success", {{0, BRIDGE, 0x0004}}, {S::LocateHandle, 1, EFI_SUCCESS}, {}, {}, ""},
        {"no pool for the handles", {{0, BRIDGE, 0x0004}, {1, NIC, 0x0004}},
         {S::AllocatePool, 1, EFI_OUT_OF_RESOURCES}, {}, {}, E + "Failed to allocate memory for 'pci_handle'\n"},
        {"handles not read", {{0, BRIDGE, 0x0004}, {1, NIC, 0x0004}}, {S::LocateHandle, 2, EFI_DEVICE_ERROR}, {}, {},
         locate_failed},
    };
    for (const pci_case &c : cases) {
        SCOPED_TRACE(c.name);
        int32_t saved_threshold = log_threshold;
        log_threshold = 7;
        {
            // Each case gets a new firmware, because the checks below look at the call counts,
            // handles and allocations of one run.
            fake::FakeFirmware fw;
            std::vector<EFI_HANDLE> handles;
            // Runs parallel to the handles and to the devices of the case, with null for a missing
            // interface. The pointers are kept while more devices are added, so add_pci_io must
            // not move earlier ones.
            std::vector<fake::fake_pci_io *> pci;
            for (const device &d : c.devices) {
                EFI_HANDLE h;
                if (d.fault == device_fault::null_interface) {
                    h = fw.new_handle();
                    // The handle carries the protocol GUID, so a search by protocol can find it,
                    // but the interface it yields is null.
                    fw.install_protocol(h, EFI_PCI_IO_PROTOCOL_GUID, nullptr);
                    pci.push_back(nullptr);
                } else {
                    fake::fake_pci_io &p = fw.add_pci_io(&h);
                    p.bus = d.bus;
                    p.segment = 0;
                    // Configuration space is little-endian: a command of 0x0106 becomes 0x06 at
                    // offset 0x04 and 0x01 at offset 0x05.
                    p.config[0x04] = uint8_t(d.command);
                    p.config[0x05] = uint8_t(d.command >> 8);
                    p.config[0x0a] = uint8_t(d.class_code);
                    p.config[0x0b] = uint8_t(d.class_code >> 8);
                    // The stub is put in after the bytes are set. The test later reads those bytes
                    // directly, so it can still check them on a device whose reads fail.
                    if (d.fault == device_fault::read_fails)
                        p.protocol.Pci.Read = config_fails;
                    if (d.fault == device_fault::write_fails)
                        p.protocol.Pci.Write = config_fails;
                    if (d.fault == device_fault::location_fails)
                        p.protocol.GetLocation = location_fails;
                    pci.push_back(&p);
                }
                handles.push_back(h);
            }
            // The failure is set up after the devices, right before the call it is meant for.
            if (c.inject.which != fake::service::count) {
                if (c.inject.from_then_on)
                    fw.fail_calls_from(c.inject.which, c.inject.nth, c.inject.status);
                else
                    fw.fail_call(c.inject.which, c.inject.nth, c.inject.status);
            }

            stop_pci_bus_mastering();

            EXPECT_EQ(without_cr(fw.console_text()), c.console);
            std::vector<size_t> disconnected;
            // Handles become indexes so that they can be compared with the table. A handle that
            // belongs to no device yields handles.size(), which matches no expected index, so a
            // stray disconnection fails the test.
            for (EFI_HANDLE h : fw.disconnected_controllers)
                disconnected.push_back(size_t(std::find(handles.begin(), handles.end(), h) - handles.begin()));
            EXPECT_EQ(disconnected, c.disconnected);
            // Failed disconnections leave the list above empty, which would look the same as never
            // trying. The call count shows that the second NIC was still attempted after the first
            // one failed.
            if (c.inject.which == fake::service::DisconnectController)
                EXPECT_EQ(fw.calls(fake::service::DisconnectController), 2u) << "both were tried";

            for (size_t i = 0; i < c.devices.size(); i++) {
                if (!pci[i])
                    continue;
                SCOPED_TRACE("device " + std::to_string(i));
                // A bridge whose write fails is not listed as cleared, so it is expected to keep
                // its old command and to show no write.
                bool cleared = std::count(c.cleared.begin(), c.cleared.end(), i) != 0;
                uint16_t expected = cleared ? uint16_t(c.devices[i].command & ~0x0004) : c.devices[i].command;
                // The shift binds tighter than the OR, so the high byte is moved into place before
                // the two are joined.
                EXPECT_EQ(uint16_t(pci[i]->config[0x04] | pci[i]->config[0x05] << 8), expected);
                // One 16-bit write of the Command register, only where it is cleared.
                ASSERT_EQ(pci[i]->writes.size(), cleared ? 1u : 0u);
                if (cleared) {
                    // The assertion above guarantees one entry here, so indexing the first write
                    // is valid.
                    EXPECT_EQ(pci[i]->writes[0].width, uint32_t(EfiPciIoWidthUint16));
                    EXPECT_EQ(pci[i]->writes[0].offset, 0x04u);
                }
            }
            EXPECT_TRUE(fw.live_allocations().empty());
            // A failed AllocatePool is counted as a call but leaves nothing to free. The
            // comparison is 1 in that case and 0 otherwise, so the two counts still balance.
            EXPECT_EQ(fw.calls(fake::service::FreePool), fw.calls(fake::service::AllocatePool) -
                                                             (c.inject.which == fake::service::AllocatePool));
            for (const std::string &v : fw.violations())
                ADD_FAILURE() << v;
        }
        log_threshold = saved_threshold;
    }
}

using test_support::misreported_locate;

// Covers a second LocateHandle result that disagrees with the size probe. The number of handles
// walked has to respect both the reported count and the buffer.
TEST(PciBusMaster, HandlesAsManyAsLocateHandleReports)
{
    // The bridge is added first and the NIC second. With 1 reported, the walk ends before the NIC
    // and nothing is disconnected. With 5 reported, both real handles are visited, the NIC is
    // disconnected, and the walk must end there.
    struct {
        const char *name;
        UINTN reported;
        size_t disconnected;
    } cases[] = {
        {"fewer than the probe: the slot not counted is not used", 1, 0},
        {"more than the buffer holds: not walked past its end", 5, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeFirmware fw;
        EFI_HANDLE bridge, nic;
        fake::fake_pci_io &b = fw.add_pci_io(&bridge);
        b.config[0x0a] = 0x04;
        b.config[0x0b] = 0x06;
        fake::fake_pci_io &n = fw.add_pci_io(&nic);
        // Bus 1 makes this the one device to disconnect. The bridge keeps the fake's default bus,
        // and the expected counts rely on that bus being 0.
        n.bus = 1;
        // Installed once both devices exist, so the misreported count applies to a firmware that
        // holds two handles.
        misreported_locate::install(fw, c.reported);
        stop_pci_bus_mastering();
        EXPECT_EQ(fw.disconnected_controllers.size(), c.disconnected);
        EXPECT_TRUE(fw.live_allocations().empty());
        EXPECT_TRUE(fw.violations().empty());
    }
}

} // namespace
