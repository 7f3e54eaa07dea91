// The on-screen pad's views: a button (face, shoulder, stick-click,
// select, start and the gear), the d-pad and an analog stick. Buttons and
// the d-pad write the touch pad state of port 0 themselves; a stick reports
// its two axis bytes to its block. Each view tracks one touch at a time and
// draws with shape layers that follow its bounds.
//
// Main thread only. Each object owns its view (destroying the object
// removes the view from its superview).
#pragma once

#include <cstdint>
#include <functional>

#include "platform/host_view.h"

// The shared palette.
constexpr host_color k_pad_dark_fill = {0.055, 0.063, 0.095, 1};
constexpr host_color k_pad_pressed_fill = {0.28, 0.09, 0.08, 1};
constexpr host_color k_pad_gold = {0.85, 0.6, 0.24, 1};
constexpr host_color k_pad_red = {0.88, 0.23, 0.18, 1};

// The light impact generator all three views share (made on first use).
host_impact_generator* telvoro_pad_haptic(void);

// Where buttons and the d-pad send their bits: by default the touch pad
// state (telvoro_ios_touch_button).
struct telvoro_pad_sink {
    void* user;
    void (*button)(void* user, uint32_t mask, int32_t pressed);
};
// Null restores the default.
void telvoro_pad_set_sink(const telvoro_pad_sink* sink);

// Glyph kinds of a button.
enum telvoro_glyph : long {
    TELVORO_GLYPH_NONE = 0,
    TELVORO_GLYPH_TRIANGLE = 1,
    TELVORO_GLYPH_SQUARE = 2,
    TELVORO_GLYPH_CIRCLE = 3,
    TELVORO_GLYPH_CROSS = 4,
    TELVORO_GLYPH_ORB = 5,
    TELVORO_GLYPH_CROSSHAIR = 6,
};

class TelvoroPadButton {
public:
    using TapBlock = std::function<void(TelvoroPadButton*)>;

    TelvoroPadButton();
    ~TelvoroPadButton();
    TelvoroPadButton(const TelvoroPadButton&) = delete;
    TelvoroPadButton& operator=(const TelvoroPadButton&) = delete;

    host_view* view() const { return view_; }
    void setMask(uint16_t mask) { mask_ = mask; }
    uint16_t mask() const { return mask_; }
    void setLabelText(const char* text);
    void setGlyph(long glyph);
    long glyph() const { return glyph_; }
    void setPillShape(bool pill);
    void setCornerVariant(long variant);
    void setGearStyle(bool gear);
    bool gearStyle() const { return gearStyle_; }
    void setTapBlock(TapBlock tap) { tapBlock_ = std::move(tap); }
    // The plain setter: the look only, no pad bits.
    void setPressed(bool pressed) { pressed_ = pressed; }
    bool pressed() const { return pressed_; }
    // The look, the pad bits (mask non-zero) and on a press the haptic.
    void setPressedState(bool pressed);
    host_color attributeAccentColor() const;
    void updateVisualState();
    void shapePathForRect(host_rect r, host_path* out) const;
    void layoutSubviews();

    host_layer* shape() const { return shape_; }
    host_layer* innerBevel() const { return innerBevel_; }
    host_layer* glyphLayer() const { return glyphLayer_; }
    host_layer* accentLayer() const { return accentLayer_; }
    host_view* label() const { return label_; }
    host_view* iconView() const { return iconView_; }

private:
    static void layout_fn(void* self, host_view*);
    static void began_fn(void* self, host_view*, const host_touch_set* set);
    static void ended_fn(void* self, host_view*, const host_touch_set* set);
    static void cancelled_fn(void* self, host_view*, const host_touch_set* set);
    void glyphPath(host_rect b);

    host_view* view_;
    host_layer* shape_;
    host_layer* innerBevel_;
    host_layer* glyphLayer_;
    host_layer* accentLayer_;
    host_view* label_;
    host_view* iconView_;
    int activeTouch_ = -1;
    bool pillShape_ = false;
    bool gearStyle_ = false;
    bool pressed_ = false;
    uint16_t mask_ = 0;
    long glyph_ = 0;
    long cornerVariant_ = 0;
    TapBlock tapBlock_;
};

// Arms 0 up, 1 right, 2 down, 3 left: bits 0x10, 0x20, 0x40, 0x80.
class TelvoroDPadView {
public:
    TelvoroDPadView();
    ~TelvoroDPadView();
    TelvoroDPadView(const TelvoroDPadView&) = delete;
    TelvoroDPadView& operator=(const TelvoroDPadView&) = delete;

    host_view* view() const { return view_; }
    uint16_t activeMask() const { return activeMask_; }
    void petalPathForIndex(int index, host_rect bounds, host_path* out) const;
    void chevronPathForIndex(int index, host_rect bounds, host_path* out) const;
    void layoutSubviews();
    void updatePetals();
    void applyPoint(host_point p);
    // Forgets the touch and releases every held direction.
    void resetInput();

    host_layer* petal(int i) const { return petals_[i]; }
    host_layer* chevron(int i) const { return chevrons_[i]; }
    host_layer* centerEmblem() const { return centerEmblem_; }

private:
    static void layout_fn(void* self, host_view*);
    static void began_fn(void* self, host_view*, const host_touch_set* set);
    static void moved_fn(void* self, host_view*, const host_touch_set* set);
    static void ended_fn(void* self, host_view*, const host_touch_set* set);

    host_view* view_;
    host_layer* petals_[4];
    host_layer* chevrons_[4];
    host_layer* centerEmblem_;
    int activeTouch_ = -1;
    uint16_t activeMask_ = 0;
};

class TelvoroAnalogStickView {
public:
    using StickBlock = std::function<void(uint8_t x, uint8_t y)>;

    TelvoroAnalogStickView();
    ~TelvoroAnalogStickView();
    TelvoroAnalogStickView(const TelvoroAnalogStickView&) = delete;
    TelvoroAnalogStickView& operator=(const TelvoroAnalogStickView&) = delete;

    host_view* view() const { return view_; }
    void setOnStickChanged(StickBlock fn) { onStickChanged_ = std::move(fn); }
    uint8_t axisX() const { return axisX_; }
    uint8_t axisY() const { return axisY_; }
    void layoutSubviews();
    void positionKnobWithNormX(double nx, double ny);
    void applyPoint(host_point p);
    // Forgets the touch; recentres and reports 128, 128 when off centre.
    void resetStick();

    host_layer* outerRing() const { return outerRing_; }
    host_layer* tickRing() const { return tickRing_; }
    host_layer* glow() const { return glow_; }
    host_layer* knobOuter() const { return knobOuter_; }
    host_layer* knobInner() const { return knobInner_; }

private:
    static void layout_fn(void* self, host_view*);
    static void began_fn(void* self, host_view*, const host_touch_set* set);
    static void moved_fn(void* self, host_view*, const host_touch_set* set);
    static void ended_fn(void* self, host_view*, const host_touch_set* set);

    host_view* view_;
    host_layer* glow_;
    host_layer* outerRing_;
    host_layer* tickRing_;
    host_layer* knobOuter_;
    host_layer* knobInner_;
    int activeTouch_ = -1;
    uint8_t axisX_ = 128;
    uint8_t axisY_ = 128;
    StickBlock onStickChanged_;
};
