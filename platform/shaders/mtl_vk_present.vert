#version 450
// One picture of the window presenter's scene: a quad over its place
// (x0, y0, x1, y1 in normalised device coordinates) from a strip of four
// vertices without inputs.
layout(push_constant) uniform Place {
    vec4 rect;
    float opaque;
} place;

layout(location = 0) out vec2 uv;

void main() {
    vec2 corner = vec2(gl_VertexIndex & 1, gl_VertexIndex >> 1);
    uv = corner;
    gl_Position = vec4(mix(place.rect.xy, place.rect.zw, corner), 0.0, 1.0);
}
