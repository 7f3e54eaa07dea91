#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fresh_process.h"
#include "kit.h"
#include "lv2_call.h"
#include "runtime/core/ppu_functions.h"
#include "runtime/core/ppu_prof.h"
#include "runtime/core/vm_stamp.h"

// Hand-written functions in the generated shape, and the table rows that
// name them: the guest address hash is loaded from these.
namespace {

// Each leaves its guest address in r3.
template <uint32_t A>
void guest_fn(ppu_context* ctx) { ctx->gpr[3] = A; }

// Names its own generated caller into the buffer whose host address is in r4.
__attribute__((noinline)) void func_00010300(ppu_context* ctx) {
    char* buf = reinterpret_cast<char*>(ctx->gpr[4]);
    ctx->gpr[3] = (uint64_t)ppu_guest_caller(buf, (size_t)ctx->gpr[5]);
    asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
}

}  // namespace

// Five addresses whose first slot is the last one (0x3FFFC is the last slot
// a multiple of 4 can start at; K = 0x379B1, a x K mod 2^18 = 0x3FFFC), so
// the fifth wraps round to slot 0; two more that share slot 0x100.
constexpr uint32_t k_wrap[5] = {0x000342BC, 0x000742BC, 0x000B42BC, 0x000F42BC, 0x001342BC};
constexpr uint32_t k_pair[2] = {0x00035100, 0x00075100};
constexpr uint32_t k_pair_absent = 0x000B5100;  // same first slot, never registered

extern const ppu_function_entry function_table[] = {
    {0x00010200, 0, guest_fn<0x00010200>, "func_00010200"},
    {0x00010300, 0, func_00010300, "func_00010300"},
    {0x00012464, 0, guest_fn<0x00012464>, "func_00012464"},
    {0x000342BC, 0, guest_fn<0x000342BC>, "func_000342BC"},
    {0x00035100, 0, guest_fn<0x00035100>, "func_00035100"},
    {0x000742BC, 0, guest_fn<0x000742BC>, "func_000742BC"},
    {0x00075100, 0, guest_fn<0x00075100>, "func_00075100"},
    {0x000B42BC, 0, guest_fn<0x000B42BC>, "func_000B42BC"},
    {0x000F42BC, 0, guest_fn<0x000F42BC>, "func_000F42BC"},
    {0x001342BC, 0, guest_fn<0x001342BC>, "func_001342BC"},
    {0x00555CC8, 0, guest_fn<0x00555CC8>, "func_00555CC8"},
    // Added after the sorted rows, out of address order.
    {0x003F2FE0, 0, guest_fn<0x003F2FE0>, "func_003F2FE0"},
    {0x0055445C, 0, guest_fn<0x0055445C>, "func_0055445C"},
};
extern const uint64_t function_table_count = sizeof(function_table) / sizeof(function_table[0]);

namespace {

void clear_hash() {
    memset(g_addr, 0, ppu_fn_slots() * sizeof *g_addr);
    memset(g_fn, 0, ppu_fn_slots() * sizeof *g_fn);
    g_fn_count = 0;
}

// The address whose first slot is `slot` (the multiplier is odd, so it has
// an inverse modulo 2^32).
uint32_t addr_for_slot(uint32_t slot) {
    uint32_t inv = 0x379B1;  // Newton's iteration for the inverse
    for (int i = 0; i < 5; i++) inv *= 2 - 0x379B1 * inv;
    return slot * inv;
}

uint64_t call(ppu_fn fn) { return kt::hle_run(fn, {}, 0).gpr[3]; }

TEST(FunctionTable, LoadsTheRowsWithCollisionsAndWrapAtTheLastSlot) {
    for (uint32_t a : k_wrap) ASSERT_EQ(ppu_fn_first_slot(a), 0x3FFFCu) << std::hex << a;
    for (uint32_t a : k_pair) ASSERT_EQ(ppu_fn_first_slot(a), 0x100u);
    ASSERT_EQ(ppu_fn_first_slot(k_pair_absent), 0x100u);

    ppu_recomp_register_table(function_table, function_table_count);
    EXPECT_EQ(ppu_function_count(), function_table_count);
    for (uint64_t i = 0; i < function_table_count; i++)
        EXPECT_EQ(ppu_lookup_function(function_table[i].addr), function_table[i].fn) << function_table[i].name;

    // Colliding addresses take the following slots, in insertion order, the
    // fifth after the last slot wrapping round to slot 0.
    const uint32_t want_slot[5] = {0x3FFFC, 0x3FFFD, 0x3FFFE, 0x3FFFF, 0};
    for (int i = 0; i < 5; i++) EXPECT_EQ(g_addr[want_slot[i]], k_wrap[i]);
    EXPECT_EQ(g_addr[0x100], k_pair[0]);
    EXPECT_EQ(g_addr[0x101], k_pair[1]);
    EXPECT_EQ(ppu_lookup_function(k_pair_absent), nullptr) << "stops at the next empty slot";
    EXPECT_EQ(ppu_lookup_function(0x00010204), nullptr);
}

TEST(FunctionTable, SameResultInAnyRowOrder) {
    std::vector<ppu_function_entry> rows(function_table, function_table + function_table_count);
    std::mt19937 rng(12345);
    for (int order = 0; order < 8; order++) {
        if (order == 1) std::reverse(rows.begin(), rows.end());
        if (order > 1) std::shuffle(rows.begin(), rows.end(), rng);
        clear_hash();
        for (const ppu_function_entry& r : rows) ppu_register_function(r.addr, r.fn);
        EXPECT_EQ(g_fn_count, function_table_count) << "order " << order;
        for (uint64_t i = 0; i < function_table_count; i++)
            EXPECT_EQ(ppu_lookup_function(function_table[i].addr), function_table[i].fn)
                << "order " << order << " " << function_table[i].name;
        EXPECT_EQ(ppu_lookup_function(k_pair_absent), nullptr);
    }
}

TEST(FunctionTable, RegisteringAgainReplacesInPlace) {
    clear_hash();
    ppu_recomp_register_table(function_table, function_table_count);
    uint32_t count = ppu_function_count();
    ppu_register_function(0x000B42BC, guest_fn<0xB0B0>);
    EXPECT_EQ(ppu_function_count(), count);
    EXPECT_EQ(g_addr[0x3FFFE], 0x000B42BCu);
    EXPECT_EQ(call(ppu_lookup_function(0x000B42BC)), 0xB0B0u) << "the last registration wins";
    EXPECT_EQ(call(ppu_lookup_function(0x001342BC)), 0x001342BCu) << "the chain behind it is intact";
}

TEST(FunctionTable, FullTableWarnsFourTimesAndKeepsWorking) {
    clear_hash();
    for (uint32_t s = 0; s < ppu_fn_slots(); s++) ppu_register_function(addr_for_slot(s), guest_fn<1>);
    ASSERT_EQ(g_fn_count, ppu_fn_slots());
    for (uint32_t s = 0; s < ppu_fn_slots(); s++) ASSERT_EQ(ppu_fn_first_slot(g_addr[s]), s);

    // Addresses that are not among the registered ones: their products with
    // the multiplier have bits above the slot bits.
    std::vector<uint32_t> dropped;
    for (uint32_t k = 1; k <= 5; k++) dropped.push_back(addr_for_slot(0x1234 + (k << 18)));
    kt::StdCapture err(2);
    for (uint32_t a : dropped) ppu_register_function(a, guest_fn<2>);
    ppu_register_function(addr_for_slot(7), guest_fn<3>);  // present: replaced, no warning
    std::string out = err.take();
    std::string want;
    for (int i = 0; i < 4; i++) {
        char line[128];
        snprintf(line, sizeof line, "[ppu] function table full (262144/262144) -- raise PPU_HASH_BITS; 0x%08X dropped\n",
                 dropped[i]);
        want += line;
    }
    EXPECT_EQ(out, want) << "the fifth dropped address prints nothing";
    EXPECT_EQ(g_fn_count, ppu_fn_slots());
    EXPECT_EQ(ppu_lookup_function(dropped[4]), nullptr);
    EXPECT_EQ(call(ppu_lookup_function(addr_for_slot(7))), 3u);
}

// PPU_HASH_BITS sizes the table at the first registration: a larger table
// holds what the default one drops; a value it does not take keeps 2^18
// and says so once.
struct hash_bits_case {
    const char* value;
    uint32_t bits;
    const char* line;  // the start of standard error; "" for none
};

void PrintTo(const hash_bits_case& c, std::ostream* os) { *os << "PPU_HASH_BITS=" << c.value; }

class FunctionTableBits : public ::testing::TestWithParam<hash_bits_case> {};

TEST_P(FunctionTableBits, SizesTheTableAtTheFirstRegistration) {
    KT_NEEDS_FRESH_PROCESS("the table's size");
    const hash_bits_case& c = GetParam();
    kt::set_switch("PPU_HASH_BITS", c.value);
    kt::StdCapture err(2);
    ppu_register_function(0x00010200, guest_fn<0x00010200>);
    const std::string said = err.take();
    kt::set_switch("PPU_HASH_BITS", nullptr);
    EXPECT_EQ(said.rfind(c.line, 0), 0u) << said;
    if (!*c.line) {
        EXPECT_EQ(said, "");
    }
    ASSERT_EQ(ppu_fn_slots(), 1u << c.bits);
    EXPECT_EQ(ppu_fn_first_slot(k_wrap[0]), (k_wrap[0] * 0x379B1u) & ((1u << c.bits) - 1));
    // One more function than the default table holds: all are found, and a
    // full table still warns with its own size.
    clear_hash();
    const uint32_t n = (1u << 18) + 1;
    for (uint32_t a = 0; a < n; a++) ppu_register_function(0x01000000 + a * 4, guest_fn<1>);
    const bool fits = c.bits > 18;
    EXPECT_EQ(g_fn_count, fits ? n : n - 1);
    EXPECT_EQ(ppu_lookup_function(0x01000000 + (n - 1) * 4) != nullptr, fits);
    EXPECT_EQ(call(ppu_lookup_function(0x01000000)), 1u);
    clear_hash();
}

INSTANTIATE_TEST_SUITE_P(Values, FunctionTableBits,
                         ::testing::Values(hash_bits_case{"19", 19, ""}, hash_bits_case{"0x14", 20, ""},
                                           hash_bits_case{"18", 18, ""},
                                           hash_bits_case{"17", 18,
                                                          "[ppu] PPU_HASH_BITS=17 is outside 18..22 -- the function "
                                                          "table keeps 2^18 slots\n"},
                                           hash_bits_case{"23", 18,
                                                          "[ppu] PPU_HASH_BITS=23 is outside 18..22 -- the function "
                                                          "table keeps 2^18 slots\n"}),
                         [](const ::testing::TestParamInfo<hash_bits_case>& i) {
                             std::string name = std::string("Set") + i.param.value;
                             for (char& ch : name)
                                 if (!isalnum((unsigned char)ch)) ch = '_';
                             return name;
                         });

TEST(OpdFixups, RecordUpdateAndCapacity) {
    uint32_t code = 0, toc = 0;
    ppu_register_opd_fixup(0x1000, 0, 0x8000);
    ppu_register_opd_fixup(0, 0x10200, 0x8000);
    EXPECT_FALSE(ppu_opd_fixup_lookup(0x1000, &code, &toc)) << "a zero code address records nothing";
    EXPECT_FALSE(ppu_opd_fixup_lookup(0, &code, &toc));

    ppu_register_opd_fixup(0x2000, 0x10200, 0x8000);
    ppu_register_opd_fixup(0x2000, 0x10300, 0x9000);
    ASSERT_TRUE(ppu_opd_fixup_lookup(0x2000, &code, &toc));
    EXPECT_EQ(code, 0x10300u);
    EXPECT_EQ(toc, 0x9000u);

    for (uint32_t i = 1; i < 16; i++) ppu_register_opd_fixup(0x3000 + 8 * i, 0x10400 + 4 * i, i);
    ppu_register_opd_fixup(0x4000, 0x10500, 1);  // a seventeenth descriptor
    EXPECT_FALSE(ppu_opd_fixup_lookup(0x4000, &code, &toc));
    ASSERT_TRUE(ppu_opd_fixup_lookup(0x3000 + 8 * 15, &code, &toc));
    EXPECT_EQ(code, 0x10400u + 60);
    ppu_register_opd_fixup(0x2000, 0x10600, 0xA000);  // updating still works when full
    ASSERT_TRUE(ppu_opd_fixup_lookup(0x2000, &code, &toc));
    EXPECT_EQ(code, 0x10600u);
}

using OpdResolve = kt::GuestMemoryTest;

TEST_F(OpdResolve, ReadsTheBigEndianWords) {
    kt::poke32(0x0A000000, 0x00010200);
    kt::poke32(0x0A000004, 0x006BF858);
    uint32_t code = 0, toc = 0;
    EXPECT_TRUE(ppu_opd_resolve(0x0A000000, &code, &toc));
    EXPECT_EQ(code, 0x00010200u);
    EXPECT_EQ(toc, 0x006BF858u);
    toc = 0;
    EXPECT_TRUE(ppu_opd_resolve(0x0A000000, nullptr, &toc));
    EXPECT_EQ(toc, 0x006BF858u);
    EXPECT_FALSE(ppu_opd_resolve(0x0A000008, &code, nullptr)) << "code word 0";
    EXPECT_EQ(code, 0u);
    EXPECT_FALSE(ppu_opd_resolve(0xDFFFFFFC, &code, &toc)) << "outside guest memory reads as 0";
}

using MemFix = kt::GuestMemoryTest;

uint64_t memfix(uint32_t dst, uint32_t src, uint32_t n) {
    ppu_fn fn = ppu_lookup_function(0x0036FA74);
    EXPECT_EQ(fn, compat_memmove_0036FA74);
    return fn ? kt::hle_run(fn, {dst, src, n}, 0).gpr[3] : dst;
}

TEST_F(MemFix, OverridesAndMovesWithinGuestMemoryOnly) {
    KT_NEEDS_FRESH_PROCESS("COMPAT_MEMFIX");
    kt::set_switch("COMPAT_MEMFIX", "");
    {
        kt::StdCapture err(2);
        ppu_recomp_register_table(function_table, function_table_count);
        EXPECT_EQ(err.take(), "[ppu] COMPAT_MEMFIX: overrode func_0036FA74 with native memmove\n");
    }
    kt::poke_bytes(0x0A100000, "0123456789", 10);
    EXPECT_EQ(memfix(0x0A100002, 0x0A100000, 8), 0x0A100002u) << "r3 keeps dst";
    EXPECT_EQ(kt::peek_bytes(0x0A100000, 10), "0101234567") << "overlap-safe";

    // A copy that covers the watched word names where it comes from.
    kt::poke32(0x0A2000A8, 0xCAFEF00D);
    {
        kt::StdCapture err(2);
        memfix(0x40024000, 0x0A200000, 0x100);
        EXPECT_EQ(err.take(),
                  "[memfix] copy dst=0x40024000 src=0x0A200000 n=0x100 -> 0x400240A8 gets "
                  "src[0x0A2000A8]=0xCAFEF00D\n");
    }
    EXPECT_EQ(kt::peek32(0x400240A8), 0xCAFEF00Du);

    // Ranges reaching outside guest memory move nothing.
    kt::poke32(0xDFFFFFFC, 0x11223344);
    kt::StdCapture err(2);
    memfix(0xDFFFFF00, 0x0A100000, 0x200);
    memfix(0x0A300000, 0xFFFFFF00, 0x200);
    memfix(0x0A300000, 0x0A100000, 0);
    EXPECT_EQ(err.take(),
              "[memfix] copy dst=0xDFFFFF00 src=0x0A100000 n=0x200 outside guest memory -- skipped\n"
              "[memfix] copy dst=0x0A300000 src=0xFFFFFF00 n=0x200 outside guest memory -- skipped\n");
    EXPECT_EQ(kt::peek32(0xDFFFFFFC), 0x11223344u);
    EXPECT_EQ(kt::peek32(0x0A300000), 0u);
}

// The copy is a block write: the pages (and in local memory the lines) it
// writes carry a stamp above a generation taken before; its source does not.
TEST_F(MemFix, StampsWhatItWrites) {
    KT_NEEDS_FRESH_PROCESS("COMPAT_MEMFIX");
    kt::set_switch("COMPAT_MEMFIX", "");
    {
        kt::StdCapture err(2);
        ppu_recomp_register_table(function_table, function_table_count);
    }
    auto page = [](uint32_t ea) { return __atomic_load_n(&g_guest_page_gen[ea >> 12], __ATOMIC_RELAXED); };
    auto line = [](uint32_t ea) { return __atomic_load_n(vm_vram_line_stamp(ea >> 12, (ea >> 7) & 31), __ATOMIC_RELAXED); };

    uint64_t g = vm_stamp_take();
    memfix(0x0A400FF0, 0x0A600000, 0x20);  // over a page boundary
    EXPECT_GT(page(0x0A400000), g);
    EXPECT_GT(page(0x0A401000), g);
    EXPECT_LE(page(0x0A402000), g);
    EXPECT_LE(page(0x0A600000), g) << "the source is only read";

    g = vm_stamp_take();
    memfix(0xC0000080, 0x0A600000, 0x100);  // lines 1 and 2 of local memory
    EXPECT_LE(line(0xC0000000), g);
    EXPECT_GT(line(0xC0000080), g);
    EXPECT_GT(line(0xC0000100), g);
    EXPECT_LE(line(0xC0000180), g);
    EXPECT_GT(page(0xC0000000), g);

    g = vm_stamp_take();
    kt::StdCapture err(2);
    memfix(0xDFFFFF00, 0x0A600000, 0x200);  // refused: nothing written, nothing stamped
    EXPECT_LE(page(0xDFFFF000), g);
}

TEST(FunctionTable, NoMemFixWithoutTheSwitch) {
    kt::set_switch("COMPAT_MEMFIX", nullptr);
    kt::StdCapture err(2);
    ppu_recomp_register_table(function_table, function_table_count);
    EXPECT_EQ(err.take(), "");
    EXPECT_EQ(ppu_lookup_function(0x0036FA74), nullptr);
}

TEST(ProfResolveHost, NamesTheGuestFunctionOfAHostAddress) {
    KT_NEEDS_FRESH_PROCESS("the host-address index, built at the first look");
    EXPECT_EQ(ppu_prof_resolve_host(reinterpret_cast<uintptr_t>(&guest_fn<0x00012464>)), 0u)
        << "nothing registered yet";
    ppu_recomp_register_table(function_table, function_table_count);
    for (uint64_t i = 0; i < function_table_count; i++) {
        uintptr_t host = reinterpret_cast<uintptr_t>(function_table[i].fn);
        EXPECT_EQ(ppu_prof_resolve_host(host), function_table[i].addr) << function_table[i].name;
        EXPECT_EQ(ppu_prof_resolve_host(host + 1), function_table[i].addr) << function_table[i].name;
    }
    EXPECT_EQ(ppu_prof_resolve_host(1), 0u) << "below every function";
}

// Past the generated code's end, host code is no part of the function that
// lies last below it.
TEST(ProfResolveHost, NamesNothingAtOrPastTheGeneratedCodesEnd) {
    KT_NEEDS_FRESH_PROCESS("the host-address index, built at the first look");
    ppu_recomp_register_table(function_table, function_table_count);
    const ppu_function_entry* top = &function_table[0];
    for (uint64_t i = 0; i < function_table_count; i++)
        if (function_table[i].fn > top->fn) top = &function_table[i];
    const uintptr_t host = reinterpret_cast<uintptr_t>(top->fn), end = host + 4;
    ASSERT_EQ(ppu_prof_resolve_host(end + 0x100), top->addr) << "with no end known, the last function runs on";
    ppu_prof_set_code_end(end);
    EXPECT_EQ(ppu_prof_resolve_host(host + 3), top->addr);
    EXPECT_EQ(ppu_prof_resolve_host(end), 0u);
    EXPECT_EQ(ppu_prof_resolve_host(end + 0x100), 0u);
    EXPECT_EQ(ppu_prof_resolve_host(reinterpret_cast<uintptr_t>(function_table[0].fn)), function_table[0].addr);
}

TEST(GuestCaller, NamesTheInnermostGeneratedCaller) {
    ppu_recomp_register_table(function_table, function_table_count);  // callers are named through the rows
    char buf[64] = {};
    ppu_context ctx{};
    ctx.gpr[4] = reinterpret_cast<uintptr_t>(buf);
    ctx.gpr[5] = sizeof buf;
    func_00010300(&ctx);
    std::string text = buf;
    EXPECT_EQ(ctx.gpr[3], text.size());
    ASSERT_EQ(text.rfind("func_00010300+0x", 0), 0u) << text;
    unsigned long long off = std::stoull(text.substr(16), nullptr, 16);
    EXPECT_GT(off, 0u);
    EXPECT_LT(off, 0x20000u);

    char tiny[8];
    ctx.gpr[4] = reinterpret_cast<uintptr_t>(tiny);
    ctx.gpr[5] = sizeof tiny;
    func_00010300(&ctx);
    EXPECT_EQ(std::string(tiny), "func_00");
    EXPECT_EQ(ctx.gpr[3], 7u) << "never more than the buffer holds";
    EXPECT_EQ(ppu_guest_caller(tiny, 0), 0);
}

}  // namespace
