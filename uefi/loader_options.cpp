#include "loader_options.h"

int32_t log_threshold = 7;
uint8_t no_initrd_loading = 0;
uint8_t no_virtual_map = 0;
uint8_t stop_early_pci_dma = 0;
uint8_t no_kaslr = 1;
uint8_t no_chunked_reads = 0;
uint8_t unused_option_flag = 0;
