#version 440
// The glow around a rectangle: full strength inside, fading towards each edge of the item over a
// band of relativeSizeX (Y) of its width (height); spread moves the fade outwards.
layout(location = 0) in vec2 qt_TexCoord0;
layout(location = 0) out vec4 fragColor;
layout(std140, binding = 0) uniform buf {
    mat4 qt_Matrix;
    float qt_Opacity;
    vec4 color;
    float relativeSizeX;
    float relativeSizeY;
    float spread;
};

void main()
{
    vec2 edge = vec2(0.5) - abs(vec2(0.5) - qt_TexCoord0);
    float alpha = smoothstep(0.0, relativeSizeX, edge.x) * smoothstep(0.0, relativeSizeY, edge.y);
    float strength = clamp((alpha - spread) / (1.0 - 2.0 * spread), 0.0, 1.0);
    fragColor = color * qt_Opacity * strength * strength;
}
