// The UEFI loader: everything it does under the firmware's boot services.
#pragma once

#include "efi.h"
#include "firmware.h"
#include "cpu_registers.h"
#include "loader_options.h"
#include "command_line.h"
#include "config_tables.h"
#include "graphics_request.h"
#include "kernel_placement.h"
#include "loader_memory.h"
#include "text_scan.h"
#include "tpm.h"
#include "log.h"
#include "printer.h"
#include "processor_checks.h"
