// The system library's start-up registration: its rows, their NIDs and
// labels, and where the neighbouring registrars are called.
#include <string>
#include <vector>

#include "fresh_process.h"
#include "kit.h"
#include "root/composition_root.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/ppu_functions.h"
#include "runtime/hle/gcm/cellGcmSys.h"
#include "runtime/hle/net/sys_net.h"
#include "runtime/lv2/lv2_syscalls.h"
#include "runtime/lv2/sysPrxForUser.h"
#include "runtime/lv2/sys_lwmutex.h"

// The whole runtime, bound together as the runner has it.
static const bool s_composed = (kestrune_compose(), true);

namespace {

// One call of a neighbouring registrar as the hook saw it. The row count fixes where the call
// falls between rows of the table.
struct event {
    std::string registrar;
    uint32_t rows_before;
};
// Cleared in SetUp, so it holds the calls of the current test alone.
std::vector<event> g_events;

// Goes into g_sysprx_register_hook. It reads the live g_ctx_count at the moment of the call, so a
// registrar called once two rows stand in the table is stored with 2.
void record(const char* registrar) { g_events.push_back({registrar, g_ctx_count}); }

// Each test registers into empty tables and leaves them empty.
class SysPrxRegister : public ::testing::Test {
protected:
    void SetUp() override {
        ps3_hle_reset();
        g_events.clear();
    }
    // The hook is a global that outlives the fixture. Left set, it would go on adding events
    // during a later test's registration.
    void TearDown() override {
        g_sysprx_register_hook = nullptr;
        ps3_hle_reset();
    }
};

// An expected table row. A row with a literal NID is checked against that number and its label is
// not hashed; a row with 0 is checked against ps3_compute_nid of its label.
struct row {
    uint32_t nid;  // 0: the NID of the label
    const char* label;
    ps3_hle_ctx_fn fn;
};

// The rows after the neighbours, in order.
const row k_after[] = {
    {0x6005CDE1, "_sys_net_errno_loc", hle_net_errno_loc},
    {0x1F953B9F, "sys_net_bnet_recvfrom", hle_net_wouldblock},
    {0xFBA04F37, "sys_net_bnet_recv", hle_net_wouldblock},
    {0xC9D09C34, "sys_net_bnet_recvmsg", hle_net_wouldblock},
    {0x051EE3EE, "sys_net_bnet_poll", hle_net_poll},
    {0x3F09E20A, "sys_net_bnet_select", hle_net_select},
    {0x139A9E9B, "netInitializeNetworkEx", hle_net_zero},
    {0x9C056962, "netSocket", hle_net_socket},
    {0xB0A59804, "netBind", hle_net_zero},
    {0x88F03575, "netSetSockOpt", hle_net_zero},
    {0x9647570B, "netSendTo", hle_net_sendto},
    {0x6DB6E8CD, "netClose", hle_net_zero},
    {0x71F4C717, "netGetHostByName", hle_net_zero},
    {0xB68D5625, "netFinalizeNetwork", hle_net_zero},
    {0xFDB8F926, "netFreethreadContext", hle_net_zero},
    {0, "sys_initialize_tls", sys_initialize_tls},
    {0, "sys_time_get_system_time", sys_time_get_system_time},
    {0, "sys_process_is_stack", sys_process_is_stack},
    {0, "_sys_process_atexitspawn", crt_ok},
    {0, "_sys_process_at_Exitspawn", crt_ok},
    {0x2F85C0EF, "sys_lwmutex_create", sys_lwmutex_create},
    {0xC3476D0C, "sys_lwmutex_destroy", sys_lwmutex_destroy_counted},
    {0x1573DC3F, "sys_lwmutex_lock", sys_lwmutex_lock},
    {0x1BC200F4, "sys_lwmutex_unlock", sys_lwmutex_unlock},
    {0xAEB78725, "sys_lwmutex_trylock", sys_lwmutex_trylock},
    {0, "sys_spinlock_initialize", sys_spinlock_initialize},
    {0, "sys_spinlock_lock", sys_spinlock_lock},
    {0, "sys_spinlock_trylock", sys_spinlock_trylock},
    {0, "sys_spinlock_unlock", sys_spinlock_unlock},
    {0xDA0EB71A, "sys_lwcond_create", sys_lwcond_create},
    {0x1C9A942C, "sys_lwcond_destroy", sys_lwcond_destroy},
    {0xEF87A695, "sys_lwcond_signal", sys_lwcond_signal},
    {0xE9A1BD84, "sys_lwcond_signal_all", sys_lwcond_signal_all},
    {0, "sys_lwcond_signal_to", sys_lwcond_signal_to},
    {0x2A6D9D51, "sys_lwcond_wait", sys_lwcond_wait},
    {0, "sys_ppu_thread_get_id", sys_ppu_thread_get_id},
    {0, "sys_ppu_thread_create", hle_ppu_thread_create},
    {0, "sys_ppu_thread_exit", hle_ppu_thread_exit},
    {0, "sys_mmapper_allocate_memory", hle_sys_mmapper_allocate_memory},
    {0, "sys_mmapper_allocate_memory_from_container", hle_sys_mmapper_allocate_memory_from_container},
    {0, "sys_mmapper_map_memory", crt_ok},
    {0, "sys_mmapper_unmap_memory", crt_ok},
    {0, "sys_mmapper_free_memory", crt_ok},
};

// Scans by label, not by NID, and returns the lowest matching index. A result of ~0u means no such
// row, so callers must test for it before indexing g_ctx.
uint32_t find_row(const char* label) {
    for (uint32_t i = 0; i < g_ctx_count; i++)
        if (std::string(g_ctx[i].name) == label) return i;
    return ~0u;
}

// Checks the table in three stretches: two fixed rows, then whatever the neighbours add, whose
// number is left open, then exactly the rows of k_after up to the end of the table.
TEST_F(SysPrxRegister, RowsAndNeighboursComeInTheirFixedOrder) {
    g_sysprx_register_hook = record;
    ppu_sysprx_register();
    g_sysprx_register_hook = nullptr;

    // Fatal on failure, because the next checks read g_ctx[0] and g_ctx[1].
    ASSERT_GE(g_ctx_count, 2u);
    EXPECT_EQ(g_ctx[0].nid, 0x15BAE46Bu);
    EXPECT_STREQ(g_ctx[0].name, "_cellGcmInitBody");
    EXPECT_EQ(g_ctx[0].fn, hle_cellGcmInitBody);
    EXPECT_EQ(g_ctx[1].nid, 0xEBE5F72Fu);
    EXPECT_STREQ(g_ctx[1].name, "_sys_spu_image_import");
    EXPECT_EQ(g_ctx[1].fn, hle_sys_spu_image_import);

    // Without PS3_NET_ONLINE the host sockets are not registered.
    ASSERT_EQ(g_events.size(), 3u);
    EXPECT_EQ(g_events[0].registrar, "np_score_register_ctx");
    EXPECT_EQ(g_events[0].rows_before, 2u);
    EXPECT_EQ(g_events[1].registrar, "cellSaveData_register_ctx_handlers");
    EXPECT_EQ(g_events[2].registrar, "avconf_register_ctx");
    // Only a count that falls is refused. A neighbour that adds no row leaves two equal counts,
    // and that passes.
    for (size_t i = 1; i < g_events.size(); i++) EXPECT_GE(g_events[i].rows_before, g_events[i - 1].rows_before);

    uint32_t first = find_row("_sys_net_errno_loc");
    ASSERT_NE(first, ~0u);
    // The last count was taken before avconf_register_ctx added its own rows, so the first row of
    // k_after may stand at that index or later.
    EXPECT_GE(first, g_events[2].rows_before);
    const uint32_t n = sizeof k_after / sizeof k_after[0];
    // Nothing may follow the last expected row: with 43 rows in k_after and first at 50, the table
    // must hold exactly 93. Stopping here on a mismatch also keeps the loop below from reading
    // past the filled rows.
    ASSERT_EQ(g_ctx_count, first + n);
    for (uint32_t i = 0; i < n; i++) {
        const ps3_hle_ctx_entry& e = g_ctx[first + i];
        EXPECT_STREQ(e.name, k_after[i].label);
        EXPECT_EQ(e.nid, k_after[i].nid ? k_after[i].nid : ps3_compute_nid(k_after[i].label)) << k_after[i].label;
        EXPECT_EQ(e.fn, k_after[i].fn) << k_after[i].label;
    }
    // The command-buffer callback is a guest code address, not a NID row.
    EXPECT_EQ(ppu_lookup_function(ppu_hle_inject_base + 0x2F00), hle_gcm_callback);
}

TEST_F(SysPrxRegister, HostSocketsGoFirstWhenOnline) {
    KT_NEEDS_FRESH_PROCESS("PS3_NET_ONLINE");
    // The switch has to be set before the registration, since it decides which registrars are
    // called.
    kt::set_switch("PS3_NET_ONLINE", "1");
    g_sysprx_register_hook = record;
    ppu_sysprx_register();
    g_sysprx_register_hook = nullptr;
    // One event more than offline. The host sockets come ahead of the other three neighbours, but
    // still after the two fixed rows.
    ASSERT_EQ(g_events.size(), 4u);
    EXPECT_EQ(g_events[0].registrar, "ps3_net_host_register");
    EXPECT_EQ(g_events[0].rows_before, 2u);
    EXPECT_EQ(g_events[1].registrar, "np_score_register_ctx");
}

// Looks up each network name of k_after by NID and expects a handler other than the offline one.
// If a stub won the lookup, its fn would equal r.fn.
TEST_F(SysPrxRegister, OnlineTheHostSocketsServeEveryOfflineNameButRecvmsg) {
    KT_NEEDS_FRESH_PROCESS("PS3_NET_ONLINE");
    kt::set_switch("PS3_NET_ONLINE", "1");
    ppu_sysprx_register();
    uint32_t served = 0;
    for (const row& r : k_after) {
        // rfind with position 0 is a prefix test. "_sys_net_errno_loc" begins with an underscore
        // and so matches neither prefix, which is why it is named separately.
        if (std::string(r.label).rfind("sys_net", 0) != 0 && std::string(r.label).rfind("net", 0) != 0 &&
            std::string(r.label) != "_sys_net_errno_loc")
            continue;
        const uint32_t nid = r.nid ? r.nid : ps3_compute_nid(r.label);
        const ps3_hle_target t = ps3_hle_find(nid);
        ASSERT_NE(t.ctx, nullptr) << r.label;
        if (nid == 0xC9D09C34) {
            EXPECT_EQ(t.ctx->fn, hle_net_wouldblock) << "recvmsg stays the stub's";
            continue;
        }
        EXPECT_NE(t.ctx->fn, r.fn) << r.label;
        served++;
    }
    // 15 rows of k_after pass the name filter, and recvmsg is skipped before the count, which
    // leaves 14. The total also catches a filter that matches too little, where the loop would
    // pass without checking anything.
    EXPECT_EQ(served, 14u);
}

// The order of the three calls is part of the test: plain rows are there before the context rows,
// and the kernel's import row comes after them. The context rows must win the lookup against both.
TEST_F(SysPrxRegister, ContextRowsHideThePlainRowsAndTheKernelsLaterImportRow) {
    ppu_hle_init();
    ppu_sysprx_register();
    lv2_init_syscalls();
    EXPECT_EQ(ps3_hle_find(0xEBE5F72F).ctx->fn, hle_sys_spu_image_import);
    EXPECT_EQ(ps3_hle_find(ps3_compute_nid("sys_lwmutex_lock")).ctx->fn, (ps3_hle_ctx_fn)sys_lwmutex_lock);
    EXPECT_EQ(ps3_hle_find(0x139A9E9B).ctx->fn, hle_net_zero);
    // Rows of the plain table that no context row hides stay reachable.
    ps3_hle_target t = ps3_hle_find(ps3_compute_nid("_sys_printf"));
    // A lookup answers through one of two pointers: ctx for a context row, plain for a row of the
    // plain table. A null ctx shows that no context row took this NID.
    EXPECT_EQ(t.ctx, nullptr);
    ASSERT_NE(t.plain, nullptr);
    EXPECT_NE(t.plain->fn, nullptr);
}

}  // namespace
