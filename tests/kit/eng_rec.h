// A recording draw-engine backend: every slot of rsx_engine_backend filled,
// handles kept as the table's conventions say, an op log, and small CPU
// images so clears and read-backs have pixels. Recorded clears reach the
// images only at `submit_and_wait` or `present`, as on a GPU.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/rsx/rsx_engine_backend.h"

namespace kt {

enum eng_obj_kind : uint8_t { ENG_OBJ_NONE, ENG_OBJ_TEXTURE, ENG_OBJ_COLOR, ENG_OBJ_DEPTH, ENG_OBJ_VIEW, ENG_OBJ_SNAPSHOT };

struct eng_obj {
    eng_obj_kind kind = ENG_OBJ_NONE;
    uint32_t format = 0, width = 0, height = 0;
    uint32_t of = 0;                // the object a view was made of
    std::vector<uint8_t> pixels;    // RGBA8 bytes for colour targets
    std::vector<float> depth;       // depth values of depth targets
    std::vector<uint8_t> stencil;
};

// One recorded draw with the pending state of its moment.
struct eng_draw {
    uint32_t primitive = 0, count = 0, stride = 0, pipeline = 0;
    std::vector<uint8_t> vertices;
    std::vector<uint32_t> indices;
    std::vector<uint32_t> colors;
    uint32_t depth = 0;
    uint32_t textures[16] = {}, texture_mask = 0, vertex_texture_mask = 0;
    uint32_t scissor[4] = {};
    float viewport[4] = {};
    uint32_t stencil_ref = 0;
    std::vector<uint8_t> vs_constants, ps_constants;
};

struct eng_rec {
    std::vector<eng_obj> objects = std::vector<eng_obj>(ENG_MAX_OBJECTS + 1); // slot 0 unused
    std::vector<uint32_t> free_list;      // released and in effect; the last freed is reused first
    std::vector<uint32_t> pending_free;   // released, in effect after the next submission
    uint32_t next_handle = 1;
    uint32_t pipelines = 0;                // live pipelines
    uint32_t next_pipeline = 1;
    std::vector<uint32_t> free_pipelines;
    uint32_t records = 0;                  // records of the current frame
    uint32_t dropped = 0;                  // dropped since the last submission
    std::vector<uint32_t> dropped_reports; // one entry per submission that had drops
    uint32_t submits = 0, presents = 0, last_present = 0;
    int init_result = 0;
    uint32_t init_width = 0, init_height = 0;
    uint32_t fail_pipeline_create = 0; // non-zero: pipeline_create returns 0
    std::string last_vs, last_fs;      // shader texts of the last pipeline_create
    std::vector<std::string> log;      // one line per operation
    std::vector<eng_draw> draws;
    // Pending state.
    eng_draw pending;
    // Recorded clears waiting for the next submission.
    struct clear_rec {
        uint32_t handle, flags, stencil;
        float rgba[4];
        float depth;
        bool color;
    };
    std::vector<clear_rec> clears;
};

// The table over `rec` with every slot filled.
rsx_engine_backend eng_rec_table(eng_rec* rec);
// The same with the optional slots left empty.
rsx_engine_backend eng_rec_required_only(eng_rec* rec);
// The log lines that start with `prefix`.
std::vector<std::string> eng_rec_ops(const eng_rec& rec, const std::string& prefix);
// The RGBA8 pixel (x, y) of a colour target as 0xAARRGGBB.
uint32_t eng_rec_argb(const eng_rec& rec, uint32_t handle, uint32_t x, uint32_t y);

} // namespace kt
