// Executors chosen by KESTRUNE_MTL_EXECUTOR receive the committed log.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fresh_process.h"
#include "kit.h"
#include "mtl_kit.h"
#include "platform/mtl_log.h"
#include "platform/mtl_vk.h"

namespace {

struct seen {
    std::vector<uint16_t> ops;
    uint32_t clears = 0;
};

bool record_log(void* user, const mtl_log* log, mtl_error*) {
    seen* s = (seen*)user;
    for (uint32_t i = 0; i < log->count; i++) {
        s->ops.push_back(log->cmds[i].op);
        if (log->cmds[i].op == MTL_CMD_RENDER_BEGIN &&
            log->passes[log->cmds[i].a].color[0].load == MTL_LOAD_CLEAR)
            s->clears++;
    }
    return true;
}

bool refuse(void*, const mtl_log*, mtl_error* e) {
    e->code = 7;
    snprintf(e->description, sizeof e->description, "device lost");
    return false;
}

class MtlExecutor : public kt::MetalTest {
protected:
    // One clear pass with a draw, committed and waited for.
    mtl_command_buffer* frame(mtl_texture* t) {
        mtl_command_buffer* cb = mtl_queue_command_buffer(queue);
        mtl_pass_desc p = kt::mtl_clear_pass(t, 1.0);
        mtl_re_end(mtl_cb_render_encoder(cb, &p));
        kt::mtl_finish(cb);
        return cb;
    }
};

TEST_F(MtlExecutor, TheNamedExecutorPlaysTheLogInsteadOfTheCpu) {
    static seen s;
    static const mtl_executor rec = {&s, "recorder", record_log};
    ASSERT_TRUE(mtl_executor_register(&rec));
    use_executor("recorder");
    mtl_texture* t = kt::mtl_tex2d(dev, MTL_PF_R8_UNORM, 2, 2, MTL_USAGE_RENDER_TARGET);
    mtl_command_buffer* cb = frame(t);
    EXPECT_EQ(s.ops, (std::vector<uint16_t>{MTL_CMD_RENDER_BEGIN, MTL_CMD_RENDER_END}));
    EXPECT_EQ(s.clears, 1u);
    EXPECT_EQ(kt::mtl_read(t), std::vector<uint8_t>(4, 0)) << "the CPU executor did not run";
    mtl_cb_release(cb);
    mtl_texture_release(t);
}

// Texture binds as the log holds them: slot, then the textures of a range.
struct seen_binds {
    std::vector<std::vector<uintptr_t>> records;  // {op, first slot, textures...}
};

bool record_binds(void* user, const mtl_log* log, mtl_error*) {
    seen_binds* s = (seen_binds*)user;
    for (uint32_t i = 0; i < log->count; i++) {
        const mtl_cmd& c = log->cmds[i];
        if (c.op != MTL_CMD_FRAGMENT_TEXTURE && c.op != MTL_CMD_FRAGMENT_TEXTURES) continue;
        std::vector<uintptr_t> r = {c.op, c.index};
        if (c.op == MTL_CMD_FRAGMENT_TEXTURE) r.push_back((uintptr_t)c.bind.obj);
        else
            for (uint32_t k = 0; k < c.a; k++) r.push_back((uintptr_t)c.objs[k]);
        s->records.push_back(r);
    }
    return true;
}

// A range bind records the slots that change, in runs of at most six, and
// refuses a texture shaders cannot read as a single bind would; a bind of
// the slots of a mask records each slot named, held already or not, in
// runs of neighbours, a refused texture ending its run.
TEST_F(MtlExecutor, RangeAndSlotBindsOfFragmentTexturesRecordTheirRuns) {
    static seen_binds s;
    static const mtl_executor rec = {&s, "bind-recorder", record_binds};
    ASSERT_TRUE(mtl_executor_register(&rec));
    use_executor("bind-recorder");
    kt::StdCapture err(2);
    mtl_texture* target = kt::mtl_tex2d(dev, MTL_PF_R8_UNORM, 2, 2, MTL_USAGE_RENDER_TARGET);
    mtl_texture* t[10];
    for (mtl_texture*& x : t) x = kt::mtl_tex2d(dev, MTL_PF_R8_UNORM, 1, 1, MTL_USAGE_SHADER_READ);
    mtl_command_buffer* cb = mtl_queue_command_buffer(queue);
    mtl_pass_desc p = kt::mtl_clear_pass(target, 1.0);
    mtl_render_encoder* e = mtl_cb_render_encoder(cb, &p);
    mtl_re_set_fragment_textures(e, t, 0, 8);
    mtl_texture* again[6] = {t[1], t[2], target, t[0], t[5], t[6]};  // slots 1 to 6
    mtl_re_set_fragment_textures(e, again, 1, 6);
    mtl_re_set_fragment_texture(e, t[0], 4);  // already bound by the range
    mtl_texture* slots[MTL_MAX_TEXTURES] = {t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], nullptr, target, t[8], t[9]};
    mtl_re_set_fragment_texture_slots(e, slots, 0xEFFu);  // 0 to 7, 9 to 11
    mtl_re_set_fragment_texture_slots(e, slots, 0x1u);    // held already
    mtl_re_set_fragment_texture(e, t[9], 11);             // held: the single bind drops it
    mtl_re_end(e);
    kt::mtl_finish(cb);
    const uintptr_t R = MTL_CMD_FRAGMENT_TEXTURES;
    auto u = [](mtl_texture* x) { return (uintptr_t)x; };
    EXPECT_EQ(s.records, (std::vector<std::vector<uintptr_t>>{
                             {R, 0, u(t[0]), u(t[1]), u(t[2]), u(t[3]), u(t[4]), u(t[5])},
                             {R, 6, u(t[6]), u(t[7])},
                             {R, 4, u(t[0])},
                             {R, 0, u(t[0]), u(t[1]), u(t[2]), u(t[3]), u(t[4]), u(t[5])},
                             {R, 6, u(t[6]), u(t[7])},
                             {R, 10, u(t[8]), u(t[9])},
                             {R, 0, u(t[0])},
                         }))
        << "range: slots 1 and 2 unchanged, 3 refused, 5 and 6 unchanged; mask: slot 9 refused";
    const std::string text = err.take();
    EXPECT_NE(text.find("[mtl] validation: fragment texture 3: texture #"), std::string::npos) << text;
    EXPECT_NE(text.find("[mtl] validation: fragment texture 9: texture #"), std::string::npos) << text;
    EXPECT_EQ(mtl_validation_count(), 2u);
    mtl_validation_reset();  // the two breaches asked for
    mtl_cb_release(cb);
    for (mtl_texture* x : t) mtl_texture_release(x);
    mtl_texture_release(target);
}

TEST_F(MtlExecutor, AFailedPlayMarksTheBufferWithTheError) {
    static const mtl_executor lost = {nullptr, "lost", refuse};
    ASSERT_TRUE(mtl_executor_register(&lost));
    use_executor("lost");
    mtl_texture* t = kt::mtl_tex2d(dev, MTL_PF_R8_UNORM, 2, 2, MTL_USAGE_RENDER_TARGET);
    mtl_command_buffer* cb = frame(t);
    EXPECT_EQ(mtl_cb_status_of(cb), MTL_CB_ERROR);
    ASSERT_NE(mtl_cb_error(cb), nullptr);
    EXPECT_EQ(mtl_cb_error(cb)->code, 7);
    EXPECT_STREQ(mtl_cb_error(cb)->description, "device lost");
    mtl_cb_release(cb);
    mtl_texture_release(t);
}

TEST_F(MtlExecutor, AnUnknownNameRunsTheCpuExecutorAndSaysSo) {
    kt::StdCapture err(2);
    use_executor("warp");
    mtl_texture* t = kt::mtl_tex2d(dev, MTL_PF_R8_UNORM, 2, 2, MTL_USAGE_RENDER_TARGET);
    mtl_command_buffer* cb = frame(t);
    EXPECT_EQ(err.take(), "[mtl] executor warp unknown; cpu\n");
    EXPECT_EQ(kt::mtl_read(t), std::vector<uint8_t>(4, 0xFF));
    mtl_cb_release(cb);
    mtl_texture_release(t);
}

// Unset, the layer plays on Vulkan where a device exists (the tests' ICD
// is lavapipe's), and on the CPU with one line where none does.
TEST_F(MtlExecutor, UnsetItIsVulkanWhereADeviceExists) {
    kt::StdCapture err(2);
    use_executor(nullptr);
    mtl_texture* t = kt::mtl_tex2d(dev, MTL_PF_R8_UNORM, 2, 2, MTL_USAGE_RENDER_TARGET);
    mtl_command_buffer* cb = frame(t);
    std::string text = err.take();
    EXPECT_EQ(text.find("[mtl]"), std::string::npos) << "no fallback to the CPU: " << text;
    EXPECT_NE(std::string(mtl_vk_device_name()).find("llvmpipe"), std::string::npos) << mtl_vk_device_name();
    EXPECT_EQ(mtl_cb_status_of(cb), MTL_CB_COMPLETED);
    EXPECT_EQ(kt::mtl_read(t), std::vector<uint8_t>(4, 0xFF));
    mtl_cb_release(cb);
    mtl_texture_release(t);
}

// No Vulkan driver from the start: the fixture's first queue already finds
// no device.
class MtlExecutorNoDevice : public MtlExecutor {
protected:
    void SetUp() override {
        KT_NEEDS_FRESH_PROCESS("VK_ICD_FILENAMES, read as the Vulkan device starts");
        kt::set_switch("VK_ICD_FILENAMES", "/nonexistent/no_icd.json");
        MtlExecutor::SetUp();
    }
};

// One line for the queue made, none for its commits.
TEST_F(MtlExecutorNoDevice, UnsetWithoutADeviceItIsTheCpuWithOneLine) {
    kt::StdCapture err(2);
    use_executor(nullptr);
    mtl_texture* t = kt::mtl_tex2d(dev, MTL_PF_R8_UNORM, 2, 2, MTL_USAGE_RENDER_TARGET);
    mtl_command_buffer* cb = frame(t);
    mtl_cb_release(frame(t));
    std::string text = err.take();
    const std::string line = "[mtl] no Vulkan device; cpu\n";
    size_t at = text.find(line);
    EXPECT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find(line, at + 1), std::string::npos) << "one line: " << text;
    EXPECT_EQ(mtl_cb_status_of(cb), MTL_CB_COMPLETED);
    EXPECT_EQ(kt::mtl_read(t), std::vector<uint8_t>(4, 0xFF));
    mtl_cb_release(cb);
    mtl_texture_release(t);
}

}  // namespace
