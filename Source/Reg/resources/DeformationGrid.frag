// SPDX-License-Identifier: Apache-2.0
// DeformationGrid.frag: colours the grid by the size of its displacement, from the first colour of u_colormap
// (no displacement) to its last (u_colormapMax millimetres or more).
#version 330 core

in float fragmentDisplacement;

uniform sampler2D u_colormap;
uniform float u_colormapMax;

layout(location = 0) out vec4 result;

void main()
{
  float t = u_colormapMax > 0.0 ? clamp(fragmentDisplacement / u_colormapMax, 0.0, 1.0) : 0.0;
  int entries = textureSize(u_colormap, 0).x;
  // Texel centres of the first and last entries at t = 0 and 1.
  float s = (t * float(entries - 1) + 0.5) / float(entries);
  result = texture(u_colormap, vec2(s, 0.5));
}
