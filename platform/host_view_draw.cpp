// The view tree's renderer: see host_view_draw.h.
//
// Shapes are flattened into polygons in canvas pixels and rasterised by
// signed-area accumulation: each edge adds, to the cells it crosses, the
// area it covers towards the right; a running sum along a row then gives
// the winding coverage of each pixel, exact for straight edges, and its
// magnitude (clamped to 1) is the non-zero rule with anti-aliasing. A
// stroke is the union of one quadrilateral per segment and a disc at each
// joint, all of one orientation so that they add up.
#include "platform/host_view_draw.h"

#define STBTT_STATIC
#define STB_TRUETYPE_IMPLEMENTATION
#include <stb_truetype.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

struct pt {
    double x, y;
};
using polygon = std::vector<pt>;

// Order matters because n acts first. With m moving x by 10 and n doubling it, 3 becomes 16;
// swapped, it becomes 26.
host_transform compose(const host_transform& m, const host_transform& n) {
    // m after n.
    return {m.a * n.a + m.c * n.b, m.b * n.a + m.d * n.b, m.a * n.c + m.c * n.d,
            m.b * n.c + m.d * n.d, m.a * n.tx + m.c * n.ty + m.tx, m.b * n.tx + m.d * n.ty + m.ty};
}

host_transform translate(double x, double y) { return {1, 0, 0, 1, x, y}; }

// A view's coordinates into its superview's.
host_transform to_super(const host_view* v) {
    // The bounds' centre goes to the origin first, so the view's transform pivots about it, and
    // the result is then placed at center. With bounds 100 by 40 at the origin, a scale of 0.5 and
    // center (50, 50), the corner (0, 0) goes to (-50, -20), (-25, -10) and at last (25, 40).
    const double cx = v->bounds.x + v->bounds.w / 2, cy = v->bounds.y + v->bounds.h / 2;
    return compose(translate(v->center.x, v->center.y), compose(v->transform, translate(-cx, -cy)));
}

pt apply(const host_transform& m, double x, double y) { return {m.a * x + m.c * y + m.tx, m.b * x + m.d * y + m.ty}; }

// How much the transform scales lengths (the root of its determinant).
double length_scale(const host_transform& m) { return std::sqrt(std::fabs(m.a * m.d - m.b * m.c)); }

// --- Flattening ------------------------------------------------------------------

void oval(polygon* out, const host_transform& m, host_rect r, int steps) {
    // The angle stops one step short of a full turn, so the first point is not repeated; whoever
    // reads the polygon joins the last point to the first.
    const double cx = r.x + r.w / 2, cy = r.y + r.h / 2;
    for (int i = 0; i < steps; i++) {
        const double a = 2 * M_PI * i / steps;
        out->push_back(apply(m, cx + r.w / 2 * std::cos(a), cy + r.h / 2 * std::sin(a)));
    }
}

void rounded_rect(polygon* out, const host_transform& m, host_rect r, double radius) {
    // The radius is capped at half the shorter side, so that opposite corners cannot overlap: 50
    // asked of a 100 by 20 rect becomes 10. A negative radius becomes 0 and takes the four-point
    // branch.
    radius = std::fmax(0, std::fmin(radius, std::fmin(r.w, r.h) / 2));
    if (radius <= 0) {
        out->push_back(apply(m, r.x, r.y));
        out->push_back(apply(m, r.x + r.w, r.y));
        out->push_back(apply(m, r.x + r.w, r.y + r.h));
        out->push_back(apply(m, r.x, r.y + r.h));
        return;
    }
    const int steps = 8;
    // Each row is a corner's centre and the angle its quarter arc starts at, from the top right
    // round through bottom right and bottom left. The straight sides are not stored: they are the
    // edges between the end of one arc and the start of the next, and the last one comes from
    // closing the polygon.
    const double corners[4][3] = {{r.x + r.w - radius, r.y + radius, -M_PI / 2},
                                  {r.x + r.w - radius, r.y + r.h - radius, 0},
                                  {r.x + radius, r.y + r.h - radius, M_PI / 2},
                                  {r.x + radius, r.y + radius, M_PI}};
    for (const auto& c : corners)
        for (int i = 0; i <= steps; i++) {
            const double a = c[2] + M_PI / 2 * i / steps;
            out->push_back(apply(m, c[0] + radius * std::cos(a), c[1] + radius * std::sin(a)));
        }
}

// The two vectors run in parallel: closed[i] belongs to parts[i]. The flag matters to strokes
// alone, since paint joins the last point to the first for a fill either way.
struct flat_path {
    std::vector<polygon> parts;
    std::vector<bool> closed;
};

// The path in canvas pixels: each sub-path a polygon, quadratic curves in
// short steps.
flat_path flatten(const host_path& p, const host_transform& m) {
    flat_path f;
    polygon cur;
    bool open = false;
    pt last{0, 0}, start{0, 0};
    // Ends the sub-path in progress. A lone point, such as a move followed by another move, has no
    // edge and is dropped, so each stored part has at least two points.
    auto finish = [&](bool closed) {
        if (cur.size() > 1) {
            f.parts.push_back(cur);
            f.closed.push_back(closed);
        }
        cur.clear();
        open = false;
    };
    for (int i = 0; i < p.count; i++) {
        const host_path_cmd& c = p.cmd[i];
        switch (c.op) {
        case HOST_PATH_MOVE:
            finish(false);
            last = start = {c.p[0].x, c.p[0].y};
            cur.push_back(apply(m, last.x, last.y));
            open = true;
            break;
        case HOST_PATH_LINE:
            // No sub-path is open after a close, an oval or a rounded rect, or at the start of the
            // path. The line then begins at the last current point, which is (0, 0) if nothing has
            // set it.
            if (!open) {
                cur.push_back(apply(m, last.x, last.y));
                open = true;
            }
            last = {c.p[0].x, c.p[0].y};
            cur.push_back(apply(m, last.x, last.y));
            break;
        case HOST_PATH_QUAD: {
            if (!open) {
                cur.push_back(apply(m, last.x, last.y));
                open = true;
            }
            const int steps = 12;
            // k starts at 1 because the curve's start is already in cur. last must keep that start
            // for the whole loop, so it moves to the end point only afterwards. Halfway, at t =
            // 0.5, the start, control and end points weigh 0.25, 0.5 and 0.25.
            for (int k = 1; k <= steps; k++) {
                const double t = (double)k / steps, u = 1 - t;
                const double x = u * u * last.x + 2 * u * t * c.p[0].x + t * t * c.p[1].x;
                const double y = u * u * last.y + 2 * u * t * c.p[0].y + t * t * c.p[1].y;
                cur.push_back(apply(m, x, y));
            }
            last = {c.p[1].x, c.p[1].y};
            break;
        }
        case HOST_PATH_CLOSE:
            finish(true);
            // As the current point returns to the sub-path's start, a line that follows without a
            // move sets out from there.
            last = start;
            break;
        case HOST_PATH_OVAL:
            // A polyline in progress is stored as an open part first; otherwise the oval's points
            // would be joined on to it. last is left alone, so a later line goes on from the point
            // before the oval.
            finish(false);
            oval(&cur, m, c.rect, 48);
            finish(true);
            break;
        case HOST_PATH_ROUNDED_RECT:
            finish(false);
            rounded_rect(&cur, m, c.rect, c.radius);
            finish(true);
            break;
        }
    }
    finish(false);
    return f;
}

// --- Coverage ----------------------------------------------------------------------

// A coverage mask over a box of the canvas.
struct mask {
    // acc holds changes in coverage from one cell to the next, not coverage itself. The two spare
    // cells take what an edge at the right side writes: with x clamped to w, accumulate_line
    // touches row[w] and row[w + 1], which the painting loops never read.
    int x0 = 0, y0 = 0, w = 0, h = 0;
    std::vector<float> acc;  // (w + 2) per row
};

void accumulate_line(mask& mk, pt a, pt b) {
    double x0 = a.x - mk.x0, y0 = a.y - mk.y0, x1 = b.x - mk.x0, y1 = b.y - mk.y0;
    // A horizontal edge spans no height and so adds nothing; leaving here also keeps the division
    // for dxdy away from zero.
    if (y0 == y1) return;
    // Edges are walked downwards, and dir keeps the original direction. The two sides of a shape
    // run in opposite directions, so their amounts cancel and the running sum returns to 0 past
    // the shape.
    double dir = 1;
    if (y0 > y1) {
        std::swap(x0, x1);
        std::swap(y0, y1);
        dir = -1;
    }
    const int stride = mk.w + 2;
    // Left of the box the edge counts at its left side; right of it, nowhere.
    auto clamp_x = [&](double x) { return std::clamp(x, 0.0, (double)mk.w); };
    const double dxdy = (x1 - x0) / (y1 - y0);
    double x = x0;
    // For an edge that starts above the box, x moves along the slope to where the edge crosses the
    // top row. Without that step the visible part would be shifted sideways.
    if (y0 < 0) {
        x -= y0 * dxdy;
        y0 = 0;
    }
    if (y1 > mk.h) y1 = mk.h;
    if (y0 >= y1) return;
    for (int y = (int)std::floor(y0); y < (int)std::ceil(y1) && y < mk.h; y++) {
        float* row = &mk.acc[(size_t)y * stride];
        // The height of the edge within this row, at most 1; the first and last rows usually get a
        // fraction. Whatever branch follows, the amounts written to the row add up to d.
        const double dy = std::min(y + 1.0, y1) - std::max((double)y, y0);
        const double xnext = x + dxdy * dy;
        const double d = dy * dir;
        double xa = clamp_x(std::min(x, xnext)), xb = clamp_x(std::max(x, xnext));
        const double xa_floor = std::floor(xa);
        const int xai = (int)xa_floor;
        const int xbi = (int)std::ceil(xb);
        // The edge stays within one cell. xmf is its mean distance from the cell's left side; the
        // area to its right goes into this cell and the rest into the next. A downward vertical
        // edge at x = 2.25 over a full row writes 0.75 to cell 2 and 0.25 to cell 3, so the
        // running sum is 0.75 and then 1.
        if (xbi <= xai + 1) {
            const double xmf = 0.5 * (xa + xb) - xa_floor;
            row[xai] += (float)(d - d * xmf);
            row[xai + 1] += (float)(d * xmf);
        } else {
            // The edge crosses several cells, so xb exceeds xa and the division is sound. a0 and
            // am are the triangles in the first and last cells. From x = 0 to 2 over one full row,
            // s is 0.5 and the cells get 0.25, 0.5 and 0.25, which sum to 0.25, 0.75 and 1.
            const double s = 1 / (xb - xa);
            const double xaf = xa - xa_floor;
            const double a0 = 0.5 * s * (1 - xaf) * (1 - xaf);
            const double xbf = xb - xbi + 1;
            const double am = 0.5 * s * xbf * xbf;
            row[xai] += (float)(d * a0);
            if (xbi == xai + 2) {
                row[xai + 1] += (float)(d * (1 - a0 - am));
            } else {
                // With three or more cells, a1 is the coverage reached in the second one; each
                // cell between then gains the same s, and the last but one takes what is left
                // before am. From x = 0 to 3 the cells get 1/6, 1/3, 1/3 and 1/6.
                const double a1 = s * (1.5 - xaf);
                row[xai + 1] += (float)(d * (a1 - a0));
                for (int xi = xai + 2; xi < xbi - 1; xi++) row[xi] += (float)(d * s);
                const double a2 = a1 + (xbi - xai - 3) * s;
                row[xbi - 1] += (float)(d * (1 - a2 - am));
            }
            row[xbi] += (float)(d * am);
        }
        x = xnext;
    }
}

// The box the polygons cover, within the canvas and the clip.
bool box_of(const std::vector<polygon>& polys, const host_canvas* c, mask* mk) {
    double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    for (const polygon& p : polys)
        for (const pt& q : p) {
            x0 = std::fmin(x0, q.x);
            y0 = std::fmin(y0, q.y);
            x1 = std::fmax(x1, q.x);
            y1 = std::fmax(y1, q.y);
        }
    // Rounding outwards keeps pixels that are only partly covered. The limits to the canvas also
    // keep the painting loops inside rgba, as they do no bounds check of their own.
    const int bx0 = std::max(0, (int)std::floor(x0)), by0 = std::max(0, (int)std::floor(y0));
    const int bx1 = std::min((int)c->width, (int)std::ceil(x1)), by1 = std::min((int)c->height, (int)std::ceil(y1));
    // False means that nothing falls on the canvas; the mask is then left as it was and must not
    // be used.
    if (!(bx1 > bx0 && by1 > by0)) return false;
    mk->x0 = bx0;
    mk->y0 = by0;
    mk->w = bx1 - bx0;
    mk->h = by1 - by0;
    mk->acc.assign((size_t)(mk->w + 2) * mk->h, 0.0f);
    return true;
}

// Paints the polygons' non-zero coverage in colour (straight, times alpha).
void paint(const std::vector<polygon>& polys, host_color col, double alpha, host_canvas* c) {
    const double a = std::fmax(0, std::fmin(1, col.a * alpha));
    if (a <= 0 || polys.empty()) return;
    // All the polygons share one mask, so where the pieces of a stroke overlap the coverage is
    // clamped and blended once. Painted one by one, a translucent stroke would show darker patches
    // at its joints.
    mask mk;
    if (!box_of(polys, c, &mk)) return;
    for (const polygon& p : polys)
        for (size_t i = 0; i < p.size(); i++) accumulate_line(mk, p[i], p[(i + 1) % p.size()]);
    const int stride = mk.w + 2;
    auto unit = [](double v) { return (float)std::clamp(v, 0.0, 1.0); };
    const float r = unit(col.r) * 255, g = unit(col.g) * 255, b = unit(col.b) * 255;
    for (int y = 0; y < mk.h; y++) {
        const float* row = &mk.acc[(size_t)y * stride];
        uint8_t* dst = &c->rgba[(((size_t)(mk.y0 + y)) * c->width + mk.x0) * 4];
        float sum = 0;
        for (int x = 0; x < mk.w; x++, dst += 4) {
            sum += row[x];
            const float cov = std::min(1.0f, sum < 0 ? -sum : sum);
            // Float sums may leave a tiny remainder where edges should cancel, and this threshold
            // keeps it from tinting pixels outside the shape.
            if (cov <= 0.002f) continue;
            // The canvas holds colours already multiplied by their alpha, so the source is
            // weighted by sa and the old value by what remains. White at half coverage on an empty
            // pixel gives 128 in all four channels.
            const float sa = (float)a * cov, keep = 1 - sa;
            // Every value is at least 0: + 0.5 and truncation round it.
            dst[0] = (uint8_t)(r * sa + dst[0] * keep + 0.5f);
            dst[1] = (uint8_t)(g * sa + dst[1] * keep + 0.5f);
            dst[2] = (uint8_t)(b * sa + dst[2] * keep + 0.5f);
            dst[3] = (uint8_t)(255 * sa + dst[3] * keep + 0.5f);
        }
    }
}

// The shoelace sum, positive for points that run clockwise on the canvas, where y grows downwards:
// (0, 0), (1, 0), (1, 1), (0, 1) gives 1.
double signed_area(const polygon& p) {
    double s = 0;
    for (size_t i = 0; i < p.size(); i++) {
        const pt& a = p[i];
        const pt& b = p[(i + 1) % p.size()];
        s += a.x * b.y - b.x * a.y;
    }
    return s / 2;
}

// Overlapping polygons of opposite orientation would cancel to 0 in the mask and leave holes. This
// matters for strokes: the quadrilaterals of stroke_polyline are listed in negative order, while
// the points of disc run in positive order.
void add_positive(std::vector<polygon>* out, polygon p) {
    if (signed_area(p) < 0) std::reverse(p.begin(), p.end());
    out->push_back(std::move(p));
}

void disc(std::vector<polygon>* out, pt c, double r) {
    polygon p;
    // r is in pixels, so small discs make do with 8 corners; a stroke can produce one disc per
    // joint.
    const int steps = r < 2 ? 8 : 16;
    for (int i = 0; i < steps; i++) {
        const double a = 2 * M_PI * i / steps;
        p.push_back({c.x + r * std::cos(a), c.y + r * std::sin(a)});
    }
    add_positive(out, std::move(p));
}

// The outline of a polyline of half-width hw: a quadrilateral per segment,
// discs at the joints (and at the ends for round caps).
void stroke_polyline(const polygon& line, bool closed, double hw, bool round_cap, std::vector<polygon>* out) {
    const size_t n = line.size();
    // An open line has one segment fewer than points, so line must not be empty: n is unsigned and
    // n - 1 would wrap round.
    const size_t segments = closed ? n : n - 1;
    for (size_t i = 0; i < segments; i++) {
        const pt a = line[i], b = line[(i + 1) % n];
        const double dx = b.x - a.x, dy = b.y - a.y, len = std::sqrt(dx * dx + dy * dy);
        // Repeated points occur, for instance where two arcs of a rounded rect meet when the
        // radius is half a side. Such a segment has no direction, and its normal would divide by
        // zero.
        if (len <= 1e-9) continue;
        const double nx = -dy / len * hw, ny = dx / len * hw;
        add_positive(out, {{a.x + nx, a.y + ny}, {b.x + nx, b.y + ny}, {b.x - nx, b.y - ny}, {a.x - nx, a.y - ny}});
    }
    // A disc at each joint that turns enough to leave a gap between its two
    // quadrilaterals (the flattened curves' joints turn by a few degrees).
    for (size_t i = 0; i < n; i++) {
        const bool end = !closed && (i == 0 || i == n - 1);
        if (end) {
            if (round_cap) disc(out, line[i], hw);
            continue;
        }
        // Adding n before subtracting 1 keeps the unsigned index from wrapping at i = 0, where a
        // closed line's previous point is its last.
        const pt a = line[(i + n - 1) % n], b = line[i], c = line[(i + 1) % n];
        const double ux = b.x - a.x, uy = b.y - a.y, vx = c.x - b.x, vy = c.y - b.y;
        // For a turn by an angle, cross is its sine and dot its cosine, each times both lengths.
        // Comparing squares avoids the roots. A right angle has dot 0 and the largest possible
        // cross, so it gets a disc and the corner comes out round.
        const double cross = ux * vy - uy * vx, dot = ux * vx + uy * vy;
        // sin of the turn above 0.2 (about 12 degrees), or a turn back.
        if (dot < 0 || cross * cross > 0.04 * (ux * ux + uy * uy) * (vx * vx + vy * vy)) disc(out, b, hw);
    }
}

// Pieces of a polyline that the dash pattern (lengths in pixels) keeps.
std::vector<polygon> dashed(const polygon& line, bool closed, const double* dash, int count) {
    std::vector<polygon> out;
    double total = 0;
    for (int i = 0; i < count; i++) total += dash[i];
    // A pattern without length would never use up a segment in the loop below, so the line is
    // returned whole.
    if (total <= 0) return {line};
    polygon cur;
    int k = 0;
    // left is what remains of the current dash or gap, and it carries over from segment to
    // segment, so the pattern runs on round corners. A pattern of 4, 2 on a line of length 10
    // keeps 0 to 4 and 6 to 10.
    double left = dash[0];
    bool on = true;
    const size_t n = line.size();
    const size_t segments = closed ? n : n - 1;
    for (size_t i = 0; i < segments; i++) {
        pt a = line[i];
        const pt b = line[(i + 1) % n];
        double len = std::hypot(b.x - a.x, b.y - a.y);
        if (on && cur.empty()) cur.push_back(a);
        while (len > left) {
            const double t = left / len;
            const pt cut{a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t};
            if (on) {
                cur.push_back(cut);
                out.push_back(cur);
                cur.clear();
            } else {
                // The end of a gap is the first point of the next dash.
                cur.push_back(cut);
            }
            on = !on;
            len -= left;
            a = cut;
            // on flips apart from k, so with an odd count the lengths swap roles on each round: 3,
            // 1, 2 gives dash 3, gap 1, dash 2, gap 3, dash 1, gap 2.
            k = (k + 1) % count;
            left = dash[k];
        }
        left -= len;
        if (on) cur.push_back(b);
    }
    if (on && cur.size() > 1) out.push_back(cur);
    return out;
}

// --- Text --------------------------------------------------------------------------

struct font {
    // info keeps a pointer into bytes, so the vector must stay unchanged for as long as the font
    // is in use.
    std::vector<uint8_t> bytes;
    stbtt_fontinfo info;
    bool ok = false;
};

// The result is never null: a file that is missing, cut short or not a font leaves ok false, and
// info may be used only when ok is true.
font* load_font(const char* path) {
    font* f = new font;
    FILE* fp = fopen(path, "rb");
    if (fp) {
        fseek(fp, 0, SEEK_END);
        const long n = ftell(fp);
        fseek(fp, 0, SEEK_SET);
        if (n > 0) {
            f->bytes.resize((size_t)n);
            f->ok = fread(f->bytes.data(), 1, (size_t)n, fp) == (size_t)n;
        }
        fclose(fp);
    }
    if (f->ok) {
        const int off = stbtt_GetFontOffsetForIndex(f->bytes.data(), 0);
        f->ok = off >= 0 && stbtt_InitFont(&f->info, f->bytes.data(), off);
    }
    return f;
}

font* font_of(bool bold) {
    // Both faces load once, on the first call, and stay for the life of the process. Without the
    // bold file both slots share the regular font, so nobody may free either of them.
    static std::once_flag once;
    static font* s_fonts[2];
    std::call_once(once, [] {
        s_fonts[0] = load_font("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
        s_fonts[1] = load_font("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf");
        if (!s_fonts[1]->ok) s_fonts[1] = s_fonts[0];
        if (!s_fonts[0]->ok) fprintf(stderr, "[view] DejaVu Sans not found: texts are not drawn\n");
    });
    return s_fonts[bold ? 1 : 0];
}

// The next code point of UTF-8 text; a bad byte counts as U+FFFD.
uint32_t next_code(const char*& s) {
    // Moves s past what it reads. The caller must have checked that *s is not the terminator, or s
    // would step beyond the end of the text.
    const uint8_t c = (uint8_t)*s++;
    if (c < 0x80) return c;
    int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
    if (more < 0) return 0xFFFD;
    // The mask keeps the lead byte's payload, 0x1F for one following byte and 0x0F for two. C3 A9
    // gives 3, then 3 * 64 + 0x29 = 0xE9.
    uint32_t cp = c & (0x3F >> more);
    for (int i = 0; i < more; i++) {
        // The offending byte is not consumed, so the next call reads it afresh. The terminator
        // fails this test too, which stops a sequence cut off at the end of the text.
        if (((uint8_t)*s & 0xC0) != 0x80) return 0xFFFD;
        cp = cp << 6 | ((uint8_t)*s++ & 0x3F);
    }
    return cp;
}

// Adds up advances alone, without kerning, exactly as draw_text moves its pen, so the alignment
// worked out from this width holds. f must have loaded.
double text_width(const font* f, const char* text, double px) {
    const float scale = stbtt_ScaleForPixelHeight(&f->info, (float)px);
    double w = 0;
    for (const char* s = text; *s;) {
        int advance = 0, lsb = 0;
        stbtt_GetCodepointHMetrics(&f->info, (int)next_code(s), &advance, &lsb);
        w += advance * scale;
    }
    return w;
}

// Draws text from x with its glyphs' extent centred on the line at y, in
// pixels.
void draw_text(const font* f, const char* text, double px, double x, double y, host_color col, double alpha,
               host_canvas* c) {
    const float scale = stbtt_ScaleForPixelHeight(&f->info, (float)px);
    int ascent = 0, descent = 0, gap = 0;
    stbtt_GetFontVMetrics(&f->info, &ascent, &descent, &gap);
    // descent is negative in stb_truetype and y grows downwards. With a scaled ascent of 12 and
    // descent of -4 the baseline lies at y + 4, and the extent runs from y - 8 to y + 8.
    const double baseline = y + (ascent + descent) * scale / 2;
    const double a = std::fmax(0, std::fmin(1, col.a * alpha));
    double pen = x;
    for (const char* s = text; *s;) {
        const int cp = (int)next_code(s);
        int advance = 0, lsb = 0;
        stbtt_GetCodepointHMetrics(&f->info, cp, &advance, &lsb);
        // The rasteriser gets the fractions of the position and gx and gy the whole pixels;
        // rounding the pen instead would make the letter spacing uneven.
        const float sub_x = (float)(pen - std::floor(pen)), sub_y = (float)(baseline - std::floor(baseline));
        int w = 0, h = 0, ox = 0, oy = 0;
        unsigned char* bm =
            stbtt_GetCodepointBitmapSubpixel(&f->info, scale, scale, sub_x, sub_y, cp, &w, &h, &ox, &oy);
        const int gx = (int)std::floor(pen) + ox, gy = (int)std::floor(baseline) + oy;
        // A glyph with no outline, such as a space, has no bitmap: the loop is skipped but the pen
        // still advances.
        for (int j = 0; bm && j < h; j++) {
            const int yy = gy + j;
            if (yy < 0 || yy >= (int)c->height) continue;
            for (int i = 0; i < w; i++) {
                const int xx = gx + i;
                if (xx < 0 || xx >= (int)c->width || !bm[j * w + i]) continue;
                uint8_t* d = &c->rgba[((size_t)yy * c->width + xx) * 4];
                const double sa = a * bm[j * w + i] / 255.0, keep = 1 - sa;
                d[0] = (uint8_t)std::lround(col.r * 255 * sa + d[0] * keep);
                d[1] = (uint8_t)std::lround(col.g * 255 * sa + d[1] * keep);
                d[2] = (uint8_t)std::lround(col.b * 255 * sa + d[2] * keep);
                d[3] = (uint8_t)std::lround(255 * sa + d[3] * keep);
            }
        }
        if (bm) stbtt_FreeBitmap(bm, nullptr);
        pen += advance * scale;
    }
}

// The symbols the controls use, as DejaVu's characters.
const char* symbol_text(const char* name) {
    // An unknown name gives null, and draw_view then draws nothing for the symbol.
    if (strcmp(name, "gearshape.fill") == 0) return "\xE2\x9A\x99";  // U+2699 gear
    if (strcmp(name, "tray") == 0 || strcmp(name, "internaldrive") == 0) return "\xE2\x96\xA4";  // U+25A4
    if (strcmp(name, "plus.rectangle.on.folder") == 0) return "+";
    return nullptr;
}

// --- Views -------------------------------------------------------------------------

void gradient(const host_layer* l, const host_transform& m, double alpha, host_canvas* c) {
    if (l->color_count < 1) return;
    // The layer's box in canvas pixels, clipped to its rounded corners.
    polygon clip;
    rounded_rect(&clip, m, {l->frame.x, l->frame.y, l->frame.w, l->frame.h}, l->corner_radius);
    mask mk;
    std::vector<polygon> polys{clip};
    if (!box_of(polys, c, &mk)) return;
    // The closing edge from the last point to the first. Without it the running sums would not
    // return to 0 on the rows it spans.
    accumulate_line(mk, clip.back(), clip.front());
    for (size_t i = 0; i + 1 < clip.size(); i++) accumulate_line(mk, clip[i], clip[i + 1]);
    // o is the frame's origin in pixels. Below, u and v are the pixel centre's distance from it as
    // fractions of the frame, the unit in which start and end are given.
    const pt o = apply(m, l->frame.x, l->frame.y);
    const double sx = length_scale(m) * l->frame.w, sy = length_scale(m) * l->frame.h;
    const int stride = mk.w + 2;
    for (int y = 0; y < mk.h; y++) {
        float sum = 0;
        for (int x = 0; x < mk.w; x++) {
            sum += mk.acc[(size_t)y * stride + x];
            const double cov = std::min(1.0f, sum < 0 ? -sum : sum);
            if (cov <= 0.002) continue;
            // Where the pixel lies between the start (0) and the end (1).
            const double u = (mk.x0 + x + 0.5 - o.x) / sx, v = (mk.y0 + y + 0.5 - o.y) / sy;
            double t;
            if (l->radial) {
                // start is the centre, and end sets a horizontal and a vertical radius, so t
                // reaches 1 on an ellipse. A direction with radius 0 is left out of the distance.
                const double rx = l->end.x - l->start.x, ry = l->end.y - l->start.y;
                const double du = rx ? (u - l->start.x) / rx : 0, dv = ry ? (v - l->start.y) / ry : 0;
                t = std::sqrt(du * du + dv * dv);
            } else {
                // The pixel is projected on to the line from start to end; if the two coincide,
                // the first colour fills the layer.
                const double dx = l->end.x - l->start.x, dy = l->end.y - l->start.y, dd = dx * dx + dy * dy;
                t = dd > 0 ? ((u - l->start.x) * dx + (v - l->start.y) * dy) / dd : 0;
            }
            // The colours are evenly spaced. With three of them, t = 0.75 becomes 1.5, halfway
            // between colors[1] and colors[2]. At t = 1, k is already the last index and k1 is
            // held there too, so nothing past the last colour is read.
            t = std::clamp(t, 0.0, 1.0) * (l->color_count - 1);
            const int k = std::min((int)t, l->color_count - 1);
            const int k1 = std::min(k + 1, l->color_count - 1);
            const double f = t - k;
            const host_color& p = l->colors[k];
            const host_color& q = l->colors[k1];
            const double a = (p.a + (q.a - p.a) * f) * alpha * l->opacity * cov;
            uint8_t* d = &c->rgba[((size_t)(mk.y0 + y) * c->width + mk.x0 + x) * 4];
            const double keep = 1 - a;
            d[0] = (uint8_t)((p.r + (q.r - p.r) * f) * 255 * a + d[0] * keep + 0.5);
            d[1] = (uint8_t)((p.g + (q.g - p.g) * f) * 255 * a + d[1] * keep + 0.5);
            d[2] = (uint8_t)((p.b + (q.b - p.b) * f) * 255 * a + d[2] * keep + 0.5);
            d[3] = (uint8_t)(255 * a + d[3] * keep + 0.5);
        }
    }
}

void draw_view(const host_view* v, const host_transform& parent, double parent_alpha, host_canvas* c) {
    // Returning here leaves out the whole subtree, not just this view.
    if (v->hidden || v->alpha <= 0) return;
    const host_transform m = compose(parent, to_super(v));
    const double alpha = parent_alpha * v->alpha;
    // m stays in points and px adds the canvas scale. host_layer_draw applies that scale itself
    // and so gets m, while gradient expects px; mixing them up would scale twice or not at all.
    const host_transform px = compose(host_transform_scale(c->scale, c->scale), m);
    if (v->background.a > 0) {
        std::vector<polygon> bg(1);
        rounded_rect(&bg[0], px, v->bounds, v->corner_radius);
        paint(bg, v->background, alpha, c);
    }
    if (v->border_width > 0 && v->border_color.a > 0) {
        polygon edge;
        const double inset = v->border_width / 2;
        rounded_rect(&edge, px, host_rect_inset(v->bounds, -inset, -inset), std::fmax(0, v->corner_radius - inset));
        std::vector<polygon> outline;
        stroke_polyline(edge, true, v->border_width * length_scale(px) / 2, false, &outline);
        paint(outline, v->border_color, alpha, c);
    }
    for (int i = 0; i < v->layer_count; i++) {
        const host_layer* l = v->layers[i];
        if (l->hidden || l->opacity <= 0) continue;
        if (l->kind == HOST_LAYER_GRADIENT) gradient(l, px, alpha, c);
        else host_layer_draw(l, m, alpha, c);
    }
    const char* text = v->kind == HOST_VIEW_IMAGE ? symbol_text(v->symbol) : v->text[0] ? v->text : nullptr;
    const font* f = text ? font_of(v->bold || v->kind == HOST_VIEW_IMAGE) : nullptr;
    if (f && f->ok) {
        // The transform gives text its size and its anchor point only; the glyphs stay upright in
        // a rotated view.
        const double s = length_scale(px);
        const double size = v->kind == HOST_VIEW_IMAGE ? v->symbol_point_size * 1.3 : v->font_size;
        double pxs = size * s;
        const double room = (v->bounds.w - v->content_insets.left - v->content_insets.right) * s;
        double w = text_width(f, text, pxs);
        if (w > room && room > 0) {
            // Text shrinks to fit but not below min_scale. For 100 pixels of text in a room of 60,
            // a min_scale of 0.5 gives 0.6, while 0.8 wins over 0.6 and the text runs past its
            // room. Width grows in proportion to size, so w is scaled without measuring again.
            const double shrink = std::fmax(v->min_scale, room / w);
            pxs *= shrink;
            w *= shrink;
        }
        // Centred, or from the left inset; centred on the view's height.
        const pt centre = apply(px, v->bounds.x + v->bounds.w / 2, v->bounds.y + v->bounds.h / 2);
        const pt left = apply(px, v->bounds.x + v->content_insets.left, 0);
        const pt right = apply(px, v->bounds.x + v->bounds.w - v->content_insets.right, 0);
        const double x = v->text_align == HOST_TEXT_LEFT    ? left.x
                         : v->text_align == HOST_TEXT_RIGHT ? right.x - w
                                                            : centre.x - w / 2;
        const host_color col = v->kind == HOST_VIEW_IMAGE ? v->tint : v->text_color;
        draw_text(f, text, pxs, x, centre.y, col, alpha, c);
    }
    // Subviews come last, in array order, so they cover this view's own content and later ones
    // cover earlier ones. Nothing clips them to the bounds.
    for (int i = 0; i < v->subview_count; i++) draw_view(v->subviews[i], m, alpha, c);
}

}  // namespace

// Sets the size and clears every pixel to transparent, so it must run before drawing. A scale of 0
// or less counts as 1, and a negative size becomes 0, which leaves rgba empty and makes
// host_view_draw return at once.
void host_canvas_reset(host_canvas* c, double width_points, double height_points, double scale) {
    c->scale = scale > 0 ? scale : 1;
    c->width = (uint32_t)std::max(0L, std::lround(width_points * c->scale));
    c->height = (uint32_t)std::max(0L, std::lround(height_points * c->scale));
    c->rgba.assign((size_t)c->width * c->height * 4, 0);
}

// hidden is not looked at here; draw_view tests it before calling. to_canvas must map to points,
// as the canvas scale is applied inside.
void host_layer_draw(const host_layer* l, const host_transform& to_canvas, double alpha, host_canvas* c) {
    // Path coordinates are the layer's own, from its frame's origin.
    const host_transform m = compose(host_transform_scale(c->scale, c->scale),
                                     compose(to_canvas, translate(l->frame.x, l->frame.y)));
    const flat_path f = flatten(l->path, m);
    if (f.parts.empty()) return;
    const double a = alpha * l->opacity;
    if (l->fill.a > 0) {
        // Parts with two points enclose no area. Open parts are filled as though closed, because
        // paint joins their ends.
        std::vector<polygon> fill;
        for (const polygon& p : f.parts)
            if (p.size() > 2) fill.push_back(p);
        paint(fill, l->fill, a, c);
    }
    if (l->stroke.a > 0 && l->line_width > 0) {
        const double s = length_scale(m);
        // A stroke is at least half a pixel wide, so hairlines stay visible: 0.1 points at scale 2
        // would be 0.2 pixels and is drawn as 0.5.
        const double hw = std::fmax(l->line_width * s, 0.5) / 2;
        std::vector<polygon> outline;
        for (size_t i = 0; i < f.parts.size(); i++) {
            std::vector<polygon> pieces;
            if (l->dash_count > 0) {
                double dash[4];
                // The parts are already in pixels, so the dash lengths are brought to pixels as
                // well.
                for (int k = 0; k < l->dash_count && k < 4; k++) dash[k] = l->dash[k] * s;
                pieces = dashed(f.parts[i], f.closed[i], dash, std::min(l->dash_count, 4));
                // Each dash is an open line with caps of its own; round caps lengthen it by hw at
                // both ends.
                for (const polygon& p : pieces) stroke_polyline(p, false, hw, l->cap == HOST_LINE_ROUND, &outline);
            } else {
                stroke_polyline(f.parts[i], f.closed[i], hw, l->cap == HOST_LINE_ROUND, &outline);
            }
        }
        paint(outline, l->stroke, a, c);
    }
}

void host_view_draw(const host_view* root, host_canvas* c) {
    if (!root || c->rgba.empty()) return;
    // The root's own coordinates are the canvas's points.
    host_transform inverse_root = k_host_identity;
    // draw_view will apply to_super(root) again, so its inverse is passed as the parent and the
    // two cancel. A root centred elsewhere, or scaled, thus still has its bounds' coordinates fall
    // on the canvas's points. A root transform with determinant 0 has no inverse, and the identity
    // stays.
    const host_transform t = to_super(root);
    const double det = t.a * t.d - t.b * t.c;
    if (det != 0) {
        inverse_root = {t.d / det, -t.b / det, -t.c / det, t.a / det, 0, 0};
        inverse_root.tx = -(inverse_root.a * t.tx + inverse_root.c * t.ty);
        inverse_root.ty = -(inverse_root.b * t.tx + inverse_root.d * t.ty);
    }
    draw_view(root, inverse_root, 1.0, c);
}

void host_canvas_straight(const host_canvas* c, std::vector<uint8_t>* out) {
    out->resize(c->rgba.size());
    // Divides the alpha back out, with a / 2 added for rounding: 64 at alpha 128 becomes 128.
    // Rounding may leave a channel slightly above its alpha, hence the limit of 255, and a pixel
    // with alpha 0 becomes all zeros instead of dividing by it.
    for (size_t i = 0; i < c->rgba.size(); i += 4) {
        const uint8_t a = c->rgba[i + 3];
        for (int k = 0; k < 3; k++)
            (*out)[i + k] = a ? (uint8_t)std::min(255, (c->rgba[i + k] * 255 + a / 2) / a) : 0;
        (*out)[i + 3] = a;
    }
}

// The first call loads the fonts if no text has been drawn yet. The answer is about the regular
// face.
bool host_view_draw_has_font(void) { return font_of(false)->ok; }
