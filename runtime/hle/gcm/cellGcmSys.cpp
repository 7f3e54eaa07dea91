// The cellGcmSys firmware library: the context and its IO mapping, the
// translations of RSX offsets, reports, tiles and zcull; display buffers,
// flips, vblank and the delivery of the guest's handlers; what the frame
// clock calls.
#include "runtime/hle/gcm/cellGcmSys.h"

#include <sched.h>
#include <time.h>

#include <cstdio>
#include <cstring>

#include "runtime/core/compat/win32.h"
#include "runtime/core/diag/ps3_ftrace.h"
#include "runtime/core/host_clock.h"
#include "runtime/core/ppu_functions.h"
#include "runtime/core/ppu_run.h"
#include "runtime/core/spin.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/hle/gcm/sys_rsx.h"
#include "runtime/lv2/sysPrxForUser.h"
#include "runtime/spu/spu_put_hook.h"

#define PS3_HLE_LIBRARY "cellGcmSys"

namespace {

constexpr uint32_t MIB = 0x100000;

constexpr uint32_t MAPPING_SLOTS = 512;
constexpr uint32_t TILE_SLOTS = 15;
constexpr uint32_t ZCULL_SLOTS = 8;
constexpr uint32_t REPORT_SLOTS = 0x10000;
constexpr uint32_t DISPLAY_SLOTS = 8;
constexpr uint32_t LABEL_SLOTS = 256;

// Guest places of the records the library hands out references to, in the
// free part of the inject area, and of the report area at the top of local
// memory.
constexpr uint32_t IO_TABLE_COPY_OFFSET = 0x3000;
constexpr uint32_t EA_TABLE_COPY_OFFSET = 0x5000;
constexpr uint32_t TILE_INFO_OFFSET = 0x8000;     // 15 x 48 bytes
constexpr uint32_t ZCULL_INFO_OFFSET = 0x8400;    // 8 x 48 bytes
constexpr uint32_t DISPLAY_INFO_OFFSET = 0x8800;  // 8 x 16 bytes
constexpr uint32_t REPORT_AREA_ADDR = GCM_LOCAL_ADDR + 0x0FF00000;
constexpr uint32_t NOTIFY_IO_PAGE = 0x0F100000 >> 20;

constexpr uint32_t FLIP_ROOM = 0x1008;             // marker and the guest's own flush
constexpr uint32_t FLIP_ROOM_WAIT_LABEL = 0x1018;  // the same after four label words

struct gcm_config {
    uint32_t local_addr, io_addr, local_size, io_size, mem_freq, core_freq;
};
struct io_mapping {
    uint32_t ea, io, size, used;
};
struct tile_rec {
    uint32_t tile, limit, pitch, comp, offset, size, base, bank;
    uint8_t bound;
};
struct zcull_rec {
    uint32_t offset, width, height, cull_start, z_format, aa_format, z_dir, z_cull_format, s_func, s_ref, s_mask;
    uint8_t bound;
};
struct display_rec {
    uint32_t offset, pitch, width, height;
};

// ---- library state (one instance, zero at load) ----

uint32_t s_gcm_initialized;
gcm_config s_config;
// One 16-bit entry per 1 MiB page: guest page -> IO page, IO page -> guest
// page. Read entry by entry by the frame clock, so accessed whole.
uint16_t s_io_address_table[GCM_IO_PAGES];
uint16_t s_ea_address_table[GCM_IO_PAGES];
io_mapping s_io_mappings[MAPPING_SLOTS];
uint32_t s_io_mapping_count;
uint8_t s_local_offset_page[1024];
uint32_t s_io_map_reserved;
tile_rec s_tiles[TILE_SLOTS];
zcull_rec s_zcull[ZCULL_SLOTS];
uint32_t s_report_dma = 0xFEED0000u;
std::atomic<uint32_t> s_gcm_context_ea{0};  // the frame clock asks whether one exists
uint32_t s_gcm_ctx_out_ea;
std::atomic<uint32_t> s_gcm_syscall_mode{0};

// ---- flip state ----

std::atomic<uint32_t> s_flip_status{0};  // 0 done, 1 waiting
uint32_t s_flip_lock;                    // guards the sequence numbers and FIFO completion
uint32_t s_flip_req_seq, s_flip_tick_seq;
std::atomic<uint32_t> s_flip_pending{0};
std::atomic<uint32_t> s_flip_request_count{0};
std::atomic<uint32_t> s_flip_direct_pending{0};
std::atomic<uint32_t> s_fifo_flips_queued{0}, s_fifo_flips_reached{0}, s_fifo_flips_completed{0};
std::atomic<uint32_t> s_gcm_pending{0};  // 1 vblank, 2 flip completed
std::atomic<uint64_t> s_user_pending{0}; // argument | 1 << 32
std::atomic<uint32_t> s_gcm_pumping{0};
std::atomic<uint32_t> s_vblank_count{0};
std::atomic<uint64_t> s_last_flip_time{0};
std::atomic<uint32_t> s_current_display_buffer_id{0};
std::atomic<uint32_t> s_flip_handler_opd{0}, s_vblank_handler_opd{0}, s_user_handler_opd{0};
uint32_t s_flip_handler_code, s_vblank_handler_code;
uint32_t s_second_v_handler, s_graphics_handler, s_queue_handler;
std::atomic<uint32_t> g_gcm_handler_mask{0};
display_rec s_display_buffers[DISPLAY_SLOTS];
std::atomic<uint8_t> s_display_valid[DISPLAY_SLOTS];

// ---- frame-clock interface ----

std::atomic<HANDLE> s_gcm_kick_ev{nullptr};
gcm_spu_span s_spu_blk[16];
uint32_t s_spu_blk_w;
uint32_t s_spu_lock;  // SPU threads put concurrently

// ---- the draw engine ----

int engine_off(void*) { return 0; }
void no_flip(void*, uint32_t) {}
void no_display(void*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void no_method(void*, uint32_t, uint32_t) {}
int no_blit(void*, const uint32_t*) { return 0; }
void no_rect(void*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
const gcm_draw_engine_hooks k_engine_off = {nullptr, engine_off, no_flip, no_display, no_method,
                                            no_blit, no_rect, no_rect};
const gcm_draw_engine_hooks* s_engine = &k_engine_off;

bool engine_on() { return s_engine->enabled(s_engine->user) != 0; }

// ---- helpers ----

uint32_t inject(uint32_t off) { return ppu_hle_inject_base + off; }

uint16_t io_page_of(uint32_t ea_page) {
    return __atomic_load_n(&s_io_address_table[ea_page & 0xFFFF], __ATOMIC_RELAXED);
}
uint16_t ea_page_of(uint32_t io_page) {
    return __atomic_load_n(&s_ea_address_table[io_page & 0xFFFF], __ATOMIC_RELAXED);
}
void set_io_page(uint32_t ea_page, uint16_t v) {
    __atomic_store_n(&s_io_address_table[ea_page & 0xFFFF], v, __ATOMIC_RELAXED);
}
void set_ea_page(uint32_t io_page, uint16_t v) {
    __atomic_store_n(&s_ea_address_table[io_page & 0xFFFF], v, __ATOMIC_RELAXED);
}

void map_pages(uint32_t ea, uint32_t io, uint32_t pages) {
    for (uint32_t i = 0; i < pages; i++) {
        set_io_page((ea >> 20) + i, (uint16_t)((io >> 20) + i));
        set_ea_page((io >> 20) + i, (uint16_t)((ea >> 20) + i));
    }
}

void clear_tables() {
    for (uint32_t i = 0; i < GCM_IO_PAGES; i++) {
        set_io_page(i, GCM_PAGE_UNMAPPED);
        set_ea_page(i, GCM_PAGE_UNMAPPED);
    }
}

int free_mapping_slot() {
    for (uint32_t i = 0; i < MAPPING_SLOTS; i++)
        if (!s_io_mappings[i].used) return (int)i;
    return -1;
}

void add_mapping(int slot, uint32_t ea, uint32_t io, uint32_t size) {
    s_io_mappings[slot] = {ea, io, size, 1};
    s_io_mapping_count++;
}

bool ranges_overlap(uint64_t a, uint64_t an, uint64_t b, uint64_t bn) { return a < b + bn && b < a + an; }

// A record in use whose guest or IO range overlaps [ea, ea + size) or
// [io, io + size).
bool mapping_overlaps(uint32_t ea, uint32_t io, uint32_t size) {
    for (const io_mapping& m : s_io_mappings)
        if (m.used && (ranges_overlap(m.ea, m.size, ea, size) || ranges_overlap(m.io, m.size, io, size)))
            return true;
    return false;
}

bool mib_multiple(uint64_t v) { return v != 0 && (v & (MIB - 1)) == 0; }

uint32_t ctrl_word(uint32_t off) {
    const uint32_t* p = vm_host_ptr<uint32_t>(inject(GCM_CTRL_OFFSET + off));
    return p ? __atomic_load_n(p, __ATOMIC_RELAXED) : 0;
}

bool put_differs_from_get() { return ctrl_word(0) != ctrl_word(4); }

uint32_t report_ea(uint32_t index) { return REPORT_AREA_ADDR + 16 * index; }

void reset_records() {
    memset(s_io_mappings, 0, sizeof s_io_mappings);
    memset(s_tiles, 0, sizeof s_tiles);
    memset(s_zcull, 0, sizeof s_zcull);
    memset(s_display_buffers, 0, sizeof s_display_buffers);
    for (auto& v : s_display_valid) v.store(0, std::memory_order_relaxed);
    memset(s_local_offset_page, 0, sizeof s_local_offset_page);
    s_report_dma = 0xFEED0000u;
    s_io_mapping_count = 0;
    clear_tables();
    s_current_display_buffer_id.store(0, std::memory_order_relaxed);
    s_flip_status.store(0, std::memory_order_relaxed);
    s_vblank_count.store(0, std::memory_order_relaxed);
    s_io_map_reserved = 0;
    s_user_pending.store(0, std::memory_order_relaxed);
}

}  // namespace

// ---- core hooks -------------------------------------------------------------

namespace {

void pump_hook(void*) { ppu_gcm_pump(0); }
void ref_poll_hook(void*) { cellGcm_ref_on_poll(); }

const ppu_gcm_hooks k_core_hooks = {nullptr, pump_hook, ref_poll_hook};

// Tells the dispatcher that the pump has something to deliver. Raised after
// the pending word changed, so a pump that clears it finds the change.
void raise_pump_due() { g_gcm_pump_due.store(1, std::memory_order_seq_cst); }

}  // namespace

void cellGcm_install_core_hooks(void) { ppu_gcm_hooks_install(&k_core_hooks); }

void cellGcm_draw_engine_install(const gcm_draw_engine_hooks* hooks) { s_engine = hooks ? hooks : &k_engine_off; }

int gcm_engine_enabled(void) { return engine_on() ? 1 : 0; }
void gcm_engine_method(uint32_t key, uint32_t value) { s_engine->method(s_engine->user, key, value); }
int gcm_engine_blit(const uint32_t* words) { return s_engine->blit(s_engine->user, words); }
void gcm_engine_guest_read(uint32_t is_main, uint32_t offset, uint32_t pitch, uint32_t width, uint32_t height) {
    s_engine->guest_read(s_engine->user, is_main, offset, pitch, width, height);
}
void gcm_engine_guest_wrote(uint32_t is_main, uint32_t offset, uint32_t pitch, uint32_t width, uint32_t height) {
    s_engine->guest_wrote(s_engine->user, is_main, offset, pitch, width, height);
}

// ---- the system library's GCM set-up ---------------------------------------

void hle_cellGcmInitBody(ppu_context* ctx) {
    uint32_t out = (uint32_t)ctx->gpr[3], cmd = (uint32_t)ctx->gpr[4], io_size = (uint32_t)ctx->gpr[5],
             io_addr = (uint32_t)ctx->gpr[6];
    fprintf(stderr, "[HLE] _cellGcmInitBody(ctx_out=0x%08X, cmdSize=0x%X, ioSize=0x%X, ioAddr=0x%X)\n", out, cmd,
            io_size, io_addr);
    uint32_t context = cellGcmSetupContext(out, cmd, io_size, io_addr, gcm_guest_alloc, gcm_guest_write32);
    // Without a context the out-pointer stays unwritten: the guest must not
    // take that for success.
    ctx->gpr[3] = context ? 0 : (uint64_t)cell_ctx_code(CELL_GCM_ERROR_FAILURE);
}

void hle_gcm_callback(ppu_context* ctx) {
    cellGcm_fifo_recycle((uint32_t)ctx->gpr[3]);
    ctx->gpr[3] = 0;
}

void cellGcm_register_init_row(void) {
    ps3_hle_register_ctx(ps3_compute_nid("_cellGcmInitBody"), "_cellGcmInitBody", hle_cellGcmInitBody);
}

void cellGcm_register_callback(void) {
    ppu_register_function(ppu_hle_inject_base + GCM_CALLBACK_OFFSET, hle_gcm_callback);
}

// ---- set-up and configuration ---------------------------------------------------

uint64_t cellGcmInit(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t cmd_size = (uint32_t)r3, io_size = (uint32_t)r4, io_addr = (uint32_t)r5;
    printf("[cellGcmSys] Init(cmdSize=0x%X, ioSize=0x%X, ioAddr=0x%08X)\n", cmd_size, io_size, io_addr);
    if (s_gcm_initialized) {
        printf("[cellGcmSys] WARNING: already initialized\n");
        return CELL_GCM_ERROR_FAILURE;
    }
    reset_records();
    s_config = {GCM_LOCAL_ADDR, io_addr, GCM_LOCAL_SIZE, io_size, 650000000u, 500000000u};
    s_last_flip_time.store(ps3_mono_ns(), std::memory_order_relaxed);
    if (io_size && io_addr) {
        uint32_t pages = (uint32_t)(((uint64_t)io_size + MIB - 1) / MIB);
        for (uint32_t i = 0; i < pages; i++) {
            set_io_page((io_addr >> 20) + i, (uint16_t)i);
            set_ea_page(i, (uint16_t)((io_addr >> 20) + i));
        }
        add_mapping(0, io_addr, 0, io_size);
    }
    vm_write32(inject(GCM_CTRL_OFFSET + 0), 0);
    vm_write32(inject(GCM_CTRL_OFFSET + 4), 0);
    vm_write32(inject(GCM_CTRL_OFFSET + 8), 0);
    gcm_fifo_restart();  // the walker reads from where get now says
    g_spu_put_hook.store(gcm_note_spu_put, std::memory_order_release);
    gcm_forget_spu_blocks();
    s_gcm_initialized = 1;
    return 0;
}

uint32_t cellGcmSetupContext(uint32_t out_ea, uint32_t cmd_size, uint32_t io_size, uint32_t io_addr,
                             gcm_alloc_fn alloc, gcm_write32_fn store32) {
    if (cmd_size <= 0x10000) cmd_size = 0x10000;
    if (io_addr || !alloc) {
        cellGcmInit(cmd_size, io_size, io_addr, 0, 0, 0, 0, 0);
        if (!alloc) return 0;
    } else {
        io_addr = alloc(io_size ? io_size : MIB, MIB);
        cellGcmInit(cmd_size, io_size, io_addr, 0, 0, 0, 0, 0);
    }
    uint32_t context = alloc(16, 16);
    if (!store32 || !context) return context;
    store32(context + 0, io_addr);
    store32(context + 4, io_addr + cmd_size);
    store32(context + 8, io_addr);
    uint32_t callback = alloc(8, 8);
    if (callback) {
        store32(callback + 0, ppu_hle_inject_base + GCM_CALLBACK_OFFSET);
        store32(callback + 4, 0);
    }
    store32(context + 12, callback);
    if (out_ea) store32(out_ea, context);
    s_gcm_ctx_out_ea = out_ea;
    s_gcm_context_ea.store(context, std::memory_order_release);
    return context;
}

uint64_t hle_cellGcmSetupContext(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
    // The guest has no host allocator to hand in: the system library's.
    return cellGcmSetupContext((uint32_t)r3, (uint32_t)r4, (uint32_t)r5, (uint32_t)r6, gcm_guest_alloc,
                               gcm_guest_write32);
}

uint32_t gcm_context_ea(void) { return s_gcm_context_ea.load(std::memory_order_acquire); }
uint32_t gcm_context_out_ea(void) { return s_gcm_ctx_out_ea; }

bool gcm_has_fifo(void) {
    return s_gcm_context_ea.load(std::memory_order_acquire) != 0 || s_gcm_syscall_mode.load(std::memory_order_relaxed);
}

uint64_t cellGcmGetConfiguration(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t out = (uint32_t)r3;
    if (!out) return CELL_GCM_ERROR_INVALID_VALUE;
    const uint32_t words[6] = {s_config.local_addr, s_config.io_addr,  s_config.local_size,
                               s_config.io_size,    s_config.mem_freq, s_config.core_freq};
    for (uint32_t i = 0; i < 6; i++) vm_write32(out + 4 * i, words[i]);
    return 0;
}

uint64_t cellGcmGetControlRegister(PS3_HLE_PARAMS) { return inject(GCM_CTRL_OFFSET); }
uint64_t cellGcm_control_guest_addr(PS3_HLE_PARAMS) { return inject(GCM_CTRL_OFFSET); }

uint64_t cellGcmGetLabelAddress(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    static ps3_cap s_cap;
    uint32_t ea = inject(16 * (uint32_t)r3);
    if (ps3_cap_first(&s_cap, 32))
        fprintf(stderr, "[cellGcmSys] GetLabelAddress(0x%X) -> 0x%08X\n", (uint32_t)r3, ea);
    return ea;
}

uint64_t cellGcmMapLocalMemory(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    if (!(uint32_t)r3 || !(uint32_t)r4) return CELL_GCM_ERROR_INVALID_VALUE;
    vm_write32((uint32_t)r3, s_config.local_addr);
    vm_write32((uint32_t)r4, s_config.local_size);
    printf("[cellGcmSys] MapLocalMemory(address=0x%08X, size=0x%X)\n", s_config.local_addr, s_config.local_size);
    return 0;
}

uint64_t cellGcmGetCurrentField(PS3_HLE_PARAMS) { return 0; }
uint64_t cellGcmGetDefaultCommandWordSize(PS3_HLE_PARAMS) { return 1024; }
uint64_t cellGcmGetDefaultSegmentWordSize(PS3_HLE_PARAMS) { return 256; }
uint64_t cellGcmCallback(PS3_HLE_PARAMS) { return 0; }

uint64_t cellGcmSetDebugOutputLevel(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
    printf("[cellGcmSys] SetDebugOutputLevel(level=%u)\n", (uint32_t)r3);
    return r3;
}
uint64_t cellGcmInitDefaultFifoMode(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
    printf("[cellGcmSys] InitDefaultFifoMode(mode=%d)\n", (int32_t)r3);
    return r3;
}
uint64_t cellGcmSetDefaultFifoSize(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    printf("[cellGcmSys] SetDefaultFifoSize(0x%X)\n", (uint32_t)r3);
    return 0;
}
uint64_t cellGcmDumpGraphicsError(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
    printf("[cellGcmSys] DumpGraphicsError (no-op)\n");
    return r3;
}
uint64_t cellGcmSortRemapEaIoAddress(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t) {
    return r3;
}
uint64_t cellGcmSetUserCommand(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return r3;
}

uint64_t cellGcmSetDefaultCommandBuffer(PS3_HLE_PARAMS) {
    printf("[cellGcmSys] SetDefaultCommandBuffer\n");
    const uint32_t context = s_gcm_context_ea.load(std::memory_order_acquire);
    if (PS3_SWITCH("GCM_DEFAULT_CTX_REPOINT") && context && s_gcm_ctx_out_ea) {
        vm_write32(context + 8, vm_read32(context));
        vm_write32(s_gcm_ctx_out_ea, context);
        printf("[cellGcmSys] SetDefaultCommandBuffer: repointed gCellGcmCurrentContext@0x%08X -> 0x%08X\n",
               s_gcm_ctx_out_ea, context);
    }
    return 0;
}

uint64_t cellGcmTerminate(PS3_HLE_PARAMS) {
    printf("[cellGcmSys] Terminate\n");
    s_gcm_initialized = 0;
    reset_records();
    s_config = {};
    s_last_flip_time.store(0, std::memory_order_relaxed);
    return 0;
}

// ---- IO mapping and translation -------------------------------------------------

uint64_t cellGcmAddressToOffset(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
    uint32_t a = (uint32_t)r3, out = (uint32_t)r4;
    static const int64_t s_a2o_dbg = ps3_env_i64("A2O_DBG", 0);
    static std::atomic<int64_t> s_a2o_seen{0};
    if (s_a2o_dbg > 0 && s_a2o_seen.fetch_add(1, std::memory_order_relaxed) < s_a2o_dbg) {
        uint32_t nonzero = 0;
        for (uint32_t i = 0; i < 79; i++)
            if (const uint8_t* p = vm_host_ptr<uint8_t>((uint64_t)a + 13 * i)) nonzero += *p != 0;
        fprintf(stderr, "[A2O] ea=0x%08X  (first 1KB nonzero=%u/79)\n", a, nonzero);
    }
    if (!out) return CELL_GCM_ERROR_INVALID_VALUE;
    uint32_t offset;
    const uint32_t L = s_config.local_addr;
    if (a >= L && (uint64_t)a < (uint64_t)L + s_config.local_size) {
        offset = a - L;
        if (offset < 0x40000000u) s_local_offset_page[offset >> 20] = 1;
    } else if (io_page_of(a >> 20) != GCM_PAGE_UNMAPPED) {
        offset = (uint32_t)io_page_of(a >> 20) << 20 | (a & 0xFFFFF);
    } else if (s_config.io_addr && a >= s_config.io_addr &&
               (uint64_t)a < (uint64_t)s_config.io_addr + s_config.io_size) {
        offset = a - s_config.io_addr;
    } else if (a < MIB) {
        printf("[cellGcmSys] AddressToOffset REFUSED: ea 0x%08X is not a mappable address (page 0)\n", a);
        vm_write32(out, 0);
        return CELL_GCM_ERROR_INVALID_VALUE;
    } else if (a >= (L ? L : 0x40000000u) || !s_gcm_initialized) {
        printf("[cellGcmSys] WARNING: AddressToOffset failed for 0x%08X\n", a);
        static ps3_cap s_faildbg;
        if (PS3_SWITCH("A2O_FAILDBG") && ps3_cap_first(&s_faildbg, 12))
            fprintf(stderr, "[A2O] FAILED ea=0x%08X (not in local or IO space)\n", a);
        vm_write32(out, 0);
        return CELL_GCM_ERROR_FAILURE;
    } else {
        // Map the page on the fly; IO page 0 is never taken.
        uint32_t i = 1;
        while (i < 256 && ea_page_of(i) != GCM_PAGE_UNMAPPED) i++;
        if (i == 256) {
            printf("[cellGcmSys] AddressToOffset: no free IO page to auto-map ea 0x%08X\n", a);
            vm_write32(out, 0);
            return CELL_GCM_ERROR_FAILURE;
        }
        set_io_page(a >> 20, (uint16_t)i);
        set_ea_page(i, (uint16_t)(a >> 20));
        int slot = free_mapping_slot();
        if (slot < 0)
            printf("[cellGcmSys] WARNING: auto-map has no free IO mapping slot; the FIFO will not be able to walk io "
                   "0x%08X\n",
                   i << 20);
        else
            add_mapping(slot, a & 0xFFF00000u, i << 20, MIB);
        printf("[cellGcmSys] AddressToOffset: auto-mapped ea 0x%08X -> io 0x%08X\n", a, i << 20);
        offset = i << 20 | (a & 0xFFFFF);
    }
    vm_write32(out, offset);
    return 0;
}

uint64_t cellGcmIoOffsetToAddress(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
    uint32_t io = (uint32_t)r3, out = (uint32_t)r4;
    if (!out) return CELL_GCM_ERROR_INVALID_VALUE;
    uint16_t page = ea_page_of(io >> 20);
    if (page == GCM_PAGE_UNMAPPED) {
        printf("[cellGcmSys] WARNING: IoOffsetToAddress failed for 0x%08X\n", io);
        vm_write32(out, 0);
        return CELL_GCM_ERROR_FAILURE;
    }
    vm_write32(out, (uint32_t)page << 20 | (io & 0xFFFFF));
    return 0;
}

uint64_t cellGcmMapMainMemory(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t) {
    uint32_t a = (uint32_t)r3, size = (uint32_t)r4, out = (uint32_t)r5;
    printf("[cellGcmSys] MapMainMemory(ea=0x%08X, size=0x%X)\n", a, size);
    if (!out) {
        printf("[cellGcmSys] MapMainMemory REFUSED: offset out-param is NULL\n");
        return CELL_GCM_ERROR_INVALID_VALUE;
    }
    if (!mib_multiple(size)) {
        printf("[cellGcmSys] MapMainMemory REFUSED: size 0x%X is not a non-zero multiple of 1MB\n", size);
        return CELL_GCM_ERROR_INVALID_ALIGNMENT;
    }
    if (a & (MIB - 1)) {
        printf("[cellGcmSys] MapMainMemory REFUSED: ea 0x%08X is not 1MB aligned\n", a);
        return CELL_GCM_ERROR_INVALID_ALIGNMENT;
    }
    if (!s_gcm_initialized) {
        printf("[cellGcmSys] MapMainMemory REFUSED: cellGcmInit has not run (no IO page table)\n");
        return CELL_GCM_ERROR_FAILURE_NO_TABLE;
    }
    int slot = free_mapping_slot();
    if (slot < 0) {
        printf("[cellGcmSys] WARNING: no free IO mapping slots\n");
        return CELL_GCM_ERROR_FAILURE;
    }
    const uint32_t want = size / MIB;
    uint32_t first = 0, run = 0;
    for (uint32_t i = 1; i < 256 && run < want; i++) {
        if (ea_page_of(i) != GCM_PAGE_UNMAPPED) {
            run = 0;
            continue;
        }
        if (run++ == 0) first = i;
    }
    if (run < want) {
        printf("[cellGcmSys] MapMainMemory REFUSED: no free run of 0x%X bytes of IO space\n", size);
        return CELL_GCM_ERROR_FAILURE_NO_TABLE;
    }
    uint32_t io = first << 20;
    printf("[cellGcmSys] MapMainMemory -> io 0x%08X\n", io);
    add_mapping(slot, a, io, size);
    map_pages(a, io, want);
    vm_write32(out, io);
    return 0;
}

uint64_t cellGcmMapEaIoAddress(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
    uint32_t a = (uint32_t)r3, io = (uint32_t)r4, size = (uint32_t)r5;
    printf("[cellGcmSys] MapEaIoAddress(ea=0x%08X, io=0x%08X, size=0x%X)\n", a, io, size);
    if ((a | io) & (MIB - 1)) {
        printf("[cellGcmSys] MapEaIoAddress REFUSED: ea 0x%08X / io 0x%08X not 1MB aligned\n", a, io);
        return CELL_GCM_ERROR_INVALID_ALIGNMENT;
    }
    if (!mib_multiple(size)) {
        printf("[cellGcmSys] MapEaIoAddress REFUSED: size 0x%X is not a non-zero multiple of 1MB\n", size);
        return CELL_GCM_ERROR_INVALID_ALIGNMENT;
    }
    for (const io_mapping& m : s_io_mappings)
        if (m.used && m.ea == a) {
            printf("[cellGcmSys] MapEaIoAddress REFUSED: ea 0x%08X is already mapped\n", a);
            return CELL_GCM_ERROR_ADDRESS_OVERWRAP;
        }
    // A mapping over pages another one holds would be torn down with it.
    if (mapping_overlaps(a, io, size)) {
        printf("[cellGcmSys] MapEaIoAddress REFUSED: ea 0x%08X / io 0x%08X size 0x%X overlaps a mapping\n", a, io,
               size);
        return CELL_GCM_ERROR_ADDRESS_OVERWRAP;
    }
    int slot = free_mapping_slot();
    if (slot < 0) {
        printf("[cellGcmSys] MapEaIoAddress REFUSED: no free IO mapping slots\n");
        return CELL_GCM_ERROR_FAILURE;
    }
    add_mapping(slot, a, io, size);
    map_pages(a, io, size / MIB);
    return 0;
}

uint64_t cellGcmMapEaIoAddressWithFlags(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t,
                                        uint64_t, uint64_t) {
    uint32_t a = (uint32_t)r3, io = (uint32_t)r4, size = (uint32_t)r5, flags = (uint32_t)r6;
    if (flags != 2) return CELL_GCM_ERROR_INVALID_VALUE;
    if (!size || ((a | io | size) & (MIB - 1))) return CELL_GCM_ERROR_INVALID_ALIGNMENT;
    if ((uint64_t)a + size > 0x100000000ull || (uint64_t)io + size > 0x10000000ull) return CELL_GCM_ERROR_INVALID_VALUE;
    if (mapping_overlaps(a, io, size)) return CELL_GCM_ERROR_ADDRESS_OVERWRAP;
    return cellGcmMapEaIoAddress(a, io, size, 0, 0, 0, 0, 0);
}

namespace {

// Frees the record in use whose guest address (by_io: IO offset) is `key`.
uint64_t unmap_record(uint32_t key, bool by_io, const char* message) {
    for (io_mapping& m : s_io_mappings) {
        if (!m.used || (by_io ? m.io : m.ea) != key) continue;
        printf(message, key);
        if (m.size >= MIB) {
            for (uint32_t i = 0; i < m.size / MIB; i++) {
                set_io_page((m.ea >> 20) + i, GCM_PAGE_UNMAPPED);
                set_ea_page((m.io >> 20) + i, GCM_PAGE_UNMAPPED);
            }
        }
        m = {};
        s_io_mapping_count--;
        return 0;
    }
    return CELL_GCM_ERROR_FAILURE;
}

}  // namespace

uint64_t cellGcmUnmapEaIoAddress(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return unmap_record((uint32_t)r3, false, "[cellGcmSys] UnmapEaIoAddress(ea=0x%08X)\n");
}

uint64_t cellGcmUnmapIoAddress(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return unmap_record((uint32_t)r3, true, "[cellGcmSys] UnmapIoAddress(io=0x%08X)\n");
}

uint64_t cellGcmGetOffsetTable(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t out = (uint32_t)r3;
    if (!out) return CELL_GCM_ERROR_INVALID_VALUE;
    for (uint32_t i = 0; i < 4096; i++) {
        vm_write16(inject(IO_TABLE_COPY_OFFSET + 2 * i), io_page_of(i));
        vm_write16(inject(EA_TABLE_COPY_OFFSET + 2 * i), ea_page_of(i));
    }
    vm_write32(out, inject(IO_TABLE_COPY_OFFSET));
    vm_write32(out + 4, inject(EA_TABLE_COPY_OFFSET));
    return 0;
}

uint64_t cellGcmGetMaxIoMapSize(PS3_HLE_PARAMS) {
    uint64_t used = 0;
    for (const io_mapping& m : s_io_mappings)
        if (m.used) used += m.size;
    return used > 0x10000000ull ? 0 : 0x10000000ull - used;
}

uint64_t cellGcmReserveIoMapSize(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t n = (uint32_t)r3;
    uint64_t max = cellGcmGetMaxIoMapSize(0, 0, 0, 0, 0, 0, 0, 0);
    if (max < s_io_map_reserved || max - s_io_map_reserved < n) return CELL_GCM_ERROR_FAILURE;
    s_io_map_reserved += n;
    return 0;
}

uint64_t cellGcmUnreserveIoMapSize(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    uint32_t n = (uint32_t)r3;
    if (s_io_map_reserved < n) return CELL_GCM_ERROR_FAILURE;
    s_io_map_reserved -= n;
    return 0;
}

uint32_t gcm_ea_to_io_offset(uint32_t ea) {
    uint16_t page = io_page_of(ea >> 20);
    return page == GCM_PAGE_UNMAPPED ? 0xFFFFFFFFu : (uint32_t)page << 20 | (ea & 0xFFFFF);
}

uint32_t gcm_io_offset_to_ea(uint32_t io_offset) {
    uint16_t page = ea_page_of(io_offset >> 20);
    return page == GCM_PAGE_UNMAPPED ? 0 : (uint32_t)page << 20 | (io_offset & 0xFFFFF);
}

namespace {

// The guest address of an IO offset whose page is mapped (to a page other
// than 0), else 0.
uint32_t mapped_ea(uint32_t o) {
    uint16_t page = ea_page_of(o >> 20);
    return page == GCM_PAGE_UNMAPPED || page == 0 ? 0 : (uint32_t)page << 20 | (o & 0xFFFFF);
}

// An offset into local memory; 0 outside it, where base + offset would land
// on the thread stacks or wrap into low memory.
uint32_t local_ea(uint32_t o) { return o < s_config.local_size ? s_config.local_addr + o : 0; }

}  // namespace

uint32_t cellGcmResolveOffset(uint32_t o) {
    if (o < 0x40000000u && s_local_offset_page[o >> 20]) return local_ea(o);
    if (uint32_t ea = mapped_ea(o)) return ea;
    return local_ea(o);
}

uint32_t cellGcmResolveIO(uint32_t o) { return mapped_ea(o); }

uint32_t cellGcmResolveLocated(uint32_t is_local, uint32_t o) {
    if (is_local) return local_ea(o);
    if (uint32_t ea = mapped_ea(o)) return ea;
    return local_ea(o);
}

uint64_t hle_cellGcmResolveOffset(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return cellGcmResolveOffset((uint32_t)r3);
}
uint64_t hle_cellGcmResolveIO(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return cellGcmResolveIO((uint32_t)r3);
}
uint64_t hle_cellGcmResolveLocated(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    return cellGcmResolveLocated((uint32_t)r3, (uint32_t)r4);
}

// ---- reports, timestamps, notify ------------------------------------------------

uint64_t cellGcmGetReportDataLocation(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
    uint32_t index = (uint32_t)r3;
    return index >= REPORT_SLOTS ? 0 : vm_read32(report_ea(index) + 8);
}

uint64_t cellGcmGetReport(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    static ps3_cap s_cap;
    uint32_t type = (uint32_t)r3, index = (uint32_t)r4;
    uint32_t v = (uint32_t)cellGcmGetReportDataLocation(index, 0, 0, 0, 0, 0, 0, 0);
    uint64_t n = s_cap.count.fetch_add(1, std::memory_order_relaxed);
    if (n < 8 || n % 2000 == 0) printf("[cellGcmSys] GetReport(type=%u, index=%u) -> %u\n", type, index, v);
    return v;
}

uint64_t cellGcmGetTimeStamp(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t index = (uint32_t)r3;
    if (index >= REPORT_SLOTS) return 0;
    uint64_t now = ps3_mono_ns();
    vm_write64(report_ea(index), now);
    return now;
}

uint64_t cellGcmGetTimeStampLocation(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t) {
    return cellGcmGetTimeStamp(r3, 0, 0, 0, 0, 0, 0, 0);
}

namespace {

uint64_t report_address(uint32_t index, const char* name) {
    if (index < REPORT_SLOTS) return report_ea(index);
    printf("[cellGcmSys] WARNING: %s index %u out of range\n", name, index);
    return 0;
}

}  // namespace

uint32_t gcm_report_dma(void) { return s_report_dma; }
void gcm_set_report_dma(uint32_t handle) { s_report_dma = handle; }
uint32_t gcm_report_record_ea(uint32_t index) { return report_ea(index); }

uint64_t cellGcmGetReportDataAddress(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t) {
    return report_address((uint32_t)r3, "GetReportDataAddress");
}

uint64_t cellGcmGetReportDataAddressLocation(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                             uint64_t) {
    return report_address((uint32_t)r3, "GetReportDataAddressLocation");
}

uint64_t cellGcmGetNotifyDataAddress(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t) {
    uint32_t index = (uint32_t)r3;
    uint16_t page = ea_page_of(NOTIFY_IO_PAGE);
    if (index >= 256 || page == GCM_PAGE_UNMAPPED || page == 0) return 0;
    return ((uint32_t)page << 20) + 64 * index;
}

// ---- tiles and zcull --------------------------------------------------------------

uint64_t cellGcmSetTileInfo(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t r8, uint64_t r9,
                            uint64_t r10) {
    uint32_t index = (uint32_t)r3, loc = (uint32_t)r4, offset = (uint32_t)r5, size = (uint32_t)r6,
             pitch = (uint32_t)r7;
    if (index >= TILE_SLOTS) return CELL_GCM_ERROR_INVALID_VALUE;
    printf("[cellGcmSys] SetTile(index=%u, loc=%u, offset=0x%X, size=0x%X, pitch=%u)\n", index, loc, offset, size,
           pitch);
    s_tiles[index] = {loc | pitch << 8, offset + size - 1, pitch, (uint32_t)r8, offset, size, (uint32_t)r9,
                      (uint32_t)r10, 0};
    return 0;
}

uint64_t cellGcmSetTile(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t r8, uint64_t r9,
                        uint64_t r10) {
    return cellGcmSetTileInfo(r3, r4, r5, r6, r7, r8, r9, r10);
}

namespace {

uint64_t tile_bound(uint32_t index, uint8_t bound) {
    if (index >= TILE_SLOTS) return CELL_GCM_ERROR_INVALID_VALUE;
    printf(bound ? "[cellGcmSys] BindTile(index=%u)\n" : "[cellGcmSys] UnbindTile(index=%u)\n", index);
    s_tiles[index].bound = bound;
    return 0;
}

uint64_t zcull_bound(uint32_t index, uint8_t bound) {
    if (index >= ZCULL_SLOTS) return CELL_GCM_ERROR_INVALID_VALUE;
    printf(bound ? "[cellGcmSys] BindZcull(index=%u)\n" : "[cellGcmSys] UnbindZcull(index=%u)\n", index);
    s_zcull[index].bound = bound;
    return 0;
}

// Writes `words` big-endian at ea followed by the bound byte; ea.
uint32_t publish_record(uint32_t ea, const uint32_t* words, uint32_t n, uint8_t bound) {
    for (uint32_t i = 0; i < n; i++) vm_write32(ea + 4 * i, words[i]);
    vm_write8(ea + 4 * n, bound);
    return ea;
}

}  // namespace

uint64_t cellGcmBindTile(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return tile_bound((uint32_t)r3, 1);
}
uint64_t cellGcmUnbindTile(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return tile_bound((uint32_t)r3, 0);
}

uint64_t cellGcmSetInvalidateTile(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t index = (uint32_t)r3;
    if (index >= TILE_SLOTS) return CELL_GCM_ERROR_INVALID_VALUE;
    printf("[cellGcmSys] SetInvalidateTile(index=%u)\n", index);
    s_tiles[index] = {};
    return 0;
}

uint64_t cellGcmSetZcull(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t r8, uint64_t r9,
                         uint64_t r10) {
    uint32_t index = (uint32_t)r3;
    if (index >= ZCULL_SLOTS) return CELL_GCM_ERROR_INVALID_VALUE;
    // Arguments nine to twelve lie in the caller's parameter save area, one
    // doubleword each from r1 + 112.
    uint32_t more[4] = {0, 0, 0, 0};
    if (const ppu_context* ctx = g_active_ctx)
        for (uint32_t i = 0; i < 4; i++) more[i] = (uint32_t)vm_read64(ctx->gpr[1] + 112 + 8 * i);
    printf("[cellGcmSys] SetZcull(index=%u, offset=0x%X, %ux%u)\n", index, (uint32_t)r4, (uint32_t)r5, (uint32_t)r6);
    s_zcull[index] = {(uint32_t)r4, (uint32_t)r5, (uint32_t)r6, (uint32_t)r7, (uint32_t)r8, (uint32_t)r9,
                      (uint32_t)r10, more[0],      more[1],      more[2],      more[3],      0};
    return 0;
}

uint64_t cellGcmBindZcull(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return zcull_bound((uint32_t)r3, 1);
}
uint64_t cellGcmUnbindZcull(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return zcull_bound((uint32_t)r3, 0);
}

uint64_t cellGcmGetTileInfo(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t index = (uint32_t)r3;
    if (index >= TILE_SLOTS) {
        printf("[cellGcmSys] WARNING: GetTileInfo index %u out of range\n", index);
        return 0;
    }
    const tile_rec& t = s_tiles[index];
    const uint32_t w[8] = {t.tile, t.limit, t.pitch, t.comp, t.offset, t.size, t.base, t.bank};
    return publish_record(inject(TILE_INFO_OFFSET + 48 * index), w, 8, t.bound);
}

uint64_t cellGcmGetZcullInfo(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t index = (uint32_t)r3;
    if (index >= ZCULL_SLOTS) {
        printf("[cellGcmSys] WARNING: GetZcullInfo index %u out of range\n", index);
        return 0;
    }
    const zcull_rec& z = s_zcull[index];
    const uint32_t w[11] = {z.offset,        z.width,  z.height, z.cull_start, z.z_format, z.aa_format,
                            z.z_dir,         z.z_cull_format, z.s_func, z.s_ref,    z.s_mask};
    return publish_record(inject(ZCULL_INFO_OFFSET + 48 * index), w, 11, z.bound);
}

uint64_t cellGcmGetTiledPitchSize(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    static const uint32_t k_pitches[32] = {512,   768,   1024,  1280,  1536,  1792,  2048,  2560,
                                           3072,  3328,  3584,  4096,  5120,  6144,  6656,  7168,
                                           8192,  10240, 12288, 13312, 14336, 16384, 20480, 24576,
                                           26624, 28672, 32768, 40960, 49152, 53248, 57344, 65536};
    static ps3_cap s_cap;
    uint32_t p = (uint32_t)r3, r = 0;
    if (p != 0)
        for (uint32_t v : k_pitches)
            if (v >= p) {
                r = v;
                break;
            }
    if (ps3_cap_first(&s_cap, 4)) fprintf(stderr, "[cellGcmSys] GetTiledPitchSize(0x%X) -> 0x%X\n", p, r);
    return r;
}

// ---- syscall-mode primitives --------------------------------------------------------

uint32_t cellGcm_syscall_bringup(uint64_t n) {
    if (!s_gcm_initialized) cellGcmInit(0x10000, 0, 0, 0, 0, 0, 0, 0);
    // Local memory is 256 MiB at most: a larger size would reach the thread
    // stacks above it.
    if (n) s_config.local_size = n > GCM_LOCAL_SIZE ? GCM_LOCAL_SIZE : (uint32_t)n;
    s_gcm_syscall_mode.store(1, std::memory_order_relaxed);
    return s_config.local_addr;
}

void cellGcm_syscall_iomap(uint32_t a, uint32_t io, uint32_t size) {
    map_pages(a, io, (uint32_t)(((uint64_t)size + MIB - 1) / MIB));
    int slot = free_mapping_slot();
    if (slot >= 0) add_mapping(slot, a, io, size);
    if (s_config.io_size == 0) {
        s_config.io_addr = a;
        s_config.io_size = size;
    }
}

void cellGcm_syscall_iounmap(uint32_t io, uint32_t size) {
    uint16_t page = ea_page_of(io >> 20);
    if (size < MIB || page == GCM_PAGE_UNMAPPED || page == 0) return;
    for (uint32_t i = 0; i < size / MIB; i++) {
        set_io_page(page + i, GCM_PAGE_UNMAPPED);
        set_ea_page((io >> 20) + i, GCM_PAGE_UNMAPPED);
    }
}

void cellGcm_syscall_set_fifo(uint32_t put, uint32_t get) {
    vm_write32(inject(GCM_CTRL_OFFSET + 0), put);
    vm_write32(inject(GCM_CTRL_OFFSET + 4), get);
    gcm_fifo_set_position(get);
}

uint64_t hle_cellGcm_syscall_bringup(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t) {
    return cellGcm_syscall_bringup(r3);
}
uint64_t hle_cellGcm_syscall_iomap(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    cellGcm_syscall_iomap((uint32_t)r3, (uint32_t)r4, (uint32_t)r5);
    return 0;
}
uint64_t hle_cellGcm_syscall_iounmap(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t) {
    cellGcm_syscall_iounmap((uint32_t)r3, (uint32_t)r4);
    return 0;
}
uint64_t hle_cellGcm_syscall_set_fifo(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
    cellGcm_syscall_set_fifo((uint32_t)r3, (uint32_t)r4);
    return 0;
}


// ---- display buffers ------------------------------------------------------------------

namespace {

bool buffer_valid(uint32_t id) { return id < DISPLAY_SLOTS && s_display_valid[id].load(std::memory_order_acquire); }

}  // namespace

uint64_t cellGcmSetDisplayBuffer(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t, uint64_t,
                                 uint64_t) {
    uint32_t id = (uint32_t)r3, offset = (uint32_t)r4, pitch = (uint32_t)r5, width = (uint32_t)r6,
             height = (uint32_t)r7;
    printf("[cellGcmSys] SetDisplayBuffer(id=%u, offset=0x%X, pitch=%u, %ux%u)\n", id, offset, pitch, width, height);
    if (id >= DISPLAY_SLOTS) return CELL_GCM_ERROR_INVALID_VALUE;
    s_display_buffers[id] = {offset, pitch, width, height};
    s_display_valid[id].store(1, std::memory_order_release);
    if (engine_on()) s_engine->set_display_buffer(s_engine->user, id, 0, offset, pitch, width, height);
    return 0;
}

uint64_t cellGcmOffsetIsDisplay(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    for (uint32_t i = 0; i < DISPLAY_SLOTS; i++)
        if (buffer_valid(i) && s_display_buffers[i].offset == (uint32_t)r3) return 1;
    return 0;
}

uint64_t cellGcm_display_buffer_count(PS3_HLE_PARAMS) {
    uint64_t n = 0;
    for (uint32_t i = 0; i < DISPLAY_SLOTS; i++) n += buffer_valid(i);
    return n;
}

uint64_t cellGcm_replay_display_buffers_to_engine(PS3_HLE_PARAMS) {
    for (uint32_t i = 0; i < DISPLAY_SLOTS; i++)
        if (buffer_valid(i)) {
            const display_rec& d = s_display_buffers[i];
            s_engine->set_display_buffer(s_engine->user, i, 0, d.offset, d.pitch, d.width, d.height);
        }
    return 0;
}

namespace {

uint32_t publish_display(uint32_t index) {
    const display_rec& d = s_display_buffers[index];
    uint32_t ea = inject(DISPLAY_INFO_OFFSET + 16 * index);
    vm_write32(ea + 0, d.offset);
    vm_write32(ea + 4, d.pitch);
    vm_write32(ea + 8, d.width);
    vm_write32(ea + 12, d.height);
    return ea;
}

}  // namespace

uint64_t cellGcmGetDisplayBufferByFlipIndex(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                            uint64_t) {
    return publish_display((uint32_t)r3 & 7);
}

uint64_t cellGcmGetDisplayInfo(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t index = (uint32_t)r3;
    if (index >= DISPLAY_SLOTS) {
        printf("[cellGcmSys] WARNING: GetDisplayInfo index %u out of range\n", index);
        return 0;
    }
    return publish_display(index);
}

uint64_t cellGcmGetCurrentDisplayBufferId(PS3_HLE_PARAMS) {
    return s_current_display_buffer_id.load(std::memory_order_relaxed);
}

// ---- flips ------------------------------------------------------------------------------

namespace {

bool flipcb_on_tick_only() { return PS3_SWITCH("GCM_FLIPCB_ONTICK"); }

void call_handler(uint32_t opd, uint64_t arg) {
    if (opd && g_ps3_guest_caller) g_ps3_guest_caller(opd, arg, 0, 0, 0, 0, 0, 0, 0);
}

void flip_handler_at_request() {
    if (!flipcb_on_tick_only()) call_handler(s_flip_handler_opd.load(std::memory_order_acquire), 0);
}

void note_flip_to_engine(uint32_t id) {
    if (engine_on()) s_engine->note_flip(s_engine->user, id);
}

// The request diagnostics: FLIP_PC, GCM_FLIPCOUNT and FLIP_DBG.
[[gnu::cold, gnu::noinline]] void flip_request_diagnostics(uint32_t id, uint32_t fifo) {
    static ps3_cap s_pc, s_count, s_dbg;
    if (PS3_SWITCH("FLIP_PC") && ps3_cap_first(&s_pc, 8)) {
        const ppu_context* ctx = g_active_ctx;
        fprintf(stderr, "[FLIPPC] #%d cia=0x%08X lr=0x%08X buf=%u fifo=%d\n", (int)s_pc.count.load(),
                ctx ? (uint32_t)ctx->cia : 0, ctx ? (uint32_t)ctx->lr : 0, id, (int)fifo);
    }
    if (PS3_SWITCH("GCM_FLIPCOUNT")) {
        static std::atomic<uint64_t> s_first_ns{0};
        uint64_t now = ps3_mono_ns(), zero = 0;
        s_first_ns.compare_exchange_strong(zero, now);
        uint64_t n = s_count.count.fetch_add(1, std::memory_order_relaxed) + 1;
        if (n <= 400 || n % 10 == 0)
            fprintf(stderr, "[flip] %llu at %llu ms\n", (unsigned long long)n,
                    (unsigned long long)((now - s_first_ns.load()) / 1000000));
    }
    if (PS3_SWITCH("FLIP_DBG") && ps3_cap_first(&s_dbg, 20))
        fprintf(stderr, "[FLIP] SetFlipCommand(buf=%u) set=%d\n", id,
                id < DISPLAY_SLOTS ? (int)s_display_valid[id].load() : -1);
}

bool flip_diagnostics_on() {
    static const bool s_on = PS3_SWITCH("FLIP_PC") || PS3_SWITCH("GCM_FLIPCOUNT") || PS3_SWITCH("FLIP_DBG");
    return s_on;
}

uint64_t gcm_flip_request(uint32_t id, uint32_t fifo) {
    if (__builtin_expect(flip_diagnostics_on(), 0)) flip_request_diagnostics(id, fifo);
    if (!buffer_valid(id)) return CELL_GCM_ERROR_INVALID_VALUE;
    if (!fifo) {
        s_current_display_buffer_id.store(id, std::memory_order_relaxed);
        note_flip_to_engine(id);
        s_flip_pending.store(1, std::memory_order_release);
        s_flip_request_count.fetch_add(1, std::memory_order_acq_rel);
        s_flip_direct_pending.store(1, std::memory_order_release);
    }
    ps3_spin_take(&s_flip_lock);
    s_flip_status.store(1, std::memory_order_relaxed);
    s_flip_req_seq++;
    ps3_spin_release(&s_flip_lock);
    cellGcm_kick();
    uint64_t now = ps3_mono_ns();
    s_last_flip_time.store(now, std::memory_order_relaxed);
    if (ps3_ftrace_recording()) ps3_ft_span(PS3_FT_FLIP, id, fifo, now, now);
    flip_handler_at_request();
    return 0;
}

// The room the guest must leave after a marker for its own flush.
bool context_has_room(uint32_t context, uint32_t room, uint32_t* current) {
    uint32_t cur = vm_read32(context + 8), end = vm_read32(context + 4);
    *current = cur;
    if ((uint64_t)end < (uint64_t)cur + room) return false;
    return io_page_of(cur >> 20) != GCM_PAGE_UNMAPPED;
}

uint32_t gcm_flip_into_fifo(uint32_t context, uint32_t id) {
    if (!context || !buffer_valid(id)) return 0;
    uint32_t cur;
    if (!context_has_room(context, FLIP_ROOM, &cur)) return 0;
    vm_write32(cur, GCM_FLIP_MARKER | id);
    s_fifo_flips_queued.fetch_add(1, std::memory_order_relaxed);
    vm_write32(context + 8, cur + 4);
    return 1;
}

}  // namespace

uint64_t cellGcmSetFlip(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return gcm_flip_request((uint32_t)r4, 0);
}

uint64_t cellGcmSetFlipCommand(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return gcm_flip_request((uint32_t)r3, 0);
}

uint64_t cellGcmSetFlipImmediate(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellGcmSys] SetFlipImmediate(bufferId=%u)\n", (uint32_t)r3);
    return gcm_flip_request((uint32_t)r3, 0);
}

uint64_t cellGcmSetFlipCommandWithWaitLabel(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t,
                                            uint64_t, uint64_t) {
    uint32_t label = (uint32_t)r4;
    if (label >= LABEL_SLOTS) return CELL_GCM_ERROR_INVALID_VALUE;
    vm_write32(inject(16 * label), (uint32_t)r5);
    return gcm_flip_request((uint32_t)r3, 0);
}

uint64_t _cellGcmSetFlipCommand(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
    uint32_t id = (uint32_t)r4;
    return gcm_flip_request(id, gcm_flip_into_fifo((uint32_t)r3, id));
}

uint64_t _cellGcmSetFlipCommandWithWaitLabel(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t,
                                             uint64_t, uint64_t) {
    uint32_t context = (uint32_t)r3, id = (uint32_t)r4, label = (uint32_t)r5, value = (uint32_t)r6;
    uint32_t cur;
    if (context && label < LABEL_SLOTS && buffer_valid(id) && context_has_room(context, FLIP_ROOM_WAIT_LABEL, &cur)) {
        // Semaphore offset, then semaphore acquire of the value.
        vm_write32(cur + 0, 0x00040064u);
        vm_write32(cur + 4, label * 16);
        vm_write32(cur + 8, 0x00040068u);
        vm_write32(cur + 12, value);
        vm_write32(context + 8, cur + 16);
        if (gcm_flip_into_fifo(context, id)) return gcm_flip_request(id, 1);
        vm_write32(context + 8, cur);
    }
    return cellGcmSetFlipCommandWithWaitLabel(id, label, value, 0, 0, 0, 0, 0);
}

uint64_t cellGcmSetPrepareFlip(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t id = (uint32_t)r4;
    if (!buffer_valid(id)) return CELL_GCM_ERROR_INVALID_VALUE;
    printf("[cellGcmSys] SetPrepareFlip(bufferId=%u)\n", id);
    s_current_display_buffer_id.store(id, std::memory_order_relaxed);
    note_flip_to_engine(id);
    s_flip_status.store(0, std::memory_order_relaxed);
    s_flip_request_count.fetch_add(1, std::memory_order_acq_rel);
    s_last_flip_time.store(ps3_mono_ns(), std::memory_order_relaxed);
    flip_handler_at_request();
    return 0;
}

void gcm_fifo_flip_reached(uint32_t id) {
    s_current_display_buffer_id.store(id, std::memory_order_relaxed);
    note_flip_to_engine(id);
    s_flip_pending.store(1, std::memory_order_release);
    s_flip_request_count.fetch_add(1, std::memory_order_acq_rel);
    gcm_fifo_marker_rescued();
}

void gcm_fifo_marker_rescued(void) {
    // Only the walker raises reached; markers it meets beyond those the
    // library wrote (a guest's own) complete nothing more.
    uint32_t reached = s_fifo_flips_reached.load(std::memory_order_relaxed);
    if (reached != s_fifo_flips_queued.load(std::memory_order_relaxed))
        s_fifo_flips_reached.store(reached + 1, std::memory_order_release);
}

void gcm_fifo_flips_all_reached(void) {
    s_fifo_flips_reached.store(s_fifo_flips_queued.load(std::memory_order_relaxed), std::memory_order_release);
}

// ---- status and counters ----------------------------------------------------------------

uint64_t cellGcmResetFlipStatus(PS3_HLE_PARAMS) {
    static ps3_cap s_dbg;
    if (PS3_SWITCH("FLIP_DBG") && ps3_cap_first(&s_dbg, 12)) fprintf(stderr, "[FLIP] ResetFlipStatus\n");
    ps3_spin_take(&s_flip_lock);
    s_flip_status.store(1, std::memory_order_relaxed);
    s_flip_req_seq++;
    ps3_spin_release(&s_flip_lock);
    return 0;
}

uint64_t cellGcmGetFlipStatus(PS3_HLE_PARAMS) {
    static ps3_cap s_dbg;
    uint32_t status = s_flip_status.load(std::memory_order_relaxed);
    if (PS3_SWITCH("FLIP_DBG") && ps3_cap_first(&s_dbg, 24))
        fprintf(stderr, "[FLIP] GetFlipStatus -> %u (0=DONE 1=WAITING)\n", status);
    return status;
}

uint64_t cellGcmSetFlipStatus(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    s_flip_status.store((uint32_t)r3, std::memory_order_relaxed);
    return 0;
}

uint64_t cellGcmSetWaitFlip(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    for (int i = 0; i < 64 && s_flip_status.load(std::memory_order_relaxed) == 1; i++) ps3_sleep_ms(1);
    return r3;
}

uint64_t cellGcmSetWaitFlipUnsafe(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
    return cellGcmSetWaitFlip(r3, 0, 0, 0, 0, 0, 0, 0);
}

uint64_t cellGcmSetFlipMode(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellGcmSys] SetFlipMode(mode=%u)\n", (uint32_t)r3);
    return r3;
}

uint64_t cellGcmGetLastFlipTime(PS3_HLE_PARAMS) { return s_last_flip_time.load(std::memory_order_relaxed); }

uint64_t cellGcmGetVBlankCount(PS3_HLE_PARAMS) {
    // The same counter the ticks increase: one atomic step, so no tick is lost.
    return s_vblank_count.fetch_add(1, std::memory_order_relaxed);
}

uint32_t cellGcm_flip_request_count(void) { return s_flip_request_count.load(std::memory_order_acquire); }
uint32_t cellGcm_take_flip_pending(void) { return s_flip_pending.exchange(0, std::memory_order_acq_rel); }

uint64_t hle_cellGcm_flip_request_count(PS3_HLE_PARAMS) { return cellGcm_flip_request_count(); }
uint64_t hle_cellGcm_take_flip_pending(PS3_HLE_PARAMS) { return cellGcm_take_flip_pending(); }

uint64_t cellGcm_take_flip_pending_synced(PS3_HLE_PARAMS) {
    if (!s_flip_pending.load(std::memory_order_acquire) || put_differs_from_get()) return 0;
    s_flip_pending.store(0, std::memory_order_release);
    return 1;
}

// ---- handlers ------------------------------------------------------------------------

uint32_t gcm_handler_mask(void) { return g_gcm_handler_mask.load(std::memory_order_relaxed); }

void gcm_update_handler_mask(void) {
    uint32_t mask = (s_vblank_handler_opd.load(std::memory_order_relaxed) ? 0x2u : 0) |
                    (s_flip_handler_opd.load(std::memory_order_relaxed) ? 0x4u : 0) |
                    (s_user_handler_opd.load(std::memory_order_relaxed) ? 0x80u : 0);
    g_gcm_handler_mask.store(mask, std::memory_order_relaxed);
    if (uint32_t di = rsx_driver_info_ea()) vm_write32(di + RSX_DI_HANDLER_MASK, mask);
}

namespace {

uint32_t first_word(uint32_t opd) {
    const uint32_t* p = opd ? vm_host_ptr<uint32_t>(opd) : nullptr;
    return p ? __builtin_bswap32(*p) : 0;
}

}  // namespace

uint64_t cellGcmSetFlipHandler(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t opd = (uint32_t)r3;
    printf("[cellGcmSys] SetFlipHandler(opd=0x%08X)\n", opd);
    if (uint32_t code = first_word(opd)) s_flip_handler_code = code;
    s_flip_handler_opd.store(opd, std::memory_order_release);
    gcm_update_handler_mask();
    return 0;
}

uint64_t cellGcmSetVBlankHandler(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t opd = (uint32_t)r3;
    printf("[cellGcmSys] SetVBlankHandler(opd=0x%08X)\n", opd);
    if (uint32_t code = first_word(opd)) s_vblank_handler_code = code;
    s_vblank_handler_opd.store(opd, std::memory_order_release);
    gcm_update_handler_mask();
    return 0;
}

uint64_t cellGcmSetUserHandler(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellGcmSys] SetUserHandler(opd=0x%08X)\n", (uint32_t)r3);
    s_user_handler_opd.store((uint32_t)r3, std::memory_order_release);
    gcm_update_handler_mask();
    return 0;
}

uint64_t cellGcmSetSecondVHandler(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellGcmSys] SetSecondVHandler(opd=0x%08X)\n", (uint32_t)r3);
    s_second_v_handler = (uint32_t)r3;
    return 0;
}

uint64_t cellGcmSetGraphicsHandler(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    printf("[cellGcmSys] SetGraphicsHandler(%p)\n", (void*)(uintptr_t)(uint32_t)r3);
    s_graphics_handler = (uint32_t)r3;
    return 0;
}

uint64_t cellGcmSetQueueHandler(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellGcmSys] SetQueueHandler(%p)\n", (void*)(uintptr_t)(uint32_t)r3);
    s_queue_handler = (uint32_t)r3;
    return 0;
}

uint64_t cellGcmSetSecondVFrequency(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
    printf("[cellGcmSys] SetSecondVFrequency(%u)\n", (uint32_t)r3);
    return r3;
}

uint64_t cellGcmSetVBlankFrequency(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    printf("[cellGcmSys] SetVBlankFrequency(%u)\n", (uint32_t)r3);
    return r3;
}

uint64_t cellGcmQueueUserCommand(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    s_user_pending.store((uint32_t)r3 | 1ull << 32, std::memory_order_release);
    raise_pump_due();
    return 0;
}

// ---- ticks and delivery ---------------------------------------------------------------

void cellGcmTickVBlank(void) {
    s_vblank_count.fetch_add(1, std::memory_order_relaxed);
    s_gcm_pending.fetch_or(1, std::memory_order_acq_rel);
    raise_pump_due();
}

void cellGcmTickFlip(void) {
    ps3_spin_take(&s_flip_lock);
    if (s_flip_status.load(std::memory_order_relaxed) != 1) {
        ps3_spin_release(&s_flip_lock);
        return;
    }
    uint32_t reached = s_fifo_flips_reached.load(std::memory_order_acquire);
    if (reached != s_fifo_flips_completed.load(std::memory_order_relaxed)) {
        s_fifo_flips_completed.store(reached, std::memory_order_relaxed);
    } else if (!s_flip_direct_pending.exchange(0, std::memory_order_acq_rel)) {
        ps3_spin_release(&s_flip_lock);
        return;
    }
    s_flip_tick_seq = s_flip_req_seq;
    ps3_spin_release(&s_flip_lock);
    s_gcm_pending.fetch_or(2, std::memory_order_acq_rel);
    raise_pump_due();
}

uint64_t hle_cellGcmTickVBlank(PS3_HLE_PARAMS) {
    cellGcmTickVBlank();
    return 0;
}
uint64_t hle_cellGcmTickFlip(PS3_HLE_PARAMS) {
    cellGcmTickFlip();
    return 0;
}

uint64_t cellGcm_request_tick(PS3_HLE_PARAMS) {
    s_vblank_count.fetch_add(1, std::memory_order_relaxed);
    static const int64_t s_needs_fifo = ps3_env_i64("GCM_FLIP_NEEDS_FIFO", 0);
    bool complete;
    if (s_needs_fifo) {
        complete = ctrl_word(0) == __builtin_bswap32(gcm_fifo_get_offset());
    } else {
        uint32_t reached = s_fifo_flips_reached.load(std::memory_order_acquire);
        if (reached != s_fifo_flips_completed.load(std::memory_order_relaxed)) {
            s_fifo_flips_completed.store(reached, std::memory_order_relaxed);
            complete = true;
        } else {
            complete = s_flip_direct_pending.exchange(0, std::memory_order_acq_rel) != 0;
        }
    }
    if (!complete) {
        s_gcm_pending.fetch_or(1, std::memory_order_acq_rel);
    } else {
        ps3_spin_take(&s_flip_lock);
        s_flip_tick_seq = s_flip_req_seq;
        ps3_spin_release(&s_flip_lock);
        s_gcm_pending.fetch_or(3, std::memory_order_acq_rel);
    }
    raise_pump_due();
    return 0;
}

namespace {

// With COMPAT_HANDLERFIX: puts back a handler descriptor's code word that
// the guest cleared since the handler was set.
void repair_handler(uint32_t opd, uint32_t code) {
    static ps3_cap s_cap;
    if (!code || !PS3_SWITCH("COMPAT_HANDLERFIX")) return;
    uint32_t* p = vm_host_ptr<uint32_t>(opd);
    if (!p || *p != 0) return;
    *p = __builtin_bswap32(code);
    if (ps3_cap_first(&s_cap, 6))
        fprintf(stderr, "[HANDLERFIX] restored clobbered OPD 0x%08X code=0x%08X\n", opd, code);
}

}  // namespace

int ppu_gcm_pump(int arg) {
    if (s_gcm_pumping.exchange(1, std::memory_order_acquire)) return arg;
    g_gcm_pump_due.store(0, std::memory_order_seq_cst);
    uint32_t pending = s_gcm_pending.exchange(0, std::memory_order_acq_rel);
    uint64_t user = s_user_pending.exchange(0, std::memory_order_acq_rel);
    if (pending & 1) {
        uint32_t opd = s_vblank_handler_opd.load(std::memory_order_acquire);
        if (opd && g_ps3_guest_caller) {
            repair_handler(opd, s_vblank_handler_code);
            call_handler(opd, s_vblank_count.load(std::memory_order_relaxed));
        }
    }
    if (pending & 2) {
        ps3_spin_take(&s_flip_lock);
        if (s_flip_tick_seq == s_flip_req_seq) s_flip_status.store(0, std::memory_order_relaxed);
        ps3_spin_release(&s_flip_lock);
        uint32_t opd = s_flip_handler_opd.load(std::memory_order_acquire);
        if (opd && g_ps3_guest_caller) {
            repair_handler(opd, s_flip_handler_code);
            call_handler(opd, 1);
        }
    }
    if (user) call_handler(s_user_handler_opd.load(std::memory_order_acquire), (uint32_t)user);
    if (PS3_SWITCH("GCM_PUMP_DBG")) {
        static uint32_t s_calls, s_vblanks, s_flips;  // under the pumping flag
        s_calls++;
        s_vblanks += pending & 1;
        s_flips += (pending >> 1) & 1;
        if (s_calls % 20000 == 0)
            fprintf(stderr, "[gcm-pump] calls=%u vblank=%u flip=%u vcount=%u\n", s_calls, s_vblanks, s_flips,
                    s_vblank_count.load(std::memory_order_relaxed));
    }
    s_gcm_pumping.store(0, std::memory_order_release);
    return arg;
}

// ---- frame-clock interface ------------------------------------------------------------

namespace {

HANDLE kick_event() {
    HANDLE h = s_gcm_kick_ev.load(std::memory_order_acquire);
    if (h) return h;
    HANDLE mine = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!mine) return nullptr;
    HANDLE expected = nullptr;
    if (s_gcm_kick_ev.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) return mine;
    CloseHandle(mine);
    return expected;
}

}  // namespace

void cellGcm_kick(void) {
    if (HANDLE h = kick_event()) SetEvent(h);
}

uint64_t cellGcm_fifo_kick_event(PS3_HLE_PARAMS) { return (uint64_t)(uintptr_t)kick_event(); }

bool cellGcm_fifo_has_commands(void) {
    if (s_flip_pending.load(std::memory_order_acquire)) return true;
    if (!gcm_has_fifo()) return false;
    return put_differs_from_get();
}

void cellGcm_fifo_kick_wait(uint32_t ms) {
    HANDLE h = PS3_SWITCH_MODE("GCM_FIFO_KICK", PS3_SWITCH_DEFAULT_ON) ? kick_event() : nullptr;
    if (h) {
        WaitForSingleObject(h, ms);
        return;
    }
    if (!ms) {
        sched_yield();
        return;
    }
    ps3_sleep_ms(ms);
}

uint64_t hle_cellGcm_fifo_kick_wait(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
    cellGcm_fifo_kick_wait((uint32_t)r3);
    return 0;
}
uint64_t hle_cellGcm_fifo_has_commands(PS3_HLE_PARAMS) { return cellGcm_fifo_has_commands() ? 1 : 0; }
uint64_t hle_cellGcm_ref_on_poll(PS3_HLE_PARAMS) {
    cellGcm_ref_on_poll();
    return 0;
}
uint64_t hle_cellGcm_rsx_process_fifo(PS3_HLE_PARAMS) {
    cellGcm_rsx_process_fifo();
    return 0;
}
uint64_t hle_cellGcm_rsx_process_fifo_sync(PS3_HLE_PARAMS) {
    cellGcm_rsx_process_fifo_sync();
    return 0;
}
uint64_t hle_cellGcm_fifo_recycle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return cellGcm_fifo_recycle((uint32_t)r3);
}

void gcm_note_spu_put(uint32_t a, uint32_t size) {
    if (size < 1 || size > 0x40000) return;
    for (const io_mapping& m : s_io_mappings) {
        if (!m.used || !m.size || a < m.ea || a - m.ea >= m.size) continue;
        uint32_t o = a - m.ea + m.io;
        if (o != 0xFFFFFFFFu && (uint64_t)(a - m.ea) + size <= m.size) {
            ps3_spin_take(&s_spu_lock);
            gcm_spu_span& prev = s_spu_blk[(s_spu_blk_w + 15) % 16];
            if (prev.end == o && prev.end != prev.first) {
                prev.end = o + size;
            } else {
                s_spu_blk[s_spu_blk_w] = {o, o + size};
                s_spu_blk_w = (s_spu_blk_w + 1) % 16;
            }
            ps3_spin_release(&s_spu_lock);
        }
        return;
    }
}

void gcm_forget_spu_blocks(void) {
    ps3_spin_take(&s_spu_lock);
    memset(s_spu_blk, 0, sizeof s_spu_blk);
    s_spu_blk_w = 0;
    ps3_spin_release(&s_spu_lock);
}

gcm_spu_span gcm_spu_span_at(uint32_t i) {
    ps3_spin_take(&s_spu_lock);
    gcm_spu_span s = s_spu_blk[i % 16];
    ps3_spin_release(&s_spu_lock);
    return s;
}

uint32_t gcm_spu_span_next(void) {
    ps3_spin_take(&s_spu_lock);
    uint32_t w = s_spu_blk_w;
    ps3_spin_release(&s_spu_lock);
    return w;
}

uint64_t ps3_ms_now(void) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

uint64_t ps3_qpc_us(void) { return ps3_mono_ns() / 1000; }
