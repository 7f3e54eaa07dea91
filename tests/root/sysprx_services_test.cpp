// The system library's small services: GCM set-up and its allocator,
// thread-local storage, time, process, spinlocks, thread ids, memory-mapper
// stand-ins, one-time initialisation, PRX queries, random numbers and the
// offline network stubs.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fresh_process.h"
#include "kit.h"
#include "lv2_call.h"
#include "root/composition_root.h"
#include "runtime/core/stubs.h"
#include "runtime/hle/gcm/cellGcmSys.h"
#include "runtime/hle/net/sys_net.h"
#include "runtime/lv2/lv2_syscalls.h"
#include "runtime/lv2/sysPrxForUser.h"
#include "text.h"
#include "waits.h"

// The whole runtime, bound together as the runner has it.
static const bool s_composed = (kestrune_compose(), true);

namespace {

// Each test starts with the small allocators at their bases and the
// graphics library down, and leaves them so.
class SysPrx : public kt::GuestMemoryTest {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    // Puts process-wide state back, because the tests expect exact values from it: the first GCM
    // block at GCM_GUEST_ALLOC_BASE, the first TLS block at SYS_TLS_BASE and the first mapper id
    // 0x1000. Without it the results would depend on which tests ran before.
    static void reset() {
        // Holds back what the calls below print to standard output; it ends with the function.
        kt::StdCapture quiet(1);
        cellGcmTerminate(0, 0, 0, 0, 0, 0, 0, 0);
        gcm_guest_alloc_reset();
        sys_initialize_tls_reset();
        sys_mmapper_init(g_lv2_syscalls);  // the mapper empty again, its calls as they were
    }
};
using kt::E_BUSY, kt::E_FAULT, kt::E_INVAL, kt::E_NOMEM;
using kt::format;
using kt::hle_run;
using kt::SCRATCH;

// An address the handlers must refuse. BAD - 8 and BAD - 100 are used for ranges that begin below
// it and run across it.
constexpr uint32_t BAD = 0xE0000000;

// Calls handlers that take their arguments directly and return a value; those working on a
// ppu_context go through hle_run. Errors from call() are compared whole, while those in gpr[3] are
// first cut to 32 bits because context handlers sign-extend them.
uint64_t call(uint64_t (*fn)(PS3_HLE_PARAMS), uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0) {
    return fn(a, b, c, d, 0, 0, 0, 0);
}

// ---- GCM set-up ----------------------------------------------------------------

TEST_F(SysPrx, GcmInitBodyPlacesIoContextAndCallbackFromTheAllocatorBase) {
    const uint32_t out = SCRATCH;
    kt::StdCapture err(2);
    ppu_context ctx = hle_run(hle_cellGcmInitBody, {out, 0x8000, 0x100000, 0});
    std::string log = err.take();
    EXPECT_EQ(ctx.gpr[3], 0u);
    EXPECT_NE(log.find("[HLE] _cellGcmInitBody(ctx_out=0x01000000, cmdSize=0x8000, ioSize=0x100000, ioAddr=0x0)\n"),
              std::string::npos);
    // The I/O area comes first, at the allocator base. The context follows after ioSize bytes
    // (0x0F800000 + 0x100000 = 0x0F900000), and the callback descriptor 16 bytes after that,
    // behind the context's four words.
    const uint32_t io = 0x0F800000, context = 0x0F900000, callback = 0x0F900010;
    EXPECT_EQ(kt::peek32(out), context);
    // The four words are begin, end, current and callback. Current equals begin because no command
    // has been written yet.
    EXPECT_EQ(kt::peek32(context + 0), io);
    EXPECT_EQ(kt::peek32(context + 4), io + 0x10000);  // small command sizes count as 64 KiB
    EXPECT_EQ(kt::peek32(context + 8), io);
    EXPECT_EQ(kt::peek32(context + 12), callback);
    // A guest function pointer leads to a descriptor, code address first and TOC second, not to
    // code. The code address is the one the registration binds to hle_gcm_callback.
    EXPECT_EQ(kt::peek32(callback + 0), ppu_hle_inject_base + 0x2F00);
    EXPECT_EQ(kt::peek32(callback + 4), 0u);
    // The allocator stands 32 bytes after the context.
    EXPECT_EQ(gcm_guest_alloc(1, 1), context + 32);
    // From context + 32 the next multiple of 64 is context + 64. The 4-byte block there is
    // followed by one at context + 80, not + 68: blocks keep to 16-byte steps even when an
    // alignment of 1 is asked for.
    EXPECT_EQ(gcm_guest_alloc(4, 64), context + 64);
    EXPECT_EQ(gcm_guest_alloc(1, 1), context + 80);

    ppu_context cb = hle_run(hle_gcm_callback, {context});
    EXPECT_EQ(cb.gpr[3], 0u);
}

TEST_F(SysPrx, GcmAllocatorStopsShortOfTheMainStack) {
    // The main thread's stack runs down from its top to its lowest byte; no
    // block may reach into it.
    ASSERT_GT(VM_MAIN_STACK_LOW, GCM_GUEST_ALLOC_BASE);
    ASSERT_LT(VM_MAIN_STACK_LOW, VM_MAIN_STACK_TOP);
    // Takes everything but the last 16 bytes below the stack, so the requests that follow work
    // right at the limit.
    EXPECT_EQ(gcm_guest_alloc(VM_MAIN_STACK_LOW - GCM_GUEST_ALLOC_BASE - 16, 16), GCM_GUEST_ALLOC_BASE);
    EXPECT_EQ(gcm_guest_alloc(32, 16), 0u);
    // Added to the current position, this size overflows 32 bits. A wrapped sum would look like a
    // low end address and pass a simple limit check.
    EXPECT_EQ(gcm_guest_alloc(0xFFFFFFFF, 16), 0u);
    // Succeeds only if the two refused requests left the allocator's position alone.
    EXPECT_EQ(gcm_guest_alloc(16, 16), VM_MAIN_STACK_LOW - 16);
    EXPECT_EQ(gcm_guest_alloc(1, 16), 0u);
    EXPECT_EQ(gcm_guest_alloc(16, 0x100000), 0u) << "no aligned block beyond it either";
}

// ---- thread-local storage, time, process ----------------------------------------

TEST_F(SysPrx, TlsBlocksAreCopiedZeroedAndSpacedByTheirSizePlus32K) {
    const uint32_t image = SCRATCH;
    kt::poke_bytes(image, "TLSDATA!", 8);
    // Dirties the word just behind the 8 image bytes. The zero read back later then proves that
    // the rest of the block is cleared and was not merely zero already.
    kt::poke32(SYS_TLS_BASE + 8, 0xFFFFFFFF);
    kt::StdCapture err(2);
    // The arguments are the thread id, the image address, the 8 bytes to copy and the full size of
    // 0x100. r13 comes back 0x7000 above the start of the block.
    ppu_context a = hle_run(sys_initialize_tls, {1, image, 8, 0x100});
    ppu_context b = hle_run(sys_initialize_tls, {1, 0, 0, 0x10});
    std::string log = err.take();
    EXPECT_EQ(a.gpr[3], 0u);
    EXPECT_EQ(a.gpr[13], SYS_TLS_BASE + 0x7000);
    EXPECT_EQ(kt::peek_bytes(SYS_TLS_BASE, 8), "TLSDATA!");
    EXPECT_EQ(kt::peek32(SYS_TLS_BASE + 8), 0u);
    // The first block takes 0x100 + 0x8000 = 0x8100 bytes, and the second starts at the next
    // multiple of 0x1000, which is 0x9000. With no image at all, its r13 is still set.
    EXPECT_EQ(b.gpr[13], SYS_TLS_BASE + 0x9000 + 0x7000);
    EXPECT_EQ(log, format("[crt] sys_initialize_tls: block 0x0E000000, r13=0x0E007000 (seg 0x%X+8, mem 256)\n"
                          "[crt] sys_initialize_tls: block 0x0E009000, r13=0x0E010000 (seg 0x0+0, mem 16)\n",
                          image));
}

TEST_F(SysPrx, TlsRefusesABlockThatWouldReachTheGcmArea) {
    kt::StdCapture err(2);
    ppu_context huge = hle_run(sys_initialize_tls, {1, 0, 0, 0x7FFFFFFF});
    err.take();
    EXPECT_EQ((uint32_t)huge.gpr[3], E_NOMEM);
    EXPECT_EQ(huge.gpr[3] >> 32, 0xFFFFFFFFull);  // sign-extended, as from every context handler
    // A refused block leaves r13 as it was, so the thread gets no pointer to storage it does not
    // own.
    EXPECT_EQ(huge.gpr[13], 0u);
    // The next block is still the first one.
    kt::StdCapture err2(2);
    EXPECT_EQ(hle_run(sys_initialize_tls, {1, 0, 0, 0x100}).gpr[13], SYS_TLS_BASE + 0x7000);
}

TEST_F(SysPrx, ProcessQueriesAndTime) {
    // The stack range runs from 0x0E000000 to 0x0FFFFFFF, both ends included. 0x10E000000 counts
    // as inside because only the low 32 bits of the address are looked at.
    for (auto [ea, want] : {std::pair<uint64_t, uint64_t>{0x0E000000, 1}, {0x0FFFFFFF, 1}, {0x10E000000ull, 1},
                            {0x0DFFFFFF, 0}, {0x10000000, 0}, {0xD0000000, 0}})
        EXPECT_EQ(hle_run(sys_process_is_stack, {ea}).gpr[3], want) << std::hex << ea;
    EXPECT_EQ(call(hle_sys_process_getpid), 1001u);
    kt::poke32(SCRATCH, 0xFFFFFFFF);
    EXPECT_EQ(call(sys_process_get_number_of_object, 1, SCRATCH), 0u);
    EXPECT_EQ(kt::peek32(SCRATCH), 0u);
    // A null result pointer is accepted and nothing is written.
    EXPECT_EQ(call(sys_process_get_number_of_object, 1, 0), 0u);
    EXPECT_EQ(call(hle_sys_process_is_spu_lock_line_reservation_address, 0x1000), 0u);
    EXPECT_EQ(hle_run(crt_ok, {5}).gpr[3], 0u);

    uint64_t t0 = hle_run(sys_time_get_system_time, {}).gpr[3];
    usleep(2000);
    uint64_t t1 = hle_run(sys_time_get_system_time, {}).gpr[3];
    // The clock counts microseconds, so a sleep of 2000 gives at least 2000. The loose upper bound
    // leaves room for a busy machine, yet a clock in nanoseconds would already reach 2,000,000 and
    // fail.
    EXPECT_GE(t1 - t0, 2000u);
    EXPECT_LT(t1 - t0, 2000000u);
}

TEST_F(SysPrx, ProcessExitPrintsItsLineAndEndsWithTheCode) {
    // The exit happens in a child process, so the test program itself goes on. EXPECT_EXIT matches
    // only standard error, so the child first points standard output, where the line is printed,
    // at it.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            call(hle_sys_process_exit, 3);
        },
        ::testing::ExitedWithCode(3), "\\[sysPrxForUser\\] sys_process_exit\\(code=3\\)\n");
}

// ---- spinlocks ------------------------------------------------------------------

TEST_F(SysPrx, SpinlockStatesAndNullWords) {
    const uint32_t lock = SCRATCH;
    // A value other than zero, so that initialisation is seen to write the word.
    kt::poke32(lock, 0xDEAD);
    EXPECT_EQ(hle_run(sys_spinlock_initialize, {lock}).gpr[3], lock);  // r3 left as it was
    EXPECT_EQ(kt::peek32(lock), 0u);
    EXPECT_EQ(hle_run(sys_spinlock_lock, {lock}).gpr[3], lock);
    EXPECT_EQ(kt::peek32(lock), 1u);
    // Held, also by its holder: busy, and still held.
    EXPECT_EQ((uint32_t)hle_run(sys_spinlock_trylock, {lock}).gpr[3], E_BUSY);
    EXPECT_EQ(kt::peek32(lock), 1u);
    EXPECT_EQ(hle_run(sys_spinlock_unlock, {lock}).gpr[3], lock);
    EXPECT_EQ(kt::peek32(lock), 0u);
    EXPECT_EQ(hle_run(sys_spinlock_trylock, {lock}).gpr[3], 0u);
    EXPECT_EQ(kt::peek32(lock), 1u);
    hle_run(sys_spinlock_unlock, {lock});

    // A word that cannot be reached is reported as busy, so a caller never believes it holds a
    // lock that does not exist.
    EXPECT_EQ((uint32_t)hle_run(sys_spinlock_trylock, {0}).gpr[3], E_BUSY);
    EXPECT_EQ((uint32_t)hle_run(sys_spinlock_trylock, {BAD}).gpr[3], E_BUSY);
    EXPECT_EQ(hle_run(sys_spinlock_trylock, {0}).gpr[3] >> 32, 0xFFFFFFFFull);  // sign-extended
    // On such a word the blocking call returns at once. If it waited for the lock instead, the
    // test would hang here.
    EXPECT_EQ(hle_run(sys_spinlock_lock, {0}).gpr[3], 0u);
    EXPECT_EQ(hle_run(sys_spinlock_lock, {BAD}).gpr[3], BAD);
    hle_run(sys_spinlock_unlock, {0});
    hle_run(sys_spinlock_initialize, {0});
}

// What has reached standard error so far while it is captured.
std::string captured_stderr(void) {
    // Text still in the stdio buffer has not reached the descriptor and would be missed below.
    fflush(stderr);
    std::string out;
    // On Linux this opens the file behind descriptor 2 afresh, with its own read position at the
    // start. Each call therefore returns the whole text so far and leaves the writer's position
    // alone.
    if (FILE* f = fopen("/proc/self/fd/2", "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        fclose(f);
    }
    return out;
}

TEST_F(SysPrx, SpinlockExcludesAndReportsAStuckWaiterWithItsHolder) {
    const uint32_t lock = SCRATCH;
    hle_run(sys_spinlock_initialize, {lock});
    hle_run(sys_spinlock_lock, {lock});
    std::atomic<bool> got{false};
    std::atomic<unsigned long> waiter_tid{0};
    kt::StdCapture err(2);
    // Builds its context by hand because the report prints the guest's lr. The flag got is set
    // only once the lock call has returned, so while it is false the waiter is still shut out.
    std::thread waiter([&] {
        // The report names threads by their pthread_self value, so the waiter's is kept for the
        // comparison.
        waiter_tid = (unsigned long)pthread_self();
        ppu_context ctx{};
        ctx.gpr[3] = lock;
        ctx.lr = 0x00123456;
        sys_spinlock_lock(&ctx);
        got = true;
        sys_spinlock_unlock(&ctx);
    });
    // The report comes after 200,000 failed tries, most of them yields: on a
    // machine with many more runnable threads than cores each yield waits
    // its turn, so only four times the usual cap marks a hang. The lock
    // never gives up.
    auto deadline = std::chrono::steady_clock::now() + 4 * kt::k_hang_cap;
    std::string log;
    // Polls while the main thread still holds the lock. If the deadline passes, the loop just
    // ends, and the comparison of log below fails in place of a hang.
    while ((log = captured_stderr()).find("STUCK") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        usleep(2000);
    // Not fatal on purpose: the unlock and the join must still run, since destroying a std::thread
    // that has not been joined ends the whole process.
    EXPECT_FALSE(got.load());
    hle_run(sys_spinlock_unlock, {lock});
    waiter.join();
    EXPECT_TRUE(got.load());
    err.take();
    // The guest word holds only 1 while the lock is taken, so the holder's id must come from a
    // record kept outside it.
    EXPECT_EQ(log, format("[spinlock] STUCK on 0x01000000 after 200k spins: guest lr=0x00123456, held by tid %lu, "
                          "this is tid %lu\n",
                          (unsigned long)pthread_self(), waiter_tid.load()));
    EXPECT_EQ(kt::peek32(lock), 0u);
}

// ---- threads, memory mapper, once, PRX, random, parameters ----------------------

TEST_F(SysPrx, ThreadIdIsWrittenAsABigEndianDoubleword) {
    // Filled with ones so that a write of just 32 bits would leave half of them behind.
    kt::poke64(SCRATCH, ~0ull);
    EXPECT_EQ(hle_run(sys_ppu_thread_get_id, {SCRATCH}, 7).gpr[3], 0u);
    EXPECT_EQ(kt::peek64(SCRATCH), 7u);
    // A context with thread id 0 is reported as 0x7FFFFFFE, not as 0.
    hle_run(sys_ppu_thread_get_id, {SCRATCH}, 0);
    EXPECT_EQ(kt::peek64(SCRATCH), 0x7FFFFFFEu);
    EXPECT_EQ(hle_run(sys_ppu_thread_get_id, {0}, 7).gpr[3], 0u);
}

TEST_F(SysPrx, MmapperStandInsHandOutIdsAndRememberSizes) {
    kt::StdCapture err(2);
    ppu_context a = hle_run(hle_sys_mmapper_allocate_memory, {0x100000, 0x400, SCRATCH});
    ppu_context b = hle_run(hle_sys_mmapper_allocate_memory_from_container, {0x20000, 7, 0x200, SCRATCH + 4});
    // Both calls draw ids from one counter, hence 0x1000 and then 0x1001.
    EXPECT_EQ(a.gpr[3], 0u);
    EXPECT_EQ(b.gpr[3], 0u);
    EXPECT_EQ(kt::peek32(SCRATCH), 0x1000u);
    EXPECT_EQ(kt::peek32(SCRATCH + 4), 0x1001u);
    EXPECT_EQ(ps3_mmapper_block_size(0x1000), 0x100000u);
    EXPECT_EQ(ps3_mmapper_block_size(0x1001), 0x20000u);
    EXPECT_EQ(ps3_mmapper_block_size(0x0FFF), 0u);
    // Brings the number of allocations to 256, ids 0x1000 to 0x10FF. A null result pointer still
    // uses up an id. The next call gets 0x1100, but sizes are remembered for the first 256 ids
    // only, so its size reads 0.
    for (int i = 2; i < 256; i++) hle_run(hle_sys_mmapper_allocate_memory, {0x1000, 0, 0});
    hle_run(hle_sys_mmapper_allocate_memory, {0x5000, 0, SCRATCH});
    EXPECT_EQ(kt::peek32(SCRATCH), 0x1100u);
    EXPECT_EQ(ps3_mmapper_block_size(0x10FF), 0x1000u);
    EXPECT_EQ(ps3_mmapper_block_size(0x1100), 0u);
    // Without PS3_MEMTRACE the allocations print nothing.
    EXPECT_EQ(err.take(), "");
}

TEST_F(SysPrx, MmapperTraceNamesEachAllocation) {
    KT_NEEDS_FRESH_PROCESS("PS3_MEMTRACE");
    kt::set_switch("PS3_MEMTRACE", "1");
    kt::StdCapture err(2);
    hle_run(hle_sys_mmapper_allocate_memory, {0x100000, 0x400, SCRATCH});
    // The null result pointer shows that the trace reports the new id even when it is not written
    // to the guest.
    hle_run(hle_sys_mmapper_allocate_memory_from_container, {0x20000, 7, 0x200, 0});
    EXPECT_EQ(err.take(),
              "[mmapper] allocate_memory(size=0x100000 flags=0x400 id_ptr=0x1000000) -> id 0x1000\n"
              "[mmapper] alloc_from_container(size=0x20000 cid=0x7 flags=0x200 id_ptr=0x0) -> id 0x1001\n");
}

// Shared between the tests and the initialiser they have called, possibly on another thread, hence
// the atomics. entered says the initialiser is running, and release is the gate it waits at, open
// by default.
struct once_probe {
    std::atomic<int> calls{0};
    std::atomic<bool> entered{false};
    std::atomic<bool> release{true};
    std::atomic<uint32_t> last_opd{0};
};
once_probe g_once;

// Takes the place of the guest call and so plays the initialiser. It raises entered before waiting
// at the gate and counts afterwards, so calls gives the number of completed runs.
uint64_t once_caller(uint32_t opd, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    g_once.last_opd = opd;
    g_once.entered = true;
    while (!g_once.release) usleep(200);
    g_once.calls++;
    return 0;
}

TEST_F(SysPrx, ThreadOnceRunsTheInitialiserOnce) {
    // g_once is shared by the tests, so each sets the fields it relies on.
    g_once.calls = 0;
    g_once.release = true;
    g_ps3_guest_caller = once_caller;
    const uint32_t ctrl = SCRATCH;
    kt::poke32(ctrl, 0);
    kt::StdCapture out(1);
    EXPECT_EQ(call(sys_ppu_thread_once, ctrl, 0x00500000), 0u);
    // The control word is already 1 here, so the initialiser is not run again and no second line
    // is printed.
    EXPECT_EQ(call(sys_ppu_thread_once, ctrl, 0x00500000), 0u);
    EXPECT_EQ(out.take(), "[sysPrxForUser] sys_ppu_thread_once: running init 0x00500000 (ctrl 0x01000000)\n");
    EXPECT_EQ(g_once.calls.load(), 1);
    EXPECT_EQ(g_once.last_opd.load(), 0x00500000u);
    EXPECT_EQ(kt::peek32(ctrl), 1u);
    EXPECT_EQ(call(sys_ppu_thread_once, 0, 0x00500000), E_INVAL);
    // A null initialiser, or no way to call the guest, only marks the word.
    kt::poke32(ctrl + 4, 0);
    EXPECT_EQ(call(sys_ppu_thread_once, ctrl + 4, 0), 0u);
    EXPECT_EQ(kt::peek32(ctrl + 4), 1u);
    // With no guest caller the word still becomes 1, while the count at the end stays at 1.
    g_ps3_guest_caller = nullptr;
    kt::poke32(ctrl + 8, 0);
    EXPECT_EQ(call(sys_ppu_thread_once, ctrl + 8, 0x00500000), 0u);
    EXPECT_EQ(kt::peek32(ctrl + 8), 1u);
    EXPECT_EQ(g_once.calls.load(), 1);
}

TEST_F(SysPrx, ThreadOnceSecondCallerWaitsForTheFirstsInitialiser) {
    g_ps3_guest_caller = once_caller;
    const uint32_t ctrl = SCRATCH;
    kt::poke32(ctrl, 0);
    g_once.calls = 0;
    g_once.entered = false;
    g_once.release = false;
    kt::StdCapture out(1);
    // Both the release and the second caller's return draw a number from this counter. If the
    // second caller came back too early, it would draw 0 and the release 1.
    std::atomic<int> order{0};
    std::atomic<int> second_returned_at{-1};
    std::atomic<pid_t> second_tid{0};
    std::thread first([&] { call(sys_ppu_thread_once, ctrl, 0x00500000); });
    while (!g_once.entered) usleep(100);
    // Started only after the first thread is inside the initialiser, so this one cannot become the
    // one that runs it.
    std::thread second([&] {
        // Published just before the call, so the main thread knows which thread to watch until it
        // blocks.
        second_tid = kt::host_tid();
        call(sys_ppu_thread_once, ctrl, 0x00500000);
        second_returned_at = order.fetch_add(1);
    });
    // Released only once the second caller waits for the first.
    ASSERT_TRUE(kt::eventually([&] { return second_tid.load() != 0; }));
    EXPECT_TRUE(kt::wait_blocked(second_tid.load()));
    // The number must be drawn before the gate opens. The other way round, the second caller could
    // rightly finish first and take 0.
    int released_at = order.fetch_add(1);
    g_once.release = true;
    first.join();
    second.join();
    EXPECT_EQ(released_at, 0);
    EXPECT_EQ(second_returned_at.load(), 1);
    EXPECT_EQ(g_once.calls.load(), 1);
    g_ps3_guest_caller = nullptr;
    out.take();
}

TEST_F(SysPrx, PrxQueriesLogAndAnswerFixedValues) {
    // The ninth byte is the terminator, which ends the name in guest memory.
    kt::poke_bytes(SCRATCH, "cellGame\0", 9);
    kt::poke32(SCRATCH + 0x100, 0xFFFFFFFF);
    kt::StdCapture out(1);
    EXPECT_EQ(call(sys_prx_exitspawn_with_level), 0u);
    // The query fails, yet it still clears the word at its third argument, which was filled with
    // ones above. With null for both pointers, the next call gives the same answer.
    EXPECT_EQ(call(sys_prx_get_module_id_by_name, SCRATCH, 0, SCRATCH + 0x100), 0x8001112Eu);
    EXPECT_EQ(call(sys_prx_get_module_id_by_name, 0, 0, 0), 0x8001112Eu);
    EXPECT_EQ(out.take(),
              "[sysPrxForUser] sys_prx_exitspawn_with_level() - no-op\n"
              "[sysPrxForUser] sys_prx_get_module_id_by_name('cellGame')\n"
              "[sysPrxForUser] sys_prx_get_module_id_by_name('(null)')\n");
    EXPECT_EQ(kt::peek32(SCRATCH + 0x100), 0u);
}

TEST_F(SysPrx, RandomNumbersAndParametersStayInsideGuestMemory) {
    kt::poke64(SCRATCH, 0);
    kt::poke64(SCRATCH + 8, 0);
    kt::poke32(SCRATCH + 16, 0x5A5A5A5A);
    EXPECT_EQ(call(sys_get_random_number, SCRATCH, 16), 0u);
    // Sixteen random bytes are all zero with a chance of 1 in 2^128. The marker behind them shows
    // that no more than the requested length is written.
    EXPECT_NE(kt::peek64(SCRATCH) | kt::peek64(SCRATCH + 8), 0u);
    EXPECT_EQ(kt::peek32(SCRATCH + 16), 0x5A5A5A5Au);
    EXPECT_EQ(call(sys_get_random_number, 0, 16), E_FAULT);
    EXPECT_EQ(call(sys_get_random_number, SCRATCH, 0), E_FAULT);
    // The range starts 8 bytes below BAD and ends 8 bytes above it, so checking the start alone
    // would not be enough.
    EXPECT_EQ(call(sys_get_random_number, BAD - 8, 16), E_FAULT);
    EXPECT_EQ(call(sys_get_random_number, SCRATCH, 1ull << 40), E_FAULT);

    // Covers the 256 bytes of the result and one more word, which must survive the call.
    for (uint32_t i = 0; i < 260; i += 4) kt::poke32(SCRATCH + i, 0xFFFFFFFF);
    EXPECT_EQ(call(sys_process_get_paramsfo, SCRATCH), 0u);
    for (uint32_t i = 0; i < 256; i += 4) ASSERT_EQ(kt::peek32(SCRATCH + i), 0u);
    EXPECT_EQ(kt::peek32(SCRATCH + 256), 0xFFFFFFFFu);
    EXPECT_EQ(call(sys_process_get_paramsfo, 0), E_FAULT);
    EXPECT_EQ(call(sys_process_get_paramsfo, BAD - 100), E_FAULT);
}

// ---- offline network stubs ---------------------------------------------------------

std::vector<uint32_t> g_sleeps;
// Replaces the real sleep through g_sys_net_sleep_ms, so the waits can be compared exactly and the
// test takes no time.
void record_sleep(uint32_t ms) { g_sleeps.push_back(ms); }

TEST_F(SysPrx, NetworkStubsAnswerAsAnOfflineConsole) {
    // Before the errno word exists a receive only fails.
    EXPECT_EQ(hle_run(hle_net_wouldblock, {3}).gpr[3], ~0ull);
    // The first call takes the errno word from the GCM allocator, which the fixture has just
    // reset, so it lies at the base. It already holds 35, and later calls return the same word.
    uint32_t errno_ea = (uint32_t)hle_run(hle_net_errno_loc, {}).gpr[3];
    EXPECT_EQ(errno_ea, GCM_GUEST_ALLOC_BASE);
    EXPECT_EQ(kt::peek32(errno_ea), 35u);
    // Cleared so that the 35 read next must have been written by the failing receive.
    kt::poke32(errno_ea, 0);
    EXPECT_EQ(hle_run(hle_net_wouldblock, {3}).gpr[3], ~0ull);
    EXPECT_EQ(kt::peek32(errno_ea), 35u);
    EXPECT_EQ(hle_run(hle_net_errno_loc, {}).gpr[3], errno_ea);

    EXPECT_EQ(hle_run(hle_net_socket, {}).gpr[3], 3u);
    EXPECT_EQ(hle_run(hle_net_socket, {}).gpr[3], 4u);
    EXPECT_EQ(hle_run(hle_net_socket, {}).gpr[3], 5u);
    // The length comes back as the number of bytes sent, cut to its low 32 bits and without sign
    // extension: 0x1FFFF00AB becomes 0xFFFF00AB.
    EXPECT_EQ(hle_run(hle_net_sendto, {3, 0x1000, 0x1FFFF00AB}).gpr[3], 0xFFFF00ABu);
    EXPECT_EQ(hle_run(hle_net_zero, {9}).gpr[3], 0u);
}

TEST_F(SysPrx, PollAndSelectWaitBrieflyAndReportNothingReady) {
    g_sys_net_sleep_ms = record_sleep;
    const uint32_t fds = SCRATCH;
    // An entry is 8 bytes: the descriptor, then the events asked for and the events found, 16 bits
    // each. There are 70 because the handler clears results in the first 64 entries only.
    for (uint32_t i = 0; i < 70; i++) {
        kt::poke32(fds + 8 * i, i);
        kt::poke32(fds + 8 * i + 4, 0x0001FFFF);
    }
    // A wait without end becomes 10 ms, 1000 is capped at 100, 0 does not sleep at all and 40 is
    // kept. That leaves three recorded sleeps for four calls.
    for (int64_t t : {-1, 1000, 0, 40}) hle_run(hle_net_poll, {fds, 70, (uint64_t)t});
    EXPECT_EQ(g_sleeps, (std::vector<uint32_t>{10, 100, 40}));
    EXPECT_EQ(kt::peek32(fds + 8 * 63 + 4), 0x00010000u);
    EXPECT_EQ(kt::peek32(fds + 8 * 64 + 4), 0x0001FFFFu);
    EXPECT_EQ(kt::peek32(fds + 8 * 63), 63u);

    g_sleeps.clear();
    const uint32_t set = SCRATCH + 0x1000, tv = SCRATCH + 0x2000;
    // A descriptor set is 32 words, or 128 bytes; the 33rd word must stay untouched.
    for (uint32_t w = 0; w < 33; w++) kt::poke32(set + 4 * w, 0xFFFFFFFF);
    hle_run(hle_net_select, {4, set, 0, 0, 0});
    // The time is given as seconds and microseconds, each a 64-bit word. Zero does not sleep, 2500
    // microseconds round up to 3 ms, and 5 seconds are capped at 100 ms. The largest second count
    // would overflow if multiplied by 1000, and must end at the cap too.
    for (auto [sec, usec] : {std::pair<int64_t, int64_t>{0, 0}, {0, 2500}, {5, 0}, {0x7FFFFFFFFFFFFFFF, 1}}) {
        kt::poke64(tv, (uint64_t)sec);
        kt::poke64(tv + 8, (uint64_t)usec);
        hle_run(hle_net_select, {4, 0, 0, 0, tv});
    }
    // The leading 10 is from the call with no timeout at all.
    EXPECT_EQ(g_sleeps, (std::vector<uint32_t>{10, 3, 100, 100}));
    EXPECT_EQ(kt::peek32(set), 0u);
    EXPECT_EQ(kt::peek32(set + 124), 0u);
    EXPECT_EQ(kt::peek32(set + 128), 0xFFFFFFFFu);
    g_sys_net_sleep_ms = nullptr;
}

}  // namespace
