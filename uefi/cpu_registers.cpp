#include "cpu_registers.h"

#if !defined(__arm__)
// SVC mode with the MMU on, on a processor with LPAE: what the firmware
// usually hands over.
cpu_register_values host_cpu_registers = {0x600001d3u, 0x00c5187du, 0, 0x10201105u, 0};
#endif
