// The XZ decoder archive that the image links (libxz_armv4.a), run on an
// emulated ARM processor by user-mode QEMU: arm_user_harness.cpp decodes
// what this driver sends it, with every buffer between no-access pages, and
// each result is compared with the host build of the decoder (status,
// positions and bytes alike) and with liblzma (the same class of result).
// Streams and damage come from a seed, TAVRO_XZ_ARM_SEED or else the time,
// printed at the start and with every failure, so that a failure replays.
//
// usage: xz_arm_user_test [gtest options] --qemu QEMU_ARM --harness ELF --cpu NAME [--armv4]
// (--armv4: the processor model faults on ARMv5 instructions)

#include "arm_user_protocol.h"
#include "xz_test_support.h"

#include <gtest/gtest.h>
#include <lzma.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace xz_test;
using namespace arm_user;

constexpr size_t KiB = 1024;
constexpr size_t MiB = 1024 * KiB;

struct Options {
    std::string qemu;
    std::string harness;
    std::string cpu;
    bool armv4 = false;
    uint32_t seed = 0;
};
Options options;

// Where a failure is reported: enough to run it again.
std::string replay()
{
    return "(cpu " + options.cpu + ", TAVRO_XZ_ARM_SEED=" + std::to_string(options.seed) + ")";
}

struct Answer {
    uint32_t status;
    uint32_t in_pos;
    uint32_t out_pos;
    uint32_t faults;
    uint32_t scratch_calls;
    Bytes out;
};

// qemu-arm running the harness, with pipes to its standard input and
// output (standard error is this process's). Ends it when destroyed.
class Harness {
public:
    Harness()
    {
        int to[2];
        int from[2];
        if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) {
            death_ = "no pipes";
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(to[0], 0);
            dup2(from[1], 1);
            const rlimit no_core = {0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            execl(options.qemu.c_str(), options.qemu.c_str(), "-cpu", options.cpu.c_str(),
                  options.harness.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(to[0]);
        close(from[1]);
        to_ = to[1];
        from_ = from[0];
        if (pid_ < 0) {
            death_ = "cannot fork";
        }
    }

    ~Harness()
    {
        if (to_ >= 0) {
            close(to_);  // end of input: the program exits
        }
        reap(answer_timeout_ms);
        if (from_ >= 0) {
            close(from_);
        }
    }

    Harness(const Harness &) = delete;
    Harness &operator=(const Harness &) = delete;

    // One request and its answer; nullopt when the program died or did not
    // answer in time (it is ended then), and death() tells how.
    std::optional<Answer> request(uint32_t op, const Bytes &input = {}, size_t out_size = 0,
                                  uint32_t placement = 0, uint32_t out_lead = 0, uint8_t fill = 0)
    {
        const uint32_t words[request_words] = {op, static_cast<uint32_t>(input.size()),
                                               static_cast<uint32_t>(out_size), placement, out_lead, fill};
        uint32_t head[answer_words];
        if (!death_.empty() || !send(words, sizeof words) || !send(input.data(), input.size()) ||
            !receive(head, sizeof head)) {
            return fail();
        }
        Answer a{head[0], head[1], head[2], head[3], head[4], {}};
        if (a.status == XZ_STREAM_END && a.out_pos > out_size) {
            reap(0);
            death_ = "answered out_pos " + std::to_string(a.out_pos) + " past the room, " + death_;
            return std::nullopt;
        }
        if (a.status == XZ_STREAM_END) {
            a.out.resize(a.out_pos);
            if (!receive(a.out.data(), a.out.size())) {
                return fail();
            }
        }
        return a;
    }

    const std::string &death() const { return death_; }
    int signal() const { return signal_; }

private:
    static constexpr int answer_timeout_ms = 30000;

    bool send(const void *data, size_t size)
    {
        return move(true, const_cast<uint8_t *>(static_cast<const uint8_t *>(data)), size);
    }

    bool receive(void *data, size_t size) { return move(false, static_cast<uint8_t *>(data), size); }

    // Writes (out) or reads size bytes whole, within the answer's time.
    bool move(bool out, uint8_t *p, size_t size)
    {
        const int fd = out ? to_ : from_;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(answer_timeout_ms);
        while (size != 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd pfd = {fd, static_cast<short>(out ? POLLOUT : POLLIN), 0};
            if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
                timed_out_ = true;
                return false;
            }
            const ssize_t n = out ? write(fd, p, size) : read(fd, p, size);
            if (n <= 0) {
                return false;
            }
            p += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }

    std::nullopt_t fail()
    {
        if (death_.empty()) {
            reap(timed_out_ ? 0 : 5000);
            if (timed_out_) {
                death_ = "gave no answer within " + std::to_string(answer_timeout_ms / 1000) + " s, " + death_;
            }
        }
        return std::nullopt;
    }

    // Waits up to wait_ms for the program to end, then kills it.
    void reap(int wait_ms)
    {
        if (pid_ <= 0) {
            return;
        }
        int status = 0;
        pid_t done = 0;
        for (int waited = 0; (done = waitpid(pid_, &status, WNOHANG)) == 0 && waited < wait_ms; waited += 10) {
            usleep(10000);
        }
        if (done == 0) {
            kill(pid_, SIGKILL);
            done = waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        if (done <= 0) {
            death_ = "lost";
        } else if (WIFSIGNALED(status)) {
            signal_ = WTERMSIG(status);
            death_ = "killed by signal " + std::to_string(signal_) + " (" + strsignal(signal_) + ")";
        } else {
            death_ = "exited with status " + std::to_string(WEXITSTATUS(status));
        }
    }

    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    bool timed_out_ = false;
    int signal_ = 0;
    std::string death_;
};

std::string status_name(uint32_t status)
{
    return status == status_no_decoder ? "no decoder" : name_of(static_cast<xz_ret>(status));
}

std::string fault_names(uint32_t faults)
{
    static_assert(fault_no_memory == 1u << 6, "a name for each fault bit");
    static const char *const names[] = {"input changed", "written beside the output",
                                        "written past out_pos", "written beside a scratch block",
                                        "scratch block kept or released twice", "bad scratch size or count",
                                        "no memory for a buffer"};
    std::string s;
    for (uint32_t bit = 0; bit < 7; ++bit) {
        if (faults & (1u << bit)) {
            s += s.empty() ? names[bit] : std::string(", ") + names[bit];
        }
    }
    return s;
}

bool same_bytes(const Bytes &a, const Bytes &b, size_t n)
{
    return a.size() >= n && b.size() >= n && std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin());
}

struct Case {
    std::string name;
    Bytes input;
    size_t out_size;
    uint32_t placement = 0;
    uint32_t out_lead = 0;
    std::optional<xz_ret> expected;  // known for streams made valid
};

// A case whose result only the comparisons judge.
Case damaged_case(std::string name, Bytes input, size_t out_size, uint32_t placement)
{
    Case c;
    c.name = std::move(name);
    c.input = std::move(input);
    c.out_size = out_size;
    c.placement = placement & placement_all;
    return c;
}

// Runs cases on the harness and reports every difference.
class Runner {
public:
    // False when the test cannot go on: the program died, or too many
    // cases failed already.
    bool run(const Case &c)
    {
        ++count_;
        const uint8_t fill = static_cast<uint8_t>(0x5a + 37 * count_);
        const std::optional<Answer> a =
            harness_.request(op_decode, c.input, c.out_size, c.placement, c.out_lead, fill);
        if (!a) {
            ADD_FAILURE() << "qemu-arm " << harness_.death() << " in case \"" << c.name << "\" " << replay();
            return false;
        }
        const std::string problems = compare(c, *a);
        if (problems.empty()) {
            return true;
        }
        ADD_FAILURE() << "case \"" << c.name << "\" " << replay() << ":" << problems;
        if (++failed_ == failed_max) {
            ADD_FAILURE() << "stopped after " << failed_max << " failed cases";
            return false;
        }
        return true;
    }

    size_t count() const { return count_; }

private:
    static constexpr int failed_max = 10;

    // What is wrong with the answer; empty when nothing is.
    static std::string compare(const Case &c, const Answer &a)
    {
        std::string p;
        const Decoded host = decode(c.input, c.out_size);
        const LiblzmaDecoded ref = liblzma_decode(c.input, c.out_size);
        if (a.faults != 0) {
            p += " " + fault_names(a.faults) + ";";
        }
        if (a.scratch_calls != 3) {
            p += " " + std::to_string(a.scratch_calls) + " scratch_alloc calls, not 3;";
        }
        if (a.status != static_cast<uint32_t>(host.ret) || a.in_pos != host.in_pos || a.out_pos != host.out_pos) {
            p += " host build: " + result(name_of(host.ret), host.in_pos, host.out_pos) + ";";
        } else if (a.status == XZ_STREAM_END && !same_bytes(a.out, host.out, a.out_pos)) {
            p += " output differs from the host build's;";
        }
        if (ref.ret != LZMA_MEM_ERROR && ref.ret != LZMA_MEMLIMIT_ERROR) {
            const std::string lz = " liblzma: " + result("lzma_ret " + std::to_string(ref.ret), ref.in_pos, ref.out_pos) + ";";
            if (a.status == XZ_STREAM_END) {
                if (ref.ret != LZMA_OK || ref.in_pos != a.in_pos || ref.out_pos != a.out_pos) {
                    p += lz;
                } else if (!same_bytes(a.out, ref.out, a.out_pos)) {
                    p += " output differs from liblzma's;";
                }
            } else if (ref.ret == LZMA_OK && a.status != XZ_OPTIONS_ERROR && a.status != XZ_BUF_ERROR) {
                // A stream liblzma takes is not corrupt: only settings or room may lack.
                p += lz;
            }
        }
        if (c.expected && a.status != static_cast<uint32_t>(*c.expected)) {
            p += std::string(" expected ") + name_of(*c.expected) + ";";
        }
        return p.empty() ? p : " ARM: " + result(status_name(a.status), a.in_pos, a.out_pos) + ";" + p;
    }

    static std::string result(const std::string &status, size_t in_pos, size_t out_pos)
    {
        return status + " in_pos " + std::to_string(in_pos) + " out_pos " + std::to_string(out_pos);
    }

    Harness harness_;
    size_t count_ = 0;
    int failed_ = 0;
};

// liblzma's encoder settings for a stream.
struct Encoding {
    lzma_check check = LZMA_CHECK_CRC32;
    bool arm = false;
    uint32_t preset = 6;
    uint32_t lc = 3, lp = 0, pb = 2;
    uint32_t dict_size = 8 * MiB;
    std::vector<size_t> block_ends;  // a full flush (a new block) after each

    std::string describe() const
    {
        static const char *const checks[] = {"none", "CRC-32", "?", "?", "CRC-64", "?", "?", "?", "?", "?", "SHA-256"};
        return std::string(arm ? "ARM+LZMA2" : "LZMA2") + " preset " + std::to_string(preset) + " lc=" +
               std::to_string(lc) + " lp=" + std::to_string(lp) + " pb=" + std::to_string(pb) + " dict " +
               std::to_string(dict_size) + ", check " + checks[check] + ", " +
               std::to_string(block_ends.size() + 1) + " block(s)";
    }
};

// A stream of data made by liblzma: one block with its sizes in the header
// when there are no block ends, else blocks as the streaming encoder writes them.
Bytes lzma_encode(const Bytes &data, const Encoding &e)
{
    lzma_options_lzma lzma;
    EXPECT_FALSE(lzma_lzma_preset(&lzma, e.preset));
    lzma.lc = e.lc;
    lzma.lp = e.lp;
    lzma.pb = e.pb;
    lzma.dict_size = e.dict_size;
    lzma_filter filters[3];
    size_t n = 0;
    if (e.arm) {
        filters[n++] = {LZMA_FILTER_ARM, nullptr};
    }
    filters[n++] = {LZMA_FILTER_LZMA2, &lzma};
    filters[n] = {LZMA_VLI_UNKNOWN, nullptr};

    Bytes out(lzma_stream_buffer_bound(data.size()) + 64 * (e.block_ends.size() + 1));
    if (e.block_ends.empty()) {
        size_t out_pos = 0;
        EXPECT_EQ(lzma_stream_buffer_encode(filters, e.check, nullptr, data.data(), data.size(), out.data(),
                                            &out_pos, out.size()),
                  LZMA_OK);
        out.resize(out_pos);
        return out;
    }
    lzma_stream strm = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_stream_encoder(&strm, filters, e.check), LZMA_OK);
    strm.next_out = out.data();
    strm.avail_out = out.size();
    size_t pos = 0;
    auto code = [&](size_t end, lzma_action action) {
        strm.next_in = data.data() + pos;
        strm.avail_in = end - pos;
        pos = end;
        for (;;) {
            if (strm.avail_out == 0) {
                const size_t used = out.size();
                out.resize(2 * used);
                strm.next_out = out.data() + used;
                strm.avail_out = out.size() - used;
            }
            const lzma_ret r = lzma_code(&strm, action);
            if (r != LZMA_OK) {
                EXPECT_EQ(r, LZMA_STREAM_END);
                return;
            }
        }
    };
    for (size_t end : e.block_ends) {
        code(end, LZMA_FULL_FLUSH);
    }
    code(data.size(), LZMA_FINISH);
    out.resize(strm.total_out);
    lzma_end(&strm);
    return out;
}

// ARM code from the toolchain's C library, from a chosen offset on.
Bytes arm_slice(size_t offset, size_t size)
{
    static const Bytes library = arm_code(3 * MiB);
    offset %= library.size() - size + 1;
    return Bytes(library.begin() + static_cast<std::ptrdiff_t>(offset),
                 library.begin() + static_cast<std::ptrdiff_t>(offset + size));
}

// Data of the kinds an image carries, in pieces: ARM code, ARM words with
// many BL instructions, text, noise, runs, and repeats from far back.
Bytes mixed_data(std::mt19937 &rng, size_t size)
{
    Bytes out;
    out.reserve(size + 16);
    while (out.size() < size) {
        const size_t left = size - out.size();
        size_t n = std::min<size_t>(left, 1 + rng() % std::max<size_t>(64, size / 3));
        const uint32_t kind = rng() % 6;
        if (kind <= 1) {
            // ARM words at data offsets that are multiples of 4.
            while (out.size() % 4 != 0 && out.size() < size) {
                out.push_back(0);
            }
            n = std::min(n, size - out.size());
        }
        Bytes piece;
        switch (kind) {
        case 0:
            piece = arm_slice(rng(), n);
            break;
        case 1:
            for (size_t i = 0; i < n; i += 4) {
                const uint32_t w = rng() % 3 == 0 ? 0xe1a00000u | (rng() & 0xfffff)
                                                  : 0xeb000000u | (rng() & (rng() % 2 ? 0xffffffu : 0x3ffu));
                for (size_t k = 0; k < 4 && i + k < n; ++k) {
                    piece.push_back(static_cast<uint8_t>(w >> (8 * k)));
                }
            }
            break;
        case 2:
            piece = text_data(n, rng());
            break;
        case 3:
            piece = random_bytes(n, rng());
            break;
        case 4:
            piece.assign(n, static_cast<uint8_t>(rng()));
            break;
        default:
            if (out.empty()) {
                piece = text_data(n, rng());
            } else {
                // From anywhere before, the start included: far back when large.
                const size_t from = rng() % out.size();
                n = std::min(n, out.size() - from);
                piece.assign(out.begin() + static_cast<std::ptrdiff_t>(from),
                             out.begin() + static_cast<std::ptrdiff_t>(from + n));
            }
            break;
        }
        out.insert(out.end(), piece.begin(), piece.end());
    }
    out.resize(size);
    return out;
}

// A valid stream into exact room, one byte short or more, and what this
// decoder must make of it.
Case valid_case(const std::string &name, const Bytes &data, const Encoding &e, int room, uint32_t placement,
                uint32_t out_lead)
{
    Case c;
    c.input = lzma_encode(data, e);
    c.out_size = data.size() + room;
    c.placement = placement;
    c.out_lead = out_lead;
    if (e.check != LZMA_CHECK_NONE && e.check != LZMA_CHECK_CRC32) {
        c.expected = XZ_OPTIONS_ERROR;
    } else {
        c.expected = room < 0 ? XZ_BUF_ERROR : XZ_STREAM_END;
    }
    c.name = name + ": " + std::to_string(data.size()) + " bytes, " + e.describe() + ", room " +
             (room == 0 ? "exact" : std::to_string(room)) + ", placement " + std::to_string(placement) + " lead " +
             std::to_string(out_lead);
    return c;
}

// Sizes around the unchecked loop's bound (chunks of about 48 bytes
// packed), around 4 KiB (where the block check takes its word tables), and
// larger ones.
size_t random_size(std::mt19937 &rng)
{
    const uint32_t r = rng() % 20;
    if (r < 7) {
        return rng() % 301;
    }
    if (r < 12) {
        return 3800 + rng() % 600;
    }
    if (r < 18) {
        return 4 * KiB + rng() % (124 * KiB);
    }
    return 128 * KiB + rng() % (896 * KiB);
}

Encoding random_encoding(std::mt19937 &rng, size_t size)
{
    Encoding e;
    static const lzma_check checks[] = {LZMA_CHECK_CRC32, LZMA_CHECK_CRC32, LZMA_CHECK_CRC32, LZMA_CHECK_NONE,
                                        LZMA_CHECK_NONE, LZMA_CHECK_CRC64, LZMA_CHECK_SHA256};
    e.check = checks[rng() % 7];
    e.arm = rng() % 2 == 0;
    e.preset = size > 256 * KiB ? rng() % 2 : rng() % 7;
    e.lc = rng() % 5;
    e.lp = rng() % (5 - e.lc);
    e.pb = rng() % 5;
    // Mostly a dictionary that holds the data, since the symbol loop that
    // skips the input checks runs only within the declared dictionary;
    // sometimes a smaller one. Not much larger: the encoder's tables grow
    // with it.
    uint32_t k = 0;
    while ((4 * KiB << k) < size) {
        ++k;
    }
    if (rng() % 4 == 0) {
        k = rng() % (k + 1);
    }
    e.dict_size = static_cast<uint32_t>((rng() % 2 ? 4 : 6) * KiB) << k;
    if (size > 16 && rng() % 2 == 0) {
        for (uint32_t k = 1 + rng() % 3; k != 0; --k) {
            e.block_ends.push_back(1 + rng() % (size - 1));
        }
        std::sort(e.block_ends.begin(), e.block_ends.end());
        e.block_ends.erase(std::unique(e.block_ends.begin(), e.block_ends.end()), e.block_ends.end());
    }
    return e;
}

TEST(ArmUser, ProcessorModelRunsOnlyItsArchitecture)
{
    for (uint32_t op : {op_probe_clz, op_probe_blx}) {
        Harness h;
        const std::optional<Answer> a = h.request(op);
        if (options.armv4) {
            EXPECT_FALSE(a) << "an ARMv5 instruction ran " << replay();
            EXPECT_EQ(h.signal(), SIGILL) << h.death();
        } else {
            ASSERT_TRUE(a) << h.death();
            EXPECT_EQ(a->status, 0u);
        }
    }
}

// Streams that liblzma makes from data the image might carry, with every
// supported setting and some refused ones (CRC-64, SHA-256).
TEST(ArmUser, ValidStreams)
{
    std::mt19937 rng(options.seed ^ 0x1001);
    Runner runner;
    constexpr int cases = 300;
    for (int i = 0; i < cases; ++i) {
        const size_t size = random_size(rng);
        const Encoding e = random_encoding(rng, size);
        const Bytes data = mixed_data(rng, size);
        const uint32_t r = rng() % 8;
        const int room = r < 5 || size == 0 ? 0 : r < 6 ? -1 : static_cast<int>(1 + rng() % 64);
        const uint32_t placement = static_cast<uint32_t>(i) & placement_all;
        const uint32_t lead = (placement & output_first) && rng() % 2 ? 1 + rng() % 3 : 0;
        if (!runner.run(valid_case("valid #" + std::to_string(i), data, e, room, placement, lead))) {
            return;
        }
    }
}

// A one-block stream around LZMA2 data made here, and its case.
Case crafted_case(const std::string &name, const Bytes &lzma2, const Bytes &original, uint8_t check,
                  xz_ret expected, uint32_t placement, uint32_t out_lead)
{
    Stream s;
    s.check = check;
    s.blocks.push_back({lzma2_header_body(0x16), lzma2, original});
    Case c;
    c.name = name + ", placement " + std::to_string(placement) + " lead " + std::to_string(out_lead);
    c.input = build_stream(s);
    c.out_size = original.size();
    c.placement = placement;
    c.out_lead = out_lead;
    c.expected = expected;
    return c;
}

// The largest LZMA2 chunk of a stream: packed size, or unpacked size of
// its LZMA chunks or of its copied ones.
size_t largest_chunk(const Bytes &stream, const Bytes &original, bool lzma, bool packed)
{
    size_t largest = 0;
    for (const Block &b : parse_stream(stream, original).blocks) {
        for (const Chunk &k : lzma2_chunks(b.data)) {
            if (k.control == 0 || (k.control >= 0x80) != lzma) {
                continue;
            }
            const uint8_t *h = b.data.data() + k.offset;
            const size_t unpacked =
                lzma ? (size_t{k.control & 0x1fu} << 16 | size_t{h[1]} << 8 | h[2]) + 1 : k.data_size;
            largest = std::max(largest, packed ? k.data_size : unpacked);
        }
    }
    return largest;
}

// Copy chunks of the given sizes over data, the first with a dictionary reset.
Bytes copy_chunks(const Bytes &data, const std::vector<size_t> &sizes)
{
    Bytes out;
    size_t pos = 0;
    for (size_t n : sizes) {
        out.push_back(out.empty() ? 0x01 : 0x02);
        out.push_back(static_cast<uint8_t>((n - 1) >> 8));
        out.push_back(static_cast<uint8_t>(n - 1));
        out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(pos),
                   data.begin() + static_cast<std::ptrdiff_t>(pos + n));
        pos += n;
    }
    out.push_back(0x00);
    return out;
}

// LZMA2 chunks at their limits, 2 MiB unpacked and 64 KiB packed (LZMA),
// 64 KiB copied: as close as liblzma's encoder comes (it keeps a margin),
// and exactly, in chunks made here.
TEST(ArmUser, ChunkLimits)
{
    std::mt19937 rng(options.seed ^ 0x2002);
    const Bytes block = text_data(4 * KiB, rng());
    Bytes repeated;
    while (repeated.size() < 2 * MiB + 64) {
        repeated.insert(repeated.end(), block.begin(), block.end());
        repeated.push_back(static_cast<uint8_t>(rng()));
    }
    const Bytes text = text_data(384 * KiB, rng());
    const Bytes noise = random_bytes(128 * KiB + 1, rng());
    auto cut = [](const Bytes &b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); };
    struct Near {
        const char *name;
        Bytes data;
        bool arm;
        // The chunk that comes near the limit, and how near.
        bool lzma;
        bool packed;
        size_t reach;
    };
    const Near nears[] = {
        {"2 MiB unpacked - 1", cut(repeated, 2 * MiB - 1), false, true, false, 2 * MiB - 4 * KiB},
        {"2 MiB unpacked", cut(repeated, 2 * MiB), true, true, false, 2 * MiB - 4 * KiB},
        {"2 MiB unpacked + 1", cut(repeated, 2 * MiB + 1), false, true, false, 2 * MiB - 4 * KiB},
        {"64 KiB packed", text, false, true, true, 60 * KiB - 1},
        {"64 KiB packed, ARM", text, true, true, true, 60 * KiB - 1},
        {"64 KiB copied", cut(noise, 64 * KiB), false, false, false, 59 * KiB},
        {"128 KiB copied + 1", noise, true, false, false, 59 * KiB},
    };
    Runner runner;
    uint32_t placement = 0;
    for (const Near &n : nears) {
        Encoding e;
        e.arm = n.arm;
        e.preset = 0;
        const Case c = valid_case(n.name, n.data, e, 0, placement, 0);
        placement ^= placement_all;
        EXPECT_GE(largest_chunk(c.input, n.data, n.lzma, n.packed), n.reach) << n.name;
        if (!runner.run(c)) {
            return;
        }
    }

    // Exactly 2 MiB unpacked: literals, then rep0 matches.
    SymbolWriter unpacked;
    for (uint8_t byte : {'t', 'a', 'v', 'r', 'o'}) {
        unpacked.literal(byte);
    }
    while (unpacked.out.size() < 2 * MiB) {
        unpacked.rep0(static_cast<uint32_t>(std::min<size_t>(2 + rng() % 272, 2 * MiB - unpacked.out.size())));
    }
    // Exactly 64 KiB packed: random literals, then the same literal again
    // (a fraction of a byte each) until the size is right.
    SymbolWriter packed;
    for (size_t size = 0; (size = packed.packed_size()) < 64 * KiB - 16;) {
        // A random literal takes a little more than a byte.
        for (size_t i = (64 * KiB - 16 - size) / 2 + 1; i != 0; --i) {
            packed.literal(static_cast<uint8_t>(rng()));
        }
    }
    while (packed.packed_size() < 64 * KiB) {
        packed.literal(0x20);
    }
    EXPECT_EQ(packed.packed_size(), 64 * KiB);
    struct Exact {
        const char *name;
        Bytes lzma2;
        Bytes original;
    };
    const Exact exacts[] = {
        {"LZMA chunk of 2 MiB unpacked", lzma2_single_chunk(unpacked.finish(), unpacked.out.size(), SymbolWriter::props),
         unpacked.out},
        {"LZMA chunk of 64 KiB packed", lzma2_single_chunk(packed.finish(), packed.out.size(), SymbolWriter::props),
         packed.out},
        {"copied chunk of 64 KiB", copy_chunks(noise, {64 * KiB}), cut(noise, 64 * KiB)},
        {"copied chunks of 64 KiB, 64 KiB and 1", copy_chunks(noise, {64 * KiB, 64 * KiB, 1}), noise},
        {"copied chunks of 64 KiB - 1 and 2", copy_chunks(noise, {64 * KiB - 1, 2}), cut(noise, 64 * KiB + 1)},
    };
    for (const Exact &x : exacts) {
        for (uint32_t p : {0u, placement_all}) {
            if (!runner.run(crafted_case(x.name, x.lzma2, x.original, 1, XZ_STREAM_END, p, 0))) {
                return;
            }
        }
    }
}

constexpr uint32_t boundary_words[] = {0xeaffffff, 0xeb000000, 0xebffffff, 0xec000000};

// The data that the ARM filter's encoder turns into f (block offset 0 at
// f[0]): the decoding direction, for each BL word.
Bytes arm_unfilter(Bytes f)
{
    for (size_t i = 0; i + 4 <= f.size(); i += 4) {
        if (f[i + 3] == 0xeb) {
            const uint32_t w = uint32_t{f[i]} | uint32_t{f[i + 1]} << 8 | uint32_t{f[i + 2]} << 16;
            put_le32(f, i, 0xeb000000u | ((((w << 2) - static_cast<uint32_t>(i + 8)) >> 2) & 0xffffffu));
        }
    }
    return f;
}

// A block of n bytes of ARM code with the four words around the filter's
// common-word threshold at the offsets each of its loops reaches: the first
// words, each word of a 16-byte group, the middle, the last group and the
// single words behind it. filtered: the words are what the decoder reads
// (the encoder makes them from the data); else they are the data.
Bytes boundary_block(size_t n, size_t from, bool filtered, uint32_t rotation)
{
    Bytes b = arm_slice(from, n);
    std::vector<size_t> at = {0, 4, 8, 12, 16, 28, 40, 52};
    for (size_t group : {n / 2 & ~size_t{15}, (n & ~size_t{15}) - 16}) {
        for (size_t k = 0; k < 16; k += 4) {
            at.push_back(group + k);
        }
    }
    for (size_t k = n & ~size_t{15}; k + 4 <= n; k += 4) {
        at.push_back(k);
    }
    for (size_t j = 0; j < at.size(); ++j) {
        if (at[j] + 4 <= n) {
            put_le32(b, at[j], boundary_words[(j + rotation) % 4]);
        }
    }
    return filtered ? arm_unfilter(b) : b;
}

// An LZMA chunk in which the range is exactly 2^24 when a direct distance
// bit is due (the decoder normalises only below 2^24). Every probability up
// to there is used once, at 1024, which keeps the range a power of two (the
// first two bits make it 2^30), and the bit counts of the symbols before
// put it at 2^24 on a direct bit. Behind that match, rep0 matches of random
// lengths keep the decoder in its unchecked loop there.
Bytes direct_bit_at_2_24(std::mt19937 &rng, Bytes *original)
{
    // Each literal with a coder of its own; the first one's top bit is 1.
    const uint8_t literals[] = {0x9c, 0xd3, 0x41};
    for (uint32_t count = 1; count <= 3; ++count) {
        for (uint32_t rep : {5u, 12u, 270u}) {
            for (uint32_t len : {5u, 12u, 100u}) {
                for (uint32_t dist : {130u, 260u}) {
                    SymbolWriter w;
                    for (uint32_t i = 0; i < count; ++i) {
                        w.literal(literals[i]);
                    }
                    w.rep0(rep);
                    if (dist > w.out.size()) {
                        continue;
                    }
                    w.match(len, dist);
                    if (!w.direct_at_2_24) {
                        continue;
                    }
                    for (int i = 0; i < 150; ++i) {
                        w.rep0(18 + rng() % 256);
                    }
                    *original = w.out;
                    return lzma2_single_chunk(w.finish(), w.out.size(), SymbolWriter::props);
                }
            }
        }
    }
    ADD_FAILURE() << "no symbols put the range at 2^24 on a direct bit";
    return {};
}

// Fixed cases on the ARM steps that random streams seldom reach. Each runs
// with every buffer against the no-access page after it, then before it.
TEST(ArmUser, FixedCases)
{
    std::mt19937 rng(options.seed ^ 0x4004);
    Runner runner;
    std::vector<Case> cases;
    auto add = [&](const std::string &name, Case back, Case front) {
        back.name = name + back.name;
        front.name = name + front.name;
        cases.push_back(back);
        cases.push_back(front);
    };

    // Blocks through the ARM filter holding 0xeaffffff, 0xeb000000,
    // 0xebffffff and 0xec000000 (the common-word threshold), and blocks
    // whose sizes are no multiple of 4, so that blocks start at every
    // output address mod 4 (the check's lead-in before its words). From
    // 4 KiB on, the block check takes its word tables.
    enum Content { words_read, words_written, code };
    struct Layout {
        const char *name;
        std::vector<size_t> blocks;
        Content content;
        bool arm;
        lzma_check check;
        uint32_t out_lead;
    };
    const Layout layouts[] = {
        {"threshold words read, 64 bytes", {64}, words_read, true, LZMA_CHECK_CRC32, 0},
        {"threshold words read, 4 KiB", {4096}, words_read, true, LZMA_CHECK_CRC32, 0},
        {"threshold words read, two blocks", {4132, 5000}, words_read, true, LZMA_CHECK_CRC32, 0},
        {"threshold words read, three blocks", {2000, 4000, 68}, words_read, true, LZMA_CHECK_CRC32, 0},
        {"threshold words read, check none", {4132, 1000}, words_read, true, LZMA_CHECK_NONE, 0},
        {"threshold words read, output at 2 mod 4", {4132, 1000}, words_read, true, LZMA_CHECK_CRC32, 2},
        {"threshold words in the data", {64, 4096, 4100}, words_written, true, LZMA_CHECK_CRC32, 0},
        {"blocks at every address mod 4", {4097, 4097, 4097, 4097, 4096}, code, false, LZMA_CHECK_CRC32, 0},
        {"blocks at every address mod 4, ARM", {4097, 4097, 4097, 4097, 4096}, code, true, LZMA_CHECK_CRC32, 0},
        {"blocks at 2 mod 4", {4098, 4100, 4104, 4096}, code, false, LZMA_CHECK_CRC32, 0},
        {"blocks at 2 mod 4, ARM", {4098, 4100, 4104, 4096}, code, true, LZMA_CHECK_CRC32, 0},
    };
    uint32_t rotation = 0;
    for (const Layout &l : layouts) {
        Bytes data;
        Encoding e;
        e.arm = l.arm;
        e.check = l.check;
        for (size_t n : l.blocks) {
            const Bytes b = l.content == code ? arm_slice(rng(), n) : boundary_block(n, rng(), l.content == words_read, rotation++);
            data.insert(data.end(), b.begin(), b.end());
            e.block_ends.push_back(data.size());
        }
        e.block_ends.pop_back();
        add(l.name, valid_case("", data, e, 0, 0, 0), valid_case("", data, e, 0, placement_all, l.out_lead));
    }

    // The range at 2^24 on a direct distance bit.
    Bytes original;
    const Bytes lzma2 = direct_bit_at_2_24(rng, &original);
    add("direct bit at range 2^24", crafted_case("", lzma2, original, 1, XZ_STREAM_END, 0, 0),
        crafted_case("", lzma2, original, 1, XZ_STREAM_END, placement_all, 0));

    // Matches that reach past the dictionary the block header declares (4
    // KiB): the support library's stream, and one whose only far match
    // lies where the unchecked loop decodes, incompressible bytes behind
    // it (no match for the checked loop at the chunk's end).
    Bytes far = random_bytes(100000, rng());
    far.insert(far.end(), far.begin(), far.begin() + 2000);
    const Bytes tail = random_bytes(3000, rng());
    far.insert(far.end(), tail.begin(), tail.end());
    Encoding far_encoding;
    far_encoding.dict_size = MiB;
    Stream far_stream = parse_stream(lzma_encode(far, far_encoding), far);
    far_stream.blocks.at(0).header_body = lzma2_header_body(0);
    const Bytes overreach = declared_dictionary_overreach_stream(0, &original);
    const struct {
        const char *name;
        Bytes stream;
        size_t out_size;
    } refusals[] = {
        {"matches past the declared dictionary", overreach, original.size()},
        {"a match past the declared dictionary, in the unchecked loop", build_stream(far_stream), far.size()},
    };
    for (const auto &r : refusals) {
        Case back = damaged_case(", placement 0", r.stream, r.out_size, 0);
        back.expected = XZ_DATA_ERROR;
        Case front = back;
        front.name = ", placement 7";
        front.placement = placement_all;
        add(r.name, back, front);
    }

    for (const Case &c : cases) {
        if (!runner.run(c)) {
            return;
        }
    }
}

// Damage: at every offset of a few small streams, a bit flipped, the
// stream cut, a byte inserted; random mutations of larger streams.
TEST(ArmUser, DamagedStreams)
{
    std::mt19937 rng(options.seed ^ 0x3003);
    Runner runner;
    // Small dictionaries: liblzma allocates its own for each case.
    Encoding arm2;
    arm2.arm = true;
    arm2.dict_size = 64 * KiB;
    arm2.block_ends = {160};
    Encoding none;
    none.check = LZMA_CHECK_NONE;
    none.lc = 0;
    none.lp = 2;
    none.pb = 1;
    none.dict_size = 64 * KiB;
    Encoding copied;
    copied.dict_size = 64 * KiB;
    struct Small {
        const char *name;
        Bytes data;
        Encoding e;
    };
    const Small smalls[] = {
        {"ARM filter, two blocks", mixed_data(rng, 320), arm2},
        {"check none, lc=0 lp=2 pb=1", text_data(260, rng()), none},
        {"copied chunk", random_bytes(90, rng()), copied},
    };
    for (const Small &s : smalls) {
        const Bytes stream = lzma_encode(s.data, s.e);
        const size_t room = s.data.size() + (rng() % 2 ? 0 : rng() % 64);
        std::vector<Case> cases;
        for (size_t i = 0; i <= stream.size(); ++i) {
            const std::string at = std::string(s.name) + ", " + std::to_string(stream.size()) + " bytes: ";
            if (i < stream.size()) {
                for (uint8_t mask : {static_cast<uint8_t>(1u << (rng() % 8)), static_cast<uint8_t>(1 + rng() % 255)}) {
                    Bytes b = stream;
                    b[i] ^= mask;
                    cases.push_back(damaged_case(at + "byte " + std::to_string(i) + " ^ " + std::to_string(mask), b,
                                                 room, static_cast<uint32_t>(cases.size())));
                }
                cases.push_back(damaged_case(at + "cut at " + std::to_string(i),
                                             Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(i)),
                                             room, static_cast<uint32_t>(cases.size())));
            }
            Bytes b = stream;
            const uint8_t byte = static_cast<uint8_t>(rng());
            b.insert(b.begin() + static_cast<std::ptrdiff_t>(i), byte);
            cases.push_back(damaged_case(at + std::to_string(byte) + " inserted at " + std::to_string(i), b, room,
                                         static_cast<uint32_t>(cases.size())));
        }
        // A damaged LZMA chunk of the first block at the very end of the
        // input, which lies against the no-access page after it: the
        // unchecked loop must stop while a symbol's bytes are left.
        const size_t data_start = 12 + (size_t{stream.at(12)} + 1) * 4;
        for (const Chunk &k : lzma2_chunks(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(data_start), stream.end()))) {
            const size_t from = data_start + k.offset + k.header_size;
            for (size_t i = from; k.control >= 0x80 && i < from + k.data_size; ++i) {
                Bytes b(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(from + k.data_size));
                b[i] ^= static_cast<uint8_t>(1u << (rng() % 8));
                cases.push_back(damaged_case(std::string(s.name) + ": byte " + std::to_string(i) +
                                                 " flipped, cut behind its chunk",
                                             b, room, static_cast<uint32_t>(cases.size()) & ~input_first));
            }
        }
        for (const Case &c : cases) {
            if (!runner.run(c)) {
                return;
            }
        }
    }

    constexpr int mutated = 150;
    for (int i = 0; i < mutated; ++i) {
        const size_t size = 1 + rng() % (64 * KiB);
        Encoding e = random_encoding(rng, size);
        e.check = rng() % 4 ? LZMA_CHECK_CRC32 : LZMA_CHECK_NONE;
        Bytes b = lzma_encode(mixed_data(rng, size), e);
        std::string what;
        for (uint32_t k = 1 + rng() % 3; k != 0; --k) {
            const size_t at = rng() % b.size();
            const std::ptrdiff_t pos = static_cast<std::ptrdiff_t>(at);
            switch (rng() % 5) {
            case 0:
                b[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
                what += " bit flipped at " + std::to_string(at);
                break;
            case 1:
                b[at] = static_cast<uint8_t>(rng());
                what += " byte set at " + std::to_string(at);
                break;
            case 2:
                b.insert(b.begin() + pos, 1 + rng() % 4, static_cast<uint8_t>(rng()));
                what += " bytes inserted at " + std::to_string(at);
                break;
            case 3:
                b.erase(b.begin() + pos, b.begin() + std::min<std::ptrdiff_t>(pos + 1 + rng() % 16, b.size()));
                what += " bytes taken out at " + std::to_string(at);
                break;
            default:
                b.resize(at + 1);
                what += " cut at " + std::to_string(at + 1);
                break;
            }
        }
        const size_t room = size + (rng() % 2 ? 0 : rng() % 64);
        if (!runner.run(damaged_case("mutated #" + std::to_string(i) + ", " + std::to_string(size) + " bytes, " +
                                         e.describe() + ":" + what,
                                     b, room, static_cast<uint32_t>(i)))) {
            return;
        }
    }
}

}  // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--armv4") {
            options.armv4 = true;
        } else if (i + 1 < argc && (a == "--qemu" || a == "--harness" || a == "--cpu")) {
            (a == "--qemu" ? options.qemu : a == "--harness" ? options.harness : options.cpu) = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [gtest options] --qemu QEMU_ARM --harness ELF --cpu NAME [--armv4]\n",
                         argv[0]);
            return 2;
        }
    }
    if (options.qemu.empty() || options.harness.empty() || options.cpu.empty()) {
        std::fprintf(stderr, "%s: --qemu, --harness and --cpu are needed\n", argv[0]);
        return 2;
    }
    const char *seed = std::getenv("TAVRO_XZ_ARM_SEED");
    options.seed = seed != nullptr && *seed != '\0'
                       ? static_cast<uint32_t>(std::strtoul(seed, nullptr, 0))
                       : static_cast<uint32_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
                             std::random_device{}();
    std::printf("xz_arm_user_test: cpu %s, seed %u (TAVRO_XZ_ARM_SEED=%u replays it)\n", options.cpu.c_str(),
                options.seed, options.seed);
    std::fflush(stdout);
    std::signal(SIGPIPE, SIG_IGN);
    return RUN_ALL_TESTS();
}
