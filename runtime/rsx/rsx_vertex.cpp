// Vertex fetch.
#include "runtime/rsx/rsx_vertex.h"

#include <cstdlib>
#include <cstring>

#include "runtime/rsx/rsx_dispatch.h"

namespace {

// The division is by 32767 and nothing clamps, so 0x7FFF becomes 1.0 while 0x8000 lands just below
// -1.0.
constexpr float K_S16N = 1.0f / 32767.0f;
// An 11-bit field runs from -1024 to 1023 and the 10-bit one from -512 to 511. Each scale maps the
// largest positive value to 1.0, and the smallest falls slightly under -1.0.
constexpr float K_CMP11 = 1.0f / 1023.0f;
constexpr float K_CMP10 = 1.0f / 511.0f;

// The scale is given by its bit pattern, so it does not depend on how a division is rounded. 255
// times this value rounds to exactly 1.0f.
float u8n_scale() {
    const uint32_t bits = 0x3B808081u;  // 1/255
    float f;
    memcpy(&f, &bits, 4);
    return f;
}

inline uint32_t be16(const uint8_t* p) { return (uint32_t)p[0] << 8 | p[1]; }
inline uint32_t be32(const uint8_t* p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
inline float bef(const uint8_t* p) {
    const uint32_t u = be32(p);
    float f;
    memcpy(&f, &u, 4);
    return f;
}
inline float s16n(const uint8_t* p) { return (float)(int16_t)be16(p) * K_S16N; }

// Sign-extends the low `bits` bits of v.
inline int32_t sext(uint32_t v, uint32_t bits) { return (int32_t)(v << (32 - bits)) >> (32 - bits); }

// The word is read big-endian first, then split from the low end: x in bits 0-10, y in 11-21, z in
// 22-31. A word of 0x000003FF gives x = 1023 / 1023 = 1.0 with y and z zero. The element has no
// fourth component, so w is fixed at 1.
inline void decode_cmp(const uint8_t* p, float* o) {
    const uint32_t w = be32(p);
    o[0] = (float)sext(w & 0x7FF, 11) * K_CMP11;
    o[1] = (float)sext((w >> 11) & 0x7FF, 11) * K_CMP11;
    o[2] = (float)sext(w >> 22, 10) * K_CMP10;
    o[3] = 1.0f;
}

// Maps a list entry to the element number an attribute reads. Frequency 0 or 1 means one element
// per vertex: index plus base, wrapped to 20 bits. With a larger frequency the base is ignored,
// and the attribute's bit in the mask picks modulo or division: index 11 at frequency 4 gives 3 by
// modulo and 2 by division.
inline uint32_t vertex_number(const rsx_vertex_fetch_plan* p, uint32_t attr, const rsx_vertex_index& e) {
    const uint32_t f = p->attr[attr].frequency;
    if (f <= 1) return (e.index + e.base) & 0xFFFFF;
    return (p->divider_modulo_mask >> attr) & 1 ? e.index % f : e.index / f;
}

inline void set_vec(float* o, const float* v) { memcpy(o, v, 16); }

// The general step for one vertex: the source when it covers the vertex,
// else the callback; false when the attribute could not be read.
bool fetch_general(const rsx_vertex_fetch_plan* p, uint32_t a, uint32_t vn, float* o) {
    const rsx_vertex_attr_plan& at = p->attr[a];
    const uint8_t* src = nullptr;
    // first and last are both inclusive, and source points at element `first`, not at element 0.
    // That is why first is subtracted before the stride is applied.
    if (at.source && vn >= at.first && vn <= at.last) {
        src = at.source + (size_t)at.effective_stride * (vn - at.first);
    } else if (!p->inline_data && p->fetch) {
        // The sum is done in 64 bits so that an element running past the 4 GiB guest address range
        // is caught here instead of wrapping to a low address. Inline data does not reach this
        // branch: a vertex beyond the supplied bytes is a failed read.
        const uint64_t off = (uint64_t)p->base_offset + (uint64_t)at.effective_stride * vn + at.offset;
        if (off + at.element_bytes > 0x100000000ull) return false;
        src = p->fetch(p->fetch_arg, at.location, (uint32_t)off, at.element_bytes);
    }
    return src && rsx_vertex_decode_element(at.type, at.size, src, o);
}

// Loops specialised by type over a source of per-vertex data; a vertex the
// source does not cover goes through the general step.
template <uint32_t TYPE>
bool batch_typed(const rsx_vertex_fetch_plan* p, uint32_t a, const rsx_vertex_index* idx, uint32_t count,
                 float* out, uint32_t out_stride_floats) {
    // The caller has checked that the attribute has a source and a frequency of at most 1, so the
    // vertex number is worked out here without the divider cases of vertex_number.
    const rsx_vertex_attr_plan& at = p->attr[a];
    const uint32_t n = at.size < 4 ? at.size : 4;
    const float u8s = u8n_scale();
    for (uint32_t v = 0; v < count; v++) {
        float* o = out + (size_t)v * out_stride_floats;
        const uint32_t vn = (idx[v].index + idx[v].base) & 0xFFFFF;
        if (vn < at.first || vn > at.last) {
            if (!fetch_general(p, a, vn, o)) {
                // Attribute 0 decides whether the batch succeeds. Any other attribute that cannot
                // be read takes its default value and the loop goes on.
                if (a == 0) return false;
                set_vec(o, at.defaults);
            }
            continue;
        }
        const uint8_t* s = at.source + (size_t)at.effective_stride * (vn - at.first);
        // Components the array does not supply keep these values, so a two-component position
        // reads as (x, y, 0, 1).
        o[0] = o[1] = o[2] = 0.0f;
        o[3] = 1.0f;
        // TYPE is a template constant, so these tests are settled at compile time and do not cost
        // a branch per component. The final else stands for U8N, which holds only while batch
        // instantiates no further types.
        if (TYPE == RSX_VTX_CMP) {
            decode_cmp(s, o);
        } else {
            for (uint32_t k = 0; k < n; k++) {
                if (TYPE == RSX_VTX_S16N) o[k] = s16n(s + 2 * k);
                else if (TYPE == RSX_VTX_F32) o[k] = bef(s + 4 * k);
                else if (TYPE == RSX_VTX_F16) o[k] = rsx_vertex_half_to_float((uint16_t)be16(s + 2 * k));
                else o[k] = (float)s[k] * u8s;
            }
        }
    }
    return true;
}

bool batch_attr_general(const rsx_vertex_fetch_plan* p, uint32_t a, const rsx_vertex_index* idx, uint32_t count,
                        float* out, uint32_t stride_floats) {
    // Handles what the typed loops do not: dividers, the remaining element types, and attributes
    // without a prepared source, which are fetched one element at a time.
    for (uint32_t v = 0; v < count; v++) {
        float* o = out + (size_t)v * stride_floats;
        if (!fetch_general(p, a, vertex_number(p, a, idx[v]), o)) {
            if (a == 0) return false;
            set_vec(o, p->attr[a].defaults);
        }
    }
    return true;
}

// Fills the output one attribute at a time rather than one vertex at a time, so the choice of loop
// is made once per attribute. An empty job, a null plan included, counts as success. On failure
// the output may already be partly written.
int batch(const rsx_vertex_fetch_plan* p, const rsx_vertex_index* idx, uint32_t count, float* out, bool special) {
    if (!p || count == 0 || p->layout.count == 0) return 1;
    if (!idx || !out) return 0;
    const uint32_t stride_floats = p->layout.stride / 4;
    for (uint32_t li = 0; li < p->layout.count; li++) {
        const uint32_t a = p->layout.attrs[li];
        const rsx_vertex_attr_plan& at = p->attr[a];
        // The output is interleaved: the li-th listed attribute starts 4 * li floats into each
        // vertex. With three attributes the stride is 48 bytes or 12 floats, so attribute li = 1
        // of vertex 2 is at float 28.
        float* base = out + 4 * li;
        // A disabled array supplies its default to every vertex. This holds for attribute 0 too,
        // so a disabled attribute 0 does not fail the batch.
        if (at.type == 0 || at.size == 0) {
            for (uint32_t v = 0; v < count; v++) set_vec(base + (size_t)v * stride_floats, at.defaults);
            continue;
        }
        bool ok;
        // The typed loops dereference source without testing it and ignore dividers, so both
        // conditions must hold before one is chosen.
        if (special && at.source && at.frequency <= 1) {
            switch (at.type) {
            case RSX_VTX_S16N: ok = batch_typed<RSX_VTX_S16N>(p, a, idx, count, base, stride_floats); break;
            case RSX_VTX_F32: ok = batch_typed<RSX_VTX_F32>(p, a, idx, count, base, stride_floats); break;
            case RSX_VTX_F16: ok = batch_typed<RSX_VTX_F16>(p, a, idx, count, base, stride_floats); break;
            case RSX_VTX_U8N: ok = batch_typed<RSX_VTX_U8N>(p, a, idx, count, base, stride_floats); break;
            case RSX_VTX_CMP: ok = batch_typed<RSX_VTX_CMP>(p, a, idx, count, base, stride_floats); break;
            default: ok = batch_attr_general(p, a, idx, count, base, stride_floats); break;
            }
        } else {
            ok = batch_attr_general(p, a, idx, count, base, stride_floats);
        }
        if (!ok) return 0;
    }
    return 1;
}

}  // namespace

float rsx_vertex_half_to_float(uint16_t h) {
    const uint32_t sign = (uint32_t)(h & 0x8000) << 16;
    uint32_t exp = (h >> 10) & 0x1F, man = h & 0x3FF, bits;
    // An exponent of all ones is infinity or NaN. The mantissa bits are carried over, so a NaN
    // stays a NaN.
    if (exp == 0x1F) {
        bits = sign | 0x7F800000u | man << 13;
    } else if (exp != 0) {
        // Moves the exponent from bias 15 to bias 127, a difference of 112. 0x3C00 has exponent
        // 15, which becomes 127, and the result is 1.0.
        bits = sign | (exp + 112) << 23 | man << 13;
    } else if (man == 0) {
        bits = sign;
    } else {
        // Subnormal: normalise the mantissa.
        exp = 113;
        // Each shift doubles the mantissa and lowers the exponent to match, until the implicit
        // leading bit appears. For 0x0001 it takes ten shifts, the exponent ends at 103, and the
        // value is 2^-24. A zero mantissa was handled above and would loop forever here.
        while (!(man & 0x400)) {
            man <<= 1;
            exp--;
        }
        bits = sign | exp << 23 | (man & 0x3FF) << 13;
    }
    float f;
    memcpy(&f, &bits, 4);
    return f;
}

// A packed CMP element is one 32-bit word whatever its size field says. For the other types the
// size is multiplied as given and is not limited to four.
uint32_t rsx_vertex_element_bytes(uint32_t type, uint32_t size) {
    switch (type) {
    case RSX_VTX_S16N: case RSX_VTX_F16: case RSX_VTX_S16: return size * 2;
    case RSX_VTX_F32: return size * 4;
    case RSX_VTX_U8N: case RSX_VTX_U8: return size;
    case RSX_VTX_CMP: return 4;
    default: return 0;
    }
}

int rsx_vertex_decode_element(uint32_t type, uint32_t size, const uint8_t* s, float out[4]) {
    if (!out) return 0;
    // Written before the source and type are checked, so a call that returns 0 still leaves a
    // defined vector in out.
    out[0] = out[1] = out[2] = 0.0f;
    out[3] = 1.0f;
    if (!s || type < 1 || type > 7) return 0;
    if (type == RSX_VTX_CMP) {
        decode_cmp(s, out);
        return 1;
    }
    const uint32_t n = size < 4 ? size : 4;
    for (uint32_t k = 0; k < n; k++) {
        switch (type) {
        case RSX_VTX_S16N: out[k] = s16n(s + 2 * k); break;
        case RSX_VTX_F32: out[k] = bef(s + 4 * k); break;
        case RSX_VTX_F16: out[k] = rsx_vertex_half_to_float((uint16_t)be16(s + 2 * k)); break;
        case RSX_VTX_U8N: out[k] = (float)s[k] * u8n_scale(); break;
        case RSX_VTX_S16: out[k] = (float)(int16_t)be16(s + 2 * k); break;
        default: out[k] = (float)s[k]; break;
        }
    }
    return 1;
}

// Packs the enabled attributes in ascending order. A mask of 0x0109 lists attributes 0, 3 and 8 in
// slots 0, 1 and 2, with a stride of 48 bytes. Bits above 15 are dropped, which keeps count within
// the 16-entry arrays.
void rsx_vertex_layout_plan_init(rsx_vertex_layout_plan* l, uint32_t mask) {
    if (!l) return;
    memset(l, 0, sizeof *l);
    memset(l->slot, 0xFF, sizeof l->slot);
    l->mask = mask & 0xFFFF;
    for (uint32_t a = 0; a < 16; a++) {
        if (!((l->mask >> a) & 1)) continue;
        l->slot[a] = l->count;
        l->attrs[l->count++] = (uint8_t)a;
    }
    l->stride = 16u * l->count;
}

void rsx_vertex_fetch_plan_init(rsx_vertex_fetch_plan* p, const rsx_dispatch* d, const rsx_vertex_layout_plan* l,
                                rsx_vertex_fetch_fn fetch, void* arg) {
    if (!p || !d || !l) return;
    // Clearing the plan also drops any inline data and prepared sources, so set_inline and prepare
    // have to be called after this.
    memset(p, 0, sizeof *p);
    p->layout = *l;
    p->base_offset = rsx_dsp_vertex_data_base_offset(d);
    p->divider_modulo_mask = d->regs[0x1FC0 >> 2];
    p->fetch = fetch;
    p->fetch_arg = arg;
    for (uint32_t li = 0; li < l->count && li < 16; li++) {
        const uint32_t a = l->attrs[li] & 15;
        rsx_dsp_vertex_attr va;
        rsx_dsp_get_vertex_attr(d, a, &va);
        rsx_vertex_attr_plan& at = p->attr[a];
        at.type = va.type;
        at.size = va.size;
        at.stride = va.stride;
        at.frequency = va.frequency;
        at.offset = va.offset;
        at.location = va.location;
        at.element_bytes = rsx_vertex_element_bytes(va.type, va.size);
        // A stride of zero means tightly packed elements, so the element size takes its place.
        at.effective_stride = va.stride ? va.stride : at.element_bytes;
        rsx_dsp_vertex_default(d, a, at.defaults);
        // An unset colour is white.
        if (a == 3 && at.defaults[0] == 0.0f && at.defaults[1] == 0.0f && at.defaults[2] == 0.0f &&
            at.defaults[3] == 1.0f) {
            for (float& c : at.defaults) c = 1.0f;
        }
    }
}

// Inline vertices carry the enabled attributes back to back in ascending order, whether or not the
// layout lists them. With three floats in attribute 0 and four bytes in attribute 3, their offsets
// are 0 and 12 and the answer is 16. If an enabled array has a stride, the widest one is returned
// instead of the sum.
uint32_t rsx_vertex_inline_layout(const rsx_dispatch* d, uint32_t offsets[16]) {
    if (!d) return 0;
    uint32_t sum = 0, widest = 0;
    for (uint32_t a = 0; a < 16; a++) {
        rsx_dsp_vertex_attr va;
        rsx_dsp_get_vertex_attr(d, a, &va);
        if (offsets) offsets[a] = sum;
        if (va.type == 0 || va.size == 0) continue;
        sum += rsx_vertex_element_bytes(va.type, va.size);
        if (va.stride > widest) widest = va.stride;
    }
    return widest ? widest : sum;
}

void rsx_vertex_fetch_plan_set_inline(rsx_vertex_fetch_plan* p, const rsx_dispatch* d, const uint8_t* data,
                                      uint32_t bytes) {
    if (!p) return;
    // The old inline state is cleared before the arguments are checked, so passing null or empty
    // data switches the plan back to the vertex arrays. The pointer itself is stored, so the bytes
    // must stay valid until the batches are decoded.
    p->inline_data = nullptr;
    p->inline_bytes = 0;
    p->inline_stride = 0;
    memset(p->inline_offsets, 0, sizeof p->inline_offsets);
    if (!d || !data || !bytes) return;
    p->inline_data = data;
    p->inline_bytes = bytes;
    p->inline_stride = rsx_vertex_inline_layout(d, p->inline_offsets);
}

// Run once per index list, after any inline data is set. It finds the range of elements each
// attribute needs and asks for it in a single callback, so the batch loops can read straight from
// host memory. A failed range leaves source null and the batch falls back to fetching single
// elements.
void rsx_vertex_fetch_plan_prepare(rsx_vertex_fetch_plan* p, const rsx_vertex_index* idx, uint32_t count) {
    if (!p) return;
    for (uint32_t li = 0; li < p->layout.count; li++) {
        rsx_vertex_attr_plan& at = p->attr[p->layout.attrs[li] & 15];
        // Reset first, so that pointers from an earlier draw cannot be used when this one ends
        // early or a fetch fails.
        at.source = nullptr;
        at.first = at.last = 0;
        at.per_vertex = 0;
    }
    if (!idx || !count) return;
    bool have_range = false;
    uint32_t vmin = 0, vmax = 0;
    for (uint32_t li = 0; li < p->layout.count; li++) {
        const uint32_t a = p->layout.attrs[li] & 15;
        rsx_vertex_attr_plan& at = p->attr[a];
        if (!at.type || !at.size || !at.element_bytes) continue;
        if (p->inline_data) {
            const uint32_t e = p->inline_stride ? p->inline_stride : at.effective_stride;
            // The attribute has to fit inside one inline vertex, and at least one whole vertex
            // must be present; otherwise the subtraction below would wrap.
            if (e && (uint64_t)p->inline_offsets[a] + at.element_bytes <= e && p->inline_bytes >= e) {
                at.source = p->inline_data + p->inline_offsets[a];
                at.effective_stride = e;
                at.first = 0;
                // Only whole vertices count: 100 bytes at a stride of 24 hold four, so last is 3.
                at.last = p->inline_bytes / e - 1;
            }
            continue;
        }
        if (!p->fetch) continue;
        uint32_t lo, hi;
        if (at.frequency <= 1) {
            // All per-vertex attributes share the same vertex numbers, so the list is scanned once
            // and the range is kept for the rest.
            if (!have_range) {
                // Eight elements a pass, so the compiler keeps the lanes apart.
                uint32_t mn[8], mx[8];
                for (int k = 0; k < 8; k++) mn[k] = 0xFFFFFFFFu, mx[k] = 0;
                uint32_t i = 0;
                for (; i + 8 <= count; i += 8)
                    for (int k = 0; k < 8; k++) {
                        const uint32_t vn = (idx[i + k].index + idx[i + k].base) & 0xFFFFF;
                        mn[k] = vn < mn[k] ? vn : mn[k];
                        mx[k] = vn > mx[k] ? vn : mx[k];
                    }
                // The up to seven entries left over go into lane 0, which the reduction below
                // merges with the others.
                for (; i < count; i++) {
                    const uint32_t vn = (idx[i].index + idx[i].base) & 0xFFFFF;
                    mn[0] = vn < mn[0] ? vn : mn[0];
                    mx[0] = vn > mx[0] ? vn : mx[0];
                }
                vmin = 0xFFFFFFFFu;
                vmax = 0;
                for (int k = 0; k < 8; k++) {
                    vmin = mn[k] < vmin ? mn[k] : vmin;
                    vmax = mx[k] > vmax ? mx[k] : vmax;
                }
                have_range = true;
            }
            lo = vmin;
            hi = vmax;
        } else {
            // Divided numbers depend on the attribute's own frequency and mode, so the range is
            // found separately for each such attribute.
            lo = 0xFFFFFFFFu;
            hi = 0;
            for (uint32_t i = 0; i < count; i++) {
                const uint32_t vn = vertex_number(p, a, idx[i]);
                lo = vn < lo ? vn : lo;
                hi = vn > hi ? vn : hi;
            }
        }
        const uint64_t start = (uint64_t)p->base_offset + at.offset + (uint64_t)lo * at.effective_stride;
        // The range ends after the last element's bytes, not after its full stride. For elements 2
        // to 5 with stride 16 and 12-byte elements the length is 3 * 16 + 12 = 60.
        const uint64_t end = (uint64_t)p->base_offset + at.offset + (uint64_t)hi * at.effective_stride + at.element_bytes;
        if (start >= 0x100000000ull || end > 0x100000000ull || start >= end) continue;
        const uint8_t* src = p->fetch(p->fetch_arg, at.location, (uint32_t)start, (uint32_t)(end - start));
        if (!src) continue;
        at.source = src;
        at.first = lo;
        at.last = hi;
        at.per_vertex = at.frequency <= 1;
    }
}

int rsx_vertex_fetch_batch(const rsx_vertex_fetch_plan* p, const rsx_vertex_index* idx, uint32_t count,
                           float* out) {
    return batch(p, idx, count, out, true);
}

int rsx_vertex_fetch_batch_general(const rsx_vertex_fetch_plan* p, const rsx_vertex_index* idx, uint32_t count,
                                   float* out) {
    return batch(p, idx, count, out, false);
}

int rsx_vertex_fetch_one(const rsx_vertex_fetch_plan* p, const rsx_vertex_index* index, float* out) {
    return batch(p, index, 1, out, true);
}

namespace {

// The 64-bit finalizer of MurmurHash3. The table index is taken from the low bits alone, so keys
// that differ only in high bits must be mixed down to spread out.
inline uint64_t fmix64(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return x;
}

}  // namespace

// Gives equal keys the same compact number, in order of first appearance, and packs the unique
// keys to the front of the caller's array. Keys 7, 9, 7, 4 give the remap 0, 1, 0, 2, leave 7, 9,
// 4 at the front and set unique to 3. The count limit keeps the doubled table size within 32 bits.
int rsx_vertex_remap_build(rsx_vertex_remap* r, uint64_t* keys, uint32_t count, uint32_t* unique) {
    if (!r || !unique || (!keys && count) || count > 0x40000000u) return 0;
    if (count == 0) {
        *unique = 0;
        return 1;
    }
    if (r->remap_capacity < count) {
        void* m = realloc(r->remap, (size_t)count * sizeof(uint32_t));
        if (!m) return 0;
        r->remap = (uint32_t*)m;
        r->remap_capacity = count;
    }
    // The table is a power of two and at least twice the key count: 9 keys need 32 slots. It is
    // therefore at most half full, which guarantees that a probe ends at a free slot.
    uint32_t cap = 16;
    while (cap < 2ull * count) cap <<= 1;
    if (r->table_capacity < cap) {
        void* t = realloc(r->table, (size_t)cap * sizeof(rsx_vertex_remap_slot));
        if (!t) return 0;
        r->table = (rsx_vertex_remap_slot*)t;
        r->table_capacity = cap;
        // The enlarged part of the block is uninitialised. Zeroing all slots marks them free,
        // since generation 0 is not used by a build.
        memset(r->table, 0, (size_t)cap * sizeof(rsx_vertex_remap_slot));
        // Raising the generation empties the table without touching its slots. When the counter
        // wraps to 0, old slots could match again, so that one time the table is cleared.
        r->generation = 1;
    } else if (++r->generation == 0) {
        memset(r->table, 0, (size_t)r->table_capacity * sizeof(rsx_vertex_remap_slot));
        r->generation = 1;
    }
    // Taken from the real capacity, which may be larger than this build needs when an earlier one
    // had more keys.
    const uint32_t mask = r->table_capacity - 1, gen = r->generation;
    uint32_t next = 0;
    for (uint32_t j = 0; j < count; j++) {
        const uint64_t key = keys[j];
        uint32_t s = (uint32_t)(fmix64(key) & mask);
        while (true) {
            rsx_vertex_remap_slot& slot = r->table[s];
            if (slot.generation != gen) {
                slot.key = key;
                slot.compact = next;
                slot.generation = gen;
                // next is never ahead of j and key was copied out first, so packing in place does
                // not overwrite a key still to be read.
                keys[next] = key;
                r->remap[j] = next++;
                break;
            }
            if (slot.key == key) {
                r->remap[j] = slot.compact;
                break;
            }
            s = (s + 1) & mask;
        }
    }
    *unique = next;
    return 1;
}

// Answers i unchanged when no remap buffer exists or i lies beyond it.
uint32_t rsx_vertex_remap_index(const rsx_vertex_remap* r, uint32_t i) {
    return r && r->remap && i < r->remap_capacity ? r->remap[i] : i;
}

void rsx_vertex_remap_destroy(rsx_vertex_remap* r) {
    if (!r) return;
    free(r->remap);
    free(r->table);
    // The zeroed struct can be used for a new build or destroyed again.
    memset(r, 0, sizeof *r);
}

// Returns 1 for primitives 5 to 8. Of these, 6, 7 and 8 need conversion in any case, and 5 needs
// it only when flag is set.
int rsx_vertex_topology_plan(uint32_t primitive, uint32_t flag, uint32_t* needs_conversion) {
    const int tri = primitive >= 5 && primitive <= 8;
    if (needs_conversion) *needs_conversion = (primitive >= 6 && primitive <= 8) || (primitive == 5 && flag);
    return tri;
}
