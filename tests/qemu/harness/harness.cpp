// Boot-stage harness: reads its parameters from the semihosting command line
// and prepares the entry into the boot image.
//
// Parameters (words of key=value; numbers in hex with 0x, else decimal):
//   image=ADDR       where the boot image was loaded (bare road: entry)
//   entry=ADDR       address to enter instead (start_from_uefi, a system image)
//   road=bare|uefi|direct
//   mode=usr|svc|sys|irq|fiq|abt|und|hyp   entry mode, default svc
//   masks=none|AIF   interrupt masks set at the entry outside Hyp (default none)
//   r0= .. r12=      register values at a bare entry (r1 board, r2 tree)
//   tree=ADDR        the block handed in r2 (uefi road: the tree)
//   board=N          r1
//   mmu=on|off       uefi road: turn the MMU of the calling mode (SVC or Hyp) on first
//   dest=ADDR        uefi road: destination in r0
//   fill=ADDR fill_len=N   fill that range with the check pattern first
//   pt_flags=0x1e|0x0e pt_code=N   direct road: page-table flags, code section
//
// Runs before anything it prepares, so no state survives but the plan.

#include "harness.h"

namespace {

// Semihosting operation numbers: 0x04 prints a zero-terminated string, 0x15 fetches the command
// line.
constexpr uint32_t sys_write0 = 0x04;
constexpr uint32_t sys_get_cmdline = 0x15;

// Values of the mode field in the processor status register.
constexpr uint32_t mode_usr = 0x10, mode_fiq = 0x11, mode_irq = 0x12, mode_svc = 0x13,
                   mode_abt = 0x17, mode_hyp = 0x1a, mode_und = 0x1b, mode_sys = 0x1f;

// The semihosting call fixes this layout. length is the buffer's capacity going in and the text's
// length coming back.
struct cmdline_block {
    char *buffer;
    uint32_t length;
};

// Compares a word of n characters, which has no terminator of its own, with a terminated string.
// The last test refuses prefixes: "im" matches the start of "image", but b[2] is not 0.
bool same(const char *a, uint32_t n, const char *b)
{
    uint32_t i = 0;
    for (; i < n; i++)
        if (b[i] != a[i])
            return false;
    return b[i] == 0;
}

bool parse_number(const char *s, uint32_t n, uint32_t *out)
{
    if (n == 0)
        return false;
    uint32_t v = 0;
    uint32_t i = 0;
    // Needs a digit after the prefix: a bare "0x" is read as decimal and fails at the x.
    bool hex = n > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    if (hex)
        i = 2;
    for (; i < n; i++) {
        char c = s[i];
        uint32_t d;
        if (c >= '0' && c <= '9')
            d = uint32_t(c - '0');
        else if (hex && c >= 'a' && c <= 'f')
            d = uint32_t(c - 'a' + 10);
        else if (hex && c >= 'A' && c <= 'F')
            d = uint32_t(c - 'A' + 10);
        else
            return false;
        // Values wrap at 32 bits, so 0x123456789 reads as 0x23456789.
        v = hex ? (v << 4) | d : v * 10 + d;
    }
    *out = v;
    return true;
}

void say(const char *text)
{
    semihost(sys_write0, text);
}

// pattern word at an address: recognisably ours, different at every word
inline uint32_t fill_pattern(uint32_t address)
{
    // For example, the word at 0x40000000 is 0xe5a5a5a5.
    return address ^ 0xa5a5a5a5u;
}

// Fills a table of 4096 entries, one per 1 MiB section, each mapping to its own address. The 256
// sections from window on get the given flags, the rest 0x10.
void build_direct_table(uint32_t dest, uint32_t flags, uint32_t code_section)
{
    // The table is 16 KiB long and must be aligned to its size: dest 0x40208000 puts it at
    // 0x40204000. low is then 0x40200000 and window 0x402.
    uint32_t table = ((dest - 0x4000) >> 14) << 14;
    uint32_t low = (table >> 18) << 18;
    uint32_t window = ((low + 0xfffff) >> 20);
    volatile uint32_t *entries = reinterpret_cast<volatile uint32_t *>(table);
    for (uint32_t i = 0; i < 4096; i++) {
        // Unsigned subtraction makes one comparison enough: a section below window wraps to a huge
        // number and counts as outside.
        bool inside = i - window < 256;
        entries[i] = (i << 20) | 0xc02 | (inside ? flags : 0x10);
    }
    // Must follow the loop, which would overwrite these two entries. The limit leaves room for the
    // second one, and the default of 0xffffffff skips the step.
    if (code_section < 4095) {
        entries[code_section] = (code_section << 20) | 0xc00 | 0x04 | flags;
        entries[code_section + 1] = ((code_section + 1) << 20) | 0xc00 | 0x04 | flags;
    }
}

// "tavro-harness board=XXXXXXXX tree=XXXXXXXX": what QEMU handed over.
void report_boot_stage(uint32_t board, uint32_t tree)
{
    // The line needs 44 bytes with newline and terminator.
    char text[64];
    static constexpr char head[] = "tavro-harness board=";
    static constexpr char middle[] = " tree=";
    uint32_t n = 0;
    for (uint32_t i = 0; head[i]; i++)
        text[n++] = head[i];
    // Takes the top four bits and shifts the next four up, so leading zeros are printed and the
    // width stays at eight digits.
    for (uint32_t v = board, k = 0; k < 8; k++, v <<= 4)
        text[n++] = "0123456789abcdef"[v >> 28];
    for (uint32_t i = 0; middle[i]; i++)
        text[n++] = middle[i];
    for (uint32_t v = tree, k = 0; k < 8; k++, v <<= 4)
        text[n++] = "0123456789abcdef"[v >> 28];
    text[n++] = '\n';
    text[n] = 0;
    say(text);
}

}  // namespace

// Fills the plan with defaults, lets the command line override them, then sets up what the chosen
// road needs. Returns 0 when the plan is ready and 90 after printing a message; on 90 the plan may
// be only partly filled in.
extern "C" uint32_t harness_main(harness_plan *plan, uint32_t board, uint32_t tree,
                                 uint32_t table_space)
{
    char line[1024];
    cmdline_block block{line, sizeof line};
    if (semihost(sys_get_cmdline, &block) != 0) {
        say("harness: no command line\n");
        return 90;
    }
    // Leaves room for the terminator written next.
    if (block.length >= sizeof line)
        block.length = sizeof line - 1;
    line[block.length] = 0;

    // Comes before the parsing, so the line appears even when a parameter is refused.
    report_boot_stage(board, tree);
    // Each register gets its own marker, r3 for example 0xa5035a5a, so an unset register can be
    // told apart at the entry.
    for (uint32_t i = 0; i < 13; i++)
        plan->regs[i] = 0xa5000000u | (i << 16) | 0x5a5au;
    plan->regs[1] = board;
    plan->regs[2] = tree;
    plan->entry = 0;
    plan->road = road_bare;
    plan->mode = mode_svc;
    plan->mmu = mmu_off;
    plan->table = table_space;
    plan->cpsr_flags = 0;

    uint32_t image = 0, dest = 0, fill = 0, fill_len = 0, pt_flags = 0x1e, pt_code = 0xffffffffu;
    bool have_image = false, have_entry = false, have_dest = false;

    // Words are handled from left to right and each assignment replaces the one before. tree= and
    // r2= set the same register, so the later one wins.
    for (uint32_t at = 0; at < block.length;) {
        while (at < block.length && line[at] == ' ')
            at++;
        uint32_t word = at;
        while (at < block.length && line[at] != ' ')
            at++;
        uint32_t eq = word;
        while (eq < at && line[eq] != '=')
            eq++;
        if (eq == at)
            continue;  // the program name and other plain words
        const char *key = line + word;
        uint32_t key_len = eq - word;
        const char *value = line + eq + 1;
        uint32_t value_len = at - eq - 1;
        uint32_t number = 0;
        // A failed parse is not an error yet. The keys that need a number then match no branch, so
        // image=abc ends in the last else and is refused.
        bool numeric = parse_number(value, value_len, &number);

        // Each name takes four bytes with its terminator, so name m starts at 4 * m; "irq" is at
        // 12. Both arrays must keep the same order.
        static constexpr char mode_names[] = "usr\0svc\0sys\0irq\0fiq\0abt\0und\0hyp";
        static constexpr uint8_t mode_values[] = {mode_usr, mode_svc, mode_sys, mode_irq,
                                                  mode_fiq, mode_abt, mode_und, mode_hyp};
        bool ok = true;
        if (same(key, key_len, "image") && numeric) {
            image = number;
            have_image = true;
        } else if (same(key, key_len, "entry") && numeric) {
            plan->entry = number;
            have_entry = true;
        } else if (same(key, key_len, "dest") && numeric) {
            dest = number;
            have_dest = true;
        } else if (same(key, key_len, "tree") && numeric) {
            plan->regs[2] = number;
        } else if (same(key, key_len, "board") && numeric) {
            plan->regs[1] = number;
        } else if (same(key, key_len, "fill") && numeric) {
            fill = number;
        } else if (same(key, key_len, "fill_len") && numeric) {
            fill_len = number;
        } else if (same(key, key_len, "pt_flags") && numeric) {
            pt_flags = number;
        } else if (same(key, key_len, "pt_code") && numeric) {
            pt_code = number;
        } else if (same(key, key_len, "road")) {
            if (same(value, value_len, "bare"))
                plan->road = road_bare;
            else if (same(value, value_len, "uefi"))
                plan->road = road_uefi;
            else if (same(value, value_len, "direct"))
                plan->road = road_direct;
            else
                ok = false;
        } else if (same(key, key_len, "mmu")) {
            if (same(value, value_len, "on"))
                plan->mmu = mmu_on;
            else if (same(value, value_len, "off"))
                plan->mmu = mmu_off;
            else
                ok = false;
        } else if (same(key, key_len, "masks")) {
            // Cleared first, so a later masks= replaces an earlier one instead of adding to it.
            // Letters combine: "AI" gives 0x180.
            plan->cpsr_flags = 0;
            if (!same(value, value_len, "none")) {
                for (uint32_t i = 0; i < value_len; i++) {
                    if (value[i] == 'A')
                        plan->cpsr_flags |= 0x100;
                    else if (value[i] == 'I')
                        plan->cpsr_flags |= 0x80;
                    else if (value[i] == 'F')
                        plan->cpsr_flags |= 0x40;
                    else
                        ok = false;
                }
            }
        } else if (same(key, key_len, "mode")) {
            ok = false;
            for (uint32_t m = 0; m < sizeof mode_values; m++) {
                if (same(value, value_len, mode_names + 4 * m)) {
                    plan->mode = mode_values[m];
                    ok = true;
                }
            }
        } else if (key_len >= 2 && key_len <= 3 && key[0] == 'r' && numeric) {
            // The register number must be below 13, so r12 is accepted and r13 refused.
            uint32_t r = 0;
            if (parse_number(key + 1, key_len - 1, &r) && r < 13)
                plan->regs[r] = number;
            else
                ok = false;
        } else {
            ok = false;
        }
        if (!ok) {
            say("harness: bad parameter: ");
            // Ends the text after the offending word, so key prints the whole key=value and not
            // the rest of the line.
            line[at] = 0;
            say(key);
            say("\n");
            return 90;
        }
    }

    if (!have_image && !have_entry) {
        say("harness: image= or entry= is required\n");
        return 90;
    }
    if (!have_entry)
        plan->entry = image;

    // Comparing the distance from fill makes a length of 0 write nothing. Whole words are written,
    // so a length of 6 covers 8 bytes. The fill comes before the direct road's table is built, so
    // it cannot overwrite that table.
    for (uint32_t a = fill; a - fill < fill_len; a += 4)
        *reinterpret_cast<volatile uint32_t *>(a) = fill_pattern(a);

    if (plan->road == road_uefi) {
        if (!have_dest) {
            say("harness: dest= is required on the uefi road\n");
            return 90;
        }
        // The tree's total size is big-endian in bytes 4 to 7. It is read through r2 before the
        // registers are rearranged to destination, tree, size; r1 must take the address before r2
        // receives the size.
        const uint8_t *t = reinterpret_cast<const uint8_t *>(plan->regs[2]);
        uint32_t size = (uint32_t(t[4]) << 24) | (uint32_t(t[5]) << 16) |
                        (uint32_t(t[6]) << 8) | t[7];
        plan->regs[0] = dest;
        plan->regs[1] = plan->regs[2];
        plan->regs[2] = size;
    } else if (plan->road == road_direct) {
        // The table's place is derived from the entry address, so entry must already be settled,
        // including the fallback to image.
        build_direct_table(plan->entry, pt_flags, pt_code);
        plan->regs[0] = 0;
    }
    return 0;
}
