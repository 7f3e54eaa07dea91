// The register file: registers, counters, conversions, program and
// constants, the inline buffer and the order of the trigger sinks.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/rsx/rsx_dispatch.h"

namespace {

// Copies the bits rather than converting the value. Tests that compare through it are exact, down
// to telling 0.0 from -0.0.
uint32_t fbits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// The slot words of attribute i.
const uint32_t* slot(const rsx_dispatch& d, uint32_t i) { return &d.regs[(0x1C00 + 16 * i) >> 2]; }
// Methods are byte offsets and registers are 32-bit words, so 0x0324 is word 0xC9 in both regs and
// write_counts.
uint32_t count_of(const rsx_dispatch& d, uint32_t method) { return d.write_counts[method >> 2]; }

// Every sink call as one line, in order.
struct recorder {
    // calls grows over the whole test, while inline_data holds only the latest inline block.
    std::vector<std::string> calls;
    std::vector<uint8_t> inline_data;
};

recorder* rec(void* u) { return static_cast<recorder*>(u); }
// Both numbers are always written, with 0 for an argument the sink does not have. That is why an
// end reads "end 0 0" in the expected lists.
void push(void* u, const char* name, uint32_t a = 0, uint32_t b = 0) {
    rec(u)->calls.push_back(std::string(name) + " " + std::to_string(a) + " " + std::to_string(b));
}

// The lambdas capture nothing and reach the recorder through the user pointer, so the recorder has
// to outlive every dispatch call made with these sinks.
rsx_dispatch_sinks recording_sinks(recorder* r) {
    rsx_dispatch_sinks s{};
    s.user = r;
    s.sink_clear = [](void* u, rsx_dispatch*, uint32_t v) { push(u, "clear", v); };
    s.sink_begin = [](void* u, rsx_dispatch*, uint32_t p) { push(u, "begin", p); };
    s.sink_end = [](void* u, rsx_dispatch*) { push(u, "end"); };
    s.sink_draw_arrays = [](void* u, rsx_dispatch*, uint32_t f, uint32_t c) { push(u, "arrays", f, c); };
    s.sink_draw_index = [](void* u, rsx_dispatch*, uint32_t f, uint32_t c) { push(u, "index", f, c); };
    // The bytes are copied out during the call, so the later checks do not depend on the
    // dispatcher's buffer, which is emptied at the end of the primitive.
    s.sink_inline_array = [](void* u, rsx_dispatch*, const uint8_t* p, uint32_t n) {
        push(u, "inline", n);
        rec(u)->inline_data.assign(p, p + n);
    };
    s.sink_flip = [](void* u, rsx_dispatch*, uint32_t v) { push(u, "flip", v); };
    s.sink_immediate_vertex = [](void* u, rsx_dispatch*, uint32_t v) { push(u, "vertex", v); };
    return s;
}

// Fixture with a register file whose sinks write to rec_. The sinks and the recorder are members,
// so they last as long as the test body. Tests that need no sinks call rsx_dispatch_init again
// with null.
class RsxDispatch : public ::testing::Test {
protected:
    void SetUp() override {
        d_ = std::make_unique<rsx_dispatch>();
        sinks_ = recording_sinks(&rec_);
        rsx_dispatch_init(d_.get(), &sinks_);
    }
    rsx_dispatch& d() { return *d_; }
    std::unique_ptr<rsx_dispatch> d_;
    recorder rec_;
    rsx_dispatch_sinks sinks_{};
};

TEST_F(RsxDispatch, ResetSetsTheThreeRegistersWithoutCountingThem) {
    EXPECT_EQ(d().regs[0x0324 >> 2], 0x01010101u);
    EXPECT_EQ(d().regs[0x1834 >> 2], 0x901u);
    EXPECT_EQ(d().regs[0x1D8C >> 2], 0xFFFFFF00u);
    // The reset values are put in without passing for writes, so a count of zero still means that
    // no method has touched the register. The write below then counts as the first.
    for (uint32_t m : {0x0324u, 0x1834u, 0x1D8Cu}) EXPECT_EQ(count_of(d(), m), 0u) << std::hex << m;
    rsx_dispatch_method(&d(), 0x0324, 5);
    EXPECT_EQ(d().regs[0x0324 >> 2], 5u);
    EXPECT_EQ(count_of(d(), 0x0324), 1u);
}

// Immediate attribute methods against the slot they leave and how many
// writes each slot register saw.
TEST_F(RsxDispatch, ImmediateAttributeConversions) {
    const float one = 1.0f;
    // Counts show which components a method touches. One float fills the slot as (x, 0, 0, 1). The
    // x of a two-float pair sets x, z and w but not y; the x of a four-float group sets x and w.
    // Packed forms take the low part first: 0xFFFE0003 is 3 then -2, and 0xFF3300FF is 1, 0, 0x33
    // / 255, 1. The 0x1980 shorts stay whole numbers, while the 0x0A80 ones are divided by 32767.
    struct row {
        uint32_t method, value, attr;
        float x, y, z, w;
        uint32_t counts[4];
    } rows[] = {
        {0x1E40 + 4 * 2, fbits(3.5f), 2, 3.5f, 0, 0, one, {1, 1, 1, 1}},
        {0x1880 + 8 * 1, fbits(2.0f), 1, 2.0f, 0, 0, one, {1, 0, 1, 1}},
        {0x1500 + 16 * 4, fbits(7.0f), 4, 7.0f, 0, 0, one, {1, 0, 0, 1}},
        {0x1500 + 16 * 4 + 8, fbits(9.0f), 4, 0, 0, 9.0f, 0, {0, 0, 1, 0}},
        {0x1500 + 16 * 4 + 12, fbits(9.0f), 4, 0, 0, 0, 0, {0, 0, 0, 0}},  // w is ignored
        {0x1900 + 4 * 5, 0xFFFE0003u, 5, 3.0f, -2.0f, 0, one, {1, 1, 1, 1}},
        {0x1940 + 4 * 6, 0xFF3300FFu, 6, 1.0f, 0.0f, 0x33 / 255.0f, 1.0f, {1, 1, 1, 1}},
        {0x1980 + 8 * 7, 0x80007FFFu, 7, 32767.0f, -32768.0f, 0, 0, {1, 1, 0, 0}},
        {0x1980 + 8 * 7 + 4, 0x00010002u, 7, 0, 0, 2.0f, 1.0f, {0, 0, 1, 1}},
        {0x0A80 + 8 * 8, 0x80017FFFu, 8, 1.0f, -32767.0f / 32767.0f, 0, 0, {1, 1, 0, 0}},
    };
    for (const row& r : rows) {
        // Starts each row from a fresh register file, so that the counts and the untouched
        // components come from this one method alone.
        rsx_dispatch_init(&d(), nullptr);
        rsx_dispatch_method(&d(), r.method, r.value);
        const uint32_t* s = slot(d(), r.attr);
        const float want[4] = {r.x, r.y, r.z, r.w};
        for (uint32_t k = 0; k < 4; k++) {
            // Bits are compared, not float values, so the untouched components must be plain zero
            // words.
            EXPECT_EQ(s[k], fbits(want[k])) << std::hex << r.method << " component " << k;
            EXPECT_EQ(count_of(d(), 0x1C00 + 16 * r.attr + 4 * k), r.counts[k]) << std::hex << r.method;
        }
        // Holds for the ignored w as well: its register is counted although the slot sees no
        // write.
        EXPECT_EQ(count_of(d(), r.method), 1u) << std::hex << r.method;  // the method's own register
    }
}

TEST_F(RsxDispatch, TwoFloatXResetsZAndWButYDoesNot) {
    // Puts z and w in through the slot registers themselves, so the test can see which of the
    // later two-float writes disturbs them.
    rsx_dispatch_method(&d(), 0x1C00 + 16 * 3 + 8, fbits(5.0f));
    rsx_dispatch_method(&d(), 0x1C00 + 16 * 3 + 12, fbits(6.0f));
    rsx_dispatch_method(&d(), 0x1880 + 8 * 3 + 4, fbits(2.0f));  // y
    EXPECT_EQ(slot(d(), 3)[2], fbits(5.0f));
    EXPECT_EQ(slot(d(), 3)[3], fbits(6.0f));
    // x arrives last and y keeps its 2.0, so the pair may be written in either order; z and w go
    // back to 0 and 1 with every x.
    rsx_dispatch_method(&d(), 0x1880 + 8 * 3, fbits(1.0f));  // x
    EXPECT_EQ(slot(d(), 3)[0], fbits(1.0f));
    EXPECT_EQ(slot(d(), 3)[1], fbits(2.0f));
    EXPECT_EQ(slot(d(), 3)[2], 0u);
    EXPECT_EQ(slot(d(), 3)[3], fbits(1.0f));
}

TEST_F(RsxDispatch, VertexDefaultOfAZeroSlotIsZeroZeroZeroOne) {
    float v[4];
    // The zeros are written explicitly: the default depends on the four words being zero, not on
    // the slot never having been written.
    for (uint32_t k = 0; k < 4; k++) rsx_dispatch_method(&d(), 0x1C00 + 16 * 1 + 4 * k, 0);
    rsx_dsp_vertex_default(&d(), 1, v);
    EXPECT_EQ(v[0], 0.0f);
    EXPECT_EQ(v[1], 0.0f);
    EXPECT_EQ(v[2], 0.0f);
    EXPECT_EQ(v[3], 1.0f);
    // One nonzero word is enough for the slot to be taken as it stands, here (0, -2, 0, 0).
    rsx_dispatch_method(&d(), 0x1C00 + 16 * 1 + 4, fbits(-2.0f));
    rsx_dsp_vertex_default(&d(), 1, v);
    EXPECT_EQ(v[1], -2.0f);
    EXPECT_EQ(v[3], 0.0f);  // a set slot keeps its own w
    // Attributes run from 0 to 15. Index 16 gives the default, and since v[3] was 0 before the
    // call, the 1 shows that v was written.
    rsx_dsp_vertex_default(&d(), 16, v);
    EXPECT_EQ(v[3], 1.0f);
}

TEST_F(RsxDispatch, ProgramLoadStoresBelowSlot544AndAlwaysAdvances) {
    // 543 is the last slot that is stored. The eight words make two instructions of four, with k &
    // 3 picking the word's register: the first lands in slot 543, the second would be slot 544.
    rsx_dispatch_method(&d(), 0x1E9C, 543);
    for (uint32_t k = 0; k < 8; k++) rsx_dispatch_method(&d(), 0x0B80 + 4 * (k & 3), 0x100 + k);
    for (uint32_t k = 0; k < 4; k++) EXPECT_EQ(d().transform_program[543 * 4 + k], 0x100 + k);
    EXPECT_EQ(d().regs[0x1E9C >> 2], 545u);  // the second instruction was dropped, the slot still moved
    // Only the explicit write is counted; the advance changes the register without adding to its
    // count.
    EXPECT_EQ(count_of(d(), 0x1E9C), 1u);
    // Slot 545 is already past the end. Writing just the first and the last word of an instruction
    // still moves it on by one.
    rsx_dispatch_method(&d(), 0x0B80, 1);
    rsx_dispatch_method(&d(), 0x0B8C, 2);
    EXPECT_EQ(d().regs[0x1E9C >> 2], 546u);
}

// The last slot stays the last: the words after it are dropped, not
// wrapped into slot 0.
TEST_F(RsxDispatch, ProgramSlotAtTheTopDoesNotWrapToZero) {
    // Adding one to this value would wrap to 0, and the second instruction would then overwrite
    // the start of the program. The register has to stay at the top instead.
    rsx_dispatch_method(&d(), 0x1E9C, 0xFFFFFFFFu);
    for (uint32_t k = 0; k < 8; k++) rsx_dispatch_method(&d(), 0x0B80 + 4 * (k & 3), 0x100 + k);
    for (uint32_t w : d().transform_program) ASSERT_EQ(w, 0u);
    EXPECT_EQ(d().regs[0x1E9C >> 2], 0xFFFFFFFFu);
}

TEST_F(RsxDispatch, ConstantsStoreBelowIndex512Only) {
    rsx_dispatch_method(&d(), 0x1EFC, 510);
    // The target is the load slot plus the offset within the window: 16 bytes is one constant on,
    // and 8 more is the third component.
    rsx_dispatch_method(&d(), 0x1F00 + 16 + 8, 0xAB);  // index 511, z
    EXPECT_EQ(d().transform_constants[511][2], 0xABu);
    EXPECT_EQ(d().constants_write_count, 1u);
    // A word past the last constant is neither stored nor counted, so constants_write_count tracks
    // only words that were kept.
    rsx_dispatch_method(&d(), 0x1F00 + 32, 0xCD);  // index 512
    EXPECT_EQ(d().constants_write_count, 1u);
    EXPECT_EQ(d().regs[0x1EFC >> 2], 510u);  // the load slot does not advance
}

TEST_F(RsxDispatch, InlineOverflowLosesWhatWasCollected) {
    rsx_dispatch_method(&d(), 0x1808, 5);
    // Fills the buffer to its last word; the overflow comes with the next one.
    for (uint32_t i = 0; i < RSX_DSP_INLINE_BYTES / 4; i++) rsx_dispatch_method(&d(), 0x1818, i);
    rsx_dispatch_method(&d(), 0x1818, 0xDEADBEEF);  // does not fit
    // Collection starts again from an empty buffer after the overflow, so this word is the only
    // one delivered: 4 bytes, most significant byte first.
    rsx_dispatch_method(&d(), 0x1818, 0x11223344);
    rsx_dispatch_method(&d(), 0x1808, 0);
    EXPECT_EQ(d().inline_overflows, 1u);
    // The inline block is handed over when the primitive ends, ahead of the end call itself.
    const std::vector<std::string> want = {"begin 5 0", "inline 4 0", "end 0 0"};
    EXPECT_EQ(rec_.calls, want);
    EXPECT_EQ(rec_.inline_data, (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(d().inline_bytes, 0u);
}

TEST_F(RsxDispatch, TriggerOrderAndArguments) {
    rsx_dispatch_method(&d(), 0x1D94, 0xF3);
    rsx_dispatch_method(&d(), 0x1C0C, 1);  // outside begin: no vertex
    // An end without a begin is still passed on, so a sink must cope with one.
    rsx_dispatch_method(&d(), 0x1808, 0);  // a lone end
    rsx_dispatch_method(&d(), 0x1808, 6);
    // The third component of attribute 0 in the four-float group reports a vertex inside begin,
    // with the raw bits of the float as its argument.
    rsx_dispatch_method(&d(), 0x1508, fbits(1.0f));
    rsx_dispatch_method(&d(), 0x1C0C, 7);
    // The low 24 bits are the first element and the top byte is the count less one: 0xFF000010
    // gives first 16, count 256. The index word below gives first 3, count 3.
    rsx_dispatch_method(&d(), 0x1814, 0xFF000010u);
    rsx_dispatch_method(&d(), 0x1824, 0x02000003u);
    rsx_dispatch_method(&d(), 0x1808, 0);
    // Three different methods lead to the same flip sink, each passing its value through.
    rsx_dispatch_method(&d(), 0xE920, 1);
    rsx_dispatch_method(&d(), 0xE924, 2);
    rsx_dispatch_method(&d(), 0xE944, 3);
    const std::vector<std::string> want = {
        "clear 243 0",   "end 0 0",     "begin 6 0", "vertex " + std::to_string(fbits(1.0f)) + " 0",
        "vertex 7 0",    "arrays 16 256", "index 3 3", "end 0 0",
        "flip 1 0",      "flip 2 0",    "flip 3 0",
    };
    EXPECT_EQ(rec_.calls, want);
    // The primitive type outlives the end; in_begin is what says whether one is open.
    EXPECT_EQ(d().current_primitive, 6u);
    EXPECT_EQ(d().in_begin, 0u);
}

TEST_F(RsxDispatch, NullSinksAreSkipped) {
    rsx_dispatch_init(&d(), nullptr);
    rsx_dispatch_method(&d(), 0x1808, 5);
    rsx_dispatch_method(&d(), 0x1818, 1);
    rsx_dispatch_method(&d(), 0x1C0C, 1);
    rsx_dispatch_method(&d(), 0x1808, 0);
    rsx_dispatch_method(&d(), 0x1D94, 1);
    // The end empties the inline buffer even when there is no sink to take the bytes.
    EXPECT_EQ(d().inline_bytes, 0u);
}

TEST_F(RsxDispatch, OutOfRangeMethodIsDroppedWithALine) {
    testing::internal::CaptureStderr();
    // The first offset past the 16-bit range. Cut down to 16 bits it would be method 0, which is
    // why register 0 is checked below.
    rsx_dispatch_method(&d(), 0x10000, 0x12345678);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[rsx-dispatch] method 0x10000 (arg 0x12345678) out of range -- dropped\n");
    EXPECT_EQ(d().regs[0], 0u);
}

TEST_F(RsxDispatch, RestartIndexEnabled) {
    // The restart value has 17 bits, so no 16-bit index can equal it. Restart is therefore
    // reported off for 16-bit indices even once enabled, and on for 32-bit ones.
    rsx_dispatch_method(&d(), 0x1DB0, 0x0001FFFF);
    EXPECT_EQ(rsx_dsp_restart_index_enabled(&d(), 0), 0u);  // not enabled yet
    rsx_dispatch_method(&d(), 0x1DAC, 1);
    EXPECT_EQ(rsx_dsp_restart_index_enabled(&d(), 0), 0u);
    EXPECT_EQ(rsx_dsp_restart_index_enabled(&d(), 1), 1u);
    // 0xFFFF fits in 16 bits, so restart now works for both widths.
    rsx_dispatch_method(&d(), 0x1DB0, 0xFFFF);
    EXPECT_EQ(rsx_dsp_restart_index_enabled(&d(), 0), 1u);
}

TEST_F(RsxDispatch, SurfaceAntialiasDoublesItsAxes) {
    // Mode 3 doubles x and width only, mode 4 doubles both axes: a clip of 3, 100 by 5, 50 becomes
    // 6, 200 by 10, 100. fx and fy are the factors.
    struct row {
        uint32_t mode, x, w, y, h, fx, fy;
    } rows[] = {
        {0, 3, 100, 5, 50, 1, 1},
        {3, 6, 200, 5, 50, 2, 1},
        {4, 6, 200, 10, 100, 2, 2},
    };
    for (const row& r : rows) {
        // The colour format sits in the low five bits, the depth format from bit 5, the surface
        // type from bit 8 and the antialias mode from bit 12.
        rsx_dispatch_method(&d(), 0x208, r.mode << 12 | 2 << 8 | 3 << 5 | 5);
        rsx_dispatch_method(&d(), 0x200, 100u << 16 | 3);
        rsx_dispatch_method(&d(), 0x204, 50u << 16 | 5);
        // These two registers mark colour targets 0 and 3 as being in main memory. Target 1 is
        // never written and must stay 0.
        rsx_dispatch_method(&d(), 0x194, 0xFEED0001u);
        rsx_dispatch_method(&d(), 0x1B8, 0xFEED0001u);
        rsx_dsp_surface s;
        rsx_dsp_get_surface(&d(), &s);
        EXPECT_EQ(s.antialias, r.mode);
        EXPECT_EQ(s.color_format, 5u);
        EXPECT_EQ(s.depth_format, 3u);
        EXPECT_EQ(s.surface_type, 2u);
        EXPECT_EQ(s.clip_x, r.x);
        EXPECT_EQ(s.clip_width, r.w);
        EXPECT_EQ(s.clip_y, r.y);
        EXPECT_EQ(s.clip_height, r.h);
        EXPECT_EQ(s.sample_x, r.fx);
        EXPECT_EQ(s.sample_y, r.fy);
        EXPECT_EQ(s.color_main[0], 1u);
        EXPECT_EQ(s.color_main[1], 0u);
        EXPECT_EQ(s.color_main[3], 1u);
    }
}

TEST_F(RsxDispatch, RecordDecoders) {
    rsx_dispatch_method(&d(), 0x1740 + 4 * 2, 0x00032044u);  // freq 3, stride 0x20, size 4, type 4
    // The top bit is the location and is taken off the offset.
    rsx_dispatch_method(&d(), 0x1680 + 4 * 2, 0x80001230u);
    rsx_dsp_vertex_attr a;
    rsx_dsp_get_vertex_attr(&d(), 2, &a);
    EXPECT_EQ(a.type, 4u);
    EXPECT_EQ(a.size, 4u);
    EXPECT_EQ(a.stride, 0x20u);
    EXPECT_EQ(a.frequency, 3u);
    EXPECT_EQ(a.offset, 0x1230u);
    EXPECT_EQ(a.location, 1u);
    // The same record is reused, so the stride of 0x20 from attribute 2 has to be cleared for an
    // index out of range.
    rsx_dsp_get_vertex_attr(&d(), 16, &a);
    EXPECT_EQ(a.stride, 0u);

    // Each texture unit has a block of 32 bytes; pitch and depth come from a separate table at
    // 0x1840 with one word per unit.
    const uint32_t b = 0x1A00 + 32 * 5;
    rsx_dispatch_method(&d(), b, 0x80004000u);
    // From the low end, 0x26 holds location 2 for main memory, the cube bit at 4 and the dimension
    // from bit 4. The format is the next byte, and the mip count starts at bit 16.
    rsx_dispatch_method(&d(), b + 4, 0x000A8526u);  // mips 10, format 0x85, dim 2, cube 1, main memory
    rsx_dispatch_method(&d(), b + 12, 0x80000000u);
    rsx_dispatch_method(&d(), b + 16, 0xAAE4);
    rsx_dispatch_method(&d(), b + 24, 256u << 16 | 128);
    // The depth starts at bit 20 and the pitch fills the bits below it; the vertex texture word
    // further down is packed the same way.
    rsx_dispatch_method(&d(), 0x1840 + 4 * 5, 3u << 20 | 1024);
    rsx_dsp_texture t;
    rsx_dsp_get_texture(&d(), 5, &t);
    EXPECT_EQ(t.enabled, 1u);
    EXPECT_EQ(t.offset, 0x4000u);
    EXPECT_EQ(t.main_memory, 1u);
    EXPECT_EQ(t.format, 0x85u);
    EXPECT_EQ(t.dimension, 2u);
    EXPECT_EQ(t.cube, 1u);
    EXPECT_EQ(t.mipmaps, 10u);
    EXPECT_EQ(t.width, 256u);
    EXPECT_EQ(t.height, 128u);
    EXPECT_EQ(t.pitch, 1024u);
    EXPECT_EQ(t.depth, 3u);
    EXPECT_EQ(t.remap, 0xAAE4u);

    rsx_dispatch_method(&d(), 0x900 + 32 * 1 + 0x10, 7u << 20 | 64);
    rsx_dispatch_method(&d(), 0x900 + 32 * 1 + 0x0C, 0x80000000u);
    rsx_dsp_vertex_texture vt;
    rsx_dsp_get_vertex_texture(&d(), 1, &vt);
    EXPECT_EQ(vt.enabled, 1u);
    EXPECT_EQ(vt.pitch, 64u);
    EXPECT_EQ(vt.depth, 7u);
    // There are four vertex texture units, 0 to 3, so unit 4 reads as disabled even though vt held
    // an enabled one.
    rsx_dsp_get_vertex_texture(&d(), 4, &vt);
    EXPECT_EQ(vt.enabled, 0u);

    rsx_dispatch_method(&d(), 0x181C, 0x100);
    // The low digit is the location; the 1 above it selects 16-bit indices, so is32 is 0.
    rsx_dispatch_method(&d(), 0x1820, 0x11);
    rsx_dsp_index_array ia;
    rsx_dsp_get_index_array(&d(), &ia);
    EXPECT_EQ(ia.offset, 0x100u);
    EXPECT_EQ(ia.location, 1u);
    EXPECT_EQ(ia.is32, 0u);

    rsx_dispatch_method(&d(), 0x8E4, 0x1002);
    // Starts at a value the call cannot return, so an output left unwritten would show. The low
    // two bits of 0x1002 give the location and are removed from the address.
    uint32_t in_main = 9;
    EXPECT_EQ(rsx_dsp_fragment_program(&d(), &in_main), 0x1000u);
    EXPECT_EQ(in_main, 1u);

    rsx_dispatch_method(&d(), 0xA00, 640u << 16 | 8);
    rsx_dispatch_method(&d(), 0xA3C, fbits(0.5f));
    rsx_dsp_viewport vp;
    rsx_dsp_get_viewport(&d(), &vp);
    EXPECT_EQ(vp.x, 8u);
    EXPECT_EQ(vp.width, 640u);
    EXPECT_EQ(vp.scale[3], fbits(0.5f));
}

TEST_F(RsxDispatch, SeedsClipAndLeaveCountersAlone) {
    // Ten words more than there are registers: the surplus must be dropped, not written past the
    // array.
    std::vector<uint32_t> words(RSX_DSP_REGS + 10, 7);
    rsx_dispatch_seed_registers(&d(), words.data(), (uint32_t)words.size());
    EXPECT_EQ(d().regs[RSX_DSP_REGS - 1], 7u);
    EXPECT_EQ(count_of(d(), 0), 0u);
    std::vector<uint32_t> consts(RSX_DSP_CONSTANTS * 4 + 3, 9);
    rsx_dispatch_seed_transform_constants(&d(), consts.data(), (uint32_t)consts.size());
    EXPECT_EQ(d().transform_constants[511][3], 9u);
    // A whole seed raises this count by one, however many words it stores, while the per-register
    // counts stay at zero.
    EXPECT_EQ(d().constants_write_count, 1u);
    std::vector<uint32_t> prog(RSX_DSP_PROGRAM_WORDS + 1, 4);
    rsx_dispatch_seed_transform_program(&d(), prog.data(), (uint32_t)prog.size());
    EXPECT_EQ(d().transform_program[RSX_DSP_PROGRAM_WORDS - 1], 4u);
}

}  // namespace
