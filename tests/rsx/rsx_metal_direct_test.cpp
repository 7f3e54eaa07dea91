// The direct path: the state record's table records clears and draws, and
// present replays them into one command buffer. Structural tests look at
// the committed log through a recording executor; pixel tests run the CPU
// executor.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "../hle/gcm_fifo_kit.h"
#include "fixtures.h"
#include "fresh_process.h"
#include "kit.h"
#include "platform/mtl.h"
#include "platform/mtl_log.h"
#include "rsx_prog.h"
#include "runtime/core/vm.h"
#include "runtime/rsx/metal/rsx_metal_backend.h"
#include "runtime/rsx/metal/rsx_metal_direct.h"
#include "runtime/rsx/metal/telvoro_metal_layer.h"
#include "runtime/rsx/rsx_fp_format.h"
#include "runtime/rsx/rsx_state.h"

namespace {

// --- What the executor was given -------------------------------------------

struct seen_draw {
    // Index into seen_log::passes, counted over the whole recording and not per command buffer.
    uint32_t pass;
    mtl_pipeline_desc pipeline;
    mtl_depth_stencil* ds;
    uint32_t cull, winding, primitive, start, count;
    mtl_viewport viewport;
    mtl_scissor scissor;
    mtl_texture* ftex[16];
    mtl_sampler* fsamp[16];
    float matrix[16];
    // Set once a 64-byte block has reached vertex slot 0 in the current pass; until then `matrix`
    // is just zeros.
    bool have_matrix;
};

// What the recorder gathered since the last reset. It grows over several presents, so a test
// interested in one frame assigns an empty seen_log just before it.
struct seen_log {
    std::vector<mtl_pass_desc> passes;
    std::vector<seen_draw> draws;
    uint32_t buffers = 0;
};

// The recorder is registered with a null user pointer, so it and the tests meet in this one static
// object.
seen_log& seen() {
    static seen_log s;
    return s;
}

// Walks the committed commands in order and keeps the bound state in `cur`. A draw stores a copy
// of that state, so two draws with nothing bound between them are recorded with the same bindings.
bool record_log(void*, const mtl_log* log, mtl_error*) {
    seen_log& s = seen();
    s.buffers++;
    seen_draw cur{};
    for (uint32_t i = 0; i < log->count; i++) {
        const mtl_cmd& c = log->cmds[i];
        switch (c.op) {
        case MTL_CMD_RENDER_BEGIN:
            s.passes.push_back(log->passes[c.a]);
            // A render pass starts with nothing bound, so state left from the pass before must not
            // leak into its draws.
            cur = seen_draw{};
            cur.pass = (uint32_t)s.passes.size() - 1;
            break;
        case MTL_CMD_PIPELINE:
            // The description is copied, so that tests can still look at it after the backend has
            // cleared its pipeline cache.
            if (c.bind.obj) cur.pipeline = *mtl_pipeline_description((const mtl_pipeline*)c.bind.obj);
            break;
        case MTL_CMD_DEPTH_STENCIL: cur.ds = (mtl_depth_stencil*)c.bind.obj; break;
        case MTL_CMD_CULL: cur.cull = c.a; break;
        case MTL_CMD_WINDING: cur.winding = c.a; break;
        case MTL_CMD_VIEWPORT: cur.viewport = {c.d[0], c.d[1], c.d[2], c.d[3], c.d[4], c.d[5]}; break;
        case MTL_CMD_SCISSOR: cur.scissor = {c.u[0], c.u[1], c.u[2], c.u[3]}; break;
        case MTL_CMD_FRAGMENT_TEXTURE:
            if (c.index < 16) cur.ftex[c.index] = (mtl_texture*)c.bind.obj;
            break;
        case MTL_CMD_FRAGMENT_SAMPLER:
            if (c.index < 16) cur.fsamp[c.index] = (mtl_sampler*)c.bind.obj;
            break;
        case MTL_CMD_VERTEX_BYTES:
            // The length check tells a 4 by 4 float matrix (16 * 4 = 64 bytes) from other data
            // sent to slot 0. The bytes themselves lie in the log's own byte store, at the offset
            // the command names.
            if (c.index == 0 && c.bind.length == 64) {
                memcpy(cur.matrix, log->bytes + c.bind.offset, 64);
                cur.have_matrix = true;
            }
            break;
        case MTL_CMD_DRAW:
            cur.primitive = c.a;
            cur.start = c.bind.start;
            cur.count = c.bind.count;
            s.draws.push_back(cur);
            break;
        default: break;
        }
    }
    // Nothing is rendered here, so pixels can't be checked with this executor; the read-back tests
    // start with the CPU one.
    return true;
}

// The name has to match the string that start() puts into KESTRUNE_MTL_EXECUTOR.
const mtl_executor k_recorder = {nullptr, "direct-recorder", record_log};

// Guest address at which local memory begins. The constants below it are offsets: methods take
// them as they are, while writes from the test add LOCAL first.
constexpr uint32_t LOCAL = 0xC0000000;
constexpr uint32_t VTX = 0x200000;  // local offset of the vertex array
constexpr uint32_t FP = 0x300000;   // local offset of the fragment program
constexpr uint32_t TEX = 0x310000;  // local offset of the textures
constexpr uint32_t SURF = 0x800000; // a colour surface
// IO offset of the last mapped MiB of guest memory, above local memory's
// offsets: 0xDFF00000 to 0xE0000000.
constexpr uint32_t IO_END = 0x10000000;
constexpr uint32_t EA_END = 0xDFF00000;

// The backend on the direct path over the state record, headless at the
// given size, with guest memory and the GCM library up (display buffers
// at local offsets 0 and 0x400000).
class Direct : public gcmkit::FifoTest {
protected:
    // Each test calls this itself instead of leaving it to SetUp, so that it can set switches or
    // attach a layer first. The executor and the engine switch are chosen before init, and the
    // engine being "off" selects the direct path.
    void start(uint32_t w = 64, uint32_t h = 64, bool recorder = true) {
        seen() = seen_log{};
        if (recorder) {
            mtl_executor_register(&k_recorder);
            kt::set_switch("KESTRUNE_MTL_EXECUTOR", "direct-recorder");
        } else {
            kt::set_switch("KESTRUNE_MTL_EXECUTOR", "cpu");
        }
        kt::set_switch("KESTRUNE_RSX_ENGINE", "off");
        ASSERT_EQ(0, rsx_metal_backend_init(w, h, nullptr));
        // A null table would mean the draw engine path was taken, and the methods below would not
        // reach the direct path.
        ASSERT_NE(nullptr, rsx_get_backend());
        rsx_state_init(&st);
    }
    void TearDown() override { rsx_metal_backend_shutdown(); }

    void m(uint32_t method, uint32_t value) { ASSERT_EQ(0, rsx_process_method(&st, method, value)); }

    // Attribute 0: four big-endian floats per vertex, x = the vertex's number.
    void position_array(uint32_t n) {
        // The x value equals the vertex number, so a test can read the order of the recorded
        // vertices straight from their positions.
        for (uint32_t i = 0; i < n; i++)
            for (uint32_t k = 0; k < 4; k++) kt::poke32(LOCAL + VTX + 16 * i + 4 * k, kt::fbits(k ? 0.0f : (float)i));
        // Type 2, four components, a stride of 16 bytes, which together make 0x1042. The stride
        // has to agree with the 16 * i used for writing above.
        m(0x1740, 2 | 4 << 4 | 16 << 8);
        // A clear top bit places the array in local memory; the IO map test sets that bit to read
        // main memory.
        m(0x1680, VTX);
    }
    // Sets the colour target and its size without touching the depth offset, so tests that need a
    // particular depth buffer write 0x214 afterwards.
    void surface_on(uint32_t offset, uint32_t w, uint32_t h) {
        m(0x208, 8 | 2 << 5 | 1 << 8);
        m(0x200, w << 16);
        m(0x204, h << 16);
        m(0x210, offset);
        m(0x220, 1);
    }
    void draw(uint32_t prim, uint32_t count, uint32_t first = 0) {
        m(0x1808, prim);
        // The top byte holds the count less one and the low 24 bits the first vertex: three
        // vertices from 0 give 0x02000000. One call can therefore draw 1 to 256 vertices, and a
        // count of 0 would wrap to 256.
        m(0x1814, (count - 1) << 24 | first);
        m(0x1808, 0);
    }
    void clear(uint32_t mask, uint32_t color) {
        // The colour goes first, since writing the mask carries out the clear.
        m(0x1D90, color);
        m(0x1D94, mask);
    }
    // Returns a copy taken at the time of the call, so a value kept from before a draw can be
    // compared with a new call after it.
    rsx_metal_direct_stats stats() {
        rsx_metal_direct_stats s;
        rsx_metal_direct_get_stats(&s);
        return s;
    }
    rsx_metal_direct_draw_view record(uint32_t i) {
        // The view is zeroed, so a failed lookup leaves defined values for the checks that follow.
        // The index counts from the start of the current frame, because a present empties the
        // list.
        rsx_metal_direct_draw_view v{};
        EXPECT_TRUE(rsx_metal_direct_record_at(i, &v));
        return v;
    }
    // Guest programs: o[0] = v[0], and a fragment program at FP.
    void vertex_program() {
        uint32_t d[4];
        kt::vp_mov_v0(d);
        // Loading starts at instruction slot 0, the four words form one instruction, and execution
        // is then set to begin at that slot too.
        m(0x1E9C, 0);
        for (uint32_t i = 0; i < 4; i++) m(0x0B80 + 4 * i, d[i]);
        m(0x1EA0, 0);
    }
    // MOV r0 <- col0, or TEX r0 <- t[unit] at tc0.
    static kt::FpProg fp_mov() {
        kt::FpProg p;
        // The end flag sits in this first instruction, so the program is one instruction long, as
        // the translation test expects to read in the log.
        p.op(kt::fp_w0(RSX_UC_FP_MOV, 0, RSX_UC_FP_END) | RSX_UC_FP_INPUT(RSX_UC_FP_IN_COL0), kt::fp_input());
        return p;
    }
    static kt::FpProg fp_tex(uint32_t unit) {
        kt::FpProg p;
        p.op(kt::fp_w0(RSX_UC_FP_TEX, 0, RSX_UC_FP_TEX_UNIT(unit) | RSX_UC_FP_END) |
                 RSX_UC_FP_INPUT(RSX_UC_FP_IN_TC(0)),
             kt::fp_input());
        return p;
    }
    // The program at `ea`, named by shader-program word `word`.
    void fragment_program(const kt::FpProg& p, uint32_t ea, uint32_t word) {
        // `ea` and `word` must name the same place, because nothing here checks it. LOCAL + FP
        // goes with FP | 1 for local memory; a main-memory offset takes 2 in the low bits.
        kt::poke_bytes(ea, p.data(), p.size());
        m(0x8E4, word);
    }
    // Unit `u` enabled on a 4x4 A8R8G8B8 texture at local offset `off`.
    void texture(uint32_t u, uint32_t off, uint32_t location = 1, uint32_t w = 4, uint32_t h = 4) {
        // A unit owns eight words, so its registers lie 32 bytes apart: unit 1 starts at 0x1A20.
        // The texels aren't written here; a test that cares about them writes them itself.
        const uint32_t base = 0x1A00 + 32 * u;
        m(base + 0x00, off);
        m(base + 0x04, location | 2 << 4 | 0x85 << 8 | 1 << 16);
        m(base + 0x08, 0x030303);
        m(base + 0x0C, 0x80000000u);
        m(base + 0x10, 0xAAE4);
        m(base + 0x14, 1 << 16 | 1 << 24);
        m(base + 0x18, w << 16 | h);
    }
    // The guest's register state, set to its defaults by start() after init. Methods sent through
    // m() accumulate in it across draws and presents.
    rsx_state st;
};

// --- Recording --------------------------------------------------------------

struct expand_case {
    const char* name;
    uint32_t prim, count;
    std::vector<float> order;  // draw-relative vertex of each expanded position
    uint64_t metal_prim;
};

TEST_F(Direct, PrimitivesExpandToTheirListForms) {
    start();
    position_array(8);
    // Nine quad vertices make two quads and the ninth is left out. A strip of six holds the quads
    // 0 1 3 2 and 2 3 5 4, each cut into two triangles. A fan of five gives 5 - 2 = 3 triangles
    // around vertex 0.
    const expand_case cases[] = {
        {"quad", 8, 4, {0, 1, 2, 0, 2, 3}, MTL_PRIM_TRIANGLE},
        {"two quads and a part", 8, 9, {0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7}, MTL_PRIM_TRIANGLE},
        {"quad strip", 9, 6, {0, 1, 2, 1, 3, 2, 2, 3, 4, 3, 5, 4}, MTL_PRIM_TRIANGLE},
        {"fan", 7, 5, {0, 1, 2, 0, 2, 3, 0, 3, 4}, MTL_PRIM_TRIANGLE},
        {"polygon", 10, 4, {0, 1, 2, 0, 2, 3}, MTL_PRIM_TRIANGLE},
        {"triangles", 5, 3, {0, 1, 2}, MTL_PRIM_TRIANGLE},
        {"strip", 6, 4, {0, 1, 2, 3}, MTL_PRIM_TRIANGLE_STRIP},
        {"points", 1, 2, {0, 1}, MTL_PRIM_POINT},
        {"lines", 2, 2, {0, 1}, MTL_PRIM_LINE},
        {"line loop", 3, 3, {0, 1, 2}, MTL_PRIM_LINE_STRIP},
    };
    for (const expand_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Nothing is presented inside the loop, so records and vertices pile up. The totals taken
        // before the draw are the place where the new record and its first vertex must land.
        const uint32_t before = stats().vertices, at = stats().records;
        draw(c.prim, c.count);
        ASSERT_EQ(at + 1, stats().records);
        const rsx_metal_direct_draw_view r = record(at);
        EXPECT_EQ(c.metal_prim, r.primitive);
        EXPECT_EQ(before, r.first);
        ASSERT_EQ(c.order.size(), r.count);
        for (uint32_t j = 0; j < r.count; j++) EXPECT_EQ(c.order[j], rsx_metal_direct_vertex(r.first + j)[0]) << j;
    }
    // The leftover ninth vertex in the quad row doesn't count as a drop; that is kept for whole
    // draws.
    EXPECT_EQ(0u, stats().dropped);
}

TEST_F(Direct, TooShortFansAndQuadsRecordNothingAndCountADrop) {
    start();
    position_array(4);
    // Each draw is one vertex short of its first primitive: a fan needs three, a quad and a quad
    // strip need four.
    draw(7, 2);
    draw(8, 3);
    draw(9, 3);
    EXPECT_EQ(0u, stats().records);
    EXPECT_EQ(3u, stats().dropped);
    kt::StdCapture err(2);
    rsx_metal_backend_present();
    EXPECT_NE(std::string::npos,
              err.take().find("[RSX metal] dropped 3 record(s) this frame (cap 4096 records / 262144 verts)\n"));
    // Presenting reports the count and starts the next frame again from 0.
    EXPECT_EQ(0u, stats().dropped);
}

TEST_F(Direct, IndexedDrawsReadBigEndianElementsOfEitherSize) {
    start();
    position_array(8);
    // Two arrays share one buffer: 16-bit elements 5, 2, 7 from byte 0, then 32-bit elements 6, 1,
    // 3 from byte 8.
    const uint32_t idx = LOCAL + 0x210000;
    kt::poke16(idx, 5);
    kt::poke16(idx + 2, 2);
    kt::poke16(idx + 4, 7);
    m(0x181C, 0x210000);
    m(0x1820, 1 << 4);
    m(0x1808, 5);
    m(0x1824, 2u << 24);
    kt::poke32(idx + 8, 6);
    kt::poke32(idx + 12, 1);
    kt::poke32(idx + 16, 3);
    m(0x1820, 0);
    // The first element is counted in elements, not bytes. With 4-byte elements, 2 means byte 8,
    // where the second array begins. Both batches belong to the primitive opened above, so the
    // vertices add up to six.
    m(0x1824, 2u << 24 | 2);
    const float want[6] = {5, 2, 7, 6, 1, 3};
    ASSERT_EQ(6u, stats().vertices);
    for (uint32_t j = 0; j < 6; j++) EXPECT_EQ(want[j], rsx_metal_direct_vertex(j)[0]) << j;
}

// An index array that ends past guest memory reads 0 for the elements
// outside it, and nothing beyond the bound.
TEST_F(Direct, IndexElementsPastGuestMemoryReadZero) {
    start();
    position_array(8);
    cellGcm_syscall_iomap(EA_END, IO_END, 0x100000);
    // The last 16-bit slot before 0xE0000000. Element 0 lies there, while elements 1 and 2 would
    // fall at 0xE0000000 and beyond.
    const uint32_t last = 0xE0000000u - 2;
    kt::poke16(last, 4);
    m(0x181C, IO_END + 0xFFFFE);
    m(0x1820, 1 << 4);
    m(0x1808, 5);
    m(0x1824, 2u << 24);
    ASSERT_EQ(3u, stats().vertices);
    EXPECT_EQ(4.0f, rsx_metal_direct_vertex(0)[0]);
    // An element read as 0 still fetches vertex 0, whose x is 0.
    EXPECT_EQ(0.0f, rsx_metal_direct_vertex(1)[0]);
    EXPECT_EQ(0.0f, rsx_metal_direct_vertex(2)[0]);
}

// Elements are read where the state record's fetch reads them: a local
// array past the end of local memory keeps the immediate value there, and a
// main-memory array follows the IO map page by page.
TEST_F(Direct, VertexElementsFollowLocalMemoryAndTheIoMap) {
    start();
    // A value that no array element holds, so a vertex that fell back to the immediate can be told
    // from one that was fetched.
    m(0x1C00, kt::fbits(-1.0f));  // attribute 0's immediate x
    // Local: vertices 0 and 1 in the last 32 bytes of local memory, 2 past it.
    const uint32_t end = 0x10000000;
    for (uint32_t i = 0; i < 2; i++) kt::poke32(LOCAL + end - 32 + 16 * i, kt::fbits(10.0f + (float)i));
    m(0x1740, 2 | 4 << 4 | 16 << 8);
    // With a stride of 16, vertices 0 and 1 fill the last 32 bytes and vertex 2 starts exactly at
    // the end.
    m(0x1680, end - 32);
    draw(5, 3);
    // Main memory: IO pages 0x20 and 0x21 map to guest pages that are not
    // neighbours; vertex 0 ends page 0x20, vertex 1 starts page 0x21.
    cellGcm_syscall_iomap(0x61000000u, 0x02000000, 0x100000);
    cellGcm_syscall_iomap(0x60000000u, 0x02100000, 0x100000);
    kt::poke32(0x610FFFF0u, kt::fbits(20.0f));
    kt::poke32(0x60000000u, kt::fbits(21.0f));
    kt::poke32(0x60000010u, kt::fbits(22.0f));
    // The start is 16 bytes before IO offset 0x02100000, so vertex 0 is read at 0x610FFFF0 and
    // vertex 1 at 0x60000000. Adding the stride to the first guest address would give 0x61100000
    // instead.
    m(0x1680, 0x80000000u | (0x02100000 - 16));
    draw(5, 3);
    const float want[6] = {10, 11, -1, 20, 21, 22};
    ASSERT_EQ(6u, stats().vertices);
    for (uint32_t j = 0; j < 6; j++) EXPECT_EQ(want[j], rsx_metal_direct_vertex(j)[0]) << j;
}

struct state_case {
    const char* name;
    uint32_t cull_enable, cull_face, front_face;
    uint64_t cull, winding;
};

TEST_F(Direct, CullModeAndWindingFollowTheState) {
    start();
    position_array(3);
    // The "off" row still names a cull face, 0x408, to show that the enable word decides before
    // the face is looked at.
    const state_case cases[] = {
        {"off", 0, 0x408, 0x900, MTL_CULL_NONE, MTL_WINDING_CLOCKWISE},
        {"front", 1, 0x404, 0x901, MTL_CULL_FRONT, MTL_WINDING_COUNTER_CLOCKWISE},
        {"back", 1, 0x405, 0x900, MTL_CULL_BACK, MTL_WINDING_CLOCKWISE},
    };
    for (const state_case& c : cases) {
        SCOPED_TRACE(c.name);
        m(0x183C, c.cull_enable);
        m(0x1830, c.cull_face);
        m(0x1834, c.front_face);
        draw(5, 3);
        const rsx_metal_direct_draw_view r = record(stats().records - 1);
        EXPECT_EQ(c.cull, r.cull);
        EXPECT_EQ(c.winding, r.winding);
    }
}

// Front and back culled: no triangle primitive is recorded; points and
// lines are, never culled.
TEST_F(Direct, CullingFrontAndBackRecordsNoTriangles) {
    start();
    position_array(4);
    m(0x183C, 1);
    m(0x1830, 0x408);
    const struct {
        uint32_t primitive;
        bool recorded;
    } rows[] = {{1, true}, {2, true}, {3, true}, {4, true}, {5, false}, {6, false}, {7, false}, {8, false}};
    // Four vertices complete at least one primitive of each kind, so a missing record can't come
    // from a draw that was too short.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.primitive);
        const uint32_t before = stats().records;
        draw(r.primitive, 4);
        EXPECT_EQ(before + (r.recorded ? 1 : 0), stats().records);
    }
    EXPECT_EQ(0u, stats().dropped) << "culled draws are not dropped ones";
}

// The pipelines made so far, as the op log names their functions.
std::string pipeline_lines(const std::string& oplog) {
    std::string out;
    std::istringstream in(kt::read_file(oplog));
    for (std::string l; std::getline(in, l);)
        if (l.find("create pipeline") != std::string::npos) out += l.substr(l.find(" vs=")) + "\n";
    return out;
}

TEST_F(Direct, FixedFunctionDrawsTakeTheFirstFourConstantsOrTheIdentity) {
    KT_NEEDS_FRESH_PROCESS("KESTRUNE_MTL_OPLOG");
    kt::TempDir dir;
    kt::set_switch("KESTRUNE_MTL_OPLOG", (dir.path() + "/ops.txt").c_str());
    start();
    position_array(3);
    draw(5, 3);
    rsx_metal_direct_draw_view r = record(0);
    // An index of -1 means the record uses the built-in shader instead of a translated guest
    // program.
    EXPECT_EQ(-1, r.vp);
    EXPECT_EQ(-1, r.fp);
    // Indices 0, 5, 10 and 15 are the diagonal, the multiples of 5, so this spells the identity
    // matrix.
    for (uint32_t i = 0; i < 16; i++) EXPECT_EQ(i % 5 == 0 ? 1.0f : 0.0f, r.matrix[i]) << i;
    m(0x1EFC, 0);
    // Sixteen words from 0x1F00 fill four constants of four floats, starting at the slot chosen by
    // 0x1EFC. Element i is i + 2, so element 5 is 7, the value looked for in the replay below.
    for (uint32_t i = 0; i < 16; i++) m(0x1F00 + 4 * i, kt::fbits((float)(i + 2)));
    draw(5, 3);
    r = record(1);
    for (uint32_t i = 0; i < 16; i++) EXPECT_EQ((float)(i + 2), r.matrix[i]) << i;
    rsx_metal_backend_present();
    ASSERT_EQ(2u, seen().draws.size());
    EXPECT_TRUE(seen().draws[0].have_matrix);
    EXPECT_EQ(1.0f, seen().draws[0].matrix[5]);
    EXPECT_EQ(7.0f, seen().draws[1].matrix[5]);
    // Two draws, one creation line: the matrix travels as vertex bytes and is not part of the
    // pipeline key.
    EXPECT_EQ(" vs=vs_main fs=fs_main color0=BGRA8Unorm depth=Depth32Float_Stencil8\n",
              pipeline_lines(dir.path() + "/ops.txt"));
}

// --- Guest programs -----------------------------------------------------------

TEST_F(Direct, GuestProgramsAreTranslatedOnceAndCounted) {
    KT_NEEDS_FRESH_PROCESS("KESTRUNE_MTL_OPLOG");
    kt::TempDir dir;
    kt::set_switch("KESTRUNE_MTL_OPLOG", (dir.path() + "/ops.txt").c_str());
    start();
    position_array(3);
    vertex_program();
    fragment_program(fp_mov(), LOCAL + FP, FP | 1);
    std::string text;
    {
        kt::StdCapture err(2);
        // Both draws lie in one capture and use the same programs. The counts below show that the
        // second draw found them in the cache and still counted as a guest draw.
        draw(5, 3);
        draw(5, 3);
        text = err.take();
    }
    EXPECT_NE(std::string::npos, text.find(" 1 instrs, 0 constants -> ok\n")) << text;
    EXPECT_NE(std::string::npos, text.find(": 1 instrs -> ok\n")) << text;
    EXPECT_EQ(2u, stats().guest_draws);
    EXPECT_EQ(1u, stats().fp);
    EXPECT_EQ(1u, stats().vp);
    const rsx_metal_direct_draw_view r = record(0);
    EXPECT_GE(r.vp, 0);
    EXPECT_GE(r.fp, 0);
    rsx_metal_backend_present();
    EXPECT_EQ(2u, rsx_metal_backend_guest_draws());
    ASSERT_EQ(2u, seen().draws.size());
    EXPECT_EQ(" vs=main0 fs=main0 color0=BGRA8Unorm depth=Depth32Float_Stencil8\n",
              pipeline_lines(dir.path() + "/ops.txt"));
    // A guest vertex program computes its own position, so no matrix is sent along with it.
    EXPECT_FALSE(seen().draws[0].have_matrix);
}

TEST_F(Direct, GuestShadersOffDrawFixedFunction) {
    KT_NEEDS_FRESH_PROCESS("KESTRUNE_METAL_FIXED_FUNCTION");
    // Set before start(), since init reads it. The programs below are the ones that translate in
    // the test above, so the switch alone accounts for the -1.
    kt::set_switch("KESTRUNE_METAL_FIXED_FUNCTION", "1");
    start();
    position_array(3);
    vertex_program();
    fragment_program(fp_mov(), LOCAL + FP, FP | 1);
    draw(5, 3);
    EXPECT_EQ(-1, record(0).vp);
    EXPECT_EQ(0u, stats().guest_draws);
}

// A program the guest places so that its 4096 bytes pass the end of guest
// memory is read no further than memory goes: the draw takes the built-in
// shaders, or is dropped when the program compares depth.
TEST_F(Direct, AProgramEndingPastGuestMemoryDrawsFixedFunction) {
    start();
    position_array(3);
    vertex_program();
    cellGcm_syscall_iomap(EA_END, IO_END, 0x100000);
    // 0x800 bytes remain before the end, half of the 4096 that are looked at. The one instruction
    // itself would fit, so it is the size of that window that decides.
    const uint32_t ea = 0xE0000000u - 0x800;
    // Confirms that the IO offset used in the program word leads to the address the program is
    // written to.
    ASSERT_EQ(ea, cellGcmResolveLocated(0, IO_END + 0xFF800));
    fragment_program(fp_mov(), ea, (IO_END + 0xFF800) | 2);
    draw(5, 3);
    ASSERT_EQ(1u, stats().records);
    EXPECT_EQ(-1, record(0).fp);
    EXPECT_EQ(0u, stats().fp) << "nothing was translated";

    // Unit 0 as a depth texture with a comparison: the same program reading
    // it is dropped.
    fragment_program(fp_tex(0), ea, (IO_END + 0xFF800) | 2);
    texture(0, TEX);
    // texture() has just written this word for a colour format, so the depth format must be set
    // after it.
    m(0x1A04, 1 | 2 << 4 | 0x90 << 8 | 1 << 16);  // a depth format
    m(0x1A08, 0x030303 | 1u << 28);             // compare: less
    draw(5, 3);
    // The record count stays at 1 from the first draw; the second one appears under dropped
    // instead.
    EXPECT_EQ(1u, stats().records);
    EXPECT_EQ(1u, stats().dropped);
}

// --- Textures -------------------------------------------------------------------

TEST_F(Direct, TexturesAreUploadedOnceAndReuploadedWhenTheirTexelsChange) {
    start();
    position_array(3);
    vertex_program();
    fragment_program(fp_tex(0), LOCAL + FP, FP | 1);
    for (uint32_t i = 0; i < 16; i++) kt::poke32(LOCAL + TEX + 4 * i, 0xFF000000u | i);
    texture(0, TEX);
    draw(5, 3);
    draw(5, 3);
    EXPECT_EQ(1u, stats().textures);
    // An index into the texture cache. The same index in the second record shows that the texture
    // was found again.
    const int32_t t0 = record(0).ftex[0];
    ASSERT_GE(t0, 0);
    EXPECT_EQ(t0, record(1).ftex[0]);
    EXPECT_GE(record(0).fsamp[0], 0);
    // Changing one texel of the sixteen is enough for the next draw to notice that the contents
    // differ.
    kt::poke32(LOCAL + TEX, 0xFF123456u);
    draw(5, 3);
    EXPECT_EQ(t0, record(2).ftex[0]);
    EXPECT_EQ(1u, stats().textures) << "the entry is replaced, not added";
}

TEST_F(Direct, ATextureEndingPastGuestMemorySamplesThePlaceholder) {
    start();
    position_array(3);
    vertex_program();
    fragment_program(fp_tex(0), LOCAL + FP, FP | 1);
    cellGcm_syscall_iomap(EA_END, IO_END, 0x100000);
    // 4x4 texels of four bytes from 32 bytes before the end.
    texture(0, IO_END + 0xFFFE0, 2);
    draw(5, 3);
    EXPECT_EQ(-1, record(0).ftex[0]);
    EXPECT_EQ(0u, stats().textures);
    rsx_metal_backend_present();
    ASSERT_EQ(1u, seen().draws.size());
    ASSERT_NE(nullptr, seen().draws[0].ftex[0]);
    // The placeholder is one texel wide and the guest's texture four, so the width tells which of
    // them was bound.
    EXPECT_EQ(1u, mtl_texture_width(seen().draws[0].ftex[0])) << "the placeholder";
}

TEST_F(Direct, TheTextureAfterAFullCacheSamplesThePlaceholderUntilTheNextPresent) {
    start();
    position_array(3);
    vertex_program();
    fragment_program(fp_tex(0), LOCAL + FP, FP | 1);
    for (uint32_t i = 0; i < 1024; i++) {
        // A 4 by 4 texture takes 4 * 4 * 4 = 64 bytes, so the textures lie side by side and differ
        // in address, which gives each its own cache entry.
        texture(0, TEX + 64 * i);
        draw(5, 3);
        if (i % 256 == 255) rsx_metal_backend_present();  // records stay within a frame's cap
    }
    EXPECT_EQ(1024u, stats().textures);
    EXPECT_EQ(0u, stats().caches_full);
    // Texture number 1025, one more than the cache holds. The draw is still recorded, but with no
    // cache index, and the clearing waits for the present so that earlier records keep valid
    // indices.
    texture(0, TEX + 64 * 1024);
    draw(5, 3);
    EXPECT_EQ(-1, record(stats().records - 1).ftex[0]);
    EXPECT_EQ(1u, stats().caches_full);
    kt::StdCapture err(2);
    rsx_metal_backend_present();
    EXPECT_NE(std::string::npos, err.take().find(", 1024 textures, 0 surface views); cleared\n"));
    EXPECT_EQ(0u, stats().textures);
    EXPECT_EQ(0u, stats().caches_full);
    draw(5, 3);
    // Index 0 is the first record of the new frame, drawn with the same texture that found no room
    // before.
    EXPECT_GE(record(0).ftex[0], 0);
}

TEST_F(Direct, SamplingTheSurfaceBeingDrawnBindsThePlaceholderAndSaysSoOnce) {
    start();
    position_array(3);
    vertex_program();
    fragment_program(fp_tex(0), LOCAL + FP, FP | 1);
    surface_on(SURF, 64, 64);
    // The texture has the offset of the current colour target, which is what makes the draw read
    // the surface it writes.
    texture(0, SURF);
    std::string text;
    {
        kt::StdCapture err(2);
        draw(5, 3);
        draw(5, 3);
        text = err.take();
    }
    const std::string line =
        "[RSX metal] unit 0 samples the surface the pass draws into (0x00800000); reading the zero texture\n";
    const size_t at = text.find(line);
    ASSERT_NE(std::string::npos, at) << text;
    // The second draw has the same conflict, but the message must not appear again.
    EXPECT_EQ(std::string::npos, text.find(line, at + 1));
    EXPECT_EQ(-1, record(0).views[0]);
    EXPECT_EQ(-1, record(0).ftex[0]);
    // Another surface sampled is a view of it.
    surface_on(SURF + 0x100000, 64, 64);
    // The texture still points at SURF, which is no longer the target, so it can now be read as a
    // surface view.
    draw(5, 3);
    EXPECT_GE(record(2).views[0], 0);
    rsx_metal_backend_present();
    ASSERT_EQ(3u, seen().draws.size());
    EXPECT_EQ(1u, mtl_texture_width(seen().draws[0].ftex[0]));
    ASSERT_NE(nullptr, seen().draws[2].ftex[0]);
    // A width of 64 is that of the surface, against 1 for the placeholder above.
    EXPECT_EQ(64u, mtl_texture_width(seen().draws[2].ftex[0]));
}

// --- Replay -------------------------------------------------------------------------

TEST_F(Direct, AnEmptyFrameClearsToTheLastClearColour) {
    start();
    clear(0xF0, 0xFF00FF00u);
    rsx_metal_backend_present();
    // Forgets the frame that held the clear, so the pass examined below belongs to a present with
    // nothing recorded.
    seen() = seen_log{};
    rsx_metal_backend_present();
    ASSERT_EQ(1u, seen().passes.size());
    const mtl_pass_desc& p = seen().passes[0];
    EXPECT_EQ(MTL_LOAD_CLEAR, p.color[0].load);
    // The clear colour is kept as red, green, blue and alpha from 0 to 1, so index 1 is the green
    // of 0xFF00FF00.
    EXPECT_DOUBLE_EQ(1.0, p.clear_color[0][1]);
    EXPECT_DOUBLE_EQ(0.0, p.clear_color[0][0]);
    EXPECT_EQ(MTL_LOAD_CLEAR, p.depth.load);
    EXPECT_DOUBLE_EQ(1.0, p.clear_depth);
    EXPECT_EQ(MTL_LOAD_CLEAR, p.stencil.load);
    EXPECT_EQ(0u, p.clear_stencil);
}

TEST_F(Direct, ALeadingDepthOnlyClearKeepsTheColour) {
    start();
    clear(0xF0, 0xFF0000FFu);
    rsx_metal_backend_present();
    seen() = seen_log{};
    // Depth takes the upper 24 bits and stencil the low byte. 0x800000 out of 0xFFFFFF is just
    // over 0.5, hence the tolerance in the depth check.
    m(0x1D8C, 0x800000u << 8 | 7);
    // The mask 0x03 names depth and stencil alone. White is a decoy: if it reached the pass, the
    // red component below would be 1.
    clear(0x03, 0xFFFFFFFFu);
    rsx_metal_backend_present();
    ASSERT_EQ(1u, seen().passes.size());
    const mtl_pass_desc& p = seen().passes[0];
    // Blue comes from the previous frame's clear, since this one cleared no colour.
    EXPECT_DOUBLE_EQ(1.0, p.clear_color[0][2]);
    EXPECT_DOUBLE_EQ(0.0, p.clear_color[0][0]);
    EXPECT_NEAR(0.5, p.clear_depth, 1e-6);
    EXPECT_EQ(7u, p.clear_stencil);
}

// Black on the back buffer, then blue on a surface: the frame presents
// black, the colour of the clear the first pass consumed.
TEST_F(Direct, TheFirstPassTakesTheColourOfTheLeadingClear) {
    // These two values come from different places: the read-back looks at the presented picture
    // and needs the CPU executor, while the debug colour is that of the last clear recorded.
    start(64, 64, false);
    clear(0xF0, 0xFF000000u);
    surface_on(SURF, 64, 64);
    m(0x1808, 5);
    m(0x1808, 0);
    clear(0xF0, 0xFF0000FFu);
    rsx_metal_backend_present();
    EXPECT_EQ(0xFF000000u, rsx_metal_backend_readback_center());
    EXPECT_EQ(0xFF0000FFu, rsx_metal_backend_debug_color());
}

TEST_F(Direct, ARedClearPresentsRedAtTheCentre) {
    start(64, 64, false);
    clear(0xF0, 0xFFFF0000u);
    rsx_metal_backend_present();
    EXPECT_EQ(0xFFFF0000u, rsx_metal_backend_readback_center());
}

TEST_F(Direct, DrawsSplitPassesByTargetAndClearsOpenNewOnes) {
    start();
    position_array(3);
    // The mask 0xF1 clears colour and depth. Being first in the frame, the clear becomes the load
    // action of the first pass and adds no pass of its own.
    clear(0xF1, 0xFF000000u);
    draw(5, 3);
    surface_on(SURF, 64, 32);
    m(0x214, 0x900000);
    draw(5, 3);
    draw(5, 3);
    // The target doesn't change here, yet the clear ends the pass, because clearing is done by a
    // pass as it loads. Its mask leaves depth out, so depth is loaded from the pass before.
    clear(0xF0, 0xFF0000FFu);
    draw(5, 3);
    rsx_metal_backend_present();
    ASSERT_EQ(3u, seen().passes.size());
    ASSERT_EQ(4u, seen().draws.size());
    EXPECT_EQ(0u, seen().draws[0].pass);
    EXPECT_EQ(1u, seen().draws[1].pass);
    EXPECT_EQ(1u, seen().draws[2].pass);
    EXPECT_EQ(2u, seen().draws[3].pass);
    const mtl_pass_desc& surf = seen().passes[1];
    // The surface was not cleared before these draws, so its earlier contents must be loaded.
    EXPECT_EQ(MTL_LOAD_LOAD, surf.color[0].load);
    EXPECT_EQ(32u, mtl_texture_height(surf.color[0].texture));
    ASSERT_NE(nullptr, surf.depth.texture);
    EXPECT_EQ(32u, mtl_texture_height(surf.depth.texture));
    EXPECT_EQ(MTL_LOAD_CLEAR, seen().passes[2].color[0].load);
    EXPECT_EQ(MTL_LOAD_LOAD, seen().passes[2].depth.load);
    // The surface's depth buffer is the single one counted, although the back buffer's pass uses
    // depth as well.
    EXPECT_EQ(1u, stats().zeta);
}

// With the 16 depth buffers of the direct path in use, a pass on a surface
// of another size goes without depth, not with a buffer of the wrong size.
TEST_F(Direct, ASeventeenthDepthBufferLeavesThePassWithoutDepth) {
    start();
    position_array(3);
    for (uint32_t i = 0; i < 17; i++) {
        // The widths run from 32 to 32 + 16 * 16 = 288, and colour and depth offsets differ too,
        // so no two surfaces could share a depth buffer.
        surface_on(SURF + 0x100000 * i, 32 + 16 * i, 32);
        m(0x214, 0x4000000 + 0x100000 * i);
        draw(5, 3);
    }
    rsx_metal_backend_present();
    EXPECT_EQ(16u, stats().zeta);
    // One pass for each of the 17 surfaces, after a first pass that holds no draw; index 17 is
    // therefore the last surface.
    ASSERT_EQ(18u, seen().passes.size());
    const mtl_pass_desc& last = seen().passes[17];
    EXPECT_EQ(32u + 16 * 16, mtl_texture_width(last.color[0].texture));
    EXPECT_EQ(nullptr, last.depth.texture);
    EXPECT_EQ(nullptr, last.stencil.texture);
    ASSERT_EQ(17u, seen().draws.size());
    // Metal requires the pipeline's depth format to match the pass, so the draw without a depth
    // buffer needs a pipeline without one. A mismatch would also show in the validation count.
    EXPECT_EQ(MTL_PF_INVALID, seen().draws[16].pipeline.depth_format);
    EXPECT_EQ(MTL_PF_DEPTH32_FLOAT_STENCIL8, seen().draws[15].pipeline.depth_format);
    EXPECT_EQ(0u, mtl_validation_count());
}

struct viewport_case {
    const char* name;
    uint32_t x, y, w, h;
    mtl_viewport want;
};

TEST_F(Direct, AViewportPastThePassFallsBackToTheWholePass) {
    start(1280, 720);
    position_array(3);
    // "one past" ends at 1 + 1280 = 1281, one pixel beyond the pass, and "too thin" is a single
    // pixel wide. Both are replaced as a whole instead of being cut down to fit.
    const viewport_case cases[] = {
        {"whole", 0, 0, 1280, 720, {0, 0, 1280, 720, 0, 1}},
        {"inside", 10, 20, 100, 50, {10, 20, 100, 50, 0, 1}},
        {"one past", 1, 0, 1280, 720, {0, 0, 1280, 720, 0, 1}},
        {"too thin", 0, 0, 1, 720, {0, 0, 1280, 720, 0, 1}},
    };
    for (const viewport_case& c : cases) {
        // Size in the upper half and origin in the lower: the "inside" row sends 100 << 16 | 10.
        m(0xA00, c.w << 16 | c.x);
        m(0xA04, c.h << 16 | c.y);
        draw(5, 3);
    }
    rsx_metal_backend_present();
    ASSERT_EQ(4u, seen().draws.size());
    for (uint32_t i = 0; i < 4; i++) {
        SCOPED_TRACE(cases[i].name);
        const mtl_viewport& v = seen().draws[i].viewport;
        EXPECT_EQ(cases[i].want.x, v.x);
        EXPECT_EQ(cases[i].want.y, v.y);
        EXPECT_EQ(cases[i].want.width, v.width);
        EXPECT_EQ(cases[i].want.height, v.height);
        // The scissor has to follow the viewport in use, including the fall-back, or it would cut
        // the picture to the rejected size.
        EXPECT_EQ((uint32_t)cases[i].want.width, seen().draws[i].scissor.width);
    }
}

TEST_F(Direct, BlendWordsGiveTheSameFactorsForColourAndAlpha) {
    start();
    position_array(3);
    m(0x310, 1);
    // Both halves carry the same factor, so colour and alpha are expected to agree.
    m(0x314, 0x302u << 16 | 0x302);
    m(0x318, 0x303u << 16 | 0x303);
    // The upper half is 0 here, and the checks still expect the subtraction for alpha as well as
    // for colour.
    m(0x320, 0x800A);
    // One byte per channel, alpha at the top, then red, green and blue. The bytes for alpha and
    // green are set, which gives the write mask expected below.
    m(0x324, 0x01000100);
    draw(5, 3);
    rsx_metal_backend_present();
    ASSERT_EQ(1u, seen().draws.size());
    const mtl_color_attachment_desc& c = seen().draws[0].pipeline.color[0];
    EXPECT_TRUE(c.blending);
    EXPECT_EQ(MTL_BLEND_SRC_ALPHA, c.src_rgb);
    EXPECT_EQ(MTL_BLEND_SRC_ALPHA, c.src_alpha);
    EXPECT_EQ(MTL_BLEND_ONE_MINUS_SRC_ALPHA, c.dst_rgb);
    EXPECT_EQ(MTL_BLEND_ONE_MINUS_SRC_ALPHA, c.dst_alpha);
    EXPECT_EQ(MTL_BLEND_SUBTRACT, c.rgb_op);
    EXPECT_EQ(MTL_BLEND_SUBTRACT, c.alpha_op);
    EXPECT_EQ((uint32_t)(MTL_WRITE_ALPHA | MTL_WRITE_GREEN), c.write_mask);
}

TEST_F(Direct, PipelinesPastTheCacheSkipTheDrawAndClearTheCaches) {
    start();
    position_array(3);
    m(0x310, 1);
    // 2049 distinct blend keys, over frames that stay within the record cap.
    for (uint32_t i = 0; i < 2049; i++) {
        // The index stays below 4096, so this word alone tells the keys apart and the next one is
        // 0 throughout.
        m(0x314, i & 0xFFF);
        m(0x318, i >> 12);
        draw(5, 3);
        if (i == 2047) {
            // Pipelines are made when a present replays the records. The first 2048 are built here
            // and fill the cache, leaving one record for the present below.
            rsx_metal_backend_present();
            EXPECT_EQ(2048u, stats().pso);
        }
    }
    seen() = seen_log{};
    kt::StdCapture err(2);
    rsx_metal_backend_present();
    EXPECT_NE(std::string::npos, err.take().find(" 2048 PSO, 0 textures, 0 surface views); cleared\n"));
    EXPECT_EQ(0u, seen().draws.size()) << "the draw past the cache is skipped";
    EXPECT_EQ(0u, stats().pso);
    // The same blend state draws again in the next frame, because the present that skipped it also
    // emptied the caches.
    draw(5, 3);
    rsx_metal_backend_present();
    EXPECT_EQ(1u, seen().draws.size());
}

TEST_F(Direct, RecordsPastTheCapAreDroppedAndReported) {
    start();
    position_array(3);
    // One draw more than the cap of 4096. The records already taken stay, and just the surplus one
    // is lost.
    for (uint32_t i = 0; i < 4097; i++) draw(5, 3);
    EXPECT_EQ(4096u, stats().records);
    EXPECT_EQ(1u, stats().dropped);
    kt::StdCapture err(2);
    rsx_metal_backend_present();
    EXPECT_NE(std::string::npos, err.take().find("[RSX metal] dropped 1 record(s) this frame"));
    EXPECT_EQ(0u, stats().records);
}

TEST_F(Direct, ADisplayBufferOfAnotherSizeBecomesTheBackendSize) {
    start(64, 64);
    m(0x208, 8 | 2 << 5 | 1 << 8);
    m(0x200, 1280u << 16);
    m(0x204, 720u << 16);
    // Offset 0 makes the target a display buffer although it is 1280 by 720, so it stands for the
    // 64 by 64 backend target.
    m(0x210, 0);  // display buffer 0
    m(0x1808, 5);
    m(0x1808, 0);
    // The mask asks for a depth clear as well, which would bring in a depth buffer of the guest's
    // size if the pass took one.
    clear(0xF1, 0xFF102030u);
    rsx_metal_backend_present();
    ASSERT_EQ(1u, seen().passes.size());
    EXPECT_EQ(nullptr, seen().passes[0].depth.texture) << "the 64x64 target keeps no 1280x720 depth";
    EXPECT_EQ(0u, mtl_validation_count());
}

// --- Windowed ------------------------------------------------------------------------

class DirectWindowed : public Direct {
protected:
    void SetUp() override {
        Direct::SetUp();
        layer_ = mtl_layer_new();
        // The layer is attached here because the test calls start() later, and init must already
        // find it.
        telvoro_metal_attach_layer(layer_);
        telvoro_metal_probe_mode(1);
    }
    void TearDown() override {
        // Shutdown comes before the layer is detached and released. The test has shut down once
        // itself, so this is a repeated call.
        rsx_metal_backend_shutdown();
        telvoro_metal_attach_layer(nullptr);
        telvoro_metal_probe_mode(0);
        mtl_layer_release(layer_);
    }
    mtl_layer* layer_ = nullptr;
};

TEST_F(DirectWindowed, EachPresentGoesToADrawableAndCompletes) {
    // The CPU executor is used, so the command buffers run to completion instead of just being
    // recorded.
    start(64, 64, false);
    std::string text;
    {
        kt::StdCapture err(2);
        for (uint32_t f = 0; f < 6; f++) {
            clear(0xF0, 0xFF000000u | f);
            rsx_metal_backend_present();
        }
        // Shutdown belongs inside the capture: frames may still be in flight after the last
        // present, and their completion lines must be caught as well.
        rsx_metal_backend_shutdown();
        text = err.take();
    }
    EXPECT_EQ(6u, mtl_layer_presented_count(layer_));
    size_t lines = 0;
    // Counts the completion lines, stepping one character on after each match. Six presents need
    // six lines that report status 4 and no error.
    for (size_t at = text.find("[probe] Visible command buffer status=4 error=none\n"); at != std::string::npos;
         at = text.find("[probe] Visible command buffer status=4 error=none\n", at + 1))
        lines++;
    EXPECT_EQ(6u, lines) << text;
}

}  // namespace
