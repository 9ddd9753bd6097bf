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
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "pack.h"

// The boot image parts relative to the directory that holds the program.
#ifndef TAVRO_STUB_RELATIVE
#define TAVRO_STUB_RELATIVE "../lib/tavro"
#endif

// Handed to posix_spawnp, so the cross tools run with this program's own environment.
extern char **environ;

namespace pack {
namespace {

// The 33533952 here is plain text, as it is in an error message of main_checked, while the checks
// use SystemImageLimit; a new limit has to be entered in all of them. TAVRO_STUB_RELATIVE is
// joined in as a neighbouring literal, so it must be defined as a quoted string.
const char usage[] =
    "usage: tavro-pack [options] SYSTEM_IMAGE -o BOOT_IMAGE\n"
    "       tavro-pack [options] --payload-xz FILE -o BOOT_IMAGE\n"
    "\n"
    "Builds the boot image: the start-up path and UEFI loader of the ARM build\n"
    "with SYSTEM_IMAGE packed as its .xz payload.\n"
    "\n"
    "SYSTEM_IMAGE is a raw image, or an ELF file whose loadable bytes are taken\n"
    "(and the zero-initialised size behind them). At most 33533952 bytes; a\n"
    "warning tells when its bytes and zero-initialised size together exceed that.\n"
    "\n"
    "options:\n"
    "  -o, --output FILE            the boot image to write\n"
    "  --payload-xz FILE            use this .xz stream as the payload instead\n"
    "  --bss-size N                 zero-initialised size behind a raw image, in\n"
    "                               decimal or 0x-prefixed hexadecimal\n"
    "                               (default 0; an ELF input gives its own)\n"
    "  --startup-console KIND       none (default) or semihosting\n"
    "  --symbols FILE               also write the image's symbols, one\n"
    "                               'OFFSET NAME' line each, by offset\n"
    "  --stub-dir DIR               the ARM build's boot image parts (default:\n"
    "                               $TAVRO_STUB_DIR, else " TAVRO_STUB_RELATIVE "\n"
    "                               from the directory that holds tavro-pack)\n"
    "  -h, --help                   show this text\n"
    "\n"
    "Outputs are written whole or not at all; an existing file is replaced only\n"
    "when the new one is complete.\n"
    "\n"
    "Exit status: 0 on success, 1 when the image cannot be built, 2 on bad usage.\n";

// Thrown for mistakes on the command line, which end with status 2. As it derives from Error, main
// has to catch it before Error, or it would end with status 1.
struct UsageError : Error {
    using Error::Error;
};

// An empty string means the option was not given. After parse_options, output and stub_dir are set
// and exactly one of input and payload_xz is.
struct Options {
    std::string input, output, payload_xz, stub_dir, symbols, console = "none";
    // Kept optional so that an explicit 0 differs from no option at all: a given value, even 0,
    // overrides the size an ELF input states.
    std::optional<uint32_t> bss_size;
};

// `relative` from the directory that holds this program.
std::string beside_program(const std::string &relative) {
    std::vector<char> buffer(4096);
    // readlink adds no terminator and cuts a long path without an error. A result that fills the
    // whole space offered may be such a cut path, so it is refused as too long.
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0 || size_t(n) >= buffer.size() - 1)
        throw Error("cannot find the directory that holds tavro-pack (/proc/self/exe: " +
                    std::string(n < 0 ? std::strerror(errno) : "too long") + "); give --stub-dir DIR");
    std::string self(buffer.data(), size_t(n));
    // Keeps everything up to and including the last slash: /usr/bin/tavro-pack with ../lib/tavro
    // gives /usr/bin/../lib/tavro.
    return self.substr(0, self.rfind('/') + 1) + relative;
}

// A byte count: decimal without leading zeros, or 0x-prefixed hexadecimal;
// nothing else (no sign, no blanks, no octal), at most 32 bits.
std::optional<uint32_t> parse_size(const std::string &text) {
    // A bare "0x" has only two characters, so it is not taken as hexadecimal and then fails as a
    // decimal number with a leading zero.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    if (digits.empty() || (!hex && digits.size() > 1 && digits[0] == '0'))
        return std::nullopt;
    // The bound is tested after each digit, so n is at most 0xffffffff before the next step and
    // the 64-bit product cannot overflow however long the text is. 4294967296 is refused at its
    // last digit, where 429496729 * 10 + 6 passes the limit.
    uint64_t n = 0;
    for (const char c : digits) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return std::nullopt;
        n = n * (hex ? 16 : 10) + uint64_t(d);
        if (n > 0xffffffffu)
            return std::nullopt;
    }
    return uint32_t(n);
}

// Reads the arguments from left to right, then checks the combination and fills in the default
// stub directory. When an option is repeated, the last value counts. Help ends the program at
// once, before later arguments are looked at.
Options parse_options(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument and moves i past it, so the loop does not see it again. The
        // value is taken as it stands, even if it begins with a dash.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                throw UsageError(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "-h" || arg == "--help") {
            std::fputs(usage, stdout);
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
            o.bss_size = parse_size(text);
            if (!o.bss_size)
                throw UsageError("--bss-size takes a number of bytes up to 4294967295, in decimal (no leading "
                                 "zeros) or 0x-prefixed hexadecimal, without blanks; not '" + text + "'");
        } else if (arg.size() > 1 && arg[0] == '-') {
            // A lone "-" does not come here; it is taken as the name of the system image.
            throw UsageError("unknown option " + arg);
        } else if (o.input.empty()) {
            o.input = arg;
        } else {
            throw UsageError("more than one system image given");
        }
    }
    if (o.output.empty())
        throw UsageError("no output file (-o BOOT_IMAGE)");
    // The two are equal when both are missing or both are given, and the message tells the cases
    // apart.
    if (o.input.empty() == o.payload_xz.empty())
        throw UsageError(o.input.empty() ? "no system image given"
                                         : "give a system image or --payload-xz, not both");
    if (o.stub_dir.empty()) {
        // --stub-dir comes first, then the environment variable, then the place beside the
        // program. A variable set to nothing counts as not set.
        const char *env = std::getenv("TAVRO_STUB_DIR");
        o.stub_dir = env && *env ? env : beside_program(TAVRO_STUB_RELATIVE);
    }
    return o;
}

std::string reason(int error) { return std::strerror(error); }

// The whole of a file; Error naming the file and the cause.
Bytes read_file(const std::string &path, const std::string &what) {
    // Takes the error number as an argument because errno could be changed by the close that comes
    // before the last use.
    const auto fail = [&](int error) { return Error("cannot read " + what + " " + path + ": " + reason(error)); };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw fail(errno);
    Bytes data;
    struct stat st;
    // Opening a directory for reading succeeds, so it is turned into an error here, before the
    // first read.
    int error = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    // The size only serves to reserve memory. The loop below reads to the end whatever fstat said,
    // so a pipe or a file that grows meanwhile is also read in full.
    if (error == 0 && S_ISREG(st.st_mode))
        data.reserve(size_t(st.st_size));
    uint8_t chunk[1 << 16];
    // An error ends the loop without throwing, so that the descriptor is closed first. A read
    // broken off by a signal is simply repeated.
    while (error == 0) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno != EINTR)
                error = errno;
            continue;
        }
        data.insert(data.end(), chunk, chunk + n);
    }
    ::close(fd);
    if (error != 0)
        throw fail(error);
    return data;
}

// A file written through a temporary file beside it, which replaces the
// file (or the file a link names) only on commit; until then the file stays
// as it was, and the temporary file goes when this does.
class OutputFile {
public:
    // Finds the real target, then creates the temporary file in the target's directory, because
    // rename can replace a file only within one file system. The calls must come in the order
    // constructor, write, commit.
    explicit OutputFile(const std::string &path) : path_(path) {
        struct stat st;
        target_ = path;
        mode_t mode;
        if (::stat(path.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode))
                throw fail(EISDIR);
            if (!S_ISREG(st.st_mode))
                throw Error("cannot write " + path + ": not a regular file");
            std::vector<char> resolved(PATH_MAX);
            if (!::realpath(path.c_str(), resolved.data()))
                throw fail(errno);
            target_ = resolved.data();
            // The new file takes over the permission bits of the one it replaces.
            mode = st.st_mode & 07777;
            existed_ = true;
        } else {
            // The mask can be read only by setting it, so it is put back at once. A mask of 022
            // gives the mode 0644, as for a file created in the ordinary way.
            const mode_t mask = ::umask(0);
            ::umask(mask);
            mode = 0666 & ~mask;
        }
        const std::string templ = target_ + ".tmp-XXXXXX";
        // mkostemp replaces the X characters in place, so it needs a writable, terminated copy of
        // the name.
        std::vector<char> buffer(templ.begin(), templ.end());
        buffer.push_back('\0');
        fd_ = ::mkostemp(buffer.data(), O_CLOEXEC);
        if (fd_ < 0)
            throw fail(errno);
        temp_ = buffer.data();
        // mkostemp creates the file for its owner alone, hence the explicit mode.
        if (::fchmod(fd_, mode) != 0) {
            // The Error is built before the clean-up calls, which may change errno. The clean-up
            // is done by hand because the destructor does not run for an object whose constructor
            // throws.
            const Error e = fail(errno);
            ::close(fd_);
            ::unlink(temp_.c_str());
            throw e;
        }
    }
    // Both conditions depend on the other methods: write sets fd_ to -1 once it has closed the
    // file, and commit empties temp_ once the name is gone. Whatever remains after an exception is
    // tidied up here.
    ~OutputFile() {
        if (fd_ >= 0)
            ::close(fd_);
        if (!temp_.empty())
            ::unlink(temp_.c_str());
    }
    // A copy would close the same descriptor and remove the same temporary file a second time.
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // Writes the contents to the temporary file and makes sure they are on disk.
    void write(const Bytes &data) {
        // One call may write only part of the data, so done moves on by the count returned. A
        // return of 0 is treated as an I/O error, as the loop might otherwise never end.
        for (size_t done = 0; done < data.size();) {
            const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw fail(n < 0 ? errno : EIO);
            done += size_t(n);
        }
        // Each result is saved with its errno before the next call can overwrite it, and fd_ is
        // reset before anything is thrown so that the destructor does not close the descriptor
        // again.
        const int synced = ::fsync(fd_);
        const int sync_error = errno;
        const int closed = ::close(fd_);
        const int close_error = errno;
        fd_ = -1;
        // fsync reports EINVAL or EROFS for a file that does not support syncing, which does not
        // mean that data was lost.
        if (synced != 0 && sync_error != EINVAL && sync_error != EROFS)
            throw fail(sync_error);
        if (closed != 0)
            throw fail(close_error);
    }

    // Puts the written file in place.
    void commit() {
        // rename swaps the file in one step, so other programs see either the old contents or the
        // new. If it fails, temp_ is still set and the destructor removes the temporary file.
        if (::rename(temp_.c_str(), target_.c_str()) != 0)
            throw fail(errno);
        temp_.clear();
    }

    // Takes a committed file away again when there was none before.
    void withdraw() {
        // An empty temp_ marks a file that has been committed.
        if (temp_.empty() && !existed_)
            ::unlink(target_.c_str());
    }

private:
    Error fail(int error) const { return Error("cannot write " + path_ + ": " + reason(error)); }

    std::string path_, target_, temp_;
    int fd_ = -1;
    bool existed_ = false;
};

void write_file(const std::string &path, const Bytes &data) {
    OutputFile out(path);
    out.write(data);
    out.commit();
}

// Follows links and accepts regular files only, so a directory with the expected name counts as
// missing.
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
        std::vector<char> buffer(templ.begin(), templ.end());
        buffer.push_back('\0');
        if (!::mkdtemp(buffer.data()))
            throw Error("cannot make a temporary directory " + templ + ": " + reason(errno));
        path_ = buffer.data();
    }
    // FTW_DEPTH visits the contents before their directory, which remove can delete only when it
    // is empty. FTW_PHYS does not follow links, so a link goes but its target stays. The 16 limits
    // the directories held open at once.
    ~TempDir() {
        ::nftw(path_.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return ::remove(p); },
               16, FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// Runs a program (found on PATH) with the given arguments; Error unless it exits 0.
void run(const std::vector<std::string> &args) {
    // The pointers refer to the strings in args, which outlive the call. The const_cast is needed
    // only for the signature, as posix_spawnp does not change the strings.
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    // posix_spawnp returns the error number instead of setting errno, so the message below is made
    // from rc. The arguments go to the program directly, without a shell, and need no quoting for
    // one.
    const int rc = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (rc != 0)
        throw Error("cannot run " + args[0] + ": " + std::strerror(rc) +
                    (rc == ENOENT ? " (is the ARM cross toolchain installed?)" : ""));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            throw Error("cannot wait for " + args[0] + ": " + std::strerror(errno));
    }
    // The exit status has a meaning only if the program ended by itself, so WIFEXITED is tested
    // first; death by a signal counts as a failure too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw Error(args[0] + " failed" +
                    (WIFEXITED(status) ? " (exit status " + std::to_string(WEXITSTATUS(status)) + ")"
                                       : std::string(" (killed by a signal)")));
}

// Text for an assembler string literal.
std::string quoted(const std::string &s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

const char cross_gcc[] = "arm-none-eabi-gcc";

// The archives in link order; a group, so references may go either way.
struct Part {
    const char *file;
    // If false, a missing archive is left out of the link instead of ending the build.
    bool required;
};
const Part group_parts[] = {
    {"libboot_armv4.a", true},          {"libmemory_start_armv4.a", true},
    {"libboot_cache_armv4.a", true},    {"libxz_armv4.a", true},
    {"libfdt_armv4.a", true},           {"libstring_routines_armv4.a", true},
    {"libuefi_loader_armv7.a", true},   {"libboot_offset_table.a", true},
};

// Checks the stub directory, assembles a small source holding the payload, its size word and the
// extension table, and links that object with the archives. The result is the ELF file's bytes,
// relocation records included, for parse_elf and then assemble_image. The working files lie in the
// caller's tmp and go with it.
Bytes link_image(const Options &o, const Bytes &payload, uint32_t unpacked_size, uint32_t bss_size,
                 const TempDir &tmp) {
    const std::string dir = o.stub_dir;
    struct stat st;
    const int error = ::stat(dir.c_str(), &st) != 0 ? errno : !S_ISDIR(st.st_mode) ? ENOTDIR : 0;
    if (error != 0)
        throw Error("cannot read stub directory " + dir + ": " + reason(error));
    const std::string script = dir + "/tavro.ld";
    if (!exists(script))
        throw Error("stub directory " + dir + " lacks tavro.ld (build the ARM side first)");
    // parse_options admits only none and semihosting, so the file name is one of two.
    const std::string console = dir + "/libconsole_" + o.console + "_armv4.a";
    if (!exists(console))
        throw Error("stub directory " + dir + " lacks " + console.substr(dir.size() + 1));

    const std::string xz_path = tmp.path() + "/payload.xz";
    const std::string parts_source = tmp.path() + "/parts.S";
    const std::string parts_object = tmp.path() + "/parts.o";
    const std::string elf_path = tmp.path() + "/image.elf";
    write_file(xz_path, payload);
    std::string text;
    text += "\t.section .payload, \"a\", %progbits\n";
    text += "\t.incbin " + quoted(xz_path) + "\n";
    text += "\t.section .unpacked_size_word, \"a\", %progbits\n";
    // Written as single bytes, lowest first, because this word directly follows a payload of any
    // length and must not bring alignment padding with it. 0x00123456 becomes the bytes 86, 52,
    // 18, 0.
    text += "\t.global unpacked_size_word\nunpacked_size_word:\n";
    for (int i = 0; i < 4; ++i)
        text += "\t.byte " + std::to_string((unpacked_size >> (8 * i)) & 0xff) + "\n";
    text += "\t.section .image_extension_table, \"a\", %progbits\n";
    text += "\t.balign 4\n\t.global image_extension_table\nimage_extension_table:\n";
    // assemble_image compares these seven words in this order. Naming unpacked_size_word makes the
    // linker fill in its address, which leaves the one absolute relocation allowed outside
    // offset_table.
    text += "\t.word " + std::to_string(EXT_KLSZ_WORDS) + ", " + std::to_string(EXT_TAG_KLSZ) +
            ", unpacked_size_word, " + std::to_string(bss_size) + ", " + std::to_string(SYSTEM_IMAGE_OFFSET) +
            ", " + std::to_string(SCRATCH_HEAP_SIZE) + ", 0\n";
    write_file(parts_source, Bytes(text.begin(), text.end()));
    // The language is given because gcc would run a .S file through the preprocessor; this text is
    // to be assembled just as it was written.
    run({cross_gcc, "-c", "-x", "assembler", parts_source, "-o", parts_object});

    // --emit-relocs keeps the records that assemble_image examines for absolute addresses; without
    // it that check would find nothing to look at. --fix-v4bx turns BX into a MOV to the program
    // counter, for ARMv4 cores that lack BX.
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
    // The console archive stands inside the group, so it and the other archives can refer to each
    // other. libgcc comes last and by name, because -nostdlib leaves it out and the archives
    // before it may need its helper routines.
    args.push_back(console);
    args.push_back("-Wl,--end-group");
    args.push_back("-lgcc");
    run(args);
    return read_file(elf_path, "linked image");
}

// "OFFSET NAME" lines of the linked image's symbols, by offset then name.
Bytes symbol_list(const ElfFile &elf) {
    std::vector<std::pair<uint32_t, std::string>> sorted;
    for (const auto &[name, address] : elf.symbols)
        sorted.emplace_back(address, name);
    // Pairs compare by address first and by name for equal addresses, so the list comes out in the
    // same order for the same symbols.
    std::sort(sorted.begin(), sorted.end());
    std::string text;
    char line[16];
    for (const auto &[address, name] : sorted) {
        // Eight digits, a blank and the terminator take 10 of the 16 characters. The name is
        // appended separately, so its length does not matter.
        std::snprintf(line, sizeof line, "%08x ", address);
        text += line;
        text += name;
        text += '\n';
    }
    return Bytes(text.begin(), text.end());
}

// What a path names, to tell whether two paths are one file: device and
// inode (through links), or for a file not there yet its directory's and its name.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    std::string name;
    bool operator==(const FileIdentity &other) const {
        return device == other.device && inode == other.inode && name == other.name;
    }
};

// If out exists but out/boot.img does not, the result is the device and inode of out with the name
// boot.img. In this way boot.img and ./boot.img are recognised as one file before either is
// created.
std::optional<FileIdentity> identity(const std::string &path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0)
        return FileIdentity{st.st_dev, st.st_ino, {}};
    const size_t slash = path.rfind('/');
    // A path without a slash lies in the current directory, and one whose only slash is the first
    // character lies in the root, where cutting at the slash would leave an empty name.
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Without a usable name or directory there is nothing to compare. refuse_shared_files then
    // lets the pair pass, and opening the file reports the actual cause.
    if (name.empty() || name == "." || name == ".." || ::stat(dir.c_str(), &st) != 0)
        return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino, name};
}

// Refuses an output that is an input or the other output.
void refuse_shared_files(const Options &o) {
    struct Named {
        const char *role;
        std::string path;
    };
    // The order matters: the inputs stand at 0 and 1, the outputs at 2 and 3, and the loop below
    // counts on it.
    const Named files[] = {{"the system image", o.input}, {"the payload", o.payload_xz},
                           {"the boot image", o.output}, {"the symbol list", o.symbols}};
    for (size_t i = 0; i < std::size(files); ++i) {
        // Starting at 2 or later makes the second file of each pair an output. The pairs are 0-2,
        // 0-3, 1-2, 1-3 and 2-3; the two inputs are not compared with each other.
        for (size_t j = std::max<size_t>(i + 1, 2); j < std::size(files); ++j) {
            if (files[i].path.empty() || files[j].path.empty())
                continue;
            const auto a = identity(files[i].path), b = identity(files[j].path);
            if (a && b && *a == *b)
                throw UsageError(std::string(files[j].role) + " " + files[j].path + " is the same file as " +
                                 files[i].role + " " + files[i].path);
        }
    }
}

// Refuses sizes that wrap and warns when the system image's bytes and its
// zero-initialised memory exceed the room the UEFI loader reserves for them.
void check_memory_size(const std::string &what, uint64_t bytes, uint32_t bss_size) {
    const uint64_t total = bytes + bss_size;
    const std::string sizes = std::to_string(bytes) + " bytes and " + std::to_string(bss_size) +
                              " zero-initialised bytes";
    // A total beyond 32-bit addresses cannot be placed at all, so it is an error, whereas passing
    // the loader's reservation below gives only a warning.
    if (total > (uint64_t(1) << 32))
        throw Error(what + ": " + sizes + " pass 4 GiB");
    if (total > SystemImageLimit)
        std::fprintf(stderr,
                     "tavro-pack: warning: %s: %s need %llu bytes, more than the %llu that the UEFI loader "
                     "reserves behind the destination; on the UEFI road its zero-initialised memory would lie "
                     "outside the reservation\n",
                     what.c_str(), sizes.c_str(), static_cast<unsigned long long>(total),
                     static_cast<unsigned long long>(SystemImageLimit));
}

// Gets the payload by one of two ways, a ready .xz stream or a system image packed here, and then
// links, assembles and writes the same way for both. Errors are left to main, and the destructors
// remove the temporary files on the way out.
int main_checked(int argc, char **argv) {
    const Options o = parse_options(argc, argv);
    // Has to run before any OutputFile exists, because its identity test depends on which files
    // are there already.
    refuse_shared_files(o);

    Bytes payload;
    StreamInfo stream;
    uint32_t bss_size = o.bss_size.value_or(0);
    if (!o.payload_xz.empty()) {
        payload = read_file(o.payload_xz, "payload");
        if (payload.empty())
            throw Error("payload " + o.payload_xz + " is empty");
        // The stream's structure and sizes are checked before verify_decodes, so a stream that
        // states an impossible size is refused without decoding it.
        stream = check_stream(payload);
        check_memory_size("payload " + o.payload_xz, stream.unpacked_size, bss_size);
        verify_decodes(payload, stream.unpacked_size);
    } else {
        Bytes input = read_file(o.input, "system image");
        if (input.empty())
            throw Error("system image " + o.input + " is empty");
        if (is_elf(input)) {
            const ElfFile elf = parse_elf(std::move(input), o.input);
            SystemImage image = load_elf_system_image(elf, o.input);
            // input was moved into the ELF parser, and from here on it holds the loadable bytes
            // instead, so the steps below treat raw and ELF images alike.
            input = std::move(image.bytes);
            if (!o.bss_size)
                bss_size = image.bss_size;
            if (input.empty())
                throw Error("system image " + o.input + " has no loadable bytes");
        }
        // The image's own bytes must fit the limit. The sum with the zero-initialised size may
        // pass it, which check_memory_size only warns about.
        if (input.size() > SystemImageLimit)
            throw Error("system image " + o.input + " is " + std::to_string(input.size()) +
                        " bytes; the UEFI road can place at most 33533952");
        check_memory_size("system image " + o.input, input.size(), bss_size);
        payload = compress_system_image(input);
        stream = check_stream(payload);
        // blocks is tested first, so block_headers[0] is read only when there is a block.
        if (stream.blocks != 1 || stream.block_headers[0].size() != 12)
            throw Error("liblzma wrote a block layout other than one block with a 12-byte header");
        if (stream.unpacked_size != input.size())
            throw Error("the packed stream records a size other than the input's");
    }

    // Both outputs are made before the image is linked, so that an output
    // that cannot be written fails early; either both appear or neither.
    OutputFile image_file(o.output);
    // Optional because the list is written only on request. emplace builds the object in place,
    // which is needed as OutputFile cannot be copied.
    std::optional<OutputFile> symbols_file;
    if (!o.symbols.empty())
        symbols_file.emplace(o.symbols);
    TempDir tmp;
    const ElfFile linked =
        parse_elf(link_image(o, payload, uint32_t(stream.unpacked_size), bss_size, tmp), "linked image");
    // If a layout check throws, nothing has been committed yet, so existing outputs stay as they
    // were.
    image_file.write(assemble_image(linked, payload, stream, bss_size));
    // The image has already been written in full to its temporary file, so once the list is in
    // place only the image's rename can still fail.
    if (symbols_file) {
        symbols_file->write(symbol_list(linked));
        symbols_file->commit();
    }
    try {
        image_file.commit();
    } catch (const Error &) {
        // Takes the new symbol list away again, so that it does not stand without its image.
        if (symbols_file)
            symbols_file->withdraw();
        throw;
    }
    return 0;
}

}  // namespace
}  // namespace pack

// Catching here also makes sure that the stack is unwound, so the destructors remove the temporary
// files; for an exception caught nowhere, C++ does not promise that.
int main(int argc, char **argv) {
    try {
        return pack::main_checked(argc, argv);
    } catch (const pack::UsageError &e) {
        std::fprintf(stderr, "tavro-pack: %s\n(see tavro-pack --help)\n", e.what());
        return 2;
    } catch (const pack::Error &e) {
        std::fprintf(stderr, "tavro-pack: %s\n", e.what());
        // Status 1 also covers other standard exceptions, such as running out of memory, which the
        // last handler takes.
        return 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tavro-pack: %s\n", e.what());
        return 1;
    }
}
