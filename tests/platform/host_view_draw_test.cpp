// The view renderer: the exact coverage of straight edges, fills by their
// area, strokes and dashes, transforms and alpha down the tree, hidden
// views, text within its bounds, and the straight-alpha copy.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/host_view.h"
#include "platform/host_view_draw.h"

namespace {

struct canvas_test : ::testing::Test {
    host_canvas c;
    host_view* root = nullptr;
    void SetUp() override {
        host_canvas_reset(&c, 40, 40, 1);
        root = host_view_create({0, 0, 40, 40});
    }
    void TearDown() override { host_view_destroy(root); }
    const uint8_t* px(int x, int y) const { return &c.rgba[((size_t)y * c.width + x) * 4]; }
    // The alpha of the canvas summed, in pixels.
    double coverage() const {
        double a = 0;
        for (size_t i = 3; i < c.rgba.size(); i += 4) a += c.rgba[i] / 255.0;
        return a;
    }
    host_view* child(host_rect frame) {
        host_view* v = host_view_create(frame);
        host_view_add(root, v);
        return v;
    }
};

using HostViewDraw = canvas_test;

TEST_F(HostViewDraw, ABackgroundCoversItsPixelsAndHalfOfThoseItHalves) {
    child({4, 4, 10, 10})->background = {1, 0, 0, 1};
    child({20.5, 4, 5, 4})->background = {0, 0, 1, 1};
    host_view_draw(root, &c);
    const uint8_t red[4] = {255, 0, 0, 255};
    EXPECT_EQ(0, memcmp(px(4, 4), red, 4));
    EXPECT_EQ(0, memcmp(px(13, 13), red, 4));
    EXPECT_EQ(px(14, 13)[3], 0);
    EXPECT_EQ(px(3, 4)[3], 0);
    // A box from x 20.5 to 25.5: the end columns are half covered.
    EXPECT_NEAR(px(20, 5)[3], 128, 1);
    EXPECT_NEAR(px(20, 5)[2], 128, 1);  // premultiplied
    EXPECT_EQ(px(21, 5)[3], 255);
    EXPECT_NEAR(px(25, 5)[3], 128, 1);
    EXPECT_NEAR(coverage(), 100 + 20, 0.05);
}

TEST_F(HostViewDraw, AShapeIsFilledByItsAreaThenStroked) {
    host_view* v = child({0, 0, 40, 40});
    host_layer* l = host_layer_add(v, HOST_LAYER_SHAPE);
    l->frame = {0, 0, 40, 40};
    host_path_oval(&l->path, {10, 10, 20, 20});
    l->fill = {0, 1, 0, 1};
    l->stroke = k_host_clear;
    host_view_draw(root, &c);
    // A 48-sided polygon in a circle of radius 10.
    EXPECT_NEAR(coverage(), 24 * 100 * std::sin(2 * M_PI / 48), 0.5);
    EXPECT_EQ(px(20, 20)[1], 255);
    EXPECT_EQ(px(5, 20)[3], 0);

    host_canvas_reset(&c, 40, 40, 1);
    host_path_clear(&l->path);
    host_path_move(&l->path, 4, 10);
    host_path_line(&l->path, 24, 10);
    l->fill = k_host_clear;
    l->stroke = {1, 1, 1, 1};
    l->line_width = 2;
    host_view_draw(root, &c);
    // Rows 9 and 10 from x 4 to 24; round joins only inside the line.
    EXPECT_EQ(px(10, 9)[3], 255);
    EXPECT_EQ(px(10, 10)[3], 255);
    EXPECT_EQ(px(10, 8)[3], 0);
    EXPECT_EQ(px(10, 11)[3], 0);
    EXPECT_EQ(px(2, 10)[3], 0) << "butt caps";
    EXPECT_NEAR(coverage(), 40, 0.5);

    host_canvas_reset(&c, 40, 40, 1);
    l->dash_count = 2;
    l->dash[0] = 4;
    l->dash[1] = 4;
    host_view_draw(root, &c);
    EXPECT_EQ(px(6, 10)[3], 255);
    EXPECT_EQ(px(10, 10)[3], 0) << "a gap from 8 to 12";
    EXPECT_EQ(px(14, 10)[3], 255);
    EXPECT_NEAR(coverage(), 24, 0.5);
}

// A scaled subview draws at its scaled size; alphas multiply down the
// tree; hidden views and layers draw nothing.
TEST_F(HostViewDraw, TransformsAlphasAndHiddenViews) {
    host_view* parent = child({0, 0, 40, 40});
    parent->alpha = 0.5;
    host_view* v = host_view_create({10, 10, 10, 10});
    host_view_add(parent, v);
    v->background = {1, 1, 1, 1};
    host_view_set_transform(v, host_transform_scale(2, 2));
    host_view_draw(root, &c);
    // 20 x 20 around the centre (15, 15), at half alpha.
    EXPECT_NEAR(coverage(), 400 * 0.5, 1);
    EXPECT_NEAR(px(6, 6)[3], 128, 1);
    EXPECT_EQ(px(4, 4)[3], 0);
    host_canvas_reset(&c, 40, 40, 1);
    v->hidden = true;
    host_layer* l = host_layer_add(parent, HOST_LAYER_SHAPE);
    host_path_rounded_rect(&l->path, {0, 0, 10, 10}, 2);
    l->hidden = true;
    host_view_draw(root, &c);
    EXPECT_EQ(coverage(), 0);
}

// Pixels per point scale everything; the straight copy divides the
// premultiplied colour by its alpha.
TEST_F(HostViewDraw, TheScaleAndTheStraightCopy) {
    host_canvas_reset(&c, 20, 20, 2);
    ASSERT_EQ(c.width, 40u);
    child({0, 0, 5, 5})->background = {1, 0.5, 0, 0.5};
    host_view_draw(root, &c);
    EXPECT_NEAR(coverage(), 100 * 0.5, 0.5);
    EXPECT_NEAR(px(9, 9)[0], 128, 1);
    EXPECT_EQ(px(10, 10)[3], 0);
    std::vector<uint8_t> straight;
    host_canvas_straight(&c, &straight);
    EXPECT_NEAR(straight[0], 255, 1);
    EXPECT_NEAR(straight[1], 128, 1);
    EXPECT_NEAR(straight[3], 128, 1);
}

// Text lies within its view, centred by default or from the left.
TEST_F(HostViewDraw, TextStaysInItsBoundsAndFollowsItsAlignment) {
    if (!host_view_draw_has_font()) GTEST_SKIP() << "DejaVu Sans (fonts-dejavu-core) is not installed";
    host_view* l = host_label_create("Ag", 12, true);
    host_view_set_frame(l, {0, 10, 40, 20});
    l->text_color = {1, 1, 1, 1};
    host_view_add(root, l);
    auto columns = [&](int* first, int* last) {
        *first = 40;
        *last = -1;
        for (int y = 0; y < 40; y++)
            for (int x = 0; x < 40; x++)
                if (px(x, y)[3]) {
                    EXPECT_TRUE(y >= 10 && y < 30) << x << "," << y;
                    *first = std::min(*first, x);
                    *last = std::max(*last, x);
                }
    };
    int first, last;
    host_view_draw(root, &c);
    columns(&first, &last);
    ASSERT_LE(first, last);
    EXPECT_NEAR((first + last) / 2.0, 20, 2);
    host_canvas_reset(&c, 40, 40, 1);
    l->text_align = HOST_TEXT_LEFT;
    host_view_draw(root, &c);
    columns(&first, &last);
    EXPECT_LE(first, 1);
}

}  // namespace
