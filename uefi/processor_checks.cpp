// Processor mode report, the processor state record and the LPAE check.
#include "processor_checks.h"

#include "cpu_registers.h"
#include "firmware.h"
#include "log.h"

// Set only while the record is installed, and null before that and after a refusal;
// record_cpu_state_at_exit depends on it.
processor_state_record *processor_state_table = nullptr;

namespace {

bool in_hyp_mode(uint32_t cpsr) { return (cpsr & CPSR_MODE_MASK) == CPSR_MODE_HYP; }

// HSCTLR in Hyp mode, SCTLR in any other.
uint32_t control_register(uint32_t cpsr) { return in_hyp_mode(cpsr) ? read_hsctlr() : read_sctlr(); }

// The VMSA field of ID_MMFR0, a signed 4-bit number: 5 and above (5, 6, 7)
// mean the Large Physical Address Extension is there.
bool has_lpae(uint32_t id_mmfr0)
{
    int32_t vmsa = static_cast<int32_t>(id_mmfr0 & ID_MMFR0_VMSA_MASK);
    // Sign-extends the 4-bit field: 15 becomes -1 and is refused, while 5 stays 5 and passes.
    if (vmsa >= 8)
        vmsa -= 16;
    return vmsa >= 5;
}

} // namespace

ARM_STATE EFI_STATUS check_cpu_and_record_state()
{
    uint32_t cpsr = read_cpsr();
    uint32_t control = control_register(cpsr);
    log_message(LOG_INFO "Entering in %s mode with MMU %sabled\n", in_hyp_mode(cpsr) ? "HYP" : "SVC",
                (control & SCTLR_M) != 0 ? "en" : "dis");

    EFI_BOOT_SERVICES *boot_services = firmware_system_table->BootServices;
    void *pool = nullptr;
    EFI_STATUS status = boot_services->AllocatePool(EfiLoaderData, sizeof(processor_state_record), &pool);
    if (EFI_ERROR(status)) {
        log_message(LOG_ERROR "ERROR: allocate_pool() failed\n");
        return status;
    }
    processor_state_record *record = static_cast<processor_state_record *>(pool);
    record->entry_cpsr = cpsr;
    record->entry_sctlr = control;

    status = firmware_system_table->BootServices->InstallConfigurationTable(&processor_state_table_guid, record);
    if (EFI_ERROR(status)) {
        log_message(LOG_ERROR "ERROR: install_configuration_table() failed\n");
        firmware_system_table->BootServices->FreePool(record);
        return status;
    }
    processor_state_table = record;

    if (!has_lpae(read_id_mmfr0())) {
        log_message(LOG_ERROR "ERROR: This LPAE kernel is not supported by your CPU\n");
        firmware_system_table->BootServices->InstallConfigurationTable(&processor_state_table_guid, nullptr);
        firmware_system_table->BootServices->FreePool(record);
        processor_state_table = nullptr;
        return EFI_UNSUPPORTED;
    }
    return EFI_SUCCESS;
}

ARM_STATE void record_cpu_state_at_exit()
{
    processor_state_record *record = processor_state_table;
    if (record == nullptr)
        return;
    uint32_t cpsr = read_cpsr();
    record->handover_cpsr = cpsr;
    record->handover_sctlr = control_register(cpsr);
}
