// The random seed table: its sources, the variable's deletion, an earlier
// table's seed, the failure paths and the wiping of seed bytes.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fake_firmware.h"
#include "test_support.h"
#include "uefi_loader.h"

namespace {

using bytes = std::vector<uint8_t>;

// The variable is stored under seed_table_guid, the same GUID the installed table is looked up by,
// so set_variable, get_variable and config_table take it alike.
const std::u16string seed_variable = u"RandomSeed";
const std::string warn_prefix = "EFI stub: WARNING: ";
const std::string no_memory = warn_prefix + "Failed to allocate memory for RNG seed.\n";
const std::string no_seed = warn_prefix + "Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n";
// No newline ends this text, so whatever is logged next lands on the same console line;
// NextMessageContinuesTheRetainingWarning pins that down.
const std::string retaining = warn_prefix + "Retaining bootloader-supplied seed only";

// Counting bytes that wrap modulo 256: pattern(513, 0xe0) reaches 0xff at index 31 and goes on
// with 0x00. The sources start at different values (1 for the generator, 0xa0 for the variable,
// 0xe0 for an earlier table), so a mismatch shows whose bytes went astray.
bytes pattern(size_t n, uint8_t first)
{
    bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = uint8_t(first + i);
    return b;
}

bytes rng_bytes() { return pattern(32, 1); } // what the fake generator hands out first

using test_support::get32;

// Every FreePool sees the block as it is when the loader lets it go.
struct free_snapshots {
    // FreePool is a plain function pointer with no context argument, so the real service and the
    // map to fill sit in statics. The constructor of seed_env sets both, which allows one live
    // seed_env at a time.
    static inline EFI_FREE_POOL original = nullptr;
    static inline std::map<uintptr_t, bytes> *seen = nullptr;

    static EFI_STATUS EFIAPI free_pool(VOID *buffer)
    {
        const fake::allocation *block = fake::FakeFirmware::current()->pool_block(buffer);
        // The copy has to be taken before the original runs, since the block is gone afterwards. A
        // pointer without a pool block is not read, but still reaches the original. The map is
        // keyed by address, so an address that is reused keeps its last snapshot.
        if (block && seen) {
            const uint8_t *p = static_cast<const uint8_t *>(buffer);
            (*seen)[reinterpret_cast<uintptr_t>(buffer)] = bytes(p, p + block->pool_size);
        }
        return original(buffer);
    }
};

// One firmware per case, with FreePool watched.
struct seed_env {
    // The member fw is built before this body runs, so its service table is ready. The real
    // FreePool must be saved before the hook replaces it, or free_pool would call itself without
    // end. Threshold 7 is the most verbose, so that warnings and info messages alike reach the
    // console text the tests compare.
    seed_env()
    {
        saved_threshold = log_threshold;
        log_threshold = 7;
        free_snapshots::original = fw.boot_services()->FreePool;
        free_snapshots::seen = &freed;
        fw.boot_services()->FreePool = free_snapshots::free_pool;
    }
    // The map is destroyed before fw, because members go in reverse order, so the pointer is
    // cleared first: a late FreePool then takes no snapshot instead of writing to a dead map. The
    // fake's violations become test failures here, which spares the tests a check of their own.
    ~seed_env()
    {
        free_snapshots::seen = nullptr;
        log_threshold = saved_threshold;
        for (const std::string &v : fw.violations())
            ADD_FAILURE() << v;
    }

    // An earlier table left by a boot stage, with `size` bytes of seed.
    uint8_t *add_earlier_table(uint32_t size)
    {
        // A table is a 32-bit size in host order followed by the seed. The size counts the seed
        // alone, so a seed of 512 bytes takes a block of 516. With size 0 only the size field is
        // written.
        uint8_t *t = static_cast<uint8_t *>(fw.firmware_alloc(4 + size, EfiACPIReclaimMemory));
        std::memcpy(t, &size, 4);
        bytes seed = pattern(size, 0xe0);
        if (size)
            std::memcpy(t + 4, seed.data(), size);
        fw.add_config_table(seed_table_guid, t);
        return t;
    }

    // The installed table's seed (by its size field) and its block size.
    bytes installed_seed(uint64_t *block_size)
    {
        const uint8_t *t = static_cast<const uint8_t *>(fw.config_table(seed_table_guid));
        const fake::allocation *block = fw.pool_block(t);
        if (!t || !block)
            return {};
        *block_size = block->pool_size;
        EXPECT_EQ(block->type, uint32_t(EfiACPIReclaimMemory));
        // The length comes from the size field, not from the block, because the two may differ:
        // when the deletion of a 24-byte variable fails, the seed is 32 bytes in a block of 60,
        // and the caller checks the other 24 bytes itself.
        return bytes(t + 4, t + 4 + get32(t));
    }

    fake::FakeFirmware fw;
    std::map<uintptr_t, bytes> freed;
    int32_t saved_threshold = 0;
};

// An empty range counts as zero, which the tail check needs when the seed fills its block. Passing
// 4 as `from` skips a table's size field.
bool all_zero(const bytes &b, size_t from = 0)
{
    for (size_t i = from; i < b.size(); i++)
        if (b[i] != 0)
            return false;
    return true;
}

using test_support::without_cr;

// With none the protocol is missing altogether; the other kinds install a generator that may
// refuse. The difference shows when there is no variable either: a missing generator gives
// EFI_NOT_FOUND and a silent console, one that refuses both algorithms gives EFI_UNSUPPORTED and
// the no_seed warning.
enum class rng_kind { none, raw, default_only, unsupported, fails, writes_then_fails };
enum class fault { none, allocation, variable_read, variable_delete, installation };

// A generator that writes its output and then reports a failure.
EFI_STATUS EFIAPI rng_writes_then_fails(EFI_RNG_PROTOCOL *, const EFI_RNG_ALGORITHM *, UINTN length, UINT8 *value)
{
    // Non-zero filler makes leftovers visible. In the row that uses it the block is 4 + 32 + 16 =
    // 52 bytes and the seed is the variable's 16, so the 32 bytes behind it must read as zero, not
    // 0x77.
    std::memset(value, 0x77, length);
    return EFI_DEVICE_ERROR;
}

struct seed_case {
    const char *name;
    rng_kind rng;
    size_t variable; // bytes of "RandomSeed", 0 for none
    // 0 differs from -1: it puts a table with an empty seed in place, which stays allocated while
    // the new table takes over the GUID.
    int64_t earlier; // seed bytes of an earlier table, -1 for none
    fault injected;
    // expected
    EFI_STATUS status;
    bool installed;
    bool with_rng, with_variable, with_earlier; // the seed's pieces, in this order
    // The size is 4, plus 32 with a generator, plus the variable, plus an earlier seed that is
    // taken over: 4 + 32 + 8 + 20 = 64 for all three. It is fixed before the sources are read, so
    // one that fails later still counts, as in 4 + 32 + 24 = 60 with a failed read.
    uint64_t block;                             // bytes of the installed block
    std::string console;
};

// Each row sets up its sources, arms at most one fault, runs publish_random_seed once and then
// compares status, console, installed table, earlier table, freed blocks, variable and call
// counts. The rows with 512 and 513 bytes mark the limit up to which an earlier seed is taken
// over.
TEST(RandomSeed, SourcesFailuresAndWhatIsLeft)
{
    const std::vector<seed_case> cases = {
        {"generator only", rng_kind::raw, 0, -1, fault::none, EFI_SUCCESS, true, true, false, false, 36, ""},
        {"variable only", rng_kind::none, 64, -1, fault::none, EFI_SUCCESS, true, false, true, false, 68, ""},
        {"generator and variable", rng_kind::raw, 24, -1, fault::none, EFI_SUCCESS, true, true, true, false, 60, ""},
        {"raw algorithm unsupported: default asked", rng_kind::default_only, 0, -1, fault::none, EFI_SUCCESS, true,
         true, false, false, 36, ""},
        {"generator fails, variable of 16", rng_kind::fails, 16, -1, fault::none, EFI_SUCCESS, true, false, true,
         false, 52, ""},
        {"partial generator output is not handed on", rng_kind::writes_then_fails, 16, -1, fault::none, EFI_SUCCESS,
         true, false, true, false, 52, ""},
        {"deletion fails: variable bytes not used", rng_kind::raw, 24, -1, fault::variable_delete, EFI_SUCCESS, true,
         true, false, false, 60, ""},
        {"read fails beside the generator", rng_kind::raw, 24, -1, fault::variable_read, EFI_SUCCESS, true, true,
         false, false, 60, ""},
        {"earlier seed of 512 appended", rng_kind::raw, 0, 512, fault::none, EFI_SUCCESS, true, true, false, true,
         548, ""},
        {"all three sources", rng_kind::raw, 8, 20, fault::none, EFI_SUCCESS, true, true, true, true, 64, ""},
        {"earlier seed of 513 not taken over", rng_kind::raw, 0, 513, fault::none, EFI_SUCCESS, true, true, false,
         false, 36, ""},
        {"earlier table with an empty seed", rng_kind::raw, 0, 0, fault::none, EFI_SUCCESS, true, true, false, false,
         36, ""},
        {"no generator, no variable: earlier stays", rng_kind::none, 0, 16, fault::none, EFI_NOT_FOUND, false, false,
         false, false, 0, ""},
        {"no generator, no variable, no table", rng_kind::none, 0, -1, fault::none, EFI_NOT_FOUND, false, false, false,
         false, 0, ""},
        {"only source read fails", rng_kind::none, 24, -1, fault::variable_read, EFI_DEVICE_ERROR, false, false,
         false, false, 0, no_seed},
        {"only source's deletion fails", rng_kind::none, 24, -1, fault::variable_delete, EFI_WRITE_PROTECTED, false,
         false, false, false, 0, no_seed},
        {"both algorithms unsupported", rng_kind::unsupported, 0, -1, fault::none, EFI_UNSUPPORTED, false, false,
         false, false, 0, no_seed},
        {"nothing gathered beside an earlier table", rng_kind::fails, 0, 16, fault::none, EFI_DEVICE_ERROR, false,
         false, false, false, 0, no_seed + retaining},
        {"allocation fails", rng_kind::raw, 0, -1, fault::allocation, EFI_OUT_OF_RESOURCES, false, false, false, false,
         0, no_memory},
        {"allocation fails beside an earlier table", rng_kind::raw, 24, 16, fault::allocation, EFI_OUT_OF_RESOURCES,
         false, false, false, false, 0, no_memory + retaining},
        {"installation fails", rng_kind::raw, 24, 512, fault::installation, EFI_OUT_OF_RESOURCES, false, false, false,
         false, 0, no_seed + retaining},
    };

    for (const seed_case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh firmware per row keeps call counts, variables and tables of one row out of the
        // next.
        seed_env env;
        fake::FakeFirmware &fw = env.fw;
        std::map<uintptr_t, bytes> &freed = env.freed;

        fake::fake_rng *rng = nullptr;
        if (c.rng != rng_kind::none) {
            rng = &fw.add_rng();
            switch (c.rng) {
            case rng_kind::default_only: rng->algorithms = {EFI_RNG_ALGORITHM_SP800_90_HASH_256_GUID}; break;
            case rng_kind::unsupported: rng->algorithms = {}; break;
            // This arm also serves the two failing kinds. They do support the raw algorithm, so
            // their error comes from the call itself and not from a refused algorithm.
            default: rng->algorithms = {EFI_RNG_ALGORITHM_RAW}; break;
            }
            if (c.rng == rng_kind::fails)
                fw.fail_call(fake::service::RngGetRng, 1, EFI_DEVICE_ERROR);
            if (c.rng == rng_kind::writes_then_fails)
                rng->protocol.GetRNG = rng_writes_then_fails;
        }
        const bytes variable_data = pattern(c.variable, 0xa0);
        if (c.variable)
            fw.set_variable(seed_variable, seed_table_guid,
                            EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                            variable_data);
        uint8_t *earlier = c.earlier >= 0 ? env.add_earlier_table(uint32_t(c.earlier)) : nullptr;
        // Copied before the loader runs, because a table that is taken over gets wiped and freed.
        // The copy includes the size field, hence the + 4 where the expected seed is put together.
        const bytes earlier_before = earlier ? bytes(earlier, earlier + 4 + c.earlier) : bytes();

        switch (c.injected) {
        case fault::allocation: fw.fail_call(fake::service::AllocatePool, 1, EFI_OUT_OF_RESOURCES); break;
        // The first GetVariable call only asks for the size and the second reads. Failing the
        // second means that room for the variable is already part of the block.
        case fault::variable_read: fw.fail_call(fake::service::GetVariable, 2, EFI_DEVICE_ERROR); break;
        // The variable is non-volatile, so one that cannot be deleted would hand out the same
        // bytes at the next boot. That is why its bytes must stay out of the seed.
        case fault::variable_delete: fw.fail_call(fake::service::SetVariable, 1, EFI_WRITE_PROTECTED); break;
        case fault::installation:
            fw.fail_call(fake::service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES);
            break;
        case fault::none: break;
        }

        EXPECT_EQ(publish_random_seed(), c.status);
        EXPECT_EQ(without_cr(fw.console_text()), c.console);

        // The table under the GUID, and the account.
        const void *table = fw.config_table(seed_table_guid);
        if (c.installed) {
            ASSERT_NE(table, nullptr);
            // Even when the earlier seed is not taken over, the GUID must point at a new block.
            EXPECT_NE(table, earlier);
            bytes expected;
            if (c.with_rng)
                expected = rng_bytes();
            if (c.with_variable)
                expected.insert(expected.end(), variable_data.begin(), variable_data.end());
            if (c.with_earlier)
                expected.insert(expected.end(), earlier_before.begin() + 4, earlier_before.end());
            uint64_t block = 0;
            EXPECT_EQ(env.installed_seed(&block), expected);
            EXPECT_EQ(block, c.block);
            // Room that no source filled holds zeros, never stale bytes.
            const uint8_t *t = static_cast<const uint8_t *>(table);
            EXPECT_TRUE(all_zero(bytes(t + 4 + expected.size(), t + block)));
            // Blocks from firmware_alloc are not part of this count: the expectation is the same
            // one allocation when an earlier table is left in place.
            ASSERT_EQ(fw.live_allocations().size(), 1u);
            EXPECT_EQ(fw.live_pool_count(EfiACPIReclaimMemory), 1u);
        } else {
            EXPECT_EQ(table, earlier);
            EXPECT_TRUE(fw.live_allocations().empty());
        }

        // The earlier table: wiped (size field kept) and freed when taken
        // over, else untouched.
        if (earlier) {
            // Both flags are needed: a failed installation must leave the earlier table whole,
            // although its seed may already have been copied into the new block. For blocks other
            // than the earlier table the size field has to be zero as well when they are freed.
            bool taken = c.installed && c.with_earlier;
            if (taken) {
                EXPECT_EQ(fw.pool_block(earlier), nullptr);
                ASSERT_EQ(freed.count(reinterpret_cast<uintptr_t>(earlier)), 1u);
                const bytes &last = freed[reinterpret_cast<uintptr_t>(earlier)];
                EXPECT_EQ(get32(last.data()), uint32_t(c.earlier));
                EXPECT_TRUE(all_zero(last, 4));
            } else {
                EXPECT_NE(fw.pool_block(earlier), nullptr);
                EXPECT_EQ(bytes(earlier, earlier + 4 + c.earlier), earlier_before);
            }
        }
        // Whatever else was freed held seed bytes: all of them zero.
        for (const auto &f : freed)
            if (f.first != reinterpret_cast<uintptr_t>(earlier))
                EXPECT_TRUE(all_zero(f.second)) << "block freed with seed bytes in it";

        // The variable is gone exactly when it was read and deleted.
        bool deleted = c.variable && c.injected != fault::allocation && c.injected != fault::variable_read &&
                       c.injected != fault::variable_delete;
        // The deletion is not undone by a later failure: in the installation row the variable is
        // gone although no seed was published.
        EXPECT_EQ(fw.get_variable(seed_variable, seed_table_guid) != nullptr, c.variable && !deleted);
        if (c.injected == fault::allocation)
            EXPECT_EQ(fw.calls(fake::service::GetVariable), 1u) << "only the probe";
        // The generator that writes and then fails has its GetRNG replaced, so the fake neither
        // counts nor records those calls.
        if (rng && c.rng != rng_kind::writes_then_fails) {
            // A second request follows only when the raw algorithm is unsupported; a device error
            // ends it after one. With a failed allocation the generator is not asked at all, since
            // the block comes first.
            size_t asked = c.rng == rng_kind::default_only || c.rng == rng_kind::unsupported ? 2 : 1;
            if (c.injected == fault::allocation)
                asked = 0;
            EXPECT_EQ(fw.calls(fake::service::RngGetRng), asked);
            if (asked != 0 && !rng->requests.empty())
                EXPECT_EQ(std::memcmp(&rng->requests[0].first, &EFI_RNG_ALGORITHM_RAW, sizeof(EFI_GUID)), 0)
                    << "the raw algorithm is asked first";
        }
    }
}

// A firmware that reports a variable too large for the table's 32-bit size:
// nothing is asked for that the pieces would overrun.
EFI_STATUS EFIAPI huge_variable_probe(const CHAR16 *, const EFI_GUID *, UINT32 *, UINTN *size, VOID *)
{
    *size = 0xFFFFFFF0u;
    // This is the usual answer to a size query. Adding 4 and the generator's 32 to 0xFFFFFFF0
    // gives 0x100000014, which cut to 32 bits would be a block of only 20 bytes.
    return EFI_BUFFER_TOO_SMALL;
}

TEST(RandomSeed, BlockBeyond32BitsIsNeverAllocated)
{
    seed_env env;
    env.fw.add_rng().algorithms = {EFI_RNG_ALGORITHM_RAW};
    env.fw.runtime_services()->GetVariable = huge_variable_probe;
    EXPECT_EQ(publish_random_seed(), EFI_OUT_OF_RESOURCES);
    // Zero calls show that the refusal comes from the size computation and not from a failing
    // allocator.
    EXPECT_EQ(env.fw.calls(fake::service::AllocatePool), 0u);
    EXPECT_EQ(without_cr(env.fw.console_text()), no_memory);
    EXPECT_EQ(env.fw.config_table(seed_table_guid), nullptr);
    EXPECT_TRUE(env.fw.live_allocations().empty());
}

// A read that succeeds yet reports more bytes than it was given room for.
struct inflated_read {
    static inline EFI_GET_VARIABLE real = nullptr;
    static EFI_STATUS EFIAPI call(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *size,
                                  VOID *data)
    {
        EFI_STATUS status = real(name, guid, attributes, size, data);
        // Only the successful read is inflated. The size query fails with EFI_BUFFER_TOO_SMALL and
        // keeps the true 16, so there is room for 16 bytes when the read claims 16 + 48 = 64.
        if (status == EFI_SUCCESS)
            *size += 48;
        return status;
    }
};

TEST(RandomSeed, ReadReportingMoreThanItsRoomCountsOnlyTheRoom)
{
    seed_env env;
    env.fw.add_rng().algorithms = {EFI_RNG_ALGORITHM_RAW};
    env.fw.set_variable(seed_variable, seed_table_guid, EFI_VARIABLE_BOOTSERVICE_ACCESS, pattern(16, 0xa0));
    inflated_read::real = env.fw.runtime_services()->GetVariable;
    env.fw.runtime_services()->GetVariable = inflated_read::call;
    EXPECT_EQ(publish_random_seed(), EFI_SUCCESS);
    uint64_t block = 0;
    bytes expected = rng_bytes();
    bytes variable = pattern(16, 0xa0);
    expected.insert(expected.end(), variable.begin(), variable.end());
    EXPECT_EQ(env.installed_seed(&block), expected);
    EXPECT_EQ(block, 52u);
}

TEST(RandomSeed, NextMessageContinuesTheRetainingWarning)
{
    seed_env env;
    env.fw.add_rng().algorithms = {EFI_RNG_ALGORITHM_RAW};
    // The retaining text is logged only beside an earlier table, so the test needs one.
    env.add_earlier_table(8);
    env.fw.fail_call(fake::service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
    publish_random_seed();
    log_message(LOG_INFO "next\n");
    EXPECT_EQ(without_cr(env.fw.console_text()), no_memory + retaining + "EFI stub: next\n");
}

struct read_case {
    const char *name;
    bool rng;
    unsigned fail_get_rng; // 0: none
    EFI_STATUS status;
};

TEST(RandomSeed, ReadRandomBytes)
{
    const std::vector<read_case> cases = {
        {"generator fills the buffer", true, 0, EFI_SUCCESS},
        {"no generator", false, 0, EFI_NOT_FOUND},
        {"generator failure passes up", true, 1, EFI_DEVICE_ERROR},
    };
    for (const read_case &c : cases) {
        SCOPED_TRACE(c.name);
        seed_env env;
        fake::fake_rng *rng = nullptr;
        if (c.rng) {
            rng = &env.fw.add_rng();
            // The raw algorithm comes second so that it differs from the default. A request that
            // named it, as publish_random_seed does first, would show up in requests[0].
            rng->algorithms = {EFI_RNG_ALGORITHM_SP800_90_CTR_256_GUID, EFI_RNG_ALGORITHM_RAW};
        }
        if (c.fail_get_rng)
            env.fw.fail_call(fake::service::RngGetRng, c.fail_get_rng, EFI_DEVICE_ERROR);
        // The filler differs from the expected 1 to 12, so a buffer left unwritten fails the
        // comparison.
        bytes out(12, 0xcc);
        EXPECT_EQ(read_random_bytes(out.size(), out.data()), c.status);
        if (c.status == EFI_SUCCESS) {
            EXPECT_EQ(out, pattern(12, 1));
            ASSERT_EQ(rng->requests.size(), 1u);
            // The generator's default algorithm: the fake's first.
            EXPECT_EQ(std::memcmp(&rng->requests[0].first, &EFI_RNG_ALGORITHM_SP800_90_CTR_256_GUID, 16), 0);
            EXPECT_EQ(rng->requests[0].second, 12u);
        }
        EXPECT_TRUE(env.fw.live_allocations().empty());
    }
}

} // namespace
