/*
 * Turns the command line into the loader's global option flags. parse_loader_options copies the
 * text, since split_next_argument cuts it up in place, and passes each name and value to
 * apply_option. That function sets flags directly, hands the "efi" word list to apply_efi_words
 * and forwards a framebuffer mode request. Arguments are applied from left to right, so a later
 * one can override an earlier one.
 */
#include "loader_options.h"

#include "firmware.h"
#include "graphics_request.h"
#include "string_routines.h"
#include "text_scan.h"

// Messages with a level below this value are written: 7 drops debug messages, the 4 set by "quiet"
// leaves errors and more severe levels, and the 10 set by "debug" lets all levels through.
int32_t log_threshold = 7;
uint8_t no_initrd_loading = 0;
uint8_t no_virtual_map = 0;
uint8_t stop_early_pci_dma = 0;
uint8_t no_kaslr = 1;
uint8_t no_chunked_reads = 0;
uint8_t unused_option_flag = 0;

// Scans to the first blank outside quotes, then cuts in place. For root="a b" quiet, the name is
// root, the value is a b without its quotes, and the returned pointer is at quiet.
char *split_next_argument(char *text, char **name, char **value)
{
    bool quoted = false;
    bool opened_with_quote = false;
    char *arg = text;
    if (*arg == '"') {
        arg++;
        quoted = true;
        opened_with_quote = true;
    }

    uint32_t end = 0;
    char *separator = nullptr;
    for (;; end++) {
        char c = arg[end];
        if (c == '\0' || (!quoted && is_blank(c)))
            break;
        // Only the first '=' separates, so later ones stay in the value. An argument that begins
        // with '=' keeps that character in its name.
        if (!separator && c == '=' && end > 0)
            separator = &arg[end];
        else if (c == '"')
            quoted = !quoted;
    }

    *name = arg;
    if (separator) {
        *separator = '\0';
        char *val = separator + 1;
        if (*val == '"') {
            val++;
            if (arg[end - 1] == '"')
                arg[end - 1] = '\0';
        }
        *value = val;
    } else {
        *value = nullptr;
    }

    // Handles quotes around the whole argument: "a=b c" gives the name a and the value b c.
    if (opened_with_quote && end > 0 && arg[end - 1] == '"')
        arg[end - 1] = '\0';

    char *rest = &arg[end];
    // At the end of the text the pointer must stay on the NUL, or the caller's loop would run past
    // the copy.
    if (*rest != '\0')
        *rest++ = '\0';
    return skip_blanks(rest);
}

int list_contains_word(const char *list, const char *word)
{
    size_t length = strlen(word);
    const char *element = list;
    while (*element != '\0') {
        // The character after the match must end the element, so "debug" does not match
        // "debugger". A full match of length characters also guarantees that element[length] lies
        // within the string.
        if (strncmp(element, word, length) == 0 &&
            (element[length] == ',' || element[length] == '\0'))
            return 1;
        element = strchr(element, ',');
        if (!element)
            return 0;
        element++;
    }
    return 0;
}

// The value of "efi": a comma-separated list of words.
static void apply_efi_words(const char *list)
{
    // Plain assignment means a later "efi=" without "nochunk" clears this flag, whereas "novamap"
    // stays set once seen.
    no_chunked_reads = (uint8_t)list_contains_word(list, "nochunk");
    no_virtual_map |= (uint8_t)list_contains_word(list, "novamap");
    unused_option_flag = 0;
    if (list_contains_word(list, "disable_early_pci_dma"))
        stop_early_pci_dma = 1;
    // Tested last, so the "no_" form wins when both words are in one list, whatever their order.
    if (list_contains_word(list, "no_disable_early_pci_dma"))
        stop_early_pci_dma = 0;
    if (list_contains_word(list, "debug"))
        log_threshold = 10;
}

// The option table, in its order; a name that matches no row is passed over.
static void apply_option(const char *name, const char *value)
{
    if (strcmp(name, "nokaslr") == 0) {
        no_kaslr = 1;
    } else if (strcmp(name, "quiet") == 0) {
        log_threshold = 4;
    } else if (strcmp(name, "noinitrd") == 0) {
        no_initrd_loading = 1;
    } else if (strcmp(name, "efi") == 0) {
        if (value)
            apply_efi_words(value);
    } else if (strcmp(name, "video") == 0) {
        // The text passed on lies in the pool copy, which parse_loader_options frees after its
        // loop.
        if (value && strncmp(value, "efifb:", 6) == 0)
            parse_mode_request(value + 6);
    }
}

EFI_STATUS parse_loader_options(const char *text)
{
    if (!text)
        return EFI_SUCCESS;

    // Longer text is cut at this limit, possibly in the middle of an argument.
    size_t length = strnlen(text, OPTION_TEXT_MAX);
    char *copy = nullptr;
    EFI_STATUS status = firmware_system_table->BootServices->AllocatePool(
        EfiLoaderData, length + 1, reinterpret_cast<VOID **>(&copy));
    if (status != EFI_SUCCESS)
        return status;
    memcpy(copy, text, length);
    copy[length] = '\0';

    char *position = skip_blanks(copy);
    while (*position != '\0') {
        char *name;
        char *value;
        position = split_next_argument(position, &name, &value);
        // A bare "--" ends the loader's options and leaves the rest unparsed. The null check keeps
        // an argument such as "--=x" from stopping the loop.
        if (!value && strcmp(name, "--") == 0)
            break;
        apply_option(name, value);
    }

    firmware_system_table->BootServices->FreePool(copy);
    return EFI_SUCCESS;
}

void adjust_load_options(VOID **load_options, UINT32 *load_options_size)
{
    (void)load_options;
    (void)load_options_size;
}

int unused_option_flag_is_clear()
{
    return unused_option_flag == 0 ? 1 : 0;
}
