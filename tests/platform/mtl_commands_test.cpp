// Command buffers of the Metal-shaped layer on the CPU executor: load and
// store actions, copies, read-backs, mipmaps, completion order and status.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "mtl_kit.h"
#include "waits.h"

namespace {

// Runs small command buffers and checks the bytes or the callbacks they leave behind. The usual
// path is to take a buffer from the fixture's queue, encode passes or copies, end each encoder
// before opening the next, finish the buffer and then read the result. Textures in private storage
// are read by way of a copy into a shared buffer. The completion tests commit and wait by
// themselves, because the moment at which handlers run is what they check.
class MtlCommands : public kt::MetalTest {
protected:
    // One pass that clears colour attachment 0 of `t` to `c`.
    void clear(mtl_texture* t, double r, double g, double b, double a) {
        // The pass holds no draws; its load action does the whole clear, so the encoder is ended
        // as soon as it is made.
        mtl_command_buffer* cb = mtl_queue_command_buffer(queue);
        mtl_pass_desc p = kt::mtl_clear_pass(t, r, g, b, a);
        mtl_re_end(mtl_cb_render_encoder(cb, &p));
        kt::mtl_finish(cb);
        mtl_cb_release(cb);
    }
};

TEST_F(MtlCommands, LoadActionClearsEncodeTheColourInEachFormat) {
    const uint32_t rt = MTL_USAGE_RENDER_TARGET | MTL_USAGE_SHADER_READ;
    // Expected bytes are in memory order, low byte first: 0.5 as a half float is 0x3800, stored 00
    // 38. Normalised formats clamp and round, so 2.0 becomes FF, 0.2 * 255 = 51 becomes 33, and
    // 0.5 * 255 = 127.5 becomes 80. Float formats keep values outside 0 to 1, such as -2.
    struct row {
        mtl_pixel_format f;
        double c[4];
        std::vector<uint8_t> texel;
    } rows[] = {
        {MTL_PF_RGBA8_UNORM, {1, 0, 0, 1}, {0xFF, 0x00, 0x00, 0xFF}},
        {MTL_PF_BGRA8_UNORM, {1, 0, 0, 1}, {0x00, 0x00, 0xFF, 0xFF}},
        {MTL_PF_RGBA16_FLOAT, {0.5, 0.5, 0.5, 0.5}, {0x00, 0x38, 0x00, 0x38, 0x00, 0x38, 0x00, 0x38}},
        {MTL_PF_RG16_FLOAT, {-2, 1, 0, 0}, {0x00, 0xC0, 0x00, 0x3C}},
        {MTL_PF_R8_UNORM, {0.5, 0, 0, 0}, {0x80}},
        {MTL_PF_RG8_UNORM, {0.2, 2.0, 0, 0}, {0x33, 0xFF}},
        {MTL_PF_R16_UNORM, {1, 0, 0, 0}, {0xFF, 0xFF}},
        {MTL_PF_RG16_UNORM, {0, 0.5, 0, 0}, {0x00, 0x00, 0x00, 0x80}},
        {MTL_PF_R32_FLOAT, {0.25, 0, 0, 0}, {0x00, 0x00, 0x80, 0x3E}},
        {MTL_PF_RGBA32_FLOAT, {1, 0, -1, 2}, {0, 0, 0x80, 0x3F, 0, 0, 0, 0, 0, 0, 0x80, 0xBF, 0, 0, 0, 0x40}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(mtl_pixel_format_name(r.f));
        mtl_texture* t = kt::mtl_tex2d(dev, r.f, 3, 2, rt);
        clear(t, r.c[0], r.c[1], r.c[2], r.c[3]);
        std::vector<uint8_t> got = kt::mtl_read(t);
        // The read-back is walked one texel at a time with no padding between rows, so all six
        // texels are compared.
        for (size_t i = 0; i < got.size(); i += r.texel.size())
            EXPECT_EQ(std::vector<uint8_t>(got.begin() + i, got.begin() + i + r.texel.size()), r.texel) << i;
        mtl_texture_release(t);
    }
}

TEST_F(MtlCommands, DepthAndStencilClearsReadBackThroughTheDepthStencilCopies) {
    // Private storage is out of the CPU's direct reach, which is why the values travel through two
    // shared buffers.
    mtl_texture* ds = kt::mtl_tex2d(dev, MTL_PF_DEPTH32_FLOAT_STENCIL8, 4, 2, MTL_USAGE_RENDER_TARGET,
                                    MTL_STORAGE_PRIVATE);
    // Two rows at a stride of 256 bytes. Just the first 16 bytes of each row hold depth, four
    // floats of 4 bytes.
    mtl_buffer* depth = mtl_device_new_buffer(dev, nullptr, 256 * 2, MTL_STORAGE_SHARED);
    mtl_buffer* stencil = mtl_device_new_buffer(dev, nullptr, 256 * 2, MTL_STORAGE_SHARED);
    mtl_command_buffer* cb = mtl_queue_command_buffer(queue);
    mtl_pass_desc p{};
    // One texture serves as both attachments, and each has its own load and store action, so both
    // must ask for the clear.
    p.depth = {ds, 0, 0, MTL_LOAD_CLEAR, MTL_STORE_STORE};
    p.stencil = {ds, 0, 0, MTL_LOAD_CLEAR, MTL_STORE_STORE};
    p.clear_depth = 0.5;
    p.clear_stencil = 7;
    mtl_re_end(mtl_cb_render_encoder(cb, &p));
    // Encoded in the same command buffer after the pass has ended, so the copies see the cleared
    // values.
    mtl_blit_encoder* be = mtl_cb_blit_encoder(cb);
    // A copy takes one aspect of the combined format, chosen by the last argument: depth arrives
    // as 4-byte floats, stencil as single bytes.
    mtl_be_copy_texture_to_buffer(be, ds, 0, 0, {0, 0, 0}, {4, 2, 1}, depth, 0, 256, 0,
                                  MTL_BLIT_DEPTH_FROM_DEPTH_STENCIL);
    mtl_be_copy_texture_to_buffer(be, ds, 0, 0, {0, 0, 0}, {4, 2, 1}, stencil, 0, 256, 0,
                                  MTL_BLIT_STENCIL_FROM_DEPTH_STENCIL);
    mtl_be_end(be);
    kt::mtl_finish(cb);
    EXPECT_EQ(mtl_cb_status_of(cb), MTL_CB_COMPLETED);
    const uint8_t* d = (const uint8_t*)mtl_buffer_contents(depth);
    const uint8_t* s = (const uint8_t*)mtl_buffer_contents(stencil);
    for (uint32_t y = 0; y < 2; y++)
        for (uint32_t x = 0; x < 4; x++) {
            float v;
            memcpy(&v, d + y * 256 + x * 4, 4);
            // 0.5 is exact in binary floating point, so no tolerance is needed.
            EXPECT_EQ(v, 0.5f);
            EXPECT_EQ(s[y * 256 + x], 7);
        }
    mtl_cb_release(cb);
    mtl_buffer_release(depth);
    mtl_buffer_release(stencil);
    mtl_texture_release(ds);
}

TEST_F(MtlCommands, DontCareLoadsAndStoresLeaveThePoison) {
    // The poison is the CPU executor's.
    use_executor("cpu");
    mtl_texture* a = kt::mtl_tex2d(dev, MTL_PF_RGBA8_UNORM, 2, 2, MTL_USAGE_RENDER_TARGET);
    mtl_texture* b = kt::mtl_tex2d(dev, MTL_PF_RGBA16_FLOAT, 2, 2, MTL_USAGE_RENDER_TARGET);
    // Known contents first, so that the test can tell kept bytes from overwritten ones.
    kt::mtl_write(a, std::vector<uint8_t>(16, 0x11));
    kt::mtl_write(b, std::vector<uint8_t>(32, 0x22));
    mtl_command_buffer* cb = mtl_queue_command_buffer(queue);
    mtl_pass_desc p{};
    // The two attachments lose their contents at opposite ends of the pass: a is poisoned by its
    // load and that poison is stored, while b is loaded intact and poisoned by its store.
    p.color[0] = {a, 0, 0, MTL_LOAD_DONT_CARE, MTL_STORE_STORE};
    p.color[1] = {b, 0, 0, MTL_LOAD_LOAD, MTL_STORE_DONT_CARE};
    mtl_re_end(mtl_cb_render_encoder(cb, &p));
    kt::mtl_finish(cb);
    EXPECT_EQ(kt::mtl_read(a), std::vector<uint8_t>(16, MTL_POISON_BYTE));
    EXPECT_EQ(kt::mtl_read(b), std::vector<uint8_t>(32, MTL_POISON_BYTE));

    // Written afresh, because the first pass left poison in the texture.
    kt::mtl_write(a, std::vector<uint8_t>(16, 0x11));
    mtl_command_buffer* keep = mtl_queue_command_buffer(queue);
    mtl_pass_desc k{};
    k.color[0] = {a, 0, 0, MTL_LOAD_LOAD, MTL_STORE_STORE};
    mtl_re_end(mtl_cb_render_encoder(keep, &k));
    kt::mtl_finish(keep);
    EXPECT_EQ(kt::mtl_read(a), std::vector<uint8_t>(16, 0x11)) << "load and store keep the contents";
    mtl_cb_release(cb);
    mtl_cb_release(keep);
    mtl_texture_release(a);
    mtl_texture_release(b);
}

TEST_F(MtlCommands, ClearOfALevelAndSliceTouchesOnlyThatImage) {
    mtl_texture_desc d{};
    d.type = MTL_TEX_CUBE;
    d.format = MTL_PF_R8_UNORM;
    d.width = d.height = 4;
    d.mip_levels = 2;
    d.usage = MTL_USAGE_RENDER_TARGET;
    mtl_texture* cube = mtl_device_new_texture(dev, &d);
    mtl_command_buffer* cb = mtl_queue_command_buffer(queue);
    mtl_pass_desc p{};
    // Level 1 of slice 4, a 2 by 2 image of one cube face. The format has a single channel, so
    // setting red is enough.
    p.color[0] = {cube, 1, 4, MTL_LOAD_CLEAR, MTL_STORE_STORE};
    p.clear_color[0][0] = 1.0;
    mtl_re_end(mtl_cb_render_encoder(cb, &p));
    kt::mtl_finish(cb);
    for (uint32_t face = 0; face < 6; face++) {
        uint8_t l0[16], l1[4];
        mtl_texture_get_bytes(cube, l0, 4, 0, {{0, 0, 0}, {4, 4, 1}}, 0, face);
        mtl_texture_get_bytes(cube, l1, 2, 0, {{0, 0, 0}, {2, 2, 1}}, 1, face);
        // Nothing writes the other images, so this also expects a new texture to read as zero.
        EXPECT_EQ(std::vector<uint8_t>(l0, l0 + 16), std::vector<uint8_t>(16, 0)) << face;
        EXPECT_EQ(std::vector<uint8_t>(l1, l1 + 4), std::vector<uint8_t>(4, face == 4 ? 0xFF : 0)) << face;
    }
    mtl_cb_release(cb);
    mtl_texture_release(cube);
}

TEST_F(MtlCommands, CopiesBetweenTexturesAndBuffersMoveTheRegion) {
    mtl_texture* src = kt::mtl_tex2d(dev, MTL_PF_RGBA8_UNORM, 4, 4, MTL_USAGE_SHADER_READ);
    mtl_texture* dst = kt::mtl_tex2d(dev, MTL_PF_RGBA8_UNORM, 4, 4, MTL_USAGE_SHADER_READ, MTL_STORAGE_PRIVATE);
    mtl_texture* back = kt::mtl_tex2d(dev, MTL_PF_RGBA8_UNORM, 4, 4, MTL_USAGE_SHADER_READ);
    std::vector<uint8_t> px(64);
    // Each byte holds its own offset, so a misplaced copy shows where its bytes came from.
    for (size_t i = 0; i < px.size(); i++) px[i] = (uint8_t)i;
    kt::mtl_write(src, px);
    mtl_buffer* buf = mtl_device_new_buffer(dev, nullptr, 4096, MTL_STORAGE_SHARED);
    mtl_command_buffer* cb = mtl_queue_command_buffer(queue);
    mtl_blit_encoder* be = mtl_cb_blit_encoder(cb);
    // The three copies form a chain in which each reads what the one before wrote, so their order
    // within the encoder matters.
    mtl_be_copy_texture(be, src, dst);
    // The region starts at byte 2 * 16 + 1 * 4 = 36 of the source. Its two rows land at 512 and
    // 512 + 256 = 768 in the buffer.
    mtl_be_copy_texture_to_buffer(be, dst, 0, 0, {1, 2, 0}, {2, 2, 1}, buf, 512, 256, 0, MTL_BLIT_NONE);
    mtl_be_copy_buffer_to_texture(be, buf, 512, 256, 0, {2, 2, 1}, back, 0, 0, {0, 0, 0});
    mtl_be_end(be);
    kt::mtl_finish(cb);
    const uint8_t* b = (const uint8_t*)mtl_buffer_contents(buf);
    for (uint32_t y = 0; y < 2; y++)
        EXPECT_EQ(std::vector<uint8_t>(b + 512 + y * 256, b + 512 + y * 256 + 8),
                  std::vector<uint8_t>(px.begin() + (2 + y) * 16 + 4, px.begin() + (2 + y) * 16 + 12));
    std::vector<uint8_t> got = kt::mtl_read(back);
    // The region's first row, source bytes 36 to 43, now sits at the top left of the last texture.
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 8),
              std::vector<uint8_t>(px.begin() + 36, px.begin() + 44));
    mtl_cb_release(cb);
    mtl_buffer_release(buf);
    mtl_texture_release(src);
    mtl_texture_release(dst);
    mtl_texture_release(back);
}

TEST_F(MtlCommands, MipmapsAreTwoByTwoBoxAverages) {
    mtl_texture_desc d{};
    d.format = MTL_PF_RGBA8_UNORM;
    d.width = d.height = 4;
    d.mip_levels = 3;
    d.usage = MTL_USAGE_SHADER_READ | MTL_USAGE_RENDER_TARGET;
    mtl_texture* t = mtl_device_new_texture(dev, &d);
    // The pattern runs past 255 and wraps: channel 3 of texel 15 gives 195 + 120 + 0 = 315, stored
    // as 59. The averages below are therefore taken from the stored bytes, not from the formula.
    std::vector<uint8_t> px(64);
    for (uint32_t i = 0; i < 16; i++)
        for (uint32_t c = 0; c < 4; c++) px[i * 4 + c] = (uint8_t)(i * 13 + c * 40 + (i % 3) * 7);
    kt::mtl_write(t, px);
    mtl_command_buffer* cb = mtl_queue_command_buffer(queue);
    mtl_blit_encoder* be = mtl_cb_blit_encoder(cb);
    mtl_be_generate_mipmaps(be, t);
    mtl_be_end(be);
    kt::mtl_finish(cb);
    uint8_t l1[16], l2[4];
    mtl_texture_get_bytes(t, l1, 8, 0, {{0, 0, 0}, {2, 2, 1}}, 1, 0);
    mtl_texture_get_bytes(t, l2, 4, 0, {{0, 0, 0}, {1, 1, 1}}, 2, 0);
    for (uint32_t y = 0; y < 2; y++)
        for (uint32_t x = 0; x < 2; x++)
            for (uint32_t c = 0; c < 4; c++) {
                double s = 0;
                for (uint32_t j = 0; j < 2; j++)
                    for (uint32_t i = 0; i < 2; i++) s += px[((2 * y + j) * 4 + 2 * x + i) * 4 + c] / 255.0;
                // Half a step of 1/255 is the most that rounding to 8 bits can add; the tiny extra
                // term absorbs floating-point error.
                EXPECT_NEAR(l1[(y * 2 + x) * 4 + c] / 255.0, s / 4, 0.5 / 255 + 1e-9) << x << "," << y << " " << c;
            }
    for (uint32_t c = 0; c < 4; c++) {
        // Predicted from level 1 bytes that are already rounded. The tolerance is a full step,
        // half for that rounding and half for the rounding of level 2 itself.
        double s = (l1[c] + l1[4 + c] + l1[8 + c] + l1[12 + c]) / 255.0 / 4;
        EXPECT_NEAR(l2[c] / 255.0, s, 1.0 / 255 + 1e-9) << c;
    }
    mtl_cb_release(cb);
    mtl_texture_release(t);
}

// --- Completion ------------------------------------------------------------------

struct handler_log {
    // Guards the vectors below, which handlers fill on another thread. Entries at the same index
    // belong to the same handler call.
    std::mutex mu;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::vector<mtl_cb_status> status;
    std::vector<uint8_t> first_byte;
};

// Each buffer clears a target of its own, which its handlers read.
struct handler_arg {
    handler_log* log;
    // The handler's place in the expected order: buffer i registers 2 * i and then 2 * i + 1.
    int n;
    mtl_texture* target;
};

void on_complete(void* user, mtl_command_buffer* cb) {
    handler_arg* a = (handler_arg*)user;
    std::lock_guard<std::mutex> lk(a->log->mu);
    a->log->order.push_back(a->n);
    a->log->threads.push_back(std::this_thread::get_id());
    a->log->status.push_back(mtl_cb_status_of(cb));
    uint8_t px[4] = {};
    // Reading the target inside the handler shows whether the clear had taken effect by the time
    // the handler ran.
    mtl_texture_get_bytes(a->target, px, 4, 0, {{0, 0, 0}, {1, 1, 1}}, 0, 0);
    a->log->first_byte.push_back(px[0]);
}

TEST_F(MtlCommands, HandlersRunOnAnotherThreadAfterExecutionInCommitOrder) {
    handler_log log;
    const int n = 8;
    std::vector<mtl_texture*> targets;
    for (int i = 0; i < n; i++) targets.push_back(kt::mtl_tex2d(dev, MTL_PF_RGBA8_UNORM, 1, 1, MTL_USAGE_RENDER_TARGET));
    std::vector<handler_arg> args;
    // Filled completely before any address is taken, since a growing vector would move the
    // elements that the handlers point to. Entries 6 and 7 both refer to target 3.
    for (int i = 0; i < 2 * n; i++) args.push_back({&log, i, targets[i / 2]});
    std::vector<mtl_command_buffer*> cbs;
    for (int i = 0; i < n; i++) {
        mtl_command_buffer* cb = mtl_queue_command_buffer(queue);
        // Red is i + 1 in 8 bits, so every target gets a different value and none is zero, which
        // an unread pixel in the handler would give.
        mtl_pass_desc p = kt::mtl_clear_pass(targets[i], (i + 1) / 255.0);
        mtl_re_end(mtl_cb_render_encoder(cb, &p));
        mtl_cb_add_completed_handler(cb, on_complete, &args[2 * i]);
        mtl_cb_add_completed_handler(cb, on_complete, &args[2 * i + 1]);
        cbs.push_back(cb);
    }
    // Committed only after all are encoded, in the order of creation, so the handler numbers
    // should come out ascending.
    for (mtl_command_buffer* cb : cbs) mtl_cb_commit(cb);
    mtl_cb_wait_until_completed(cbs.back());
    {
        std::lock_guard<std::mutex> lk(log.mu);
        // An assertion rather than an expectation, because the loop below indexes the vectors up
        // to this size.
        ASSERT_EQ(log.order.size(), (size_t)2 * n) << "wait returns after every earlier buffer's handlers too";
        for (int i = 0; i < 2 * n; i++) {
            EXPECT_EQ(log.order[i], i);
            EXPECT_NE(log.threads[i], std::this_thread::get_id());
            EXPECT_EQ(log.status[i], MTL_CB_COMPLETED);
            // Two handlers share a buffer: entry 7 belongs to buffer 3, whose red is 7 / 2 + 1 =
            // 4.
            EXPECT_EQ(log.first_byte[i], i / 2 + 1) << "the handler runs after its buffer's clear";
        }
    }
    for (mtl_command_buffer* cb : cbs) {
        EXPECT_GT(mtl_cb_gpu_end_time(cb), 0.0);
        EXPECT_GE(mtl_cb_gpu_end_time(cb), mtl_cb_gpu_start_time(cb));
        mtl_cb_release(cb);
    }
    for (mtl_texture* t : targets) mtl_texture_release(t);
}

// The flag is set only after the sleep, so a wait that did not cover the handlers would very
// likely return while it is still 0.
void slow_handler(void* user, mtl_command_buffer*) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ((std::atomic<int>*)user)->store(1);
}

TEST_F(MtlCommands, WaitReturnsOnlyAfterTheHandlersHaveRun) {
    std::atomic<int> ran{0};
    // No encoder is opened: an empty command buffer still has to complete and run its handlers.
    mtl_command_buffer* cb = mtl_queue_command_buffer(queue);
    mtl_cb_add_completed_handler(cb, slow_handler, &ran);
    mtl_cb_commit(cb);
    mtl_cb_wait_until_completed(cb);
    EXPECT_EQ(ran.load(), 1);
    mtl_cb_release(cb);
}

TEST_F(MtlCommands, ABufferReleasedBeforeItsHandlersRunStaysUntilTheyHave) {
    std::atomic<int> ran{0};
    mtl_command_buffer* cb = mtl_queue_command_buffer(queue);
    mtl_cb_add_completed_handler(cb, slow_handler, &ran);
    mtl_cb_commit(cb);
    // Gives up the test's own reference while the slow handler is most likely still to finish, so
    // something else must keep the buffer alive until then.
    mtl_cb_release(cb);
    // The released buffer can no longer be waited on, so the flag is polled. This also keeps the
    // flag, a local, in scope until the handler has written to it.
    EXPECT_TRUE(kt::eventually([&] { return ran.load() == 1; }));
}

}  // namespace
