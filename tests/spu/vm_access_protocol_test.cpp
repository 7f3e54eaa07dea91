// The guest-store protocol as seen from the lock line: a store into a line
// that an SPU has reserved takes the lock line, stores, notifies, and the
// reservations on the line break, in that order.
#include <functional>
#include <set>
#include <vector>

#include "kit.h"
#include "runtime/core/ppu_resv.h"
#include "runtime/core/vm_access.h"
#include "runtime/spu/spu_lockline.h"
#include "spu_kit.h"

// Stores ask the SPU side about reservation holders, as at start-up.
static const bool s_spu_hooks = (spu_install_vm_hooks(), true);

namespace {

// What the recording seam saw at each step.
struct step {
    int event;
    uint32_t ea;
    const spu_context* holder;
    uint32_t word;         // the guest word at the target, as stored
    uint64_t ppu_resv;     // another thread's PPU reservation on the line
    std::set<const spu_context*> holding;  // SPU holders still valid
};

struct recorder {
    std::vector<step> steps;
    uint32_t target = 0;
    ppu_context* ppu = nullptr;
    std::vector<spu_context*> spus;
};
recorder* s_rec = nullptr;

void record(int event, uint32_t ea, const spu_context* holder) {
    step s{event, ea, holder, 0, __atomic_load_n(&s_rec->ppu->reservation, __ATOMIC_RELAXED), {}};
    if (const uint8_t* p = vm_host_range(s_rec->target & ~3u, 4)) s.word = (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3];
    for (spu_context* c : s_rec->spus)
        if (__atomic_load_n(&c->resv_valid, __ATOMIC_RELAXED)) s.holding.insert(c);
    s_rec->steps.push_back(s);
}

class StoreProtocol : public kt::GuestMemoryTest {
protected:
    static constexpr uint32_t kLine = 0x00400080;
    std::unique_ptr<spu_context> a = kt::new_spu_context(1), b = kt::new_spu_context(2),
                                 neighbour = kt::new_spu_context(3);
    // Registered holders live as long as the process.
    static inline ppu_context ppu{}, ppu_neighbour{};
    recorder rec;

    static void SetUpTestSuite() {
        kt::GuestMemoryTest::SetUpTestSuite();
        ppu_resv_register(&ppu);
        ppu_resv_register(&ppu_neighbour);
    }
    void SetUp() override {
        rec.ppu = &ppu;
        rec.spus = {a.get(), b.get(), neighbour.get()};
    }
    void TearDown() override {
        g_spu_coh_trace = nullptr;
        s_rec = nullptr;
        for (spu_context* c : rec.spus) spu_coh_unregister(c);
    }
    // Fresh reservations: a and b on the line, the neighbours on the next.
    void reserve_all(uint32_t target) {
        for (spu_context* c : rec.spus) c->event_status = 0;
        kt::spu_reserve(a.get(), kLine);
        kt::spu_reserve(b.get(), kLine + 0x40);
        kt::spu_reserve(neighbour.get(), kLine + 0x80);
        __atomic_store_n(&ppu.reservation, (uint64_t)(kLine + 0x7C), __ATOMIC_RELAXED);
        __atomic_store_n(&ppu_neighbour.reservation, (uint64_t)(kLine + 0x80), __ATOMIC_RELAXED);
        rec.steps.clear();
        rec.target = target;
        s_rec = &rec;
        g_spu_coh_trace = record;
    }
    void stop_recording() { g_spu_coh_trace = nullptr; }
};

TEST_F(StoreProtocol, StoreIntoReservedLineLocksStoresNotifiesThenBreaks) {
    struct {
        const char* name;
        std::function<void(uint32_t, uint64_t)> store;
        int width;
    } stores[] = {
        {"vm_write8", [](uint32_t ea, uint64_t v) { vm_write8(ea, v); }, 1},
        {"vm_write16", [](uint32_t ea, uint64_t v) { vm_write16(ea, v); }, 2},
        {"vm_write32", [](uint32_t ea, uint64_t v) { vm_write32(ea, v); }, 4},
        {"vm_write64", [](uint32_t ea, uint64_t v) { vm_write64(ea, v); }, 8},
        {"vm_hle_write8", vm_hle_write8, 1},
        {"vm_hle_write16", vm_hle_write16, 2},
        {"vm_hle_write32", vm_hle_write32, 4},
        {"vm_hle_write64", vm_hle_write64, 8},
    };
    const uint32_t target = kLine + 0x10;
    for (auto& s : stores) {
        SCOPED_TRACE(s.name);
        kt::poke32(target, 0x11111111);
        kt::poke32(target + 4, 0x11111111);
        // The stored bytes, read back as the word at the target.
        const uint64_t value = 0xA1A2A3A4B1B2B3B4ull >> (64 - 8 * s.width);
        const uint32_t word_after = s.width >= 4 ? (uint32_t)(value >> (8 * s.width - 32))
                                                 : (uint32_t)(value << (32 - 8 * s.width)) | (0x11111111u >> (8 * s.width));
        reserve_all(target);
        s.store(target, value);
        stop_recording();

        const std::vector<step>& st = rec.steps;
        ASSERT_EQ(st.size(), 5u);
        const std::set<const spu_context*> both{a.get(), b.get(), neighbour.get()};
        EXPECT_EQ(st[0].event, SPU_COH_LOCK);
        EXPECT_EQ(st[0].word, 0x11111111u) << "stored before the lock line was taken";
        EXPECT_EQ(st[0].holding, both);

        EXPECT_EQ(st[1].event, SPU_COH_NOTIFY);
        EXPECT_EQ(st[1].ea, target);
        EXPECT_EQ(st[1].word, word_after) << "notified before the store";
        EXPECT_EQ(st[1].ppu_resv, kLine + 0x7Cu);
        EXPECT_EQ(st[1].holding, both);

        // PPU reservations break first, then each SPU holder of the line.
        std::set<const spu_context*> broken;
        for (int i = 2; i < 4; i++) {
            EXPECT_EQ(st[i].event, SPU_COH_BREAK);
            EXPECT_EQ(st[i].ppu_resv, PPU_RESV_NONE);
            EXPECT_EQ(st[i].holding.count(st[i].holder), 0u);
            broken.insert(st[i].holder);
        }
        EXPECT_EQ(broken, (std::set<const spu_context*>{a.get(), b.get()}));
        EXPECT_EQ(st[4].event, SPU_COH_UNLOCK);
        EXPECT_EQ(st[4].holding, std::set<const spu_context*>{neighbour.get()});

        EXPECT_EQ(a->event_status, SPU_EVENT_LOST_RESERVATION);
        EXPECT_EQ(b->event_status, SPU_EVENT_LOST_RESERVATION);
        EXPECT_EQ(neighbour->event_status, 0u);
        EXPECT_EQ(ppu_neighbour.reservation, kLine + 0x80u);
        EXPECT_EQ(kt::peek32(target), word_after);
    }
}

TEST_F(StoreProtocol, StoresElsewhereTakeThePlainPath) {
    reserve_all(kLine + 0x100);
    vm_write32(kLine + 0x100, 0x12345678);    // two lines on: nobody reserved it
    vm_hle_write64(kLine - 0x8, 1);           // the line before
    vm_write32(0x0FFC, 1);                    // dropped stores never get that far
    vm_hle_write32(0xFFFFFFFC, 1);
    stop_recording();
    EXPECT_TRUE(rec.steps.empty());
    EXPECT_EQ(kt::peek32(kLine + 0x100), 0x12345678u);
    EXPECT_TRUE(kt::spu_holds(a.get()));
    EXPECT_TRUE(kt::spu_holds(b.get()));
    EXPECT_EQ(ppu.reservation, kLine + 0x7Cu);
}

// A line stays marked once reserved: later stores still lock and notify,
// even with no holder left.
TEST_F(StoreProtocol, LineStaysMarkedAfterItsHoldersAreDone) {
    reserve_all(kLine);
    stop_recording();
    for (spu_context* c : {a.get(), b.get()}) {
        spu_lockline_lock();
        __atomic_store_n(&c->resv_valid, 0u, __ATOMIC_RELAXED);  // used up by its own conditional store
        spu_lockline_unlock();
    }
    rec.steps.clear();
    g_spu_coh_trace = record;
    vm_write32(kLine + 4, 7);
    stop_recording();
    std::vector<int> events;
    for (const step& s : rec.steps) events.push_back(s.event);
    EXPECT_EQ(events, (std::vector<int>{SPU_COH_LOCK, SPU_COH_NOTIFY, SPU_COH_UNLOCK}));
    EXPECT_EQ(a->event_status | b->event_status, 0u);
    EXPECT_EQ(ppu.reservation, PPU_RESV_NONE) << "PPU reservations on the line still break";
}

}  // namespace
