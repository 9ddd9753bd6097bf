// Bare-metal smoke test of the cache and MMU control and of the Hyp-mode
// gate. QEMU loads it as a raw image; the expected behaviour of the machine's
// processor comes in the semihosting command line:
//
//   method=<on method without "cache_on_">  entry=svc|hyp  [top] [pu_m_wi]
//
// (fields of machines.txt). On every processor: the processor_cache_table
// rows, the register contract of each operation, enable/clean/disable with
// the page table or protection-unit settings they leave, build_flat_page_table
// at chosen destinations, and hyp_gate_install outside Hyp mode. Entered in
// Hyp mode: the gate installed, called from SVC mode (also as a relocated
// copy), and the line-by-line clean ranges of cache_clean_v7.
//
// It reports one "result=..." line through semihosting and exits with
// SYS_EXIT_EXTENDED (status 0 on success).

#include <stddef.h>
#include <stdint.h>

#include "string_routines.h"

extern "C" {
// Routines under test.
void enable_caches();
// Reads the destination from r4, like the other operations here. The empty parameter lists hide
// such register arguments, so these routines are called through call_with_regs and not as C
// functions.
void disable_caches();
// Takes the range in r0 (start) and r1 (end, not included) and the destination in r4, where bit 0
// set means that the caches are still pending.
void clean_caches();
// Takes the destination in r4 and the entry flags in r6, and returns the table's address in r3.
// The tests take the distance to cache_on_mmu_v6 as its size, so that routine must stay directly
// behind it.
void build_flat_page_table();
void mmu_on_common();
void cache_on_mmu_v6();
void cache_on_mmu();
void cache_on_faraday();
void cache_on_mmu_v7();
void cache_on_pu_split();
void cache_on_pu_unified();
void cache_off_mmu();
void cache_off_mmu_v7();
void cache_off_pu_split();
void cache_off_pu_unified();
void cache_clean_v7();
void cache_clean_v6();
void cache_clean_test_loop();
void cache_clean_by_reading();
void cache_clean_faraday();
void cache_clean_pu_split();
void cache_clean_pu_unified();
// Rows of five words: main ID value, mask, then the on, off and clean entries. An entry is itself
// an instruction, either a branch to the method or a return.
extern const uint32_t processor_cache_table[];
void hyp_gate_install();
void hyp_gate_set_vectors();
void hyp_gate_jump();
extern const uint32_t hyp_gate_vectors[];
extern const uint8_t hyp_gate_start[];
extern const uint8_t hyp_gate_end[];

// Helpers of smoke_entry.S.
struct Regs {
    // The assembly helper reads and writes this structure by offset, so the order and size of the
    // fields must match on both sides.
    uint32_t r[13];
    uint32_t sp_after;
    uint32_t sp_before;
    uint32_t cpsr;
};
void call_with_regs(Regs* regs, const void* target);
void hyp_to_svc();
void hvc_call(uint32_t code, uint32_t arg, uint32_t out[2]);
// Returns 1 once the processor is in Hyp mode. Callers must stop on another result, since the Hyp
// registers they use next are undefined instructions in SVC mode.
int jump_to_hyp(const void* jump);
extern const uint32_t trap_vectors[];
void abort_counter();
extern uint32_t abort_count;
// Word 0 counts the traps. Each trap then has two words: the syndrome and the address operand.
extern uint32_t trap_log[];
constexpr uint32_t kTrapLogMax = 32;  // TRAP_LOG_MAX of smoke_entry.S

[[noreturn]] void smoke_main(uint32_t load_address);
}

namespace {

// ---- semihosting -----------------------------------------------------------

uint32_t semihost(uint32_t op, const void* arg) {
    // Semihosting takes the operation in r0 and its argument in r1 and answers in r0, so both
    // variables are tied to those registers. The memory clobber makes the compiler store the
    // parameter block first, and lr is listed because an SVC taken in SVC mode overwrites it.
    register uint32_t r0 asm("r0") = op;
    register const void* r1 asm("r1") = arg;
    asm volatile("svc 0x123456" : "+r"(r0) : "r"(r1) : "memory", "lr");
    return r0;
}

void write_text(const char* s) { semihost(0x04, s); }

[[noreturn]] void exit_with(uint32_t status) {
    // The exit call takes a block of reason and status, which is what lets a status other than
    // zero reach the host. The loop below keeps the noreturn promise should the call come back.
    const uint32_t block[2] = {0x20026, status};
    semihost(0x20, block);
    for (;;) {
    }
}

// A line built in a fixed buffer; overlong text is cut.
struct Line {
    char text[256];
    size_t length = 0;
    Line() { text[0] = 0; }
    Line& add(const char* s) {
        while (*s && length + 1 < sizeof text) text[length++] = *s++;
        // Written after each append, so the text is terminated even when it was cut at 255
        // characters.
        text[length] = 0;
        return *this;
    }
    // Always eight digits, highest first, so that values line up in the log: 0x1a becomes
    // 0x0000001a.
    Line& hex(uint32_t v) {
        char digits[11] = "0x";
        for (int i = 0; i < 8; i++) digits[2 + i] = "0123456789abcdef"[(v >> (28 - 4 * i)) & 0xf];
        digits[10] = 0;
        return add(digits);
    }
};

// ---- coprocessor access ------------------------------------------------------

#define CP15_READ(name, ...)                                       \
    uint32_t name() {                                              \
        uint32_t v;                                                \
        asm volatile("mrc p15, " __VA_ARGS__ : "=r"(v));           \
        return v;                                                  \
    }
// Names the accessors by what the register means on one kind of processor. Some encodings appear
// twice below: c2, c0, 0 is the table base with an MMU and the data cacheable bits with a
// protection unit.
#define CP15_WRITE(name, ...)                                      \
    void name(uint32_t v) { asm volatile("mcr p15, " __VA_ARGS__ ::"r"(v)); }

// The accessors whose encoding starts with 4 reach Hyp registers and may run only in Hyp mode. The
// others also work in SVC mode, provided the processor has the register.
CP15_READ(read_midr, "0, %0, c0, c0, 0")
CP15_READ(read_mpidr, "0, %0, c0, c0, 5")
CP15_READ(read_id_pfr1, "0, %0, c0, c1, 1")
CP15_READ(read_id_mmfr0, "0, %0, c0, c1, 4")
CP15_READ(read_sctlr, "0, %0, c1, c0, 0")
CP15_WRITE(write_sctlr, "0, %0, c1, c0, 0")
CP15_READ(read_ttbr0, "0, %0, c2, c0, 0")
CP15_READ(read_ttbcr, "0, %0, c2, c0, 2")
CP15_READ(read_dacr, "0, %0, c3, c0, 0")
CP15_READ(read_pu_dcacheable, "0, %0, c2, c0, 0")
CP15_READ(read_pu_icacheable, "0, %0, c2, c0, 1")
CP15_READ(read_pu_bufferable, "0, %0, c3, c0, 0")
CP15_READ(read_pu_daccess, "0, %0, c5, c0, 0")
CP15_READ(read_pu_iaccess, "0, %0, c5, c0, 1")
CP15_READ(read_pu_dregion7, "0, %0, c6, c7, 0")
CP15_READ(read_pu_iregion7, "0, %0, c6, c7, 1")
CP15_READ(read_vpidr, "4, %0, c0, c0, 0")
CP15_READ(read_vmpidr, "4, %0, c0, c0, 5")
CP15_READ(read_hsctlr, "4, %0, c1, c0, 0")
CP15_READ(read_hcr, "4, %0, c1, c1, 0")
CP15_READ(read_hdcr, "4, %0, c1, c1, 1")
CP15_WRITE(write_hdcr, "4, %0, c1, c1, 1")
CP15_READ(read_hcptr, "4, %0, c1, c1, 2")
CP15_READ(read_hstr, "4, %0, c1, c1, 3")
CP15_WRITE(write_hstr, "4, %0, c1, c1, 3")
CP15_READ(read_hvbar, "4, %0, c12, c0, 0")
CP15_WRITE(write_hvbar, "4, %0, c12, c0, 0")
CP15_READ(read_ctr, "0, %0, c0, c0, 1")
CP15_READ(read_id_mmfr1, "0, %0, c0, c1, 5")
CP15_READ(read_icc_hsre, "4, %0, c12, c9, 5")

uint32_t read_cpsr() {
    uint32_t v;
    asm volatile("mrs %0, cpsr" : "=r"(v));
    return v;
}

constexpr uint32_t kModeMask = 0x1f;
constexpr uint32_t kModeHyp = 0x1a;

// Bits of SCTLR: MMU or protection unit, alignment checking, data cache and write buffer. The next
// line adds the instruction cache, unaligned access and TEX remap.
constexpr uint32_t M = 1u << 0, A = 1u << 1, C = 1u << 2, W = 1u << 3;
constexpr uint32_t I = 1u << 12, U = 1u << 22, TRE = 1u << 28;

// ---- checks ----------------------------------------------------------------

struct Checker {
    // Kept apart from the log, so the result line can name the first failure however many follow.
    Line first;  // name of the first failed check
    unsigned failures = 0;

    // Returns the verdict so that a caller can leave a loop or skip steps that depend on the
    // check.
    bool expect(bool ok, const char* what, uint32_t got, uint32_t want) {
        if (ok) return true;
        if (!failures) first.add(what);
        failures++;
        // Later failures are still counted but no longer printed, so a broken routine cannot flood
        // the console.
        if (failures <= 20) {
            Line line;
            line.add("check ").add(what).add(": got ").hex(got).add(" want ").hex(want).add("\n");
            write_text(line.text);
        }
        return false;
    }
    bool equal(const char* what, uint32_t got, uint32_t want) {
        return expect(got == want, what, got, want);
    }
};

// Registers that an operation keeps, as a mask of r0-r12.
constexpr uint32_t bits(uint32_t a) { return 1u << a; }
// The masks build on each other: enable keeps r4, r5, r7 and r8 (0x1b0), clean adds r6 (0x1f0),
// and disable adds r10 and r11 (0xdf0). A register outside the mask may come back with any value.
constexpr uint32_t kKeepEnable = bits(4) | bits(5) | bits(7) | bits(8);
constexpr uint32_t kKeepClean = kKeepEnable | bits(6);
constexpr uint32_t kKeepDisable = kKeepClean | bits(10) | bits(11);
// The gate may change just r4 and r7 of r0-r12, which gives 0x1f6f.
constexpr uint32_t kKeepGate = 0x1fff & ~(bits(4) | bits(7));

// Calls target with sentinels in every register but those given, then checks
// that the registers of `keep` (and sp, and the mode) survived.
Regs call_checked(Checker& check, const char* what, const void* target, uint32_t keep, uint32_t r0,
                  uint32_t r1, uint32_t r4, uint32_t r6) {
    Regs regs;
    // Each register gets a different value, so swapped registers show as well as overwritten ones:
    // r2 starts as 0xa6030303.
    for (uint32_t i = 0; i < 13; i++) regs.r[i] = 0x01010101u * (i + 1) ^ 0xa5000000u;
    regs.r[0] = r0;
    regs.r[1] = r1;
    regs.r[4] = r4;
    regs.r[6] = r6;
    // Replaces the r12 sentinel. Where the mask includes r12, the check therefore compares it with
    // the target address.
    regs.r[12] = reinterpret_cast<uint32_t>(target);  // call_with_regs calls through r12
    const Regs before = regs;
    // Read before the call, because the same helper serves calls made in Hyp mode and in SVC mode.
    const uint32_t mode = read_cpsr() & kModeMask;
    call_with_regs(&regs, target);
    for (uint32_t i = 0; i < 13; i++) {
        if (!(keep & bits(i))) continue;
        Line name;
        name.add(what).add(": r");
        // The array holds two digits and a terminator. For r11 it reads "11" and is used whole;
        // for r4 it reads "14" and the pointer skips the leading 1.
        const char digits[3] = {'1', char('0' + (i < 10 ? i : i - 10)), 0};  // i < 13
        name.add(i < 10 ? digits + 1 : digits).add(" kept");
        // One lost register is enough for a report; the stack pointer and mode are checked in any
        // case.
        if (!check.equal(name.text, regs.r[i], before.r[i])) break;
    }
    check.equal(what, regs.sp_after, regs.sp_before);
    check.equal(what, regs.cpsr & kModeMask, mode);
    return regs;
}

// ---- flat page table reference -------------------------------------------

constexpr uint32_t kTableSize = 0x4000;
constexpr uint32_t kEntries = 4096;

// The table takes the 16 KiB below the destination, rounded down to the 16 KiB alignment that the
// table base needs. Both 0x8000 and 0xbfff give 0x4000.
uint32_t table_address(uint32_t destination) { return (destination - 0x4000) & ~0x3fffu; }

// The entry that build_flat_page_table must write for section i.
uint32_t expected_entry(uint32_t table, uint32_t flags, uint32_t code_section, uint32_t i) {
    // Held in 64 bits because rounding up to the next MiB can pass 4 GiB. A table at 0xfffc4000
    // gives low = 0xfffc0000 and window = 4096, so no section is inside; in 32 bits the sum would
    // wrap and the window would start at section 0.
    const uint64_t low = table & ~0x3ffffu;
    const uint64_t window = (low + 0xfffff) >> 20;  // first section, up to 4096
    // The section with the running code and the one after it win over the window, so code that
    // crosses a MiB boundary stays mapped. Section 4095 has no successor, and nothing wraps round
    // to entry 0. With code in section 1 and flags 0x1e, entries 1 and 2 are 0x00100c1e and
    // 0x00200c1e.
    if (i == code_section || (i == code_section + 1 && i < kEntries))
        return (code_section << 20 | 0xc04 | flags) + ((i - code_section) << 20);
    // The window is 256 sections, or 256 MiB. Sections outside it get 0xc12, which has neither the
    // cacheable nor the bufferable bit.
    const bool inside = i >= window && i < window + 256;
    return i << 20 | (inside ? 0xc02 | flags : 0xc12);
}

void check_table(Checker& check, const char* what, uint32_t table, uint32_t flags,
                 uint32_t code_address) {
    const volatile uint32_t* entries = reinterpret_cast<const volatile uint32_t*>(table);
    for (uint32_t i = 0; i < kEntries; i++) {
        const uint32_t want = expected_entry(table, flags, code_address >> 20, i);
        // Stops at the first wrong entry, so a table that is wrong throughout gives one report and
        // not 4096.
        if (!check.equal(what, entries[i], want)) return;
    }
}

constexpr uint32_t kCanary = 0xdeadbeef;

void fill(uint32_t address, uint32_t bytes, uint32_t value) {
    // Volatile, because the routines under test read and write this memory without the compiler
    // knowing. The byte count is taken in whole words.
    volatile uint32_t* p = reinterpret_cast<volatile uint32_t*>(address);
    for (uint32_t i = 0; i < bytes / 4; i++) p[i] = value;
}

bool all_equal(uint32_t address, uint32_t bytes, uint32_t value) {
    const volatile uint32_t* p = reinterpret_cast<const volatile uint32_t*>(address);
    for (uint32_t i = 0; i < bytes / 4; i++)
        if (p[i] != value) return false;
    return true;
}


// ---- the processor's expected behaviour ---------------------------------

enum class Method { none, mmu, mmu_v6, mmu_v7, faraday, pu_split, pu_unified, unknown };

// Whether enable_caches builds a page table on this processor.
bool builds_table(Method m) {
    // A zero in this field means a processor without virtual memory. The v7 method then turns the
    // caches on without a table.
    if (m == Method::mmu_v7) return (read_id_mmfr0() & 0xf) != 0;  // with a VMSA only
    return m == Method::mmu || m == Method::mmu_v6 || m == Method::faraday;
}

struct Options {
    Method method = Method::unknown;
    bool entry_hyp = false;
    // Tells a missing entry= option from entry=svc; without it a forgotten option would pass as
    // SVC entry.
    bool entry_given = false;
    bool top = false;
    bool pu_m_wi = false;  // the emulator keeps SCTLR.M at 0 (protection unit)
};

bool word_is(const char* begin, const char* end, const char* word) {
    // The length is compared first, so memcmp stays inside the word and "mmu" does not match
    // "mmu_v6".
    const size_t n = strlen(word);
    return size_t(end - begin) == n && memcmp(begin, word, n) == 0;
}

Method method_named(const char* begin, const char* end) {
    if (word_is(begin, end, "none")) return Method::none;
    if (word_is(begin, end, "mmu")) return Method::mmu;
    if (word_is(begin, end, "mmu_v6")) return Method::mmu_v6;
    if (word_is(begin, end, "mmu_v7")) return Method::mmu_v7;
    if (word_is(begin, end, "faraday")) return Method::faraday;
    if (word_is(begin, end, "pu_split")) return Method::pu_split;
    if (word_is(begin, end, "pu_unified")) return Method::pu_unified;
    // A misspelt method ends here too, and smoke_main counts it as a failure.
    return Method::unknown;
}

Options parse_options(const char* text) {
    Options options;
    // Words are separated by one or more spaces. A trailing space yields an empty word, which
    // matches nothing, and unknown words are ignored.
    while (*text) {
        while (*text == ' ') text++;
        const char* begin = text;
        while (*text && *text != ' ') text++;
        const char* end = text;
        if (word_is(begin, end, "top")) options.top = true;
        if (word_is(begin, end, "pu_m_wi")) options.pu_m_wi = true;
        if (word_is(begin, end, "entry=hyp")) options.entry_hyp = options.entry_given = true;
        if (word_is(begin, end, "entry=svc")) options.entry_given = true;
        // More than 7 characters are required, so the comparison stays inside the word and a bare
        // "method=" leaves the method unknown.
        if (end - begin > 7 && memcmp(begin, "method=", 7) == 0) options.method = method_named(begin + 7, end);
    }
    return options;
}

// ---- cache and MMU operations ----------------------------------------------

constexpr uint32_t kPatternWords = 1024;
uint32_t pattern_buffer[kPatternWords];

// The multiplier is odd, so even with wrap-around no two indices give the same word. A word lost,
// repeated or moved therefore shows up.
uint32_t pattern(uint32_t i) { return i * 0x9e3779b9u ^ 0x5a5a0f0fu; }

// The steps build on each other: canaries, enable, a pattern written with the caches on, three
// cleans, disable, and the pattern read back from memory. SCTLR is read before and after so that
// each method's exact change can be checked.
void check_cache_operations(Checker& check, const Options& options, uint32_t ram_base) {
    const Method method = options.method;
    const uint32_t destination = ram_base + 0x8000;
    const uint32_t table = table_address(destination);
    const uint32_t code = reinterpret_cast<uint32_t>(&build_flat_page_table);

    // Covers the table and 32 bytes on each side. Methods that build no table must leave all of it
    // alone; the others must leave the two margins alone.
    fill(table - 0x20, kTableSize + 0x40, kCanary);
    const uint32_t sctlr0 = read_sctlr();

    call_checked(check, "enable_caches", reinterpret_cast<const void*>(&enable_caches), kKeepEnable,
                 0, 0, destination, 0);
    const uint32_t sctlr1 = read_sctlr();

    check.expect(all_equal(table - 0x20, 0x20, kCanary), "no write below the table", 0, 0);
    check.expect(all_equal(table + kTableSize, 0x20, kCanary), "no write above the table", 0, 0);

    switch (method) {
        case Method::mmu:
        case Method::mmu_v6:
        case Method::faraday: {
            // The bits are added to what was set before. 0x100d turns on the MMU, data cache,
            // write buffer and instruction cache; 0x503d adds bits 4, 5 and 14.
            uint32_t want = sctlr0 | (method == Method::faraday ? 0x100d : 0x503d);
            // On v6 alignment checking goes off and the unaligned access model comes on; the other
            // two methods leave both bits as they were.
            if (method == Method::mmu_v6) want = (want & ~A) | U;
            check.equal("SCTLR after enable_caches", sctlr1, want);
            check.equal("TTBR0", read_ttbr0(), table);
            // All sixteen domains are managers, so the permission bits of the entries are not
            // checked.
            check.equal("DACR", read_dacr(), 0xffffffff);
            check_table(check, "page table entry", table, 0x1e, code);
            break;
        }
        case Method::mmu_v7: {
            const bool vmsa = (read_id_mmfr0() & 0xf) != 0;
            // M is expected only where there is a table to translate with. The data cache, write
            // buffer and instruction cache bits are expected either way.
            const uint32_t want = ((sctlr0 & ~(TRE | A)) | 0x503c | U | (vmsa ? M : 0));
            check.equal("SCTLR after enable_caches", sctlr1, want);
            if (vmsa) {
                check.equal("TTBR0", read_ttbr0(), table);
                // Domain 0 is a client here (its two bits are 01) and the others are managers.
                // Execute-never therefore counts in domain 0, which is why the flags below are
                // 0x0e, with bit 4 clear, and not 0x1e.
                check.equal("DACR", read_dacr(), 0xfffffffd);
                // All these bits must be zero: short descriptors, walks through TTBR0 enabled, and
                // N = 0 so that TTBR0 serves the whole address space.
                check.equal("TTBCR EAE, PD0, N", read_ttbcr() & 0x80000017, 0);
                check_table(check, "page table entry", table, 0x0e, code);
            } else {
                check.expect(all_equal(table, kTableSize, kCanary), "no table without a VMSA", 0, 0);
            }
            break;
        }
        case Method::pu_split:
            // QEMU's arm946 ignores writes to SCTLR.M, so this cannot fail
            // for a missing protection-unit enable: the arm_objects test
            // holds the instruction that sets it.
            check.equal("SCTLR after enable_caches", sctlr1, (sctlr0 | 0x102d) & ~(options.pu_m_wi ? M : 0));
            // Region 7 starts at 0, has the largest size (31 in bits 5 to 1, meaning 4 GiB) and is
            // enabled by bit 0: 31 * 2 + 1 = 0x3f.
            check.equal("data region 7", read_pu_dregion7(), 0x3f);
            check.equal("instruction region 7", read_pu_iregion7(), 0x3f);
            // One bit per region, so 0x80 is region 7. The access registers below use two bits per
            // region, and 0xc000 gives region 7 full access.
            check.equal("data cacheable", read_pu_dcacheable(), 0x80);
            check.equal("instruction cacheable", read_pu_icacheable(), 0x80);
            check.equal("bufferable", read_pu_bufferable(), 0x80);
            check.equal("data access", read_pu_daccess(), 0xc000);
            check.equal("instruction access", read_pu_iaccess(), 0xc000);
            check.expect(all_equal(table, kTableSize, kCanary), "no table with a PU", 0, 0);
            break;
        case Method::pu_unified:
            // The cache is unified, so the separate instruction cache bit that the split method
            // sets is not expected.
            check.equal("SCTLR after enable_caches", sctlr1, (sctlr0 | 0x0d) & ~(options.pu_m_wi ? M : 0));
            check.equal("region 7", read_pu_dregion7(), 0x3f);
            check.expect(all_equal(table, kTableSize, kCanary), "no table with a PU", 0, 0);
            break;
        case Method::none:
        // On a processor without a cache method, enable must change neither SCTLR nor memory.
        case Method::unknown:
            check.equal("SCTLR after enable_caches", sctlr1, sctlr0);
            check.expect(all_equal(table, kTableSize, kCanary), "nothing written", 0, 0);
            break;
    }

    // Data written with the caches on survives clean and disable.
    for (uint32_t i = 0; i < kPatternWords; i++) pattern_buffer[i] = pattern(i);
    const uint32_t start = reinterpret_cast<uint32_t>(pattern_buffer);
    const uint32_t end = start + sizeof pattern_buffer;
    // r6 is part of what clean_caches keeps, so it gets a value of its own, 0x66.
    call_checked(check, "clean_caches", reinterpret_cast<const void*>(&clean_caches), kKeepClean,
                 start, end, destination, 0x66);
    // caches_pending set, and an empty range: still returns keeping the contract.
    call_checked(check, "clean_caches pending", reinterpret_cast<const void*>(&clean_caches),
                 kKeepClean, start, end, destination | 1, 0x66);
    // Start and end are equal, so there is nothing to clean, but the register contract still
    // holds.
    call_checked(check, "clean_caches empty", reinterpret_cast<const void*>(&clean_caches),
                 kKeepClean, start, start, destination, 0x66);
    call_checked(check, "disable_caches", reinterpret_cast<const void*>(&disable_caches),
                 kKeepDisable, 0, 0, destination, 0x66);
    const uint32_t sctlr2 = read_sctlr();
    switch (method) {
        case Method::mmu_v7:
            // The v7 method turns off the MMU and the data cache and leaves the write buffer bit.
            // The default case below expects that bit cleared too. In both, the instruction cache
            // bit stays as enable left it.
            check.equal("SCTLR after disable_caches", sctlr2, sctlr1 & ~(M | C));
            break;
        case Method::none:
        case Method::unknown:
            check.equal("SCTLR after disable_caches", sctlr2, sctlr0);
            break;
        default:
            check.equal("SCTLR after disable_caches", sctlr2, sctlr1 & ~(M | C | W));
            break;
    }
    // The caches are off now, so these reads come from memory: data left in a cache that was not
    // written back would be missing.
    for (uint32_t i = 0; i < kPatternWords; i++)
        if (!check.equal("pattern after clean and disable", pattern_buffer[i], pattern(i))) break;
    if (builds_table(method)) {
        // Must be the same flags as in the check after enable_caches, since the table should not
        // have changed.
        const uint32_t flags = method == Method::mmu_v7 ? 0x0e : 0x1e;
        check_table(check, "page table kept after disable_caches", table, flags, code);
    }
}

// ---- build_flat_page_table at chosen places ----------------------------------

// No pointers in these tables: the program runs away from its link address.
struct TableCase {
    // Also serves as the name of every check made for the case.
    char what[40];
    uint32_t destination;  // offset from the RAM base, or absolute when `absolute`
    uint32_t flags;
    bool absolute;
};

void check_table_case(Checker& check, const TableCase& c, uint32_t ram_base, const void* routine) {
    const uint32_t destination = c.absolute ? c.destination : ram_base + c.destination;
    // Worked out here independently of the routine and compared with the address it returns in r3.
    const uint32_t table = table_address(destination);
    fill(table - 0x20, kTableSize + 0x40, kCanary);
    const Regs regs = call_checked(check, c.what, routine, kKeepEnable, 0, 0, destination, c.flags);
    check.equal(c.what, regs.r[3], table);
    // The expected code section follows from the address actually called, so a relocated copy is
    // checked against its own place and not the original's.
    check_table(check, c.what, table, c.flags, reinterpret_cast<uint32_t>(routine));
    check.expect(all_equal(table - 0x20, 0x20, kCanary), c.what, 0, 0);
    check.expect(all_equal(table + kTableSize, 0x20, kCanary), c.what, 0, 0);
}

void check_table_formula(Checker& check, uint32_t ram_base, bool top) {
    // For a RAM base of 0, destination 0x104c000 puts the table at 0x1048000. That rounds down to
    // 0x1040000, and the window starts at the next MiB, section 0x11. Destination 0x1108000 rounds
    // down to exactly 0x1100000, so its window starts at section 0x11 itself.
    const TableCase low_cases[] = {
        {"table below base + 0x8000", 0x8000, 0x1e, false},
        {"table with executable window", 0x8000, 0x0e, false},
        {"destination not on 16 KiB", 0xbfff, 0x1e, false},
        {"window from the next MiB", 0x104c000, 0x1e, false},
        {"window at L on a MiB boundary", 0x1108000, 0x0e, false},
    };
    for (const auto& c : low_cases)
        check_table_case(check, c, ram_base, reinterpret_cast<const void*>(&build_flat_page_table));
    // The cases below write near 4 GiB, which needs RAM there; the command line tells whether the
    // machine has it.
    if (!top) return;

    // RAM up to 4 GiB: windows that reach the top of the address space, and
    // the code running in the last MiB.
    const TableCase top_cases[] = {
        {"window ends at 4 GiB", 0xf0008000, 0x1e, true},
        {"window cut at 4 GiB", 0xf0048000, 0x1e, true},
        {"window starts at 4 GiB", 0xfffc8000, 0x1e, true},
    };
    // The three windows start at sections 0xf00, 0xf01 and 0x1000. The first fits exactly, since
    // 3840 + 256 = 4096; the second has 255 sections left; the third has none. The canaries above
    // the table catch a loop that runs on.
    for (const auto& c : top_cases)
        check_table_case(check, c, ram_base, reinterpret_cast<const void*>(&build_flat_page_table));

    const uint8_t* begin = reinterpret_cast<const uint8_t*>(&build_flat_page_table);
    const uint8_t* end = reinterpret_cast<const uint8_t*>(&cache_on_mmu_v6);
    // An address in section 4095, so the second code entry would be number 4096, just above the
    // table.
    uint8_t* copy = reinterpret_cast<uint8_t*>(0xfff00100);
    // The size comes from the distance between two routines. The bound catches a changed layout
    // before the copy and keeps the copy well below the table at 0xfff04000.
    if (!check.expect(end > begin && end - begin < 1024, "build_flat_page_table extent",
                      uint32_t(end - begin), 0))
        return;
    memcpy(copy, begin, size_t(end - begin));
    // Runs from memory just written: ARMv7 needs the instruction cache and
    // branch predictor told (they are off here, so this only orders).
    asm volatile("mcr p15, 0, %0, c7, c5, 0" ::"r"(0) : "memory");
    const TableCase last_mib = {"code in the last MiB", 0xfff08000, 0x1e, true};
    check_table_case(check, last_mib, ram_base, copy);
}

// ---- processor_cache_table rows of processors QEMU does not model -----------

// Methods by number, so that the table of cases holds no pointers.
enum Id : uint8_t {
    none, on_mmu, on_mmu_v6, on_mmu_v7, on_faraday, on_pu_split, on_pu_unified,
    off_mmu, off_mmu_v7, off_pu_split, off_pu_unified,
    clean_v7, clean_v6, clean_test_loop, clean_by_reading, clean_faraday, clean_pu_split,
    clean_pu_unified,
};

// A chain of tests instead of an array of pointers: the program does not run at its link address,
// so stored pointers would be wrong. The id none gives 0, the value that entry_target returns for
// a plain return.
uint32_t method_address(Id id) {
    const void* f = nullptr;
    if (id == on_mmu) f = reinterpret_cast<const void*>(&cache_on_mmu);
    if (id == on_mmu_v6) f = reinterpret_cast<const void*>(&cache_on_mmu_v6);
    if (id == on_mmu_v7) f = reinterpret_cast<const void*>(&cache_on_mmu_v7);
    if (id == on_faraday) f = reinterpret_cast<const void*>(&cache_on_faraday);
    if (id == on_pu_split) f = reinterpret_cast<const void*>(&cache_on_pu_split);
    if (id == on_pu_unified) f = reinterpret_cast<const void*>(&cache_on_pu_unified);
    if (id == off_mmu) f = reinterpret_cast<const void*>(&cache_off_mmu);
    if (id == off_mmu_v7) f = reinterpret_cast<const void*>(&cache_off_mmu_v7);
    if (id == off_pu_split) f = reinterpret_cast<const void*>(&cache_off_pu_split);
    if (id == off_pu_unified) f = reinterpret_cast<const void*>(&cache_off_pu_unified);
    if (id == clean_v7) f = reinterpret_cast<const void*>(&cache_clean_v7);
    if (id == clean_v6) f = reinterpret_cast<const void*>(&cache_clean_v6);
    if (id == clean_test_loop) f = reinterpret_cast<const void*>(&cache_clean_test_loop);
    if (id == clean_by_reading) f = reinterpret_cast<const void*>(&cache_clean_by_reading);
    if (id == clean_faraday) f = reinterpret_cast<const void*>(&cache_clean_faraday);
    if (id == clean_pu_split) f = reinterpret_cast<const void*>(&cache_clean_pu_split);
    if (id == clean_pu_unified) f = reinterpret_cast<const void*>(&cache_clean_pu_unified);
    return reinterpret_cast<uint32_t>(f);
}

constexpr uint32_t kReturn = 0xe1a0f00e;  // mov pc, lr
constexpr uint32_t kRows = 19;

// Where an entry word leads: its branch target, or 0 for a return.
uint32_t entry_target(const uint32_t* entry) {
    const uint32_t w = *entry;
    if (w == kReturn) return 0;
    // Accepts just the unconditional branch without link. The 1 is an odd address that equals
    // neither 0 nor a method, so the comparison fails visibly.
    if ((w & 0xff000000) != 0xea000000) return 1;  // neither: never a method
    // Shifting left by 8 drops the opcode and puts the offset's sign on top; shifting back by 6
    // leaves the offset times 4. Word 0xea000004 gives 16, and the target is the entry + 8 + 16,
    // since the ARM pc reads 8 bytes ahead.
    const int32_t offset = int32_t(w << 8) >> 6;
    return reinterpret_cast<uint32_t>(entry) + 8 + uint32_t(offset);
}

// The clean entry's target in the row that a main ID value selects.
uint32_t row_clean_method(uint32_t midr) {
    const uint32_t* rows = processor_cache_table;
    // The first matching row wins, so the order of the rows matters. The search stops at the last
    // row without testing it, because its mask of 0 matches every processor.
    uint32_t r = 0;
    while (r + 1 < kRows && ((midr ^ rows[5 * r]) & rows[5 * r + 1]) != 0) r++;
    return entry_target(rows + 5 * r + 4);
}

void check_table_rows(Checker& check) {
    const uint32_t* rows = processor_cache_table;
    // An earlier row with mask 0 would match everything and hide the rows behind it.
    for (uint32_t r = 0; r + 1 < kRows; r++)
        check.expect(rows[5 * r + 1] != 0, "only the last row has mask 0", r, 0);
    check.equal("last row value", rows[5 * (kRows - 1)], 0);
    check.equal("last row mask", rows[5 * (kRows - 1) + 1], 0);

    struct Case {
        uint32_t midr;
        Id on, off, clean;
    };
    // Besides values that should match, the list has near misses: 0x66015260 differs from the
    // FA526 value in its last bit alone and must fall through to a row without methods.
    const Case cases[] = {
        {0x41560600, none, none, none},                                  // pre-ARM7 layout
        {0x41007100, none, none, none},                                  // ARM7, ARMv3
        {0x41807200, on_mmu, off_mmu, none},                             // ARM720T
        {0x41807400, on_pu_unified, off_pu_unified, clean_pu_unified},   // ARM740T
        {0x41007700, none, none, none},                                  // ARM7 layout, other
        {0x41807700, none, none, none},                                  // ARM7TDMI
        {0x41129200, on_mmu, off_mmu, clean_by_reading},                 // ARM920T, ARMv4T
        {0x41059460, on_pu_split, off_pu_split, clean_pu_split},         // ARM946
        {0x41269265, on_mmu, off_mmu, clean_test_loop},                  // ARM926, any variant
        {0x4401a100, on_mmu, off_mmu, clean_by_reading},                 // SA-110
        {0x4401a120, none, none, none},                                  // DEC, part 0xa12: ARMv4
        {0x6901b110, on_mmu, off_mmu, clean_by_reading},                 // SA-1110
        {0x69052100, on_mmu, off_mmu, clean_by_reading},                 // PXA250, ARMv5TE
        {0x56056930, on_mmu, off_mmu, clean_by_reading},                 // Marvell 0x693
        {0x56158010, on_mmu, off_mmu, clean_test_loop},                  // Marvell 0x801
        {0x56251311, on_mmu, off_mmu, clean_test_loop},                  // Marvell, variant 2
        {0x66015261, on_faraday, off_mmu, clean_faraday},                // FA526
        {0x66015260, none, none, none},                                  // FA526, even revision
        {0x41061200, on_mmu, off_mmu, clean_test_loop},                  // ARMv5TEJ
        {0x4106a260, on_mmu, off_mmu, clean_test_loop},                  // ARM1026, ARMv5TEJ
        {0x4107b362, on_mmu_v6, off_mmu, clean_v6},                      // ARM1136 r0
        {0x4107a360, none, none, none},                                  // ARMv6, MIDR[15:12] = 0xa
        {0x410fc0f0, on_mmu_v7, off_mmu_v7, clean_v7},                   // CPUID scheme
        {0x12345678, none, none, none},                                  // architecture 4
        {0x41030000, none, none, none},                                  // architecture 3
    };
    for (const Case& c : cases) {
        uint32_t r = 0;
        while (r < kRows && ((c.midr ^ rows[5 * r]) & rows[5 * r + 1]) != 0) r++;
        Line name;
        name.add("row for MIDR ").hex(c.midr);
        if (!check.expect(r < kRows, name.text, c.midr, 0)) continue;
        const uint32_t* entries = rows + 5 * r + 2;
        const Id want[3] = {c.on, c.off, c.clean};
        // The columns follow the row layout: on, off, clean. All three are compared, so a row with
        // just one wrong branch is found.
        for (int column = 0; column < 3; column++)
            check.equal(name.text, entry_target(entries + column), method_address(want[column]));
    }
}

// ---- Hyp-mode gate ---------------------------------------------------------

alignas(32) uint8_t gate_copy[1024];

void check_gate_in_hyp(Checker& check) {
    // Values the install must change.
    write_hdcr(0xffffffff);
    // Read back, because the processor need not keep every bit that was written. The later check
    // expects just the low five bits of this value to survive.
    const uint32_t hdcr0 = read_hdcr();
    // Sets each of the five bits to the opposite of what the install must leave: CP15BEN cleared,
    // ITD, SED, WXN and UWXN set. This register governs SVC mode, so the Hyp code running now is
    // not affected.
    write_sctlr((read_sctlr() & ~0x20u) | 0x180 | 0x180000);
    const uint32_t sctlr0 = read_sctlr();
    const uint32_t midr = read_midr();
    const uint32_t mpidr = read_mpidr();

    // Also checks that the install comes back in the mode it was called in, here Hyp.
    call_checked(check, "hyp_gate_install in Hyp", reinterpret_cast<const void*>(&hyp_gate_install),
                 kKeepGate, 0x10, 0x11, 0x14, 0x16);
    check.equal("HVBAR", read_hvbar(), reinterpret_cast<uint32_t>(hyp_gate_vectors));
    check.equal("HVBAR 32-byte aligned", read_hvbar() & 31, 0);
    check.equal("HCR", read_hcr(), 0);
    check.equal("HCPTR traps", read_hcptr() & ~0x33ffu, 0);  // the rest reads as one
    check.equal("HSTR", read_hstr(), 0);
    // With these bits clear, Hyp mode runs without MMU and caches and takes its exceptions
    // little-endian and in ARM state.
    check.equal("HSCTLR M, A, C, I, EE, TE", read_hsctlr() & (M | A | C | I | (1u << 25) | (1u << 30)), 0);
    check.equal("HDCR", read_hdcr(), hdcr0 & 0x1f);
    // The mask 0x1801a0 covers bits 5, 7, 8, 19 and 20. Only bit 5, CP15BEN, may remain.
    check.equal("SCTLR CP15BEN, ITD, SED, WXN, UWXN", read_sctlr() & 0x1801a0, 0x20);
    check.equal("SCTLR other bits", read_sctlr() & ~0x1801a0u, sctlr0 & ~0x1801a0u);
    // SVC mode sees these values when it reads the ID registers. A wrong VPIDR would make the
    // lookup in processor_cache_table choose the wrong row.
    check.equal("VPIDR", read_vpidr(), midr);
    check.equal("VMPIDR", read_vmpidr(), mpidr);
    // QEMU's ICC_HSRE reads as all ones whatever is written, so this cannot
    // fail for a missing SRE or Enable: the arm_objects test holds the
    // instructions that set them.
    if (read_id_pfr1() >> 28) check.equal("ICC_HSRE SRE, Enable", read_icc_hsre() & 9, 9);
}

void check_gate_from_svc(Checker& check) {
    uint32_t out[2];
    // The gate answers a code it does not know with 0x0badca11 in r0 and leaves r1 alone.
    hvc_call(2, 0x12345678, out);
    check.equal("unknown call code", out[0], 0x0badca11);
    check.equal("unknown call keeps r1", out[1], 0x12345678);

    // A relocated copy of the gate serves calls as the original does.
    const size_t size = size_t(hyp_gate_end - hyp_gate_start);
    if (!check.expect(size <= sizeof gate_copy, "gate size", uint32_t(size), sizeof gate_copy)) return;
    memcpy(gate_copy, hyp_gate_start, size);
    // Unsigned, so the additions below also come out right when the copy lies below the original.
    const uint32_t offset = reinterpret_cast<uint32_t>(gate_copy) - reinterpret_cast<uint32_t>(hyp_gate_start);
    const uint32_t copy_vectors = reinterpret_cast<uint32_t>(hyp_gate_vectors) + offset;
    const void* copy_jump = reinterpret_cast<const uint8_t*>(&hyp_gate_jump) + offset;
    const void* copy_set = reinterpret_cast<const uint8_t*>(&hyp_gate_set_vectors) + offset;

    // Makes the gate install the copy's vectors. r0 carries the new base and the result, so r0 and
    // r1 are left out of the kept registers.
    const Regs set = call_checked(check, "hyp_gate_set_vectors", reinterpret_cast<const void*>(&hyp_gate_set_vectors),
                                  0x1fff & ~3u, copy_vectors, 0, 0, 0);
    check.equal("set vectors result", set.r[0], 0);
    hvc_call(0x0badca11, 0, out);  // unknown to the copy too, and HVBAR stays
    check.equal("unknown call code to the copy", out[0], 0x0badca11);
    if (!check.expect(jump_to_hyp(copy_jump) == 1, "jump through the copy", 0, 1)) return;
    check.equal("mode after jump", read_cpsr() & kModeMask, kModeHyp);
    // HVBAR can be read only in Hyp mode, so the change is checked after the jump and not straight
    // after the call.
    check.equal("HVBAR after set vectors", read_hvbar(), copy_vectors);
    hyp_to_svc();

    // The original vectors are put back through the copy, which shows that the copy serves this
    // call as well as the jump.
    const Regs back = call_checked(check, "set vectors through the copy", copy_set, 0x1fff & ~3u,
                                   reinterpret_cast<uint32_t>(hyp_gate_vectors), 0, 0, 0);
    check.equal("set vectors result", back.r[0], 0);
    if (!check.expect(jump_to_hyp(reinterpret_cast<const void*>(&hyp_gate_jump)) == 1, "jump", 0, 1))
        return;
    check.equal("HVBAR back at the gate", read_hvbar(), reinterpret_cast<uint32_t>(hyp_gate_vectors));
    hyp_to_svc();
}

// cache_clean_v7 by address: with HSTR.T7 set, every CRn = c7 operation
// issued in SVC mode traps to trap_vectors, which logs it; the DCCIMVAC
// entries give the lines cleaned.
void check_clean_by_address(Checker& check, uint32_t destination) {
    // The expected counts below assume 64-byte lines (4 means 16 words) and cleaning by address.
    // Otherwise the function returns here, before any vector has been changed.
    if (!check.expect((read_ctr() >> 16 & 0xf) == 4, "64-byte data-cache lines", read_ctr(), 0) ||
        !check.expect((read_id_mmfr1() >> 16 & 0xf) == 0, "no whole-cache operations", read_id_mmfr1(), 0))
        return;
    if (!check.expect(jump_to_hyp(reinterpret_cast<const void*>(&hyp_gate_jump)) == 1, "jump", 0, 1)) return;
    // The vectors go in before the trap bit, so that no trap can arrive without its handler.
    write_hvbar(reinterpret_cast<uint32_t>(trap_vectors));
    write_hstr(1u << 7);  // T7
    hyp_to_svc();

    struct LineCase {
        char what[40];
        uint32_t start, end;
        bool pending;
        // The address of the first line cleaned and the number of lines; first is not looked at
        // when lines is 0.
        uint32_t first, lines;
    };
    // Start is rounded down to a line and end is not included: 0x7fffff90 to 0x80000050 touches
    // 0x7fffff80, 0x7fffffc0, 0x80000000 and 0x80000040. The ranges round 0x80000000 would expose
    // a signed comparison. An end of 0 stands for 4 GiB, unless start is 0 too.
    const LineCase cases[] = {
        {"range across 0x80000000", 0x7fffff90, 0x80000050, false, 0x7fffff80, 4},
        {"range ending at 0x80000000", 0x7fffff90, 0x80000000, false, 0x7fffff80, 2},
        {"empty range on a line boundary", 0x1000, 0x1000, false, 0, 0},
        {"one byte", 0x1001, 0x1002, false, 0x1000, 1},
        {"unaligned start", 0x1030, 0x1080, false, 0x1000, 2},
        {"end below start", 0x2000, 0x1000, false, 0, 0},
        {"last lines below 4 GiB", 0xffffff81, 0xffffffff, false, 0xffffff80, 2},
        {"range up to 4 GiB (end 0)", 0xffffff81, 0, false, 0xffffff80, 2},
        {"empty range at 0", 0, 0, false, 0, 0},
        {"empty range off a line boundary", 0x1030, 0x1030, false, 0, 0},
        {"caches pending", 0x1000, 0x1100, true, 0, 0},
    };
    for (const LineCase& c : cases) {
        // Clearing the count is enough, because entries beyond it are not read.
        trap_log[0] = 0;
        call_checked(check, c.what, reinterpret_cast<const void*>(&clean_caches), kKeepClean, c.start,
                     c.end, destination | (c.pending ? 1 : 0), 0x66);
        // Read as volatile: the trap handler changes the log without the compiler seeing it.
        const uint32_t traps = *static_cast<volatile uint32_t*>(trap_log);
        // A count above the log's capacity has no entries behind its tail, so the case is given up
        // before the loop reads past the end.
        if (!check.expect(traps <= kTrapLogMax, c.what, traps, kTrapLogMax)) continue;
        uint32_t lines = 0;
        for (uint32_t i = 0; i < traps; i++) {
            // The mask keeps opc2, opc1, CRn, CRm and the direction and leaves out the register
            // number. The value means a write with opc2 = 1, opc1 = 0, CRn = 7 and CRm = 14.
            if ((trap_log[1 + 2 * i] & 0x000ffc1f) != 0x00021c1c) continue;  // DCCIMVAC only
            // The lines must come in rising order without gaps: the third must be first + 128.
            check.equal(c.what, trap_log[2 + 2 * i], c.first + 64 * lines);
            lines++;
        }
        check.equal(c.what, lines, c.lines);
    }

    // Back to Hyp through the trap vectors' HVC entry; the gate takes over again.
    if (!check.expect(jump_to_hyp(reinterpret_cast<const void*>(&hyp_gate_jump)) == 1, "jump back", 0, 1))
        return;
    // Undone in the reverse order: trapping stops before the logging vectors are replaced.
    write_hstr(0);
    write_hvbar(reinterpret_cast<uint32_t>(hyp_gate_vectors));
    hyp_to_svc();
}

// cache_clean_by_reading: how far its reads reach. A copy of the method runs
// with the MMU on just below a section that faults; the data aborts counted
// there are the reads past the end of S bytes less than expected.
// Needs writable vectors at address 0 (RAM at 0).
void check_clean_by_reading(Checker& check, uint32_t ram_base) {
    const uint32_t midr = read_midr();
    const uint32_t ctr = read_ctr();
    uint32_t size = 0x10000, step_shift = 5;  // step = 1 << step_shift bytes
    // Without a cache type register the read returns the main ID, and these defaults of 64 KiB in
    // 32-byte steps hold.
    if (ctr != midr) {
        // Twice the data cache size, so a field of 5 gives 0x8000 bytes for a 16 KiB cache. Bit 14
        // adds half as much again, and a line length field of 2 gives a shift of 5, or 32 bytes.
        size = 0x400u << (ctr >> 18 & 7);
        if (ctr & (1u << 14)) size += size / 2;
        step_shift = 3 + (ctr >> 12 & 3);
    }
    const uint8_t* begin = reinterpret_cast<const uint8_t*>(&cache_clean_by_reading);
    const uint8_t* end = reinterpret_cast<const uint8_t*>(&cache_clean_faraday);
    // The size again relies on cache_clean_faraday following the method directly, and the copy has
    // to be small.
    if (!check.expect(end > begin && end - begin < 256, "cache_clean_by_reading extent", uint32_t(end - begin), 0))
        return;

    uint32_t vector_base;
    asm("mov %0, #0" : "=r"(vector_base));  // an address the compiler cannot see as null
    volatile uint32_t* vectors = reinterpret_cast<volatile uint32_t*>(vector_base);
    const uint32_t saved_vector = vectors[4];
    const uint32_t handler = reinterpret_cast<uint32_t>(&abort_counter);
    // Vector 4 is the data abort at address 0x10. A branch holds the distance from its own address
    // + 8 in words: a handler at 0x10000 gives 0xffe8 / 4 = 0x3ffa and the word 0xea003ffa.
    vectors[4] = 0xea000000 | ((handler - 0x10 - 8) >> 2 & 0x00ffffff);  // b abort_counter

    const uint32_t destination = ram_base + 0x8000;
    const uint32_t table = table_address(destination);
    // The third MiB of RAM. The copy and its reads lie in the MiB below it.
    const uint32_t fault_section = (ram_base >> 20) + 2;
    const uint32_t boundary = fault_section << 20;
    call_checked(check, "enable_caches", reinterpret_cast<const void*>(&enable_caches), kKeepEnable, 0, 0,
                 destination, 0);
    volatile uint32_t* entries = reinterpret_cast<volatile uint32_t*>(table);
    const uint32_t saved_entry = entries[fault_section];
    entries[fault_section] = 0;  // translation fault
    // Drops cached translations; otherwise an old one could still let reads into the section
    // succeed.
    asm volatile("mcr p15, 0, %0, c8, c7, 0" ::"r"(0) : "memory");

    struct Placement {
        char what[40];
        uint32_t below;  // start of the reads below the faulting section
        uint32_t aborts;
    };
    // The first case allows no read past the end. In the second everything sits 64 bytes higher,
    // so with 32-byte steps exactly 64 >> 5 = 2 reads must abort. Together they pin the range from
    // both sides.
    const Placement placements[] = {
        {"reads end at the section", size, 0},
        {"reads pass it by 64 bytes", size - 64, 64u >> step_shift},
    };
    for (const Placement& p : placements) {
        // The copy's address is also where its reads start, so moving the code moves the range.
        uint8_t* copy = reinterpret_cast<uint8_t*>(boundary - p.below);
        memcpy(copy, begin, size_t(end - begin));
        // The second copy can overlap the first, so instructions already fetched from the old
        // place must go before the call.
        asm volatile("mcr p15, 0, %0, c7, c10, 4\n mcr p15, 0, %0, c7, c5, 0" ::"r"(0) : "memory");
        abort_count = 0;
        Regs regs;
        for (uint32_t& r : regs.r) r = 0;
        regs.r[4] = destination;
        regs.r[9] = midr;  // as the dispatcher hands it on
        call_with_regs(&regs, copy);
        check.equal(p.what, *static_cast<volatile uint32_t*>(&abort_count), p.aborts);
    }

    // The entry is put back while the MMU is still on, followed by another TLB invalidate, so the
    // fault does not outlive this test.
    entries[fault_section] = saved_entry;
    asm volatile("mcr p15, 0, %0, c8, c7, 0" ::"r"(0) : "memory");
    call_checked(check, "disable_caches", reinterpret_cast<const void*>(&disable_caches), kKeepDisable, 0, 0,
                 destination, 0);
    // Restored last, so that an abort during disable_caches still finds the counting handler.
    vectors[4] = saved_vector;
}

// Outside Hyp mode the install has nothing to set up: it must return with its registers kept and
// SCTLR unchanged.
void check_gate_outside_hyp(Checker& check) {
    const uint32_t sctlr = read_sctlr();
    call_checked(check, "hyp_gate_install outside Hyp", reinterpret_cast<const void*>(&hyp_gate_install),
                 kKeepGate, 0x10, 0x11, 0x14, 0x16);
    check.equal("SCTLR unchanged by the gate", read_sctlr(), sctlr);
}

}  // namespace

[[noreturn]] void smoke_main(uint32_t load_address) {
    char cmdline[256];
    // One byte is held back for the terminator.
    uint32_t block[2] = {reinterpret_cast<uint32_t>(cmdline), sizeof cmdline - 1};
    // A result other than 0 means there is no command line. The text is then empty, the method
    // stays unknown and the run fails instead of passing untested.
    if (semihost(0x15, block) != 0) block[1] = 0;
    // The host stores the real length in the block. It is limited to the last index, 255, so the
    // terminator stays inside the buffer.
    cmdline[block[1] < sizeof cmdline ? block[1] : sizeof cmdline - 1] = 0;
    const Options options = parse_options(cmdline);

    Checker check;
    const uint32_t midr = read_midr();
    const bool in_hyp = (read_cpsr() & kModeMask) == kModeHyp;
    check.expect(options.method != Method::unknown, "method= option", 0, 0);
    check.expect(options.entry_given, "entry= option", 0, 0);
    check.equal("entry mode", in_hyp, options.entry_hyp);

    // The SCTLR write of mmu_on_common, its read-back and the return start a
    // 32-byte block reached by a branch over five no-ops.
    const uint32_t* common = reinterpret_cast<const uint32_t*>(&mmu_on_common);
    // The branch is word 4 and lands on word 4 + 2 + 4 = 10, just behind the five no-ops. That is
    // the word whose alignment is checked below.
    check.equal("mmu_on_common branch", common[4], 0xea000004);
    for (int i = 5; i < 10; i++) check.equal("mmu_on_common no-op", common[i], 0xe1a00000);
    check.equal("mmu_on_common block alignment", reinterpret_cast<uint32_t>(common + 10) & 31, 0);

    check_table_rows(check);

    // The Hyp checks come first, because hyp_to_svc then leaves Hyp mode for the rest of the run.
    // The calls from SVC mode need the gate that check_gate_in_hyp has installed.
    if (in_hyp) {
        check_gate_in_hyp(check);
        hyp_to_svc();
        check_gate_from_svc(check);
        // The destination's bit 0 must be clear here, since the cases use it as the pending flag.
        if (options.method == Method::mmu_v7) check_clean_by_address(check, (load_address & ~0x07ffffffu) + 0x8000);
    }
    check_gate_outside_hyp(check);

    // Rounds down to 128 MiB, so a load address of 0x40010000 gives 0x40000000. This assumes that
    // RAM starts on such a boundary.
    const uint32_t ram_base = load_address & ~0x07ffffffu;
    check_cache_operations(check, options, ram_base);
    // Needs RAM at address 0 for the abort vector, and a processor whose row leads to this very
    // method.
    if (ram_base == 0 && row_clean_method(midr) == reinterpret_cast<uint32_t>(&cache_clean_by_reading))
        check_clean_by_reading(check, ram_base);
    // Calls the builder directly and after disable_caches, so the test tables are written with the
    // MMU off and never used for translation.
    if (builds_table(options.method)) check_table_formula(check, ram_base, options.top);

    Line line;
    // A single line with fixed keys, so that the result can be picked out from the lines of the
    // failed checks.
    line.add(check.failures ? "result=fail" : "result=pass").add(" midr=").hex(midr).add(" load=").hex(load_address);
    if (check.failures) line.add(" first_failure=\"").add(check.first.text).add("\"");
    line.add("\n");
    write_text(line.text);
    exit_with(check.failures ? 1 : 0);
}
