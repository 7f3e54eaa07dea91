// SPURS job chains, job guards, the job-chain engine and job queues: fake
// job binaries (bytes registered by fingerprint with a generated entry of
// their own) run by the real SPU driver on the engine's walker threads, and
// their completion events arrive in real lv2 event queues.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "event_queue_sweep.h"
#include "fresh_process.h"
#include "kit.h"
#include "lv2_call.h"
#include "runtime/core/hle_registry.h"
#include "runtime/hle/spurs/cellSpurs.h"
#include "runtime/hle/spurs/spu_workload.h"
#include "runtime/hle/spurs/spurs_jobchain.h"
#include "runtime/hle/spurs/spurs_spu_links.h"
#include "runtime/lv2/sys_event.h"
#include "runtime/spu/spu_channels.h"
#include "runtime/spu/spu_driver.h"
#include "runtime/spu/spu_gen.h"
#include "text.h"
#include "waits.h"

// Drives the job-chain and job-queue calls from the host: a test writes command lists, descriptors
// and fake binaries into fixed guest addresses, creates a chain, runs it and joins it. The walker
// thread then executes the fake job functions, which record what they saw in process-wide globals,
// while completion events pile up in an attached event queue. The order create, run, join, check
// matters, because the globals and the event queue are final only once the join has returned. The
// fixture clears the globals before each test and unwinds chains, ports and job queues after it.
// Tests that set an environment switch first ask for a fresh process.
uint64_t cellSpursAttachLv2EventQueue(PS3_HLE_PARAMS);
uint64_t cellSpursDetachLv2EventQueue(PS3_HLE_PARAMS);
uint64_t _cellSpursJobChainAttributeInitialize(PS3_HLE_PARAMS);
uint64_t cellSpursJobChainAttributeSetName(PS3_HLE_PARAMS);
uint64_t cellSpursCreateJobChainWithAttribute(PS3_HLE_PARAMS);
uint64_t cellSpursCreateJobChain(PS3_HLE_PARAMS);
uint64_t cellSpursRunJobChain(PS3_HLE_PARAMS);
uint64_t cellSpursKickJobChain(PS3_HLE_PARAMS);
uint64_t cellSpursShutdownJobChain(PS3_HLE_PARAMS);
uint64_t cellSpursJoinJobChain(PS3_HLE_PARAMS);
uint64_t cellSpursJobChainGetError(PS3_HLE_PARAMS);
uint64_t cellSpursJobGuardInitialize(PS3_HLE_PARAMS);
uint64_t cellSpursJobGuardNotify(PS3_HLE_PARAMS);
uint64_t cellSpursJobGuardReset(PS3_HLE_PARAMS);
uint64_t cellSpursJobQueueAttributeInitialize(PS3_HLE_PARAMS);
uint64_t cellSpursCreateJobQueue(PS3_HLE_PARAMS);
uint64_t cellSpursDestroyJobQueue(PS3_HLE_PARAMS);
uint64_t cellSpursJobQueuePush(PS3_HLE_PARAMS);
uint64_t cellSpursJobQueuePushJob(PS3_HLE_PARAMS);
uint64_t cellSpursJobQueueWait(PS3_HLE_PARAMS);
uint64_t cellSpursJobQueueTryWait(PS3_HLE_PARAMS);
uint64_t cellSpursJobQueueGetCount(PS3_HLE_PARAMS);
uint64_t cellSpursJobQueuePort2Create(PS3_HLE_PARAMS);
uint64_t cellSpursJobQueuePort2PushSync(PS3_HLE_PARAMS);

namespace {

using kt::peek32;
using kt::plain_call;
using kt::poke16;
using kt::poke32;
using kt::poke64;

// Fixed guest addresses, spaced so that numbered items can be computed from a base. OUT is shared
// scratch for returned words: attached_queue puts its port byte there and drain its event count at
// OUT + 0x40, so a value a test needs has to be read before the next helper call.
constexpr uint32_t SPURS = 0x0A700000;
constexpr uint32_t CHAIN = 0x0A700100;  // chain n at CHAIN + 0x80 * n
constexpr uint32_t OUT = 0x0A701000;
constexpr uint32_t CMDS = 0x0A702000;
constexpr uint32_t SUB = 0x0A703000;
constexpr uint32_t DESC = 0x0A704000;  // descriptor n at DESC + 0x100 * n
constexpr uint32_t GUARD = 0x0A706000;
constexpr uint32_t DATA = 0x0A708000;
constexpr uint32_t BIN = 0x0A710000;  // binary n at BIN + 0x1000 * n
// Results the guard calls are expected to give: AGAIN when the guard table is full, INVAL for an
// address that was never initialised as a guard, NULLP for a zero guard or attribute address.
constexpr uint32_t AGAIN = 0x80410721, INVAL = 0x80410722, NULLP = 0x80410731;

// A command is one 64-bit word. The kind sits in its low bits and the address in the rest, so
// targets must be aligned: the guard at 0x0A706000 becomes 0x0A70600F, while a job command is the
// bare descriptor address. A word of 0 does nothing and the walk moves on.
constexpr uint64_t END = 0x7F, RET = 0x77, ABORT = 0x07;
uint64_t job(uint32_t desc) { return desc; }
uint64_t jump(uint32_t to) { return to | 1; }
uint64_t call(uint32_t to) { return to | 4; }
uint64_t guard_cmd(uint32_t g) { return g | 0x0F; }

// What the fake jobs saw.
std::atomic<uint32_t> g_runs{0};
// Number of job_block bodies currently between entry and release. Tests poll it for 1 to know that
// a walker is really inside a job before they act on its chain.
std::atomic<uint32_t> g_inside{0};
// Highest value g_inside ever reached; 2 would mean that two walkers ran jobs at once.
std::atomic<uint32_t> g_most_inside{0};
// Gate that holds job_block until a test, or TearDown, opens it.
std::atomic<bool> g_release{false};
std::atomic<uint32_t> g_deepest{0};
// Guards g_order, which walker threads append to through note.
std::mutex g_seen_lock;
std::vector<uint32_t> g_order;  // descriptor addresses (r3 block word) in run order
// Snapshot of what a job finds at entry. The registers and context words are in host order, while
// desc, io and cache are raw bytes as they lay in local store, ready to be compared with guest
// memory.
struct job_view {
    uint32_t r0, r1, r3, r4;
    uint32_t ctx[12];
    uint8_t desc[0x50];
    uint8_t io[16];
    uint8_t cache[16];
};
// Filled on the walker thread without a lock, so it may be read only after the chain has been
// joined.
job_view g_view;

// Local store holds words big-endian, so the value is swapped for the host; memcpy keeps the read
// valid at any alignment.
uint32_t ls32(const spu_context* c, uint32_t lsa) {
    uint32_t v;
    memcpy(&v, c->ls + lsa, 4);
    return vm_bswap32(v);
}

// Ends a job the way generated code does, by branching to the address in r0. The engine enters a
// job with r0 set to SPURS_JOB_RETURN_LS, so r0 must still be intact here.
void finish(spu_context* c) { spu_gen_bi(c, c->gpr[0][0], 0); }

// Records one finished job. The descriptor address comes from context word 11, at offset 0x2C, so
// the run order is told by what the engine gave the job and not by what the test expected.
void note(spu_context* c) {
    std::lock_guard<std::mutex> l(g_seen_lock);
    g_order.push_back(ls32(c, SPURS_JOB_CTX_LS + 0x2C));
    g_runs++;
}

void job_plain(spu_context* c) {
    note(c);
    finish(c);
}

// Follows context words 0 and 1 to the input and cache areas instead of assuming addresses, so the
// bytes captured are those a real job would find. All of it is copied before finish gives control
// back to the driver.
void job_view_fn(spu_context* c) {
    g_view.r0 = c->gpr[0][0];
    g_view.r1 = c->gpr[1][0];
    g_view.r3 = c->gpr[3][0];
    g_view.r4 = c->gpr[4][0];
    for (uint32_t i = 0; i < 12; i++) g_view.ctx[i] = ls32(c, SPURS_JOB_CTX_LS + 4 * i);
    memcpy(g_view.desc, c->ls + SPURS_JOB_DESC_LS, sizeof g_view.desc);
    memcpy(g_view.io, c->ls + ls32(c, SPURS_JOB_CTX_LS), sizeof g_view.io);
    memcpy(g_view.cache, c->ls + ls32(c, SPURS_JOB_CTX_LS + 4), sizeof g_view.cache);
    note(c);
    finish(c);
}

// Stays inside the job until g_release is set, which lets a test kick, shut down or run the chain
// at a moment when its walker is certainly busy.
void job_block(spu_context* c) {
    const uint32_t in = ++g_inside;
    uint32_t most = g_most_inside.load();
    // Raises the maximum without a lock. A failed exchange reloads `most`, so the loop either
    // retries against the newer value or stops because another thread has already stored a higher
    // one.
    while (in > most && !g_most_inside.compare_exchange_weak(most, in)) {
    }
    EXPECT_TRUE(kt::eventually([] { return g_release.load(); }));
    g_inside--;
    note(c);
    finish(c);
}

// Leaves 0xBEEF in the outbound mailbox, SPU channel 28, before returning. The mailbox and dump
// tests look for that value in events and in log lines.
void job_mbox(spu_context* c) {
    spu_wrch(c, 28, 0xBEEF);
    note(c);
    finish(c);
}

// Recursion as generated code nests it: each call's callee chains back to
// the calling region, whose next call runs inside the drain of the last,
// until the driver's depth guard halts the job.
void job_deep(spu_context* c);
void deep_hop(spu_context* c) { spu_gen_chain(c, 0x300, job_deep); }
void job_deep(spu_context* c) {
    // The depth is recorded on the way in, before the next call, so the level at which the job is
    // halted counts as well.
    uint32_t d = c->call_depth, seen = g_deepest.load();
    while (d > seen && !g_deepest.compare_exchange_weak(seen, d)) {
    }
    spu_gen_call(c, 0, 0x208, deep_hop);
    finish(c);
}

// A fake binary of `units` 16-byte units at BIN + 0x1000 * slot, its bytes
// distinct per slot, registered under its fingerprint: its guest address.
uint32_t binary(uint32_t slot, spu_fn fn, uint32_t units = 4) {
    const uint32_t ea = BIN + 0x1000 * slot;
    std::vector<uint8_t> bytes(units * 16);
    // The start value shifts by 31 per slot: slot 0 begins 1, 8, 15 and slot 1 begins 32, 39, 46.
    // Different contents give different fingerprints, which is what ties a binary to its function.
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = (uint8_t)(i * 7 + slot * 31 + 1);
    kt::poke_bytes(ea, bytes.data(), bytes.size());
    // The fingerprint covers all units * 16 bytes, so a descriptor must carry the same unit count
    // or its job will not match the registered entry; the default of 4 on both sides means 64
    // bytes. The image number is 40 plus the slot, which is why the profile test looks for
    // image=40.
    spu_workload_register_img(spu_workload_fingerprint(bytes.data(), bytes.size()), fn, 40 + (int32_t)slot,
                              "fake job");
    return ea;
}

// Descriptor fields a test may vary. units, stack and scratch count 16-byte units, while the other
// sizes are in bytes; dma_bytes and cache_bytes are the lengths of element lists with 8 bytes per
// element. cmd_ea is the guest address of a halfword holding a command number. Designated
// initialisers must follow this declaration order.
struct desc_fields {
    uint32_t units = 4;
    uint32_t in_size = 0, out_size = 0;
    uint16_t stack = 0, scratch = 0;
    uint16_t dma_bytes = 0;
    uint32_t cache_bytes = 0;
    uint32_t cmd_ea = 0;
};

// Descriptor n for the binary at `bin`; its guest address.
uint32_t descriptor(uint32_t n, uint32_t bin, const desc_fields& f = {}) {
    const uint32_t ea = DESC + 0x100 * n;
    // Clears the whole 256-byte slot, so nothing an earlier case wrote, such as list elements or
    // user data, reaches the new job.
    for (uint32_t i = 0; i < 0x100; i += 4) poke32(ea + i, 0);
    // The binary address is a 64-bit big-endian field, so its useful low word lies at +4. The
    // SPURS_JOB_LSWORD case reads exactly that word in the local-store copy.
    poke64(ea, bin);
    poke16(ea + 0x08, (uint16_t)f.units);
    poke16(ea + 0x0A, f.dma_bytes);
    poke32(ea + 0x14, f.in_size);
    poke32(ea + 0x18, f.out_size);
    poke16(ea + 0x1C, f.stack);
    poke16(ea + 0x1E, f.scratch);
    poke32(ea + 0x24, f.cache_bytes);
    // Offset 0x4C is the last word of the 32-byte area that starts at +0x30. Element lists filling
    // that area overlap it, so a test that pokes such lists afterwards replaces this address.
    poke32(ea + 0x4C, f.cmd_ea);
    return ea;
}

// Writes the words back to back and adds no terminator, so the caller must finish the list with
// END, or with another command that stops or redirects the walk.
void commands(uint32_t ea, std::initializer_list<uint64_t> cmds) {
    uint32_t at = ea;
    for (uint64_t c : cmds) {
        poke64(at, c);
        at += 8;
    }
}

// A fresh lv2 queue attached to SPURS port `port`.
uint32_t attached_queue(uint32_t key, uint32_t port) {
    // Room for 64 events, the same number drain asks for, so a single drain can empty a full
    // queue.
    const uint32_t q = sys_event_queue_create_direct(key, 64);
    // The attach call takes the port by guest address, hence the byte written to OUT first.
    kt::poke8(OUT, (uint8_t)port);
    EXPECT_EQ(plain_call(cellSpursAttachLv2EventQueue, SPURS, q, OUT, 0), 0u);
    return q;
}

using event = std::tuple<uint64_t, uint64_t, uint64_t>;  // data1, data2, data3

// Takes everything queued without blocking, so it belongs after a join: events sent later would be
// missed. It also empties the queue, which lets one queue serve several cases in a loop.
std::vector<event> drain(uint32_t q) {
    constexpr uint32_t arr = DATA + 0x1000;
    ppu_context ctx = kt::context({q, arr, 64, OUT + 0x40});
    EXPECT_EQ(sys_event_queue_tryreceive(&ctx), 0);
    std::vector<event> out;
    // Each event is 32 bytes, four 64-bit words. The first is skipped and the other three become
    // the tuple, so event 1 is read from arr + 40, + 48 and + 56.
    for (uint32_t i = 0; i < peek32(OUT + 0x40); i++)
        out.emplace_back(kt::peek64(arr + 32 * i + 8), kt::peek64(arr + 32 * i + 16), kt::peek64(arr + 32 * i + 24));
    return out;
}

// A desc_size of 0 makes the engine copy 256 bytes of each descriptor. An ASSERT failing in here
// leaves only this helper, not the calling test.
void create(uint32_t chain, uint32_t entry, uint32_t desc_size = 0) {
    ASSERT_EQ(plain_call(cellSpursCreateJobChain, SPURS, chain, entry, desc_size, 1, 0, 1, 1), 0u);
}

// The join is what makes the later checks sound: once it returns the walker is done, so g_order,
// g_view and the event queue no longer change.
void run_and_join(uint32_t chain) {
    ASSERT_EQ(plain_call(cellSpursRunJobChain, chain), 0u);
    ASSERT_EQ(plain_call(cellSpursJoinJobChain, chain), 0u);
}

class JobChainTest : public kt::GuestMemoryTest {
protected:
    void SetUp() override {
        // These globals outlive a test when several share a process, so leftovers would be counted
        // as this test's jobs.
        g_runs = g_inside = g_most_inside = g_deepest = 0;
        g_release = false;
        std::lock_guard<std::mutex> l(g_seen_lock);
        g_order.clear();
    }
    // Walkers joined, chains, guards and job queues forgotten, ports
    // detached; the queues go with queues_.
    void TearDown() override {
        // Must come first: a test that stopped early may have left a walker waiting in job_block,
        // and joining it would otherwise last until that wait times out.
        g_release = true;
        kt::StdCapture quiet(1), quiet_err(2);
        spurs_jc_forget();
        // A test that stopped at an ASSERT has not removed its counting clock, which lived on that
        // test's stack.
        spurs_jc_set_clock(nullptr);
        // Covers the object addresses the job-queue tests use, DATA + 0x100 and the fifteen words
        // after it. Results are ignored, since most tests create no job queue at all.
        for (uint32_t i = 0; i <= 16; i++) plain_call(cellSpursDestroyJobQueue, DATA + 0x100 + 4 * i);
        for (uint32_t port = 0; port < 64; port++) plain_call(cellSpursDetachLv2EventQueue, SPURS, port);
    }
    // As a member it is destroyed after TearDown has run, so the ports are detached while their
    // queues still exist.
    kt::EventQueueSweep queues_;
};

// ---- Chains and guards ----------------------------------------------------------------

TEST_F(JobChainTest, GuardCountsNotificationsAndResets) {
    // Both guards start at 3. In the first case the word falls to 2, 1 and 0 and then stays at 0
    // instead of wrapping. In the second, two notifications leave 1 and a reset shows 3 again, yet
    // the next notification gives 0 and not 2, because the earlier two still count towards the
    // three needed.
    struct step {
        const char* op;  // "notify" or "reset"
        uint32_t word;   // the guest word after it
    };
    const struct {
        const char* name;
        std::vector<step> steps;
    } cases[] = {
        {"notified past zero", {{"notify", 2}, {"notify", 1}, {"notify", 0}, {"notify", 0}}},
        {"reset keeps the count", {{"notify", 2}, {"notify", 1}, {"reset", 3}, {"notify", 0}}},
    };
    uint32_t g = GUARD;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(plain_call(cellSpursJobGuardInitialize, CHAIN, g, 3, 1, 0), 0u);
        EXPECT_EQ(peek32(g), 3u);
        for (const step& s : c.steps) {
            auto fn = std::string(s.op) == "notify" ? cellSpursJobGuardNotify : cellSpursJobGuardReset;
            ASSERT_EQ(plain_call(fn, g), 0u);
            EXPECT_EQ(peek32(g), s.word) << s.op;
        }
        // Each case takes a guard of its own, so counts from the case before cannot leak in.
        g += 0x80;
    }
    // This address is just past the 32 guard places and was never initialised, so the calls must
    // refuse it instead of touching the word there.
    EXPECT_EQ(plain_call(cellSpursJobGuardNotify, GUARD + 0x1000), INVAL);
    EXPECT_EQ(plain_call(cellSpursJobGuardReset, GUARD + 0x1000), INVAL);
    EXPECT_EQ(plain_call(cellSpursJobGuardInitialize, CHAIN, 0, 3, 1, 0), NULLP);
}

TEST_F(JobChainTest, GuardTableHoldsThirtyTwoAndReinitialisesInPlace) {
    for (uint32_t i = 0; i < SPURS_GUARD_MAX; i++)
        ASSERT_EQ(plain_call(cellSpursJobGuardInitialize, CHAIN, GUARD + 0x80 * i, 1, 1, 0), 0u);
    // A new address needs a free entry and there is none. The call after it succeeds on the same
    // full table because GUARD already has an entry, which is reused with the new count of 5.
    EXPECT_EQ(plain_call(cellSpursJobGuardInitialize, CHAIN, GUARD + 0x80 * 40, 1, 1, 0), AGAIN);
    EXPECT_EQ(plain_call(cellSpursJobGuardInitialize, CHAIN, GUARD, 5, 1, 0), 0u);
    EXPECT_EQ(peek32(GUARD), 5u);
}

TEST_F(JobChainTest, DoubleKickStartsOneWalker) {
    const uint32_t d = descriptor(0, binary(0, job_block));
    commands(CMDS, {job(d), END});
    create(CHAIN, CMDS);
    kt::StdCapture out(1);
    ASSERT_EQ(plain_call(cellSpursKickJobChain, CHAIN), 0u);
    // Waits until the job is really running; otherwise the second kick could come before the first
    // walker had started, or after it had ended, and prove nothing.
    ASSERT_TRUE(kt::eventually([] { return g_inside.load() == 1; }));
    ASSERT_EQ(plain_call(cellSpursKickJobChain, CHAIN), 0u);
    g_release = true;
    ASSERT_EQ(plain_call(cellSpursJoinJobChain, CHAIN), 0u);
    const std::string text = out.take();
    // Both kicks are logged and numbered, although the second starts no walker. The proof of a
    // single walker is g_runs at 1: a second walk would have run the job again.
    EXPECT_NE(text.find("[cellSpurs] KickJobChain(jc=0x0A700100) run#1 entry=0x0A702000"), std::string::npos);
    EXPECT_NE(text.find("[cellSpurs] KickJobChain(jc=0x0A700100) run#2 entry=0x0A702000"), std::string::npos);
    EXPECT_EQ(g_runs.load(), 1u);
    EXPECT_EQ(g_most_inside.load(), 1u);
}

TEST_F(JobChainTest, NoJobChainSwitchLogsTheRunAndStartsNoThread) {
    KT_NEEDS_FRESH_PROCESS("PS3_NO_JOBCHAIN");
    // The value "0" is deliberate: the switch takes effect by being set, whatever it says.
    kt::set_switch("PS3_NO_JOBCHAIN", "0");
    const uint32_t d = descriptor(0, binary(0, job_plain));
    commands(CMDS, {job(d), END});
    create(CHAIN, CMDS);
    kt::StdCapture out(1), err(2);
    ASSERT_EQ(plain_call(cellSpursRunJobChain, CHAIN), 0u);
    EXPECT_FALSE(spurs_jc_running(CHAIN));
    // With no walker started there is nothing to wait for, and the join still has to return 0.
    ASSERT_EQ(plain_call(cellSpursJoinJobChain, CHAIN), 0u);
    EXPECT_NE(out.take().find("[cellSpurs] RunJobChain(jc=0x0A700100) run#1 entry=0x0A702000\n"), std::string::npos);
    // That stderr line tells of a walker's host thread, so its absence shows that none was
    // started.
    EXPECT_EQ(err.take().find("[HOSTTID] spurs_jc="), std::string::npos);
    EXPECT_EQ(g_runs.load(), 0u);
}

TEST_F(JobChainTest, ThirtyThirdChainFindsTheRegistryFull) {
    // The chains are only registered here and never run, so what CMDS holds does not matter.
    for (uint32_t i = 0; i < SPURS_JC_MAX; i++) create(CHAIN + 0x80 * i, CMDS);
    kt::StdCapture out(1);
    // The helper demands a result of 0, so this also checks that a full registry is reported in
    // the log and not through the return value.
    create(CHAIN + 0x80 * SPURS_JC_MAX, CMDS);
    EXPECT_NE(out.take().find("[cellSpurs] CreateJobChain: registry full\n"), std::string::npos);
    // A chain created before is registered again in its own record.
    kt::StdCapture again(1);
    create(CHAIN, SUB);
    EXPECT_EQ(again.take().find("registry full"), std::string::npos);
}

TEST_F(JobChainTest, UnknownChainAndNeverRunChainReturnAtOnce) {
    kt::StdCapture out(1);
    ASSERT_EQ(plain_call(cellSpursRunJobChain, CHAIN + 0x800), 0u);
    EXPECT_NE(out.take().find("[cellSpurs] RunJobChain(jc=0x0A700900) -- UNKNOWN chain (no Create seen)"),
              std::string::npos);
    create(CHAIN, CMDS);
    ASSERT_EQ(plain_call(cellSpursJoinJobChain, CHAIN), 0u);
    // Seeds a nonzero word, so the 0 read afterwards must have been written by the call.
    poke32(OUT, 7);
    ASSERT_EQ(plain_call(cellSpursJobChainGetError, CHAIN, OUT), 0u);
    EXPECT_EQ(peek32(OUT), 0u);
}

TEST_F(JobChainTest, AttributeCarriesEntrySizesAndName) {
    constexpr uint32_t attr = DATA, name = DATA + 0x100, prio = DATA + 0x180;
    kt::poke_bytes(name, "physics", 8);
    // "\10" is an octal escape for the byte 8, so the string holds the eight priorities 1 to 8.
    kt::poke_bytes(prio, "\1\2\3\4\5\6\7\10", 8);
    ASSERT_EQ(plain_call(_cellSpursJobChainAttributeInitialize, 1, 2, attr, CMDS, 0x80, 4, prio, 3), 0u);
    ASSERT_EQ(plain_call(cellSpursJobChainAttributeSetName, attr, name), 0u);
    EXPECT_EQ(peek32(attr + 8), CMDS);
    EXPECT_EQ(kt::peek16(attr + 12), 0x80u);
    EXPECT_EQ(kt::peek16(attr + 14), 4u);
    EXPECT_EQ(kt::peek_bytes(attr + 16, 8), std::string("\1\2\3\4\5\6\7\10", 8));
    EXPECT_EQ(peek32(attr + 24), 3u);
    // The attribute keeps the address of the name, not its characters, so the guest string has to
    // stay in place until the chain is created.
    EXPECT_EQ(peek32(attr + 52), name);
    kt::StdCapture out(1);
    ASSERT_EQ(plain_call(cellSpursCreateJobChainWithAttribute, SPURS, CHAIN, attr), 0u);
    EXPECT_NE(out.take().find("[cellSpurs] CreateJobChainWithAttribute(jc=0x0A700100 entry=0x0A702000 sizeDesc=128 "
                              "maxGrab=4 name=\"physics\")"),
              std::string::npos);
    EXPECT_EQ(plain_call(_cellSpursJobChainAttributeInitialize, 1, 2, 0, CMDS, 0x80, 4, 0, 3), NULLP);
    EXPECT_EQ(plain_call(cellSpursCreateJobChainWithAttribute, SPURS, 0, attr), NULLP);
}

// ---- The engine -----------------------------------------------------------------------

TEST_F(JobChainTest, TwoJobsAndAnEndSignalEveryAttachedQueue) {
    const uint32_t a = attached_queue(0x7100, 1), b = attached_queue(0x7101, 2);
    const uint32_t bin = binary(0, job_plain);
    // The 0 between the jobs is stepped over: it sends no event and uses up no job number, so the
    // second job is still number 1.
    commands(CMDS, {job(descriptor(0, bin)), 0, job(descriptor(1, bin)), END});
    create(CHAIN, CMDS);
    run_and_join(CHAIN);
    // The second word is the job's number from 0. After the events of jobs 0 and 1, the end of the
    // chain repeats the last job's event and then sends a final one with 0, hence 0, 1, 1, 0.
    // Every attached queue gets the full sequence.
    const std::vector<event> want = {{CHAIN, 0, 0}, {CHAIN, 1, 0}, {CHAIN, 1, 0}, {CHAIN, 0, 0}};
    EXPECT_EQ(drain(a), want);
    EXPECT_EQ(drain(b), want);
    EXPECT_EQ(g_order, (std::vector<uint32_t>{DESC, DESC + 0x100}));
}

TEST_F(JobChainTest, CallsReturnAfterTheCallAndAReturnWithoutOneEnds) {
    const uint32_t bin = binary(0, job_plain);
    const uint32_t d0 = descriptor(0, bin), d1 = descriptor(1, bin), d2 = descriptor(2, bin);
    // There is one return address, not a stack. In the third case SUB calls SUB + 0x100, which
    // runs d0 and returns to the RET in SUB; that RET finds no address left and ends the chain, so
    // d2 never runs. The second case ends the same way at the RET in the main list, and ABORT
    // stops before d1.
    const struct {
        const char* name;
        std::vector<uint64_t> main, sub;
        std::vector<uint32_t> order;
    } cases[] = {
        {"call then return", {call(SUB), job(d0), END}, {job(d1), RET}, {d1, d0}},
        {"second return ends", {call(SUB), RET, job(d2), END}, {job(d1), RET}, {d1}},
        {"nested call replaces the address", {call(SUB), job(d2), END}, {call(SUB + 0x100), RET}, {d0}},
        {"abort", {job(d0), ABORT, job(d1), END}, {}, {d0}},
    };
    commands(SUB + 0x100, {job(d0), RET});
    uint32_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t chain = CHAIN + 0x80 * n++;
        // The lists are overwritten in place, which is fine because the previous chain has been
        // joined. Words left over from a longer list lie behind the new end and are not reached.
        for (size_t i = 0; i < c.main.size(); i++) poke64(CMDS + 8 * (uint32_t)i, c.main[i]);
        for (size_t i = 0; i < c.sub.size(); i++) poke64(SUB + 8 * (uint32_t)i, c.sub[i]);
        g_order.clear();
        create(chain, CMDS);
        run_and_join(chain);
        EXPECT_EQ(g_order, c.order);
    }
}

TEST_F(JobChainTest, GuardCommandWaitsForItsNotifications) {
    const uint32_t bin = binary(0, job_plain);
    const uint32_t d = descriptor(0, bin);
    // With auto reset the guard closes again as the chain passes it, so its word returns to 2;
    // without it the word stays at 0 and the guard remains open.
    const struct {
        uint32_t auto_reset;
        uint32_t word_after;
    } cases[] = {{1, 2}, {0, 0}};
    uint32_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.auto_reset);
        const uint32_t chain = CHAIN + 0x80 * n, g = GUARD + 0x80 * n, cmds = CMDS + 0x100 * n;
        n++;
        g_runs = 0;
        ASSERT_EQ(plain_call(cellSpursJobGuardInitialize, chain, g, 2, 1, c.auto_reset), 0u);
        commands(cmds, {guard_cmd(g), job(d), END});
        create(chain, cmds);
        ASSERT_EQ(plain_call(cellSpursRunJobChain, chain), 0u);
        ASSERT_EQ(plain_call(cellSpursJobGuardNotify, g), 0u);
        // One notification of two can never open the guard.
        EXPECT_EQ(g_runs.load(), 0u);
        // The chain has to be held at the guard here, not ended, or the second notification would
        // have nothing to release.
        EXPECT_TRUE(spurs_jc_running(chain));
        ASSERT_EQ(plain_call(cellSpursJobGuardNotify, g), 0u);
        ASSERT_EQ(plain_call(cellSpursJoinJobChain, chain), 0u);
        EXPECT_EQ(g_runs.load(), 1u);
        EXPECT_EQ(peek32(g), c.word_after);
    }
}

// A walker clock that only counts: its sleeps pass no host time.
struct counting_clock {
    // Total of all sleeps in milliseconds, the virtual time that has passed as far as waits are
    // concerned.
    std::atomic<uint64_t> ms{0};
    std::atomic<uint32_t> sleeps{0};
    std::atomic<uint32_t> first{0};  // the first sleep's length
    static void sleep_ms(void* user, uint32_t ms) {
        counting_clock* c = (counting_clock*)user;
        // The counter's old value picks out the first sleep, whose length is kept separately from
        // the total.
        if (c->sleeps++ == 0) c->first = ms;
        c->ms += ms;
        // Gives other threads a turn, so a waiting walker does not spin through its virtual time
        // without letting them run.
        std::this_thread::yield();
    }
    // Each reading is `step_ns` past the one before.
    uint64_t step_ns = 0;
    std::atomic<uint64_t> readings{0};
    // Time moves only when it is read: with a step of 0.4 s the readings are 0.4, 0.8, 1.2 and so
    // on, and with the default step of 0 every reading is 0.
    static uint64_t now_ns(void* user) {
        counting_clock* c = (counting_clock*)user;
        return ++c->readings * c->step_ns;
    }
    // Hands out a pointer to this object, so it must outlive each walker that may use it; the
    // tests join their chain before the clock goes out of scope.
    void install() {
        const spurs_jc_clock clock = {this, sleep_ms, now_ns};
        spurs_jc_set_clock(&clock);
    }
};

TEST_F(JobChainTest, AGuardThatNeverOpensEndsTheChainAfter20Seconds) {
    counting_clock clock;
    clock.install();
    const uint32_t q = attached_queue(0x7104, 5);
    const uint32_t d = descriptor(0, binary(0, job_plain));
    ASSERT_EQ(plain_call(cellSpursJobGuardInitialize, CHAIN, GUARD, 2, 1, 1), 0u);
    commands(CMDS, {guard_cmd(GUARD), job(d), END});
    create(CHAIN, CMDS);
    kt::StdCapture out(1);
    run_and_join(CHAIN);
    EXPECT_NE(out.take().find("[cellSpurs] guard 0x0A706000 still closed after 20 s -- chain gives up\n"),
              std::string::npos);
    // Readings of this clock stay at 0, so the limit is reached purely by adding up sleeps, and
    // they must come to 20000 ms exactly.
    EXPECT_EQ(clock.ms.load(), 20000u);
    EXPECT_EQ(g_runs.load(), 0u);
    EXPECT_FALSE(spurs_jc_running(CHAIN));
    // Only the final event of the ending chain.
    const std::vector<event> want = {{CHAIN, 0, 0}};
    // No job ran, so there is no job event and none to repeat at the end.
    EXPECT_EQ(drain(q), want);
    spurs_jc_set_clock(nullptr);
}

TEST_F(JobChainTest, JcDelaySleepsBeforeTheWalk) {
    KT_NEEDS_FRESH_PROCESS("SPURS_JC_DELAY");
    kt::set_switch("SPURS_JC_DELAY", "250");
    counting_clock clock;
    clock.install();
    // A list with only END leaves the delay as the sole reason to sleep, so one sleep of 250 ms
    // accounts for everything.
    commands(CMDS, {END});
    create(CHAIN, CMDS);
    run_and_join(CHAIN);
    EXPECT_EQ(clock.sleeps.load(), 1u);
    EXPECT_EQ(clock.first.load(), 250u);
    spurs_jc_set_clock(nullptr);
}

TEST_F(JobChainTest, EventD3ReplacesTheThirdDataWord) {
    KT_NEEDS_FRESH_PROCESS("SPURS_EVENT_D3");
    kt::set_switch("SPURS_EVENT_D3", "0x55");
    const uint32_t q = attached_queue(0x7105, 6);
    // Command 261 would normally put the mailbox value 0xBEEF into the third word. The case is
    // chosen to show that the switch wins over it, and that the repeated and final events carry
    // 0x55 too.
    poke16(DATA, 261);
    commands(CMDS, {job(descriptor(0, binary(0, job_mbox), {.cmd_ea = DATA})), END});
    create(CHAIN, CMDS);
    run_and_join(CHAIN);
    const std::vector<event> want = {{CHAIN, 0, 0x55}, {CHAIN, 0, 0x55}, {CHAIN, 0, 0x55}};
    EXPECT_EQ(drain(q), want);
}

TEST_F(JobChainTest, VerboseDispatchPrintsTheHitAndTheReturn) {
    KT_NEEDS_FRESH_PROCESS("PS3_VERBOSE");
    kt::set_switch("PS3_VERBOSE", "1");
    const uint32_t d = descriptor(0, binary(0, job_plain));
    commands(CMDS, {job(d), END});
    create(CHAIN, CMDS);
    kt::StdCapture out(1);
    run_and_join(CHAIN);
    const std::string text = out.take();
    const size_t hit = text.find("[spurs-job] dispatch HIT fp=0x");
    const size_t ret = text.find("[spurs-job] job 0x0A704000 RETURNED rc=0\n");
    ASSERT_NE(hit, std::string::npos);
    EXPECT_NE(text.find(" image=", hit), std::string::npos);
    EXPECT_NE(text.find(" job=0x0A704000\n", hit), std::string::npos);
    ASSERT_NE(ret, std::string::npos);
    // The hit line has to precede the return line, since it is printed before the job is entered.
    EXPECT_LT(hit, ret);
}

TEST_F(JobChainTest, DumpMissWritesAnUnknownBinaryOncePerFingerprint) {
    KT_NEEDS_FRESH_PROCESS("SPU_DUMP_MISS");
    kt::TempDir dir;
    kt::set_switch("SPU_DUMP_MISS", dir.path().c_str());
    // Outside the slots binary() fills here, with bytes that follow another pattern and are never
    // registered, so the dispatch finds no entry.
    const uint32_t bin = BIN + 0x8000;
    uint8_t bytes[64];
    for (uint32_t i = 0; i < sizeof bytes; i++) bytes[i] = (uint8_t)(0xA5 ^ i);
    kt::poke_bytes(bin, bytes, sizeof bytes);
    const uint32_t d = descriptor(0, bin);
    // The same binary comes twice, so a dump made per job instead of per fingerprint would print
    // its line twice.
    commands(CMDS, {job(d), job(d), END});
    create(CHAIN, CMDS);
    kt::StdCapture out(1);
    run_and_join(CHAIN);
    char name[64];
    // The file name is built from the fingerprint in 16 hex digits and the size in bytes, here 64.
    snprintf(name, sizeof name, "/spujob_%016llX_64.bin",
             (unsigned long long)spu_workload_fingerprint(bytes, sizeof bytes));
    const std::string path = dir.path() + name;
    const std::string text = out.take();
    const std::string line = "[spurs-job] dumped -> " + path + "\n";
    const size_t at = text.find(line);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(text.find(line, at + 1), std::string::npos);
    FILE* f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // Larger than the 64 bytes expected, so a file that is too long shows up in the count read
    // back.
    uint8_t back[80];
    const size_t n = fread(back, 1, sizeof back, f);
    fclose(f);
    ASSERT_EQ(n, sizeof bytes);
    EXPECT_EQ(memcmp(back, bytes, n), 0);
    EXPECT_EQ(g_runs.load(), 0u);
}

// A job binary without generated code is told once, however often its
// jobs come; each job still counts and sends its completion event.
TEST_F(JobChainTest, AnUnknownBinaryIsToldOnceAndItsJobsStillComplete) {
    const uint32_t q = attached_queue(0x7106, 7);
    const uint32_t bin = BIN + 0x9000;
    uint8_t bytes[64];
    for (uint32_t i = 0; i < sizeof bytes; i++) bytes[i] = (uint8_t)(0x5A ^ i);
    kt::poke_bytes(bin, bytes, sizeof bytes);
    const uint32_t d = descriptor(0, bin);
    commands(CMDS, {job(d), job(d), job(d), END});
    create(CHAIN, CMDS);
    kt::StdCapture out(1);
    run_and_join(CHAIN);
    const std::string text = out.take();
    const std::string line = kt::format("[spurs-job] dispatch MISS fp=0x%016llX size=64 job=0x",
                                        (unsigned long long)spu_workload_fingerprint(bytes, sizeof bytes));
    const size_t at = text.find(line);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find(line, at + 1), std::string::npos) << text;
    EXPECT_EQ(g_runs.load(), 0u);
    // Three job events, the repeat and the final one make 5: a job that could not be dispatched is
    // still completed, so a guest waiting for it is not left hanging.
    EXPECT_EQ(drain(q).size(), 5u);  // the three jobs, the last again at the end, the chain
}

TEST_F(JobChainTest, JobProfPrintsThePerImageTotalsEveryPeriod) {
    KT_NEEDS_FRESH_PROCESS("SPU_JOBPROF");
    kt::set_switch("SPU_JOBPROF", "1");
    counting_clock clock;
    clock.step_ns = 400000000;  // every job takes 0.4 s
    clock.install();
    const uint32_t d = descriptor(0, binary(0, job_plain));
    commands(CMDS, {job(d), job(d), job(d), END});
    create(CHAIN, CMDS);
    kt::StdCapture out(1);
    run_and_join(CHAIN);
    // The second job ends 1.2 s after the first began; the third's 0.8 s
    // since then stays below the period.
    const std::string text = out.take();
    // Each job takes two readings. Job one runs from 0.4 to 0.8 s and job two from 1.2 to 1.6 s;
    // at 1.6 s the period is over, and two jobs of 0.4 s give the total of 0.80. Job three ends at
    // 2.4 s, too soon for another line.
    const std::string line = "[jobprof] image=40 n=2 total=0.80s avg=400.00ms\n";
    const size_t at = text.find(line);
    EXPECT_NE(at, std::string::npos);
    EXPECT_EQ(text.find("[jobprof]", at + 1), std::string::npos);
    spurs_jc_set_clock(nullptr);
}

TEST_F(JobChainTest, ALoopOfJumpsStopsAfter4096Commands) {
    // Two commands that never reach a job or an end. Only the limit on commands without a job
    // stops this walk, and without it the join would never return.
    commands(CMDS, {0, jump(CMDS)});
    create(CHAIN, CMDS);
    kt::StdCapture out(1);
    run_and_join(CHAIN);
    EXPECT_NE(out.take().find("[cellSpurs] chain 0x0A700100: 4096 commands with no job run after 0 job(s) -- "
                              "malformed?\n"),
              std::string::npos);
}

TEST_F(JobChainTest, JobLayoutAndEntryRegisters) {
    // Areas follow one another from the binary up, each rounded up to 1 KiB. In the last case 0x50
    // units are 0x500 bytes, so input starts at 0x800; 0x300 bytes of input put output at 0xC00,
    // and 0x10 of output puts scratch at 0x1000. Scratch of 2 units takes 0x400 and a stack of
    // 0x100 units takes 0x1000, so the top is 0x2400.
    const struct {
        const char* name;
        desc_fields f;
        uint32_t io, out, scratch, stack_top;
    } cases[] = {
        {"stack size 0 gives 0x2000", {}, 0x400, 0x400, 0x400, 0x2400},
        {"scratch above the stack", {.units = 4, .stack = 0, .scratch = 0x40}, 0x400, 0x400, 0x400, 0x2800},
        {"areas rounded to 1 KiB",
         {.units = 0x50, .in_size = 0x300, .out_size = 0x10, .stack = 0x100, .scratch = 2},
         0x800,
         0xC00,
         0x1000,
         0x2400},
    };
    uint32_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t chain = CHAIN + 0x80 * n, cmds = CMDS + 0x100 * n;
        // The binary is created with the unit count the descriptor carries, since the fingerprint
        // depends on the size. Each case also uses its own slot.
        const uint32_t d = descriptor(n, binary(n, job_view_fn, c.f.units), c.f);
        n++;
        commands(cmds, {job(d), END});
        create(chain, cmds);
        run_and_join(chain);
        EXPECT_EQ(g_view.r0, SPURS_JOB_RETURN_LS);
        EXPECT_EQ(g_view.r3, 0x3FBC0u);
        EXPECT_EQ(g_view.r4, 0x3FC00u);
        // The stack pointer starts 0x20 bytes below the top of the stack area.
        EXPECT_EQ(g_view.r1, c.stack_top - 0x20);
        EXPECT_EQ(g_view.ctx[0], c.io);
        EXPECT_EQ(g_view.ctx[7], c.out);
        EXPECT_EQ(g_view.ctx[8], c.scratch);
        EXPECT_EQ(g_view.ctx[9], 0x14u);
        EXPECT_EQ(g_view.ctx[11], d);
        // The size is packed as 256 / 8 = 0x20 into the top byte, with its low four bits masked
        // off.
        EXPECT_EQ(g_view.ctx[5] >> 24, (256u / 8) & 0xF0);  // a descriptor size of 0 copies 256 bytes
        EXPECT_EQ(std::string((const char*)g_view.desc, sizeof g_view.desc), kt::peek_bytes(d, sizeof g_view.desc));
    }
}

TEST_F(JobChainTest, InputAndCacheElementsOutsideGuestMemoryAreNotCopied) {
    // The first element of each list on a page without access, the second
    // in guest memory.
    constexpr uint32_t hole = DATA + 0x10000;
    // Makes the page inaccessible, so a copy attempted from it would fault instead of quietly
    // reading zeros.
    ASSERT_TRUE(vm_protect_pages(hole, 0x1000, VM_PAGES_GUARD));
    kt::poke_bytes(DATA, "0123456789abcdef", 16);
    kt::poke_bytes(DATA + 0x20, "cache line 0123!", 16);
    const uint32_t d =
        descriptor(0, binary(0, job_view_fn), {.in_size = 0x40, .dma_bytes = 16, .cache_bytes = 16});
    // Each element is a size word followed by an address word. The input list takes the 16 bytes
    // from +0x30 and the cache list comes straight after it at +0x40, so its last address lands on
    // +0x4C.
    poke32(d + 0x30, 0x10), poke32(d + 0x34, hole);
    poke32(d + 0x38, 0x10), poke32(d + 0x3C, DATA);
    poke32(d + 0x40, 0x10), poke32(d + 0x44, hole);
    poke32(d + 0x48, 0x10), poke32(d + 0x4C, DATA + 0x20);
    commands(CMDS, {job(d), END});
    create(CHAIN, CMDS);
    run_and_join(CHAIN);
    // Access is restored before the first ASSERT in this test body that could leave early, so
    // later users of the page do not fault.
    vm_protect_pages(hole, 0x1000, VM_PAGES_ACCESSIBLE);
    ASSERT_EQ(g_runs.load(), 1u);
    // The second element's bytes lie at the very start of the input area, so the skipped element
    // took up no room.
    EXPECT_EQ(std::string((const char*)g_view.io, 16), "0123456789abcdef");
    // Binary and input round up to 0x400 each and the default stack adds 0x2000, which gives
    // 0x2800.
    EXPECT_EQ(g_view.ctx[1], 0x2800u);  // the one cache area, at the stack top
    EXPECT_EQ(g_view.ctx[2], 0u);
    // The two counts treat a skipped element differently: the input count still includes it, while
    // the cache count covers only areas that were filled.
    EXPECT_EQ(g_view.ctx[6], 0x00020001u);  // two input elements, one cache area
    EXPECT_EQ(std::string((const char*)g_view.cache, 16), "cache line 0123!");
}

TEST_F(JobChainTest, ABinaryOutsideGuestMemoryIsNotRunAndTheChainGoesOn) {
    const uint32_t q = attached_queue(0x7102, 3);
    // The bytes must be written and registered before the page is closed off. Being registered,
    // the binary could only be left out because its memory cannot be read.
    const uint32_t bad = binary(1, job_plain);
    const uint32_t good = binary(0, job_plain);
    ASSERT_TRUE(vm_protect_pages(bad, 0x1000, VM_PAGES_GUARD));
    commands(CMDS, {job(descriptor(0, bad)), job(descriptor(1, good)), END});
    create(CHAIN, CMDS);
    run_and_join(CHAIN);
    vm_protect_pages(bad, 0x1000, VM_PAGES_ACCESSIBLE);
    EXPECT_EQ(g_order, std::vector<uint32_t>{DESC + 0x100});
    // The job that was not run still sends its event: two jobs, the repeat and the final one.
    EXPECT_EQ(drain(q).size(), 4u);
}

TEST_F(JobChainTest, AMailboxValueAfterCommand261BecomesData3) {
    const uint32_t q = attached_queue(0x7103, 4);
    const uint32_t bin = binary(0, job_mbox);
    // The mailbox value is forwarded for commands 261 and 262 and ignored for 5, although the job
    // writes it in all three cases.
    const struct {
        uint16_t cmd;
        uint64_t d3;
    } cases[] = {{261, 0xBEEF}, {262, 0xBEEF}, {5, 0}};
    uint32_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        const uint32_t chain = CHAIN + 0x80 * n, cmds = CMDS + 0x100 * n, word = DATA + 0x10 * n;
        poke16(word, c.cmd);
        commands(cmds, {job(descriptor(n, bin, {.cmd_ea = word})), END});
        n++;
        create(chain, cmds);
        run_and_join(chain);
        // Only the job's own event carries the mailbox value; the repeat at the end and the final
        // event have 0.
        const std::vector<event> want = {{chain, 0, c.d3}, {chain, 0, 0}, {chain, 0, 0}};
        EXPECT_EQ(drain(q), want);
    }
}

TEST_F(JobChainTest, ShutdownThenRunNeverHasTwoWalkers) {
    const uint32_t q = attached_queue(0x7104, 5);
    const uint32_t d = descriptor(0, binary(0, job_block));
    commands(CMDS, {job(d), job(d), job(d), END});
    create(CHAIN, CMDS);
    ASSERT_EQ(plain_call(cellSpursRunJobChain, CHAIN), 0u);
    ASSERT_TRUE(kt::eventually([] { return g_inside.load() == 1; }));
    ASSERT_EQ(plain_call(cellSpursShutdownJobChain, CHAIN), 0u);
    // The walker still walks: a run now starts nothing.
    EXPECT_TRUE(spurs_jc_running(CHAIN));
    // The call reports success although no walker is started, so the caller cannot tell from the
    // result that this run was dropped.
    ASSERT_EQ(plain_call(cellSpursRunJobChain, CHAIN), 0u);
    g_release = true;
    ASSERT_EQ(plain_call(cellSpursJoinJobChain, CHAIN), 0u);
    EXPECT_EQ(g_most_inside.load(), 1u);
    EXPECT_EQ(g_runs.load(), 1u);  // stopped at the command after the job
    // A chain that is shut down sends one event after its job's own, not the two that follow a
    // normal end, so the total is 2 and not 3.
    EXPECT_EQ(drain(q), (std::vector<event>{{CHAIN, 0, 0}, {CHAIN, 0, 0}}));
    // Once it has ended, a run walks the chain afresh.
    run_and_join(CHAIN);
    // The one job from before plus all three of the new walk. The gate is still open, so job_block
    // no longer waits.
    EXPECT_EQ(g_runs.load(), 4u);
    // A full walk again: three jobs, the repeat and the final event.
    EXPECT_EQ(drain(q).size(), 5u);
}

TEST_F(JobChainTest, AJobNestingCallsToTheDepthLimitDoesNotOverflowTheWalker) {
    const uint32_t q = attached_queue(0x7105, 6);
    const uint32_t d = descriptor(0, binary(0, job_deep));
    commands(CMDS, {job(d), END});
    create(CHAIN, CMDS);
    run_and_join(CHAIN);
    // Shows that the recursion really got near the driver's limit; a job that returned early would
    // pass the other check without testing anything.
    EXPECT_GE(g_deepest.load(), 1999u);
    // The halted job is completed like any other: its event, the repeat and the final one.
    EXPECT_EQ(drain(q).size(), 3u);
}

TEST_F(JobChainTest, NotificationsRacingTheEngineAreNeverLost) {
    // One notification opens one guard command, since the guard needs 1 and resets itself. With
    // 400 of each, every notification has to count, including those that arrive while the guard is
    // being reset or before the walker gets there.
    constexpr uint32_t n = 400;
    ASSERT_EQ(plain_call(cellSpursJobGuardInitialize, CHAIN, GUARD, 1, 1, 1), 0u);
    for (uint32_t i = 0; i < n; i++) poke64(CMDS + 8 * i, guard_cmd(GUARD));
    poke64(CMDS + 8 * n, END);
    create(CHAIN, CMDS);
    kt::StdCapture out(1);
    ASSERT_EQ(plain_call(cellSpursRunJobChain, CHAIN), 0u);
    std::thread notifier([] {
        for (uint32_t i = 0; i < n; i++) plain_call(cellSpursJobGuardNotify, GUARD);
    });
    notifier.join();
    ASSERT_EQ(plain_call(cellSpursJoinJobChain, CHAIN), 0u);
    const std::string text = out.take();
    EXPECT_NE(text.find("[cellSpurs] chain 0x0A700100: END after 0 job(s)"), std::string::npos);
    // A single lost notification would leave the last guard command shut with nobody left to
    // notify, and the chain would end by giving up instead of reaching END.
    EXPECT_EQ(text.find("still closed"), std::string::npos);
}

TEST_F(JobChainTest, TheLastJobsLocalStoreIsReadByItsChain) {
    const uint32_t d = descriptor(0, binary(0, job_plain));
    commands(CMDS, {job(d), END});
    create(CHAIN, CMDS);
    run_and_join(CHAIN);
    uint64_t v = 0;
    // Context word 11 is the descriptor address, so reading it back proves that the store belongs
    // to this job and that the value arrives in host order.
    ASSERT_TRUE(spurs_job_read_ls(CHAIN, SPURS_JOB_CTX_LS + 0x2C, 4, &v));
    EXPECT_EQ(v, d);
    // No job of this chain has run, so there is no local store to read from.
    EXPECT_FALSE(spurs_job_read_ls(CHAIN + 0x80, SPURS_JOB_CTX_LS, 4, &v));
    // Four bytes from 0x3FFFE would reach 0x40002, past the end of the 256 KiB local store.
    EXPECT_FALSE(spurs_job_read_ls(CHAIN, 0x3FFFE, 4, &v));
}

// ---- Job queues -----------------------------------------------------------------------

TEST_F(JobChainTest, JobQueueWaitsFindPushedIds) {
    constexpr uint32_t attr = DATA, obj = DATA + 0x100, port = DATA + 0x180;
    ASSERT_EQ(plain_call(cellSpursJobQueueAttributeInitialize, attr), 0u);
    ASSERT_EQ(plain_call(cellSpursCreateJobQueue, SPURS, obj, attr), 0u);
    // Ids start at 1, and the three ways of pushing draw on one counter per queue, so the port's
    // push gets 3.
    ASSERT_EQ(plain_call(cellSpursJobQueuePush, obj, 0, 0, 0, OUT), 0u);
    EXPECT_EQ(peek32(OUT), 1u);
    ASSERT_EQ(plain_call(cellSpursJobQueuePushJob, obj, 0, 0, OUT), 0u);
    EXPECT_EQ(peek32(OUT), 2u);
    ASSERT_EQ(plain_call(cellSpursJobQueuePort2Create, obj, port), 0u);
    ASSERT_EQ(plain_call(cellSpursJobQueuePort2PushSync, port, 0, 0, 0, OUT), 0u);
    EXPECT_EQ(peek32(OUT), 3u);
    // An id is accepted if it has been given out, which here means 1 to 3. Neither 4 nor 0 has
    // been, and the blocking and non-blocking waits report that with different codes.
    const struct {
        uint32_t id;
        uint32_t wait, try_wait;
    } cases[] = {{1, 0, 0}, {3, 0, 0}, {4, 0x80410A06, 0x80410A05}, {0, 0x80410A06, 0x80410A05}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(plain_call(cellSpursJobQueueWait, obj, c.id), c.wait);
        EXPECT_EQ(plain_call(cellSpursJobQueueTryWait, obj, c.id), c.try_wait);
    }
    // The 9 makes sure the 0 is written by the call. Three jobs were pushed, yet none is counted
    // as outstanding.
    poke32(OUT, 9);
    ASSERT_EQ(plain_call(cellSpursJobQueueGetCount, obj, OUT), 0u);
    EXPECT_EQ(peek32(OUT), 0u);
    ASSERT_EQ(plain_call(cellSpursDestroyJobQueue, obj), 0u);
    // After the destroy the object address is no longer known, and the result is the same as for a
    // zero address.
    EXPECT_EQ(plain_call(cellSpursJobQueueWait, obj, 1), 0x80410A03u);
    EXPECT_EQ(plain_call(cellSpursJobQueuePush, 0, 0, 0, 0, OUT), 0x80410A03u);
}

TEST_F(JobChainTest, SeventeenthJobQueueIsRefused) {
    constexpr uint32_t attr = DATA;
    ASSERT_EQ(plain_call(cellSpursJobQueueAttributeInitialize, attr), 0u);
    // Sixteen objects one word apart fill the table, and each create must succeed before the
    // refusal below means anything.
    for (uint32_t i = 0; i < 16; i++) ASSERT_EQ(plain_call(cellSpursCreateJobQueue, SPURS, DATA + 0x100 + 4 * i, attr), 0u);
    EXPECT_EQ(plain_call(cellSpursCreateJobQueue, SPURS, DATA + 0x200, attr), 0x80410A04u);
}

// The job dumps, each a switch: its line for a job of the chain, and its
// cap over a chain of more jobs than the cap.
struct JobDumpCase {
    // Doubles as the environment switch to set and as the name of the generated test, so it may
    // hold only letters, digits and underscores.
    const char* name;
    const char* value;
    const char* line;  // of descriptor 0, printf form of (descriptor, binary, command word address)
    uint32_t lines_per_job;
    uint32_t cap;  // jobs
};

// Reuses the whole fixture, so the dump tests get the same cleared globals and unwinding as the
// others.
class JobDumpSwitchTest : public JobChainTest, public ::testing::WithParamInterface<JobDumpCase> {};

TEST_P(JobDumpSwitchTest, EachJobPrintsItsLinesUpToTheCap) {
    const JobDumpCase& k = GetParam();
    KT_NEEDS_FRESH_PROCESS(k.name);
    kt::set_switch(k.name, k.value);
    const uint32_t bin = binary(0, job_mbox), word = DATA + 0x400, desc = descriptor(0, bin, {.cmd_ea = word});
    poke16(word, 261);
    // Both element lists are empty, so user data begins right at +0x30. Counting eight words from
    // there ends at +0x4C, which is why the expected dump line closes with the command word's
    // address.
    poke32(desc + 0x30, 0x11111111);  // user data
    // One job more than the cap, so a missing cap would show up as surplus lines.
    const uint32_t jobs = k.cap + 1;
    for (uint32_t i = 0; i < jobs; i++) poke64(CMDS + 8 * i, job(desc));
    poke64(CMDS + 8 * jobs, END);
    create(CHAIN, CMDS);
    kt::StdCapture out(1);
    run_and_join(CHAIN);
    const std::string text = out.take();
    const std::string line = kt::format(k.line, desc, bin, word);
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
    // Cuts the expected line after its bracketed tag, such as "[job-desc]", so that every line of
    // that dump can be counted whatever it says.
    const std::string mark(line, 0, line.find(']') + 1);
    size_t n = 0;
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) n++;
    // For the descriptor dump that is 4 jobs of 16 lines, 64 in all, out of a chain of 5 jobs.
    EXPECT_EQ(n, k.cap * k.lines_per_job) << text;
}

// Each case becomes a test named after its switch. The expected lines use positional printf
// arguments, because each names only some of the three values and in an order of its own.
INSTANTIATE_TEST_SUITE_P(
    Switch, JobDumpSwitchTest,
    ::testing::Values(
        // The 256-byte descriptor copy, 16 lines a job; its first line.
        JobDumpCase{"SPURS_JOB_DESCDUMP", "1", "[job-desc] job=0x%1$08X +000: 00000000 %2$08X 00040000 00000000\n", 16,
                    4},
        // The command word and the eight words after the (empty) DMA lists.
        JobDumpCase{"SPURS_JOB_DUMP", "1",
                    "[job-dump] job=0x%1$08X cmd=0x0105 (at 0x%3$08X) user +030: 11111111 00000000 00000000 00000000 "
                    "00000000 00000000 00000000 %3$08X\n",
                    1, 8},
        // The word at LS 0x3FC04: the low word of the descriptor copy's binary address.
        JobDumpCase{"SPURS_JOB_LSWORD", "0x3FC04", "[job-lsword] job=0x%1$08X LS[0x3FC04]=0x%2$08X\n", 1, 16},
        JobDumpCase{"SPURS_JOB_MBOX", "1",
                    "[job-mbox] job=0x%1$08X out=0x0000BEEF (n=1) intr=0x00000000 (n=0) cmd=261\n", 1, 16}),
    [](const ::testing::TestParamInfo<JobDumpCase>& p) { return std::string(p.param.name); });

}  // namespace
