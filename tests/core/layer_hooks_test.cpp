// The records through which the core reaches the layers above it: with none
// installed each answers idly, and an installed one is called with the
// context and values of the call that reached it.
#include <atomic>
#include <string>
#include <vector>

#include "kit.h"
#include "runtime/core/gcm_hooks.h"
#include "runtime/core/hle_dispatch.h"
#include "runtime/core/kernel_hooks.h"
#include "runtime/core/lv2_syscall.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/core/vm_lockline.h"

namespace {

using LayerHooks = kt::GuestMemoryTest;

// ---- a recording kernel ------------------------------------------------------

struct kernel_log {
    std::vector<std::string> calls;
    // Kept for its address only, to show that a hook gets the caller's own context and not a copy.
    const ppu_context* last_ctx = nullptr;
};

// Returning 1 means the call was served and r3 holds its result; 0 hands it back to the entry.
// Only call 1 is served here.
int rec_try(void* u, ppu_context* ctx) {
    kernel_log* log = static_cast<kernel_log*>(u);
    log->calls.push_back("try " + std::to_string(ctx->gpr[11]));
    log->last_ctx = ctx;
    if (ctx->gpr[11] != 1) return 0;
    ctx->gpr[3] = 0x1234;
    return 1;
}
void rec_stamp(void* u, ppu_context* ctx, uint32_t) {
    kernel_log* log = static_cast<kernel_log*>(u);
    log->calls.push_back("stamp");
    log->last_ctx = ctx;
}
uint32_t rec_main(void*) { return 7; }
uint32_t rec_stack(void*) { return 0; }
int64_t rec_allocate(void* u, ppu_context*) {
    static_cast<kernel_log*>(u)->calls.push_back("allocate");
    return 0x30000000;
}
// Size 0 stands for an id the kernel does not know, which makes the entry fall back to 1 MiB.
uint32_t rec_block_size(void*, uint32_t id) { return id == 5 ? 0x200000 : 0; }
int64_t rec_search(void* u, uint32_t start, uint32_t size, uint32_t* addr) {
    static_cast<kernel_log*>(u)->calls.push_back("search " + std::to_string(size));
    *addr = start + 0x10000;
    return 0;
}

// Arguments fill r3 upwards, so at most eight fit below r11, which takes the call number last.
ppu_context syscall_ctx(uint64_t num, std::initializer_list<uint64_t> args = {}) {
    ppu_context ctx{};
    int r = 3;
    for (uint64_t a : args) ctx.gpr[r++] = a;
    ctx.gpr[11] = num;
    ctx.tid = 1;
    return ctx;
}

TEST_F(LayerHooks, WithoutAKernelCallsAreStubsAndTheMmapperCallsAnswerEnosys) {
    ppu_kernel_hooks_install(nullptr);
    kt::StdCapture err(2);
    ppu_context plain = syscall_ctx(1);
    // A leftover value in r3, so that the 0 below must have been written by the stub.
    plain.gpr[3] = 99;
    lv2_syscall(&plain);
    EXPECT_EQ(plain.gpr[3], 0u);
    EXPECT_NE(err.take().find("[ppu] lv2_syscall 1 (stub)\n"), std::string::npos);
    ppu_context allocate = syscall_ctx(330);
    lv2_syscall(&allocate);
    EXPECT_EQ((uint32_t)allocate.gpr[3], 0x80010003u);
    // Installing null puts an idle record in force, so ppu_kernel() can still be dereferenced and
    // its hooks called.
    EXPECT_EQ(ppu_kernel()->register_main_thread(ppu_kernel()->user), 1u) << "the main thread is thread 1";
}

TEST_F(LayerHooks, AnInstalledKernelServesTheTableAndTheEntrysMmapperCalls) {
    kernel_log log;
    // The stamp place is left null, so each stamp goes through rec_stamp and shows up in the log.
    const ppu_kernel_hooks hooks = {&log,    rec_main,     rec_stack,      [](void*, uint32_t) {}, rec_stamp,
                                    rec_try, rec_allocate, rec_block_size, rec_search, nullptr};
    ppu_kernel_hooks_install(&hooks);

    ppu_context served = syscall_ctx(1);
    lv2_syscall(&served);
    EXPECT_EQ(served.gpr[3], 0x1234u);
    EXPECT_EQ(log.last_ctx, &served);

    ppu_context allocate = syscall_ctx(330);
    lv2_syscall(&allocate);
    EXPECT_EQ(allocate.gpr[3], 0x30000000u);

    // 337: the block's recorded size, else 1 MiB; the address to the out-pointer.
    const uint32_t out = 0x00A20000;
    // r3 is the start address, r4 the block id and r6 the out-pointer. Id 5 gives size 0x200000,
    // and rec_search answers 0x40000000 + 0x10000, which is the word read back.
    ppu_context known = syscall_ctx(337, {0x40000000, 5, 0, out});
    lv2_syscall(&known);
    EXPECT_EQ(known.gpr[3], 0u);
    EXPECT_EQ(kt::peek32(out), 0x40010000u);
    ppu_context unknown = syscall_ctx(337, {0x50000000, 9, 0, out});
    lv2_syscall(&unknown);
    EXPECT_EQ(kt::peek32(out), 0x50010000u);

    // The stamp comes before the call is served. Calls 330 and 337 leave no "try" entry: they go
    // straight to their own hooks. The sizes are 2 MiB for id 5 and the 1 MiB fallback for id 9.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"stamp", "try 1", "stamp", "allocate", "stamp",
                                                   "search 2097152", "stamp", "search 1048576"}));
    // The record's user pointer refers to the local log, so it must not stay installed after the
    // test.
    ppu_kernel_hooks_install(nullptr);
}

// The firmware call's profiling stamp goes where the kernel keeps the stamp
// of the calling context, however the thread alternates between contexts
// and records; a record without a stamp place is called for each stamp.
struct stamp_places {
    const ppu_context* ctx[2];
    std::atomic<uint32_t> slot[3];  // per context, and one for any other
    // Counts the lookups, which shows whether a place is reused instead of being asked for on each
    // call.
    int asked = 0;
};
std::atomic<uint32_t>* rec_slot(void* u, ppu_context* ctx) {
    stamp_places* s = static_cast<stamp_places*>(u);
    s->asked++;
    return &s->slot[ctx == s->ctx[0] ? 0 : ctx == s->ctx[1] ? 1 : 2];
}
void no_stamp(void*, ppu_context*, uint32_t) { ADD_FAILURE() << "stamped through the call"; }

TEST_F(LayerHooks, FirmwareCallsStampWhereTheKernelKeepsEachContextsStamp) {
    kt::StdCapture err(2);  // the unresolved NID's report
    ppu_context a{}, b{}, loose{};
    for (ppu_context* c : {&a, &b, &loose}) c->gpr[1] = 0x0FF00000 - 0x100;
    stamp_places first{{&a, &b}, {}}, second{{&a, &b}, {}};
    // A copy of the record in force, so the hooks not replaced below keep working.
    const ppu_kernel_hooks base = *ppu_kernel();
    ppu_kernel_hooks one = base, two = base;
    one.user = &first;
    one.prof_stamp = no_stamp;
    one.prof_slot = rec_slot;
    two.user = &second;
    two.prof_stamp = no_stamp;
    two.prof_slot = rec_slot;
    // 0xFFFFFFFF marks a place as untouched; a stamp is recognised by any other value.
    auto clear = [](stamp_places& s) {
        for (auto& v : s.slot) v.store(0xFFFFFFFFu);
    };

    // Each call's stamp lands in its own context's place, in the record in force.
    struct step {
        const ppu_kernel_hooks* record;
        ppu_context* ctx;
        stamp_places* places;
        // The steps cover a repeat, a change of context and back, a context outside the pair, the
        // same context under another record, and a return to the first record.
        int slot;
    } steps[] = {{&one, &a, &first, 0},   {&one, &a, &first, 0},    {&one, &b, &first, 1},
                 {&one, &a, &first, 0},   {&one, &loose, &first, 2}, {&two, &loose, &second, 2},
                 {&two, &a, &second, 0},  {&one, &a, &first, 0}};
    int n = 0;
    for (const step& s : steps) {
        SCOPED_TRACE("step " + std::to_string(n++));
        // Installs only on a change, so that steps under one record follow each other with no
        // install between them and a kept place can be reused.
        if (ppu_kernel() != s.record) ppu_kernel_hooks_install(s.record);
        clear(first);
        clear(second);
        ps3_hle_call(0x12345678, s.ctx);
        // Looks at all six places: the expected one must have changed and the other five must not.
        for (stamp_places* p : {&first, &second})
            for (int i = 0; i < 3; i++)
                EXPECT_EQ(p->slot[i].load() != 0xFFFFFFFFu, p == s.places && i == s.slot) << "place " << i;
    }
    // Eight steps with one lookup each would make 8, so anything less proves that at least one
    // place was reused.
    EXPECT_LT(first.asked + second.asked, 8) << "places are kept between calls of one context";

    // A record installed again at the same address with other places.
    ppu_kernel_hooks_install(&one);
    ps3_hle_call(0x12345678, &a);
    // The record's address and the context stay the same while the places move. Telling records
    // apart by address alone would still stamp first.slot[0], so the install itself has to drop
    // the kept place.
    one.user = &second;
    ppu_kernel_hooks_install(&one);
    clear(first);
    clear(second);
    ps3_hle_call(0x12345678, &a);
    EXPECT_EQ(first.slot[0].load(), 0xFFFFFFFFu);
    EXPECT_NE(second.slot[0].load(), 0xFFFFFFFFu);

    // Without a stamp place every call goes through prof_stamp.
    kernel_log log;
    ppu_kernel_hooks plain = base;
    plain.user = &log;
    plain.prof_stamp = rec_stamp;
    plain.prof_slot = nullptr;
    ppu_kernel_hooks_install(&plain);
    ps3_hle_call(0x12345678, &a);
    ps3_hle_call(0x12345678, &a);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"stamp", "stamp"}));
    EXPECT_EQ(log.last_ctx, &a);
    ppu_kernel_hooks_install(nullptr);
}

// ---- the GCM pump ------------------------------------------------------------

int s_pumps = 0;
// Neither counter is reset during the test, so the expectations are running totals: 2 pumps after
// the sleeps, 3 after the firmware call that was due.
int s_polls = 0;
void count_pump(void*) { s_pumps++; }
void count_poll(void*) { s_polls++; }

TEST_F(LayerHooks, TheGcmPumpRunsOnTimerSleepsAndOnFirmwareCallsOnlyWhenDue) {
    const ppu_gcm_hooks hooks = {nullptr, count_pump, count_poll};
    ppu_gcm_hooks_install(&hooks);
    kt::StdCapture err(2);

    ppu_context other = syscall_ctx(1);
    lv2_syscall(&other);
    EXPECT_EQ(s_pumps, 0);
    for (uint64_t sleep_call : {141u, 142u}) {
        ppu_context ctx = syscall_ctx(sleep_call);
        lv2_syscall(&ctx);
    }
    EXPECT_EQ(s_pumps, 2) << "both timer sleeps pump, due or not";

    ppu_context fw{};
    fw.gpr[1] = 0x0FF00000 - 0x100;
    ps3_hle_call(0x12345678, &fw);
    EXPECT_EQ(s_pumps, 2) << "nothing due: no pump";
    // The flag is set by hand and count_pump does not clear it, so the test takes it back itself.
    g_gcm_pump_due.store(1);
    ps3_hle_call(0x12345678, &fw);
    g_gcm_pump_due.store(0);
    EXPECT_EQ(s_pumps, 3);

    // The control register's reference word asks for a fresh value.
    EXPECT_EQ(s_polls, 0);
    // Only the side effect of the read matters; its value is ignored.
    vm_read32(ppu_hle_inject_base + VM_GCM_REF_WORD_OFFSET);
    EXPECT_EQ(s_polls, 1);
    ppu_gcm_hooks_install(nullptr);
    vm_read32(ppu_hle_inject_base + VM_GCM_REF_WORD_OFFSET);
    EXPECT_EQ(s_polls, 1);
}

// ---- the SPU side of the store protocol ------------------------------------------

std::vector<uint32_t> s_notified;
void record_notify(void*, uint32_t ea, const spu_context*, int) { s_notified.push_back(ea); }
// The answer is the complement of the address, so a matching value proves that the right address
// reached the hook. Returning 1 means the register was answered.
int answer_reg(void*, uint32_t ea, uint32_t* out) {
    *out = ea ^ 0xFFFFFFFFu;
    return 1;
}
void ignore_store(void*, uint32_t, uint32_t, uint32_t) {}

TEST_F(LayerHooks, AStoreIntoAReservedLineAsksTheSpuSideAboutItsHolders) {
    const vm_spu_hooks hooks = {nullptr, record_notify, answer_reg, ignore_store};
    vm_spu_hooks_install(&hooks);
    const uint32_t line = 0x00A30000;
    spu_coh_slot slot = spu_coh_slot_of(line);
    // Marks the line as reserved by hand: its bit in the bitmap and the armed flag together stand
    // in for a real reservation.
    s_coh_bitmap[slot.byte] |= slot.mask;
    s_coh_armed = 1;

    vm_write32(line + 0x40, 1);
    vm_write32(line + 0x80, 2);  // the next line: not reserved
    // Lines are 128 bytes, so offset 0x40 is inside the reserved one and 0x80 starts the next. The
    // hook gets the address of the store, not the start of its line.
    EXPECT_EQ(s_notified, (std::vector<uint32_t>{line + 0x40}));
    EXPECT_EQ(kt::peek32(line + 0x40), 1u);
    vm_spu_hooks_install(nullptr);
}

TEST_F(LayerHooks, RawSpuRegistersAnswerOnlyThroughTheSpuSide) {
    // The bound is shared by the process, so it is saved here and put back at the end.
    const uint32_t bound = ppu_vm_size;
    ppu_vm_size = 0;  // the windows are served only without a bound
    const uint32_t reg = SPU_RAW_WINDOWS_BASE + 0x40004;
    {
        kt::StdCapture err(2);
        // The same read is made with and without the hooks, so the difference comes from the SPU
        // side alone.
        EXPECT_EQ(vm_read32(reg), 0u) << "idle: out of range";
    }
    const vm_spu_hooks hooks = {nullptr, record_notify, answer_reg, ignore_store};
    vm_spu_hooks_install(&hooks);
    EXPECT_EQ(vm_read32(reg), reg ^ 0xFFFFFFFFu);
    vm_spu_hooks_install(nullptr);
    ppu_vm_size = bound;
}

}  // namespace
