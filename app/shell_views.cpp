/*
 * Builds the quick menu and the save picker as trees of host views, laid out in points by
 * arithmetic on the window size. Each builder starts with a tinted shield, centres a panel on it
 * and fills the panel through the label, button and mark helpers. A button carries the caller's
 * action struct as its user pointer and the entry or row index as its tag, so a tap comes back
 * through on_entry, on_confirm or on_cancel. Nothing here keeps state; a new selection needs a new
 * tree.
 */
#include "app/shell_views.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "app/launcher_controller.h"
#include "app/launcher_text.h"
#include "app/save_picker.h"

namespace {

constexpr host_color k_gold = {0.86, 0.7, 0.38, 1};
constexpr host_color k_text = {1, 0.96, 0.92, 1};
constexpr host_color k_dim_text = {0.78, 0.76, 0.74, 1};

// A callback left null makes the tap do nothing. The tag is the index the builder gave the button,
// so it counts in the caller's list, not in the rows on screen.
void on_entry(void* user, host_view* v) {
    const shell_view_actions* a = static_cast<const shell_view_actions*>(user);
    if (a->entry) a->entry(a->user, v->tag);
}
void on_confirm(void* user, host_view*) {
    const shell_view_actions* a = static_cast<const shell_view_actions*>(user);
    if (a->confirm) a->confirm(a->user);
}
void on_cancel(void* user, host_view*) {
    const shell_view_actions* a = static_cast<const shell_view_actions*>(user);
    if (a->cancel) a->cancel(a->user);
}

host_view* label(host_view* parent, const std::string& text, host_rect frame, double size, bool bold,
                 host_color colour, host_text_align align = HOST_TEXT_LEFT) {
    host_view* l = host_label_create(text.c_str(), size, bold);
    host_view_set_frame(l, frame);
    l->text_color = colour;
    l->text_align = align;
    l->min_scale = 0.6;
    host_view_add(parent, l);
    return l;
}

host_view* button(host_view* parent, const std::string& text, host_rect frame, void (*action)(void*, host_view*),
                  const shell_view_actions* a, long tag) {
    host_view* b = host_button_create(text.c_str(), action, const_cast<shell_view_actions*>(a));
    host_view_set_frame(b, frame);
    b->tag = tag;
    b->font_size = 15;
    b->text_color = {1, 1, 1, 0.95};
    b->corner_radius = 8;
    host_view_add(parent, b);
    return b;
}

// A full-size view, tinted, that takes every touch not taken above it.
host_view* shield(double width, double height, host_color tint) {
    host_view* s = host_view_create({0, 0, width, height});
    s->background = tint;
    host_view_handlers h{};
    // Touches that land on the shield stop there.
    h.began = [](void*, host_view*, const host_touch_set*) {};
    h.ended = [](void*, host_view*, const host_touch_set*) {};
    h.moved = [](void*, host_view*, const host_touch_set*) {};
    h.cancelled = [](void*, host_view*, const host_touch_set*) {};
    host_view_set_handlers(s, h);
    return s;
}

host_view* panel(host_view* parent, host_rect frame) {
    host_view* p = host_view_create(frame);
    p->background = {0.1, 0.09, 0.125, 0.98};
    p->corner_radius = 16;
    p->border_width = 1.6;
    p->border_color = {0.71, 0.51, 0.25, 0.75};
    host_view_add(parent, p);
    return p;
}

// Call it after button(), whose corner radius of 8 it replaces with 10.
void mark(host_view* v, bool selected) {
    v->background = selected ? host_color{0.36, 0.11, 0.18, 0.96} : host_color{0.12, 0.12, 0.16, 0.92};
    v->border_width = 1.5;
    v->border_color = selected ? k_gold : host_color{1, 1, 1, 0.08};
    v->corner_radius = 10;
}

}  // namespace

host_view* quick_menu_view(const quick_menu& menu, double width, double height, const shell_view_actions* a) {
    host_view* root = shield(width, height, {0, 0, 0, 0.35});
    const double row = 38, gap = 6;
    const size_t n = menu.entries.size();
    const double w = std::fmin(380, std::fmax(width - 40, 120));
    // Six entries need 52 + 6 * 44 + 12 = 328. The last row then starts at 50 + 5 * 44 + 6 = 276
    // and ends at 314, inside the panel.
    const double h = std::fmin(52 + n * (row + gap) + 12, height - 20);
    host_view* p = panel(root, {(width - w) / 2, (height - h) / 2, w, h});
    label(p, menu.title, {0, 10, w, 32}, 15, true, k_gold, HOST_TEXT_CENTRE);
    for (size_t i = 0; i < n; i++) {
        // Close, the last entry, stands apart.
        const double y = 50 + i * (row + gap) + (i + 1 == n ? 6 : 0);
        host_view* b = button(p, menu.entries[i], {12, y, w - 24, row}, on_entry, a, (long)i);
        mark(b, i == menu.selected);
        if (i + 1 == n) b->bold = true;
    }
    return root;
}

host_view* save_picker_view(const TelvoroSavePickerController& picker, double width, double height,
                            const shell_view_actions* a) {
    host_view* root = shield(width, height, {0.04, 0.045, 0.07, 0.86});
    const double w = std::fmin(720, width * 0.9), h = std::fmin(430, height * 0.88);
    host_view* p = panel(root, {(width - w) / 2, (height - h) / 2, w, h});
    label(p, picker.title(), {24, 18, w * 0.6, 30}, 24, true, k_text);
    label(p, "Telvoro: Vandrell", {24, 50, w * 0.6, 18}, 13, false, {0.76, 0.74, 0.72, 1});
    label(p, picker.counter(), {w - 24 - 140, 50, 140, 18}, 15, true, k_gold, HOST_TEXT_RIGHT);
    host_view* divider = host_view_create({24, 78, w - 48, 1});
    divider->background = {0.54, 0.49, 0.3, 0.55};
    host_view_add(p, divider);

    // Room is kept below the list for the 38-high buttons, their margin of 16 and a gap of 14. At
    // h = 430 the list runs from 90 to 362.
    const double list_top = 90, list_bottom = h - 16 - 38 - 14;
    const double list_w = w * 0.56, card_h = 60;
    const auto& rows = picker.models();
    const long n = (long)rows.size(), sel = picker.selectedIndex();
    // At least one row shows, however low the window is. A list 272 high fits 4 cards of 60.
    const long fit = std::max(1L, (long)((list_bottom - list_top) / card_h));
    // Keeps the selected row near the middle until an end of the list is reached. With 10 rows and
    // 4 fitting, row 5 shows 3 to 6 and row 9 shows 6 to 9. The n <= fit case comes first because
    // std::clamp needs its upper bound not below the lower.
    const long first = n <= fit ? 0 : std::clamp(sel - fit / 2, 0L, n - fit);
    for (long i = first; i < n && i < first + fit; i++) {
        const double y = list_top + (i - first) * card_h;
        host_view* card = button(p, "", {24, y + 4, list_w, card_h - 8}, on_entry, a, i);
        mark(card, i == sel);
        const TelvoroSaveSlotModel& m = rows[(size_t)i];
        // With a badge the title gives up 44 points and ends at list_w - 58, 10 short of the
        // badge.
        label(card, m.titleText, {14, 6, list_w - 28 - (m.badge.empty() ? 0 : 44), 22}, 17, true,
              {1, 0.95, 0.91, 1});
        label(card, m.metaLine, {14, 28, list_w - 28, 18}, 12.5, false, k_dim_text);
        if (!m.badge.empty()) {
            host_view* badge = label(card, m.badge, {list_w - 12 - 36, 8, 36, 20}, 11, true, {0.91, 0.83, 0.65, 1},
                                     HOST_TEXT_CENTRE);
            badge->background = {0.18, 0.15, 0.17, 0.95};
            badge->corner_radius = 6;
            badge->border_width = 1;
            badge->border_color = {0.57, 0.51, 0.35, 0.75};
        }
    }

    const double px = 24 + list_w + 16, pw = w - 24 - px;
    host_view* preview = host_view_create({px, list_top + 4, pw, list_bottom - list_top - 4});
    preview->background = {0.08, 0.085, 0.115, 0.96};
    preview->corner_radius = 12;
    preview->border_width = 1;
    preview->border_color = {1, 1, 1, 0.1};
    host_view_add(p, preview);
    const std::string& image = picker.previewImage();
    // Only a name with the 7-character prefix "symbol:" gets an icon, made from the rest of the
    // name; otherwise the space stays empty and the text below keeps its place.
    if (image.rfind("symbol:", 0) == 0) {
        host_view* icon = host_image_view_create(image.c_str() + 7, 40);
        host_view_set_frame(icon, {14, 14, pw - 28, 110});
        icon->tint = {0.86, 0.7, 0.38, 0.9};
        host_view_add(preview, icon);
    }
    label(preview, picker.previewTitle(), {14, 134, pw - 28, 22}, 16, true, k_text);
    const std::string& details = picker.previewDetails();
    double y = 160;
    // One label per line of text. An empty text or a trailing newline gives one blank label, since
    // `at` may equal the size. Lines stop at the preview's foot: at h = 430 it is 268 high, so y
    // runs 160, 178 and so on to 250, six lines.
    for (size_t at = 0; at <= details.size() && y < list_bottom - list_top - 20;) {
        size_t end = details.find('\n', at);
        if (end == std::string::npos) end = details.size();
        label(preview, details.substr(at, end - at), {14, y, pw - 28, 17}, 12.5, false, k_dim_text);
        y += 18;
        at = end + 1;
    }

    const bool is_save = picker.isSave();
    host_view* cancel = button(p, L("Cancel", "Cancelar"), {w - 24 - 118, h - 16 - 38, 118, 38}, on_cancel, a, 0);
    cancel->background = {0.16, 0.17, 0.22, 1};
    cancel->border_width = 1;
    cancel->border_color = {1, 1, 1, 0.16};
    host_view* confirm =
        button(p, is_save ? L("Save", "Guardar") : L("Load", "Cargar"), {w - 24 - 118 - 10 - 124, h - 16 - 38, 124, 38}, on_confirm, a, 0);
    confirm->bold = true;
    confirm->background = {0.76, 0.16, 0.22, picker.confirmEnabled() ? 1.0 : 0.45};
    confirm->border_width = 1;
    confirm->border_color = {0.86, 0.7, 0.38, 0.9};
    // Set together with the fainter background above, so a button that looks disabled also takes
    // no tap.
    confirm->user_interaction = picker.confirmEnabled();
    return root;
}
