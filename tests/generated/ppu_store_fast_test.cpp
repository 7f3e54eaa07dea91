// A generated store through the window (inline when its page's fast state
// allows, else the access function) leaves exactly what the access function
// leaves: the bytes, the stamps, the reports, the lock-line steps and the
// page's fast state, for each step of the store protocol that can catch a
// store. Each case runs once per path, on two addresses alike in every
// respect the protocol looks at, from the same arranged state.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "generated/ppu/ppu_recomp.h"
#include "kit.h"
#include "runtime/core/vm_lockline.h"
#include "runtime/core/vm_stamp.h"

namespace {

std::vector<int> s_coh_events;
void record(int event, uint32_t, const spu_context*) { s_coh_events.push_back(event); }

// A reservation as the SPU side takes it, seen from the core: the line's
// bit, then the page's fast state cleared.
void reserve_line(uint32_t ea) {
    const spu_coh_slot s = spu_coh_slot_of(ea);
    __atomic_store_n(&s_coh_armed, (uint8_t)1, __ATOMIC_SEQ_CST);
    __atomic_store_n(&s_coh_bitmap[s.byte], (uint8_t)(s_coh_bitmap[s.byte] | s.mask), __ATOMIC_SEQ_CST);
    vm_page_fast_forget(ea);
}

// A store to another word of the page: the full path sets its fast state.
void warm(uint32_t ea) { vm_write64((ea & ~0xFFFu) + 0x800, 0); }

enum fast_state { FAST_NONE, FAST_CURRENT, FAST_STALE };

struct outcome {
    std::string bytes;          // around the store, "-" outside guest memory
    bool stamped[2];            // first and last page at the current generation
    fast_state fast;
    std::string report;         // standard error, the EA written as "EA"
    std::vector<int> coh;       // lock-line steps
    bool operator==(const outcome&) const = default;
};

std::ostream& operator<<(std::ostream& o, const outcome& r) {
    o << "stamped " << r.stamped[0] << r.stamped[1] << ", fast " << r.fast << ", " << r.coh.size()
      << " lock-line steps, report \"" << r.report << "\", bytes";
    for (unsigned char c : r.bytes) o << ' ' << std::hex << (int)c << std::dec;
    return o;
}

void store(bool generated, unsigned width, uint64_t ea, uint64_t v) {
    if (generated) {
        const vm_window w = vm_window_now();
        switch (width) {
        case 1: vm_write8_w(w, ea, v); break;
        case 2: vm_write16_w(w, ea, v); break;
        case 4: vm_write32_w(w, ea, v); break;
        default: vm_write64_w(w, ea, v); break;
        }
        return;
    }
    switch (width) {
    case 1: vm_write8(ea, v); break;
    case 2: vm_write16(ea, v); break;
    case 4: vm_write32(ea, v); break;
    default: vm_write64(ea, v); break;
    }
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
    return s;
}

struct store_case {
    const char* name;
    uint64_t ea[2];  // the generated path's, the access function's
    std::function<void(uint32_t ea)> arrange;
    std::function<void()> restore = [] {};
};

outcome run(const store_case& c, bool generated, unsigned width) {
    const uint64_t ea64 = c.ea[generated ? 0 : 1];
    const uint32_t ea = (uint32_t)ea64;
    for (uint32_t a = (ea & ~0xFFFu) - 16; a < (ea & ~0xFFFu) + 0x1010; a += 8)
        if (vm_host_range(a, 8) && a >= 0x10000) kt::poke64(a, 0x1111111111111111ull);
    c.arrange(ea);
    const uint64_t value = 0xA1A2A3A4B1B2B3B4ull >> (64 - 8 * width);
    s_coh_events.clear();
    g_spu_coh_trace = record;
    kt::StdCapture err(2);
    store(generated, width, ea64, value);
    outcome r;
    r.report = err.take();
    g_spu_coh_trace = nullptr;
    r.coh = s_coh_events;
    c.restore();
    const uint64_t g = __atomic_load_n(&g_guest_gen, __ATOMIC_RELAXED);
    const uint32_t last = ea + width - 1;
    r.stamped[0] = g_guest_page_gen[ea >> 12] >= g;
    r.stamped[1] = g_guest_page_gen[last >> 12] >= g;
    const uint64_t f = g_vm_page_fast[ea >> 12];
    r.fast = f == 0 ? FAST_NONE : f == g ? FAST_CURRENT : FAST_STALE;
    r.bytes = vm_host_range(ea - 8, 24) ? kt::peek_bytes(ea - 8, 24) : std::string("-");
    char hex[16];
    snprintf(hex, sizeof hex, "0x%08X", ea);
    r.report = replace_all(r.report, hex, "EA");
    return r;
}

class StoreFastPath : public kt::GuestMemoryTest {
protected:
    void TearDown() override {
        ppu_vm_size = 0xE0000000u;
        vm_inline_ok = 1;
    }
};

TEST_F(StoreFastPath, LeavesWhatTheAccessFunctionLeaves) {
    ppu_vm_size = 0xE0000000u;
    auto nothing = [](uint32_t) {};
    // A bound set at this offset into the store's page, after warming it.
    auto bound_at = [](uint32_t offset) {
        return [offset](uint32_t ea) {
            warm(ea);
            ppu_vm_size = (ea & ~0xFFFu) + offset;
        };
    };
    auto unbound = [] { ppu_vm_size = 0xE0000000u; };
    const store_case cases[] = {
        {"a warm page", {0x00410100, 0x00420100}, warm},
        {"a generation taken since the page was warmed",
         {0x00430100, 0x00440100},
         [](uint32_t ea) {
             warm(ea);
             vm_stamp_take();
         }},
        {"a page never stored to", {0x00450100, 0x00460100}, nothing},
        {"a store across a page end",
         {0x00470FFC, 0x00480FFC},
         [](uint32_t ea) {
             warm(ea);
             warm(ea + 0x1000);
         }},
        {"a misaligned store inside a page", {0x00530103, 0x00540103}, warm},
        {"the last doubleword below a bound", {0x00550100, 0x00560100}, bound_at(0x108), unbound},
        {"a bound inside the doubleword", {0x00570100, 0x00580100}, bound_at(0x104), unbound},
        {"a bound inside the word", {0x00590100, 0x005A0100}, bound_at(0x102), unbound},
        {"local memory", {0xC0010100, 0xC0020100}, warm},
        {"an SPU reservation on the store's line",
         {0x00490100, 0x004A0100},
         [](uint32_t ea) {
             warm(ea);
             reserve_line(ea);
         }},
        {"an SPU reservation on another line of the page",
         {0x004B0100, 0x004C0100},
         [](uint32_t ea) {
             warm(ea);
             reserve_line(ea + 0x400);
         }},
        {"a diagnostic step in force",
         {0x004D0100, 0x004E0100},
         [](uint32_t ea) {
             warm(ea);
             vm_store_steps_set(VM_STORE_STEP_SWEEP, true);
         },
         [] { vm_store_steps_set(VM_STORE_STEP_SWEEP, false); }},
        {"below the inline window, above the null page", {0x00008100, 0x00009100}, warm},
        {"the null page", {0x00000100, 0x00000100}, nothing},
        {"a warm page outside a bound set since",
         {0x30010100, 0x30010100},
         [](uint32_t ea) {
             ppu_vm_size = 0xE0000000u;
             warm(ea);
             ppu_vm_size = 0x20000000u;
         },
         [] { ppu_vm_size = 0xE0000000u; }},
        {"an EA with its upper half set", {0x1004F0100ull, 0x100500100ull}, warm},
        {"inline loads switched off",
         {0x00510100, 0x00520100},
         [](uint32_t ea) {
             warm(ea);
             vm_inline_ok = 0;
         },
         [] { vm_inline_ok = 1; }},
        {"the raw-SPU windows", {0xE0140000, 0xE0140000}, nothing},
    };
    for (const store_case& c : cases)
        for (unsigned width : {1u, 2u, 4u, 8u}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(width) + " bytes");
            const outcome g = run(c, true, width);
            const outcome f = run(c, false, width);
            EXPECT_EQ(g, f);
        }
}

// Where the fast state lets a store skip the protocol, and where it does
// not: the answers of the test the inline path makes.
TEST_F(StoreFastPath, FastStateHoldsOnlyWhereAStoreNeedsNothingButTheStore) {
    ppu_vm_size = 0xE0000000u;
    auto fast = [](uint32_t ea, uint32_t width) {
        return width == 4 ? vm_store_fast<uint32_t>(vm_base + ea, ea, 7) : vm_store_fast<uint64_t>(vm_base + ea, ea, 7);
    };
    EXPECT_FALSE(fast(0x00610100, 4)) << "a page never stored to";
    warm(0x00610100);
    EXPECT_TRUE(fast(0x00610100, 4));
    EXPECT_TRUE(fast(0x00610FF8, 8)) << "the page's last doubleword";
    EXPECT_FALSE(fast(0x00610FFC, 8)) << "across the page end";
    vm_stamp_take();
    EXPECT_TRUE(fast(0x00610100, 4)) << "a stale generation still allows the store";
    EXPECT_EQ(g_vm_page_fast[0x610], __atomic_load_n(&g_guest_gen, __ATOMIC_RELAXED)) << "and renews the state";
    EXPECT_GE(g_guest_page_gen[0x610], __atomic_load_n(&g_guest_gen, __ATOMIC_RELAXED));

    reserve_line(0x00610F80);
    EXPECT_FALSE(fast(0x00610100, 4)) << "a reservation anywhere in the page";
    warm(0x00610100);
    EXPECT_EQ(g_vm_page_fast[0x610], 0u) << "a page with a reserved line never becomes fast again";

    warm(0x00620100);
    vm_store_steps_set(VM_STORE_STEP_WATCH, true);
    EXPECT_FALSE(fast(0x00620100, 4)) << "a diagnostic step clears every page";
    warm(0x00620100);
    EXPECT_EQ(g_vm_page_fast[0x620], 0u) << "and none is set while it is in force";
    vm_store_steps_set(VM_STORE_STEP_WATCH, false);
    warm(0x00620100);
    EXPECT_TRUE(fast(0x00620100, 4));

    warm(0xC0030100);
    EXPECT_FALSE(fast(0xC0030100, 4)) << "local memory keeps stamps per line";
    warm(0x00000800);
    EXPECT_EQ(g_vm_page_fast[0], 0u) << "the null page";
}

}  // namespace
