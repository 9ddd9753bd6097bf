// The loader's option globals (loader_option_flags), set by the option parser.
#pragma once

#include <stdint.h>

extern int32_t log_threshold;
extern uint8_t no_initrd_loading;
extern uint8_t no_virtual_map;
extern uint8_t stop_early_pci_dma;
extern uint8_t no_kaslr;
extern uint8_t no_chunked_reads;
extern uint8_t unused_option_flag;
