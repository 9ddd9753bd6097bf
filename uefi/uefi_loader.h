// The UEFI loader: everything it does under the firmware's boot services.
#pragma once

#include "efi.h"
#include "firmware.h"
#include "cpu_registers.h"
#include "loader_options.h"
#include "log.h"
#include "printer.h"
#include "processor_checks.h"
