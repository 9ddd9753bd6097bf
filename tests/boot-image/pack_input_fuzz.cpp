// tavro-pack's readers of untrusted files: the .xz stream check and the ELF
// system-image loader. Any input must end in a result or a refusal.
#include <cstddef>
#include <cstdint>

#include "pack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const pack::Bytes input(data, data + size);
    try {
        pack::check_stream(input);
    } catch (const pack::Error &) {
    }
    try {
        const pack::ElfFile elf = pack::parse_elf(input, "fuzz");
        pack::load_elf_system_image(elf, "fuzz");
    } catch (const pack::Error &) {
    }
    return 0;
}
