// The lv2 system-call table, its registration and the calls of no family.
#include <cstdlib>
#include <string>
#include <vector>

#include "../lv2/lv2_calls.h"
#include "fresh_process.h"
#include "root/composition_root.h"
#include "runtime/core/hle_registry.h"
#include "runtime/spu/sys_spu.h"

using namespace lv2t;

// The whole runtime, bound together as the runner has it.
static const bool s_composed = (kestrune_compose(), true);

namespace {

// The registrar trace hook is a plain function pointer, so the names it reports collect here.
// Nothing empties the vector, so the order check counts on a single traced registration.
std::vector<std::string> s_order;
void trace(const char* name) { s_order.push_back(name); }

// A handler that fails on every call, used to fill slots when the failure log is tested.
int64_t fails_einval(ppu_context*) { return LV2_EINVAL; }

class SyscallsTest : public KernelTest {};

}  // namespace

TEST_F(SyscallsTest, NumbersAreTheLow32BitsOfR11AndOnlyFilledSlotsRun) {
    Guest g;
    kt::poke32(SCRATCH, 0);
    g.ctx.gpr[4] = SCRATCH;
    // The low 32 bits are 0x19, which is 25; bit 32 must be dropped, or the number would lie far
    // beyond the table.
    g.ctx.gpr[11] = 0x100000019ull;  // slot 25
    EXPECT_EQ(lv2_try_syscall(&g.ctx), 1);
    EXPECT_EQ(g.ctx.gpr[3], 0u);
    EXPECT_EQ(kt::peek32(SCRATCH), 0x00350001u);
    g_lv2_syscalls[600] = nullptr;
    // 1024 is one past slot 1023, and 0x100000400 comes down to 1024 once its high half is
    // dropped. Slot 600 was emptied above.
    for (uint64_t number : {1024ull, 0xFFFFFFFFull, 0x100000400ull, 2ull, 600ull}) {
        // Set again on each pass, so that an unchanged r3 shows this very number wrote no result.
        g.ctx.gpr[3] = 0x1234;
        g.ctx.gpr[11] = number;
        EXPECT_EQ(lv2_try_syscall(&g.ctx), 0) << number;
        EXPECT_EQ(g.ctx.gpr[3], 0x1234u) << number;  // left for the entry's stub path
    }
}

TEST_F(SyscallsTest, ErrorsReachR3SignExtended) {
    Guest g;
    g.ctx.gpr[3] = 77;  // no such mutex
    g.ctx.gpr[11] = 101;
    ASSERT_EQ(lv2_try_syscall(&g.ctx), 1);
    // Bit 31 of 0x80010005 is set, so widening it as a signed value fills the upper half with
    // ones. The whole register is compared, not just its low word.
    EXPECT_EQ(g.ctx.gpr[3], 0xFFFFFFFF80010005ull);
}

TEST_F(SyscallsTest, RegistrarsRunInTheirFixedOrder) {
    // The hook has to be in place before registration and is taken out after it, or later
    // registrations would add to the list.
    g_lv2_registrar_trace = trace;
    lv2_register_all_syscalls(g_lv2_syscalls);
    g_lv2_registrar_trace = nullptr;
    std::vector<std::string> want = {"sys_ppu_thread_init", "sys_mutex_init",   "sys_cond_init",  "sys_semaphore_init",
                                     "sys_rwlock_init",     "sys_timer_init",   "sys_event_init", "sys_memory_init",
                                     "sys_mmapper_init",    "sys_vm_init",      "sys_fs_init",    "sys_rsx_init",
                                     "sys_raw_spu_init"};
    EXPECT_EQ(s_order, want);
    EXPECT_EQ(g_spu_stop_hook, spu_service_stop);
    EXPECT_EQ(g_spu_out_mbox_hook, compat_spu_out_mbox_deliver);
    EXPECT_EQ(g_spu_user_event_hook, spu_deliver_user_event);
    // Slots of each family and of this table.
    struct {
        uint32_t number;
        lv2_syscall_fn fn;
    } slots[] = {{1, sys_process_getpid_handler},    {14, sys_process_is_spu_lock_line_reservation_address},
                 {25, sys_process_get_sdk_version_handler}, {402, sys_tty_read}, {403, sys_tty_write},
                 {988, sys_tty_write},               {540, sys_usbd_receive_event_handler},
                 {872, sys_ss_get_open_psid_handler}, {158, sys_spu_thread_stub}, {192, sys_spu_thread_stub},
                 {193, sys_spu_thread_bind_queue_handler}, {251, sys_spu_thread_group_connect_event_all_threads_handler},
                 {2, lv2_syscall_unimplemented},     {1023, lv2_syscall_unimplemented}};
    // 403 and 988 share one handler, as do 158 and 192. Numbers 2 and 1023 show that an unclaimed
    // slot holds the unimplemented handler, not null.
    for (auto& s : slots) EXPECT_EQ(g_lv2_syscalls[s.number], s.fn) << s.number;
}

TEST_F(SyscallsTest, InitRegistersTheSpuImageFirmwareRows) {
    // Rows may already be in the table, so the new ones are found relative to this count.
    uint32_t before = g_ctx_count;
    lv2_init_syscalls();
    // The raw-SPU registrar's two rows come with the table, the image rows
    // after it.
    ASSERT_EQ(g_ctx_count, before + 4);
    EXPECT_STREQ(g_ctx[before].name, "sys_raw_spu_image_load");
    EXPECT_EQ(g_ctx[before].nid, ps3_compute_nid("sys_raw_spu_image_load"));
    EXPECT_STREQ(g_ctx[before + 1].name, "sys_spu_image_close");
    const ps3_hle_ctx_entry& import = g_ctx[before + 2];
    const ps3_hle_ctx_entry& open = g_ctx[before + 3];
    EXPECT_STREQ(import.name, "sys_spu_image_import");
    EXPECT_EQ(import.nid, 0xEBE5F72Fu);
    EXPECT_STREQ(open.name, "sys_spu_image_open");
    EXPECT_EQ(open.nid, ps3_compute_nid("sys_spu_image_open"));
    // Comparing addresses shows that the lookup by number lands on the row just added, not on
    // another with the same number.
    EXPECT_EQ(ps3_hle_find(0xEBE5F72Fu).ctx, &import);
    // They answer as the SPU image calls do.
    Guest g;
    open.fn(&g.ctx);
    EXPECT_EQ(g.ctx.gpr[3], (uint64_t)sys_spu_image_open_handler(&g.ctx));
}

TEST_F(SyscallsTest, UnimplementedSlotPrintsAndAnswersEnosys) {
    Guest g;
    // The handler is called directly, without the dispatcher, and takes the number for its message
    // from r11: 0x2A is printed as 42 and in hex.
    g.ctx.gpr[11] = 0x2A;
    kt::StdCapture err(2);
    EXPECT_EQ(lv2_syscall_unimplemented(&g.ctx), LV2_ENOSYS);
    EXPECT_EQ(err.take(), "[LV2] unimplemented syscall 42 (0x2A)\n");
}

TEST_F(SyscallsTest, ErrdbgLogsEachFailureOnceAndAtMost64) {
    // The line counts below hold only if no failure was logged earlier in the process.
    KT_NEEDS_FRESH_PROCESS("LV2_ERRDBG");
    kt::set_switch("LV2_ERRDBG", "1");
    // A hundred failing slots, 600 to 699, are more than the 64 lines allowed, so the limit is
    // reached.
    for (uint32_t n = 600; n < 700; n++) g_lv2_syscalls[n] = fails_einval;
    Guest g;
    g.ctx.lr = 0x12345678;
    kt::StdCapture err(2);
    g.sc(600, {1, 2, 3});
    // Other arguments, same call number: no second line may come, since a failure is logged once
    // per number.
    g.sc(600, {4, 5, 6});
    for (uint32_t n = 601; n < 700; n++) g.sc(n);
    std::string out = err.take();
    EXPECT_EQ(out.find("[lv2err] syscall 600(r3=0x00000001 r4=0x00000002 r5=0x00000003) -> 0x80010002 lr=0x12345678\n"),
              0u);
    size_t lines = 0;
    for (char ch : out) lines += ch == '\n';
    // One line each for 600 to 663 makes 64, so 664 is the first number left out.
    EXPECT_EQ(lines, 64u);
    EXPECT_NE(out.find("syscall 663("), std::string::npos);
    EXPECT_EQ(out.find("syscall 664("), std::string::npos);
}

TEST_F(SyscallsTest, SdkVersion) {
    Guest g;
    kt::poke32(SCRATCH, 0xAAAAAAAA);
    EXPECT_EQ(g.sc(25, {0, 0}), E_FAULT);
    EXPECT_EQ(g.sc(25, {0, SCRATCH}), 0u);
    EXPECT_EQ(kt::peek32(SCRATCH), 0x00350001u);
    // The new value counts at the next call in the same process, so the version is not fixed by
    // the first read.
    kt::set_switch("PS3_SDK_VERSION", "0x360001");
    EXPECT_EQ(g.sc(25, {0, SCRATCH}), 0u);
    EXPECT_EQ(kt::peek32(SCRATCH), 0x00360001u);
    kt::set_switch("PS3_SDK_VERSION", "");
    EXPECT_EQ(g.sc(25, {0, SCRATCH}), 0u);
    EXPECT_EQ(kt::peek32(SCRATCH), 0x00350001u);
}

// A version that is not a number, or not one of 32 bits, gives the default
// and one line, not 0 or a truncated value.
TEST_F(SyscallsTest, MalformedSdkVersionIsRefused) {
    KT_NEEDS_FRESH_PROCESS("the refusal line of PS3_SDK_VERSION");
    Guest g;
    kt::set_switch("PS3_SDK_VERSION", "zz");
    kt::StdCapture err(2);
    // Both calls must give the default, but the refusal is printed only once. The scratch word is
    // refilled each time so that the second answer is proved too.
    for (int i = 0; i < 2; i++) {
        kt::poke32(SCRATCH, 0xAAAAAAAA);
        EXPECT_EQ(g.sc(25, {0, SCRATCH}), 0u);
        EXPECT_EQ(kt::peek32(SCRATCH), 0x00350001u);
    }
    EXPECT_EQ(err.take(), "[switch] PS3_SDK_VERSION='zz' is not a number; the default is used\n");
}

TEST_F(SyscallsTest, SdkVersionBeyond32BitsIsRefused) {
    KT_NEEDS_FRESH_PROCESS("the refusal line of PS3_SDK_VERSION");
    Guest g;
    // This needs 33 bits. Cut to 32 it would read 0x00360001, a believable version, so the default
    // shows that nothing was truncated.
    kt::set_switch("PS3_SDK_VERSION", "0x100360001");
    kt::StdCapture err(2);
    EXPECT_EQ(g.sc(25, {0, SCRATCH}), 0u);
    EXPECT_EQ(kt::peek32(SCRATCH), 0x00350001u);
    EXPECT_EQ(err.take(), "[switch] PS3_SDK_VERSION='0x100360001' does not fit 32 bits; the default is used\n");
}

TEST_F(SyscallsTest, OpenPsid) {
    Guest g;
    struct {
        const char* value;
        // The four words expected in guest memory, one for each group of eight characters.
        uint32_t w[4];
    } cases[] = {
        {"0123456789abcdef0123456789ABCDEF", {0x01234567, 0x89ABCDEF, 0x01234567, 0x89ABCDEF}},
        {"0123456789abcdef0123456789ABCDE", {0, 0, 0, 0}},  // 31 characters, no relay identity
        {"12zz5678000000010000000200000003", {0x12, 1, 2, 3}},  // each part stops at a non-digit
        {"0x12345600000001000000020000000399", {0, 1, 2, 3}},
    };
    // In the last case the first group, 0x123456, stops at the x and gives 0, and the two
    // characters after the 32nd are ignored.
    for (auto& k : cases) {
        kt::set_switch("PS3_OPEN_PSID", k.value);
        // All 16 bytes start as ones, so the zeros expected for the short value must really be
        // written.
        kt::poke64(SCRATCH, ~0ull);
        kt::poke64(SCRATCH + 8, ~0ull);
        EXPECT_EQ(g.sc(872, {SCRATCH}), 0u);
        for (int i = 0; i < 4; i++) EXPECT_EQ(kt::peek32(SCRATCH + 4 * i), k.w[i]) << k.value << " word " << i;
    }
    EXPECT_EQ(g.sc(872, {0}), 0u);
}

TEST_F(SyscallsTest, SmallProcessAndDeviceCalls) {
    Guest g;
    EXPECT_EQ(g.sc(1), 1001u);
    struct {
        uint32_t ea;
        uint64_t flags, want;
    } lines[] = {{0x00010000, 1, 0}, {0xD0001000, 1, 0x80010009}, {0xF0000000, 2, 0}, {0xF0000000, 3, 0x80010009},
                 {0x40000000, 1, 0x80010002}, {0x00010000, 0, 0x80010002}};
    // The answer hangs on address and flags together: 0xF0000000 passes with 2 but not with 3, and
    // 0x00010000 passes with 1 but not with 0.
    for (auto& k : lines) EXPECT_EQ(g.sc(14, {k.ea, k.flags}), (uint32_t)k.want) << std::hex << k.ea;
    kt::poke32(SCRATCH, 7);
    EXPECT_EQ(g.sc(402, {0, 0, 16, SCRATCH}), 0u);
    EXPECT_EQ(kt::peek32(SCRATCH), 0u);
    for (int i = 0; i < 3; i++) kt::poke64(SCRATCH + 8 * i, ~0ull);
    EXPECT_EQ(g.sc(540, {1, SCRATCH, 0, SCRATCH + 16}), 0u);
    EXPECT_EQ(kt::peek64(SCRATCH), 0u);
    // The third argument is 0, so no write belongs to it. The untouched middle word also shows
    // that the write at SCRATCH is no wider than 8 bytes.
    EXPECT_EQ(kt::peek64(SCRATCH + 8), ~0ull);
    EXPECT_EQ(kt::peek64(SCRATCH + 16), 0u);
}

TEST_F(SyscallsTest, TtyWriteHandlerStaysInsideGuestMemory) {
    Guest g;
    kt::poke_bytes(SCRATCH + 0x100, "hello", 5);
    kt::StdCapture out(1);
    EXPECT_EQ(g.sc(403, {1, SCRATCH + 0x100, 5, SCRATCH}), 0u);
    EXPECT_EQ(g.sc(403, {1, 0xDFFFFFFE, 20000, SCRATCH + 4}), 0u);  // runs past the end: 2 bytes
    EXPECT_EQ(g.sc(403, {1, 0xFFFFFFF0ull, 8, 0}), 0u);
    // 5 bytes of the first call, 2 of the second and none of the third, whose address lies outside
    // guest memory.
    EXPECT_EQ(out.take().size(), 7u);
    EXPECT_EQ(kt::peek32(SCRATCH), 5u);
    // The guest is told the length it asked for, 20000, though only 2 bytes were printed.
    EXPECT_EQ(kt::peek32(SCRATCH + 4), 20000u);
}

TEST(SyscallsDeathTest, ProcessExitEndsTheProcessWithItsCode) {
    // In this style the child runs the test binary anew instead of going on from a fork, which
    // matters when threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // With no fixture here, the child sets up guest memory and the table itself before the call.
    // The first 3 is the call number, the one in braces the exit code.
    EXPECT_EXIT(
        {
            kt::guest_memory_init();
            lv2_register_all_syscalls(g_lv2_syscalls);
            Guest g;
            g.sc(3, {3});
        },
        ::testing::ExitedWithCode(3), "");
}
