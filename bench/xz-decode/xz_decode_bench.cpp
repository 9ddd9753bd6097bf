// Decoding speed of the XZ decoder against liblzma's lzma_stream_buffer_decode
// on the same streams, in one run: every corpus of ARM machine code
// (bench/corpus.py) packed twice, by this program (CRC-32, ARM filter, LZMA2
// preset 9 with a 32 MiB dictionary, sizes in the block header) and by
// tavro-pack's payload packer (the boot image's own payload stream), plus any
// ready-made streams.

#include "pack.h"
#include "xz.h"
#include "xz_host.h"

#include <lzma.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Decimal megabytes, so 11,000,000 bytes; it reaches the corpus tool as --size unless the command
// line gives another value.
constexpr size_t default_archive_size = 11 * 1000 * 1000;
// Compared with liblzma's median time divided by this decoder's, so 1.35 is met when liblzma needs
// at least 1.35 times as long.
constexpr double speed_target = 1.35;  // this decoder's speed over liblzma's
const char *const default_corpora[] = {"archives", "shared-libraries"};

// The caller picks the stream: standard output for a requested help text, standard error after a
// bad argument.
void usage(FILE *to)
{
    std::fprintf(to,
                 "usage: xz-decode-bench [--runs N] [--size BYTES] [--corpus SPEC]... [--stream FILE.xz]...\n"
                 "Decodes each stream with this decoder and with liblzma, N times each\n"
                 "(default 7), alternating, and prints the median speeds (MB/s of output)\n"
                 "and their ratio (target >= %.2fx).\n"
                 "Streams: every corpus (default: archives and shared-libraries; SPEC as\n"
                 "bench/corpus.py takes it, the archives corpus BYTES long, default %zu)\n"
                 "packed by this program (CRC-32, ARM filter, LZMA2 preset 9, 32 MiB\n"
                 "dictionary, sizes in the block header) and by tavro-pack's payload packer;\n"
                 "then every --stream file as it stands.\n"
                 "Exit status: 0 done and every ratio on target, 1 a decoder failed, the\n"
                 "outputs differ or a ratio is below target, 2 bad usage or no corpus.\n",
                 speed_target, default_archive_size);
}

// Takes the first "model name" line and skips the colon and the blank after it; "unknown" when the
// file can't be opened or has no such line.
std::string cpu_model()
{
    std::ifstream f("/proc/cpuinfo");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("model name", 0) == 0) {
            size_t colon = line.find(':');
            return colon == std::string::npos ? line : line.substr(colon + 2);
        }
    }
    return "unknown";
}

// A file that can't be opened gives an empty vector, just as an empty file does; both callers take
// empty as failure.
Bytes read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Makes one shell word of any text. Nothing is special inside single quotes except the quote
// itself, which is written as close, escaped quote, reopen: a'b becomes 'a'\''b'.
std::string shell_quoted(const std::string &s)
{
    std::string q = "'";
    for (char c : s) {
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

// The corpus, made by bench/corpus.py; empty on a failure (reported).
Bytes corpus(const std::string &spec, size_t archive_size)
{
    // mkstemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/xz-decode-bench-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) {
        std::perror("xz-decode-bench: mkstemp");
        return {};
    }
    // Only the reserved name is needed, since the tool opens the file itself through -o.
    close(fd);
    const std::string cmd = std::string("python3 ") + shell_quoted(TAVRO_CORPUS_TOOL) + " --size " +
                            std::to_string(archive_size) + " -o " + name + " " + shell_quoted(spec);
    Bytes data;
    // A nonzero status leaves data empty, so a partly written corpus is never read and the message
    // below covers both kinds of failure.
    if (std::system(cmd.c_str()) == 0) {
        data = read_file(name);
    }
    unlink(name);
    if (data.empty()) {
        std::fprintf(stderr, "xz-decode-bench: no corpus %s\n", spec.c_str());
    }
    return data;
}

bool pack_with_sizes(const Bytes &data, Bytes *stream)
{
    lzma_options_lzma lzma2;
    // This liblzma call returns true on failure, the reverse of the functions here.
    if (lzma_lzma_preset(&lzma2, 9)) {
        return false;
    }
    // Replaces the dictionary size that the preset has just set, so it must come after the preset
    // call.
    lzma2.dict_size = 32u << 20;
    // The chain runs in encoding order: the ARM filter first, then LZMA2, which has to be the last
    // real filter; LZMA_VLI_UNKNOWN ends the list.
    lzma_filter filters[] = {
        {LZMA_FILTER_ARM, nullptr},
        {LZMA_FILTER_LZMA2, &lzma2},
        {LZMA_VLI_UNKNOWN, nullptr},
    };
    // Room for the worst case, so that incompressible data fits too; cut to the bytes really
    // written after the encoder returns.
    stream->resize(lzma_stream_buffer_bound(data.size()));
    size_t pos = 0;
    lzma_ret r = lzma_stream_buffer_encode(filters, LZMA_CHECK_CRC32, nullptr, data.data(),
                                           data.size(), stream->data(), &pos, stream->size());
    stream->resize(pos);
    return r == LZMA_OK;
}

// The unpacked size, from the stream's index.
bool unpacked_size(const Bytes &stream, uint64_t *size)
{
    lzma_stream_flags flags;
    // The size test comes first because the footer is read back from the end. It asks for a header
    // and a footer, 12 bytes each, which also keeps the subtraction below from wrapping.
    if (stream.size() < 2 * LZMA_STREAM_HEADER_SIZE ||
        lzma_stream_footer_decode(&flags, stream.data() + stream.size() - LZMA_STREAM_HEADER_SIZE) != LZMA_OK) {
        return false;
    }
    const size_t index_size = flags.backward_size;
    if (index_size > stream.size() - 2 * LZMA_STREAM_HEADER_SIZE) {
        return false;
    }
    lzma_index *index = nullptr;
    uint64_t memlimit = UINT64_MAX;
    size_t pos = 0;
    // The index lies directly before the footer, and the footer's backward_size is its length: in
    // a 1000-byte stream with a 20-byte index it starts at 1000 - 12 - 20 = 968.
    const uint8_t *start = stream.data() + stream.size() - LZMA_STREAM_HEADER_SIZE - index_size;
    if (lzma_index_buffer_decode(&index, &memlimit, nullptr, start, &pos, index_size) != LZMA_OK) {
        return false;
    }
    *size = lzma_index_uncompressed_size(index);
    lzma_index_end(index, nullptr);
    return true;
}

double seconds_since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Takes a copy, so sorting leaves the caller's order alone. The vector must not be empty, which
// main ensures by refusing 0 runs. For an even count the middle two are averaged: 4, 1, 2, 3 gives
// 2.5.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Stream {
    std::string name;
    Bytes bytes;
};

// Times both decoders on one stream and prints its line. False when a
// decoder failed or the outputs differ (reported).
bool measure(const Stream &st, int runs, double *ratio)
{
    uint64_t out_size = 0;
    if (!unpacked_size(st.bytes, &out_size) || out_size > SIZE_MAX) {
        std::fprintf(stderr, "xz-decode-bench: %s: not a single .xz stream with an index\n", st.name.c_str());
        return false;
    }
    // Both buffers are allocated and zeroed before any clock starts, so neither decoder is charged
    // for that.
    Bytes ours(out_size);
    Bytes theirs(out_size);
    std::vector<double> ours_s, theirs_s;
    // The decoders take turns within each run, so a slow drift in machine speed touches both
    // alike.
    for (int r = 0; r < runs; ++r) {
        // The timed span includes creating and releasing the decoder state, because liblzma's
        // single call does its own set-up too.
        auto t = Clock::now();
        xz_dec *s = xz_dec_init(XZ_SINGLE, 0);
        xz_buf b{st.bytes.data(), 0, st.bytes.size(), ours.data(), 0, ours.size()};
        xz_ret ret = s ? xz_dec_run(s, &b) : XZ_MEM_ERROR;
        xz_dec_end(s);
        ours_s.push_back(seconds_since(t));
        // The size is checked besides the result, so a decoder that ends cleanly with fewer bytes
        // than the index promises still fails.
        if (ret != XZ_STREAM_END || b.out_pos != out_size) {
            std::fprintf(stderr, "xz-decode-bench: %s: this decoder failed: result %d\n", st.name.c_str(), ret);
            return false;
        }

        t = Clock::now();
        uint64_t memlimit = UINT64_MAX;
        // Fresh in every run, since the call advances both positions.
        size_t in_pos = 0, out_pos = 0;
        lzma_ret lr = lzma_stream_buffer_decode(&memlimit, 0, nullptr, st.bytes.data(), &in_pos,
                                                st.bytes.size(), theirs.data(), &out_pos, theirs.size());
        theirs_s.push_back(seconds_since(t));
        if (lr != LZMA_OK || out_pos != out_size) {
            std::fprintf(stderr, "xz-decode-bench: %s: liblzma failed: result %d\n", st.name.c_str(), lr);
            return false;
        }
    }
    // Compared once, outside the timing; the buffers hold the output of the last run.
    if (ours != theirs) {
        std::fprintf(stderr, "xz-decode-bench: %s: the outputs differ\n", st.name.c_str());
        return false;
    }
    const double mine = median(ours_s);
    const double ref = median(theirs_s);
    *ratio = ref / mine;
    // Bytes over seconds over 1e6: 11,000,000 bytes in 0.1 s prints 110.0. A ratio below target is
    // only marked here, and the function still returns true; main turns it into the exit status.
    std::printf("%-36s %9zu -> %9llu  %8.1f  %8.1f  %6.3fx%s\n", st.name.c_str(), st.bytes.size(),
                static_cast<unsigned long long>(out_size), out_size / mine / 1e6, out_size / ref / 1e6,
                *ratio, *ratio >= speed_target ? "" : "  below target");
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    int runs = 7;
    size_t size = default_archive_size;
    std::vector<std::string> corpora;
    std::vector<std::string> stream_files;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        }
        // An option given last, without its value, fails this test and is reported as an unknown
        // argument.
        if ((a == "--runs" || a == "--size" || a == "--stream" || a == "--corpus") && i + 1 < argc) {
            const char *v = argv[++i];
            if (a == "--stream") {
                stream_files.push_back(v);
                continue;
            }
            if (a == "--corpus") {
                corpora.push_back(v);
                continue;
            }
            char *end = nullptr;
            unsigned long long n = std::strtoull(v, &end, 10);
            // Refuses empty text, trailing characters and zero; the cap of 1000 on runs also keeps
            // the cast to int in range.
            if (*v == '\0' || *end != '\0' || n == 0 || (a == "--runs" && n > 1000)) {
                std::fprintf(stderr, "xz-decode-bench: bad value for %s: %s\n", a.c_str(), v);
                return 2;
            }
            (a == "--runs" ? runs = static_cast<int>(n) : (size = static_cast<size_t>(n), 0));
            continue;
        }
        std::fprintf(stderr, "xz-decode-bench: unknown argument: %s\n", a.c_str());
        usage(stderr);
        return 2;
    }
    // The default corpora stand in only when nothing was named, so --stream alone measures just
    // those files.
    if (corpora.empty() && stream_files.empty()) {
        corpora.assign(std::begin(default_corpora), std::end(default_corpora));
    }

    std::vector<Stream> streams;
    for (const std::string &spec : corpora) {
        const Bytes data = corpus(spec, size);
        if (data.empty()) {
            return 2;
        }
        // Covers both packings, but not the making of the corpus.
        auto t = Clock::now();
        Stream with_sizes{spec + ", bench packing", {}};
        if (!pack_with_sizes(data, &with_sizes.bytes)) {
            std::fprintf(stderr, "xz-decode-bench: packing %s failed\n", spec.c_str());
            return 1;
        }
        Stream payload{spec + ", tavro-pack payload", {}};
        try {
            payload.bytes = pack::compress_system_image(data);
        } catch (const pack::Error &e) {
            std::fprintf(stderr, "xz-decode-bench: packing %s: %s\n", spec.c_str(), e.what());
            return 1;
        }
        std::printf("corpus %s: %zu bytes, packed twice in %.1f s\n", spec.c_str(), data.size(),
                    seconds_since(t));
        streams.push_back(std::move(with_sizes));
        streams.push_back(std::move(payload));
    }
    for (const std::string &f : stream_files) {
        Stream st{f, read_file(f)};
        if (st.bytes.empty()) {
            std::fprintf(stderr, "xz-decode-bench: cannot read %s\n", f.c_str());
            return 1;
        }
        streams.push_back(std::move(st));
    }

    // Must come before the first measure call, as the decoder reads this table. Filling it here
    // keeps it out of the timings.
    xz_host_fill_crc32_lookup();
    std::printf("cpu: %s\n", cpu_model().c_str());
    std::printf("median of %d runs each, MB/s of output; ratio = this decoder's speed / liblzma's "
                "(target >= %.2fx)\n", runs, speed_target);
    std::printf("%-36s %9s    %9s  %8s  %8s  %7s\n", "stream", "bytes", "unpacked", "this", "liblzma", "ratio");
    bool ok = true;
    for (const Stream &st : streams) {
        double ratio = 0;
        // A decoder failure ends the program at once, whereas a low ratio lets the remaining
        // streams be measured and printed.
        if (!measure(st, runs, &ratio)) {
            return 1;
        }
        ok = ok && ratio >= speed_target;
    }
    return ok ? 0 : 1;
}
