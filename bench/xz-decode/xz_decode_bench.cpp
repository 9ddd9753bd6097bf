// Decoding speed of the XZ decoder against liblzma's lzma_stream_buffer_decode
// on the same stream: ARM machine code (the cross toolchain's libraries)
// packed like the boot image's payload (CRC-32, ARM filter, LZMA2 preset 9
// with a 32 MiB dictionary).

#include "xz.h"
#include "xz_host.h"

#include <lzma.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr size_t default_input_size = 11 * 1000 * 1000;
// Only printed beside the measured ratio; missing it does not change the exit status.
constexpr double speed_target = 1.25;  // this decoder's speed over liblzma's
const char *const library_dirs[] = {"/usr/lib/arm-none-eabi/lib", "/usr/lib/gcc/arm-none-eabi"};

void usage(FILE *to)
{
    std::fprintf(to,
                 "usage: xz-decode-bench [--runs N] [--size BYTES] [--stream FILE.xz]\n"
                 "Decodes one .xz stream with this decoder and with liblzma, N times each\n"
                 "(default 7), alternating, and prints the median speeds (MB/s of output)\n"
                 "and their ratio.\n"
                 "Without --stream the input is the ARM toolchain libraries, concatenated up\n"
                 "to BYTES (default %zu), packed with CRC-32, the ARM filter and LZMA2\n"
                 "preset 9 with a 32 MiB dictionary.\n"
                 "Exit status: 0 done, 1 a decoder failed or the outputs differ, 2 bad usage.\n",
                 default_input_size);
}

// Returns the text of the first "model name" line, or "unknown" when the file cannot be opened or
// has no such line.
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

// A file that cannot be opened yields an empty vector, the same as an empty file; main reports
// both as unreadable.
Bytes read_file(const std::filesystem::path &path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

Bytes arm_libraries(size_t size)
{
    std::vector<std::filesystem::path> files;
    for (const char *dir : library_dirs) {
        std::error_code ec;
        // The error_code forms keep a missing directory from throwing: ec is set, the loop body is
        // skipped and the next directory is tried.
        for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_regular_file() && it->path().extension() == ".a") {
                files.push_back(it->path());
            }
        }
    }
    // Directory iteration has no defined order; sorting makes the concatenated input the same on
    // each run over the same files.
    std::sort(files.begin(), files.end());
    Bytes data;
    for (const auto &f : files) {
        if (data.size() >= size) {
            break;
        }
        Bytes b = read_file(f);
        data.insert(data.end(), b.begin(), b.end());
    }
    // The loop tests the size before it reads a file, so the last one can overshoot: 10,900,000
    // bytes plus a 300,000-byte library are cut back to 11,000,000. With too few libraries the
    // result stays shorter than asked.
    if (data.size() > size) {
        data.resize(size);
    }
    return data;
}

bool pack(const Bytes &data, Bytes *stream)
{
    lzma_options_lzma lzma2;
    // This liblzma call returns true on failure, the reverse of the usual sense.
    if (lzma_lzma_preset(&lzma2, 9)) {
        return false;
    }
    // Replaces the preset's own dictionary size, so it has to come after the preset call, which
    // fills the whole structure.
    lzma2.dict_size = 32u << 20;
    // Filters stand in encoding order: the ARM filter converts branch targets first, and LZMA2
    // must be last in the chain. The LZMA_VLI_UNKNOWN entry ends the list.
    lzma_filter filters[] = {
        {LZMA_FILTER_ARM, nullptr},
        {LZMA_FILTER_LZMA2, &lzma2},
        {LZMA_VLI_UNKNOWN, nullptr},
    };
    // Sized for the worst case, so that incompressible data still fits; the vector is cut to the
    // bytes really written once pos is known.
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
    // Header and footer have the same fixed size, 12 bytes, so anything below 24 cannot be a
    // stream. The same test keeps the subtractions below from wrapping.
    if (stream.size() < 2 * LZMA_STREAM_HEADER_SIZE ||
        lzma_stream_footer_decode(&flags, stream.data() + stream.size() - LZMA_STREAM_HEADER_SIZE) != LZMA_OK) {
        return false;
    }
    const size_t index_size = flags.backward_size;
    // The index must fit between header and footer. In a 1000-byte stream with a 20-byte index, it
    // starts at 1000 - 12 - 20 = 968.
    if (index_size > stream.size() - 2 * LZMA_STREAM_HEADER_SIZE) {
        return false;
    }
    lzma_index *index = nullptr;
    uint64_t memlimit = UINT64_MAX;
    size_t pos = 0;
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

// Takes its argument by value, so sorting leaves the caller's timings in run order. Needs at least
// one element, which main ensures by refusing 0 runs. Seven values give v[3]; four give the mean
// of v[1] and v[2].
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char **argv)
{
    int runs = 7;
    size_t size = default_input_size;
    const char *stream_file = nullptr;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        }
        // An option given last, without its value, fails this test and is reported as an unknown
        // argument.
        if ((a == "--runs" || a == "--size" || a == "--stream") && i + 1 < argc) {
            const char *v = argv[++i];
            char *end = nullptr;
            if (a == "--stream") {
                stream_file = v;
                continue;
            }
            unsigned long long n = std::strtoull(v, &end, 10);
            // A non-zero *end means trailing characters, as in "10k". The limit of 1000 also keeps
            // the run count within int for the cast below.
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

    Bytes stream;
    if (stream_file != nullptr) {
        stream = read_file(stream_file);
        if (stream.empty()) {
            std::fprintf(stderr, "xz-decode-bench: cannot read %s\n", stream_file);
            return 1;
        }
    } else {
        Bytes data = arm_libraries(size);
        if (data.empty()) {
            std::fprintf(stderr, "xz-decode-bench: no ARM libraries under %s or %s\n",
                         library_dirs[0], library_dirs[1]);
            return 1;
        }
        auto t = Clock::now();
        if (!pack(data, &stream)) {
            std::fprintf(stderr, "xz-decode-bench: packing failed\n");
            return 1;
        }
        std::printf("input: %zu bytes of ARM libraries, packed to %zu bytes in %.1f s\n",
                    data.size(), stream.size(), seconds_since(t));
    }
    uint64_t out_size = 0;
    // The SIZE_MAX test matters only where size_t is narrower than 64 bits; there the vector sizes
    // below would be truncated.
    if (!unpacked_size(stream, &out_size) || out_size > SIZE_MAX) {
        std::fprintf(stderr, "xz-decode-bench: not a single .xz stream with an index\n");
        return 1;
    }

    // Both vectors are zero-filled here, so their memory has been written before the first timed
    // run.
    Bytes ours(out_size);
    Bytes theirs(out_size);
    // The decoder reads this table, so it is filled before the first run; its cost stays outside
    // the timings.
    xz_host_fill_crc32_lookup();
    std::vector<double> ours_s, theirs_s;
    for (int r = 0; r < runs; ++r) {
        // The timed span includes creating and releasing the decoder, because liblzma's single
        // call also sets up and frees its state within its own span.
        auto t = Clock::now();
        xz_dec *s = xz_dec_init(XZ_SINGLE, 0);
        xz_buf b{stream.data(), 0, stream.size(), ours.data(), 0, ours.size()};
        xz_ret ret = s ? xz_dec_run(s, &b) : XZ_MEM_ERROR;
        xz_dec_end(s);
        ours_s.push_back(seconds_since(t));
        if (ret != XZ_STREAM_END || b.out_pos != out_size) {
            std::fprintf(stderr, "xz-decode-bench: this decoder failed: result %d\n", ret);
            return 1;
        }

        t = Clock::now();
        // The call advances both positions, so they start from 0 in each run; UINT64_MAX lifts the
        // memory limit.
        uint64_t memlimit = UINT64_MAX;
        size_t in_pos = 0, out_pos = 0;
        lzma_ret lr = lzma_stream_buffer_decode(&memlimit, 0, nullptr, stream.data(), &in_pos,
                                                stream.size(), theirs.data(), &out_pos, theirs.size());
        theirs_s.push_back(seconds_since(t));
        // Complete success is LZMA_OK for this single-call function, whereas the other decoder
        // reports XZ_STREAM_END.
        if (lr != LZMA_OK || out_pos != out_size) {
            std::fprintf(stderr, "xz-decode-bench: liblzma failed: result %d\n", lr);
            return 1;
        }
    }
    // Each run overwrites the same two buffers, so this compares the outputs of the last run.
    if (ours != theirs) {
        std::fprintf(stderr, "xz-decode-bench: the outputs differ\n");
        return 1;
    }

    const double mine = median(ours_s);
    const double ref = median(theirs_s);
    std::printf("cpu: %s\n", cpu_model().c_str());
    std::printf("stream: %zu bytes -> %llu bytes, median of %d runs\n", stream.size(),
                static_cast<unsigned long long>(out_size), runs);
    std::printf("this decoder: %8.1f MB/s (%.1f ms)\n", out_size / mine / 1e6, mine * 1e3);
    std::printf("liblzma:      %8.1f MB/s (%.1f ms)\n", out_size / ref / 1e6, ref * 1e3);
    // The two ratios are reciprocals: 80 ms against liblzma's 100 ms prints a time ratio of 0.800
    // and a speed ratio of 1.250x.
    std::printf("time ratio (this / liblzma): %.3f\n", mine / ref);
    std::printf("speed ratio (this / liblzma): %.3fx (target >= %.2fx)\n", ref / mine, speed_target);
    return 0;
}
