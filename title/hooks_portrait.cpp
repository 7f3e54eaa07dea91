// The portrait and model hooks on the game's asset loaders: buffers are
// patched just before the game consumes them, model objects remember the
// attribute they were created with, a completed portrait asks the game for
// the portraits of the species' other attributes, and one battle task's
// attribute roulette is drawn here.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "title/hooks.h"
#include "title/par_patch.h"
#include "title/portrait_cache.h"
#include "title/telvoro_title.h"

namespace {

telvoro::PortraitPatchCache s_portrait_cache;

std::mutex s_model_attr_mtx;
// Keyed by the guest address of the model object. hook_model_load_start adds entries with
// attributes 0 to 5, and a new load at the same address replaces the old one.
std::unordered_map<uint32_t, uint8_t> s_model_obj_attr;
// The map's size, kept under the lock: while it is 0 a lookup needs no lock.
std::atomic<size_t> s_model_attr_count{0};

std::atomic<uint32_t> s_roulette_seq{0};

bool model_trace_on(void) { return telvoro::portrait_detail::model_trace_enabled(); }

// [ea, ea + len) lies in guest memory from 0x10000 up, below the bound in
// force.
bool usable(uint64_t ea, uint64_t len = 1) { return ea >= 0x10000 && vm_in_bound(ea, len); }

void patch(uint32_t ea, uint32_t size, uint32_t target) {
    telvoro::patch_guest_asset_buffer(ea, size, target, &s_portrait_cache);
}

void record_model_attr(uint32_t obj, uint8_t attr) {
    std::lock_guard<std::mutex> hold(s_model_attr_mtx);
    // Entries are not removed one by one, so the map is emptied once it has passed 1024 and never
    // holds more than 1025. A forgotten object can still be resolved through its tag.
    if (s_model_obj_attr.size() > 1024) s_model_obj_attr.clear();
    s_model_obj_attr[obj] = attr;
    s_model_attr_count.store(s_model_obj_attr.size(), std::memory_order_release);
}

size_t model_map_size(void) {
    std::lock_guard<std::mutex> hold(s_model_attr_mtx);
    return s_model_obj_attr.size();
}

// The tag bytes +290..+293 of a model object: "_", a code, NUL.
constexpr uint32_t kTag = 290;

}  // namespace

namespace telvoro {

void forget_model_obj_attrs(void) {
    std::lock_guard<std::mutex> hold(s_model_attr_mtx);
    s_model_obj_attr.clear();
    s_model_attr_count.store(0, std::memory_order_release);
}

// Returns 255 when the attribute is unknown. A recorded value wins; otherwise the object's tag is
// tried, so "_WA" plus NUL hands 'W' and 'A' to parse_attr_code2.
uint8_t lookup_model_obj_attr(uint32_t obj) {
    if (!usable(obj)) return 255;
    if (s_model_attr_count.load(std::memory_order_acquire) != 0) {
        std::lock_guard<std::mutex> hold(s_model_attr_mtx);
        auto it = s_model_obj_attr.find(obj);
        if (it != s_model_obj_attr.end() && it->second <= 5) return it->second;
    }
    if (!usable(obj + kTag, 4)) return 255;
    if (hooks_r8(obj + kTag) != '_' || hooks_r8(obj + kTag + 3) != 0) return 255;
    return portrait_detail::parse_attr_code2((char)hooks_r8(obj + kTag + 1), (char)hooks_r8(obj + kTag + 2));
}

roulette_attrs choose_thulix_roulette_attrs(uint32_t attribute, uint32_t seed) {
    const uint32_t base = attribute > 5 ? 1 : attribute;
    uint32_t cand[5], n = 0;
    for (uint32_t a = 0; a < 6; a++)
        if (a != base) cand[n++] = a;
    uint32_t x = seed ^ 0x9E3779B9u;
    x ^= x >> 16;
    x *= 0x85EBCA6Bu;
    x ^= x >> 13;
    x *= 0xC2B2AE35u;
    x ^= x >> 16;
    // With base 1 the candidates are 0, 2, 3, 4, 5. If x is 17, i is 2 and first is 3; the last
    // candidate, 5, moves into its place, and (17 / 5) % 4 = 3 picks 4. Drawing the second from
    // the first four places keeps it different from the first.
    const uint32_t i = x % 5;
    const uint32_t first = cand[i];
    cand[i] = cand[4];
    return roulette_attrs{base, first, cand[(x / 5) % 4]};
}

}  // namespace telvoro

namespace {

void patch_loader_req_asset(const ppu_context* ctx) {
    const uint32_t owner = (uint32_t)ctx->gpr[4];
    if (!usable(ctx->gpr[4], 0x12AC)) return;
    const uint32_t req = hooks_r32(owner + 0x12A8);
    if (!usable(req, 24)) return;
    const uint32_t buf = hooks_r32(req + 16), size = hooks_r32(req + 20);
    const uint8_t attr = telvoro::lookup_model_obj_attr((uint32_t)ctx->gpr[3]);
    if (model_trace_on())
        fprintf(stderr, "[modeltrace] req obj=%08X attr=%u buf=%08X size=%u hdr=%08X\n", (uint32_t)ctx->gpr[3], attr,
                buf, size, usable(buf, 4) ? hooks_r32(buf) : 0u);
    patch(buf, size, attr);
}

template <uint32_t A>
void hook_portrait_par_4FFDB0(ppu_context* ctx) {
    // 255 means no target attribute, so the fills and fixes chosen by pack name still run, but not
    // the model recolour to an attribute.
    if (vm_base && usable(ctx->gpr[4])) patch((uint32_t)ctx->gpr[4], (uint32_t)ctx->gpr[5], 255);
    hooks_run<A>(ctx);
}

template <uint32_t A>
void hook_asset_loader_req(ppu_context* ctx) {
    patch_loader_req_asset(ctx);
    hooks_run<A>(ctx);
}

template <uint32_t A>
void hook_model_load_start(ppu_context* ctx) {
    const uint32_t obj = (uint32_t)ctx->gpr[3];
    const uint64_t r4 = ctx->gpr[4], r5 = ctx->gpr[5];
    const bool trace = model_trace_on();
    if (trace)
        fprintf(stderr, "[modeltrace] start obj=%08X attr=%u g4=%u g5=%u\n", obj, (uint32_t)r5, (uint32_t)r4,
                (uint32_t)r5);
    // Recorded before the guest function runs, so asset hooks reached from inside it can already
    // find the attribute. A value of 6 or more leaves any earlier record in place.
    if (usable(ctx->gpr[3]) && r5 < 6) record_model_attr(obj, (uint8_t)r5);
    hooks_run<A>(ctx);
    if (trace && usable(obj, kTag + 4)) {
        char tag[5];
        for (uint32_t k = 0; k < 4; k++) {
            const uint8_t c = hooks_r8(obj + kTag + k);
            tag[k] = c >= 0x20 && c < 0x7F ? (char)c : '.';
        }
        tag[4] = 0;
        fprintf(stderr, "[modeltrace] start_done obj=%08X b0=%u b180=%u tag=%s map=%zu\n", obj,
                hooks_r32(obj + 0xB0), hooks_r32(obj + 0x180), tag, model_map_size());
    }
}

template <uint32_t A>
void hook_asset_direct_r4(ppu_context* ctx) {
    const uint32_t buf = (uint32_t)ctx->gpr[4];
    const uint8_t attr = telvoro::lookup_model_obj_attr((uint32_t)ctx->gpr[3]);
    if (model_trace_on())
        fprintf(stderr, "[modeltrace] direct obj=%08X attr=%u buf=%08X hdr=%08X\n", (uint32_t)ctx->gpr[3], attr, buf,
                usable(buf, 4) ? hooks_r32(buf) : 0u);
    // Size 0 stands for an unknown length: patch_guest_asset_buffer then takes its largest window,
    // cut at the end of guest memory.
    patch(buf, 0, attr);
    hooks_run<A>(ctx);
}

constexpr uint32_t kRequestFn = 0x278910;

template <uint32_t A>
void hook_portrait_obj_complete_0007A864(ppu_context* ctx) {
    const uint32_t obj = (uint32_t)ctx->gpr[3], owner = (uint32_t)ctx->gpr[4];
    uint32_t code = 0xFFFF, a = 255;
    // The request is read before the guest function runs, because it may have changed afterwards.
    // Without a usable one, a stays 255 and the hook stops after the guest call.
    if (usable(ctx->gpr[4], 0x12BE)) {
        const uint32_t req = hooks_r32(owner + 0x12A8);
        if (usable(req, 0x20)) {
            code = hooks_r16(req);
            a = hooks_r32(req + 0x1C);
        }
    }
    hooks_run<A>(ctx);
    if (!usable(obj, 0xB2) || !usable(owner, 0x12BE) || a > 5) return;
    if (hooks_r8(obj + 0xB1) != 0 || hooks_r8(obj + 0xB0) != a) return;
    uint32_t base;
    // Code 0xE46 with a = 2 gives base 0xE44, so the loop can ask for 0xE44, 0xE45, 0xE47, 0xE48
    // and 0xE49.
    if (code == 0xE44 + a) base = 0xE44;
    else if (code == (0xFD0 | a)) base = 0xFD0;
    else return;
    const ppu_fn request = ppu_lookup_function(kRequestFn);
    if (!request) return;
    const uint64_t r1 = ctx->gpr[1], r3 = ctx->gpr[3], lr = ctx->lr;
    const uint32_t cr = ctx->cr;
    const uint32_t frame = (uint32_t)r1 - 0x90;
    if (!usable(frame, 0x90)) return;
    // The old r1 goes to the foot of the new 0x90-byte frame as its back chain, which stack walks
    // follow. The records start at frame + 0x60 and take 36 bytes, so they end 12 bytes below the
    // old r1.
    vm_write64(frame, r1);
    // Six 6-byte records just below the old r1, well above the back chain.
    const uint32_t records = (uint32_t)r1 - 0x30;
    for (uint32_t i = 0; i < 6; i++) {
        // When a is 1, 2 and 4 are left out as well, so only 0, 3 and 5 are requested.
        if (i == a || (a == 1 && (i == 2 || i == 4))) continue;
        // Read afresh each round, since the guest call may change it; a value of 120 or more ends
        // the requests.
        if (hooks_r16(owner + 0x12BC) > 119) break;
        const uint32_t rec = records + 6 * i;
        vm_write16(rec, base + i);
        vm_write16(rec + 2, 0);
        vm_write16(rec + 4, 0xFFFF);
        ctx->gpr[1] = frame;
        ctx->gpr[3] = owner;
        ctx->gpr[4] = rec;
        ctx->gpr[5] = obj;
        ctx->gpr[6] = 1;
        ctx->gpr[7] = i;
        ctx->gpr[8] = 0;
        ppu_call_and_drain(request, ctx);
    }
    // r3 was saved after the guest function ran, so the caller gets back that function's result
    // and not one from the extra requests.
    ctx->gpr[1] = r1;
    ctx->gpr[3] = r3;
    ctx->lr = lr;
    ctx->cr = cr;
}

template <uint32_t A>
void hook_battle_task_thulix_00118034(ppu_context* ctx) {
    const uint32_t task = (uint32_t)ctx->gpr[3];
    if (!usable(ctx->gpr[3], 60)) {
        hooks_run<A>(ctx);
        return;
    }
    const uint32_t before = hooks_r32(task + 20);
    hooks_run<A>(ctx);
    // Only the run in which the word at +20 turns to 40 draws; later runs that stay at 40 keep the
    // drawn attributes.
    if (before == 40 || hooks_r32(task + 20) != 40) return;
    const uint32_t r2 = (uint32_t)ctx->gpr[2];
    if (!usable(r2) || !usable((uint64_t)r2 - 0x3814, 4)) return;
    const uint32_t slot = hooks_r32(r2 - 0x3814);
    if (!usable(slot, 4)) return;
    const uint32_t players = hooks_r32(slot);
    if (!usable(players, 0x1B90 + 160 * 4)) return;
    const uint32_t p = hooks_r32(task + 44), s = hooks_r32(task + 56);
    // These limits match the checked ranges: four 160-byte player blocks from 0x1B90 and 16 slot
    // bytes. With p = 2 the slots pointer is read at 0x1B90 + 320 + 4.
    if (p > 3 || s > 15) return;
    const uint32_t slots = hooks_r32(players + 0x1B90 + 160 * p + 4);
    const uint32_t species_table = hooks_r32(players + 0x1B74);
    if (!usable(slots, 16) || !usable(species_table)) return;
    const uint32_t i = hooks_r8(slots + s);
    if (!usable(species_table + 20 * i, 8)) return;
    const uint32_t species = hooks_r32(species_table + 20 * i), attr = hooks_r32(species_table + 20 * i + 4);
    if ((species != 72 && species != 6) || attr > 5) return;
    const uint64_t now = (uint64_t)std::chrono::steady_clock::now().time_since_epoch().count();
    const uint32_t seq = s_roulette_seq.fetch_add(1, std::memory_order_relaxed) + 1;
    // Multiplying by an odd number keeps distinct sequence numbers distinct in 32 bits, so two
    // draws at the same clock reading and flip still get different seeds.
    const uint32_t seed = (uint32_t)now ^ (uint32_t)(now >> 32) ^ hooks_flips() ^ (seq * 0x9E3779B9u);
    const telvoro::roulette_attrs r = telvoro::choose_thulix_roulette_attrs(attr, seed);
    vm_write32(0x604B34, r.base);
    vm_write32(0x604B38, r.first);
    vm_write32(0x604B3C, r.second);
}

// A row's hook must fit the argument registers of its guest function: hook_asset_loader_req
// expects the model object in r3 and the owner in r4, while hook_asset_direct_r4 expects the
// buffer itself in r4.
const hooks_row k_portrait[] = {
    HOOKS_ROW(0x4FFDB0, hook_portrait_par_4FFDB0),
    HOOKS_ROW(0x7A864, hook_portrait_obj_complete_0007A864),
    HOOKS_ROW(0x118034, hook_battle_task_thulix_00118034),
    HOOKS_ROW(0x7B9B4, hook_asset_loader_req),
    HOOKS_ROW(0x212AEC, hook_asset_loader_req),
    HOOKS_ROW(0x285638, hook_asset_loader_req),
    HOOKS_ROW(0x4F2BC, hook_model_load_start),
    HOOKS_ROW(0x4F4BC, hook_model_load_start),
    HOOKS_ROW(0x4F854, hook_asset_direct_r4),
    HOOKS_ROW(0x50180, hook_asset_direct_r4),
    HOOKS_ROW(0x53C50, hook_asset_direct_r4),
    HOOKS_ROW(0x54994, hook_asset_direct_r4),
    HOOKS_ROW(0x59DD4, hook_asset_direct_r4),
    HOOKS_ROW(0x5A0F8, hook_asset_direct_r4),
    HOOKS_ROW(0x211DBC, hook_asset_direct_r4),
    HOOKS_ROW(0x211FD0, hook_asset_direct_r4),
    HOOKS_ROW(0x4DDF8, hook_asset_loader_req),
    HOOKS_ROW(0x4D808, hook_asset_loader_req),
    HOOKS_ROW(0x2CD4C, hook_asset_loader_req),
    HOOKS_ROW(0xA0ED4, hook_asset_loader_req),
    HOOKS_ROW(0x23EAAC, hook_asset_loader_req),
    HOOKS_ROW(0x2326E8, hook_asset_loader_req),
};

}  // namespace

void telvoro_install_portrait_patch(const char* vfs_root) {
    // Loaded before the hooks go in, so that none of them sees it half filled. A failed load does
    // not stop them: 18-file packs can still be filled from their own textures, and model packs do
    // not use the cache.
    const bool ready = telvoro::load_portrait_patch_cache(vfs_root, s_portrait_cache);
    hooks_install("telvoro_install_portrait_patch", k_portrait, sizeof k_portrait / sizeof k_portrait[0]);
    printf("[store] portrait + 3D model recolor hooks installed (cache=%s, species=%zu)\n",
           ready ? "ready" : "18-pack-only", s_portrait_cache.species_count);
    fflush(stdout);
}
