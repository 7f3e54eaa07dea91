#version 450
// The picture's texel; the game's frame is opaque whatever its alpha.
layout(set = 0, binding = 0) uniform sampler2D picture;
layout(push_constant) uniform Place {
    vec4 rect;
    float opaque;
} place;

layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 colour;

void main() {
    colour = texture(picture, uv);
    if (place.opaque > 0.5) colour.a = 1.0;
}
