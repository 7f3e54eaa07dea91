// What the FIFO walker's tests share: the library brought up with a command
// context over a 1 MiB IO region, a state record that records the methods
// it is given, and a virtual clock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <utility>
#include <vector>

#include "gcm_stream.h"
#include "kit.h"
#include "runtime/hle/gcm/cellGcmSys.h"
#include "runtime/lv2/sysPrxForUser.h"

uint64_t cellGcmSetFlipHandler(PS3_HLE_PARAMS);
uint64_t cellGcmSetVBlankHandler(PS3_HLE_PARAMS);
uint64_t cellGcmSetUserHandler(PS3_HLE_PARAMS);

namespace gcmkit {

constexpr uint32_t IO_ADDR = 0x30000000;  // IO offset 0
constexpr uint32_t INJECT = 0x20000000;
constexpr uint32_t CTRL_PUT = INJECT + 0x2000, CTRL_GET = INJECT + 0x2004, CTRL_REF = INJECT + 0x2008;
constexpr uint32_t HEAP = 0x0A400000;  // the test's guest allocator

// Methods the walker handed to the state record, in order.
struct recorder {
    std::vector<std::pair<uint32_t, uint32_t>> methods;
    uint32_t inits = 0;
    bool keep = true;  // false: count only
    uint64_t count = 0;
    // Values given to one method.
    std::vector<uint32_t> values_of(uint32_t m) const {
        std::vector<uint32_t> v;
        for (auto& p : methods)
            if (p.first == m) v.push_back(p.second);
        return v;
    }
};

inline recorder& rec() {
    static recorder r;
    return r;
}

inline const gcm_state_hooks* recording_state() {
    static const gcm_state_hooks h = {
        &rec(),
        [](void* u) { static_cast<recorder*>(u)->inits++; },
        [](void* u, uint32_t m, uint32_t v) {
            auto* r = static_cast<recorder*>(u);
            r->count++;
            if (r->keep) r->methods.push_back({m, v});
            return 0;
        },
        [](void* u, uint32_t m, const uint32_t* w, uint32_t n, int inc) {
            auto* r = static_cast<recorder*>(u);
            r->count += n;
            if (r->keep)
                for (uint32_t i = 0; i < n; i++) r->methods.push_back({inc ? m + 4 * i : m, vm_bswap32(w[i])});
        },
        [](void*, uint32_t, const uint32_t*, uint32_t) { return 0; },
    };
    return &h;
}

// A clock that moves only when told (and by the recycle's sleeps).
struct virtual_clock {
    std::atomic<uint64_t> ns{1000000000ull};
    std::atomic<uint64_t> sleeps{0};
    void advance_us(uint64_t us) { ns.fetch_add(us * 1000); }
    void advance_ms(uint64_t ms) { ns.fetch_add(ms * 1000000); }
};

inline virtual_clock& vclock() {
    static virtual_clock c;
    return c;
}

inline const gcm_fifo_clock* virtual_fifo_clock() {
    static const gcm_fifo_clock c = {
        &vclock(),
        [](void* u) { return static_cast<virtual_clock*>(u)->ns.load(); },
        [](void* u, uint32_t ms) {
            auto* c = static_cast<virtual_clock*>(u);
            c->sleeps.fetch_add(1);
            c->ns.fetch_add(ms * 1000000ull);
        },
    };
    return &c;
}

inline uint32_t s_heap_next = HEAP;
inline uint32_t guest_alloc(uint32_t size, uint32_t align) {
    s_heap_next = (s_heap_next + align - 1) & ~(align - 1);
    uint32_t a = s_heap_next;
    s_heap_next += size;
    return a;
}
inline void guest_store(uint32_t ea, uint32_t v) { kt::poke32(ea, v); }

// Ends the library a test brought up: no handler outlives the test's
// callbacks, nothing stays pending, the guest allocator starts afresh.
inline void end_library() {
    kt::StdCapture quiet(1);
    for (auto set : {cellGcmSetFlipHandler, cellGcmSetVBlankHandler, cellGcmSetUserHandler})
        set(0, 0, 0, 0, 0, 0, 0, 0);
    ppu_gcm_pump();
    cellGcm_take_flip_pending();
    cellGcmTerminate(0, 0, 0, 0, 0, 0, 0, 0);
    gcm_guest_alloc_reset();
}

class FifoTest : public kt::GuestMemoryTest {
protected:
    void SetUp() override {
        rec() = recorder{};
        s_heap_next = HEAP;
        // The IO memory as a new run finds it: no command an earlier test
        // wrote is there for a resync's fence rescue to find.
        static const std::vector<uint8_t> k_zero_io(0x100000);
        kt::poke_bytes(IO_ADDR, k_zero_io.data(), k_zero_io.size());
        vclock().advance_ms(1000);  // time goes on between tests
        vclock().sleeps.store(0);
        gcm_state_install(recording_state());
        gcm_fifo_clock_install(virtual_fifo_clock());
        ctx_ = cellGcmSetupContext(HEAP + 0x1000 - 4, 0x10000, 0x100000, IO_ADDR, guest_alloc, guest_store);
        ASSERT_NE(ctx_, 0u);
        ASSERT_EQ(cellGcmSetDisplayBuffer(0, 0, 5120, 1280, 720, 0, 0, 0), 0u);
        ASSERT_EQ(cellGcmSetDisplayBuffer(1, 0x400000, 5120, 1280, 720, 0, 0, 0), 0u);
    }
    void TearDown() override {
        end_library();
        gcm_state_install(nullptr);
        gcm_fifo_clock_install(nullptr);
    }
    // A stream from the walker's read position.
    kt::GcmStream stream() const { return kt::GcmStream(IO_ADDR, gcm_fifo_get_offset()); }
    static uint32_t get() { return kt::peek32(CTRL_GET); }
    static void pass() { cellGcm_rsx_process_fifo(); }
    static void sync_pass() { cellGcm_rsx_process_fifo_sync(); }
    uint32_t ctx_ = 0;
};

}  // namespace gcmkit
