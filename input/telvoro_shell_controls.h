// The touch overlay and the motion source as the launcher drives them: the
// state it sets and reads. The views and the motion arithmetic are not
// here; these objects keep what they are told.
#pragma once

#include <functional>

// The on-screen controls over the game surface.
class TelvoroTouchOverlay {
public:
    // Bounds of the view the overlay covers, in points.
    TelvoroTouchOverlay(double width, double height) : width_(width), height_(height) {}

    bool controlsVisible() const { return controls_visible_; }
    void setControlsVisible(bool on) { controls_visible_ = on; }
    bool autoHiddenByController() const { return auto_hidden_; }
    void setAutoHiddenByController(bool on) { auto_hidden_ = on; }
    double controlsOpacity() const { return opacity_; }
    void setControlsOpacity(double opacity) { opacity_ = opacity; }
    bool fpsHidden() const { return fps_hidden_; }
    void setFpsHidden(bool on) { fps_hidden_ = on; }
    bool editMode() const { return edit_mode_; }
    // Leaving edit mode reports onEditFinished.
    void setEditMode(bool on);
    double width() const { return width_; }
    double height() const { return height_; }

    // The gear button; the edit toolbar's Done.
    std::function<void()> onGearTapped;
    std::function<void()> onEditFinished;

    // Releases every touch input the overlay holds.
    void resetAllInputs();
    // Forgets the saved layout (telvoro.touchLayout).
    static void resetSavedLayout();

private:
    double width_, height_;
    bool controls_visible_ = true;
    bool auto_hidden_ = false;
    double opacity_ = 1.0;
    bool fps_hidden_ = true;
    bool edit_mode_ = false;
};

// The SIXAXIS motion source.
class TelvoroSixaxisMotion {
public:
    bool enabled() const { return enabled_; }
    void setEnabled(bool on) { enabled_ = on; }
    float sensitivity = 1.0f;
    bool invertX = false;
    bool landscapeLeft = true;

    void start() { running_ = true; }
    void stop() { running_ = false; }
    void recalibrate() { recalibrations_++; }
    bool running() const { return running_; }
    int recalibrations() const { return recalibrations_; }

private:
    bool enabled_ = true;
    bool running_ = false;
    int recalibrations_ = 0;
};
