// Processor mode report, the processor state record and the LPAE check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_cpu.h"
#include "fake_firmware.h"
#include "firmware.h"
#include "loader_options.h"
#include "processor_checks.h"

using fake::FakeFirmware;
using fake::service;

namespace {

// The low five bits hold the mode: 0x13 is SVC, 0x1a is Hyp and 0x1f is System. The other bits are
// the same in all three words, so only the mode can change the outcome.
constexpr uint32_t svc_cpsr = 0x600001d3;
constexpr uint32_t hyp_cpsr = 0x600001da;
constexpr uint32_t sys_cpsr = 0x600001df;
// Bit 0 of SCTLR and of HSCTLR is the MMU enable, so the odd values here mean on and the even ones
// off. The Hyp values differ from the SVC ones, so a recorded word shows which register it came
// from.
constexpr uint32_t mmu_on = 0x00c5187d;
constexpr uint32_t mmu_off = 0x00c50878;
constexpr uint32_t hyp_mmu_on = 0x30c51835;
constexpr uint32_t hyp_mmu_off = 0x30c50834;
constexpr uint32_t lpae_mmfr0 = 0x10201105;

// Each test gets its own firmware, while the loader's globals outlive it and are therefore set
// before and cleared after every test.
class ProcessorChecks : public ::testing::Test {
protected:
    void SetUp() override
    {
        log_threshold = 7;
        processor_state_table = nullptr;
        // The order is CPSR, SCTLR, HSCTLR, ID_MMFR0 and the count of HSCTLR reads outside Hyp
        // mode. HSCTLR gets a marker value because an SVC entry must not read it; TearDown checks
        // the count.
        host_cpu_registers = {svc_cpsr, mmu_on, 0xdeadbeef, lpae_mmfr0, 0};
    }
    void TearDown() override
    {
        log_threshold = saved_threshold;
        processor_state_table = nullptr;
        EXPECT_EQ(host_cpu_registers.hsctlr_reads_outside_hyp, 0u) << "HSCTLR read outside Hyp mode";
        // The streamed front() is evaluated only when the expectation fails, so it never runs on
        // an empty list.
        EXPECT_TRUE(fw.violations().empty()) << fw.violations().front();
    }

    // Nothing of the record is left: no table, no pool, no pointer.
    void expect_nothing_left()
    {
        EXPECT_EQ(fw.config_table(processor_state_table_guid), nullptr);
        EXPECT_TRUE(fw.live_allocations().empty());
        EXPECT_EQ(processor_state_table, nullptr);
    }

    FakeFirmware fw;
    // Initialised when the fixture is constructed, before SetUp raises the threshold, so it holds
    // the value to restore.
    int32_t saved_threshold = log_threshold;
};

const char *const lpae_refused = "EFI stub: ERROR: This LPAE kernel is not supported by your CPU\r\n";

} // namespace

TEST_F(ProcessorChecks, ReportsModeAndRecordsTheControlRegister)
{
    // Where both registers are set, their MMU bits disagree, so reading the wrong one changes both
    // message and record: Hyp mode with SCTLR on and HSCTLR off must report disabled. The last two
    // rows show that any mode other than Hyp is reported as SVC and uses SCTLR.
    struct {
        uint32_t cpsr, sctlr, hsctlr;
        const char *message;
        uint32_t recorded;
    } cases[] = {
        {svc_cpsr, mmu_on, 0, "SVC mode with MMU enabled", mmu_on},
        {svc_cpsr, mmu_off, 0, "SVC mode with MMU disabled", mmu_off},
        {hyp_cpsr, mmu_on, hyp_mmu_off, "HYP mode with MMU disabled", hyp_mmu_off},
        {hyp_cpsr, mmu_off, hyp_mmu_on, "HYP mode with MMU enabled", hyp_mmu_on},
        {sys_cpsr, mmu_on, hyp_mmu_off, "SVC mode with MMU enabled", mmu_on},
        {0x000001d0, mmu_off, hyp_mmu_on, "SVC mode with MMU disabled", mmu_off},
    };
    for (const auto &c : cases) {
        FakeFirmware::current()->clear_console();
        host_cpu_registers = {c.cpsr, c.sctlr, c.hsctlr, lpae_mmfr0, 0};
        ASSERT_EQ(check_cpu_and_record_state(), EFI_SUCCESS) << c.message;
        EXPECT_EQ(fw.console_text(), std::string("EFI stub: Entering in ") + c.message + "\r\n");
        processor_state_record *record = processor_state_table;
        ASSERT_NE(record, nullptr);
        // Earlier cases leave their table installed, so this also shows that the newest record
        // replaces the one under the same GUID.
        EXPECT_EQ(fw.config_table(processor_state_table_guid), record);
        EXPECT_EQ(record->entry_cpsr, c.cpsr);
        EXPECT_EQ(record->entry_sctlr, c.recorded) << c.message;
        const fake::allocation *block = fw.pool_block(record);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->type, static_cast<uint32_t>(EfiLoaderData));
        // Room for four 32-bit words: the CPSR and control register at entry, and the same pair at
        // hand-over.
        EXPECT_EQ(block->pool_size, 16u);
    }
}

TEST_F(ProcessorChecks, OnlyVmsaFiveToSevenHasLpae)
{
    struct {
        uint32_t vmsa;
        bool accepted;
    } cases[] = {
        {0, false}, {3, false}, {4, false}, {5, true}, {6, true}, {7, true}, {8, false}, {15, false},
    };
    for (const auto &c : cases) {
        fw.clear_console();
        // The VMSA field is the low four bits: 5 gives 0x10201105, the fixture's default. Rows 8
        // and 15 show that the accepted range has an upper end too.
        host_cpu_registers.id_mmfr0 = 0x10201100 | c.vmsa;
        EFI_STATUS status = check_cpu_and_record_state();
        if (c.accepted) {
            EXPECT_EQ(status, EFI_SUCCESS) << c.vmsa;
            EXPECT_NE(fw.config_table(processor_state_table_guid), nullptr);
            EXPECT_EQ(fw.console_text().find("ERROR"), std::string::npos);
            // Withdraw for the next case.
            firmware_system_table->BootServices->InstallConfigurationTable(&processor_state_table_guid, nullptr);
            // Freed only after the table entry is gone, so the firmware never lists a freed
            // record. Without this, the refused cases after 7 would find a live allocation.
            firmware_system_table->BootServices->FreePool(processor_state_table);
            processor_state_table = nullptr;
        } else {
            EXPECT_EQ(status, EFI_UNSUPPORTED) << c.vmsa;
            EXPECT_EQ(fw.console_text(), std::string("EFI stub: Entering in SVC mode with MMU enabled\r\n") + lpae_refused);
            expect_nothing_left();
        }
    }
}

TEST_F(ProcessorChecks, FirmwareFailuresGiveEverythingBack)
{
    // The second row fails after the pool was allocated, so the record must be freed again on that
    // path.
    struct {
        service failing;
        EFI_STATUS status;
        const char *message;
    } cases[] = {
        {service::AllocatePool, EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: allocate_pool() failed\r\n"},
        {service::InstallConfigurationTable, EFI_DEVICE_ERROR,
         "EFI stub: ERROR: install_configuration_table() failed\r\n"},
    };
    for (const auto &c : cases) {
        fw.clear_console();
        fw.fail_call(c.failing, 1, c.status);
        EXPECT_EQ(check_cpu_and_record_state(), c.status);
        EXPECT_EQ(fw.console_text(), std::string("EFI stub: Entering in SVC mode with MMU enabled\r\n") + c.message);
        expect_nothing_left();
    }
    // The refusal's withdrawal failing changes nothing of its outcome.
    fw.clear_console();
    host_cpu_registers.id_mmfr0 = 4;
    // The count starts here: the first call installs the table and succeeds, the second is the
    // withdrawal and fails.
    fw.fail_call(service::InstallConfigurationTable, 2, EFI_DEVICE_ERROR);
    EXPECT_EQ(check_cpu_and_record_state(), EFI_UNSUPPORTED);
    // The table entry is not checked, since the failed withdrawal leaves it behind; the last line
    // of the test removes it.
    EXPECT_TRUE(fw.live_allocations().empty());
    EXPECT_EQ(processor_state_table, nullptr);
    firmware_system_table->BootServices->InstallConfigurationTable(&processor_state_table_guid, nullptr);
}

TEST_F(ProcessorChecks, QuietHidesTheModeButNotTheRefusal)
{
    log_threshold = 4;
    host_cpu_registers.id_mmfr0 = 0;
    EXPECT_EQ(check_cpu_and_record_state(), EFI_UNSUPPORTED);
    // An exact match, so the mode line must be absent at threshold 4 while the error still
    // appears.
    EXPECT_EQ(fw.console_text(), lpae_refused);
}

// One firmware per case: each leaves boot services.
TEST(ProcessorHandover, StateIsRecordedAfterBootServices)
{
    // The last two rows change mode between entry and hand-over, so the control register must be
    // chosen anew from the current CPSR. In the third, entry records SCTLR and hand-over records
    // HSCTLR.
    struct {
        uint32_t entry_cpsr, exit_cpsr, sctlr, hsctlr, entry_control, exit_control;
    } cases[] = {
        {svc_cpsr, svc_cpsr, mmu_off, hyp_mmu_on, mmu_off, mmu_on},
        {hyp_cpsr, hyp_cpsr, mmu_on, hyp_mmu_off, hyp_mmu_off, hyp_mmu_on},
        {svc_cpsr, hyp_cpsr, mmu_on, hyp_mmu_on, mmu_on, hyp_mmu_off},
        {hyp_cpsr, svc_cpsr, mmu_off, hyp_mmu_on, hyp_mmu_on, mmu_on},
    };
    for (const auto &c : cases) {
        FakeFirmware fw;
        processor_state_table = nullptr;
        host_cpu_registers = {c.entry_cpsr, c.sctlr, c.hsctlr, lpae_mmfr0, 0};
        ASSERT_EQ(check_cpu_and_record_state(), EFI_SUCCESS);
        processor_state_record *record = processor_state_table;

        UINTN size = 0, key = 0, descriptor_size = 0;
        UINT32 version = 0;
        // Host memory rather than firmware pool: an allocation after GetMemoryMap would change the
        // map and make the key stale for ExitBootServices.
        std::vector<uint8_t> map(4096);
        size = map.size();
        ASSERT_EQ(firmware_system_table->BootServices->GetMemoryMap(
                      &size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data()), &key, &descriptor_size, &version),
                  EFI_SUCCESS);
        ASSERT_EQ(firmware_system_table->BootServices->ExitBootServices(nullptr, key), EFI_SUCCESS);
        fw.clear_console();

        // The state changes between entry and hand-over.
        host_cpu_registers.cpsr = c.exit_cpsr;
        // Only the register of the new mode is updated; the other keeps its entry value, which
        // differs from the expected one.
        if ((c.exit_cpsr & CPSR_MODE_MASK) == CPSR_MODE_HYP)
            host_cpu_registers.hsctlr = c.exit_control;
        else
            host_cpu_registers.sctlr = c.exit_control;
        record_cpu_state_at_exit();

        EXPECT_EQ(record->entry_cpsr, c.entry_cpsr);
        EXPECT_EQ(record->entry_sctlr, c.entry_control);
        EXPECT_EQ(record->handover_cpsr, c.exit_cpsr);
        EXPECT_EQ(record->handover_sctlr, c.exit_control);
        EXPECT_EQ(fw.config_table(processor_state_table_guid), record);
        // Nothing is written and no service is called: boot services are gone.
        EXPECT_TRUE(fw.console_units().empty());
        EXPECT_TRUE(fw.violations().empty()) << fw.violations().front();
        // There is no fixture here, so the checks TearDown would make are repeated by hand.
        EXPECT_EQ(host_cpu_registers.hsctlr_reads_outside_hyp, 0u);
        // The firmware owning the record is destroyed at the end of this pass, so the global must
        // not keep pointing into it.
        processor_state_table = nullptr;
    }
}
