// The cellGcmSys firmware library: the context and its IO mapping, the
// translations of RSX offsets, reports, tiles and zcull; what the frame
// clock calls. Display buffers, flips, vblank and the delivery of the
// guest's handlers are in cellGcmSys_flip.cpp.
#include "runtime/hle/gcm/cellGcmSys.h"

#include <sched.h>
#include <time.h>

#include <cstdio>
#include <cstring>

#include "runtime/core/compat/win32.h"
#include "runtime/core/host_clock.h"
#include "runtime/core/ppu_functions.h"
#include "runtime/core/ppu_run.h"
#include "runtime/core/spin.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/lv2/sysPrxForUser.h"
#include "runtime/spu/spu_put_hook.h"

// Gives the guest its RSX address translation, kept as a pair of tables with one entry per MiB,
// guest page to IO page and back, beside a list of mapping records. The mapping calls write both,
// the translators read the tables, and unmapping and the notes of SPU puts search the records, so
// the two must change together. cellGcmInit clears this state, maps the IO area and zeroes the
// control words before it marks the library ready; cellGcmSetupContext runs it and then builds the
// guest's command context. The syscall-mode entry points fill the same tables for a guest that
// works without that context. Reports, tiles and zcull settings are records the guest reads back
// through addresses in the inject area, and the last part lets the frame clock sleep until it is
// kicked.
#define PS3_HLE_LIBRARY "cellGcmSys"

namespace {

// The grain of both translation tables: an address splits into a page number (address >> 20) and
// 20 low bits that pass through translation unchanged. That is why mapped addresses and sizes have
// to be whole MiB.
constexpr uint32_t MIB = 0x100000;

constexpr uint32_t MAPPING_SLOTS = 512;
constexpr uint32_t TILE_SLOTS = 15;
constexpr uint32_t ZCULL_SLOTS = 8;
// At 16 bytes a record the reports span 1 MiB from VM_HLE_GCM_REPORT_OFFSET, and an index has to
// stay below this count.
constexpr uint32_t REPORT_SLOTS = 0x10000;

// Guest places of the records the library hands out references to, in the
// free part of the inject area, where the game cannot own them.
constexpr uint32_t IO_TABLE_COPY_OFFSET = 0x3000;
// One table copy is 4096 entries of 2 bytes, 0x2000 bytes, so the IO copy at 0x3000 ends exactly
// where this one starts, and this one ends at 0x7000, below the tile records.
constexpr uint32_t EA_TABLE_COPY_OFFSET = 0x5000;
// 15 x 48 is 0x2D0, so the tile records end at 0x82D0, short of the zcull records at 0x8400. More
// slots or a longer record must keep that gap.
constexpr uint32_t TILE_INFO_OFFSET = 0x8000;     // 15 x 48 bytes
constexpr uint32_t ZCULL_INFO_OFFSET = 0x8400;    // 8 x 48 bytes
// IO page 0xF1; the notify records exist for the guest only while this page is mapped.
constexpr uint32_t NOTIFY_IO_PAGE = 0x0F100000 >> 20;

// The fields stand in the order in which cellGcmGetConfiguration writes them to the guest, and
// cellGcmInit fills them by position.
struct gcm_config {
    uint32_t local_addr, io_addr, local_size, io_size, mem_freq, core_freq;
};
// `size` is in bytes and may be no whole number of MiB when the record comes from cellGcmInit or
// the syscall path. `used` marks a taken slot; a freed record is all zero.
struct io_mapping {
    uint32_t ea, io, size, used;
};
// The eight words are filled by position in cellGcmSetTileInfo and published in the order tile,
// limit, pitch, comp, offset, size, base, bank. `bound` follows them as a single byte.
struct tile_rec {
    uint32_t tile, limit, pitch, comp, offset, size, base, bank;
    uint8_t bound;
};
struct zcull_rec {
    uint32_t offset, width, height, cull_start, z_format, aa_format, z_dir, z_cull_format, s_func, s_ref, s_mask;
    uint8_t bound;
};

// ---- library state (one instance, zero at load) ----

uint32_t s_gcm_initialized;
// Until cellGcmInit the local size is 0, so no offset counts as local memory and local_ea answers
// 0.
gcm_config s_config;
// One 16-bit entry per 1 MiB page: guest page -> IO page, IO page -> guest
// page. Read entry by entry by the frame clock, so accessed whole.
uint16_t s_io_address_table[GCM_IO_PAGES];
uint16_t s_ea_address_table[GCM_IO_PAGES];
io_mapping s_io_mappings[MAPPING_SLOTS];
uint32_t s_io_mapping_count;
// One flag per MiB of offsets below 1 GiB (1024 x 1 MiB = 0x40000000), set when
// cellGcmAddressToOffset hands out a local offset. A bare offset does not tell local from main
// memory, and cellGcmResolveOffset decides by this flag.
uint8_t s_local_offset_page[1024];
// Bytes promised by cellGcmReserveIoMapSize and not yet given back.
uint32_t s_io_map_reserved;
tile_rec s_tiles[TILE_SLOTS];
zcull_rec s_zcull[ZCULL_SLOTS];
uint32_t s_report_dma = 0xFEED0000u;
std::atomic<uint32_t> s_gcm_context_ea{0};  // the frame clock asks whether one exists
// Where the guest keeps its reference to the current context; cellGcmSetDefaultCommandBuffer
// writes the context address there again.
uint32_t s_gcm_ctx_out_ea;
// Set by the syscall bring-up, it makes gcm_has_fifo answer true for a guest that has no library
// context.
std::atomic<uint32_t> s_gcm_syscall_mode{0};

// ---- frame-clock interface ----

std::atomic<HANDLE> s_gcm_kick_ev{nullptr};
// A ring of the latest SPU puts as half-open ranges of IO offsets. A slot whose first equals its
// end is empty.
gcm_spu_span s_spu_blk[16];
// The slot the next new span goes into, so the newest span is at (s_spu_blk_w + 15) % 16.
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

// Entries are loaded and stored whole, but relaxed order promises nothing between the two tables:
// another thread may see one half of a new mapping before the other half.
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

// Writes both directions page by page. With ea 0x30000000, io 0x00100000 and 2 pages, guest pages
// 0x300 and 0x301 get IO pages 1 and 2, and IO pages 1 and 2 get 0x300 and 0x301. The low 20 bits
// of both addresses are dropped, and the mapping record is the caller's to add.
void map_pages(uint32_t ea, uint32_t io, uint32_t pages) {
    for (uint32_t i = 0; i < pages; i++) {
        set_io_page((ea >> 20) + i, (uint16_t)((io >> 20) + i));
        set_ea_page((io >> 20) + i, (uint16_t)((ea >> 20) + i));
    }
}

// Unmapped is a marker of its own and not zero memory, so clearing with memset would turn the
// entries into references to page 0.
void clear_tables() {
    for (uint32_t i = 0; i < GCM_IO_PAGES; i++) {
        set_io_page(i, GCM_PAGE_UNMAPPED);
        set_ea_page(i, GCM_PAGE_UNMAPPED);
    }
}

// The lowest free slot, or -1 when all 512 are taken. The slot is not reserved until add_mapping
// marks it.
int free_mapping_slot() {
    for (uint32_t i = 0; i < MAPPING_SLOTS; i++)
        if (!s_io_mappings[i].used) return (int)i;
    return -1;
}

// Expects a slot from free_mapping_slot, or slot 0 right after a reset. It overwrites what is
// there and leaves the page tables alone.
void add_mapping(int slot, uint32_t ea, uint32_t io, uint32_t size) {
    s_io_mappings[slot] = {ea, io, size, 1};
    s_io_mapping_count++;
}

// Half-open ranges, so two that merely touch do not overlap. The sums are 64-bit because a range
// may end at 4 GiB: 0xFFF00000 + 0x100000 would wrap to 0 in 32 bits.
bool ranges_overlap(uint64_t a, uint64_t an, uint64_t b, uint64_t bn) { return a < b + bn && b < a + an; }

// A record in use whose guest or IO range overlaps [ea, ea + size) or
// [io, io + size).
bool mapping_overlaps(uint32_t ea, uint32_t io, uint32_t size) {
    // Goes through all the slots instead of stopping at s_io_mapping_count, because unmapping
    // leaves free slots between used ones.
    for (const io_mapping& m : s_io_mappings)
        if (m.used && (ranges_overlap(m.ea, m.size, ea, size) || ranges_overlap(m.io, m.size, io, size)))
            return true;
    return false;
}

// Zero counts as no multiple, so the map calls refuse an empty mapping with the same test.
bool mib_multiple(uint64_t v) { return v != 0 && (v & (MIB - 1)) == 0; }

// Reads a control word without converting it, so the value is in the guest's byte order. Offset 0
// is put and offset 4 is get; a word without host memory reads as 0.
uint32_t ctrl_word(uint32_t off) {
    const uint32_t* p = vm_host_ptr<uint32_t>(inject(GCM_CTRL_OFFSET + off));
    return p ? __atomic_load_n(p, __ATOMIC_RELAXED) : 0;
}

// Comparing for equality needs no byte swap, since both words are in the same order.
bool put_differs_from_get() { return ctrl_word(0) != ctrl_word(4); }

// Record 3 lies 48 bytes past the first. The index is not checked here; callers compare it with
// REPORT_SLOTS first.
uint32_t report_ea(uint32_t index) { return inject(VM_HLE_GCM_REPORT_OFFSET) + 16 * index; }

// With the display state, whose last flip time becomes `last_flip_ns`.
void reset_records(uint64_t last_flip_ns) {
    // The configuration, the context address and the syscall mode are not reset here. Callers that
    // change the configuration do so after this call, and mappings must be added after it, since
    // it empties both the records and the tables.
    memset(s_io_mappings, 0, sizeof s_io_mappings);
    memset(s_tiles, 0, sizeof s_tiles);
    memset(s_zcull, 0, sizeof s_zcull);
    memset(s_local_offset_page, 0, sizeof s_local_offset_page);
    s_report_dma = 0xFEED0000u;
    s_io_mapping_count = 0;
    clear_tables();
    s_io_map_reserved = 0;
    gcm_display_reset(last_flip_ns);
}

}  // namespace

// ---- core hooks -------------------------------------------------------------

namespace {

void pump_hook(void*) { ppu_gcm_pump(0); }
void ref_poll_hook(void*) { cellGcm_ref_on_poll(); }

const ppu_gcm_hooks k_core_hooks = {nullptr, pump_hook, ref_poll_hook};

}  // namespace

void cellGcm_install_core_hooks(void) { ppu_gcm_hooks_install(&k_core_hooks); }

// The pointer is kept, not the table's contents, so the hooks must outlive their use. Null puts
// the do-nothing engine back.
void cellGcm_draw_engine_install(const gcm_draw_engine_hooks* hooks) { s_engine = hooks ? hooks : &k_engine_off; }

int gcm_engine_enabled(void) { return engine_on() ? 1 : 0; }
// The forwarding functions do not ask whether the engine is on; a caller that cares asks
// gcm_engine_enabled.
void gcm_engine_method(uint32_t key, uint32_t value) { s_engine->method(s_engine->user, key, value); }
int gcm_engine_blit(const uint32_t* words) { return s_engine->blit(s_engine->user, words); }
void gcm_engine_guest_read(uint32_t is_main, uint32_t offset, uint32_t pitch, uint32_t width, uint32_t height) {
    s_engine->guest_read(s_engine->user, is_main, offset, pitch, width, height);
}
void gcm_engine_guest_wrote(uint32_t is_main, uint32_t offset, uint32_t pitch, uint32_t width, uint32_t height) {
    s_engine->guest_wrote(s_engine->user, is_main, offset, pitch, width, height);
}
void gcm_engine_note_flip(uint32_t id) { s_engine->note_flip(s_engine->user, id); }
void gcm_engine_set_display_buffer(uint32_t id, uint32_t location, uint32_t offset, uint32_t pitch, uint32_t width,
                                   uint32_t height) {
    s_engine->set_display_buffer(s_engine->user, id, location, offset, pitch, width, height);
}

uint32_t gcm_inject_ea(uint32_t offset) { return inject(offset); }
uint32_t gcm_ctrl_word(uint32_t offset) { return ctrl_word(offset); }
bool gcm_put_differs_from_get(void) { return put_differs_from_get(); }

// ---- the system library's GCM set-up ---------------------------------------

void hle_cellGcmInitBody(ppu_context* ctx) {
    // Guest arguments arrive in r3 to r6; guest addresses are 32 bits wide, so the upper halves
    // are dropped.
    uint32_t out = (uint32_t)ctx->gpr[3], cmd = (uint32_t)ctx->gpr[4], io_size = (uint32_t)ctx->gpr[5],
             io_addr = (uint32_t)ctx->gpr[6];
    fprintf(stderr, "[HLE] _cellGcmInitBody(ctx_out=0x%08X, cmdSize=0x%X, ioSize=0x%X, ioAddr=0x%X)\n", out, cmd,
            io_size, io_addr);
    // With the guest allocator given, an ioAddr of 0 makes the set-up allocate the IO area itself.
    uint32_t context = cellGcmSetupContext(out, cmd, io_size, io_addr, gcm_guest_alloc, gcm_guest_write32);
    // Without a context the out-pointer stays unwritten: the guest must not
    // take that for success.
    ctx->gpr[3] = context ? 0 : (uint64_t)cell_ctx_code(CELL_GCM_ERROR_FAILURE);
}

// The guest gets here through the descriptor whose address is the context's fourth word, with the
// context in r3. The result of the recycling is dropped and the guest is told 0.
void hle_gcm_callback(ppu_context* ctx) {
    cellGcm_fifo_recycle((uint32_t)ctx->gpr[3]);
    ctx->gpr[3] = 0;
}

void cellGcm_register_init_row(void) {
    ps3_hle_register_ctx(ps3_compute_nid("_cellGcmInitBody"), "_cellGcmInitBody", hle_cellGcmInitBody);
}

// The address must be the one cellGcmSetupContext stores in the callback descriptor, or the
// guest's call would find no function there.
void cellGcm_register_callback(void) {
    ppu_register_function(ppu_hle_inject_base + GCM_CALLBACK_OFFSET, hle_gcm_callback);
}

// ---- set-up and configuration ---------------------------------------------------

uint64_t cellGcmInit(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t cmd_size = (uint32_t)r3, io_size = (uint32_t)r4, io_addr = (uint32_t)r5;
    printf("[cellGcmSys] Init(cmdSize=0x%X, ioSize=0x%X, ioAddr=0x%08X)\n", cmd_size, io_size, io_addr);
    // A second call changes nothing, so mappings made since the first one survive;
    // cellGcmTerminate clears the flag and allows a new start.
    if (s_gcm_initialized) {
        printf("[cellGcmSys] WARNING: already initialized\n");
        return CELL_GCM_ERROR_FAILURE;
    }
    // Comes before the mapping below, which it would otherwise wipe.
    reset_records(ps3_mono_ns());
    s_config = {GCM_LOCAL_ADDR, io_addr, GCM_LOCAL_SIZE, io_size, 650000000u, 500000000u};
    // Without both an address and a size the tables stay empty. The syscall bring-up relies on
    // that and maps its areas later.
    if (io_size && io_addr) {
        // Rounds up to whole pages: 0x180000 bytes take 2. The 64-bit sum keeps a size near 4 GiB
        // from wrapping.
        uint32_t pages = (uint32_t)(((uint64_t)io_size + MIB - 1) / MIB);
        for (uint32_t i = 0; i < pages; i++) {
            // IO offset 0 stands for io_addr, so this is the one library path that uses IO page 0;
            // automatic placement starts at page 1.
            set_io_page((io_addr >> 20) + i, (uint16_t)i);
            set_ea_page(i, (uint16_t)((io_addr >> 20) + i));
        }
        // Slot 0 is free because the reset has just emptied the list. The record keeps the exact
        // byte size, not the rounded one.
        add_mapping(0, io_addr, 0, io_size);
    }
    // Put and get start equal, which reads as an empty FIFO. The words must be zero before
    // gcm_fifo_restart, which takes its position from get.
    vm_write32(inject(GCM_CTRL_OFFSET + 0), 0);
    vm_write32(inject(GCM_CTRL_OFFSET + 4), 0);
    vm_write32(inject(GCM_CTRL_OFFSET + 8), 0);
    gcm_fifo_restart();  // the walker reads from where get now says
    // Installed only after the IO area is recorded, because gcm_note_spu_put looks puts up in
    // those records.
    g_spu_put_hook.store(gcm_note_spu_put, std::memory_order_release);
    // Spans noted earlier hold IO offsets of the previous mapping, which may now mean other guest
    // memory.
    gcm_forget_spu_blocks();
    s_gcm_initialized = 1;
    return 0;
}

// Runs cellGcmInit and then builds the four-word context the guest writes its commands through:
// begin, end, current, callback. Returns the context's guest address, or 0 without an allocator or
// when the context cannot be allocated. The result of cellGcmInit is not looked at, so on a
// library already set up a new context is built over the existing mapping.
uint32_t cellGcmSetupContext(uint32_t out_ea, uint32_t cmd_size, uint32_t io_size, uint32_t io_addr,
                             gcm_alloc_fn alloc, gcm_write32_fn store32) {
    // Smaller command buffers are raised to 64 KiB, which moves the context's end word below.
    if (cmd_size <= 0x10000) cmd_size = 0x10000;
    // An area the guest supplies is used as it is. Without an allocator the library is initialized
    // but no context can be made.
    if (io_addr || !alloc) {
        cellGcmInit(cmd_size, io_size, io_addr, 0, 0, 0, 0, 0);
        if (!alloc) return 0;
    } else {
        // The alignment is needed because the tables map whole MiB pages: IO offset 0 has to fall
        // on the first byte of a page.
        io_addr = alloc(io_size ? io_size : MIB, MIB);
        cellGcmInit(cmd_size, io_size, io_addr, 0, 0, 0, 0, 0);
    }
    uint32_t context = alloc(16, 16);
    // Without a store function the block is returned unwritten and is not published, so
    // gcm_has_fifo does not learn of it.
    if (!store32 || !context) return context;
    // With io_addr 0x30000000 and cmd_size 0x10000 the words are begin 0x30000000, end 0x30010000
    // and current 0x30000000: an empty buffer.
    store32(context + 0, io_addr);
    store32(context + 4, io_addr + cmd_size);
    store32(context + 8, io_addr);
    // A guest function pointer is the address of a descriptor holding the code address and the
    // table-of-contents value, hence the two words. If this allocation fails, the context's
    // callback word is 0.
    uint32_t callback = alloc(8, 8);
    if (callback) {
        store32(callback + 0, ppu_hle_inject_base + GCM_CALLBACK_OFFSET);
        store32(callback + 4, 0);
    }
    store32(context + 12, callback);
    // Written only once the context is filled, so the guest's reference never leads to a
    // half-built one.
    if (out_ea) store32(out_ea, context);
    s_gcm_ctx_out_ea = out_ea;
    // The release store pairs with the acquire loads: a thread that sees the address also sees the
    // context and s_gcm_ctx_out_ea as written above.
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

// True from the first published context or from the syscall bring-up, whichever of the two ways
// the guest took.
bool gcm_has_fifo(void) {
    return s_gcm_context_ea.load(std::memory_order_acquire) != 0 || s_gcm_syscall_mode.load(std::memory_order_relaxed);
}

// Before cellGcmInit, and again after cellGcmTerminate, the six words are 0 unless the syscall
// path has set some.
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
    // Labels are 16 bytes apart from the start of the inject area: label 4 is at offset 0x40.
    uint32_t ea = inject(16 * (uint32_t)r3);
    if (ps3_cap_first(&s_cap, 32))
        fprintf(stderr, "[cellGcmSys] GetLabelAddress(0x%X) -> 0x%08X\n", (uint32_t)r3, ea);
    return ea;
}

uint64_t cellGcmMapLocalMemory(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    // Both pointers are checked before either is written, so a refused call leaves guest memory
    // unchanged.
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
    // Acts only with the switch on and a context whose reference is known. Copying the begin word
    // over the current word rewinds the buffer to its start; then the guest's reference is set to
    // this context again.
    if (PS3_SWITCH("GCM_DEFAULT_CTX_REPOINT") && context && s_gcm_ctx_out_ea) {
        vm_write32(context + 8, vm_read32(context));
        vm_write32(s_gcm_ctx_out_ea, context);
        printf("[cellGcmSys] SetDefaultCommandBuffer: repointed gCellGcmCurrentContext@0x%08X -> 0x%08X\n",
               s_gcm_ctx_out_ea, context);
    }
    return 0;
}

// Clearing the flag is what lets cellGcmInit run again. With the configuration zeroed, the Resolve
// functions find no local memory until then.
uint64_t cellGcmTerminate(PS3_HLE_PARAMS) {
    printf("[cellGcmSys] Terminate\n");
    s_gcm_initialized = 0;
    reset_records(0);
    s_config = {};
    return 0;
}

// ---- IO mapping and translation -------------------------------------------------

uint64_t cellGcmAddressToOffset(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
    // Tries local memory, then a mapped IO page, then the configured IO area. What is left is
    // either refused or, for ordinary main memory, mapped on the spot. With an output pointer a
    // refusal also writes 0 there, so the guest does not go on with a stale offset.
    uint32_t a = (uint32_t)r3, out = (uint32_t)r4;
    // A2O_DBG is the number of calls to log; at 0 or below, the default, the sampling is skipped.
    static const int64_t s_a2o_dbg = ps3_env_i64("A2O_DBG", 0);
    static std::atomic<int64_t> s_a2o_seen{0};
    if (s_a2o_dbg > 0 && s_a2o_seen.fetch_add(1, std::memory_order_relaxed) < s_a2o_dbg) {
        uint32_t nonzero = 0;
        // 79 samples 13 bytes apart, the last at byte 1014, give a cheap view of whether the first
        // KiB holds data. Bytes without host memory count as zero.
        for (uint32_t i = 0; i < 79; i++)
            if (const uint8_t* p = vm_host_ptr<uint8_t>((uint64_t)a + 13 * i)) nonzero += *p != 0;
        fprintf(stderr, "[A2O] ea=0x%08X  (first 1KB nonzero=%u/79)\n", a, nonzero);
    }
    if (!out) return CELL_GCM_ERROR_INVALID_VALUE;
    uint32_t offset;
    const uint32_t L = s_config.local_addr;
    // The end is computed in 64 bits so that it cannot wrap. Before initialization the size is 0
    // and the test fails.
    if (a >= L && (uint64_t)a < (uint64_t)L + s_config.local_size) {
        offset = a - L;
        // Remembered for cellGcmResolveOffset, which would otherwise take this offset for an IO
        // page of the same number.
        if (offset < 0x40000000u) s_local_offset_page[offset >> 20] = 1;
    } else if (io_page_of(a >> 20) != GCM_PAGE_UNMAPPED) {
        // Swaps the page number and keeps the low 20 bits: with guest page 0x301 on IO page 2,
        // 0x30145678 becomes 0x245678.
        offset = (uint32_t)io_page_of(a >> 20) << 20 | (a & 0xFFFFF);
    } else if (s_config.io_addr && a >= s_config.io_addr &&
               (uint64_t)a < (uint64_t)s_config.io_addr + s_config.io_size) {
        offset = a - s_config.io_addr;
    } else if (a < MIB) {
        // Page 0 would otherwise reach the automatic mapping below, so a null pointer would use up
        // an IO page.
        printf("[cellGcmSys] AddressToOffset REFUSED: ea 0x%08X is not a mappable address (page 0)\n", a);
        vm_write32(out, 0);
        return CELL_GCM_ERROR_INVALID_VALUE;
    } else if (a >= (L ? L : 0x40000000u) || !s_gcm_initialized) {
        // An address at or above the local base, but not inside local memory, is not main memory
        // and must not be mapped. Before initialization there are no tables in use to map into.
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
        // IO pages 1 to 255 are all taken; automatic placement stays below 256 MiB of IO space.
        if (i == 256) {
            printf("[cellGcmSys] AddressToOffset: no free IO page to auto-map ea 0x%08X\n", a);
            vm_write32(out, 0);
            return CELL_GCM_ERROR_FAILURE;
        }
        // The whole MiB around the address is mapped, so the next address in the same page is
        // answered from the table.
        set_io_page(a >> 20, (uint16_t)i);
        set_ea_page(i, (uint16_t)(a >> 20));
        // The tables are enough for translation. The record is what the unmap calls and
        // gcm_note_spu_put search, so a page without one still translates but is unknown to them.
        int slot = free_mapping_slot();
        if (slot < 0)
            printf("[cellGcmSys] WARNING: auto-map has no free IO mapping slot; the FIFO will not be able to walk io "
                   "0x%08X\n",
                   i << 20);
        else
            add_mapping(slot, a & 0xFFF00000u, i << 20, MIB);
        printf("[cellGcmSys] AddressToOffset: auto-mapped ea 0x%08X -> io 0x%08X\n", a, i << 20);
        // With IO page 5 the first free one, 0x31234567 gives 0x534567.
        offset = i << 20 | (a & 0xFFFFF);
    }
    vm_write32(out, offset);
    return 0;
}

// The way back, from the table alone: 0x245678 gives 0x30145678 when IO page 2 holds guest page
// 0x301. An offset into local memory is not recognized as such.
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

// Maps guest memory at an IO address of the library's choosing. The slot and the run of pages are
// both found before anything is written, so a refused call leaves records and tables as they were.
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
    // The tables are given their unmapped markers by cellGcmInit; before that a search for free
    // pages would mean nothing.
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
    // First fit over IO pages 1 to 255. Wanting 3 pages with 1 and 4 taken, the run 2, 3 is broken
    // at 4 and the search ends with 5, 6, 7, so io is 0x00500000.
    uint32_t first = 0, run = 0;
    for (uint32_t i = 1; i < 256 && run < want; i++) {
        if (ea_page_of(i) != GCM_PAGE_UNMAPPED) {
            run = 0;
            continue;
        }
        // Only the page that begins a run is noted; a taken page sets run back to 0, so the next
        // free one becomes the new start.
        if (run++ == 0) first = i;
    }
    // The loop ended on a run too short. Free pages that are scattered do not help, as the guest
    // gets a single contiguous IO range.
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

// Maps at the IO address the guest chose, so unlike cellGcmMapMainMemory it must refuse a range
// that collides with an existing record.
uint64_t cellGcmMapEaIoAddress(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
    uint32_t a = (uint32_t)r3, io = (uint32_t)r4, size = (uint32_t)r5;
    printf("[cellGcmSys] MapEaIoAddress(ea=0x%08X, io=0x%08X, size=0x%X)\n", a, io, size);
    // A low bit set in either address survives the OR, so one test covers both.
    if ((a | io) & (MIB - 1)) {
        printf("[cellGcmSys] MapEaIoAddress REFUSED: ea 0x%08X / io 0x%08X not 1MB aligned\n", a, io);
        return CELL_GCM_ERROR_INVALID_ALIGNMENT;
    }
    if (!mib_multiple(size)) {
        printf("[cellGcmSys] MapEaIoAddress REFUSED: size 0x%X is not a non-zero multiple of 1MB\n", size);
        return CELL_GCM_ERROR_INVALID_ALIGNMENT;
    }
    // mapping_overlaps answers with the same code for ordinary records. This test gives the
    // repeated address its own message and also catches a record of size 0, which overlaps
    // nothing.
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

// Checks flags, alignment and bounds without logging, then leaves the mapping to
// cellGcmMapEaIoAddress, which checks alignment and overlap once more. Only the flags value 2 is
// taken.
uint64_t cellGcmMapEaIoAddressWithFlags(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t,
                                        uint64_t, uint64_t) {
    uint32_t a = (uint32_t)r3, io = (uint32_t)r4, size = (uint32_t)r5, flags = (uint32_t)r6;
    if (flags != 2) return CELL_GCM_ERROR_INVALID_VALUE;
    if (!size || ((a | io | size) & (MIB - 1))) return CELL_GCM_ERROR_INVALID_ALIGNMENT;
    // The guest range may end at 4 GiB and the IO range at 256 MiB, but not beyond: io 0x0FF00000
    // takes 1 MiB, not 2. The sums are 64-bit so that a wrapped end cannot pass.
    if ((uint64_t)a + size > 0x100000000ull || (uint64_t)io + size > 0x10000000ull) return CELL_GCM_ERROR_INVALID_VALUE;
    if (mapping_overlaps(a, io, size)) return CELL_GCM_ERROR_ADDRESS_OVERWRAP;
    return cellGcmMapEaIoAddress(a, io, size, 0, 0, 0, 0, 0);
}

namespace {

// Frees the record in use whose guest address (by_io: IO offset) is `key`.
uint64_t unmap_record(uint32_t key, bool by_io, const char* message) {
    // The key must be the start of a mapping; an address inside one matches nothing and fails. A
    // whole record is freed, never a part of it.
    for (io_mapping& m : s_io_mappings) {
        if (!m.used || (by_io ? m.io : m.ea) != key) continue;
        // The message is the format string itself and must take exactly one 32-bit value.
        printf(message, key);
        if (m.size >= MIB) {
            for (uint32_t i = 0; i < m.size / MIB; i++) {
                set_io_page((m.ea >> 20) + i, GCM_PAGE_UNMAPPED);
                set_ea_page((m.io >> 20) + i, GCM_PAGE_UNMAPPED);
            }
        }
        // Done after the page loop, which still needs the record's addresses and size. Zeroing
        // clears `used` and so frees the slot.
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
    // The guest gets the addresses of two copies, 4096 entries each, enough for 4 GiB in MiB
    // pages. They are a snapshot of the tables at this call.
    if (!out) return CELL_GCM_ERROR_INVALID_VALUE;
    for (uint32_t i = 0; i < 4096; i++) {
        vm_write16(inject(IO_TABLE_COPY_OFFSET + 2 * i), io_page_of(i));
        vm_write16(inject(EA_TABLE_COPY_OFFSET + 2 * i), ea_page_of(i));
    }
    vm_write32(out, inject(IO_TABLE_COPY_OFFSET));
    vm_write32(out + 4, inject(EA_TABLE_COPY_OFFSET));
    return 0;
}

// What is left of 256 MiB: with one 16 MiB mapping, 0x0F000000. The syscall path adds records
// without a limit on their total, so the sum is 64-bit and an excess gives 0 instead of wrapping.
uint64_t cellGcmGetMaxIoMapSize(PS3_HLE_PARAMS) {
    uint64_t used = 0;
    for (const io_mapping& m : s_io_mappings)
        if (m.used) used += m.size;
    return used > 0x10000000ull ? 0 : 0x10000000ull - used;
}

uint64_t cellGcmReserveIoMapSize(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t n = (uint32_t)r3;
    uint64_t max = cellGcmGetMaxIoMapSize(0, 0, 0, 0, 0, 0, 0, 0);
    // Mappings made after a reservation can push the maximum below what is reserved, so that is
    // tested first and the subtraction cannot wrap. With 0x0F000000 available and 0x0E000000
    // reserved, a request for 0x02000000 fails.
    if (max < s_io_map_reserved || max - s_io_map_reserved < n) return CELL_GCM_ERROR_FAILURE;
    s_io_map_reserved += n;
    return 0;
}

uint64_t cellGcmUnreserveIoMapSize(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    uint32_t n = (uint32_t)r3;
    // Giving back more than is reserved would wrap the unsigned count.
    if (s_io_map_reserved < n) return CELL_GCM_ERROR_FAILURE;
    s_io_map_reserved -= n;
    return 0;
}

// Unmapped is 0xFFFFFFFF here, since 0 is a valid IO offset; gcm_io_offset_to_ea can use 0 for it.
// Both read only the tables and know nothing of local memory.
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
    // Before the first reset the tables are all zero, so an entry of 0 must not count as a
    // mapping. It also leaves 0 free to mean "not mapped" for the callers.
    uint16_t page = ea_page_of(o >> 20);
    return page == GCM_PAGE_UNMAPPED || page == 0 ? 0 : (uint32_t)page << 20 | (o & 0xFFFFF);
}

// An offset into local memory; 0 outside it, where base + offset would land
// on the thread stacks or wrap into low memory.
uint32_t local_ea(uint32_t o) { return o < s_config.local_size ? s_config.local_addr + o : 0; }

}  // namespace

// An offset alone is ambiguous, so a page once handed out as local wins, then an IO mapping, then
// local memory as the last resort. 0x245678 is local if cellGcmAddressToOffset gave out local page
// 2, and otherwise leads to whatever IO page 2 maps. The flag stays until the records are reset.
uint32_t cellGcmResolveOffset(uint32_t o) {
    if (o < 0x40000000u && s_local_offset_page[o >> 20]) return local_ea(o);
    if (uint32_t ea = mapped_ea(o)) return ea;
    return local_ea(o);
}

uint32_t cellGcmResolveIO(uint32_t o) { return mapped_ea(o); }

// Here the caller knows the location, so the page flags are not consulted. A main-memory offset
// without a mapping still falls back to local memory, and the result is 0 only when that fails
// too.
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
    // The answer is the word at byte 8 of the record, not an address; the first 8 bytes hold the
    // time stamp. An index out of range reads as 0.
    uint32_t index = (uint32_t)r3;
    return index >= REPORT_SLOTS ? 0 : vm_read32(report_ea(index) + 8);
}

uint64_t cellGcmGetReport(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    static ps3_cap s_cap;
    uint32_t type = (uint32_t)r3, index = (uint32_t)r4;
    uint32_t v = (uint32_t)cellGcmGetReportDataLocation(index, 0, 0, 0, 0, 0, 0, 0);
    // Logs the first 8 calls and then one in 2000, since a game may poll this. The type only
    // appears in the log.
    uint64_t n = s_cap.count.fetch_add(1, std::memory_order_relaxed);
    if (n < 8 || n % 2000 == 0) printf("[cellGcmSys] GetReport(type=%u, index=%u) -> %u\n", type, index, v);
    return v;
}

uint64_t cellGcmGetTimeStamp(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t index = (uint32_t)r3;
    if (index >= REPORT_SLOTS) return 0;
    uint64_t now = ps3_mono_ns();
    // The time is taken now and stored in the record, replacing the stamp there; the value at byte
    // 8 is left alone.
    vm_write64(report_ea(index), now);
    return now;
}

uint64_t cellGcmGetTimeStampLocation(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t) {
    // The location argument is ignored: both forms use the same records.
    return cellGcmGetTimeStamp(r3, 0, 0, 0, 0, 0, 0, 0);
}

namespace {

// The name serves only the warning. An index past the end gives 0 instead of an address beyond the
// report area.
uint64_t report_address(uint32_t index, const char* name) {
    if (index < REPORT_SLOTS) return report_ea(index);
    printf("[cellGcmSys] WARNING: %s index %u out of range\n", name, index);
    return 0;
}

}  // namespace

uint32_t gcm_report_dma(void) { return s_report_dma; }
void gcm_set_report_dma(uint32_t handle) { s_report_dma = handle; }
// Does no range check of its own: the index has to be below REPORT_SLOTS.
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
    // 256 records of 64 bytes take 16 KiB, well inside the one page looked up. Without a mapping
    // for that page there is no guest address to give, hence 0.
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
    // The tile word joins location and pitch: location 1 and pitch 0x200 give 0x20001. The limit
    // is the last byte, not the one after it: offset 0x100000 with size 0x10000 gives 0x10FFFF.
    // The final 0 leaves a newly set tile unbound until cellGcmBindTile.
    s_tiles[index] = {loc | pitch << 8, offset + size - 1, pitch, (uint32_t)r8, offset, size, (uint32_t)r9,
                      (uint32_t)r10, 0};
    return 0;
}

uint64_t cellGcmSetTile(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t r8, uint64_t r9,
                        uint64_t r10) {
    return cellGcmSetTileInfo(r3, r4, r5, r6, r7, r8, r9, r10);
}

namespace {

// Binding only changes the flag; the settings stay, so a tile can be unbound and bound again
// without being set anew.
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
    // The bound byte lands at 32 for a tile and at 44 for zcull, so both kinds fit the 48-byte
    // spacing of the records.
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
    // Clears the settings along with the bound flag, unlike cellGcmUnbindTile.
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
    // The offset 112 is the 48-byte linkage area plus 64 bytes for the eight register arguments.
    // Without an active context the four values stay 0.
    if (const ppu_context* ctx = g_active_ctx)
        for (uint32_t i = 0; i < 4; i++) more[i] = (uint32_t)vm_read64(ctx->gpr[1] + 112 + 8 * i);
    printf("[cellGcmSys] SetZcull(index=%u, offset=0x%X, %ux%u)\n", index, (uint32_t)r4, (uint32_t)r5, (uint32_t)r6);
    // Filled by position, so the order must follow zcull_rec. The closing 0 leaves the region
    // unbound until cellGcmBindZcull.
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
    // Each index has a fixed place, tile 2 at 0x8000 + 96, so a later call for the same tile
    // rewrites the record the guest already points to.
    return publish_record(inject(TILE_INFO_OFFSET + 48 * index), w, 8, t.bound);
}

uint64_t cellGcmGetZcullInfo(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t index = (uint32_t)r3;
    if (index >= ZCULL_SLOTS) {
        printf("[cellGcmSys] WARNING: GetZcullInfo index %u out of range\n", index);
        return 0;
    }
    const zcull_rec& z = s_zcull[index];
    // The order of these words is the guest's layout of the record and must not follow a
    // reordering of the struct.
    const uint32_t w[11] = {z.offset,        z.width,  z.height, z.cull_start, z.z_format, z.aa_format,
                            z.z_dir,         z.z_cull_format, z.s_func, z.s_ref,    z.s_mask};
    return publish_record(inject(ZCULL_INFO_OFFSET + 48 * index), w, 11, z.bound);
}

uint64_t cellGcmGetTiledPitchSize(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    // Must stay in ascending order, because the search takes the first entry that is large enough.
    static const uint32_t k_pitches[32] = {512,   768,   1024,  1280,  1536,  1792,  2048,  2560,
                                           3072,  3328,  3584,  4096,  5120,  6144,  6656,  7168,
                                           8192,  10240, 12288, 13312, 14336, 16384, 20480, 24576,
                                           26624, 28672, 32768, 40960, 49152, 53248, 57344, 65536};
    static ps3_cap s_cap;
    // The smallest listed pitch not below the request: 5000 gives 5120 and 1280 gives itself. A
    // request of 0 or above 65536 gives 0.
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
    // Passing no IO area leaves the tables empty for cellGcm_syscall_iomap. A library already
    // initialized keeps its mappings.
    if (!s_gcm_initialized) cellGcmInit(0x10000, 0, 0, 0, 0, 0, 0, 0);
    // Local memory is 256 MiB at most: a larger size would reach the thread
    // stacks above it.
    if (n) s_config.local_size = n > GCM_LOCAL_SIZE ? GCM_LOCAL_SIZE : (uint32_t)n;
    s_gcm_syscall_mode.store(1, std::memory_order_relaxed);
    return s_config.local_addr;
}

void cellGcm_syscall_iomap(uint32_t a, uint32_t io, uint32_t size) {
    // Rounds the size up to whole pages. The tables are written even when no record slot is free,
    // so translation does not depend on the slot.
    map_pages(a, io, (uint32_t)(((uint64_t)size + MIB - 1) / MIB));
    int slot = free_mapping_slot();
    if (slot >= 0) add_mapping(slot, a, io, size);
    // The first area mapped becomes the configured IO area, which cellGcmGetConfiguration reports
    // and cellGcmAddressToOffset falls back on.
    if (s_config.io_size == 0) {
        s_config.io_addr = a;
        s_config.io_size = size;
    }
}

void cellGcm_syscall_iounmap(uint32_t io, uint32_t size) {
    uint16_t page = ea_page_of(io >> 20);
    if (size < MIB || page == GCM_PAGE_UNMAPPED || page == 0) return;
    // Only the first page was looked up. The guest pages after it are taken to be consecutive, the
    // way map_pages lays out a mapping.
    for (uint32_t i = 0; i < size / MIB; i++) {
        set_io_page(page + i, GCM_PAGE_UNMAPPED);
        set_ea_page((io >> 20) + i, GCM_PAGE_UNMAPPED);
    }
}

void cellGcm_syscall_set_fifo(uint32_t put, uint32_t get) {
    vm_write32(inject(GCM_CTRL_OFFSET + 0), put);
    vm_write32(inject(GCM_CTRL_OFFSET + 4), get);
    // The walker keeps a position of its own, so writing the get word alone would not move it.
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


// ---- frame-clock interface ------------------------------------------------------------

namespace {

// Creates the event on first use. Several threads may arrive together: one exchange succeeds, and
// the others close their own handle and take the winner's, which the failed exchange left in
// `expected`. Null means the event could not be created.
HANDLE kick_event() {
    HANDLE h = s_gcm_kick_ev.load(std::memory_order_acquire);
    if (h) return h;
    // Auto-reset and initially unset: one kick releases one wait, and a kick given before the wait
    // starts is kept for it.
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
    // A pending flip is work for the frame clock even when put equals get or no FIFO exists.
    if (gcm_flip_is_pending()) return true;
    if (!gcm_has_fifo()) return false;
    return put_differs_from_get();
}

void cellGcm_fifo_kick_wait(uint32_t ms) {
    // The event is used unless the switch turns it off; with it, a kick ends the wait before `ms`
    // has passed. Without an event the wait becomes a plain sleep, or a yield for 0 ms.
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
    // Empty puts and those above 256 KiB are not recorded.
    if (size < 1 || size > 0x40000) return;
    for (const io_mapping& m : s_io_mappings) {
        // The lower bound is tested first, so the difference cannot wrap, and comparing the
        // difference avoids a sum that could overflow at the top of the address space.
        if (!m.used || !m.size || a < m.ea || a - m.ea >= m.size) continue;
        uint32_t o = a - m.ea + m.io;
        // A put that runs past the end of its mapping is dropped whole, since the bytes beyond
        // have no IO offset in this record.
        if (o != 0xFFFFFFFFu && (uint64_t)(a - m.ea) + size <= m.size) {
            ps3_spin_take(&s_spu_lock);
            gcm_spu_span& prev = s_spu_blk[(s_spu_blk_w + 15) % 16];
            // Puts that follow on from the newest span extend it: 0x80 bytes at 0x1000 and then at
            // 0x1080 make one span, 0x1000 to 0x1100. The second test excludes an empty slot,
            // whose end of 0 would otherwise match a put at offset 0.
            if (prev.end == o && prev.end != prev.first) {
                prev.end = o + size;
            } else {
                // After 16 separate spans this overwrites the oldest one.
                s_spu_blk[s_spu_blk_w] = {o, o + size};
                s_spu_blk_w = (s_spu_blk_w + 1) % 16;
            }
            ps3_spin_release(&s_spu_lock);
        }
        // The first record that holds the address settles it, whether or not the put was noted.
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
    // Copied under the lock so that first and end belong to the same put. The index wraps, so a
    // caller may keep counting upward.
    gcm_spu_span s = s_spu_blk[i % 16];
    ps3_spin_release(&s_spu_lock);
    return s;
}

// The slot after the newest span. The lock is released between this call and gcm_spu_span_at, so
// the ring may have moved on by then.
uint32_t gcm_spu_span_next(void) {
    ps3_spin_take(&s_spu_lock);
    uint32_t w = s_spu_blk_w;
    ps3_spin_release(&s_spu_lock);
    return w;
}

uint64_t ps3_ms_now(void) {
    // The monotonic clock is not affected by changes to the time of day. 2 s and 345678901 ns give
    // 2345; the remainder is cut off.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

uint64_t ps3_qpc_us(void) { return ps3_mono_ns() / 1000; }
