// The loader's option globals (loader_option_flags) and the parser that sets
// them from the command line.
#pragma once

#include <stdint.h>

#include "efi.h"

extern int32_t log_threshold;
extern uint8_t no_initrd_loading;
extern uint8_t no_virtual_map;
extern uint8_t stop_early_pci_dma;
extern uint8_t no_kaslr;
extern uint8_t no_chunked_reads;
extern uint8_t unused_option_flag;

// Longest text the parser looks at, without its NUL.
#define OPTION_TEXT_MAX 1023

// Parses one NUL-terminated command line (null is accepted) into the option
// globals and, for "video=efifb:...", the graphics mode request. Works on a
// pool copy of at most OPTION_TEXT_MAX bytes; the text is not changed. The
// only failure is AllocatePool's status for that copy.
EFI_STATUS parse_loader_options(const char *text);

// Splits the argument that starts at text into a name and a value (null when
// it holds no separating '='), writing NUL bytes into the text. Double quotes
// bind blanks into one argument. Returns the next argument, after its leading
// blanks (the terminating NUL when none is left).
char *split_next_argument(char *text, char **name, char **value);

// 1 when one element of the comma-separated list equals word, else 0.
int list_contains_word(const char *list, const char *word);

// Hook run on the option file loader's copies of LoadOptions and
// LoadOptionsSize before it searches them; leaves both as they are.
void adjust_load_options(VOID **load_options, UINT32 *load_options_size);

// 1 while unused_option_flag is 0.
int unused_option_flag_is_clear();
