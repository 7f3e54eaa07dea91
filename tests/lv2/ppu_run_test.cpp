/*
 * Runs small hand-written guest functions through the host-side entry points: ppu_run,
 * ppu_guest_call, ppu_guest_call_ct and the thread entry trampoline. A test writes an entry
 * descriptor into guest memory, registers a host function for its code address, makes the call,
 * then checks registers, guest memory and the text written to stderr. What the callee saw travels
 * back through the shared g_seen, which is read once the call has returned. The cases go from
 * argument block and refusals to tail branches, callback stacks and the handing out of TLS blocks.
 * Template sizes, the window's blocks and the pending-call slot are process-wide or outlive a
 * call, so tests reset or release what they used.
 */
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "fresh_process.h"
#include "kit.h"
#include "lv2_call.h"
#include "text.h"
#include "waits.h"
#include "runtime/core/ppu_functions.h"
#include "runtime/core/ppu_loader.h"
#include "runtime/core/ppu_prof.h"
#include "runtime/core/ppu_run.h"
#include "runtime/core/vm_access.h"
#include "runtime/lv2/lv2_objects.h"
#include "runtime/lv2/lv2_syscalls.h"
#include "runtime/lv2/sys_ppu_thread.h"

// Guest calls of host threads take their stacks from the kernel's thread table.
static const bool s_kernel_hooks = (lv2_install_core_hooks(), true);

namespace {

// A test that loads the fixture executable forgets its TLS template and
// image ranges afterwards, as a process that loaded nothing.
class PpuRun : public kt::GuestMemoryTest {
protected:
    void TearDown() override {
        // A template size left over would give r13 a value in the next test, where
        // SplitsTheArgumentSwitch, for one, expects 0.
        g_tls_vaddr = g_tls_filesz = g_tls_memsz = 0;
        // With a count of zero there is no loaded image for an argument stack to overlap.
        g_ppu_image_ranges.n = 0;
    }
};

using kt::format;

// What the hand-written guest functions below saw.
struct seen {
    // Registers copied at entry, so they stay readable after the callee changes them or its
    // context goes away.
    ppu_context ctx;
    // The value of g_active_ctx during the call; it is compared with other pointers but not
    // followed, as its context may be gone by then.
    ppu_context* active;
    // Argument strings from record_entry; scribble_tls instead puts the leading bytes of its TLS
    // block in element 0.
    std::vector<std::string> argv;
    int calls;
};
// Has no lock: tests read it after the call returned, the thread was joined or a flag was set. A
// test that counts calls or reuses it in a loop clears it with g_seen = {} first.
seen g_seen;

// Reads up to the terminating zero and gives up after 4096 characters, so a bad pointer ends in a
// wrong string and not in an endless loop.
std::string guest_string(uint32_t ea) {
    std::string s;
    for (char c; (c = (char)vm_read8(ea + s.size())) != 0 && s.size() < 4096;) s += c;
    return s;
}

// Hand-written functions in the generated shape: they take the context,
// reach guest memory through the access functions, return results in r3 and
// leave tail branches in the pending-call slot.
void record_entry(ppu_context* ctx) {
    g_seen.ctx = *ctx;
    g_seen.active = g_active_ctx;
    g_seen.calls++;
    g_seen.argv.clear();
    // Argument pointers are 64-bit big-endian slots. The address sits in the low word, hence the +
    // 4: argument 1 is read from r4 + 12.
    for (uint64_t i = 0; i < ctx->gpr[3]; i++) g_seen.argv.push_back(guest_string(vm_read32(ctx->gpr[4] + 8 * i + 4)));
}

// The snapshot comes before the sum is stored, so g_seen keeps the r3 that was passed in: a call
// with 40 and 2 returns 42 while g_seen still shows 40.
void add_args(ppu_context* ctx) {
    g_seen.ctx = *ctx;
    g_seen.active = g_active_ctx;
    g_seen.calls++;
    ctx->gpr[3] = ctx->gpr[3] + ctx->gpr[4];
}

// The fixture executable, loaded quietly.
const kt::PpuFixture& loaded_fixture() {
    // Captures file descriptor 2 while loading, so the loader's messages don't reach the test
    // output. The globals it sets stay until TearDown.
    const kt::PpuFixture& fx = kt::ppu_fixture();
    kt::StdCapture cap(2);
    EXPECT_NE(ppu_load_elf(fx.path.c_str()), 0u);
    return fx;
}

// Records r13 and the template bytes of its block, then scribbles over them
// as thread-local stores would; returns r3 + r4.
void scribble_tls(ppu_context* ctx) {
    g_seen.ctx = *ctx;
    g_seen.calls++;
    g_seen.argv.clear();
    // r13 points PPU_TLS_TP_BIAS bytes past the start of the block, so the subtraction gives the
    // first template byte.
    const uint32_t block = (uint32_t)ctx->gpr[13] - PPU_TLS_TP_BIAS;
    // At most 64 bytes are compared and overwritten, and never more than the template holds.
    const uint32_t len = g_tls_filesz < 64 ? g_tls_filesz : 64;
    g_seen.argv.push_back(kt::peek_bytes(block, len));
    // The 0x5A bytes are what a later thread would find if a reused block were handed out without
    // being filled again.
    vm_fill_guest(block, 0x5A, len);
    ctx->gpr[3] = ctx->gpr[3] + ctx->gpr[4];
}

constexpr uint32_t k_code = 0x00010200;
constexpr uint32_t k_code2 = 0x00010280;
constexpr uint32_t k_toc = 0x006BF858;
constexpr uint32_t k_opd = 0x0A300000;
// A descriptor takes 8 bytes, so this one starts right after k_opd and the two can be written
// independently.
constexpr uint32_t k_opd2 = 0x0A300008;

// Lays out a descriptor as two 32-bit words, code address first and TOC second; a TOC of 0 makes
// the thread trampoline leave r2 alone.
void put_opd(uint32_t opd, uint32_t code, uint32_t toc) {
    kt::poke32(opd, code);
    kt::poke32(opd + 4, toc);
}

// Calls ppu_run with stderr captured and hands the text back in *err, so a test can compare the
// exact messages along with the result.
int run(uint32_t opd, uint32_t top, std::string* err) {
    kt::StdCapture cap(2);
    int rc = ppu_run(opd, top);
    *err = cap.take();
    return rc;
}

// The guard page has the host's page size, so callback stack addresses are computed from it and
// not written as constants.
uint64_t page() { return (uint64_t)sysconf(_SC_PAGESIZE); }

// The first callback stack: one guard page into the thread-stack area, 1 MiB.
uint64_t first_callback_top() { return VM_THREAD_STACKS_BASE + page() + 0x100000 - 256; }

TEST_F(PpuRun, RunsTheFixtureEntryWithItsArgumentBlockAndTls) {
    const kt::PpuFixture& fx = kt::ppu_fixture();
    // A visible pattern under the future TLS block: zeros found later must have been written, and
    // 0xEE just past the block shows that the fill stopped in time.
    vm_fill_guest(VM_TLS_WINDOW_BASE, 0xEE, 0x100);
    std::string err;
    {
        kt::StdCapture cap(2);
        ASSERT_EQ(ppu_load_elf(fx.path.c_str()), fx.entry);
    }
    const uint32_t main_code = (uint32_t)fx.symbol("fixture_main"), toc = (uint32_t)fx.symbol("fixture_toc");
    // Registered under the code address and not under the entry, because fx.entry is the address
    // of a descriptor that ppu_run has to resolve first.
    ppu_register_function(main_code, record_entry);
    kt::set_switch("PS3_ARGV", "alpha;beta");
    kt::set_switch("PS3_BOOT_PATH", nullptr);
    ASSERT_EQ(run((uint32_t)fx.entry, VM_MAIN_STACK_TOP, &err), 0);
    ASSERT_EQ(g_seen.calls, 1);
    const ppu_context& c = g_seen.ctx;

    // Argument block: pointers (3 x 8 + 16 -> 64 bytes), strings of 48, 16
    // and 16 bytes, 128-byte frame: 288 bytes below the top.
    const uint32_t base = VM_MAIN_STACK_TOP - 288, argv = base + 128;
    // Strings take their length plus the terminator, rounded up to 16: the boot path has 35
    // characters, so 36 bytes become 48, while "alpha" needs 6 and takes 16.
    const uint32_t s0 = argv + 64, s1 = s0 + 48, s2 = s1 + 16;
    EXPECT_EQ(c.gpr[1], base);
    EXPECT_EQ(c.gpr[2], toc);
    EXPECT_EQ(c.gpr[3], 3u);
    EXPECT_EQ(c.gpr[4], argv);
    // Three pointers take 24 bytes and their closing null 8 more, so r5 is argv + 32. That is slot
    // 4 of want_ptrs below, which is null as well.
    EXPECT_EQ(c.gpr[5], argv + 3 * 8 + 8);
    EXPECT_EQ(c.gpr[6], 0u);
    EXPECT_EQ(c.gpr[7], 1u);
    EXPECT_EQ(c.gpr[8], fx.segments_of("TLS")[0].vaddr);
    EXPECT_EQ(c.gpr[9], fx.segments_of("TLS")[0].filesz);
    EXPECT_EQ(c.gpr[10], fx.segments_of("TLS")[0].memsz);
    EXPECT_EQ(c.gpr[12], 0x100000u);
    // The block address 0x10F00000 plus the 0x7000 bias, the same pair the log line reports.
    EXPECT_EQ(c.gpr[13], 0x10F07000u);
    EXPECT_EQ(c.tid, 1u);
    EXPECT_EQ(c.cia, 0u);
    EXPECT_NE(g_seen.active, nullptr);
    EXPECT_EQ(g_active_ctx, nullptr) << "no context once the entry has returned";
    EXPECT_EQ(g_seen.argv, (std::vector<std::string>{"/dev_bdvd/PS3_GAME/USRDIR/EBOOT.BIN", "alpha", "beta"}));

    // The 128-byte frame under the argument block has to be cleared, since r1 points at its first
    // byte when the entry starts.
    EXPECT_EQ(kt::peek_bytes(base, 128), std::string(128, '\0'));
    const uint64_t want_ptrs[5] = {s0, s1, s2, 0, 0};
    for (int i = 0; i < 5; i++) EXPECT_EQ(kt::peek64(argv + 8 * i), want_ptrs[i]) << i;

    // The main thread's TLS block is the template, then zeros.
    const kt::ElfSegment tls = fx.segments_of("TLS")[0];
    EXPECT_EQ(kt::peek_bytes(VM_TLS_WINDOW_BASE, tls.filesz), fx.section_image(".tdata"));
    EXPECT_EQ(kt::peek_bytes(VM_TLS_WINDOW_BASE + tls.filesz, tls.memsz - tls.filesz),
              std::string(tls.memsz - tls.filesz, '\0'));
    // First byte after the block: it still holds the 0xEE written at the start, so neither the
    // copy nor the zeroing ran over.
    EXPECT_EQ(kt::peek8(VM_TLS_WINDOW_BASE + tls.memsz), 0xEE);

    // The whole text is compared, which also fixes the order: TLS first, then the arguments, then
    // the line announcing the run.
    EXPECT_EQ(err, "[ppu] TLS image 0x10F00000 (r13/TP=0x10F07000)\n" +
                       format("[ppu] argv[0] @0x%08X = \"/dev_bdvd/PS3_GAME/USRDIR/EBOOT.BIN\"\n", s0) +
                       format("[ppu] argv[1] @0x%08X = \"alpha\"\n", s1) +
                       format("[ppu] argv[2] @0x%08X = \"beta\"\n", s2) +
                       format("[ppu] argc=3 argv=0x%08X\n", argv) +
                       format("[ppu] run: code 0x%08X, toc 0x%08X, sp 0x%08X\n", main_code, toc, base));
    // ppu_run itself has to leave the trampoline in place, so that threads the guest creates later
    // can be started.
    EXPECT_EQ(g_ppu_thread_entry_trampoline, ppu_thread_entry_trampoline);
}

// PS3_ARGV is cut at semicolons and the boot path goes in front as argument 0. A separator at the
// end adds no argument, while two in a row keep an empty one: "a;;b" gives "a", "" and "b".
TEST_F(PpuRun, SplitsTheArgumentSwitch) {
    std::string forty;
    for (int i = 0; i < 40; i++) forty += (i ? ";p" : "p") + std::to_string(i);
    std::vector<std::string> forty_args = {"/app_home/boot"};
    // Of the 40 parts just p0 to p29 are expected: with the boot path that makes 31 arguments, and
    // the rest are dropped without an error.
    for (int i = 0; i < 30; i++) forty_args.push_back("p" + std::to_string(i));
    // Longer than one argument may be: 1100 characters go in and the first 1023 come out.
    std::string long_arg(1100, 'x');
    struct {
        const char* argv;
        const char* boot;
        std::vector<std::string> want;
    } cases[] = {
        {nullptr, nullptr, {"/dev_bdvd/PS3_GAME/USRDIR/EBOOT.BIN"}},
        {"", "", {"/dev_bdvd/PS3_GAME/USRDIR/EBOOT.BIN"}},
        {"a;b", nullptr, {"/dev_bdvd/PS3_GAME/USRDIR/EBOOT.BIN", "a", "b"}},
        {"a;", nullptr, {"/dev_bdvd/PS3_GAME/USRDIR/EBOOT.BIN", "a"}},
        {"a;;b", "/app_home/x", {"/app_home/x", "a", "", "b"}},
        {forty.c_str(), "/app_home/boot", forty_args},
        {long_arg.c_str(), nullptr, {"/dev_bdvd/PS3_GAME/USRDIR/EBOOT.BIN", std::string(1023, 'x')}},
    };
    put_opd(k_opd, k_code, k_toc);
    ppu_register_function(k_code, record_entry);
    for (auto& c : cases) {
        kt::set_switch("PS3_ARGV", c.argv);
        kt::set_switch("PS3_BOOT_PATH", c.boot);
        // Each case must be judged by its own call, not by arguments left from the case before.
        g_seen = {};
        std::string err;
        ASSERT_EQ(run(k_opd, VM_MAIN_STACK_TOP, &err), 0) << err;
        EXPECT_EQ(g_seen.argv, c.want) << (c.argv ? c.argv : "(unset)");
        EXPECT_EQ(g_seen.ctx.gpr[13], 0u) << "no TLS template, no thread pointer";
        // Every string starts on a 16-byte boundary.
        for (uint64_t i = 0; i < g_seen.ctx.gpr[3]; i++)
            EXPECT_EQ(vm_read32(g_seen.ctx.gpr[4] + 8 * i + 4) % 16, 0u);
    }
}

// Each refusal returns -1 before guest code is entered. The messages also pin the order of the
// checks: the code address is looked up first, then TLS is set up, then the argument stack is
// examined.
TEST_F(PpuRun, RefusesEntriesItCannotStart) {
    const kt::PpuFixture& fx = kt::ppu_fixture();
    {
        kt::StdCapture cap(2);
        ASSERT_NE(ppu_load_elf(fx.path.c_str()), 0u);
    }
    auto loads = fx.segments_of("LOAD");
    // End of the second loaded segment. The argument block is built downwards from the top, so a
    // top only 0x10 bytes above this address puts the block inside the image.
    const uint32_t image_end = (uint32_t)(loads[1].vaddr + loads[1].memsz);
    put_opd(k_opd, k_code, k_toc);
    put_opd(k_opd2, 0x00DEAD00, k_toc);
    ppu_register_function(k_code, record_entry);
    kt::set_switch("PS3_ARGV", nullptr);
    // 70000 characters exceed 64 KiB (65536 bytes) on their own, so the block is too big whatever
    // else it holds.
    std::string huge(70000, 'p');
    struct {
        const char* what;
        uint32_t opd, top;
        const char* boot;
        std::string err;
    } cases[] = {
        {"unregistered entry", k_opd2, VM_MAIN_STACK_TOP, nullptr, "[ppu] entry code 0x00DEAD00 not registered\n"},
        {"block above 64 KiB", k_opd, VM_MAIN_STACK_TOP, huge.c_str(), "invalid"},
        {"top below the block plus 64 KiB", k_opd, 0x10000 + 0x40, nullptr, "invalid"},
        {"top above guest memory", k_opd, 0xE0000100, nullptr, "invalid"},
        {"block over the loaded image", k_opd, image_end + 0x10, nullptr,
         "[ppu] entry argument stack overlaps loaded image\n"},
    };
    const std::string tls_line = "[ppu] TLS image 0x10F00000 (r13/TP=0x10F07000)\n";
    for (auto& c : cases) {
        kt::set_switch("PS3_BOOT_PATH", c.boot);
        g_seen = {};
        std::string err;
        EXPECT_EQ(run(c.opd, c.top, &err), -1) << c.what;
        // "invalid" stands for the shared reservation message. Cases using k_opd get past the
        // lookup and so print the TLS line first; the unregistered k_opd2 fails before it.
        std::string want = c.err == "invalid" ? tls_line + "[ppu] invalid entry argument stack reservation\n"
                           : c.opd == k_opd   ? tls_line + c.err
                                              : c.err;
        EXPECT_EQ(err, want) << c.what;
        EXPECT_EQ(g_seen.calls, 0) << c.what;
    }
}

// ---- Tail branches through the pending-call slot ----------------------

std::vector<char> g_order;
// Host frame address of each call in the chain; equal addresses mean equal stack depth.
std::vector<uintptr_t> g_frames;

// Last link: it leaves the slot empty, which ends the chain, and its 0xC in r3 becomes the result.
// The chain functions are noinline so that each has a frame of its own to report.
__attribute__((noinline)) void chain_c(ppu_context* ctx) {
    g_order.push_back('C');
    g_frames.push_back(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
    g_seen.active = g_active_ctx;
    ctx->gpr[3] = 0xC;
}
// A tail branch in the generated shape: store the target in the slot and return. The caller's
// drain loop then runs chain_c after this frame is gone.
__attribute__((noinline)) void chain_b(ppu_context* ctx) {
    g_order.push_back('B');
    g_frames.push_back(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
    g_trampoline_fn = chain_c;
}
__attribute__((noinline)) void chain_a(ppu_context* ctx) {
    g_order.push_back('A');
    g_frames.push_back(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
    g_trampoline_fn = chain_b;
}

TEST_F(PpuRun, TailBranchChainCompletesInsidePpuRun) {
    put_opd(k_opd, k_code, k_toc);
    ppu_register_function(k_code, chain_a);
    std::string err;
    ASSERT_EQ(run(k_opd, VM_MAIN_STACK_TOP, &err), 0);
    EXPECT_EQ(std::string(g_order.begin(), g_order.end()), "ABC");
    ASSERT_EQ(g_frames.size(), 3u);
    EXPECT_EQ(g_frames[0], g_frames[1]) << "each is called by the drain, none nested in another";
    EXPECT_EQ(g_frames[1], g_frames[2]);
    EXPECT_NE(g_seen.active, nullptr);
    // The slot has to be empty afterwards, or the next call made on this thread would find a stale
    // target.
    EXPECT_EQ(g_trampoline_fn, nullptr);
}

uint64_t g_count;
uintptr_t g_lo, g_hi;

// Branches to itself until r3 reaches zero. The counter is decremented before the test, so a start
// of 1 makes one call, and a start of 0 would wrap around to a huge count.
__attribute__((noinline)) void countdown(ppu_context* ctx) {
    uintptr_t f = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (f < g_lo) g_lo = f;
    if (f > g_hi) g_hi = f;
    g_count++;
    if (--ctx->gpr[3]) g_trampoline_fn = countdown;
}

TEST_F(PpuRun, MillionTailBranchesRunAtConstantHostDepth) {
    ppu_register_function(k_code, countdown);
    // Opposite extremes, so the first call sets both bounds to its own frame address.
    g_lo = UINTPTR_MAX;
    g_hi = 0;
    // On a thread of its own: a host thread keeps its callback stack and
    // TLS block until it ends.
    uint64_t r = 1;
    std::thread([&] { r = ppu_guest_call_ct(k_code, k_toc, 1000000); }).join();
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(g_count, 1000000u);
    // One single frame address over a million calls: had they nested, the bounds would have moved
    // apart.
    EXPECT_EQ(g_lo, g_hi);
}

// ---- Guest calls -----------------------------------------------------------

TEST_F(PpuRun, HostThreadCallsTwiceOnItsOwnCallbackStackAndTls) {
    const kt::PpuFixture& fx = loaded_fixture();
    put_opd(k_opd, k_code, k_toc);
    ppu_register_function(k_code, add_args);
    ppu_context first{}, second{};
    uint64_t r1 = 0, r2 = 0;
    ppu_context* active_after = &first;
    ppu_context* active_inside = nullptr;
    // may_end keeps the first thread alive, and with it its stack and TLS block, while a second
    // thread asks for its own. first_done tells the main thread that the results written before it
    // can be read.
    std::atomic<bool> first_done{false}, may_end{false};
    std::thread host([&] {
        // Eight arguments fill r3 to r10. add_args uses the first two, giving 40 + 2 = 42, and the
        // snapshot shows where the others went.
        r1 = ppu_guest_call(k_opd, 40, 2, 3, 4, 5, 6, 7, 8);
        first = g_seen.ctx;
        active_inside = g_seen.active;
        r2 = ppu_guest_call(k_opd, 100, 23);
        second = g_seen.ctx;
        active_after = g_active_ctx;
        first_done = true;
        while (!may_end) std::this_thread::sleep_for(std::chrono::microseconds(200));
    });
    ASSERT_TRUE(kt::eventually([&] { return first_done.load(); }));
    EXPECT_EQ(r1, 42u);
    EXPECT_EQ(r2, 123u);
    EXPECT_NE(active_inside, nullptr) << "the callee runs as the thread's context";
    EXPECT_EQ(active_after, nullptr);
    // Both calls of the thread must show the same stack top and the same r13: these belong to the
    // thread, not to a single call.
    for (const ppu_context* c : {&first, &second}) {
        EXPECT_EQ(c->tid, PPU_CALLBACK_TID);
        EXPECT_EQ(c->gpr[1], first_callback_top());
        EXPECT_EQ(c->gpr[2], k_toc);
        EXPECT_EQ(c->cia, k_code);
        // The first further TLS block follows the main thread's page.
        EXPECT_EQ(c->gpr[13], VM_TLS_WINDOW_BASE + 0x1000 + PPU_TLS_TP_BIAS);
    }
    // r3 holds 40 and each later register its index plus one: r4 = 2 up to r10 = 8.
    for (int i = 0; i < 8; i++) EXPECT_EQ(first.gpr[3 + i], i ? (uint64_t)i + 1 : 40u) << "r" << 3 + i;
    EXPECT_EQ(kt::peek_bytes(VM_TLS_WINDOW_BASE + 0x1000, 16), fx.section_image(".tdata"));

    // Another host thread, while the first is alive, gets a stack and a block
    // of its own.
    ppu_context other{};
    std::thread([&] {
        ppu_guest_call(k_opd);
        other = g_seen.ctx;
    }).join();
    may_end = true;
    host.join();
    // Callback stacks lie one guard page plus 1 MiB apart; with 4 KiB pages the second top is
    // 0x101000 above the first.
    EXPECT_EQ(other.gpr[1], first_callback_top() + page() + 0x100000);
    EXPECT_EQ(other.gpr[13], VM_TLS_WINDOW_BASE + 0x2000 + PPU_TLS_TP_BIAS);

    // Both ended, their stacks went back: a later host thread has the first.
    ppu_context later{};
    std::thread([&] {
        ppu_guest_call(k_opd);
        later = g_seen.ctx;
    }).join();
    EXPECT_EQ(later.gpr[1], first_callback_top());
    EXPECT_EQ(later.gpr[13], VM_TLS_WINDOW_BASE + 0x1000 + PPU_TLS_TP_BIAS);
}

// A thousand host threads, one after another, each calling into the guest:
// every one runs on a callback stack and a TLS block of its own, freshly
// filled from the template, never on the main thread's.
TEST_F(PpuRun, ThousandShortLivedHostThreadsCallOnTheirOwnStackAndTls) {
    const kt::PpuFixture& fx = loaded_fixture();
    put_opd(k_opd, k_code, k_toc);
    // Each thread spoils its block on the way out, so a block reused as it was would fail the
    // template comparison of the next one.
    ppu_register_function(k_code, scribble_tls);
    const std::string tdata = fx.section_image(".tdata");
    for (int i = 0; i < 1000; i++) {
        uint64_t r = 0;
        // Joined at once: the thread's end gives its stack and block back, which lets a thousand
        // threads run in turn.
        std::thread([&] { r = ppu_guest_call(k_opd, 5, 6); }).join();
        ASSERT_EQ(r, 11u) << "host thread " << i;
        ASSERT_NE(g_seen.ctx.gpr[13], PPU_TLS_MAIN_TP) << i;
        ASSERT_EQ(g_seen.argv.at(0), tdata) << "a fresh copy of the template, host thread " << i;
    }
}

// What the pending-call slot held when callee_in_guest was entered.
ppu_fn g_pending_seen;

__attribute__((noinline)) void callee_in_guest(ppu_context* ctx) {
    g_seen.ctx = *ctx;
    g_seen.active = g_active_ctx;
    g_pending_seen = g_trampoline_fn;
    g_trampoline_fn = chain_c;  // its own tail branch runs before the call returns
}

// When a guest context is already active, a call takes its stack from below that context's r1 and
// keeps its r13 and tid, but runs on a context of its own. The active context and the pending call
// must be restored on success and on failure.
TEST_F(PpuRun, GuestThreadCallsOnItsOwnGuestStack) {
    put_opd(k_opd, k_code, k_toc);
    ppu_register_function(k_code, callee_in_guest);
    ppu_context caller{};
    caller.gpr[13] = 0x10F09000;
    caller.tid = 5;
    // Only a marker to compare with: if it were run by mistake, g_seen would show a call that the
    // failing cases rule out.
    ppu_fn pending_before = record_entry;  // a firmware handler's caller may have one pending
    g_active_ctx = &caller;
    g_trampoline_fn = pending_before;

    // The new top is r1 less 256, rounded down to 16: 0x0FEFF123 gives 0x0FEFF023 and then
    // 0x0FEFF020, and 272 gives 16. 271 gives 15, which rounds to 0 and fails, as 256 does. Below
    // 256 nothing can be subtracted, so the host thread's callback stack is used.
    struct {
        uint64_t r1, want_top;
        const char* err;
    } cases[] = {
        {0x0FEFF123, 0x0FEFF020, ""},
        {272, 16, ""},
        {271, 0, "[ppu] callback stack allocation failed\n"},
        {256, 0, "[ppu] callback stack allocation failed\n"},
        {255, first_callback_top(), ""},  // too low to hold a frame: the host thread's stack
    };
    for (auto& c : cases) {
        caller.gpr[1] = c.r1;
        g_seen = {};
        g_order.clear();
        kt::StdCapture cap(2);
        uint64_t r = ppu_guest_call(k_opd, 9);
        EXPECT_EQ(cap.take(), c.err) << c.r1;
        EXPECT_EQ(g_active_ctx, &caller);
        EXPECT_EQ(g_trampoline_fn, pending_before) << "the caller's pending call is kept";
        // A want_top of 0 marks the cases where no stack could be made: the call returns 0 without
        // entering the callee.
        if (!c.want_top) {
            EXPECT_EQ(r, 0u);
            EXPECT_EQ(g_seen.active, nullptr) << "nothing called";
            continue;
        }
        // chain_c overwrote r3, so 0xC instead of the 9 passed in proves that the tail branch
        // finished before the call returned.
        EXPECT_EQ(r, 0xCu) << "the callee's tail branch ran";
        EXPECT_EQ(g_seen.ctx.gpr[1], c.want_top);
        EXPECT_EQ(g_seen.ctx.gpr[13], 0x10F09000u);
        EXPECT_EQ(g_seen.ctx.tid, 5u);
        EXPECT_EQ(g_seen.ctx.gpr[3], 9u);
        EXPECT_NE(g_seen.active, &caller);
        EXPECT_EQ(g_pending_seen, nullptr) << "the slot is empty when the callee starts";
        EXPECT_EQ(std::string(g_order.begin(), g_order.end()), "C");
    }
    // caller lives on this test's stack, so the pointer must not outlast the test; the marker in
    // the slot must not be left for a later call to run.
    g_active_ctx = nullptr;
    g_trampoline_fn = nullptr;
}

TEST_F(PpuRun, GuestCallsThatCannotRun) {
    put_opd(k_opd, 0x00DEAD00, 0x1111);
    // The failure message prints four words from the descriptor's address on, so the two words
    // after it get known values too.
    kt::poke32(k_opd + 8, 0x22222222);
    kt::poke32(k_opd + 12, 0x33333333);
    ppu_register_function(k_code, add_args);
    // On a thread of its own, which gives its callback stack back at its end.
    std::thread([&] {
    {
        kt::StdCapture cap(2);
        // Four failing calls but two messages: a descriptor or code address of 0 returns 0
        // silently, an unregistered code address is reported.
        EXPECT_EQ(ppu_guest_call(0, 1, 2), 0u);
        EXPECT_EQ(ppu_guest_call(k_opd, 1, 2), 0u);
        EXPECT_EQ(ppu_guest_call_ct(0, k_toc, 1, 2), 0u);
        EXPECT_EQ(ppu_guest_call_ct(0x00DEAD00, k_toc, 1, 2), 0u);
        EXPECT_EQ(cap.take(),
                  "[ppu] guest_call: OPD 0x0A300000 -> code 0x00DEAD00 not registered (opd: 00DEAD00 00001111 22222222 "
                  "33333333)\n"
                  "[ppu] guest_call_ct: code 0x00DEAD00 not registered\n");
    }
    EXPECT_EQ(g_seen.calls, 0);

    // A fix-up for the descriptor supplies code and TOC.
    ppu_register_opd_fixup(k_opd, k_code, 0x4444);
    EXPECT_EQ(ppu_guest_call(k_opd, 1, 2), 3u);
    EXPECT_EQ(g_seen.ctx.gpr[2], 0x4444u);
    EXPECT_EQ(g_seen.ctx.cia, k_code);
    // Takes code and TOC directly, so neither the descriptor nor its fix-up plays a part.
    EXPECT_EQ(ppu_guest_call_ct(k_code, 0x5555, 4, 5), 9u);
    EXPECT_EQ(g_seen.ctx.gpr[2], 0x5555u);
    }).join();
}

// ---- Further threads' entry and TLS blocks ------------------------------

TEST_F(PpuRun, ThreadEntryTrampoline) {
    const kt::PpuFixture& fx = kt::ppu_fixture();
    {
        kt::StdCapture cap(2);
        ASSERT_NE(ppu_load_elf(fx.path.c_str()), 0u);
    }
    ppu_install_thread_trampoline();
    ASSERT_EQ(g_ppu_thread_entry_trampoline, ppu_thread_entry_trampoline);
    const uint32_t thread_opd = (uint32_t)fx.symbol("fixture_thread_opd");
    ppu_register_function((uint32_t)fx.symbol("fixture_thread"), add_args);

    ppu_context t{};
    // A new thread's cia holds the address of its descriptor, not of its code; the trampoline
    // reads code and TOC from there.
    t.cia = thread_opd;
    t.gpr[1] = 0xD0100000;
    // Has to be replaced by the TOC from the descriptor.
    t.gpr[2] = 0x9999;
    t.gpr[3] = 10;
    t.gpr[4] = 5;
    t.tid = 2;
    g_ppu_thread_entry_trampoline(&t);
    // The callee works on the thread's own context, unlike a guest call, so 10 + 5 ends up in t
    // itself.
    EXPECT_EQ(t.gpr[3], 15u);
    EXPECT_EQ(t.gpr[2], fx.symbol("fixture_toc"));
    EXPECT_EQ(t.gpr[13], VM_TLS_WINDOW_BASE + 0x1000 + PPU_TLS_TP_BIAS);
    EXPECT_EQ(g_seen.active, &t);
    EXPECT_EQ(g_active_ctx, nullptr);
    EXPECT_EQ(kt::peek_bytes(VM_TLS_WINDOW_BASE + 0x1000, 16), fx.section_image(".tdata"));

    // A creator's r13 is kept; a zero TOC leaves r2; each new block follows the last.
    ppu_context u{};
    u.cia = k_opd;
    put_opd(k_opd, (uint32_t)fx.symbol("fixture_thread"), 0);
    u.gpr[2] = 0x7777;
    // A nonzero r13 means that the thread already has a thread pointer, so the trampoline must not
    // allocate a block.
    u.gpr[13] = 0x10F55000;
    g_ppu_thread_entry_trampoline(&u);
    EXPECT_EQ(u.gpr[2], 0x7777u);
    EXPECT_EQ(u.gpr[13], 0x10F55000u);
    // The second block after the main thread's is still free, which shows that u took none.
    EXPECT_EQ(ppu_tls_block(), VM_TLS_WINDOW_BASE + 0x2000 + PPU_TLS_TP_BIAS);
    // The trampoline doesn't give a block back when the entry returns; whoever calls it directly
    // has to, or later tests would find the window partly used.
    ppu_tls_release(VM_TLS_WINDOW_BASE + 0x2000 + PPU_TLS_TP_BIAS);
    ppu_tls_release((uint32_t)t.gpr[13]);

    ppu_context v{};
    v.cia = k_opd2;
    put_opd(k_opd2, 0x00DEAD00, 0);
    kt::StdCapture cap(2);
    g_seen = {};
    g_ppu_thread_entry_trampoline(&v);
    EXPECT_EQ(cap.take(), "[ppu] thread entry 0x00DEAD00 (cia=0x0A300008) not registered\n");
    EXPECT_EQ(g_seen.calls, 0);
    // Works whether or not v got a block before the lookup failed, since releasing a pointer of 0
    // is ignored.
    ppu_tls_release((uint32_t)v.gpr[13]);
}

TEST_F(PpuRun, TlsBlocksWithinTheWindow) {
    kt::poke_bytes(0x0A400000, "template bytes!!", 16);
    g_tls_vaddr = 0x0A400000;
    g_tls_filesz = 16;
    g_tls_memsz = 0x80000;  // two blocks of 512 KiB: the main thread's and one more
    // Covers the second block with a pattern, so the zeros after the 16 template bytes must come
    // from the allocation.
    vm_fill_guest(VM_TLS_WINDOW_BASE + 0x80000, 0xEE, 0x80000);
    EXPECT_EQ(ppu_tls_block(), VM_TLS_WINDOW_BASE + 0x80000 + PPU_TLS_TP_BIAS);
    EXPECT_EQ(kt::peek_bytes(VM_TLS_WINDOW_BASE + 0x80000, 16), "template bytes!!");
    EXPECT_EQ(kt::peek_bytes(VM_TLS_WINDOW_BASE + 0x80010, 0x7FFF0), std::string(0x7FFF0, '\0'));
    {
        kt::StdCapture cap(2);
        EXPECT_EQ(ppu_tls_block(), 0u);
        EXPECT_EQ(ppu_tls_block(), 0u);
        // Said once, by the first test of the process that fills the window.
        const std::string said = cap.take();
        // The message is printed once per process. When tests share one, an earlier test may have
        // used it up, so silence is accepted there, but any text must still match.
        if (!kt::sharing_process() || !said.empty()) {
            EXPECT_EQ(said, "[ppu] TLS window full with 1 thread blocks: further threads get none\n");
        }
    }
    // A thread without a block is not started: it never runs on the main
    // thread's block.
    put_opd(k_opd, k_code, 0);
    ppu_register_function(k_code, add_args);
    ppu_context t{};
    t.cia = k_opd;
    t.gpr[3] = 1;
    {
        kt::StdCapture cap(2);
        g_seen = {};
        // Called directly with r13 = 0 while the window is full: it has to report that and return
        // without entering add_args.
        ppu_thread_entry_trampoline(&t);
        EXPECT_EQ(cap.take(), format("[ppu] thread entry 0x%08X: no TLS block, not started\n", k_code));
    }
    EXPECT_EQ(g_seen.calls, 0);
    EXPECT_EQ(t.gpr[13], 0u);
    // A block given back is handed out again, filled afresh; pointers that
    // name no block of the window are ignored.
    vm_fill_guest(VM_TLS_WINDOW_BASE + 0x80000, 0xEE, 0x80000);
    // None of these is the thread pointer of a block that was handed out: zero, the main thread's,
    // one 0x1000 inside the main block, and the template's own address.
    for (uint32_t foreign : {0u, PPU_TLS_MAIN_TP, PPU_TLS_MAIN_TP + 0x1000, 0x0A400000u}) ppu_tls_release(foreign);
    // Still full, so none of those releases freed the block that is in use.
    EXPECT_EQ(ppu_tls_block(), 0u);
    ppu_tls_release(VM_TLS_WINDOW_BASE + 0x80000 + PPU_TLS_TP_BIAS);
    EXPECT_EQ(ppu_tls_block(), VM_TLS_WINDOW_BASE + 0x80000 + PPU_TLS_TP_BIAS);
    EXPECT_EQ(kt::peek_bytes(VM_TLS_WINDOW_BASE + 0x80000, 16), "template bytes!!");
    EXPECT_EQ(kt::peek8(VM_TLS_WINDOW_BASE + 0x80010), 0u);
    ppu_tls_release(VM_TLS_WINDOW_BASE + 0x80000 + PPU_TLS_TP_BIAS);
}

// While false it holds the threads in wait_for_gate. Set it to false before creating such a
// thread, or the thread ends at once, and to true before joining it, or the join never returns.
std::atomic<bool> g_gate{false};
void wait_for_gate(ppu_context*) {
    while (!g_gate) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// Creates a joinable guest thread at `opd` with r3 = arg: the call's result,
// the new id in *id.
int64_t create_thread(uint32_t opd, uint64_t arg, uint64_t* id) {
    // The new id is written to guest memory at k_out. A failed call may leave that word as it was,
    // so a test that checks the id after a failure has to clear it beforehand.
    int64_t rc = kt::lv2_call(sys_ppu_thread_create, {kt::k_out, opd, arg, 1000, 0x4000, 1, 0});
    *id = kt::peek64(kt::k_out);
    return rc;
}
// Waits for the thread and returns its exit value, the r3 its entry left. It is stored 8 bytes
// after k_out, so it doesn't overwrite the id.
uint64_t join_thread(uint64_t id) {
    EXPECT_EQ(kt::lv2_call(sys_ppu_thread_join, {id, kt::k_out + 8}), LV2_OK);
    return kt::peek64(kt::k_out + 8);
}

// A thousand guest threads created and joined one after another, beside one
// that stays: each has a TLS block of its own, freshly filled.
TEST_F(PpuRun, ThousandShortLivedGuestThreadsEachHaveTheirOwnTls) {
    const kt::PpuFixture& fx = loaded_fixture();
    // Thread creation enters guest code through this hook, so it has to be installed before the
    // first create.
    ppu_install_thread_trampoline();
    ppu_thread_register_main();
    put_opd(k_opd, k_code, k_toc);
    put_opd(k_opd2, k_code2, k_toc);
    ppu_register_function(k_code, scribble_tls);
    ppu_register_function(k_code2, wait_for_gate);
    const std::string tdata = fx.section_image(".tdata");
    kt::StdCapture quiet(2);
    g_gate = false;
    uint64_t stays = 0;
    // Holds one block for the whole loop, so the short-lived threads must be given another one.
    // Its entry doesn't touch g_seen, which leaves that to the thread being joined.
    ASSERT_EQ(create_thread(k_opd2, 0, &stays), LV2_OK);
    for (uint32_t i = 0; i < 1000; i++) {
        uint64_t id = 0;
        g_seen = {};
        ASSERT_EQ(create_thread(k_opd, i, &id), LV2_OK) << "thread " << i;
        // scribble_tls returns r3 + r4; r3 is the argument i and r4 starts as 0, so the exit value
        // is i.
        ASSERT_EQ(join_thread(id), i) << i;
        ASSERT_EQ(g_seen.calls, 1) << i;
        ASSERT_NE(g_seen.ctx.gpr[13], PPU_TLS_MAIN_TP) << i;
        ASSERT_EQ(g_seen.argv.at(0), tdata) << "a fresh copy of the template, thread " << i;
    }
    g_gate = true;
    join_thread(stays);
}

TEST_F(PpuRun, ThreadCreationFailsWithEagainWhenNoTlsBlockIsLeft) {
    g_tls_vaddr = 0;
    g_tls_filesz = 0;
    g_tls_memsz = 0x80000;  // room for the main thread's block and one more
    ppu_install_thread_trampoline();
    ppu_thread_register_main();
    put_opd(k_opd2, k_code2, k_toc);
    ppu_register_function(k_code2, wait_for_gate);
    kt::StdCapture quiet(2);
    g_gate = false;
    uint64_t first = 0, second = 0;
    ASSERT_EQ(create_thread(k_opd2, 0, &first), LV2_OK);
    // Still holds the first thread's id, which would otherwise be read back as the id of the
    // failed creation.
    kt::poke64(kt::k_out, 0);
    // The main thread's block and the first thread's fill the window, so creation itself has to
    // fail and not start a thread without TLS.
    EXPECT_EQ(create_thread(k_opd2, 0, &second), LV2_EAGAIN);
    EXPECT_EQ(second, 0u) << "no thread made";
    g_gate = true;
    join_thread(first);
    // Its block given back with the thread, the next one can be made.
    g_gate = false;
    // Succeeds only if the end of the first thread released its block, since there is no other to
    // give.
    ASSERT_EQ(create_thread(k_opd2, 0, &second), LV2_OK);
    g_gate = true;
    join_thread(second);
}

// A main TLS block larger than the window is not set up at all, but the program still runs, with
// r13 = 0. The second size is the window plus a single byte, the smallest that must be turned
// down.
TEST_F(PpuRun, MainTlsBlockIsBoundedByTheWindow) {
    put_opd(k_opd, k_code, k_toc);
    ppu_register_function(k_code, record_entry);
    // Zeroing a block of either size would run over this word, so its surviving value proves that
    // nothing was written there.
    kt::poke32(VM_TLS_WINDOW_END, 0xC0FFEE11);  // the first word past the window
    for (uint32_t memsz : {0xCF000000u, VM_TLS_WINDOW_END - VM_TLS_WINDOW_BASE + 1}) {
        g_tls_vaddr = 0;
        g_tls_filesz = 0;
        g_tls_memsz = memsz;
        g_seen = {};
        std::string err;
        ASSERT_EQ(run(k_opd, VM_MAIN_STACK_TOP, &err), 0) << err;
        EXPECT_EQ(g_seen.ctx.gpr[13], 0u) << std::hex << memsz;
        EXPECT_EQ(err.find("TLS image"), std::string::npos) << err;
        EXPECT_EQ(kt::peek32(VM_TLS_WINDOW_END), 0xC0FFEE11u) << "nothing zeroed past the window";
    }
}

TEST_F(PpuRun, TlsTemplateCopiesStayInsideTheBlockAndGuestMemory) {
    g_tls_memsz = 0x20;
    // A template claiming more initialised bytes than the block holds.
    kt::poke_bytes(0x0A400000, std::string(0x40, 'T').data(), 0x40);
    g_tls_vaddr = 0x0A400000;
    // The largest 32-bit size, so a bound computed as address plus size would wrap around; the
    // copy has to be limited to g_tls_memsz.
    g_tls_filesz = 0xFFFFFFFF;
    vm_fill_guest(VM_TLS_WINDOW_BASE + 0x1000, 0xEE, 0x1000);
    EXPECT_EQ(ppu_tls_block(), VM_TLS_WINDOW_BASE + 0x1000 + PPU_TLS_TP_BIAS);
    EXPECT_EQ(kt::peek_bytes(VM_TLS_WINDOW_BASE + 0x1000, 0x20), std::string(0x20, 'T'));
    EXPECT_EQ(kt::peek8(VM_TLS_WINDOW_BASE + 0x1020), 0xEE);

    // A template outside guest memory gives a zeroed block.
    g_tls_vaddr = 0xDFFFFFF0;
    // The range ends at 0xDFFFFFF0 + 0x20 = 0xE0000010, beyond guest memory although its first
    // bytes are below 0xE0000000.
    g_tls_filesz = 0x20;
    vm_fill_guest(VM_TLS_WINDOW_BASE + 0x2000, 0xEE, 0x1000);
    EXPECT_EQ(ppu_tls_block(), VM_TLS_WINDOW_BASE + 0x2000 + PPU_TLS_TP_BIAS);
    EXPECT_EQ(kt::peek_bytes(VM_TLS_WINDOW_BASE + 0x2000, 0x20), std::string(0x20, '\0'));
    // Returns both blocks while the template size they were made with is still set.
    for (uint32_t at : {0x1000u, 0x2000u}) ppu_tls_release(VM_TLS_WINDOW_BASE + at + PPU_TLS_TP_BIAS);

    // No template: every thread shares the main pointer and nothing is written.
    g_tls_memsz = 0;
    // Differs from ppu_run, which leaves r13 at 0 without a template; here the main pointer is
    // returned and no block is used up.
    EXPECT_EQ(ppu_tls_block(), PPU_TLS_MAIN_TP);
    EXPECT_EQ(kt::peek8(VM_TLS_WINDOW_BASE + 0x3000), 0u);
}

// Called straight from a test, with no generated guest function on the host stack, so there is no
// caller to name: the result is the one-character string "?" and a return value of 1.
TEST(GuestCaller, QuestionMarkWithoutGeneratedFrames) {
    char buf[32];
    EXPECT_EQ(ppu_guest_caller(buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "?");
}

}  // namespace
