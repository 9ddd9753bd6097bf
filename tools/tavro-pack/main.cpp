// tavro-pack: assembles the boot image from a system image.
//
//   tavro-pack [options] SYSTEM_IMAGE -o BOOT_IMAGE
//   tavro-pack [options] --payload-xz FILE -o BOOT_IMAGE
//
// Packs the system image (raw bytes, or the loadable bytes of an ELF file)
// into one .xz stream, links the start-up archives of the ARM build with the
// payload by the image's linker script, writes the header words and the
// PE/COFF header, and checks the whole layout before writing the file.
#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <fstream>
#include <iostream>
#include <vector>

#include "pack.h"

#ifndef TAVRO_STUB_DIR
#define TAVRO_STUB_DIR ""
#endif

// POSIX leaves this declaration to the program. run passes it on, so the toolchain sees the same
// environment as this process.
extern char **environ;

namespace pack {
namespace {

// TAVRO_STUB_DIR is joined in by literal concatenation, so the macro must expand to a string
// literal.
const char usage[] =
    "usage: tavro-pack [options] SYSTEM_IMAGE -o BOOT_IMAGE\n"
    "       tavro-pack [options] --payload-xz FILE -o BOOT_IMAGE\n"
    "\n"
    "Builds the boot image: the start-up path and UEFI loader of the ARM build\n"
    "with SYSTEM_IMAGE packed as its .xz payload.\n"
    "\n"
    "SYSTEM_IMAGE is a raw image, or an ELF file whose loadable bytes are taken\n"
    "(and the zero-initialised size behind them). At most 33533952 bytes.\n"
    "\n"
    "options:\n"
    "  -o, --output FILE            the boot image to write\n"
    "  --payload-xz FILE            use this .xz stream as the payload instead\n"
    "  --bss-size N                 zero-initialised size behind a raw image\n"
    "                               (default 0; an ELF input gives its own)\n"
    "  --startup-console KIND       none (default) or semihosting\n"
    "  --symbols FILE               also write the image's symbols, one\n"
    "                               'OFFSET NAME' line each, by offset\n"
    "  --stub-dir DIR               the ARM build's boot image parts (default:\n"
    "                               $TAVRO_STUB_DIR, else " TAVRO_STUB_DIR ")\n"
    "  -h, --help                   show this text\n"
    "\n"
    "Exit status: 0 on success, 1 when the image cannot be built, 2 on bad usage.\n";

// A separate type so that main can answer bad usage with status 2 and other errors with 1.
struct UsageError : Error {
    using Error::Error;
};

struct Options {
    std::string input, output, payload_xz, stub_dir, symbols, console = "none";
    // Optional, so that an explicit --bss-size 0 can be told from no option; only the latter lets
    // an ELF input give its own size.
    std::optional<uint32_t> bss_size;
};

// Reads the arguments from left to right; a repeated option replaces the earlier value. Rules that
// involve several options are tested after the loop, so their order on the command line does not
// matter.
Options parse_options(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument and moves i past it, so the loop does not read it again. The
        // argument is used as it is, even if it starts with '-'.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                throw UsageError(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "-h" || arg == "--help") {
            std::fputs(usage, stdout);
            // Leaves at once, so --help works without an input or an output.
            std::exit(0);
        } else if (arg == "-o" || arg == "--output") {
            o.output = value();
        } else if (arg == "--payload-xz") {
            o.payload_xz = value();
        } else if (arg == "--stub-dir") {
            o.stub_dir = value();
        } else if (arg == "--symbols") {
            o.symbols = value();
        } else if (arg == "--startup-console") {
            o.console = value();
            if (o.console != "none" && o.console != "semihosting")
                throw UsageError("--startup-console takes none or semihosting, not '" + o.console + "'");
        } else if (arg == "--bss-size") {
            const std::string text = value();
            char *end = nullptr;
            errno = 0;
            // Base 0 accepts decimal, 0x for hexadecimal and a leading 0 for octal: 0x100 is 256
            // and 010 is 8. errno is cleared first because strtoull sets it on overflow but does
            // not reset it on success.
            const unsigned long long n = std::strtoull(text.c_str(), &end, 0);
            // *end finds trailing characters, as in "12k". The sign is tested because strtoull
            // accepts "-5" and wraps it into a large unsigned number.
            if (text.empty() || *end != '\0' || errno != 0 || n > 0xffffffffull || text[0] == '-')
                throw UsageError("--bss-size takes a number of bytes up to 4294967295, not '" + text + "'");
            o.bss_size = uint32_t(n);
        } else if (arg.size() > 1 && arg[0] == '-') {
            // A lone "-" does not get here; it is taken as a file name.
            throw UsageError("unknown option " + arg);
        } else if (o.input.empty()) {
            o.input = arg;
        } else {
            throw UsageError("more than one system image given");
        }
    }
    if (o.output.empty())
        throw UsageError("no output file (-o BOOT_IMAGE)");
    // The two are equal when both are missing or both given, and the message tells the cases
    // apart.
    if (o.input.empty() == o.payload_xz.empty())
        throw UsageError(o.input.empty() ? "no system image given"
                                         : "give a system image or --payload-xz, not both");
    if (o.stub_dir.empty()) {
        const char *env = std::getenv("TAVRO_STUB_DIR");
        // --stub-dir comes first, then the environment variable, then the directory compiled in.
        // An empty variable counts as not set.
        o.stub_dir = env && *env ? env : TAVRO_STUB_DIR;
    }
    if (o.stub_dir.empty())
        throw UsageError("no stub directory (--stub-dir DIR or TAVRO_STUB_DIR)");
    return o;
}

Bytes read_file(const std::string &path, const std::string &what) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw Error("cannot read " + what + " " + path + ": " + std::strerror(errno));
    // The extra parentheses keep this from being parsed as a function declaration.
    Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw Error("cannot read " + what + " " + path);
    return data;
}

// Writes beside the target and renames at the end, so a failed write leaves an existing file at
// path as it was. Sharing the directory keeps both names on one filesystem, which rename needs.
void write_file(const std::string &path, const Bytes &data) {
    const std::string partial = path + ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        if (!out)
            throw Error("cannot write " + partial + ": " + std::strerror(errno));
        out.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
        // Closing flushes the buffer, so a full disk may show up only now; the state must be
        // tested after it.
        out.close();
        if (!out) {
            std::remove(partial.c_str());
            throw Error("cannot write " + partial);
        }
    }
    if (std::rename(partial.c_str(), path.c_str()) != 0) {
        // Saved first, because remove may change errno.
        const std::string reason = std::strerror(errno);
        std::remove(partial.c_str());
        throw Error("cannot write " + path + ": " + reason);
    }
}

// True for regular files, also through a symbolic link; a directory of that name does not count.
bool exists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A temporary directory, removed with everything in it when it goes.
class TempDir {
public:
    TempDir() {
        const char *tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavro-pack.XXXXXX";
        // mkdtemp replaces the X characters in place, so it needs a writable, terminated buffer.
        std::vector<char> buffer(templ.begin(), templ.end());
        buffer.push_back('\0');
        if (!::mkdtemp(buffer.data()))
            throw Error("cannot make a temporary directory: " + std::string(std::strerror(errno)));
        path_ = buffer.data();
    }
    // FTW_DEPTH visits a directory after its contents, since remove fails on one that is not
    // empty. FTW_PHYS removes symbolic links themselves instead of following them. Failures are
    // ignored, as nothing more can be done here.
    ~TempDir() {
        ::nftw(path_.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return ::remove(p); },
               16, FTW_DEPTH | FTW_PHYS);
    }
    // A copy would remove the same directory a second time, possibly while the other object still
    // uses it.
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// Runs a program (found on PATH) with the given arguments; Error unless it exits 0.
void run(const std::vector<std::string> &args) {
    // The pointers refer to the strings in args, which outlive the call. posix_spawnp does not
    // modify them; the cast is there for its C signature.
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    // No shell is involved, so spaces and quotes in paths need no escaping. The child inherits
    // stdout and stderr, so its own messages reach the user. The error comes back as the result,
    // not in errno.
    const int rc = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (rc != 0)
        throw Error("cannot run " + args[0] + ": " + std::strerror(rc) +
                    (rc == ENOENT ? " (is the ARM cross toolchain installed?)" : ""));
    int status = 0;
    // A signal can interrupt the wait while the child still runs, so EINTR means wait again.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            throw Error("cannot wait for " + args[0] + ": " + std::strerror(errno));
    }
    // The exit status has a meaning only if the program exited by itself, so WIFEXITED is tested
    // first.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw Error(args[0] + " failed" +
                    (WIFEXITED(status) ? " (exit status " + std::to_string(WEXITSTATUS(status)) + ")"
                                       : std::string(" (killed by a signal)")));
}

// Text for an assembler string literal.
std::string quoted(const std::string &s) {
    // Quotes and backslashes get a backslash so that the assembler reads the path as given.
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// Used for both assembling and linking, so the tool and its libgcc come from one toolchain.
const char cross_gcc[] = "arm-none-eabi-gcc";

// The archives in link order; a group, so references may go either way.
struct Part {
    const char *file;
    // If false, an absent archive is left out of the link instead of being an error.
    bool required;
};
const Part group_parts[] = {
    {"libboot_armv4.a", true},          {"libmemory_start_armv4.a", true},
    {"libboot_cache_armv4.a", true},    {"libxz_armv4.a", true},
    {"libfdt_armv4.a", true},           {"libstring_routines_armv4.a", true},
    {"libuefi_loader_armv7.a", true},   {"libboot_offset_table.a", true},
};

// Puts the payload and the values that depend on it into a generated assembler file, links that
// with the stub archives, and returns the ELF file's bytes. The result does not depend on tmp, but
// tmp must exist throughout the call.
Bytes link_image(const Options &o, const Bytes &payload, uint32_t unpacked_size, uint32_t bss_size,
                 const TempDir &tmp) {
    const std::string dir = o.stub_dir;
    const std::string script = dir + "/tavro.ld";
    if (!exists(script))
        throw Error("stub directory " + dir + " lacks tavro.ld (build the ARM side first)");
    const std::string console = dir + "/libconsole_" + o.console + "_armv4.a";
    // The substr drops the directory and its slash, leaving the archive's name for the message.
    if (!exists(console))
        throw Error("stub directory " + dir + " lacks " + console.substr(dir.size() + 1));

    const std::string xz_path = tmp.path() + "/payload.xz";
    const std::string parts_source = tmp.path() + "/parts.S";
    const std::string parts_object = tmp.path() + "/parts.o";
    const std::string elf_path = tmp.path() + "/image.elf";
    write_file(xz_path, payload);
    std::string text;
    // The section names must match those in tavro.ld, which places them; assemble_image checks the
    // resulting positions.
    text += "\t.section .payload, \"a\", %progbits\n";
    text += "\t.incbin " + quoted(xz_path) + "\n";
    text += "\t.section .unpacked_size_word, \"a\", %progbits\n";
    text += "\t.global unpacked_size_word\nunpacked_size_word:\n";
    // Written as single bytes, low byte first, so the word can follow a payload of any length
    // without alignment. A size of 0x12345678 gives 120, 86, 52, 18.
    for (int i = 0; i < 4; ++i)
        text += "\t.byte " + std::to_string((unpacked_size >> (8 * i)) & 0xff) + "\n";
    text += "\t.section .image_extension_table, \"a\", %progbits\n";
    text += "\t.balign 4\n\t.global image_extension_table\nimage_extension_table:\n";
    // unpacked_size_word is written as a symbol, so the linker fills in its position. This causes
    // the absolute relocation at ext + 8 that assemble_image allows. The order must agree with
    // ext_words there.
    text += "\t.word " + std::to_string(EXT_KLSZ_WORDS) + ", " + std::to_string(EXT_TAG_KLSZ) +
            ", unpacked_size_word, " + std::to_string(bss_size) + ", " + std::to_string(SYSTEM_IMAGE_OFFSET) +
            ", " + std::to_string(SCRATCH_HEAP_SIZE) + ", 0\n";
    write_file(parts_source, Bytes(text.begin(), text.end()));
    // -x assembler turns off the C preprocessor, which the .S suffix would otherwise call for.
    run({cross_gcc, "-c", "-x", "assembler", parts_source, "-o", parts_object});

    // --emit-relocs keeps the relocations in the output; without it assemble_image would have none
    // to check. --fix-v4bx replaces BX instructions, which ARMv4 cores without Thumb do not have.
    std::vector<std::string> args = {cross_gcc, "-marm", "-nostdlib", "-nostartfiles", "-static",
                                     "-Wl,--fix-v4bx", "-Wl,--gc-sections", "-Wl,--emit-relocs",
                                     "-Wl,--no-warn-rwx-segments",
                                     // The UEFI loader uses 32-bit enums, the bare-road code short
                                     // ones; no enum crosses between them.
                                     "-Wl,--no-enum-size-warning", "-Wl,-T," + script,
                                     "-o", elf_path, parts_object, "-Wl,--start-group"};
    const auto add = [&](const Part &p) {
        const std::string path = dir + "/" + p.file;
        if (exists(path))
            args.push_back(path);
        else if (p.required)
            throw Error("stub directory " + dir + " lacks " + p.file + " (build the ARM side first)");
    };
    for (const auto &p : group_parts)
        add(p);
    // The console archive joins the group, so references between it and the other archives resolve
    // in both directions.
    args.push_back(console);
    args.push_back("-Wl,--end-group");
    // Comes after the group because its members may need libgcc's helper routines, and the linker
    // searches archives in order.
    args.push_back("-lgcc");
    run(args);
    return read_file(elf_path, "linked image");
}

// "OFFSET NAME" lines of the linked image's symbols, by offset then name.
Bytes symbol_list(const ElfFile &elf) {
    // Pairs put the address first so that the default comparison sorts by it and then by name.
    std::vector<std::pair<uint32_t, std::string>> sorted;
    for (const auto &[name, address] : elf.symbols)
        sorted.emplace_back(address, name);
    std::sort(sorted.begin(), sorted.end());
    std::string text;
    // Eight hex digits, a space and the terminator need 10 bytes. Names are appended separately,
    // so their length has no limit here.
    char line[16];
    for (const auto &[address, name] : sorted) {
        std::snprintf(line, sizeof line, "%08x ", address);
        text += line;
        text += name;
        text += '\n';
    }
    return Bytes(text.begin(), text.end());
}

// Gets a payload, either given or packed from the system image, then links it, completes and
// checks the image, and writes it. The output file is touched after the last layout check, so a
// failed build leaves an earlier image in place.
int main_checked(int argc, char **argv) {
    const Options o = parse_options(argc, argv);

    Bytes payload;
    StreamInfo stream;
    uint32_t bss_size = o.bss_size.value_or(0);
    if (!o.payload_xz.empty()) {
        payload = read_file(o.payload_xz, "payload");
        if (payload.empty())
            throw Error("payload " + o.payload_xz + " is empty");
        // A given stream is examined and test-decoded here, before it is linked. Its unpacked size
        // comes from the stream, as there is no input to compare it with.
        stream = check_stream(payload);
        verify_decodes(payload, stream.unpacked_size);
    } else {
        Bytes input = read_file(o.input, "system image");
        if (input.empty())
            throw Error("system image " + o.input + " is empty");
        if (is_elf(input)) {
            // parse_elf takes over the buffer; input is then filled again with the loadable bytes,
            // so the code below treats both kinds of input alike.
            const ElfFile elf = parse_elf(std::move(input), o.input);
            SystemImage image = load_elf_system_image(elf, o.input);
            input = std::move(image.bytes);
            // A size given on the command line wins over the one in the ELF file.
            if (!o.bss_size)
                bss_size = image.bss_size;
            if (input.empty())
                throw Error("system image " + o.input + " has no loadable bytes");
        }
        // The ELF path has applied this limit already; for a raw image this is the first test of
        // it.
        if (input.size() > SystemImageLimit)
            throw Error("system image " + o.input + " is " + std::to_string(input.size()) +
                        " bytes; the UEFI road can place at most 33533952");
        payload = compress_system_image(input);
        stream = check_stream(payload);
        // Tests what the encoder really produced, since the block layout is the library's choice.
        // The block count comes first, so block_headers[0] is read only for a single block.
        if (stream.blocks != 1 || stream.block_headers[0].size() != 12)
            throw Error("liblzma wrote a block layout other than one block with a 12-byte header");
        // This size goes into the image as unpacked_size_word, so it must be that of the bytes
        // packed.
        if (stream.unpacked_size != input.size())
            throw Error("the packed stream records a size other than the input's");
    }

    // Lives until the function returns or throws, so the intermediate files go in both cases.
    TempDir tmp;
    const ElfFile linked =
        parse_elf(link_image(o, payload, uint32_t(stream.unpacked_size), bss_size, tmp), "linked image");
    const Bytes image = assemble_image(linked, payload, stream, bss_size);
    write_file(o.output, image);
    // Written last, so a failure here gives status 1 although the boot image is already in place.
    if (!o.symbols.empty())
        write_file(o.symbols, symbol_list(linked));
    return 0;
}

}  // namespace
}  // namespace pack

int main(int argc, char **argv) {
    try {
        // The handlers go from the narrowest type to the widest: UsageError is also an Error and
        // would otherwise end with status 1. The last one covers library exceptions, such as
        // std::out_of_range from put32 or a failed allocation.
        return pack::main_checked(argc, argv);
    } catch (const pack::UsageError &e) {
        std::fprintf(stderr, "tavro-pack: %s\n(see tavro-pack --help)\n", e.what());
        return 2;
    } catch (const pack::Error &e) {
        std::fprintf(stderr, "tavro-pack: %s\n", e.what());
        return 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tavro-pack: %s\n", e.what());
        return 1;
    }
}
