/* ELF form of a finished test system image: its bytes, linked at 0. */
#define STRING(x) #x
#define QUOTED(x) STRING(x)
        .section .text.entry, "ax"
        .global system_image_entry
system_image_entry:
        .incbin QUOTED(SYSTEM_IMAGE_BIN)

/* The zero-initialised memory the image uses behind its bytes. */
        .section .bss, "aw", %nobits
        .space  2048
