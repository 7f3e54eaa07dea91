// The touch overlay: the full-screen view over the game that holds the
// on-screen pad (two sticks, the d-pad, the face buttons, the shoulder,
// stick-click, select and start buttons), the gear that opens the quick
// menu and the FPS label. Its twelve control groups keep a default layout
// that scales with the screen; an edit mode moves and resizes them, and the
// arrangement is kept in the preferences under telvoro.touchLayout. The
// touch words themselves (telvoro_ios_touch_*) belong to the pad library.
//
// Main thread only.
#pragma once

#include <functional>
#include <memory>

#include "input/telvoro_pad_views.h"
#include "platform/host_view.h"
#include "runtime/hle/input/cellPad.h"

// Forgets the arranged layout of the on-screen controls (the key
// telvoro.touchLayout), so the groups take their places again.
void telvoro_touch_layout_reset(void);

constexpr int k_touch_groups = 12;
// The groups' keys in the saved layout, in group order.
extern const char* const touch_group_keys[k_touch_groups];

class TelvoroTouchOverlay {
public:
    explicit TelvoroTouchOverlay(host_rect frame);
    ~TelvoroTouchOverlay();
    TelvoroTouchOverlay(const TelvoroTouchOverlay&) = delete;
    TelvoroTouchOverlay& operator=(const TelvoroTouchOverlay&) = delete;

    host_view* view() const { return view_; }

    // Removes telvoro.touchLayout.
    static void resetSavedLayout();
    // Every group to its default, then the saved values, then a layout.
    void reloadSavedLayout();
    // Writes the groups that differ from the default, or removes the key.
    void persistLayout();
    // The twelve group views in group order.
    void groupViews(host_view* out[k_touch_groups]) const;
    void updateFPS(double fps);
    // Recentres the sticks, releases the d-pad and every pressed look, then
    // clears the touch pad state.
    void resetAllInputs();

    void setEditMode(bool on);
    bool editMode() const { return editMode_; }
    void setControlsVisible(bool on);
    bool controlsVisible() const { return controlsVisible_; }
    void setAutoHiddenByController(bool on);
    bool autoHiddenByController() const { return autoHiddenByController_; }
    // Clamped to 0.2..1.
    void setControlsOpacity(double opacity);
    double controlsOpacity() const { return controlsOpacity_; }
    void setFpsHidden(bool hidden);
    bool fpsHidden() const { return fpsHidden_; }
    void setOnGearTapped(std::function<void(host_view* gear)> fn) { onGearTapped_ = std::move(fn); }
    void setOnEditFinished(std::function<void()> fn) { onEditFinished_ = std::move(fn); }

    // The toolbar's shrink and grow, and its reset and done.
    void shrinkSelected();
    void growSelected();
    void resetLayoutPressed();
    void donePressed();

    double groupDx(int g) const { return groupDx_[g]; }
    double groupDy(int g) const { return groupDy_[g]; }
    double groupScale(int g) const { return groupScale_[g]; }
    long selectedGroup() const { return selectedGroup_; }

    host_view* gamepadContainer() const { return gamepadContainer_; }
    host_view* faceCluster() const { return faceCluster_; }
    host_view* fpsLabel() const { return fpsLabel_; }
    host_view* editShield() const { return editShield_; }
    host_view* editToolbar() const { return editToolbar_; }
    host_view* editScaleLabel() const { return editScaleLabel_; }
    host_layer* selectionLayer() const { return selectionLayer_; }
    // The toolbar's items in order: shrink, scale label, grow, reset, done.
    host_view* toolbarItem(int i) const { return toolbarItems_[i]; }
    TelvoroPadButton* l2Button() const { return l2Button_.get(); }
    TelvoroPadButton* l1Button() const { return l1Button_.get(); }
    TelvoroPadButton* l3Button() const { return l3Button_.get(); }
    TelvoroPadButton* r2Button() const { return r2Button_.get(); }
    TelvoroPadButton* r1Button() const { return r1Button_.get(); }
    TelvoroPadButton* r3Button() const { return r3Button_.get(); }
    TelvoroPadButton* selectButton() const { return selectButton_.get(); }
    TelvoroPadButton* gearButton() const { return gearButton_.get(); }
    TelvoroPadButton* startButton() const { return startButton_.get(); }
    TelvoroPadButton* triButton() const { return triButton_.get(); }
    TelvoroPadButton* sqButton() const { return sqButton_.get(); }
    TelvoroPadButton* cirButton() const { return cirButton_.get(); }
    TelvoroPadButton* crossButton() const { return crossButton_.get(); }
    TelvoroAnalogStickView* leftStick() const { return leftStick_.get(); }
    TelvoroAnalogStickView* rightStick() const { return rightStick_.get(); }
    TelvoroDPadView* dpad() const { return dpad_.get(); }

private:
    static void layout_fn(void* self, host_view*);
    static host_view* hit_fn(void* self, host_view* v, host_point p);
    static void began_fn(void* self, host_view* v, const host_touch_set* set);
    static void moved_fn(void* self, host_view* v, const host_touch_set* set);
    static void ended_fn(void* self, host_view* v, const host_touch_set* set);
    static void cancelled_fn(void* self, host_view* v, const host_touch_set* set);
    static void pinch_fn(void* self, host_gesture_state state, double scale);

    std::unique_ptr<TelvoroPadButton> makeButton(const char* title, uint16_t mask, bool pill, long corner, long glyph,
                                                 host_view* parent);
    host_view* makeToolbarButton(const char* title, bool accent, void (*action)(void*, host_view*));
    void buildEditOverlay();
    void layoutSubviews();
    void layoutNow();
    void applyGroup(host_view* v, int index, host_rect base, host_rect bounds);
    long groupIndexAtEditPoint(host_point p) const;
    void updateSelectionVisual();
    void syncContainerVisibility();

    host_view* view_;
    host_view* gamepadContainer_;
    host_view* faceCluster_;
    host_view* fpsLabel_;
    std::unique_ptr<TelvoroPadButton> l2Button_, l1Button_, l3Button_, r2Button_, r1Button_, r3Button_, selectButton_,
        gearButton_, startButton_;
    std::unique_ptr<TelvoroAnalogStickView> leftStick_, rightStick_;
    std::unique_ptr<TelvoroDPadView> dpad_;
    std::unique_ptr<TelvoroPadButton> triButton_, sqButton_, cirButton_, crossButton_;
    host_view* editShield_ = nullptr;
    host_layer* selectionLayer_ = nullptr;
    host_view* editToolbar_ = nullptr;
    host_view* editStack_ = nullptr;
    host_view* editScaleLabel_ = nullptr;
    host_view* toolbarItems_[5] = {};
    int dragTouch_ = -1;
    host_point dragLastPt_{};
    host_point pinchBaseScale_{1, 0};
    long selectedGroup_ = 3;
    double groupDx_[k_touch_groups] = {};
    double groupDy_[k_touch_groups] = {};
    double groupScale_[k_touch_groups];
    bool controlsVisible_ = true;
    bool autoHiddenByController_ = false;
    bool fpsHidden_ = true;
    bool editMode_ = false;
    double controlsOpacity_ = 0.85;
    std::function<void(host_view*)> onGearTapped_;
    std::function<void()> onEditFinished_;
};
