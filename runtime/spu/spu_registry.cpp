// The SPU function registry, the overlay sources and the resident spans.
#include "runtime/spu/spu_registry.h"

#include <cstdio>
#include <cstring>

#include "runtime/core/switches.h"
#include "runtime/spu/spu_context.h"
#include "runtime/spu/spu_driver.h"

namespace {

// One registered region function: its LS start address, its entry point, and the id of the image
// it was generated from, where 0 serves a request for any image.
struct spu_fn_registry_entry {
    uint32_t lsa;
    spu_fn fn;
    int32_t image;
};

// A power of two, so that bucket_of can reduce its product with a mask.
constexpr uint32_t k_buckets = 0x20000;

spu_fn_registry_entry s_registry[SPU_FN_REGISTRY_MAX];
uint32_t s_registry_count = 0;
// Stamped on each entry as it is registered, so spu_begin_image has to run before the
// registrations of its image.
int32_t s_reg_image = 0;
// Entry index + 1 (0 = none); chains in registration order.
uint32_t s_hash_head[k_buckets];
uint32_t s_hash_tail[k_buckets];
// Parallel to s_registry: slot i links entry i to the next entry of its bucket, again as index +
// 1, so 0 ends the chain.
uint32_t s_hash_next[SPU_FN_REGISTRY_MAX];

// Each thread's last answers of exact-image lookups, by LS word: the
// resolver asks for the same few targets over and over, and the hash's
// buckets lie far apart.
constexpr uint32_t k_cache_size = 256;
// Zero-filled at the start, so a null fn marks an unused slot. Addresses 0x400 apart share a slot
// and displace each other.
thread_local constinit spu_fn_registry_entry t_lookup_cache[k_cache_size] = {};

// The multiplier is odd, so the 0x10000 word addresses of the LS land in distinct buckets: 0x100
// is word 0x40, which goes to bucket 0x6C40. The lsa comparison in the chain walks is still needed
// for addresses that differ only in their low two bits or lie beyond the LS.
inline uint32_t bucket_of(uint32_t lsa) { return ((lsa >> 2) * 96689u) & (k_buckets - 1); }

// Cross-image reports: the triples already printed.
struct cross_triple {
    uint32_t lsa;
    int32_t requested;
    int32_t serving;
};
constexpr uint32_t k_cross_max = 64;
cross_triple s_cross[k_cross_max];
uint32_t s_cross_n = 0;
bool s_cross_closed = false;

void report_cross(uint32_t lsa, int32_t requested, int32_t serving) {
    uint32_t n = __atomic_load_n(&s_cross_n, __ATOMIC_RELAXED);
    for (uint32_t i = 0; i < n; i++)
        if (s_cross[i].lsa == lsa && s_cross[i].requested == requested && s_cross[i].serving == serving) return;
    if (n >= k_cross_max) {
        // Past the remembered triples every lookup would print again: one
        // closing line instead.
        if (!__atomic_exchange_n(&s_cross_closed, true, __ATOMIC_RELAXED))
            fprintf(stderr, "[spu] CROSS-IMAGE dispatch: %u distinct cases reported; further ones are not printed\n",
                    k_cross_max);
        return;
    }
    s_cross[n] = {lsa, requested, serving};
    __atomic_store_n(&s_cross_n, n + 1, __ATOMIC_RELAXED);
    fprintf(stderr,
            "[spu] CROSS-IMAGE dispatch: LS 0x%05X requested by image %d, served by image %d's function (id-0 "
            "wildcard). If this job was loaded at a runtime-chosen base, it may be running the WRONG program -- "
            "check the image registration.\n",
            lsa, requested, serving);
}

// Ignores the image and reports nothing, which suits queries that only ask what is registered at
// an address.
const spu_fn_registry_entry* first_entry(uint32_t lsa) {
    for (uint32_t i = s_hash_head[bucket_of(lsa)]; i; i = s_hash_next[i - 1])
        if (s_registry[i - 1].lsa == lsa) return &s_registry[i - 1];
    return nullptr;
}

// Overlay sources.
struct spu_overlay_source {
    uint32_t guest_address;  // 0 for a signature source
    int32_t image;
    uint8_t signature[16];
    uint32_t kind;  // 0 address, 1 signature
    // 0 makes the match set the context's resident overlay; any other value claims a span of that
    // many LS bytes.
    uint32_t length;
};
constexpr uint32_t k_ovl_max = 128;
spu_overlay_source s_ovl_src[k_ovl_max];
uint32_t s_ovl_src_count = 0;

void add_source(const spu_overlay_source& s) {
    if (s_ovl_src_count < k_ovl_max) s_ovl_src[s_ovl_src_count++] = s;
}

struct lsa_image {
    uint32_t lsa;
    int32_t image;
};
// Maps a tag word, together with the resident overlay's image, to the image of the task.
struct task_elf {
    uint32_t tag;
    int32_t task_image;
    int32_t overlay_image;
};
lsa_image s_stack_reset[16];
lsa_image s_task_entry[16];
uint32_t s_task_entry_n = 0;
task_elf s_task_elf[16];
uint32_t s_task_elf_n = 0;

}  // namespace

// Both the fill count of s_stack_reset and the quick test that lets spu_check_stack_reset leave at
// once when the table is empty.
uint32_t g_spu_stack_reset_n = 0;
uint32_t g_spu_task_tables_n = 0;

void spu_begin_image(int32_t image) { s_reg_image = image; }

void spu_register_function(uint32_t lsa, spu_fn fn) {
    if (s_registry_count >= SPU_FN_REGISTRY_MAX) {
        static bool s_told = false;
        if (!s_told) {
            s_told = true;
            fprintf(stderr,
                    "[spu] FATAL: SPU function registry full at %u entries (SPU_FN_REGISTRY_MAX=%u) -- image %d "
                    "function 0x%05X and all later registrations DROPPED. Raise SPU_FN_REGISTRY_MAX.\n",
                    s_registry_count, SPU_FN_REGISTRY_MAX, s_reg_image, lsa);
        }
        return;
    }
    uint32_t idx = s_registry_count++;
    s_registry[idx] = {lsa, fn, s_reg_image};
    s_hash_next[idx] = 0;
    uint32_t b = bucket_of(lsa);
    // Appending at the tail keeps the chain in registration order, which decides the winner in
    // spu_lookup and first_entry. With entry 2 as the tail and idx 5 arriving, s_hash_next[2]
    // becomes 6.
    if (s_hash_tail[b]) s_hash_next[s_hash_tail[b] - 1] = idx + 1;
    else s_hash_head[b] = idx + 1;
    s_hash_tail[b] = idx + 1;
}

void spu_recomp_register_table(const spu_function_table_entry* table) {
    for (const spu_function_table_entry* e = table; e && e->fn; e++) spu_register_function(e->lsa, e->fn);
}

// Tries the thread's cache, then walks the bucket and takes the first entry whose address matches
// and whose image is equal, or is 0 on either side. Order matters: an image-0 entry registered
// ahead of the exact one is the one returned.
spu_fn spu_lookup(uint32_t lsa, int32_t image) {
    // A hit stays right for good: registrations only append to the chains.
    spu_fn_registry_entry& c = t_lookup_cache[(lsa >> 2) & (k_cache_size - 1)];
    if (__builtin_expect(c.fn != nullptr && c.lsa == lsa && c.image == image, 1)) return c.fn;
    for (uint32_t i = s_hash_head[bucket_of(lsa)]; i; i = s_hash_next[i - 1]) {
        const spu_fn_registry_entry& e = s_registry[i - 1];
        if (e.lsa != lsa) continue;
        if (image != 0 && e.image != 0 && e.image != image) continue;
        // Only exact-image answers enter the cache. A cross-image answer walks the chain on each
        // call and so reaches report_cross again, which drops the repeats.
        if (__builtin_expect(e.image != image, 0)) report_cross(lsa, image, e.image);
        else c = e;
        return e.fn;
    }
    return nullptr;
}

spu_fn spu_lifted_lookup(const spu_context* ctx, uint32_t lsa) { return spu_lookup(lsa, ctx ? ctx->image_id : 0); }

// The -1 keeps "nothing registered" apart from image 0, which is a valid id.
int32_t spu_image_of_function(uint32_t lsa) {
    const spu_fn_registry_entry* e = first_entry(lsa);
    return e ? e->image : -1;
}

int spu_images_at(uint32_t lsa) {
    int32_t seen[8];
    int n = 0, more = 0;
    for (uint32_t i = s_hash_head[bucket_of(lsa)]; i; i = s_hash_next[i - 1]) {
        const spu_fn_registry_entry& e = s_registry[i - 1];
        if (e.lsa != lsa) continue;
        bool known = false;
        for (int k = 0; k < n; k++) known = known || seen[k] == e.image;
        if (known) continue;
        if (n < 8) seen[n++] = e.image;
        else more++;
    }
    return n + more;
}

int spu_have_function(uint32_t lsa) {
    const spu_fn_registry_entry* e = first_entry(lsa);
    return e && e->image >= 0 ? 1 : 0;
}

// Wraps the entry into the 256 KiB LS first, so 0x40080 is looked up as 0x80.
int spu_lifted_thread_available(uint32_t entry) { return spu_have_function(entry & 0x3FFFF); }

uint32_t spu_registry_size(void) { return s_registry_count; }

int spu_registry_entry(uint32_t index, spu_fn* fn, uint32_t* lsa) {
    if (index >= s_registry_count) return 0;
    if (fn) *fn = s_registry[index].fn;
    if (lsa) *lsa = s_registry[index].lsa;
    return 1;
}

void spu_overlay_register_region(uint32_t guest_address, uint32_t length, int32_t image) {
    // A length of 0 must not get in, since spu_overlay_note_get reads it as a source without a
    // span.
    if (length < 1 || length > 0x40000) return;
    spu_overlay_source s{};
    s.guest_address = guest_address;
    s.image = image;
    s.length = length;
    add_source(s);
}

void spu_overlay_register_source(uint32_t guest_address, int32_t image) {
    spu_overlay_source s{};
    s.guest_address = guest_address;
    s.image = image;
    add_source(s);
}

void spu_overlay_register_sig(const uint8_t signature[16], int32_t image) {
    spu_overlay_source s{};
    s.image = image;
    memcpy(s.signature, signature, 16);
    s.kind = 1;
    add_source(s);
}

int32_t spu_overlay_match_sig(const uint8_t* code) {
    for (uint32_t i = 0; i < s_ovl_src_count; i++)
        if (s_ovl_src[i].kind == 1 && memcmp(s_ovl_src[i].signature, code, 16) == 0) return s_ovl_src[i].image;
    return 0;
}

// Works in three steps: drop the resident spans this GET overwrites, find the source it matches,
// then set the resident overlay or record a span. The first step runs for GETs that match no
// source too, because any of them can replace code. Signatures are compared against the LS itself,
// so the transferred bytes must already be in place.
void spu_overlay_note_get(spu_context* ctx, uint32_t guest_address, const uint8_t* ls_destination, uint32_t size) {
    uint32_t lsa = (uint32_t)(ls_destination - ctx->ls_ptr);
    uint64_t end = (uint64_t)lsa + size;
    bool free_span[4];
    for (int k = 0; k < 4; k++) {
        spu_ovl_span& s = ctx->ovl_spans[k];
        free_span[k] = s.image == 0;
        if (s.image == 0) continue;
        bool overlaps = s.ls_start < end && lsa < (uint64_t)s.ls_start + s.size;
        // True for a later piece of the same transfer. With a span at LS 0x3000 from 0x10000000, a
        // GET to 0x3400 from 0x10000400 leaves it alone, while one to 0x3400 from 0x10008000 ends
        // it.
        bool continues = lsa >= s.ls_start && guest_address == s.source_ea + (lsa - s.ls_start);
        if (overlaps && !continues) {
            s.image = 0;
            free_span[k] = true;
        }
    }
    const spu_overlay_source* src = nullptr;
    for (uint32_t i = 0; i < s_ovl_src_count && !src; i++) {
        const spu_overlay_source& s = s_ovl_src[i];
        if (s.kind == 0 && s.guest_address == guest_address) src = &s;
        else if (s.kind == 1 && size >= 512 && memcmp(s.signature, ls_destination, 16) == 0) src = &s;
    }
    if (!src) return;
    if (src->length == 0) {
        // Fetching the overlay that is already resident changes nothing and prints nothing.
        if (ctx->ovl_image == src->image) return;
        ctx->ovl_image = src->image;
        static ps3_cap s_cap;
        if (ps3_cap_first(&s_cap, 32))
            fprintf(stderr,
                    "[spu-ovl] img=%d streamed overlay src=0x%08X -> LS 0x%05X size=%u -> resident ovl image %d%s\n",
                    ctx->image_id, guest_address, lsa, size, src->image, src->kind == 1 ? " (sig match)" : "");
        return;
    }
    // The whole span must fit in the LS: 0x1000 bytes at 0x3F000 just fit, one more byte is
    // refused. The sum is 64-bit so it cannot wrap.
    if ((uint64_t)lsa + src->length > 0x40000) return;
    // The first span that is free or already starts here.
    int chosen = -1;
    for (int k = 0; k < 4 && chosen < 0; k++)
        if (free_span[k] || ctx->ovl_spans[k].ls_start == lsa) chosen = k;
    if (chosen < 0) {
        fprintf(stderr, "[spu-ovl] no free resident code span for image %d\n", src->image);
        return;
    }
    // Records the source's full length, not this GET's size. A 0x8000-byte region fetched in two
    // halves gets its span from the first, and the second counts as continuing it.
    ctx->ovl_spans[chosen] = {lsa, src->length, guest_address, src->image};
}

void spu_register_stack_reset_entry(uint32_t lsa, int32_t image) {
    if (g_spu_stack_reset_n < 16) s_stack_reset[g_spu_stack_reset_n++] = {lsa & 0x3FFFF, image};
}

void spu_taskset_register_task_entry(uint32_t lsa, int32_t image) {
    if (s_task_entry_n < 16) s_task_entry[s_task_entry_n++] = {lsa & 0x3FFFF, image};
    g_spu_task_tables_n = s_task_entry_n + s_task_elf_n;
}

void spu_taskset_register_task_elf(uint32_t tag, int32_t task_image, int32_t overlay_image) {
    // The low three bits of the tag are dropped here and in spu_task_image_for alike, so 0x1003
    // and 0x1005 name the same task.
    if (s_task_elf_n < 16) s_task_elf[s_task_elf_n++] = {tag & ~7u, task_image, overlay_image};
    g_spu_task_tables_n = s_task_entry_n + s_task_elf_n;
}

int32_t spu_task_image_for(uint32_t tag, int32_t overlay_image) {
    for (uint32_t i = 0; i < s_task_elf_n; i++)
        if (s_task_elf[i].tag == (tag & ~7u) && s_task_elf[i].overlay_image == overlay_image)
            return s_task_elf[i].task_image;
    return 0;
}

// The stored addresses were masked to the LS but lsa is compared as given, so callers pass an
// address below 0x40000.
int32_t spu_task_entry_image(uint32_t lsa) {
    for (uint32_t i = 0; i < s_task_entry_n; i++)
        if (s_task_entry[i].lsa == lsa) return s_task_entry[i].image;
    return 0;
}

bool spu_is_stack_reset(uint32_t lsa, spu_fn fn) {
    // The address alone is not enough, since several images can have a function there; the entry
    // counts only if a lookup under its own image yields fn.
    for (uint32_t i = 0; i < g_spu_stack_reset_n; i++)
        if (s_stack_reset[i].lsa == lsa && spu_lookup(lsa, s_stack_reset[i].image) == fn) return true;
    return false;
}

void spu_check_stack_reset(spu_context* ctx, spu_fn fn) {
    if (__builtin_expect(g_spu_stack_reset_n == 0, 1)) return;
    // Restarting makes sense only inside a call and with the driver armed; a context with pm_mode
    // set is left alone. ctx->pc must already hold the dispatch target, as it is what gets tested.
    if (ctx->call_depth == 0 || !spu_driver_armed() || ctx->pm_mode) return;
    if (spu_is_stack_reset(ctx->pc & 0x3FFFF, fn)) spu_restart_dispatch(ctx);
}
