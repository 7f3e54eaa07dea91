// Vectored exception handlers over host faults: records, resumption with a
// changed context, order, removal and the top-level filter.
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "fresh_process.h"
#include "kit.h"
#include "runtime/core/compat/win32.h"

namespace {

// Raises real faults in the test process and checks what handlers and the top-level filter receive
// and how their answers steer execution. Handlers take no user argument, so data passes through
// globals: g_guard names the page that may be repaired, g_seen carries the exception record back,
// and g_order logs the calls. A handler resumes either by making the access valid, so that the
// retried instruction succeeds, or by moving the program counter past it. Handlers and the filter
// are process-wide, so they must be removed before another test faults.
const uint64_t kPage = (uint64_t)sysconf(_SC_PAGESIZE);

// What the handlers saw; written inside the signal handler.
struct seen_fault {
    DWORD code = 0;
    DWORD nparams = 0;
    ULONG_PTR params[2] = {};
    PVOID address = nullptr;
    uint64_t pc = 0;
    int calls = 0;
};
// Reset before a fault, so that `calls` counts only the handler runs since then.
seen_fault g_seen;
// A reserved page that the handler commits; volatile, so that it is in
// memory before the faulting access.
void* volatile g_guard = nullptr;
// Borrowed from the running test's stack; it must be set before a logging handler can run and
// cleared before the vector goes away.
std::vector<int>* g_order = nullptr;

uint64_t context_pc(const CONTEXT* c) {
#if defined(__x86_64__)
    return c->Rip;
#elif defined(__aarch64__)
    return c->Pc;
#endif
}

// Copies plain values and allocates nothing, since it runs inside a signal handler. Both
// parameters are copied even when the record counts none, as with ud2, so look at nparams before
// relying on them.
void remember(PEXCEPTION_POINTERS ep) {
    g_seen.code = ep->ExceptionRecord->ExceptionCode;
    g_seen.nparams = ep->ExceptionRecord->NumberParameters;
    g_seen.params[0] = ep->ExceptionRecord->ExceptionInformation[0];
    g_seen.params[1] = ep->ExceptionRecord->ExceptionInformation[1];
    g_seen.address = ep->ExceptionRecord->ExceptionAddress;
    g_seen.pc = context_pc(ep->ContextRecord);
    g_seen.calls++;
}

// Repairs access violations inside the guard page only, from its first byte up to but not
// including guard + kPage. Anything else is passed on, so an unrelated crash is not swallowed.
LONG commit_guard(PEXCEPTION_POINTERS ep) {
    remember(ep);
    auto fault = (uint8_t*)ep->ExceptionRecord->ExceptionInformation[1];
    auto guard = (uint8_t*)g_guard;
    if (ep->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || fault < guard ||
        fault >= guard + kPage)
        return EXCEPTION_CONTINUE_SEARCH;
    // The commit has to come before the answer: continuing retries the same instruction, which
    // would fault again on a page that is still reserved.
    VirtualAlloc(g_guard, kPage, MEM_COMMIT, PAGE_READWRITE);
    return EXCEPTION_CONTINUE_EXECUTION;
}

TEST(VectoredHandler, AccessViolationIsReportedAndResumedAfterTheFix) {
    // Each direction gets a fresh reservation, because the handler leaves the previous page
    // committed and it would not fault again.
    for (bool write : {true, false}) {
        g_seen = {};
        g_guard = VirtualAlloc(nullptr, kPage, MEM_RESERVE, PAGE_NOACCESS);
        PVOID node = AddVectoredExceptionHandler(1, commit_guard);
        ASSERT_NE(node, nullptr);
        // The offset makes the expected data address differ from the page base, so a record that
        // named only the page would fail.
        volatile uint8_t* target = (volatile uint8_t*)g_guard + 24;
        if (write) {
            *target = 0x42;
            EXPECT_EQ(*target, 0x42);
        } else {
            EXPECT_EQ(*target, 0);
        }
        EXPECT_EQ(g_seen.calls, 1);
        EXPECT_EQ(g_seen.code, EXCEPTION_ACCESS_VIOLATION);
        EXPECT_EQ(g_seen.nparams, 2u);
        // The first parameter is the kind of access, 1 for a write and 0 for a read; the second is
        // the data address touched.
        EXPECT_EQ(g_seen.params[0], write ? 1u : 0u);
        EXPECT_EQ(g_seen.params[1], (ULONG_PTR)target);
        EXPECT_NE(g_seen.pc, 0u);
        // ExceptionAddress is the faulting instruction, not the data address, so it must equal the
        // program counter in the context.
        EXPECT_EQ((uint64_t)(uintptr_t)g_seen.address, g_seen.pc);
        EXPECT_EQ(RemoveVectoredExceptionHandler(node), 1u);
        VirtualFree(g_guard, 0, MEM_RELEASE);
    }
}

#if defined(__x86_64__)
// Steps over the two-byte faulting instruction by changing the context.
LONG skip_two_bytes(PEXCEPTION_POINTERS ep) {
    remember(ep);
    // Both ud2 and div %ecx are two bytes long, so one step serves both. With Rip unchanged the
    // same instruction would fault again without end.
    ep->ContextRecord->Rip += 2;
    return EXCEPTION_CONTINUE_EXECUTION;
}

TEST(VectoredHandler, ChangedContextIsWrittenBack) {
    PVOID node = AddVectoredExceptionHandler(0, skip_two_bytes);
    g_seen = {};
    asm volatile("ud2");
    EXPECT_EQ(g_seen.code, EXCEPTION_ILLEGAL_INSTRUCTION);
    EXPECT_EQ(g_seen.nparams, 0u);

    g_seen = {};
    // div %ecx by zero (two bytes: F7 F1).
    asm volatile("xor %%edx, %%edx\n\tmov $1, %%eax\n\txor %%ecx, %%ecx\n\tdiv %%ecx" ::: "eax", "ecx", "edx", "cc");
    EXPECT_EQ(g_seen.code, EXCEPTION_INT_DIVIDE_BY_ZERO);
    EXPECT_EQ(g_seen.calls, 1);
    RemoveVectoredExceptionHandler(node);
}

LONG set_rax(PEXCEPTION_POINTERS ep) {
    ep->ContextRecord->Rax = 0x1234;
    ep->ContextRecord->Rip += 2;
    return EXCEPTION_CONTINUE_EXECUTION;
}

TEST(VectoredHandler, RegistersAreWrittenBackToo) {
    PVOID node = AddVectoredExceptionHandler(0, set_rax);
    uint64_t rax = 0;
    // eax is zeroed just before the fault, so 0x1234 can reach the output only through the context
    // the handler changed.
    asm volatile("xor %%eax, %%eax\n\tud2" : "=a"(rax) : : "cc");
    EXPECT_EQ(rax, 0x1234u);
    RemoveVectoredExceptionHandler(node);
}
#endif

LONG order_a(PEXCEPTION_POINTERS) {
    g_order->push_back(1);
    return EXCEPTION_CONTINUE_SEARCH;
}
LONG order_b(PEXCEPTION_POINTERS) {
    g_order->push_back(2);
    return EXCEPTION_CONTINUE_SEARCH;
}
// Logs its turn, then lets commit_guard decide; its continue answer ends the walk through the
// list.
LONG order_fix(PEXCEPTION_POINTERS ep) {
    g_order->push_back(3);
    return commit_guard(ep);
}

// Some installed handler or filter must commit g_guard, or the write ends the process. The page is
// new on each call, so each call faults once.
void fault_once() {
    g_guard = VirtualAlloc(nullptr, kPage, MEM_RESERVE, PAGE_NOACCESS);
    *(volatile uint8_t*)g_guard = 1;
    VirtualFree(g_guard, 0, MEM_RELEASE);
}

TEST(VectoredHandler, HandlersRunInListOrderUntilOneContinues) {
    std::vector<int> order;
    order.reserve(16);  // no allocation inside the signal handler
    g_order = &order;
    // A first argument of 0 adds at the tail and a nonzero one at the head. Adding fix at the
    // tail, then b and a at the head, gives the order a, b, fix, logged as 1, 2, 3.
    PVOID fix = AddVectoredExceptionHandler(0, order_fix);
    PVOID b = AddVectoredExceptionHandler(1, order_b);
    PVOID a = AddVectoredExceptionHandler(1, order_a);
    fault_once();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

    // A removed handler is skipped; its node serves the next addition at
    // the same end.
    EXPECT_EQ(RemoveVectoredExceptionHandler(a), 1u);
    EXPECT_EQ(RemoveVectoredExceptionHandler(a), 0u);
    order.clear();
    fault_once();
    EXPECT_EQ(order, (std::vector<int>{2, 3}));
    EXPECT_EQ(AddVectoredExceptionHandler(1, order_a), a);
    int junk = 0;
    // An address that is not a node of the list is refused, as is a second removal of the same
    // node.
    EXPECT_EQ(RemoveVectoredExceptionHandler(&junk), 0u);
    EXPECT_EQ(AddVectoredExceptionHandler(1, nullptr), nullptr);
    RemoveVectoredExceptionHandler(a);
    RemoveVectoredExceptionHandler(b);
    RemoveVectoredExceptionHandler(fix);
    g_order = nullptr;
}

LONG pass(PEXCEPTION_POINTERS) { return EXCEPTION_CONTINUE_SEARCH; }

TEST(VectoredHandler, AtMostSixtyFourHandlers) {
    KT_NEEDS_FRESH_PROCESS("the 64 handler nodes, taken again only at the list's ends");
    std::vector<PVOID> nodes;
    for (int i = 0; i < 64; i++) {
        PVOID n = AddVectoredExceptionHandler(0, pass);
        ASSERT_NE(n, nullptr) << i;
        // Keep them all in use, so none is taken again.
        nodes.push_back(n);
    }
    SetLastError(0);
    EXPECT_EQ(AddVectoredExceptionHandler(1, pass), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(RemoveVectoredExceptionHandler(nodes.front()), 1u);
    // A full table accepts a handler again once the head node is free. The new one gets the same
    // node, so the loop below removes it too.
    EXPECT_EQ(AddVectoredExceptionHandler(1, pass), nodes.front());
    for (PVOID n : nodes) RemoveVectoredExceptionHandler(n);
}

TEST(UnhandledFilter, AskedWhenNoHandlerContinues) {
    PVOID node = AddVectoredExceptionHandler(0, pass);
    // Setting a filter returns the one it replaces: null here, and commit_guard when it is cleared
    // below.
    EXPECT_EQ(SetUnhandledExceptionFilter(commit_guard), nullptr);
    g_seen = {};
    fault_once();
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_seen.code, EXCEPTION_ACCESS_VIOLATION);
    EXPECT_EQ(SetUnhandledExceptionFilter(nullptr), commit_guard);
    RemoveVectoredExceptionHandler(node);
}

TEST(UnhandledFilterDeathTest, AFaultNobodyHandlesStillEndsTheProcess) {
    // The threadsafe style runs the test binary again for the child instead of only forking. The
    // handler and filter are installed in that child alone, so the parent has nothing to remove.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            AddVectoredExceptionHandler(0, pass);
            SetUnhandledExceptionFilter(pass);
            void* p = VirtualAlloc(nullptr, kPage, MEM_RESERVE, PAGE_NOACCESS);
            *(volatile uint8_t*)p = 1;
        },
        "");
}

}  // namespace
