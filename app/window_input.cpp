/*
 * Turns SDL events into pad buttons, touches, pointer positions and window state.
 * window_input_event sorts each event by type and passes it to key, window_event, point or finger,
 * which reach the game window and the shell's views through the launcher. They share one
 * window_input, which holds the pad and the views a press began on, so window_input_start has to
 * run before the first event. The result tells the caller whether the event stops here or goes on
 * to other libraries too.
 */
#include "app/window_input.h"

#include <SDL.h>

#include "app/game_window.h"
#include "app/launcher_controller.h"
#include "app/save_picker.h"
#include "app/telvoro_input_bridge.h"

namespace {

// One id is enough: only the left button makes touches, and a second press is ignored while the
// finger is down.
constexpr int k_finger = 1;

// The views the finger goes to: the shell's screen over everything, else
// the touch overlay.
host_view* finger_target(LauncherController& l) {
    if (host_view* shell = l.shellView()) return shell;
    return l.touchOverlay() ? l.touchOverlay()->view() : nullptr;
}

void finger(window_input* in, host_touch_phase phase, double x, double y) {
    // Only a press looks up its views. Moves and the end go to the stored root, so a gesture stays
    // with the views it began on even when a menu opens over them. A press that finds no views
    // leaves finger_down false, and its later moves and release are dropped.
    host_view* root = phase == HOST_TOUCH_BEGAN ? finger_target(*in->launcher)
                                                : static_cast<host_view*>(const_cast<void*>(in->finger_root));
    if (!root) return;
    if (phase == HOST_TOUCH_BEGAN) {
        in->finger_root = root;
        in->finger_down = true;
    }
    // A root that went away meanwhile no longer knows the finger; the
    // views only compare the pointer then.
    const host_touch_input t{k_finger, phase, x, y};
    host_window_touches(root, &t, 1);
    if (phase == HOST_TOUCH_ENDED || phase == HOST_TOUCH_CANCELLED) {
        in->finger_down = false;
        in->finger_root = nullptr;
    }
    if (GameWindow* w = in->launcher->gameWindow()) w->viewsChanged();
}

// The pointer in the game's 1280 x 720 pointer space while it is over the
// picture.
void point(window_input* in, double x, double y) {
    const MetalSurface* s = in->launcher->surface();
    const view_rect f = s ? s->frame : view_rect{0, 0, 0, 0};
    // The right and bottom edges are outside, and an empty frame counts as not over, which also
    // keeps the divisions below from dividing by zero. With a frame at x 100 and 640 wide, pointer
    // x 420 gives 320 / 640 * 1280 = 640.
    const bool over = f.width > 0 && f.height > 0 && x >= f.x && y >= f.y && x < f.x + f.width && y < f.y + f.height;
    telvoro_input_set_host_pointer(over, over ? (float)((x - f.x) / f.width * 1280) : 0,
                                   over ? (float)((y - f.y) / f.height * 720) : 0);
}

void release_keys(window_input* in) {
    key_pad_release_all(&in->pad);
    key_pad_publish(in->pad);
}

void picker_key(TelvoroSavePickerController* p, SDL_Scancode sc) {
    switch (sc) {
    case SDL_SCANCODE_UP: p->selectPrevious(); break;
    case SDL_SCANCODE_DOWN: p->selectNext(); break;
    case SDL_SCANCODE_RETURN:
    case SDL_SCANCODE_KP_ENTER: p->onConfirm(); break;
    case SDL_SCANCODE_ESCAPE: p->onCancel(); break;
    default: break;
    }
}

void menu_key(LauncherController& l, SDL_Scancode sc) {
    const quick_menu* m = l.openQuickMenu();
    switch (sc) {
    case SDL_SCANCODE_UP: l.moveQuickMenuSelection(-1); break;
    case SDL_SCANCODE_DOWN: l.moveQuickMenuSelection(1); break;
    case SDL_SCANCODE_RETURN:
    case SDL_SCANCODE_KP_ENTER: l.chooseQuickMenuEntry(m->selected); break;
    // Escape takes the last entry, so the closing entry has to stay last and the list may not be
    // empty. With four entries this chooses index 3.
    case SDL_SCANCODE_ESCAPE: l.chooseQuickMenuEntry(m->entries.size() - 1); break;
    default: break;
    }
}

bool key(window_input* in, const SDL_KeyboardEvent& k) {
    LauncherController& l = *in->launcher;
    const bool down = k.type == SDL_KEYDOWN;
    const SDL_Scancode sc = k.keysym.scancode;
    GameWindow* w = l.gameWindow();
    // Tested ahead of the picker and the menu, so Enter with Alt held never confirms a choice
    // there.
    const bool alt_enter = sc == SDL_SCANCODE_RETURN && (k.keysym.mod & KMOD_ALT);
    if (sc == SDL_SCANCODE_F11 || alt_enter) {
        if (down && !k.repeat && w) w->toggleFullscreen();
        return true;
    }
    // The shell's screens take the keys while they show; held pad keys
    // were let go when they opened.
    if (TelvoroSavePickerController* p = l.presentedPicker()) {
        // Releases are swallowed too, but key repeat is let through, so a held arrow keeps moving
        // the selection.
        if (down) picker_key(p, sc);
        return true;
    }
    if (l.openQuickMenu()) {
        if (down) menu_key(l, sc);
        return true;
    }
    if (sc == SDL_SCANCODE_ESCAPE) {
        if (down && !k.repeat && l.guestStarted()) {
            // Has to come before the menu opens: from then on the branch above swallows key
            // releases, and a button still held would stay pressed in the game.
            release_keys(in);
            l.openInGameQuickMenuFromView();
        }
        return true;
    }
    if (!k.repeat && key_pad_event(&in->pad, in->keys, sc, down)) key_pad_publish(in->pad);
    return false;
}

bool window_event(window_input* in, const SDL_WindowEvent& e) {
    LauncherController& l = *in->launcher;
    GameWindow* w = l.gameWindow();
    if (!w || e.windowID != w->windowId()) return false;
    switch (e.event) {
    case SDL_WINDOWEVENT_SIZE_CHANGED:
        w->resized();
        l.windowResized();
        break;
    // Minimised or unmapped alike: nothing to present into.
    case SDL_WINDOWEVENT_MINIMIZED:
    case SDL_WINDOWEVENT_HIDDEN:
        w->setMinimised(true);
        window_input_release(in);
        break;
    case SDL_WINDOWEVENT_RESTORED:
    case SDL_WINDOWEVENT_MAXIMIZED:
    case SDL_WINDOWEVENT_SHOWN: w->setMinimised(false); break;
    case SDL_WINDOWEVENT_EXPOSED: w->exposed(); break;
    case SDL_WINDOWEVENT_FOCUS_GAINED: l.refresh_game_data(w); break;
    case SDL_WINDOWEVENT_FOCUS_LOST: window_input_release(in); break;
    // No motion event need follow once the pointer is outside, so the last position would
    // otherwise remain in force.
    case SDL_WINDOWEVENT_LEAVE: telvoro_input_set_host_pointer(false, 0, 0); break;
    case SDL_WINDOWEVENT_CLOSE: l.quitGame("the window closing"); break;
    default: break;
    }
    return true;
}

}  // namespace

void window_input_start(window_input* in, LauncherController* launcher) {
    in->launcher = launcher;
    key_map_load(&in->keys);
    key_pad_release_all(&in->pad);
    in->finger_down = false;
    in->finger_root = nullptr;
}

void window_input_release(window_input* in) {
    release_keys(in);
    // The position is irrelevant, since a cancel goes to the stored root. It also clears
    // finger_down, so minimising followed by losing focus sends one cancel, not two.
    if (in->finger_down) finger(in, HOST_TOUCH_CANCELLED, 0, 0);
}

bool window_input_event(window_input* in, const SDL_Event& e) {
    switch (e.type) {
    case SDL_QUIT: in->launcher->quitGame("the window closing"); return true;
    case SDL_WINDOWEVENT: return window_event(in, e.window);
    case SDL_KEYDOWN:
    case SDL_KEYUP: return key(in, e.key);
    case SDL_MOUSEMOTION:
        point(in, e.motion.x, e.motion.y);
        if (in->finger_down) finger(in, HOST_TOUCH_MOVED, e.motion.x, e.motion.y);
        return false;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        if (e.button.button != SDL_BUTTON_LEFT) return false;
        point(in, e.button.x, e.button.y);
        // A release counts only while the finger is down; one that arrives after a focus loss has
        // already cancelled the touch does nothing.
        if (e.type == SDL_MOUSEBUTTONDOWN && !in->finger_down) finger(in, HOST_TOUCH_BEGAN, e.button.x, e.button.y);
        else if (e.type == SDL_MOUSEBUTTONUP && in->finger_down) finger(in, HOST_TOUCH_ENDED, e.button.x, e.button.y);
        return false;
    case SDL_MOUSEWHEEL:
        // One event is one step however large its y is, and a purely sideways scroll has y 0 and
        // is skipped.
        if (TelvoroTouchOverlay* o = in->launcher->touchOverlay(); o && o->editMode() && e.wheel.y) {
            if (e.wheel.y > 0) o->growSelected();
            else o->shrinkSelected();
            if (GameWindow* w = in->launcher->gameWindow()) w->viewsChanged();
        }
        return false;
    default: return false;
    }
}
