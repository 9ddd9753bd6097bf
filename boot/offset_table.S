/*
 * offset_table and the start-up path's zero-initialised data.
 *
 * offset_table holds the link-time addresses (the image is linked at 0) of
 * what the unpacker and the XZ decoder reach through it; the common tail adds
 * the run-minus-link difference to each word once. Slot 4, the address of
 * crc32_lookup, is the decoder's GOT slot: the linker script places the GOT
 * between the two halves below, and tavro-pack checks that it is one word.
 *
 * The zero-initialised data lies directly behind the file and is zeroed by
 * the common tail; its order is fixed.
 */

#include "image_layout.h"

        .section .data.offset_table.head, "aw", %progbits
        .global offset_table
        .hidden offset_table
offset_table:
        .word   payload_input_end               @ 0 end of the unpacker's input
        .word   scratch_cursor                  @ 1
        .word   payload_start                   @ 2
        .word   scratch_live                    @ 3
                                                @ 4 crc32_lookup (GOT)
        .section .data.offset_table.tail, "aw", %progbits
        .word   scratch_end                     @ 5
        .word   halt_with_message               @ 6
        .word   image_destination               @ 7
        .word   board_number_copy               @ 8
        .word   scratch_start                   @ 9

        .section .startup_bss, "aw", %nobits
        .balign 8
        .global scratch_end, scratch_start, image_destination, board_number_copy
        .global crc32_lookup, scratch_live, scratch_cursor
        .hidden scratch_end, scratch_start, image_destination, board_number_copy
        .hidden scratch_live, scratch_cursor
scratch_end:            .space  4
scratch_start:          .space  4
image_destination:      .space  4
board_number_copy:      .space  4
        .type   crc32_lookup, %object
crc32_lookup:           .space  256 * 4
        .size   crc32_lookup, 256 * 4
scratch_live:           .space  4
scratch_cursor:         .space  4
        .if     . - scratch_end != STARTUP_BSS_SIZE
        .error  "zero-initialised data size"
        .endif
