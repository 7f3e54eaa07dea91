// Interrupt tags and interrupt threads: the two record tables.
#include <string>

#include "kit.h"
#include "runtime/lv2/sys_interrupt.h"

namespace {

constexpr uint32_t OUT = 0x01000000;

// Tag creation stores the new tag at the guest address out and returns only a status, so tests
// read the tag back with peek32.
uint64_t tag_create(uint32_t out = OUT, uint32_t cls = 2) {
    return sys_interrupt_tag_create(out, 0, cls, 0, 0, 0, 0, 0);
}
uint64_t tag_destroy(uint64_t tag) { return sys_interrupt_tag_destroy(tag, 0, 0, 0, 0, 0, 0, 0); }
uint64_t establish(uint32_t tag, uint32_t out = OUT, uint64_t thread = 5, uint64_t arg = 6) {
    return sys_interrupt_thread_establish(out, tag, thread, arg, 0, 0, 0, 0);
}
uint64_t disestablish(uint64_t handle) { return sys_interrupt_thread_disestablish(handle, 0, 0, 0, 0, 0, 0, 0); }

// Each test gives back the tags and the interrupt threads it left.
class Interrupts : public kt::GuestMemoryTest {
protected:
    // Sweeps every possible id instead of tracking what a test left: unused ids are merely
    // refused. There are 32 tags but only 16 thread handles, so the upper half of the disestablish
    // calls finds nothing. The capture keeps the log lines of the sweep out of the test output.
    void TearDown() override {
        kt::StdCapture quiet(1);
        for (uint64_t i = 0; i < 32; i++) {
            disestablish(i);
            tag_destroy(i);
        }
    }
};

TEST_F(Interrupts, TagsAreHandedOutLowestFirstAndReused) {
    kt::StdCapture out(1);
    EXPECT_EQ(tag_create(OUT, 7), 0u);
    EXPECT_EQ(kt::peek32(OUT), 0u);
    // Tag 0 is still in use, so the lowest free one is 1.
    EXPECT_EQ(tag_create(OUT + 4), 0u);
    EXPECT_EQ(kt::peek32(OUT + 4), 1u);
    EXPECT_EQ(tag_destroy(0), 0u);
    EXPECT_EQ(tag_destroy(0), SYS_INTR_ENOENT);
    EXPECT_EQ(tag_destroy(32), SYS_INTR_ENOENT);
    EXPECT_EQ(tag_destroy(0x100000000ull), SYS_INTR_ENOENT);  // compared as 32-bit: tag 0, not in use
    // Tag 1 is still taken, and the freed tag 0 is handed out again before the unused tag 2.
    EXPECT_EQ(tag_create(OUT + 8), 0u);
    EXPECT_EQ(kt::peek32(OUT + 8), 0u);
    // Refused destroys are logged too, and the 64-bit argument 0x100000000 shows up as 0, already
    // cut to 32 bits.
    EXPECT_EQ(out.take(),
              "[sys_interrupt] tag_create(class=7)\n[sys_interrupt] tag_create(class=2)\n"
              "[sys_interrupt] tag_destroy(0)\n[sys_interrupt] tag_destroy(0)\n"
              "[sys_interrupt] tag_destroy(32)\n[sys_interrupt] tag_destroy(0)\n"
              "[sys_interrupt] tag_create(class=2)\n");
}

TEST_F(Interrupts, TablesFillAndRefuseFurtherEntries) {
    kt::StdCapture out(1);
    for (uint32_t i = 0; i < 32; i++) ASSERT_EQ(tag_create(OUT + 4 * i), 0u);
    // A marker value: the refused create must not write to its out address.
    kt::poke32(OUT + 0x100, 0xAAAAAAAA);
    EXPECT_EQ(tag_create(OUT + 0x100), SYS_INTR_EFULL);
    EXPECT_EQ(kt::peek32(OUT + 0x100), 0xAAAAAAAAu);
    // All sixteen threads go on tag 3, so one tag may carry many threads, and it is the thread
    // table that runs out. Handles count up from 0 separately from the tags.
    for (uint32_t i = 0; i < 16; i++) {
        ASSERT_EQ(establish(3, OUT + 0x200 + 4 * i), 0u);
        EXPECT_EQ(kt::peek32(OUT + 0x200 + 4 * i), i);
    }
    EXPECT_EQ(establish(3, OUT + 0x300), SYS_INTR_EFULL);
    // Frees a handle in the middle of the full table; the establish below can only succeed by
    // taking that same handle 4.
    EXPECT_EQ(disestablish(4), 0u);
    EXPECT_EQ(disestablish(4), SYS_INTR_ENOENT);
    EXPECT_EQ(disestablish(16), SYS_INTR_ENOENT);
    EXPECT_EQ(establish(3, OUT + 0x300), 0u);
    EXPECT_EQ(kt::peek32(OUT + 0x300), 4u);
    out.take();
}

TEST_F(Interrupts, NullOutAddressesAndDeadTagsAreRefusedWithoutTakingEntries) {
    kt::StdCapture out(1);
    EXPECT_EQ(tag_create(0), SYS_INTR_ENULL);
    EXPECT_EQ(tag_create(OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), 0u);  // the refused create took nothing
    // Tag 0 is alive here, so the refusal comes from the null out address alone.
    EXPECT_EQ(establish(0, 0), SYS_INTR_ENULL);
    // Tag 1 is within the table but not created, and 32 is one past its end; both get the same
    // answer.
    EXPECT_EQ(establish(1), SYS_INTR_ENOENT);
    EXPECT_EQ(establish(32), SYS_INTR_ENOENT);
    // Handle 0 shows that the three refused establishes took no thread entry.
    EXPECT_EQ(establish(0, OUT + 4), 0u);
    EXPECT_EQ(kt::peek32(OUT + 4), 0u);
    // Destroying a tag leaves the threads established on it alone.
    EXPECT_EQ(tag_destroy(0), 0u);
    EXPECT_EQ(establish(0, OUT + 8), SYS_INTR_ENOENT);
    // The handle outlives its tag and can still be given back afterwards.
    EXPECT_EQ(disestablish(0), 0u);
    EXPECT_EQ(sys_interrupt_thread_eoi(0, 0, 0, 0, 0, 0, 0, 0), 0u);
    // Refused calls log their line as well, while the eoi call leaves none.
    EXPECT_EQ(out.take(),
              "[sys_interrupt] tag_create(class=2)\n[sys_interrupt] tag_create(class=2)\n"
              "[sys_interrupt] thread_establish(tag=0)\n[sys_interrupt] thread_establish(tag=1)\n"
              "[sys_interrupt] thread_establish(tag=32)\n[sys_interrupt] thread_establish(tag=0)\n"
              "[sys_interrupt] tag_destroy(0)\n[sys_interrupt] thread_establish(tag=0)\n"
              "[sys_interrupt] thread_disestablish(0)\n");
}

}  // namespace
